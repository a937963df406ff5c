// Internal: the per-instruction-set FFT kernels behind FftFloat/FftDouble.
// Each runs the passes after the conjugating bit-reversal on one plan entry.
#pragma once

#include "analyzer/dsp/fft.h"

namespace tsc::fft_detail {

void PassesFloatSse2(float* data, const FftSizeEntry<float>& e);
void PassesDoubleSse2(double* data, const FftSizeEntry<double>& e);
// The AVX2 kernels do the whole transform, bit-reversal included.
void TransformFloatAvx2(float* data, const FftSizeEntry<float>& e);
void TransformDoubleAvx2(double* data, const FftSizeEntry<double>& e);

// Offset (in complex values) of the twiddles of the radix-4 pass with span h
// inside an entry's passTwiddle array; passes run h = 4, 16, 64, ... while
// 4h <= N, each holding 3h complex values in blocks of four j:
// [W^2j x4][W^j x4][W^3j x4] with W = exp(2 pi i / 4h).
inline int PassTwiddleOffset(int h) {
  int offset = 0;
  for (int k = 4; k < h; k *= 4) offset += 3 * k;
  return offset;
}

}  // namespace tsc::fft_detail
