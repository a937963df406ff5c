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

constexpr int kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kRev2[4] = {0, 2, 1, 3};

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
  // Spans 1 and 2 on the four values [x0 x1 | x2 x3] of one vector:
  // c = [x0+x1, x0-x1 | x2+x3, x2-x3]; y = [c0+c2, c1+i c3 | c0-c2, c1-i c3].
  static V Radix4Quad(V v) {
    const V negRe3 = _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, 0, 0, 0, 0, 0));
    const V w = _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2));                    // [x1 x0 | x3 x2]
    const V a = _mm256_blend_ps(_mm256_add_ps(v, w), _mm256_sub_ps(w, v), 0xCC);  // [c0 c1 | c2 c3]
    const V s = _mm256_xor_ps(_mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 1, 0)), negRe3);
    const V b = _mm256_blend_ps(a, s, 0xC0);        // [c0 c1 | c2 i c3]
    const V sw = _mm256_permute2f128_ps(b, b, 0x01);  // [c2 i c3 | c0 c1]
    return _mm256_blend_ps(_mm256_add_ps(b, sw), _mm256_sub_ps(sw, b), 0xF0);
  }
  static void FirstRadix4(float* data, int n) {
    for (int k = 0; k < n; k += 4) _mm256_storeu_ps(data + 2 * k, Radix4Quad(_mm256_loadu_ps(data + 2 * k)));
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
  // Spans 1 and 2 on [x0 x1] [x2 x3]: c01 = [x0+x1, x0-x1], c23 = [x2+x3, i(x2-x3)].
  static void Radix4Quad(V& a, V& b) {
    const V negHigh = _mm256_set_pd(-0.0, -0.0, 0.0, 0.0);
    const V negRe1 = _mm256_set_pd(0.0, -0.0, 0.0, 0.0);
    const V c01 = _mm256_add_pd(_mm256_permute2f128_pd(a, a, 0x00),
                                _mm256_xor_pd(_mm256_permute2f128_pd(a, a, 0x11), negHigh));
    const V c23 = _mm256_add_pd(_mm256_permute2f128_pd(b, b, 0x00),
                                _mm256_xor_pd(_mm256_permute2f128_pd(b, b, 0x11), negHigh));
    const V d = _mm256_xor_pd(_mm256_permute_pd(c23, 0x6), negRe1);
    a = _mm256_add_pd(c01, d);
    b = _mm256_sub_pd(c01, d);
  }
  static void FirstRadix4(double* data, int n) {
    for (int k = 0; k < n; k += 4) {
      double* p = data + 2 * k;
      V a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4);
      Radix4Quad(a, b);
      _mm256_storeu_pd(p, a);
      _mm256_storeu_pd(p + 4, b);
    }
  }
};

// Bit-reversal by tiles. Index k = (hi, mid, lo) with q-bit hi and lo maps to
// (rev lo, rev mid, rev hi): the q x q tile of one mid value (rows hi at
// stride N / 2^q, columns lo contiguous) lands, transposed with both axes
// bit-reversed, on the tile of rev mid. Each row is one 64-byte line. On the
// way out every value is conjugated and the first radix-4 pass (spans 1 and 2)
// is applied, since each output row holds whole groups of four.

// Float tiles are 8 x 8 (q = 3); a complex float moves as one 64-bit lane.
void TileFloat(const float* src, float* dst, int srcStride, int dstStride) {
  __m256d lo[8], hi[8];
  for (int j = 0; j < 8; ++j) {
    const double* row = reinterpret_cast<const double*>(src + 2 * kRev3[j] * srcStride);
    lo[j] = _mm256_loadu_pd(row);
    hi[j] = _mm256_loadu_pd(row + 4);
  }
  // t[x] = column x of the loaded rows: [row0[x] .. row7[x]] as two halves.
  __m256d t[8][2];
  auto transpose4 = [](const __m256d* r, __m256d* o0, __m256d* o1, __m256d* o2, __m256d* o3) {
    const __m256d a = _mm256_unpacklo_pd(r[0], r[1]), b = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d c = _mm256_unpacklo_pd(r[2], r[3]), d = _mm256_unpackhi_pd(r[2], r[3]);
    *o0 = _mm256_permute2f128_pd(a, c, 0x20);
    *o1 = _mm256_permute2f128_pd(b, d, 0x20);
    *o2 = _mm256_permute2f128_pd(a, c, 0x31);
    *o3 = _mm256_permute2f128_pd(b, d, 0x31);
  };
  transpose4(lo, &t[0][0], &t[1][0], &t[2][0], &t[3][0]);
  transpose4(lo + 4, &t[0][1], &t[1][1], &t[2][1], &t[3][1]);
  transpose4(hi, &t[4][0], &t[5][0], &t[6][0], &t[7][0]);
  transpose4(hi + 4, &t[4][1], &t[5][1], &t[6][1], &t[7][1]);
  const __m256 conj = _mm256_castpd_ps(_mm256_set1_pd(-0.0));  // sign of each imaginary part
  for (int x = 0; x < 8; ++x) {
    float* row = dst + 2 * kRev3[x] * dstStride;
    _mm256_storeu_ps(row, FloatAvx2::Radix4Quad(_mm256_xor_ps(_mm256_castpd_ps(t[x][0]), conj)));
    _mm256_storeu_ps(row + 8, FloatAvx2::Radix4Quad(_mm256_xor_ps(_mm256_castpd_ps(t[x][1]), conj)));
  }
}

void BitReverseRadix4Float(float* data, const FftSizeEntry<float>& e) {
  const int n = e.n, q = 3;
  const int stride = n >> q;        // complex values between tile rows
  const int tiles = n >> (2 * q);   // mid values
  alignas(32) float buffer[2 * 64];
  for (int m = 0; m < tiles; ++m) {
    const int mr = e.rev[m << q] >> q;
    if (mr < m) continue;
    float* a = data + 2 * (m << q);
    if (mr == m) {
      TileFloat(a, a, stride, stride);
      continue;
    }
    float* b = data + 2 * (mr << q);
    TileFloat(a, buffer, stride, 8);
    TileFloat(b, a, stride, stride);
    for (int r = 0; r < 8; ++r) {
      _mm256_storeu_ps(b + 2 * r * stride, _mm256_load_ps(buffer + 16 * r));
      _mm256_storeu_ps(b + 2 * r * stride + 8, _mm256_load_ps(buffer + 16 * r + 8));
    }
  }
}

// Double tiles are 4 x 4 (q = 2); a row is four complex doubles in two vectors.
void TileDouble(const double* src, double* dst, int srcStride, int dstStride) {
  __m256d lo[4], hi[4];
  for (int j = 0; j < 4; ++j) {
    const double* row = src + 2 * kRev2[j] * srcStride;
    lo[j] = _mm256_loadu_pd(row);
    hi[j] = _mm256_loadu_pd(row + 4);
  }
  __m256d t[4][2];
  t[0][0] = _mm256_permute2f128_pd(lo[0], lo[1], 0x20);
  t[0][1] = _mm256_permute2f128_pd(lo[2], lo[3], 0x20);
  t[1][0] = _mm256_permute2f128_pd(lo[0], lo[1], 0x31);
  t[1][1] = _mm256_permute2f128_pd(lo[2], lo[3], 0x31);
  t[2][0] = _mm256_permute2f128_pd(hi[0], hi[1], 0x20);
  t[2][1] = _mm256_permute2f128_pd(hi[2], hi[3], 0x20);
  t[3][0] = _mm256_permute2f128_pd(hi[0], hi[1], 0x31);
  t[3][1] = _mm256_permute2f128_pd(hi[2], hi[3], 0x31);
  const __m256d conj = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  for (int x = 0; x < 4; ++x) {
    double* row = dst + 2 * kRev2[x] * dstStride;
    __m256d a = _mm256_xor_pd(t[x][0], conj), b = _mm256_xor_pd(t[x][1], conj);
    DoubleAvx2::Radix4Quad(a, b);
    _mm256_storeu_pd(row, a);
    _mm256_storeu_pd(row + 4, b);
  }
}

void BitReverseRadix4Double(double* data, const FftSizeEntry<double>& e) {
  const int n = e.n, q = 2;
  const int stride = n >> q;
  const int tiles = n >> (2 * q);
  alignas(32) double buffer[2 * 16];
  for (int m = 0; m < tiles; ++m) {
    const int mr = (e.rev[m << q] >> 1) >> q;  // the double plan stores 2 rev(k)
    if (mr < m) continue;
    double* a = data + 2 * (m << q);
    if (mr == m) {
      TileDouble(a, a, stride, stride);
      continue;
    }
    double* b = data + 2 * (mr << q);
    TileDouble(a, buffer, stride, 4);
    TileDouble(b, a, stride, stride);
    for (int r = 0; r < 4; ++r) {
      _mm256_storeu_pd(b + 2 * r * stride, _mm256_load_pd(buffer + 8 * r));
      _mm256_storeu_pd(b + 2 * r * stride + 4, _mm256_load_pd(buffer + 8 * r + 4));
    }
  }
}

}  // namespace

void TransformFloatAvx2(float* data, const FftSizeEntry<float>& e) {
  BitReverseRadix4Float(data, e);
  RunPassesFromSpan4<FloatAvx2>(data, e);
}

void TransformDoubleAvx2(double* data, const FftSizeEntry<double>& e) {
  BitReverseRadix4Double(data, e);
  RunPassesFromSpan4<DoubleAvx2>(data, e);
}

}  // namespace tsc::fft_detail
