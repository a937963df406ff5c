// SSE2 FFT kernels: two complex floats or one complex double per vector.
#include <emmintrin.h>

#include "analyzer/dsp/fft_passes.h"

namespace tsc::fft_detail {
namespace {

// Two complex floats per vector, interleaved as [re0, im0, re1, im1]; kWidth counts complex values
// per vector.
struct FloatSse2 {
  using T = float;
  using V = __m128;
  static constexpr int kWidth = 2;
  static V Load(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm_sub_ps(a, b); }
  // _mm_set_epi32 lists lanes highest first, so the sign bit sits in lanes 0 and 2, the real
  // parts; xor with it negates only those.
  static V SignEven() { return _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN)); }
  // (br + i bi)(wr + i wi) = (br wr - bi wi) + i (bi wr + br wi)
  static V CMul(V b, V w) {
    // wr and wi copy each complex's real or imaginary part of w into both of its lanes; bs swaps
    // each pair to [bi, br], and negating the real lane of bs*wi gives [-bi wi, br wi].
    const V wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
    const V wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    const V bs = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_add_ps(_mm_mul_ps(b, wr), _mm_xor_ps(_mm_mul_ps(bs, wi), SignEven()));
  }
  // The same product with w's parts already copied into wr and wi by the caller, saving two
  // shuffles per multiply.
  static V CMulSplit(V b, V wr, V wi) {
    const V bs = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_add_ps(_mm_mul_ps(b, wr), _mm_xor_ps(_mm_mul_ps(bs, wi), SignEven()));
  }
  // i (re + i im) = -im + i re
  static V MulI(V v) { return _mm_xor_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)), SignEven()); }
  // First radix-4 stage, in place, on each group of four complex values (8 floats); n counts
  // complex values and is stepped by 4. The outputs are c0+c2, c1+i c3, c0-c2, c1-i c3, the same
  // order as DoubleSse2.
  static void FirstRadix4(float* data, int n) {
    // negHigh negates lanes 2 and 3 (the second complex); negRe1 negates lane 2 only, and after
    // the swap into [c3.im, c3.re] that turns c3 into i c3.
    const V negHigh = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, INT32_MIN, 0, 0));
    const V negRe1 = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, 0));
    for (int k = 0; k < n; k += 4) {
      float* p = data + 2 * k;
      const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
      // [x0 + x1, x0 - x1] and [x2 + x3, x2 - x3]
      const V c01 = _mm_add_ps(_mm_movelh_ps(a, a), _mm_xor_ps(_mm_movehl_ps(a, a), negHigh));
      const V c23 = _mm_add_ps(_mm_movelh_ps(b, b), _mm_xor_ps(_mm_movehl_ps(b, b), negHigh));
      // [c2, i c3]
      const V d = _mm_xor_ps(_mm_shuffle_ps(c23, c23, _MM_SHUFFLE(2, 3, 1, 0)), negRe1);
      _mm_storeu_ps(p, _mm_add_ps(c01, d));
      _mm_storeu_ps(p + 4, _mm_sub_ps(c01, d));
    }
  }
};

// One complex double per vector as [re, im], so kWidth is 1.
struct DoubleSse2 {
  using T = double;
  using V = __m128d;
  static constexpr int kWidth = 1;
  static V Load(const double* p) { return _mm_loadu_pd(p); }
  static void Store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V Add(V a, V b) { return _mm_add_pd(a, b); }
  static V Sub(V a, V b) { return _mm_sub_pd(a, b); }
  // _mm_set_pd takes the high lane first, so -0.0 lands in the low, real lane.
  static V SignRe() { return _mm_set_pd(0.0, -0.0); }
  static V CMul(V b, V w) {
    const V wr = _mm_unpacklo_pd(w, w), wi = _mm_unpackhi_pd(w, w);
    // Selector 1 swaps the two lanes to [im, re].
    const V bs = _mm_shuffle_pd(b, b, 1);
    return _mm_add_pd(_mm_mul_pd(b, wr), _mm_xor_pd(_mm_mul_pd(bs, wi), SignRe()));
  }
  static V CMulSplit(V b, V wr, V wi) {
    const V bs = _mm_shuffle_pd(b, b, 1);
    return _mm_add_pd(_mm_mul_pd(b, wr), _mm_xor_pd(_mm_mul_pd(bs, wi), SignRe()));
  }
  static V MulI(V v) { return _mm_xor_pd(_mm_shuffle_pd(v, v, 1), SignRe()); }
  static void FirstRadix4(double* data, int n) {
    for (int k = 0; k < n; k += 4) {
      double* p = data + 2 * k;
      const V x0 = Load(p), x1 = Load(p + 2), x2 = Load(p + 4), x3 = Load(p + 6);
      const V c0 = Add(x0, x1), c1 = Sub(x0, x1), c2 = Add(x2, x3), c3 = MulI(Sub(x2, x3));
      Store(p, Add(c0, c2));
      Store(p + 2, Add(c1, c3));
      Store(p + 4, Sub(c0, c2));
      Store(p + 6, Sub(c1, c3));
    }
  }
};

}  // namespace

// Each entry runs the shared passes with one kernel set on data in place.
void PassesFloatSse2(float* data, const FftSizeEntry<float>& e) { RunPasses<FloatSse2>(data, e); }
void PassesDoubleSse2(double* data, const FftSizeEntry<double>& e) { RunPasses<DoubleSse2>(data, e); }

}  // namespace tsc::fft_detail
