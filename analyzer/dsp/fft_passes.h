// Internal: the FFT passes written once over a small vector vocabulary. Each
// kernel file includes this after choosing its instruction set and supplies
// an Ops type (defined in its own anonymous namespace, so every instantiation
// stays local to that file and its instruction set):
//   T, V      scalar and vector types; kWidth complex values per vector
//   Load/Store (unaligned), Add, Sub
//   CMul(b, w)  complex product per lane, w interleaved (re, im)
//   CMulSplit(b, wr, wi)  the same with w given as duplicated parts (wr wr, wi wi)
//   MulI(v)     i * v per lane (i = exp(+i pi / 2), twiddles turn counter-clockwise)
//   FirstRadix4(T* data, int n)  spans 1 and 2 on every group of four values
#pragma once

#include "analyzer/dsp/fft_kernels.h"

namespace tsc::fft_detail {

// Radix-4 decimation-in-time pass combining the radix-2 stages of span h and
// 2h. For x0..x3 at g+j, g+j+h, g+j+2h, g+j+3h and W = exp(2 pi i / 4h):
//   b1 = W^2j x1, b2 = W^j x2, b3 = W^3j x3
//   y0 = (x0 + b1) + (b2 + b3)      y2 = (x0 + b1) - (b2 + b3)
//   y1 = (x0 - b1) + i (b2 - b3)    y3 = (x0 - b1) - i (b2 - b3)
// which equals the two radix-2 stages with one complex product fewer.
template <typename Ops>
inline void Radix4Pass(typename Ops::T* data, int n, int h, const typename Ops::T* tw) {
  using V = typename Ops::V;
  constexpr int W = Ops::kWidth;
  const int s1 = 2 * h, s2 = 4 * h, s3 = 6 * h;  // offsets in scalars
  for (int g = 0; g < n; g += 4 * h) {
    typename Ops::T* base = data + 2 * g;
    for (int j = 0; j < h; j += W) {
      typename Ops::T* p = base + 2 * j;
      const typename Ops::T* t = tw + (j >> 2) * kPassTwiddleBlock + 2 * (j & 3);
      const V x0 = Ops::Load(p);
      const V b1 = Ops::CMulSplit(Ops::Load(p + s1), Ops::Load(t), Ops::Load(t + 8));
      const V b2 = Ops::CMulSplit(Ops::Load(p + s2), Ops::Load(t + 16), Ops::Load(t + 24));
      const V b3 = Ops::CMulSplit(Ops::Load(p + s3), Ops::Load(t + 32), Ops::Load(t + 40));
      const V c0 = Ops::Add(x0, b1), c1 = Ops::Sub(x0, b1);
      const V c2 = Ops::Add(b2, b3), c3 = Ops::MulI(Ops::Sub(b2, b3));
      Ops::Store(p, Ops::Add(c0, c2));
      Ops::Store(p + s2, Ops::Sub(c0, c2));
      Ops::Store(p + s1, Ops::Add(c1, c3));
      Ops::Store(p + s3, Ops::Sub(c1, c3));
    }
  }
}

// Radix-2 pass of span h = n/2 (the last stage when log2 N is odd):
// t = w^j x[j + h]; x[j] = x[j] + t; x[j + h] = x[j] - t, w = exp(2 pi i / n).
template <typename Ops>
inline void Radix2LastPass(typename Ops::T* data, int n, const typename Ops::T* twiddle) {
  using V = typename Ops::V;
  const int h = n / 2;
  for (int j = 0; j < h; j += Ops::kWidth) {
    typename Ops::T* p = data + 2 * j;
    const V a = Ops::Load(p);
    const V t = Ops::CMul(Ops::Load(p + 2 * h), Ops::Load(twiddle + 2 * j));
    Ops::Store(p, Ops::Add(a, t));
    Ops::Store(p + 2 * h, Ops::Sub(a, t));
  }
}

// The passes from span h on (the spans below done by a first pass).
template <typename Ops>
inline void RunPassesFromSpan(typename Ops::T* data, const FftSizeEntry<typename Ops::T>& e, int h) {
  const int n = e.n;
  for (; 4 * h <= n; h *= 4) Radix4Pass<Ops>(data, n, h, e.passTwiddle + PassTwiddleOffset(h));
  if (2 * h == n) Radix2LastPass<Ops>(data, n, e.twiddle);
}

// All passes after the conjugating bit-reversal.
template <typename Ops>
inline void RunPasses(typename Ops::T* data, const FftSizeEntry<typename Ops::T>& e) {
  Ops::FirstRadix4(data, e.n);
  RunPassesFromSpan<Ops>(data, e, 4);
}

}  // namespace tsc::fft_detail
