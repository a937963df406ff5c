/*
 * Builds one detection template per note and caches the set on disk. For each note, the windowed
 * cosines of its harmonics are folded into a lag array and weighted against short lags. The even
 * extension of that array is transformed, and its real parts, tapered over the note's band, become
 * the pattern row, with a length that is a multiple of 4. Worker threads claim notes from a shared
 * atomic counter, and each writes only its own row, length and window slot.
 */
#include "analyzer/engine/note_patterns.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/core/denormals.h"
#include "analyzer/core/file_write.h"
#include "analyzer/core/status_text.h"
#include "analyzer/dsp/fft.h"
#include "analyzer/engine/engine_files.h"

namespace tsc {

namespace {

// Four-term cosine taper of the upper band edge: 1 at u = 0, 0 at u = pi.
constexpr double kTaper0 = 0.3398058253;
constexpr double kTaper1 = 0.4824029127;
constexpr double kTaper2 = 0.1601941748;
constexpr double kTaper3 = 0.01759708739;

// The coefficients sum to 1 at u = 0 and cancel to 0 at u = pi (0.3398 - 0.4824 + 0.1602 -
// 0.0176).
double Taper(double u) {
  return kTaper0 + kTaper1 * std::cos(u) + kTaper2 * std::cos(2 * u) + kTaper3 * std::cos(3 * u);
}

constexpr int kHarmonics = 64;
constexpr int kFft = 8192;

// Scratch of one worker.
struct PatternScratch {
  std::vector<double> lag;     // A: folded atoms, 4096 lags
  std::vector<double> atom;    // one windowed cosine
  std::vector<double> weight;  // lag weighting of the note
  std::vector<double> spectrum;  // 8192 complex (16-byte aligned by the heap)
  PatternScratch() : lag(kPatternBins), atom(kFft), weight(kPatternBins), spectrum(2 * kFft) {}
};

struct NoteResult {
  double fundamentalWindow;
};

NoteResult ComputeOnePattern(int n, float fs, double sMin, PatternScratch* s, float* pattern,
                             int32_t* length) {
  const float fn = NoteFrequency(n);
  double* A = s->lag.data();
  std::fill(s->lag.begin(), s->lag.end(), 0.0);
  double ws = 1.0;
  float base = fn;
  NoteResult result{0.0};
  for (int h = 0; h < kHarmonics; ++h) {
    const float fh = static_cast<float>(h + 1) * fn;
    // Each harmonic's window spans sMin of its own periods, scaled by ws once the fundamental was
    // clipped. With fs = 44100, fn = 27.5 and sMin = 10, h = 0 gives L = 16036, which is clipped
    // to Lmax = 4981 with ws = 0.31, so h = 1 gets 2490.
    double L = fs / static_cast<double>(fn) * sMin * ws / (h + 1);
    if (h == 0) {
      base = fh;
      // The lag weighting depends only on the fundamental.
      for (int j = 0; j < kPatternBins; ++j) {
        // x is j divided by a quarter period of the fundamental. The weight is therefore 0 at lag
        // 0, 0.5 at a quarter period (fs = 44100, base = 441: j = 25), and near 1 beyond.
        const double x = 4.0 * j * base / fs;
        const double x4 = (x * x) * (x * x);
        s->weight[j] = x4 / (1.0 + x4);
      }
    }
    // The weight is set before this test, so even a fundamental above 0.4 fs leaves an all-zero
    // lag array.
    if (fh > 0.4 * fs) break;
    // Keeps the atom's written samples, about L plus one fundamental period, inside the 8192-value
    // atom buffer.
    const double Lmax = kFft - 2.0 * fs / base - 4.0;
    if (L > Lmax) {
      ws = Lmax / L;
      L = Lmax;
    }
    if (h == 0) result.fundamentalWindow = L;
    std::fill(s->atom.begin(), s->atom.end(), 0.0);
    // The window is shifted one fundamental period later, while the cosine keeps its zero phase at
    // sample n.
    const int N = MakeWindowedCosine(s->atom.data(), L, static_cast<double>(fh) / fs,
                                     static_cast<double>(fs) / base);
    const int m = N / 2;
    const double* atom = s->atom.data();
    // Fold the atom around its centre m into the lag array.
    for (int j = 0; j <= m && j < kPatternBins; ++j) A[j] += atom[m - j];
    for (int j = 0; j < kPatternBins; ++j) A[j] += atom[m + j];
    // Suppress lags within about a quarter period of the fundamental; earlier
    // harmonics are weighted again for every later one.
    for (int j = 0; j < kPatternBins; ++j) A[j] *= s->weight[j];
  }

  // Even extension, transformed: the real parts are the template.
  double* B = s->spectrum.data();
  std::fill(s->spectrum.begin(), s->spectrum.end(), 0.0);
  for (int j = 0; j < kPatternBins; ++j) B[2 * j] = A[j];
  for (int j = 1; j < kPatternBins; ++j) B[2 * (kFft - j)] = A[j];
  FftDouble(B, 13, SharedFftPlanDouble());

  const NoteBand band = NotePatternBand(n, fs);
  const double loB = band.loB;
  const double width = band.hiB - band.loB;
  int32_t len = kPatternMaxLength;
  for (int k = 0; k < kPatternBins; ++k) {
    // u maps the lower band edge to 0 and the upper edge to pi; bins below the band keep full
    // weight.
    double u = (k - loB) * M_PI / width;
    if (u < 0) u = 0;
    if (u > M_PI) {
      // Past the upper edge, the length is k rounded up to a multiple of 4 (k = 101 gives 104),
      // and the rest of the row is zeroed.
      len = std::min((k + 3) & ~3, kPatternMaxLength);
      for (int j = k; j < kPatternMaxLength; ++j) pattern[j] = 0.0f;
      break;
    }
    pattern[k] = static_cast<float>(B[2 * k] * (1.0 / kFft) * Taper(u));
  }
  *length = len;
  return result;
}

}  // namespace

// Writes a cosine of f cycles per sample with zero phase at sample n, multiplied by the taper
// sin(pi/2 cos^2(t/2)), which is 1 at t = 0 and 0 at t = ±pi and is centred ofs samples later. It
// returns N = 2n + 1 but fills floor(N + 0.5 + ofs) values. L = 10 and ofs = 0 give n = 5, N = 11
// and 11 values.
int MakeWindowedCosine(double* out, double L, double f, double ofs) {
  const double h = L / 2;
  const int n = static_cast<int>(h);
  const int N = 2 * n + 1;
  const int count = static_cast<int>(N + 0.5 + ofs);
  for (int i = 0; i < count; ++i) {
    const double t = ((i - n) - ofs) * M_PI / h;
    if (t < -M_PI || t > M_PI) {
      out[i] = 0.0;
      continue;
    }
    const double c = std::cos(2 * M_PI * (i - n) * f);
    const double s = -std::sin((t - M_PI) / 2);
    const double w = std::sin(M_PI / 2 * s * s);
    out[i] = w * c;
  }
  return N;
}

// 120 steps per octave starting at 27.5 Hz: n = 120 gives 55 Hz, so ten steps make a semitone.
float NoteFrequency(int n) { return static_cast<float>(27.5 * std::exp(std::log(2.0) * n / 120.0)); }

// Lengthens a 2000 Hz atom from 1 period in steps of 0.1 period. It stops when the atom's right
// half correlates below 0.01, relative to its own energy, with an atom 0.666 semitone higher whose
// window is shorter by the same ratio. If no step gets there, it returns 200.9.
double FindMinimumWindowPeriods(float fs, std::FILE* ratios) {
  const float c = static_cast<float>(std::pow(2.0, 0.666 / 12.0));
  std::vector<double> buf1(kFft), buf2(kFft);
  float s = 1.0f;
  for (int i = 0; i < 2000; ++i) {
    s = 1.0f + 200.0f * static_cast<float>(i) / 2000.0f;
    const double L = s * static_cast<double>(fs) / 2000.0;
    std::fill(buf1.begin(), buf1.end(), 0.0);
    const int m1 = MakeWindowedCosine(buf1.data(), L, 2000.0 / fs, 0) / 2;
    const float f2 = 2000.0f * c;
    std::fill(buf2.begin(), buf2.end(), 0.0);
    const int m2 = MakeWindowedCosine(buf2.data(), L / c, static_cast<double>(f2) / fs, 0) / 2;
    double cross = 0, autoSum = 0;
    for (int j = 0; j <= m2 + 1 && m1 + j < kFft && m2 + j < kFft; ++j) {
      cross += buf1[m1 + j] * buf2[m2 + j];
      autoSum += buf1[m1 + j] * buf1[m1 + j];
    }
    const float ratio = static_cast<float>(cross / autoSum);
    if (ratios != nullptr) {
      const float pair[2] = {ratio, ratio};
      std::fwrite(pair, sizeof pair, 1, ratios);
    }
    if (ratio < 0.01f) {
      std::printf("\nmin succwin lng = %g periodz of base frq\n", static_cast<double>(s));
      return s;
    }
  }
  return s;
}

// The lower edge is 8 + n/20 harmonics, up to 32, and the upper edge is 32 + 32n/360 harmonics, up
// to 64. The upper edge is capped at 11000 Hz and the lower edge at 0.7 of the upper. For n = 0 at
// 44100 Hz this gives 220 and 880 Hz, bins 40.9 and 163.5.
NoteBand NotePatternBand(int n, float fs) {
  const double base = NoteFrequency(n);
  // Lower edge in whole harmonics (integer steps of 20 notes), upper edge
  // growing continuously with the note.
  const double lo = std::min(8 + n / 20, 32);
  const double hi = std::min(32.0 + 32.0 * n / 360.0, 64.0);
  double loF = base * lo;
  double hiF = base * hi;
  if (hiF > 11000) hiF = 11000;
  if (loF > 0.7 * hiF) loF = 0.7 * hiF;
  NoteBand band;
  band.loB = loF * kFft / fs;
  band.hiB = hiF * kFft / fs;
  return band;
}

// Uses the same length and clipping as the fundamental's atom in ComputeOnePattern, with the
// clipping ratio in scale.
NoteWindow NoteFundamentalWindow(int n, float fs, double periods) {
  const float base = NoteFrequency(n);
  double L = fs / static_cast<double>(base) * periods;
  const double Lmax = kFft - 2.0 * fs / base - 4.0;
  NoteWindow w{L, 1.0};
  if (L > Lmax) {
    w.scale = Lmax / L;
    w.length = Lmax;
  }
  return w;
}

void ComputeNotePatterns(float* patterns, int32_t* lengths, float fs, int threads,
                         const std::filesystem::path* diagnosticsDir) {
  ScopedFlushDenormals flush;
  std::FILE* winsin = nullptr;
  if (diagnosticsDir != nullptr) winsin = std::fopen((*diagnosticsDir / "winsin").c_str(), "wb");
  const double sMin = FindMinimumWindowPeriods(fs, winsin);
  if (winsin != nullptr) std::fclose(winsin);

  std::memset(patterns, 0, kNotePatzPatternBytes);
  std::vector<double> windows(kNoteCount, 0.0);
  std::atomic<int> next{0};
  auto work = [&]() {
    // The same arithmetic mode on every worker, whatever the caller's.
    ScopedFlushDenormals flush;
    PatternScratch scratch;
    for (;;) {
      // fetch_add hands each note index to exactly one worker.
      const int n = next.fetch_add(1);
      if (n >= kNoteCount) break;
      if (n % 10 == 0) {
        SetStatusText("calculating recognition pattern for note %d...\n", n / 10);
        std::printf("calculating recognition pattern for note %d...\n", n / 10);
      }
      const NoteResult r = ComputeOnePattern(n, fs, sMin, &scratch, patterns + size_t{kPatternBins} * n,
                                             lengths + n);
      windows[n] = r.fundamentalWindow;
    }
  };
  // A value of 0 or less means one thread per core, at least 1. The calling thread counts as one
  // worker, and the total is capped at 16.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min(threads, 16);
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  if (diagnosticsDir != nullptr) {
    if (std::FILE* f = std::fopen((*diagnosticsDir / "winlngz.txt").c_str(), "wt")) {
      for (int n = 0; n < kNoteCount; ++n) {
        std::fprintf(f, "microtone=%d basefrq=%g ofs=%d winlng=%lg\n", n,
                     static_cast<double>(NoteFrequency(n)), n * 8192, windows[n]);
      }
      std::fclose(f);
    }
  }
}

// Returns 1 when the cached file was read and 2 when the patterns were computed and written.
int BuildNotePatterns(float* patterns, int32_t* lengths, float fs, const std::filesystem::path& dataDir) {
  const auto path = dataDir / kNotePatzName;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    const bool complete = std::fread(patterns, 1, kNotePatzPatternBytes, f) == kNotePatzPatternBytes &&
                          std::fread(lengths, 1, kNotePatzLengthBytes, f) == kNotePatzLengthBytes;
    std::fclose(f);
    // The lengths bound every dot product of the detection, so a file whose
    // lengths could reach past the pattern rows is treated as damaged.
    bool sane = complete;
    for (int n = 0; sane && n < kNoteCount; ++n) {
      // Each length must be a multiple of 4 in the range 4 ... kPatternMaxLength.
      sane = lengths[n] >= 4 && lengths[n] <= kPatternMaxLength && lengths[n] % 4 == 0;
    }
    if (sane) {
      std::printf("previously calculated notePatz are read OK -> don't waste time 2 calc it here!\n");
      return 1;
    }
  }
  std::printf("\ncouldn't read notePatz from file -> re-calc them now! \n");
  const bool diag = EngineDiagnosticsEnabled();
  ComputeNotePatterns(patterns, lengths, fs, 0, diag ? &dataDir : nullptr);
  std::printf("\nsaving notePatz 4 future using ...\n");
  // Patterns are written first, then lengths, in the order the read expects.
  const void* parts[2] = {patterns, lengths};
  const size_t sizes[2] = {kNotePatzPatternBytes, kNotePatzLengthBytes};
  WriteFileAtomically(path, parts, sizes, 2);
  return 2;
}

}  // namespace tsc
