#include "analyzer/dsp/resampler.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analyzer/dsp/denormals.h"

namespace tsc {
namespace {

// 4-term cosine window coefficients; w(x) = c0 - c1 cos x + c2 cos 2x - c3 cos 3x
// is 1 at the centre x = 0 and 0 at x = +-pi.
constexpr double kWindow[4] = {0.3398058253, -0.4824029127, 0.1601941748, -0.01759708739};

constexpr double kPi = 3.14159265358979323846;

bool DiagnosticsEnabled() {
  const char* v = std::getenv("TSC_DIAGNOSTICS");
  return v && std::strcmp(v, "1") == 0;
}

void PutPair(FILE* f, float v, float e) {
  const float pair[2] = {v, e};
  std::fwrite(pair, sizeof pair, 1, f);
}

// "rsmpf.raw": pairs of little-endian floats showing each phase against the
// ideal impulse, then the interleaved prototype against the phase count at
// the centre.
void WriteDiagnostics(const ResamplerState* s) {
  FILE* f = std::fopen("rsmpf.raw", "wb");
  if (!f) return;
  const int L = s->phases, taps = s->taps, half = taps / 2;
  for (int p = 0; p < L; ++p) {
    for (int j = -1024; j < 1024; ++j) {
      if (j >= -half && j < half) {
        const float v = ResamplerCoefficient(s, p, j + half);
        PutPair(f, v, (j == 0 ? 1.0f : 0.0f) - v);
      } else {
        PutPair(f, 0.0f, 0.0f);
      }
    }
  }
  for (int i = 0; i < 2048; ++i) PutPair(f, 0.1f, 0.1f);
  for (int j = -half; j < half; ++j) {
    for (int p = 0; p < L; ++p) {
      const float v = ResamplerCoefficient(s, p, j + half);
      PutPair(f, v, (j == 0 && p == 0 ? static_cast<float>(L) : 0.0f) - v);
    }
  }
  for (int i = 0; i < L * taps; ++i) PutPair(f, 0.0f, 0.0f);
  std::fclose(f);
}

// Sum of window[t] * coef[t] for t < taps (taps a multiple of 4): 16 per step,
// then the remaining groups of 4. coef is 16-byte aligned, window is not.
inline float DotProduct(const float* window, const float* coef, int taps) {
  __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps(), acc2 = _mm_setzero_ps(), acc3 = _mm_setzero_ps();
  int t = 0;
  for (; t + 16 <= taps; t += 16) {
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(window + t), _mm_load_ps(coef + t)));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(window + t + 4), _mm_load_ps(coef + t + 4)));
    acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_loadu_ps(window + t + 8), _mm_load_ps(coef + t + 8)));
    acc3 = _mm_add_ps(acc3, _mm_mul_ps(_mm_loadu_ps(window + t + 12), _mm_load_ps(coef + t + 12)));
  }
  for (; t < taps; t += 4) acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(window + t), _mm_load_ps(coef + t)));
  __m128 acc = _mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3));
  acc = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
  acc = _mm_add_ss(acc, _mm_shuffle_ps(acc, acc, 1));
  return _mm_cvtss_f32(acc);
}

int GreatestCommonDivisor(int a, int b) {
  while (b != 0) {
    const int r = a % b;
    a = b;
    b = r;
  }
  return a;
}

}  // namespace

int DesignResampler(ResamplerState* s, int inRate, int outRate) {
  const int a = inRate, b = outRate;
  if (!s || a <= 0 || b <= 0) return -1;

  const int g = GreatestCommonDivisor(a, b);
  const int L = b / g, M = a / g;

  double fc = 0.98;
  int taps = 52;
  if (M > L) {  // down-sampling: lower the cut-off, lengthen the filter
    fc = 0.98 * L / M;
    const float t = 52.0f * static_cast<float>(M) / static_cast<float>(L);
    if (!(t < static_cast<float>(kResamplerMaxTaps))) return -1;
    taps = (static_cast<int>(t) + 2) & ~3;
  }
  const int64_t maxOutputs = (static_cast<int64_t>(L) + M - 1) / M;
  if (taps > kResamplerMaxTaps || maxOutputs > kResamplerMaxOutputs) return -1;

  // Every phase when the table holds them; otherwise the largest power of two
  // of phases that leaves room for the extra row interpolation reads.
  int phases = L;
  int rows = L;
  if (static_cast<int64_t>(L) * taps > kResamplerMaxTable) {
    phases = 1;
    while (static_cast<int64_t>(2 * phases + 1) * taps <= kResamplerMaxTable) phases *= 2;
    rows = phases + 1;
  }

  s->L = L;
  s->M = M;
  s->taps = taps;
  s->phases = phases;
  s->interpolated = phases < L ? 1 : 0;
  s->inRate = a;
  s->outRate = b;
  s->cutoff = static_cast<float>(fc);
  s->stepWhole = M / L;
  s->stepFrac = M % L;
  s->phaseScale = static_cast<double>(phases) / L;
  for (int i = 0; i < 4; ++i) s->window[i] = kWindow[i];

  // Windowed sinc over N = phases x taps points centred on N/2.
  // The bandwidth term carries a constant offset that is small against fc near
  // 1 but dominates at large down-sampling ratios (beta would fall towards 0
  // near 800 kHz input and already leaves a 768 kHz input almost silent), so
  // it is held at no less than kMinBetaPerCutoff x fc. Designs up to about
  // 103 kHz input, all ratios up-sampling included, are untouched.
  constexpr double kMinBetaPerCutoff = 52.0;
  double beta = (fc + 0.1 * (fc - 0.5895691609977324)) * 0.9361702127659575 * 43.435 / 0.75;
  if (beta < kMinBetaPerCutoff * fc) beta = kMinBetaPerCutoff * fc;
  const double scale = taps * beta / 128.0;
  const int n = phases * taps, half = n / 2;
  s->protoLength = n;
  std::memset(s->table, 0, sizeof(float) * static_cast<size_t>(rows) * taps);
  // prototype[m] goes to row m mod phases, newest-first position m div phases.
  double sum = 0.0;
  for (int m = 0; m < n; ++m) {
    const double x = kPi * (m - half) / half;
    const double w = kWindow[0] - kWindow[1] * std::cos(x) + kWindow[2] * std::cos(2 * x) - kWindow[3] * std::cos(3 * x);
    const double sinc = m == half ? 1.0 : std::sin(scale * x) / (scale * x);
    const float v = static_cast<float>(w * sinc);
    s->table[(m % phases) * taps + taps - 1 - m / phases] = v;
    sum += v;
  }
  // Unit gain per phase on average: the phases together sum to their count.
  const double norm = phases / sum;
  for (int i = 0; i < n; ++i) s->table[i] = static_cast<float>(s->table[i] * norm);
  // The row after the last one is phase 0 one input later (its newest
  // coefficient is prototype[N], where the window is 0).
  if (rows > phases) {
    float* extra = s->table + static_cast<size_t>(phases) * taps;
    for (int t = 1; t < taps; ++t) extra[t] = s->table[t - 1];
  }

  int ringLength = 1;
  while (ringLength <= taps) ringLength <<= 1;
  s->ringMask = ringLength - 1;

  std::memset(s->ring, 0, sizeof s->ring);
  std::memset(s->output, 0, sizeof s->output);
  // Output 0 stands for input time 0: with the delay of taps / 2 taken off it
  // needs the input taps / 2, so taps / 2 + 1 inputs are still to come.
  s->newest = ringLength - 1;
  s->ahead = taps / 2 + 1;
  s->frac = 0;

  SetFlushDenormalsMode();
  if (DiagnosticsEnabled()) WriteDiagnostics(s);
  return 0;
}

// Output j = sum over the window x[i - taps + 1 .. i] (oldest first) of
// x * table row, i the newest input and the row chosen by the output's
// position between i and i + 1, frac / L.
int ResampleSample(ResamplerState* s, float x) {
  const int taps = s->taps, mask = s->ringMask;
  const int slot = (s->newest + 1) & mask;
  s->newest = slot;
  s->ring[slot] = x;
  s->ring[slot + mask + 1] = x;
  if (--s->ahead > 0) return 0;

  const float* window = s->ring + ((slot - taps + 1) & mask);
  const int L = s->L, stepWhole = s->stepWhole, stepFrac = s->stepFrac;
  int frac = s->frac, ahead = s->ahead, n = 0;
  float* out = s->output;
  if (!s->interpolated) {
    const float* table = s->table;
    do {
      out[n++] = DotProduct(window, table + frac * taps, taps);
      frac += stepFrac;
      ahead += stepWhole;
      if (frac >= L) frac -= L, ++ahead;
    } while (ahead <= 0);
  } else {
    do {
      // Position between two stored phases: q + alpha, q < phases.
      const double position = frac * s->phaseScale;
      const int q = static_cast<int>(position);
      const float alpha = static_cast<float>(position - q);
      const float* row = s->table + q * taps;
      const float y0 = DotProduct(window, row, taps);
      const float y1 = DotProduct(window, row + taps, taps);
      out[n++] = y0 + alpha * (y1 - y0);
      frac += stepFrac;
      ahead += stepWhole;
      if (frac >= L) frac -= L, ++ahead;
    } while (ahead <= 0);
  }
  s->frac = frac;
  s->ahead = ahead;
  return n;
}

int64_t ResamplerOutputCount(const ResamplerState* s, int64_t inputs) {
  // Output j needs the input floor(taps/2 + j M / L): the outputs before
  // input time inputs - taps/2.
  const int64_t span = inputs - s->taps / 2;
  if (span <= 0) return 0;
  return (span * s->L + s->M - 1) / s->M;
}

}  // namespace tsc
