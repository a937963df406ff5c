// In-place complex FFT kernels on single and double precision data.
//
// data holds N interleaved complex values (re, im) and starts on a 16-byte
// boundary. The size is given as log2 N (6 ... 15) or as N (64 ... 32768).
// The output, in natural order and unscaled, is
//   Y[k] = sum_m conj(x[m]) * exp(+2 pi i m k / N),
// the complex conjugate of the usual forward DFT; for a real input Y[k] = X[N-k].
//
// Plans are built once, never change, and may be shared by any number of
// concurrent transforms. The transforms allocate nothing and lock nothing; the
// fastest kernel for the processor (SSE2, or AVX2 with FMA) is chosen once.
#pragma once

#include <cstdint>

namespace tsc {

constexpr uint32_t kFftPlanFloatTag = 0xFF400000u;
constexpr uint32_t kFftPlanDoubleTag = 0xFF200000u;
constexpr int kFftMinLog2 = 6;
constexpr int kFftMaxLog2 = 15;
constexpr int kFftSizes = kFftMaxLog2 - kFftMinLog2 + 1;
constexpr int kFftMasterSize = 1 << kFftMaxLog2;

// One size of a plan. rev[k] is k with its log2 N low bits reversed (the double
// plan stores 2 * rev(k), the offset counted in doubles); twiddle[k] is
// cos(2 pi k / N) + i sin(2 pi k / N). passTwiddle holds, per radix-4 pass,
// the twiddles laid out for the vector loops.
template <typename T>
struct FftSizeEntry {
  int32_t log2n;
  int32_t n;
  const uint16_t* rev;
  const T* twiddle;      // n complex values
  const T* passTwiddle;  // per pass p with span h: 3 * h complex (W^2j, W^j, W^3j of 4h)
  const uint32_t* swaps; // pairs (k, rev k) with k < rev k, in complex units
  int32_t swapCount;
  int32_t selfCount;     // then the positions with rev k == k
};

template <typename T>
struct FftPlan {
  uint32_t tag;
  void* allocation;  // the unaligned block from LoggedAlloc
  FftSizeEntry<T> entry[kFftSizes];
};

struct FftPlanFloat : FftPlan<float> {};
struct FftPlanDouble : FftPlan<double> {};

// Build a plan (taken from the allocation log, 64-byte aligned). Null only
// when the allocation fails. Plans are never freed by the analyzer.
FftPlanFloat* BuildFftPlanFloat();
FftPlanDouble* BuildFftPlanDouble();

// Transform in place. 0 on success, -1 for a size that matches no entry (data
// untouched).
int FftFloat(float* data, int size, const FftPlanFloat* plan);
int FftDouble(double* data, int size, const FftPlanDouble* plan);

// Process-wide plans built on first use (thread-safe), shared, never freed.
const FftPlanFloat* SharedFftPlanFloat();
const FftPlanDouble* SharedFftPlanDouble();

// Plain radix-2 decimation-in-time kernels (conjugating bit-reversal, then
// stages of span 1, 2, ..., N/2) for comparing the fast kernels against.
int FftFloatReference(float* data, int size, const FftPlanFloat* plan);
int FftDoubleReference(double* data, int size, const FftPlanDouble* plan);

// The vector kernels. FftFloat/FftDouble use the fastest one the processor
// supports; tests and benchmarks may pick one explicitly.
enum class FftKernel { kSse2, kAvx2 };
bool FftKernelAvailable(FftKernel kernel);
FftKernel FftSelectedKernel();
const char* FftKernelName(FftKernel kernel);  // "sse2" or "avx2"
// As FftFloat/FftDouble with the given kernel; -1 also when it is unavailable.
int FftFloatWith(FftKernel kernel, float* data, int size, const FftPlanFloat* plan);
int FftDoubleWith(FftKernel kernel, double* data, int size, const FftPlanDouble* plan);

}  // namespace tsc
