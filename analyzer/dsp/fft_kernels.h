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

// Offset (in scalars) of the twiddles of the radix-4 pass with span h inside
// an entry's passTwiddle array. Every span h = 4, 8, 16, ... with 4h <= N has a
// table (kernels start their radix-4 passes at span 4 or 8). With
// W = exp(2 pi i / 4h), the factors for x1, x2, x3 are W^2j, W^j, W^3j; they
// are stored in blocks of four j as six arrays of duplicated parts, ready for
// the vector product without shuffles:
//   [re re of W^2j x4][im im x4][re re of W^j x4][im im x4][re re of W^3j x4][im im x4]
// (48 scalars per block, 12h scalars per pass).
constexpr int kPassTwiddleBlock = 48;
inline int PassTwiddleOffset(int h) {
  int offset = 0;
  for (int k = 4; k < h; k *= 2) offset += 12 * k;
  return offset;
}

}  // namespace tsc::fft_detail
