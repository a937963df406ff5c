// AVX2 + FMA FFT kernels: four complex floats or two complex doubles per
// vector. Every function here is compiled for AVX2/FMA and is reached only
// through the run-time dispatch in fft.cpp. Only the intrinsics header and our
// plain internal headers are included, so no inline library code is compiled
// for this instruction set by accident.
#pragma GCC target("avx2,fma")

#include <immintrin.h>

#include "analyzer/dsp/fft_passes.h"

namespace tsc::fft_detail {
namespace {

struct FloatAvx2 {
  using T = float;
  using V = __m256;
  static constexpr int kWidth = 4;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  // (br + i bi)(wr + i wi): even lanes b wr - bs wi, odd lanes b wr + bs wi.
  static V CMul(V b, V w) {
    const V bs = _mm256_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm256_fmaddsub_ps(b, _mm256_moveldup_ps(w), _mm256_mul_ps(bs, _mm256_movehdup_ps(w)));
  }
  static V MulI(V v) {
    const V sign = _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    return _mm256_xor_ps(_mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)), sign);
  }
  static void FirstRadix4(float* data, int n) {
    const V negRe3 = _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, 0, 0, 0, 0, 0));
    for (int k = 0; k < n; k += 4) {
      float* p = data + 2 * k;
      const V v = _mm256_loadu_ps(p);                                // [x0 x1 | x2 x3]
      const V w = _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2));     // [x1 x0 | x3 x2]
      const V a = _mm256_blend_ps(_mm256_add_ps(v, w), _mm256_sub_ps(w, v), 0xCC);  // [c0 c1 | c2 c3]
      // [c0 c1 | c2 i c3]
      const V s = _mm256_xor_ps(_mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 1, 0)), negRe3);
      const V b = _mm256_blend_ps(a, s, 0xC0);
      const V sw = _mm256_permute2f128_ps(b, b, 0x01);               // [c2 i c3 | c0 c1]
      _mm256_storeu_ps(p, _mm256_blend_ps(_mm256_add_ps(b, sw), _mm256_sub_ps(sw, b), 0xF0));
    }
  }
};

struct DoubleAvx2 {
  using T = double;
  using V = __m256d;
  static constexpr int kWidth = 2;
  static V Load(const double* p) { return _mm256_loadu_pd(p); }
  static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V Add(V a, V b) { return _mm256_add_pd(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V CMul(V b, V w) {
    const V bs = _mm256_permute_pd(b, 0x5);
    return _mm256_fmaddsub_pd(b, _mm256_movedup_pd(w), _mm256_mul_pd(bs, _mm256_permute_pd(w, 0xF)));
  }
  static V MulI(V v) { return _mm256_xor_pd(_mm256_permute_pd(v, 0x5), _mm256_set_pd(0.0, -0.0, 0.0, -0.0)); }
  static void FirstRadix4(double* data, int n) {
    const V negHigh = _mm256_set_pd(-0.0, -0.0, 0.0, 0.0);
    const V negRe1 = _mm256_set_pd(0.0, -0.0, 0.0, 0.0);
    for (int k = 0; k < n; k += 4) {
      double* p = data + 2 * k;
      const V a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4);
      // [x0 + x1, x0 - x1] and [x2 + x3, x2 - x3]
      const V c01 = _mm256_add_pd(_mm256_permute2f128_pd(a, a, 0x00),
                                  _mm256_xor_pd(_mm256_permute2f128_pd(a, a, 0x11), negHigh));
      const V c23 = _mm256_add_pd(_mm256_permute2f128_pd(b, b, 0x00),
                                  _mm256_xor_pd(_mm256_permute2f128_pd(b, b, 0x11), negHigh));
      const V d = _mm256_xor_pd(_mm256_permute_pd(c23, 0x6), negRe1);  // [c2, i c3]
      _mm256_storeu_pd(p, _mm256_add_pd(c01, d));
      _mm256_storeu_pd(p + 4, _mm256_sub_pd(c01, d));
    }
  }
};

}  // namespace

void PassesFloatAvx2(float* data, const FftSizeEntry<float>& e) { RunPasses<FloatAvx2>(data, e); }
void PassesDoubleAvx2(double* data, const FftSizeEntry<double>& e) { RunPasses<DoubleAvx2>(data, e); }

}  // namespace tsc::fft_detail
