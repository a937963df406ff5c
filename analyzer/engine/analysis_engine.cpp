/*
 * Builds the note-analysis engine and runs its per-frame pipeline. CreateAnalysisEngineWith fills
 * one cache-line-aligned, zeroed block with per-bin tables, split and packed note patterns, the
 * framer and the detector data, and FreeAnalysisEngine releases it. For each due frame,
 * AnalyseFrameSpectra transforms the zero-padded frame and takes power and level. It smooths the
 * power into an envelope, whitens and bass-boosts the spectrum, and resynthesises the frame in
 * place. It then derives autocorrelation, reflection coefficients and log-area values from a
 * floored spectrum, and note detection matches the whitened power P2 against each pattern row.
 * AnalyseSample drives this one sample at a time, and the pair kernels repeat the single ones lane
 * for lane, so batched and per-sample paths give the same bits.
 */
#include "analyzer/engine/analysis_engine.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "analyzer/core/alloc_log.h"
#include "analyzer/engine/engine_files.h"
#include "analyzer/engine/engine_internal.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/engine/octave_check.h"

namespace tsc {

// ---------------------------------------------------------------- timers

void StageTimerStart(StageTimer* t) { t->start = static_cast<uint32_t>(__rdtsc()); }

// The unsigned subtraction stays correct across one wrap of the low 32 TSC bits. The ring slot is
// chosen by count, which only StageTimerTick advances, so several start/stop pairs within one
// frame write the same slot (the last delta stays) while total sums them all. The mask requires
// kStageTimerRing to be a power of two.
void StageTimerStop(StageTimer* t) {
  const uint32_t delta = static_cast<uint32_t>(__rdtsc()) - t->start;  // modulo 2^32
  t->ring[t->count & (kStageTimerRing - 1)] = delta;
  t->total += delta;
}

// Called once per analysed frame, so StageTimerAverage yields ticks per frame, not per start/stop
// pair.
void StageTimerTick(StageTimer* t) { t->count += 1; }

// Gives 0 before the first tick instead of dividing by zero; integer division truncates.
uint64_t StageTimerAverage(const StageTimer* t) { return t->count == 0 ? 0 : t->total / t->count; }

// ---------------------------------------------------------------- set-up

namespace {

// CreateAnalysisEngineWith gives e->timers[i] the i-th name.
constexpr const char* kTimerNames[kStageTimerCount] = {"FFTcopy", "FFT", "Smooth", "NoteDetect", "LPC"};
// Passed to HighPassInit divided by the sample rate: 50 / 44100 ≈ 0.00113 at the default rate.
constexpr float kHighPassHz = 50.0f;

}  // namespace

// Per-bin tables, with f the bin frequency k * fs / kEngineFft (about 5.38 Hz per bin at 44100
// Hz). bassGainInv is the exact reciprocal, which FlooredSpectrum uses to take the boost back out.
void FillEngineTables(AnalysisEngine* e, float fs, float bassDb) {
  // Amplitude ratio of bassDb: 6 dB gives G ≈ 1.995, so gain ≈ 1.41 at 0 Hz and sqrt(0.5 * 0.995 +
  // 1) ≈ 1.22 at 200 Hz; 0 dB gives G = 1 and unit gain everywhere.
  const double G = std::exp(std::log(10.0) * bassDb / 20.0);
  for (int k = 0; k < kEngineBins; ++k) {
    const double f = k * static_cast<double>(fs) / kEngineFft;
    // Bass boost: gain sqrt(G) below about 200 Hz, 1 above.
    const double t1 = 1.0 / (1.0 + std::pow(f / 200.0, 16));
    const double gain = std::sqrt((G - 1.0) * t1 + 1.0);
    e->bassGain[k] = static_cast<float>(gain);
    e->bassGainInv[k] = static_cast<float>(1.0 / gain);
    // Weight of the low-note pattern part: 1 low, about 0.2 up to 600 Hz, 0.05 above.
    const double t2 = 1.0 / (1.0 + std::pow(f / 600.0, 16));
    // At 400 Hz t1 ≈ 0 and t2 ≈ 0.998, so w ≈ 0.2 and lowBlend = 0.2 + 0.8 * 0.05 ≈ 0.24; far
    // above 600 Hz w → 0 and lowBlend → 0.05.
    const double w = t1 + (t2 - t1) * 0.2;
    e->lowBlend[k] = static_cast<float>(w + (1.0 - w) * 0.05);
    // Envelope smoother: bandwidth about 96 Hz low, towards 2500 Hz high.
    const double b = 100.0 * std::pow(1.0 + std::pow(f / 100.0, 4), 0.25);
    const double bw = b / (1.0 + b / 2500.0);
    e->smoothCoef[k] = static_cast<float>((2 * M_PI * fs / kEngineFft) / bw);
    // Spectral floor weight: 1e-4, raised by up to 1.3^4 around 250 Hz.
    const double ef = f / 250.0 - 1.0;
    // At 250 Hz ef = 0, g = 1, fw = 0.13 and fw^4 ≈ 2.86e-4; at 0 Hz g = 1/3 and fw^4 ≈ 1.46e-4;
    // far away fw → 0.1 and fw^4 → 1e-4.
    const double g = 1.0 / (1.0 + 2.0 * ef * ef * ef * ef);
    const double fw = (0.3 * g + 1.0) * 0.1;
    e->floorWeight[k] = static_cast<float>(fw * fw * fw * fw);
  }
}

// Needs patA filled by BuildNotePatterns and lowBlend by FillEngineTables. Each row is split into
// a low part patB, weighted by lowBlend, and a remainder kept in patA, then packed contiguously
// for the Dot16 kernels.
void SplitNotePatterns(AnalysisEngine* e) {
  e->lowEdge = kLowEdgeNote;
  e->splitNote = kSplitNote;
  int32_t offset = 0;
  for (int n = 0; n < kNoteCount; ++n) {
    double w = 1.0;
    if (n > kLowEdgeNote) {
      // Falls linearly from 1 at kLowEdgeNote to 0 at kSplitNote; notes at or below kLowEdgeNote
      // keep w = 1.
      w = 1.0 - static_cast<double>(n - kLowEdgeNote) / (kSplitNote - kLowEdgeNote);
      if (w < 0) w = 0;
    }
    // Two 1 - w^2 steps shape the ramp: 1 stays 1, 0 stays 0, and a midway 0.5 becomes 0.75 and
    // then 0.4375.
    w = 1.0 - w * w;
    w = 1.0 - w * w;
    float* a = e->patA[n];
    float* b = e->patB[n];
    for (int k = 0; k < kPatternBins; ++k) {
      const double p = a[k];
      b[k] = static_cast<float>(p * w * e->lowBlend[k]);
      a[k] = static_cast<float>(p * (1.0 - w));
    }
    const int len = e->patternLength[n];
    // Rounds up to a multiple of 16 floats, e.g. 100 → 112. Because each row is a multiple of 64
    // bytes, every packed row keeps the alignment of packed itself, which Dot16's aligned loads
    // need.
    const int padded = (len + 15) & ~15;
    e->packedOffset[n] = offset;
    e->packedLength[n] = padded;
    float* out = e->packed + offset;
    for (int k = 0; k < padded; ++k) {
      // Zeros past len make the dot over the padded length equal the dot over len. Rows below
      // kSplitNote store a + b, so one dot replaces DetectNotes' two; that sum can differ from
      // DetectNotes in the last bits.
      out[k] = k >= len ? 0.0f : (n < kSplitNote ? a[k] + b[k] : a[k]);
    }
    offset += padded;
  }
}

AnalysisEngine* CreateAnalysisEngineWith(const std::filesystem::path& dataDir, float fs) {
  // 64 extra bytes let the object start on the next cache-line boundary; the raw pointer is kept
  // in e->allocation for LoggedFree.
  void* raw = LoggedAlloc(sizeof(AnalysisEngine) + 64);
  if (raw == nullptr) return nullptr;
  void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t{63});
  // Every frame streams about 4 MB of patterns; large pages spare the TLB
  // a walk per 4 KB. Asked for before the block is first touched.
  {
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    // Only the whole 2 MiB pages inside the object are advised: begin rounds up and end rounds
    // down. An object spanning no aligned 2 MiB page gets no call. The advice is a hint and its
    // result is not checked.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(aligned) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(aligned) + sizeof(AnalysisEngine)) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  // Default-initialising placement new leaves members without initialisers holding these zeros, so
  // e->batch and the other pointers start null.
  std::memset(aligned, 0, sizeof(AnalysisEngine));
  auto* e = new (aligned) AnalysisEngine;
  e->allocation = raw;

  e->lpc = CreateLpcSolver();
  e->lpcOrder = kLpcOrder;
  e->fftTable = SharedFftPlanFloat();
  e->fftTableDouble = SharedFftPlanDouble();
  for (int i = 0; i < kStageTimerCount; ++i) e->timers[i].name = kTimerNames[i];
  // If any of the three fails, the part-built engine is freed and null returned.
  if (e->lpc == nullptr || e->fftTable == nullptr || e->fftTableDouble == nullptr) {
    FreeAnalysisEngine(e);
    return nullptr;
  }

  // Must come before SplitNotePatterns, which reads lowBlend. bassDb is read only here, so a later
  // change reaches bassGain only through a new engine.
  FillEngineTables(e, fs, GlobalEngineOptions().bassDb.load(std::memory_order_relaxed));
  if (EngineDiagnosticsEnabled()) WriteOctaveSplitterCheck(dataDir / "wloct.raw");
  HighPassInit(&e->highPass, kHighPassHz / fs);
  // Writes the rows through &patA[0][0] with their lengths; SplitNotePatterns then rewrites patA,
  // patB and packed from them.
  BuildNotePatterns(&e->patA[0][0], e->patternLength, fs, dataDir);
  SplitNotePatterns(e);
  // FramerInit reports success as 1; any other value frees the engine.
  if (FramerInit(&e->framer, kEngineHop, 2048, kEngineFrame, kEngineFrame) != 1) {
    FreeAnalysisEngine(e);
    return nullptr;
  }
  // Uses the framer's window, so it must follow FramerInit.
  LoadOrComputeDetectorData(&e->detector, fs, e->framer.window, dataDir);
  e->sampleCounter = 0;
  return e;
}

AnalysisEngine* CreateAnalysisEngine(const std::filesystem::path& dataDir) {
  return CreateAnalysisEngineWith(dataDir, 44100.0f);
}

// Accepts null. Releases the batch machinery, the engine's solver and the framer before destroying
// the object and freeing the raw block; e is invalid afterwards.
void FreeAnalysisEngine(AnalysisEngine* e) {
  if (e == nullptr) return;
  FreeEngineBatch(e);
  FreeLpcSolver(e->lpc);
  FramerFree(&e->framer);
  void* raw = e->allocation;
  e->~AnalysisEngine();
  LoggedFree(raw);
}

// ---------------------------------------------------------------- kernels

void SmoothSpectrum(float* p, const float* coef, int bins) {
  // Four one-pole stages as one vector; stage i takes stage i-1's previous
  // output, so each stage runs one bin behind the one before:
  //   v = (P[k], s0, s1, s2); s += (v - s) * coef[k]; P[k] = s3.
  // Forward over all bins, then backward with the state carried on.
  __m128 s = _mm_setzero_ps();
  // _MM_SHUFFLE(2, 1, 0, 0) gives (s0, s0, s1, s2) and move_ss puts P[k] in lane 0, so each stage
  // is fed the previous stage's output from the bin before. Example: with coef 0.35 and input 1
  // from zero state, s0 becomes 0.35 at the first bin.
  for (int k = 0; k < bins; ++k) {
    const __m128 v = _mm_move_ss(_mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(p[k]));
    s = _mm_add_ps(s, _mm_mul_ps(_mm_sub_ps(v, s), _mm_set1_ps(coef[k])));
    p[k] = _mm_cvtss_f32(_mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3)));
  }
  // Starts from the forward pass's final state rather than zero. The backward run applies four
  // more stages, so each bin passes eight one-pole stages in all.
  for (int k = bins - 1; k >= 0; --k) {
    const __m128 v = _mm_move_ss(_mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(p[k]));
    s = _mm_add_ps(s, _mm_mul_ps(_mm_sub_ps(v, s), _mm_set1_ps(coef[k])));
    p[k] = _mm_cvtss_f32(_mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3)));
  }
}

// Each lane sees the same inputs, coefficient and operation order as in SmoothSpectrum, so both
// outputs match two separate calls bit for bit, which the batched path relies on.
void SmoothSpectrumPair(float* p0, float* p1, const float* coef, int bins) {
  // SmoothSpectrum on two spectra at once: two independent chains whose
  // latencies overlap; each gets exactly SmoothSpectrum's operations.
  __m128 s = _mm_setzero_ps(), u = _mm_setzero_ps();
  for (int k = 0; k < bins; ++k) {
    const __m128 c = _mm_set1_ps(coef[k]);
    const __m128 v = _mm_move_ss(_mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(p0[k]));
    const __m128 w = _mm_move_ss(_mm_shuffle_ps(u, u, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(p1[k]));
    s = _mm_add_ps(s, _mm_mul_ps(_mm_sub_ps(v, s), c));
    u = _mm_add_ps(u, _mm_mul_ps(_mm_sub_ps(w, u), c));
    p0[k] = _mm_cvtss_f32(_mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3)));
    p1[k] = _mm_cvtss_f32(_mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 3, 3, 3)));
  }
  for (int k = bins - 1; k >= 0; --k) {
    const __m128 c = _mm_set1_ps(coef[k]);
    const __m128 v = _mm_move_ss(_mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(p0[k]));
    const __m128 w = _mm_move_ss(_mm_shuffle_ps(u, u, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(p1[k]));
    s = _mm_add_ps(s, _mm_mul_ps(_mm_sub_ps(v, s), c));
    u = _mm_add_ps(u, _mm_mul_ps(_mm_sub_ps(w, u), c));
    p0[k] = _mm_cvtss_f32(_mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3)));
    p1[k] = _mm_cvtss_f32(_mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 3, 3, 3)));
  }
}

namespace {

// Sum of p[k] * q[k] for k < len (len a multiple of 4) as four interleaved
// partial sums (k mod 4), combined as (s0 + s2) + (s1 + s3).
float Dot4(const float* p, const float* q, int len) {
  __m128 acc = _mm_setzero_ps();
  // Lane i accumulates products with k ≡ i mod 4; the fixed combination order keeps results
  // reproducible.
  for (int k = 0; k < len; k += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(p + k), _mm_loadu_ps(q + k)));
  alignas(16) float s[4];
  _mm_store_ps(s, acc);
  return (s[0] + s[2]) + (s[1] + s[3]);
}

// The same over 16 bins per step with four independent accumulators (len a
// multiple of 16, both arrays 16-byte aligned).
float Dot16(const float* __restrict p, const float* __restrict q, int len) {
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
  for (int k = 0; k < len; k += 16) {
    // Aligned loads: both arrays must be 16-byte aligned and len a multiple of 16, as the packed
    // rows are.
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(p + k), _mm_load_ps(q + k)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(p + k + 4), _mm_load_ps(q + k + 4)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(p + k + 8), _mm_load_ps(q + k + 8)));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_load_ps(p + k + 12), _mm_load_ps(q + k + 12)));
  }
  const __m128 acc = _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3));
  alignas(16) float s[4];
  _mm_store_ps(s, acc);
  return (s[0] + s[2]) + (s[1] + s[3]);
}

// AVX2 form of Dot16: 64 bins per step in four 8-lane accumulators, then
// 16 bins per step for the rest. Memory-bound like the SSE2 form, about
// 10 % faster.
__attribute__((target("avx2"))) float Dot16Avx2(const float* __restrict p, const float* __restrict q, int len) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  int k = 0;
  // Unaligned loads, so no alignment is needed. Each accumulator takes two 8-float blocks per 64
  // bins in a fixed order. The sum differs in grouping from Dot16, so the two kernels need not
  // agree bit for bit.
  for (; k + 64 <= len; k += 64) {
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(p + k), _mm256_loadu_ps(q + k)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(p + k + 8), _mm256_loadu_ps(q + k + 8)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(p + k + 16), _mm256_loadu_ps(q + k + 16)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(p + k + 24), _mm256_loadu_ps(q + k + 24)));
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(p + k + 32), _mm256_loadu_ps(q + k + 32)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(p + k + 40), _mm256_loadu_ps(q + k + 40)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(p + k + 48), _mm256_loadu_ps(q + k + 48)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(p + k + 56), _mm256_loadu_ps(q + k + 56)));
  }
  // Remainder in steps of 16; len must be a multiple of 16, e.g. 112 runs one 64 step and three 16
  // steps.
  for (; k < len; k += 16) {
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(p + k), _mm256_loadu_ps(q + k)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(p + k + 8), _mm256_loadu_ps(q + k + 8)));
  }
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  alignas(16) float s[4];
  _mm_store_ps(s, sum4);
  return (s[0] + s[2]) + (s[1] + s[3]);
}

// Dot16Avx2 of one pattern row q against two spectra p0 and p1 at once: each
// row load serves both, and each spectrum gets exactly the sums (and their
// order) that Dot16Avx2 forms for it alone.
__attribute__((target("avx2"))) void Dot16Avx2Pair(const float* __restrict p0, const float* __restrict p1,
                                                   const float* __restrict q, int len, float* out0,
                                                   float* out1) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
         a3 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(),
         b3 = _mm256_setzero_ps();
  int k = 0;
  for (; k + 64 <= len; k += 64) {
    // The h = 0 and h = 32 halves feed a0..a3 and b0..b3 in the same order as Dot16Avx2's two
    // groups of four adds, which keeps each spectrum's sum identical to a single call.
    for (int h = 0; h < 64; h += 32) {
      const __m256 q0 = _mm256_loadu_ps(q + k + h), q1 = _mm256_loadu_ps(q + k + h + 8);
      const __m256 q2 = _mm256_loadu_ps(q + k + h + 16), q3 = _mm256_loadu_ps(q + k + h + 24);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(p0 + k + h), q0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(p0 + k + h + 8), q1));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(p0 + k + h + 16), q2));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(p0 + k + h + 24), q3));
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(_mm256_loadu_ps(p1 + k + h), q0));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(_mm256_loadu_ps(p1 + k + h + 8), q1));
      b2 = _mm256_add_ps(b2, _mm256_mul_ps(_mm256_loadu_ps(p1 + k + h + 16), q2));
      b3 = _mm256_add_ps(b3, _mm256_mul_ps(_mm256_loadu_ps(p1 + k + h + 24), q3));
    }
  }
  for (; k < len; k += 16) {
    const __m256 q0 = _mm256_loadu_ps(q + k), q1 = _mm256_loadu_ps(q + k + 8);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(p0 + k), q0));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(p0 + k + 8), q1));
    b0 = _mm256_add_ps(b0, _mm256_mul_ps(_mm256_loadu_ps(p1 + k), q0));
    b1 = _mm256_add_ps(b1, _mm256_mul_ps(_mm256_loadu_ps(p1 + k + 8), q1));
  }
  {
    const __m256 acc = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    alignas(16) float s[4];
    _mm_store_ps(s, sum4);
    *out0 = (s[0] + s[2]) + (s[1] + s[3]);
  }
  {
    const __m256 acc = _mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3));
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    alignas(16) float s[4];
    _mm_store_ps(s, sum4);
    *out1 = (s[0] + s[2]) + (s[1] + s[3]);
  }
}

using DotFunction = float (*)(const float*, const float*, int);

// Runtime CPU check, so the AVX2 kernels run only where the processor supports them.
bool HasAvx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace

// Reference path over the unpacked patterns. lowPart, when non-null, receives the patB share
// alone; notes from splitNote up get 0 there.
void DetectNotes(const AnalysisEngine* e, float* strengths, float* lowPart) {
  for (int n = 0; n < kNoteCount; ++n) {
    const int len = e->patternLength[n];
    const float a = Dot4(e->P2, e->patA[n], len);
    const float b = n < e->splitNote ? Dot4(e->P2, e->patB[n], len) : 0.0f;
    strengths[n] = a + b;
    if (lowPart != nullptr) lowPart[n] = b;
  }
}

bool DetectNotesPacked(const AnalysisEngine* e, float* strengths, DotKernel kernel) {
  // Returns false, writing nothing, when AVX2 is requested on a CPU without it.
  if (kernel == DotKernel::kAvx2 && !HasAvx2()) return false;
  const DotFunction dot = kernel == DotKernel::kAvx2 ? Dot16Avx2 : Dot16;
  for (int n = 0; n < kNoteCount; ++n) {
    strengths[n] = dot(e->P2, e->packed + e->packedOffset[n], e->packedLength[n]);
  }
  return true;
}

void DetectNotesBatch(const AnalysisEngine* e, const float* const* p2, int frames, int noteBegin, int noteEnd,
                      float* const* strengths) {
  // Detected once at first call. DetectNotesFast chooses by the same test, so the batched and
  // per-sample paths use the same kernel family.
  static const bool avx2 = HasAvx2();
  for (int n = noteBegin; n < noteEnd; ++n) {
    const float* row = e->packed + e->packedOffset[n];
    const int len = e->packedLength[n];
    int f = 0;
    if (avx2) {
      // Notes form the outer loop so a row stays in cache while every frame is matched; frames go
      // in pairs through the shared-load kernel and an odd last frame uses Dot16Avx2, which gives
      // the same bits.
      for (; f + 1 < frames; f += 2)
        Dot16Avx2Pair(p2[f], p2[f + 1], row, len, &strengths[f][n], &strengths[f + 1][n]);
      for (; f < frames; ++f) strengths[f][n] = Dot16Avx2(p2[f], row, len);
    } else {
      for (; f < frames; ++f) strengths[f][n] = Dot16(p2[f], row, len);
    }
  }
}

void DetectNotesFast(const AnalysisEngine* e, float* strengths) {
  static const DotKernel best = HasAvx2() ? DotKernel::kAvx2 : DotKernel::kSse2;
  DetectNotesPacked(e, strengths, best);
}

// A 7-point centred mean followed by a 5-point one, together an 11-point trapezoid along the note
// axis.
void SmoothNoteAxis(const float* raw, float* out) {
  // Centred moving average of `width` points (ring of 16, running sum),
  // edges extended with the first and last values.
  auto average = [](const float* in, float* result, int width, double scale) {
    double ring[16];
    // Seeding the ring and the sum with in[0] acts as width copies of the first value before index
    // 0. A negative i - width masked with & 15 reaches those seeded slots until they are
    // overwritten, and the ring of 16 limits width to 16.
    for (double& v : ring) v = in[0];
    double sum = width * static_cast<double>(in[0]);
    const int half = width / 2;
    for (int i = 0; i < kNoteCount + half; ++i) {
      const double v = in[std::min(i, kNoteCount - 1)];
      ring[i & 15] = v;
      sum += v - ring[(i - width) & 15];
      // Output lags input by half, so result[i - half] is centred on i - half; indices past the
      // end repeat the last value.
      if (i >= half) result[i - half] = static_cast<float>(sum * scale);
    }
  };
  float first[kNoteCount];
  average(raw, first, 7, 1.0 / 7);
  average(first, out, 5, 0.2);
}

// Sum of x[0 ... n-1] (n a multiple of 4) in double, four partial sums.
double SumOf(const float* x, int n) {
  // n a multiple of 4 and x 16-byte aligned. Each float is widened to double before adding, so the
  // sum does not lose float precision.
  __m128d a = _mm_setzero_pd(), b = _mm_setzero_pd();
  for (int k = 0; k < n; k += 4) {
    const __m128 v = _mm_load_ps(x + k);
    a = _mm_add_pd(a, _mm_cvtps_pd(v));
    b = _mm_add_pd(b, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
  }
  alignas(16) double s[2];
  _mm_store_pd(s, _mm_add_pd(a, b));
  return s[0] + s[1];
}

// x[0 ... 4095] as real parts of 8192 complex points, the rest zero.
void LoadFrame(const float* __restrict frame, float* __restrict X) {
  const __m128 zero = _mm_setzero_ps();
  for (int j = 0; j < kEngineFrame; j += 4) {
    const __m128 v = _mm_load_ps(frame + j);
    // Interleaves each sample with a zero imaginary part; frame and X must be 16-byte aligned.
    _mm_store_ps(X + 2 * j, _mm_unpacklo_ps(v, zero));
    _mm_store_ps(X + 2 * j + 4, _mm_unpackhi_ps(v, zero));
  }
  std::memset(X + 2 * kEngineFrame, 0, sizeof(float) * 2 * (kEngineFft - kEngineFrame));
}

// P[k] = re^2 + im^2 (double, stored as float); returns the frame level
// sqrt(4 (0.01 max P + sum P + 0.0001) / 8192).
float PowerAndLevel(const float* __restrict X, float* __restrict P) {
  // Two bins per half step, four bins per step, two running sums.
  __m128d sum0 = _mm_setzero_pd(), sum1 = _mm_setzero_pd(), peak = _mm_setzero_pd();
  auto twoBins = [P](const float* x, int k) {
    const __m128 v = _mm_load_ps(x);  // re0 im0 re1 im1
    const __m128d a = _mm_cvtps_pd(v);
    const __m128d b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    const __m128d a2 = _mm_mul_pd(a, a), b2 = _mm_mul_pd(b, b);
    // unpacklo gives (re0², re1²) and unpackhi (im0², im1²), so their sum is (P0, P1).
    const __m128 pf = _mm_cvtpd_ps(_mm_add_pd(_mm_unpacklo_pd(a2, b2), _mm_unpackhi_pd(a2, b2)));
    _mm_storel_pi(reinterpret_cast<__m64*>(P + k), pf);
    // Sums use the float-rounded values actually stored, so level matches P exactly.
    return _mm_cvtps_pd(pf);  // the stored values, summed below
  };
  for (int k = 0; k < kEngineBins; k += 4) {
    const __m128d p0 = twoBins(X + 2 * k, k);
    const __m128d p1 = twoBins(X + 2 * k + 4, k + 2);
    sum0 = _mm_add_pd(sum0, p0);
    sum1 = _mm_add_pd(sum1, p1);
    peak = _mm_max_pd(peak, _mm_max_pd(p0, p1));
  }
  alignas(16) double s[2], m[2];
  _mm_store_pd(s, _mm_add_pd(sum0, sum1));
  _mm_store_pd(m, peak);
  const double S = s[0] + s[1];
  const double M = std::max(m[0], m[1]);
  // An all-zero spectrum still gives sqrt(4 * 0.0001 / 8192) ≈ 2.2e-4.
  return static_cast<float>(std::sqrt(4.0 * (0.01 * M + S + 0.0001) / kEngineFft));
}

// Y[k] = X[k] / sqrt(Ps[k] + t) * bassGain[k] (double, stored as float),
// P2[k] = 0.1 |Y[k]|^2; then the Hermitian mirror.
void WhitenSpectrum(const float* __restrict X, const float* __restrict Ps, const float* __restrict bassGain,
                    double t, float* __restrict Y, float* __restrict P2) {
  const __m128d one = _mm_set1_pd(1.0), tt = _mm_set1_pd(t), tenth = _mm_set1_pd(0.1);
  for (int k = 0; k < kEngineBins; k += 2) {
    const __m128d ps = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Ps + k))));
    // t > 0 keeps the divisor nonzero where the envelope is zero; WhiteningFloor always returns a
    // positive value.
    const __m128d g = _mm_div_pd(one, _mm_sqrt_pd(_mm_add_pd(ps, tt)));
    const __m128d bg =
        _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bassGain + k))));
    const __m128 x = _mm_load_ps(X + 2 * k);
    const __m128d a = _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(x), _mm_unpacklo_pd(g, g)), _mm_unpacklo_pd(bg, bg));
    const __m128d b = _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), _mm_unpackhi_pd(g, g)),
                                 _mm_unpackhi_pd(bg, bg));
    const __m128d a2 = _mm_mul_pd(a, a), b2 = _mm_mul_pd(b, b);
    const __m128d p2 = _mm_mul_pd(tenth, _mm_add_pd(_mm_unpacklo_pd(a2, b2), _mm_unpackhi_pd(a2, b2)));
    _mm_storel_pi(reinterpret_cast<__m64*>(P2 + k), _mm_cvtpd_ps(p2));
    _mm_store_ps(Y + 2 * k, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
  }
  // Conjugate mirror of bins 1 ... kEngineBins - 1, so the transform of Y is real; bin kEngineBins
  // then takes its lower neighbour's real part and a zero imaginary part.
  for (int k = 1; k < kEngineBins; ++k) {
    Y[2 * (kEngineFft - k)] = Y[2 * k];
    Y[2 * (kEngineFft - k) + 1] = -Y[2 * k + 1];
  }
  Y[2 * kEngineBins] = Y[2 * (kEngineBins - 1)];
  Y[2 * kEngineBins + 1] = 0.0f;
}

// frame[j] = Re Y[j] / 2048 for all 8192 points.
void StoreResynthesis(const float* __restrict Y, float* __restrict frame) {
  const __m128 scale = _mm_set1_ps(1.0f / 2048.0f);
  for (int j = 0; j < kEngineFft; j += 4) {
    // Picks the even floats, the real parts, of four complex points. frame must hold kEngineFft
    // floats.
    const __m128 re = _mm_shuffle_ps(_mm_load_ps(Y + 2 * j), _mm_load_ps(Y + 2 * j + 4), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_store_ps(frame + j, _mm_mul_ps(re, scale));
  }
}

// Z[k] = ((P2[k] / bassGain[k])^4 + m floorWeight[k])^(1/4), real and even.
void FlooredSpectrum(const float* __restrict P2, const float* __restrict gainInv, const float* __restrict weight,
                     float m, float* __restrict Z) {
  const __m128 mm = _mm_set1_ps(m), zero = _mm_setzero_ps();
  for (int k = 0; k < kEngineBins; k += 4) {
    const __m128 v = _mm_mul_ps(_mm_load_ps(P2 + k), _mm_load_ps(gainInv + k));
    const __m128 v2 = _mm_mul_ps(v, v);
    // Fourth root of v^4 + m w: roughly max(|v|, (m w)^(1/4)). With m = mean^4 and w = fw^4 the
    // floor is fw * mean, e.g. 0.1 * mean away from 250 Hz and 0.13 * mean at 250 Hz.
    const __m128 f = _mm_sqrt_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(v2, v2), _mm_mul_ps(mm, _mm_load_ps(weight + k)))));
    _mm_store_ps(Z + 2 * k, _mm_unpacklo_ps(f, zero));
    _mm_store_ps(Z + 2 * k + 4, _mm_unpackhi_ps(f, zero));
  }
  for (int k = 1; k < kEngineBins; ++k) {
    Z[2 * (kEngineFft - k)] = Z[2 * k];
    Z[2 * (kEngineFft - k) + 1] = -0.0f;
  }
  Z[2 * kEngineBins] = Z[2 * (kEngineBins - 1)];
  Z[2 * kEngineBins + 1] = 0.0f;
}

double WhiteningFloor(float compressionDb) {
  // 10^(-dB/10): 20 dB gives 0.01 and 30 dB 0.001.
  return std::exp(std::log(10.0) * -static_cast<double>(compressionDb) / 10.0);
}

namespace {

// Steps A and B: the frame's transform, power and level.
void FrameFront(const AnalysisEngine* e, const FrameScratch& s, const float* frame, const FrameOutput& out) {
  StageTimer* tCopy = &s.timers[kTimerFftCopy];
  StageTimer* tFft = &s.timers[kTimerFft];
  // A. Frame, zero-padded to 8192 points, transformed.
  StageTimerStart(tCopy);
  // The copy timer runs twice per frame here; its total gets both and the ring slot keeps the
  // later delta.
  LoadFrame(frame, s.X);
  StageTimerStop(tCopy);
  StageTimerStart(tFft);
  FftFloat(s.X, 13, e->fftTable);
  StageTimerStop(tFft);
  // B. Power per bin and the frame level.
  StageTimerStart(tCopy);
  *out.level = PowerAndLevel(s.X, s.P);
  StageTimerStop(tCopy);
}

// Steps E, F, I and J, after the envelope (step D) is in s.P.
void FrameBack(const AnalysisEngine* e, const FrameScratch& s, float* frame, double t,
               const FrameOutput& out) {
  StageTimer* tCopy = &s.timers[kTimerFftCopy];
  StageTimer* tFft = &s.timers[kTimerFft];
  float* Y = s.Y;
  float* Z = s.Z;

  // E. Whitened, bass-boosted spectrum with Hermitian symmetry.
  StageTimerStart(tCopy);
  WhitenSpectrum(s.X, s.P, e->bassGain, t, Y, out.P2);
  StageTimerStop(tCopy);

  // F. Resynthesis: the real transform of Y, scaled, overlap-added by the framer.
  StageTimerStart(tFft);
  FftFloat(Y, 13, e->fftTable);
  StageTimerStop(tFft);
  StageTimerStart(tCopy);
  StoreResynthesis(Y, frame);
  StageTimerStop(tCopy);

  // G, H (the note detection) read only P2 and run separately.
  // I. Floored spectrum and its transform, the autocorrelation.
  StageTimerStart(tCopy);
  // 1e-8 keeps the mean, and so m, above zero on a silent frame; m is raised to the fourth power
  // to match FlooredSpectrum's fourth root.
  const double mean = (1e-8 + SumOf(out.P2, kEngineBins)) / kEngineBins;
  const float m = static_cast<float>(mean * mean * mean * mean);
  FlooredSpectrum(out.P2, e->bassGainInv, e->floorWeight, m, Z);
  StageTimerStop(tCopy);
  StageTimerStart(tFft);
  FftFloat(Z, 13, e->fftTable);
  StageTimerStop(tFft);

  // J. Linear prediction and the cumulative log-area values.
  StageTimerStart(&s.timers[kTimerLpc]);
  // After the transform Z[0] is the lag-0 value. The relative 1e-5 lift and the 1e-16 offset keep
  // r0 above zero, so r[0] = 1 and the division is defined.
  Z[0] = static_cast<float>(Z[0] * 1.00001 + 1e-16);
  const double r0 = Z[0];
  // Z is real and even, so only the real parts, the first 256 lags, are used.
  for (int j = 0; j < 256; ++j) s.r[j] = Z[2 * j] / r0;
  LevinsonDurbin(s.lpc, s.r, s.k, e->lpcOrder);
  double* LA = out.LA;
  LA[kLpcOrder] = 0.0;
  // Cumulative from the top: with k1 = 0.5 and k2 = 0, LA[2] = 0, LA[1] = log(1) = 0 and LA[0] =
  // log 3 ≈ 1.10. Finite only while every |k| < 1.
  for (int j = kLpcOrder; j >= 1; --j) LA[j - 1] = LA[j] + std::log((1 + s.k[j]) / (1 - s.k[j]));
  StageTimerStop(&s.timers[kTimerLpc]);
}

}  // namespace

void AnalyseFrameSpectra(const AnalysisEngine* e, const FrameScratch& s, float* frame, double t,
                         const FrameOutput& out) {
  FrameFront(e, s, frame, out);
  // C (t, the whitening floor from the slideband compression) comes from the caller.
  // D. Spectral envelope.
  StageTimerStart(&s.timers[kTimerSmooth]);
  SmoothSpectrum(s.P, e->smoothCoef, kEngineBins);
  StageTimerStop(&s.timers[kTimerSmooth]);
  FrameBack(e, s, frame, t, out);
}

// Smoothing both envelopes together gives the same bits as two AnalyseFrameSpectra calls; the
// smoothing ticks of both frames are charged to s0's timer.
void AnalyseFramePairSpectra(const AnalysisEngine* e, const FrameScratch& s0, const FrameScratch& s1,
                             float* frame0, float* frame1, double t0, double t1, const FrameOutput& out0,
                             const FrameOutput& out1) {
  FrameFront(e, s0, frame0, out0);
  FrameFront(e, s1, frame1, out1);
  StageTimerStart(&s0.timers[kTimerSmooth]);
  SmoothSpectrumPair(s0.P, s1.P, e->smoothCoef, kEngineBins);
  StageTimerStop(&s0.timers[kTimerSmooth]);
  FrameBack(e, s0, frame0, t0, out0);
  FrameBack(e, s1, frame1, t1, out1);
}

void AnalyseFrame(AnalysisEngine* e, float* frame) {
  // The per-sample path uses the engine's own buffers and timers as its scratch and outputs.
  const FrameScratch s{e->X, e->Y, e->Z, e->P, e->r, e->k, e->lpc, e->timers};
  const FrameOutput out{e->P2, &e->level, e->LA};
  // Read per frame, so a compression change applies from the next frame.
  const double t = WhiteningFloor(GlobalEngineOptions().compressionDb.load(std::memory_order_relaxed));
  AnalyseFrameSpectra(e, s, frame, t, out);

  // G, H. Note detection and smoothing along the note axis.
  StageTimerStart(&e->timers[kTimerNoteDetect]);
  float raw[kNoteCount];
  DetectNotesFast(e, raw);
  SmoothNoteAxis(raw, e->noteVector);
  StageTimerStop(&e->timers[kTimerNoteDetect]);

  // K.
  for (StageTimer& timer : e->timers) StageTimerTick(&timer);
}

// ---------------------------------------------------------------- per sample

int AnalyseSample(AnalysisEngine* e, float x) {
  // Returns 1 when this sample completed a frame, which is then analysed before the output is
  // read, so the new resynthesis is available to the overlap-add.
  if (e == nullptr) return 0;
  const float filtered = HighPassStep(&e->highPass, x);
  float* frame = FramerPush(&e->framer, filtered);
  if (frame != nullptr) AnalyseFrame(e, frame);
  const float y = FramerOutput(&e->framer);
  // Masking requires kAudioRingSize to be a power of two; sampleCounter grows by one per input
  // sample.
  e->audioRing[e->sampleCounter & (kAudioRingSize - 1)] = y;
  e->sampleCounter += 1;
  return frame != nullptr ? 1 : 0;
}

// These return pointers into the engine that the next analysed frame overwrites.
const float* EngineNoteVector(const AnalysisEngine* e) { return e->noteVector; }
float EngineLevel(const AnalysisEngine* e) { return e->level; }
const double* EngineLogArea(const AnalysisEngine* e) { return e->LA; }
uint64_t EngineSampleCounter(const AnalysisEngine* e) { return e->sampleCounter; }
const float* EngineAudioRing(const AnalysisEngine* e) { return e->audioRing; }
int EngineHop(const AnalysisEngine* e) { return e->framer.hop; }
const StageTimer* EngineStageTimer(const AnalysisEngine* e, int index) {
  // Out-of-range indices give null instead of reading past the timer array.
  if (index < 0 || index >= kStageTimerCount) return nullptr;
  return &e->timers[index];
}

}  // namespace tsc
