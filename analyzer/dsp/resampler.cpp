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
// ideal impulse, then the interleaved prototype against L at the centre.
void WriteDiagnostics(const ResamplerState* s) {
  FILE* f = std::fopen("rsmpf.raw", "wb");
  if (!f) return;
  const int L = s->L, taps = s->taps, half = taps / 2;
  for (int p = 0; p < L; ++p) {
    for (int j = -1024; j < 1024; ++j) {
      if (j >= -half && j < half) {
        const float v = s->phaseTable[p][j + half];
        PutPair(f, v, (j == 0 ? 1.0f : 0.0f) - v);
      } else {
        PutPair(f, 0.0f, 0.0f);
      }
    }
  }
  for (int i = 0; i < 2048; ++i) PutPair(f, 0.1f, 0.1f);
  for (int j = -half; j < half; ++j) {
    for (int p = 0; p < L; ++p) {
      const float v = s->phaseTable[p][j + half];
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

}  // namespace

int DesignResampler(ResamplerState* s, int inKHz, int outKHz) {
  const int a = inKHz, b = outKHz;
  if (!s || a <= 0 || b <= 0) return -1;

  // Common divisor, counted down from the smaller rate.
  int g = a < b ? a : b;
  while (a % g != 0 || b % g != 0) --g;
  const int L = b / g, M = a / g;

  double fc = 0.98;
  int taps = 52;
  if (M > L) {  // down-sampling: lower the cut-off, lengthen the filter
    fc = 0.98 * L / M;
    const float t = 52.0f * static_cast<float>(M) / static_cast<float>(L);
    taps = (static_cast<int>(t) + 2) & ~3;
  }
  const int maxOutputs = (L + M - 1) / M;
  if (L > kResamplerMaxPhases || taps > kResamplerMaxTaps || L * taps > kResamplerMaxPrototype ||
      maxOutputs > kResamplerMaxOutputs)
    return -1;

  s->L = L;
  s->M = M;
  s->taps = taps;
  s->inKHz = a;
  s->outKHz = b;
  s->cutoff = static_cast<float>(fc);
  for (int i = 0; i < 4; ++i) s->window[i] = kWindow[i];

  // Windowed sinc over N = L x taps points centred on N/2.
  // The bandwidth term carries a constant offset that is small against fc near
  // 1 but dominates at large down-sampling ratios (beta would fall towards 0
  // near 800 kHz input and already leaves a 768 kHz input almost silent), so
  // it is held at no less than kMinBetaPerCutoff x fc. Designs up to about
  // 103 kHz input, all ratios up-sampling included, are untouched.
  constexpr double kMinBetaPerCutoff = 52.0;
  double beta = (fc + 0.1 * (fc - 0.5895691609977324)) * 0.9361702127659575 * 43.435 / 0.75;
  if (beta < kMinBetaPerCutoff * fc) beta = kMinBetaPerCutoff * fc;
  const double scale = taps * beta / 128.0;
  const int n = L * taps, half = n / 2;
  s->protoLength = n;
  double sum = 0.0;
  for (int m = 0; m < n; ++m) {
    const double x = kPi * (m - half) / half;
    const double w = kWindow[0] - kWindow[1] * std::cos(x) + kWindow[2] * std::cos(2 * x) - kWindow[3] * std::cos(3 * x);
    const double sinc = m == half ? 1.0 : std::sin(scale * x) / (scale * x);
    const double v = w * sinc;
    s->prototype[m] = static_cast<float>(v);
    sum += static_cast<float>(v);
  }
  // Unit gain per phase on average: the L phases together sum to L.
  const double norm = L / sum;
  for (int m = 0; m < n; ++m) s->prototype[m] = static_cast<float>(s->prototype[m] * norm);
  std::memset(s->prototype + n, 0, sizeof(float) * (kResamplerMaxPrototype - n));

  std::memset(s->phaseTable, 0, sizeof s->phaseTable);
  for (int m = 0; m < n; ++m) s->phaseTable[m % L][m / L] = s->prototype[m];

  int ringLength = 1;
  while (ringLength <= taps) ringLength <<= 1;
  s->ringMask = ringLength - 1;

  std::memset(s->ring, 0, sizeof s->ring);
  std::memset(s->output, 0, sizeof s->output);
  s->writePos = taps * L;
  s->accumulator = taps * L;

  SetFlushDenormalsMode();
  if (DiagnosticsEnabled()) WriteDiagnostics(s);
  return 0;
}

int ResampleSample(ResamplerState* s, float x) {
  const int L = s->L, M = s->M, taps = s->taps, mask = s->ringMask;
  const int ringLength = mask + 1;
  const int slot = (s->writePos / L) & mask;
  s->ring[slot] = x;
  s->ring[slot + ringLength] = x;

  const int cycle = ringLength * L;
  int h = s->writePos - s->accumulator;
  int n = 0;
  while (s->accumulator >= taps * L) {
    if (h < 0) h += cycle;
    if (h > cycle) h -= cycle;
    const float* window = s->ring + ((h / L) & mask);
    const int p = L - 1 - (h % L);
    s->output[n++] = DotProduct(window, s->phaseTable[p], taps);
    s->accumulator -= M;
    h += M;
  }
  s->accumulator += L;
  s->writePos = (s->writePos + L) % (M * cycle);
  return n;
}

}  // namespace tsc
