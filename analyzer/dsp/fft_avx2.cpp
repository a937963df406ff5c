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
  static V CMulSplit(V b, V wr, V wi) {
    return _mm256_fmaddsub_ps(b, wr, _mm256_mul_ps(_mm256_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1)), wi));
  }
  static V MulI(V v) {
    const V sign = _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    return _mm256_xor_ps(_mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)), sign);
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
  static V CMulSplit(V b, V wr, V wi) {
    return _mm256_fmaddsub_pd(b, wr, _mm256_mul_pd(_mm256_permute_pd(b, 0x5), wi));
  }
  static V MulI(V v) { return _mm256_xor_pd(_mm256_permute_pd(v, 0x5), _mm256_set_pd(0.0, -0.0, 0.0, -0.0)); }
};

// Bit-reversal by tiles. Index k = (hi, mid, lo) with q-bit hi and lo maps to
// (rev lo, rev mid, rev hi): the q x q tile of one mid value (rows hi at
// stride N / 2^q, columns lo contiguous) lands, transposed with both axes
// bit-reversed, on the tile of rev mid. Each row is one 64-byte line.
//
// Loading the source rows in bit-reversed order j puts output position j of
// every destination row in register j, so the first butterflies (spans 1 and
// 2, and span 4 when the float tile does radix 8) run across registers without
// shuffles, before the transpose; every value is conjugated on loading.

// Spans 1 and 2 across four registers (one complex value per lane).
template <typename Ops>
inline void Radix4Across(typename Ops::V* x) {
  using V = typename Ops::V;
  const V c0 = Ops::Add(x[0], x[1]), c1 = Ops::Sub(x[0], x[1]);
  const V c2 = Ops::Add(x[2], x[3]), c3 = Ops::MulI(Ops::Sub(x[2], x[3]));
  x[0] = Ops::Add(c0, c2);
  x[2] = Ops::Sub(c0, c2);
  x[1] = Ops::Add(c1, c3);
  x[3] = Ops::Sub(c1, c3);
}

// Float tiles are 8 x 8 (q = 3); a complex float moves as one 64-bit lane.
// With kRadix8 (log2 N odd) span 4 is done too: x[j] +- W8^j x[j + 4] with
// W8 = exp(2 pi i / 8), leaving an even number of stages for radix 4.
struct Radix8Twiddles {
  __m256 re[4], im[4];
};

template <bool kRadix8>
void TileFloat(const float* src, float* dst, int srcStride, int dstStride, const Radix8Twiddles& w8) {
  const __m256 conj = _mm256_castpd_ps(_mm256_set1_pd(-0.0));  // sign of each imaginary part
  __m256 lo[8], hi[8];
  for (int j = 0; j < 8; ++j) {
    const float* row = src + 2 * kRev3[j] * srcStride;
    lo[j] = _mm256_xor_ps(_mm256_loadu_ps(row), conj);
    hi[j] = _mm256_xor_ps(_mm256_loadu_ps(row + 8), conj);
  }
  Radix4Across<FloatAvx2>(lo);
  Radix4Across<FloatAvx2>(lo + 4);
  Radix4Across<FloatAvx2>(hi);
  Radix4Across<FloatAvx2>(hi + 4);
  if (kRadix8) {
    for (int half = 0; half < 2; ++half) {
      __m256* x = half ? hi : lo;
      for (int j = 0; j < 4; ++j) {
        const __m256 t = FloatAvx2::CMulSplit(x[j + 4], w8.re[j], w8.im[j]);
        x[j + 4] = _mm256_sub_ps(x[j], t);
        x[j] = _mm256_add_ps(x[j], t);
      }
    }
  }
  // t[x] = [lo0[x] .. lo7[x]] for x < 4, [hi0[x-4] .. hi7[x-4]] for x >= 4,
  // each as two halves of four complex values.
  __m256d t[8][2];
  auto transpose4 = [](const __m256* r, __m256d* o0, __m256d* o1, __m256d* o2, __m256d* o3) {
    const __m256d r0 = _mm256_castps_pd(r[0]), r1 = _mm256_castps_pd(r[1]);
    const __m256d r2 = _mm256_castps_pd(r[2]), r3 = _mm256_castps_pd(r[3]);
    const __m256d a = _mm256_unpacklo_pd(r0, r1), b = _mm256_unpackhi_pd(r0, r1);
    const __m256d c = _mm256_unpacklo_pd(r2, r3), d = _mm256_unpackhi_pd(r2, r3);
    *o0 = _mm256_permute2f128_pd(a, c, 0x20);
    *o1 = _mm256_permute2f128_pd(b, d, 0x20);
    *o2 = _mm256_permute2f128_pd(a, c, 0x31);
    *o3 = _mm256_permute2f128_pd(b, d, 0x31);
  };
  transpose4(lo, &t[0][0], &t[1][0], &t[2][0], &t[3][0]);
  transpose4(lo + 4, &t[0][1], &t[1][1], &t[2][1], &t[3][1]);
  transpose4(hi, &t[4][0], &t[5][0], &t[6][0], &t[7][0]);
  transpose4(hi + 4, &t[4][1], &t[5][1], &t[6][1], &t[7][1]);
  for (int x = 0; x < 8; ++x) {
    double* row = reinterpret_cast<double*>(dst + 2 * kRev3[x] * dstStride);
    _mm256_storeu_pd(row, t[x][0]);
    _mm256_storeu_pd(row + 4, t[x][1]);
  }
}

template <bool kRadix8>
void BitReverseFirstPassFloat(float* data, const FftSizeEntry<float>& e) {
  const int n = e.n, q = 3;
  Radix8Twiddles w8;  // W8^j = twiddle[j N / 8]
  for (int j = 0; j < 4; ++j) {
    w8.re[j] = _mm256_set1_ps(e.twiddle[2 * (j * n / 8)]);
    w8.im[j] = _mm256_set1_ps(e.twiddle[2 * (j * n / 8) + 1]);
  }
  const int stride = n >> q;        // complex values between tile rows
  const int tiles = n >> (2 * q);   // mid values
  alignas(32) float buffer[2 * 64];
  for (int m = 0; m < tiles; ++m) {
    const int mr = e.rev[m << q] >> q;
    if (mr < m) continue;
    float* a = data + 2 * (m << q);
    if (mr == m) {
      TileFloat<kRadix8>(a, a, stride, stride, w8);
      continue;
    }
    float* b = data + 2 * (mr << q);
    TileFloat<kRadix8>(a, buffer, stride, 8, w8);
    TileFloat<kRadix8>(b, a, stride, stride, w8);
    for (int r = 0; r < 8; ++r) {
      _mm256_storeu_ps(b + 2 * r * stride, _mm256_load_ps(buffer + 16 * r));
      _mm256_storeu_ps(b + 2 * r * stride + 8, _mm256_load_ps(buffer + 16 * r + 8));
    }
  }
}

// Double tiles are 4 x 4 (q = 2); a row is four complex doubles in two vectors.
void TileDouble(const double* src, double* dst, int srcStride, int dstStride) {
  const __m256d conj = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  __m256d lo[4], hi[4];
  for (int j = 0; j < 4; ++j) {
    const double* row = src + 2 * kRev2[j] * srcStride;
    lo[j] = _mm256_xor_pd(_mm256_loadu_pd(row), conj);
    hi[j] = _mm256_xor_pd(_mm256_loadu_pd(row + 4), conj);
  }
  Radix4Across<DoubleAvx2>(lo);
  Radix4Across<DoubleAvx2>(hi);
  const __m256d t[4][2] = {
      {_mm256_permute2f128_pd(lo[0], lo[1], 0x20), _mm256_permute2f128_pd(lo[2], lo[3], 0x20)},
      {_mm256_permute2f128_pd(lo[0], lo[1], 0x31), _mm256_permute2f128_pd(lo[2], lo[3], 0x31)},
      {_mm256_permute2f128_pd(hi[0], hi[1], 0x20), _mm256_permute2f128_pd(hi[2], hi[3], 0x20)},
      {_mm256_permute2f128_pd(hi[0], hi[1], 0x31), _mm256_permute2f128_pd(hi[2], hi[3], 0x31)},
  };
  for (int x = 0; x < 4; ++x) {
    double* row = dst + 2 * kRev2[x] * dstStride;
    _mm256_storeu_pd(row, t[x][0]);
    _mm256_storeu_pd(row + 4, t[x][1]);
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
  if (e.log2n & 1) {
    BitReverseFirstPassFloat<true>(data, e);
    RunPassesFromSpan<FloatAvx2>(data, e, 8);
  } else {
    BitReverseFirstPassFloat<false>(data, e);
    RunPassesFromSpan<FloatAvx2>(data, e, 4);
  }
}

void TransformDoubleAvx2(double* data, const FftSizeEntry<double>& e) {
  BitReverseRadix4Double(data, e);
  RunPassesFromSpan<DoubleAvx2>(data, e, 4);
}

}  // namespace tsc::fft_detail
