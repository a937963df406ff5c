/*
 * Builds the harmonics detector tables and caches them: a frequency-domain smoother, fractional
 * harmonic offsets, one spectral kernel per step matched to the smoothed spectrum of a synthetic
 * tone, and per-step response widths. ComputeDetectorData sets up the smoother first, since every
 * tone spectrum runs through it. Stage 1 fills every kernel before stage 2 starts, because stage 2
 * scores each tone against the kernels of higher steps. ParallelFor spreads both stages over
 * threads, each worker reusing one ToneScratch. LoadOrComputeDetectorData reads the cache as raw
 * bytes or else computes and saves it, with optional diagnostics written to a second file.
 */
#include "analyzer/engine/detector_data.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "analyzer/core/denormals.h"
#include "analyzer/core/file_write.h"
#include "analyzer/core/status_text.h"
#include "analyzer/dsp/fft.h"
#include "analyzer/engine/engine_files.h"

namespace tsc {

namespace {

constexpr int kFft = 8192;
constexpr int kToneHalf = 4096;

// Zero or less means one thread per processor (at least 1); any request is capped at 16, so asking
// for 32 gives 16.
int ThreadCount(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(threads, 16);
}

// Runs work(i, scratch) for i = 0 ... count-1 on `threads` threads, each
// with its own Scratch.
template <typename Scratch, typename Work>
void ParallelFor(int count, int threads, Work work) {
  // Workers claim indices from one shared counter, so each i runs exactly once, but in no fixed
  // order or thread; work must write only to results of its own i. The calling thread works too,
  // so threads = 1 starts no helper.
  std::atomic<int> next{0};
  auto run = [&]() {
    // The same arithmetic mode on every worker, whatever the caller's.
    ScopedFlushDenormals flush;
    Scratch scratch;
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= count) break;
      work(i, scratch);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
}

// One pass of the four stages: h = v - b*S1 - a*S2; S1 += h; S2 += S1, with
// v = (in * gain, S2[0], S2[1], S2[2]); out = S2[3] * gain.
inline void SmootherStep(const StageSmoother* s, int i, const float* in, float* out, __m128& s1, __m128& s2) {
  const float u = in[i] * s->gain[i];
  // The lanes shift up by one: stage 1 takes the new input and stage k takes stage k-1's output
  // state, so a value moves one stage through the cascade per step.
  const __m128 v = _mm_move_ss(_mm_shuffle_ps(s2, s2, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(u));
  const __m128 a = _mm_loadu_ps(s->a[i]);
  const __m128 b = _mm_loadu_ps(s->b[i]);
  const __m128 h = _mm_sub_ps(_mm_sub_ps(v, _mm_mul_ps(b, s1)), _mm_mul_ps(a, s2));
  s1 = _mm_add_ps(s1, h);
  s2 = _mm_add_ps(s2, s1);
  out[i] = _mm_cvtss_f32(_mm_shuffle_ps(s2, s2, _MM_SHUFFLE(3, 3, 3, 3))) * s->gain[i];
}

void WriteGridStudy(std::FILE* f) {
  // Deviation of harmonic h+1 from the nearest point of a grid of 12(r+1)
  // steps per octave, and its root sum of squares per grid.
  static double dev[64][64];
  double rms[64];
  // Example: r = 0 (12 steps per octave), harmonic 3: log2 3 = 1.58496, times 12 is 19.02, which
  // rounds to 19, so the deviation is 0.00163 octave.
  for (int r = 0; r < 64; ++r) {
    double sum = 0;
    for (int h = 0; h < 64; ++h) {
      const double steps = 12.0 * (r + 1);
      const double l = std::log2(h + 1.0);
      const double m = std::floor(l * steps + 0.5);
      dev[r][h] = l - m / steps;
      sum += dev[r][h] * dev[r][h];
    }
    rms[r] = std::sqrt(sum);
  }
  // Writes 64 rows of 100 pairs (dev[r][h], dev[h][r]), zero from h = 64 on, then 64 pairs (0,
  // rms[r]).
  for (int r = 0; r < 64; ++r) {
    for (int h = 0; h < 100; ++h) {
      const float pair[2] = {h < 64 ? static_cast<float>(dev[r][h]) : 0.0f,
                             h < 64 ? static_cast<float>(dev[h][r]) : 0.0f};
      std::fwrite(pair, sizeof pair, 1, f);
    }
  }
  for (int r = 0; r < 64; ++r) {
    const float pair[2] = {0.0f, static_cast<float>(rms[r])};
    std::fwrite(pair, sizeof pair, 1, f);
  }
}

void WriteComb(std::FILE* f, const DetectorData* d) {
  std::vector<float> comb(2 * kFft, 0.0f);
  for (int h = 0; h < kDetectorHarmonics; ++h) {
    // Each harmonic's two interpolation weights go to the real parts of complex points 2*offset
    // and 2*offset + 1.
    comb[2 * (2 * d->offsets[h])] = d->fractions[h][0];
    comb[2 * (2 * d->offsets[h] + 1)] = d->fractions[h][1];
  }
  comb[1] = -1.0f;
  std::fwrite(comb.data(), sizeof(float), comb.size(), f);
}

void WriteSmootherResponse(std::FILE* f, const StageSmoother* s, const std::vector<double>& table) {
  std::vector<float> impulses(kSmootherBins + 16, 0.0f);
  // An impulse every 128 entries, so the forward-backward response of each region shows
  // separately.
  for (int i = 0; i < kSmootherBins; i += 128) impulses[i] = 1.0f;
  RunStageSmoother(s, impulses.data());
  // table holds q for i = -4096 ... 4095, written beside the smoothed impulses.
  for (int i = 0; i < kFft; ++i) {
    const float pair[2] = {static_cast<float>(table[i]), i < kSmootherBins ? impulses[i] : 0.0f};
    std::fwrite(pair, sizeof pair, 1, f);
  }
}

}  // namespace

float DetectorStepFrequency(int step) { return static_cast<float>(27.5 * std::pow(2.0, step / 240.0)); }

static void SetUpStageSmoother(StageSmoother* s, std::vector<double>* tableOut) {
  // Bandwidth table q[i], i = -4096 ... 4096: a narrow relative width near 0
  // widening to 3 % of the bin index, never narrower than 1/4.
  std::vector<double> q(2 * 4096 + 1);
  for (int i = -4096; i <= 4096; ++i) {
    const double ai = std::abs(i);
    // At i = 0, z = 0 and q = 256^-0.25 = 0.25, the largest value; at |i| = 4096, u = 5, width is
    // about 0.0108, z about 44 and q about 0.023.
    const double u = ai / (0.2 * 4096);
    const double v = u * u / (1 + u * u);
    const double width = 0.03 - 0.02 * v;
    const double z = ai * width;
    q[i + 4096] = 1.0 / std::pow(z * z * z * z + 256.0, 0.25);
  }
  // This also zeroes the states and padding, which matters because the struct is saved byte for
  // byte in the detector file.
  std::memset(s, 0, sizeof *s);
  for (int e = 0; e < kSmootherBins; ++e) {
    // Entry e serves bin e - 256, so q is read at index e - 256 + 4096. For q = 0.25, a = 1 -
    // cos(pi/2) = 1 and the gain is 1.
    const double qe = q[e + kSmootherFirstBin + 4096];
    const float a = static_cast<float>(1.0 - std::cos(2 * M_PI * qe));
    const float b = static_cast<float>(1.0 - std::exp(-1.4 * M_PI * qe * (static_cast<double>(a) * a + 2.0)));
    for (int l = 0; l < 4; ++l) {
      s->a[e][l] = a;
      s->b[e][l] = b;
    }
    s->gain[e] = a * a;
  }
  s->count = kSmootherBins;
  if (tableOut != nullptr) tableOut->assign(q.begin(), q.begin() + kFft);
}

void SetUpStageSmoother(StageSmoother* s) { SetUpStageSmoother(s, nullptr); }

void RunStageSmoother(const StageSmoother* s, float* data) {
  const int count = s->count;
  __m128 s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps();
  for (int i = 0; i < count; ++i) SmootherStep(s, i, data, data, s1, s2);
  // Fresh states for the backward pass: running both directions makes the smoothing symmetric
  // across frequency, with no shift of peaks.
  s1 = _mm_setzero_ps();
  s2 = _mm_setzero_ps();
  for (int i = count - 1; i >= 0; --i) SmootherStep(s, i, data, data, s1, s2);
}

namespace {

// Scratch of one worker: tone, transform buffer and power.
struct ToneScratch {
  // kFft + 1 floats: the mirrored writes reach indices 1 ... 8191 and the zeroing loop reaches
  // 8192.
  std::vector<float> tone = std::vector<float>(kFft + 1);
  std::vector<float> x = std::vector<float>(2 * kFft);
  std::vector<float> q = std::vector<float>(kSmootherBins + 16);
};

void ToneSpectrum(int step, float fs, const float* window, ToneScratch* t, const StageSmoother* sm, float* q) {
  float* s = t->tone.data();
  // Odd-symmetric test tone around sample 4096, windowed over 2048 ... 6143.
  const double inc = static_cast<double>(DetectorStepFrequency(step)) / fs;
  double p = 0;
  for (int i = 0; i < kToneHalf; ++i) {
    // The phase is kept within one cycle as it advances by f / fs per sample.
    if (p > 1) p -= 1;
    const float v = static_cast<float>(0.25 * std::sin(2 * M_PI * p));
    s[kToneHalf + i] = v;
    s[kToneHalf - i] = -v;
    p += inc;
  }
  // Only samples 2049 ... 6143 stay non-zero; window index j maps to sample 2048 + j.
  for (int j = 0; j <= 2048; ++j) s[j] = 0.0f;
  for (int j = 6144; j <= kFft; ++j) s[j] = 0.0f;
  for (int j = 0; j < 4096; ++j) s[2048 + j] *= window[j];
  // The scale is 2^-8.5, so the power computed below carries a factor of 2^-17.
  const float scale = static_cast<float>(std::sqrt(std::ldexp(1.0, -17)));
  float* x = t->x.data();
  for (int j = 0; j < kFft; ++j) {
    // Rotated by 4096 so the tone's centre of symmetry lands on point 0 of the 8192-point
    // transform (order 13).
    x[2 * j] = s[(j + 4096) & (kFft - 1)] * scale;
    x[2 * j + 1] = 0.0f;
  }
  FftFloat(x, 13, SharedFftPlanFloat());
  // Power over bins -256 ... 4095 (mirrored below 0), then smoothed.
  for (int i = 0; i < kSmootherBins; ++i) {
    // Entries below bin 0 take bin |k|: entry 0 is bin -256 and is read from bin 256.
    const int k = std::abs(i + kSmootherFirstBin);
    q[i] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
  }
  // These 16 zeros give stage 2's padded kernels values to read past bin 4095.
  for (int i = kSmootherBins; i < kSmootherBins + 16; ++i) q[i] = 0.0f;
  RunStageSmoother(sm, q);
}

}  // namespace

void DetectorToneSpectrum(int step, float fs, const float* window, float* q) {
  // Built on the first call and kept; C++ initialises a function-local static once, even under
  // concurrent first calls.
  static StageSmoother* smoother = [] {
    auto* s = new StageSmoother;
    SetUpStageSmoother(s);
    return s;
  }();
  // Fresh scratch on each call, so callers share only the smoother, which is only read.
  ToneScratch t;
  ToneSpectrum(step, fs, window, &t, smoother, q);
}

void ComputeDetectorData(DetectorData* d, float fs, const float* window, int threads, std::FILE* tmorph) {
  ScopedFlushDenormals flush;
  threads = ThreadCount(threads);
  std::memset(d, 0, sizeof *d);
  SetStatusText("WAIT: preparing Zazozevi Detector Data... !");
  if (tmorph != nullptr) WriteGridStudy(tmorph);

  for (int h = 0; h < kDetectorHarmonics; ++h) {
    // Example: harmonic 3 (h = 2) gives 240 log2 3 = 380.39, so offset 380 with weights 0.61 and
    // 0.39; harmonic 2 gives exactly 240 with weights 1 and 0.
    const double pos = 240.0 * std::log2(h + 1.0);
    d->offsets[h] = static_cast<int32_t>(pos);
    const double frac = pos - d->offsets[h];
    d->fractions[h][0] = static_cast<float>(1.0 - frac);
    d->fractions[h][1] = static_cast<float>(frac);
  }
  if (tmorph != nullptr) WriteComb(tmorph, d);

  std::vector<double> table;
  SetUpStageSmoother(&d->smoother, &table);
  if (tmorph != nullptr) WriteSmootherResponse(tmorph, &d->smoother, table);

  // Stage 1: a kernel matched to the peak of each step's smoothed spectrum.
  ParallelFor<ToneScratch>(kDetectorSteps, threads, [&](int N, ToneScratch& scratch) {
    if (N % 16 == 0) SetStatusText("WAIT: preparing Zazozevi Detector Stage1 N%d... !", N);
    float* q = scratch.q.data();
    ToneSpectrum(N, fs, window, &scratch, &d->smoother, q);
    // Q is offset by 256 so that Q[0] is bin 0. The peak search covers bins 0 ... 4095, and ties
    // keep the lower bin.
    const float* Q = q - kSmootherFirstBin;  // Q[k] for bin k
    int kmax = 0;
    for (int k = 1; k < 4096; ++k) {
      if (Q[k] > Q[kmax]) kmax = k;
    }
    // The kernel spans nine bins around the peak, or fewer when the peak is below bin 4: kmax = 2
    // gives start 0, len 7 and a padded length of 8.
    const int start = std::max(kmax - 4, 0);
    const int len = kmax + 5 - start;
    double e = 0;
    for (int j = 0; j < len; ++j) e += static_cast<double>(Q[start + j]) * Q[start + j];
    DetectorKernel& kern = d->kernels[N];
    // Dividing by the sum of squares makes the kernel's dot product with its own tone spectrum 1
    // (up to rounding), so stage 2's 0.1 threshold means a tenth of that self-response. Entries
    // from len on stay 0 from the memset.
    for (int j = 0; j < len; ++j) kern.values[j] = static_cast<float>(Q[start + j] / e);
    kern.frequency = DetectorStepFrequency(N);
    kern.firstBin = start;
    kern.length = (len + 3) & ~3;
  });

  // Stage 2: how many steps above N the kernels stop answering N's tone.
  std::vector<int32_t> firstQuiet(kDetectorSteps, -1);
  // Stage 2 needs every kernel from stage 1, which the join at the end of the previous ParallelFor
  // guarantees. Each N writes only firstQuiet[N].
  ParallelFor<ToneScratch>(kDetectorSteps, threads, [&](int N, ToneScratch& scratch) {
    if (N % 16 == 0) SetStatusText("WAIT: preparing Zazozevi Detector Stage2 N%d... !", N);
    float* q = scratch.q.data();
    ToneSpectrum(N, fs, window, &scratch, &d->smoother, q);
    const float* Q = q - kSmootherFirstBin;
    for (int m = N + 1; m < kDetectorSteps; ++m) {
      const DetectorKernel& kern = d->kernels[m];
      float r0 = 0, r1 = 0, r2 = 0, r3 = 0;
      for (int j = 0; j < kern.length; j += 4) {
        r0 += kern.values[j] * Q[kern.firstBin + j];
        r1 += kern.values[j + 1] * Q[kern.firstBin + j + 1];
        r2 += kern.values[j + 2] * Q[kern.firstBin + j + 2];
        r3 += kern.values[j + 3] * Q[kern.firstBin + j + 3];
      }
      // The scan upward stops at the first kernel whose response falls below 0.1; kernels above it
      // are not examined.
      if ((r0 + r2) + (r1 + r3) < 0.1f) {
        firstQuiet[N] = m;
        break;
      }
    }
  });
  for (int N = 0; N < kDetectorSteps; ++N) {
    // A step where no higher kernel goes quiet inherits the previous step's width; at step 0 that
    // width is 0.
    d->widths[N] = firstQuiet[N] >= 0 ? firstQuiet[N] - N : (N > 0 ? d->widths[N - 1] : 0);
  }
}

int LoadOrComputeDetectorData(DetectorData* d, float fs, const float* window,
                              const std::filesystem::path& dataDir) {
  const auto path = dataDir / kDetectorFileName;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Only a file of exactly the right size is read; any other size, a failed open or a short read
  // falls through to recomputation.
  if (!ec && size == sizeof(DetectorData)) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      const bool ok = std::fread(d, 1, sizeof *d, f) == sizeof *d;
      std::fclose(f);
      if (ok) return 1;
    }
  }
  std::FILE* tmorph = nullptr;
  // Diagnostics go to dataDir/tmorph only when they are enabled.
  if (EngineDiagnosticsEnabled()) tmorph = std::fopen((dataDir / "tmorph").c_str(), "wb");
  ComputeDetectorData(d, fs, window, 0, tmorph);
  if (tmorph != nullptr) std::fclose(tmorph);
  const void* parts[1] = {d};
  const size_t sizes[1] = {sizeof *d};
  WriteFileAtomically(path, parts, sizes, 1);
  return 2;
}

}  // namespace tsc
