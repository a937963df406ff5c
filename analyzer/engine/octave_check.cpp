#include "analyzer/engine/octave_check.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace tsc {

namespace {

constexpr int kTaps = 49;           // windowed-sinc low-pass
constexpr int kPadded = kTaps + 3;  // followed by three zero taps
constexpr int kLength = 2048;

// Low-pass with cut-off at a third of the band: sinc((i - 24) pi / 3) under a
// four-term cosine window, normalised to a sum of 1.
std::vector<double> LowPass() {
  std::vector<double> h(kPadded, 0.0);
  double sum = 0;
  for (int i = 0; i < kTaps; ++i) {
    const double x = (i - 24) * M_PI / 3;
    const double sinc = i == 24 ? 1.0 : std::sin(x) / x;
    const double u = i * M_PI / 24;
    const double w = 0.3398058253 - 0.4824029127 * std::cos(u) + 0.1601941748 * std::cos(2 * u) -
                     0.01759708739 * std::cos(3 * u);
    h[i] = sinc * w;
    sum += h[i];
  }
  for (double& v : h) v /= sum;
  return h;
}

// y = h convolved with x, h dilated by `step` (taps step samples apart).
std::vector<double> Filter(const std::vector<double>& h, const std::vector<double>& x, int step) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = 0; n < x.size(); ++n) {
    double acc = 0;
    for (size_t i = 0; i < h.size(); ++i) {
      const long idx = static_cast<long>(n) - static_cast<long>(i) * step;
      if (idx >= 0) acc += h[i] * x[idx];
    }
    y[n] = acc;
  }
  return y;
}

}  // namespace

bool WriteOctaveSplitterCheck(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  const auto h = LowPass();
  // The filter centred at 1024 and its complement delta - h.
  for (int j = 0; j < kLength; ++j) {
    const int i = j - 1024 + 24;
    const double v = (i >= 0 && i < kPadded) ? h[i] : 0.0;
    const float pair[2] = {static_cast<float>(v), static_cast<float>((j == 1024 ? 1.0 : 0.0) - v)};
    std::fwrite(pair, sizeof pair, 1, f);
  }
  // Four-stage splitter on an impulse: stage s low-passes the previous low
  // band with the filter dilated by 2^s (cut-off an octave lower each time);
  // its high band is the delayed input minus that low band.
  std::vector<double> x(kLength, 0.0);
  x[0] = 1.0;
  std::vector<std::vector<double>> bands;
  std::vector<double> low = x;
  for (int stage = 0; stage < 4; ++stage) {
    std::vector<double> next = Filter(h, low, 1 << stage);
    std::vector<double> high(kLength);
    for (int n = 0; n < kLength; ++n) {
      const long d = n - 24L * (1 << stage);
      high[n] = (d >= 0 ? low[d] : 0.0) - next[n];
    }
    bands.push_back(high);
    low = next;
  }
  bands.push_back(low);
  const int order[3][2] = {{0, 1}, {2, 3}, {4, -1}};
  for (const auto& pairOf : order) {
    for (int n = 0; n < kLength; ++n) {
      const float pair[2] = {static_cast<float>(bands[pairOf[0]][n]),
                             pairOf[1] < 0 ? 0.0f : static_cast<float>(bands[pairOf[1]][n])};
      std::fwrite(pair, sizeof pair, 1, f);
    }
  }
  return std::fclose(f) == 0;
}

}  // namespace tsc
