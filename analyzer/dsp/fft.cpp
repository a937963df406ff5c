/*
 * Builds the FFT plans and runs the transforms. BuildPlan sizes and fills one aligned block that
 * holds the plan header and, for each size from 2^6 to 2^15, the bit-reversal, twiddle,
 * pass-twiddle and swap tables, all read from one extended-precision master table. FindEntry maps
 * a size argument to one of those entries. The public calls then either hand the whole transform
 * to the AVX2 kernel, or run BitReverseConjugate and then the SSE2 passes. The reference kernels
 * use only the rev and twiddle tables, so they check the fast path independently.
 */
#include "analyzer/dsp/fft.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "analyzer/core/alloc_log.h"
#include "analyzer/dsp/fft_kernels.h"

namespace tsc {
namespace {

using fft_detail::PassTwiddleOffset;

constexpr size_t kPlanAlign = 64;

// Rounds up to the next multiple of 64 (100 -> 128); kPlanAlign must be a power of two for the
// mask to work.
size_t AlignUp(size_t v) { return (v + kPlanAlign - 1) & ~(kPlanAlign - 1); }

// Reverses the low bits of k, e.g. k = 1 with bits = 3 gives 4.
int Reverse(int k, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
  return r;
}

// Scalars held by the radix-4 pass tables of one size (see PassTwiddleOffset).
int PassTwiddleCount(int n) {
  // Walks the same spans as PassTwiddleOffset: for n = 64, spans 4, 8 and 16 give 48 + 96 + 192 =
  // 336 scalars.
  int count = 0;
  for (int h = 4; 4 * h <= n; h *= 2) count += 12 * h;
  return count;
}

// Counts the k with rev(k) > k, so each swapped pair is counted once.
int SwapCount(int log2n) {
  int swaps = 0;
  for (int k = 0; k < (1 << log2n); ++k)
    if (Reverse(k, log2n) > k) ++swaps;
  return swaps;
}

// Master table: w_k = exp(2 pi i k / 32768) in extended precision, built once
// (thread-safe) and shared by every plan.
const long double* MasterTwiddles() {
  static const long double* table = [] {
    static long double t[2 * kFftMasterSize];
    const long double step = 2.0L * 3.141592653589793238462643383279502884L / kFftMasterSize;
    for (int k = 0; k < kFftMasterSize; ++k) {
      t[2 * k] = std::cos(step * k);
      t[2 * k + 1] = std::sin(step * k);
    }
    return t;
  }();
  return table;
}

// Builds a plan of precision T in one block from the allocation log: header,
// then for each size the bit-reversal, twiddle, pass twiddle and swap tables.
template <typename Plan, typename T>
Plan* BuildPlan(uint32_t tag, int revScale) {
  size_t bytes = AlignUp(sizeof(Plan));
  for (int log2n = kFftMinLog2; log2n <= kFftMaxLog2; ++log2n) {
    const int n = 1 << log2n;
    const int swaps = SwapCount(log2n);
    bytes += AlignUp(sizeof(uint16_t) * n);
    bytes += AlignUp(sizeof(T) * 2 * n);
    bytes += AlignUp(sizeof(T) * PassTwiddleCount(n));
    // 2 * swaps + (n - 2 * swaps) is just n words: the pairs, then the fixed positions.
    bytes += AlignUp(sizeof(uint32_t) * (2 * swaps + (n - 2 * swaps)));
  }
  // The extra kPlanAlign bytes leave room to round the block start up to a 64-byte boundary
  // without running past the end.
  void* block = LoggedAlloc(bytes + kPlanAlign);
  if (!block) return nullptr;
  unsigned char* base = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<uintptr_t>(block) + kPlanAlign - 1) & ~static_cast<uintptr_t>(kPlanAlign - 1));
  // Zeroes the whole aligned region, including the padding between tables, before the header is
  // constructed in place.
  std::memset(base, 0, bytes);
  Plan* plan = new (base) Plan();
  plan->tag = tag;
  plan->allocation = block;

  const long double* master = MasterTwiddles();
  // Requires n to divide kFftMasterSize. For n = 64 and numer = 1 the index is 512, which gives
  // exp(2 pi i / 64).
  auto masterAt = [master](int n, long numer) {  // exp(2 pi i numer / n), numer < n
    return master + 2 * (numer * (kFftMasterSize / n));
  };

  unsigned char* cursor = base + AlignUp(sizeof(Plan));
  for (int log2n = kFftMinLog2; log2n <= kFftMaxLog2; ++log2n) {
    const int n = 1 << log2n;
    FftSizeEntry<T>& e = plan->entry[log2n - kFftMinLog2];
    e.log2n = log2n;
    e.n = n;

    uint16_t* rev = reinterpret_cast<uint16_t*>(cursor);
    cursor += AlignUp(sizeof(uint16_t) * n);
    // The double plan scales by 2 so the entry counts doubles; the largest value, 2 * 32767, still
    // fits in uint16_t.
    for (int k = 0; k < n; ++k) rev[k] = static_cast<uint16_t>(revScale * Reverse(k, log2n));
    e.rev = rev;

    T* tw = reinterpret_cast<T*>(cursor);
    cursor += AlignUp(sizeof(T) * 2 * n);
    for (int k = 0; k < n; ++k) {
      const long double* w = masterAt(n, k);
      tw[2 * k] = static_cast<T>(w[0]);
      tw[2 * k + 1] = static_cast<T>(w[1]);
    }
    e.twiddle = tw;

    T* ptw = reinterpret_cast<T*>(cursor);
    cursor += AlignUp(sizeof(T) * PassTwiddleCount(n));
    for (int h = 4; 4 * h <= n; h *= 2) {
      T* out = ptw + fft_detail::PassTwiddleOffset(h);
      for (int j = 0; j < h; ++j) {
        // Every numer stays below 4h because 3j <= 3(h - 1), so masterAt is never asked for a full
        // turn or more.
        const long numer[3] = {2L * j, j, 3L * j};  // W^2j, W^j, W^3j of W = exp(2 pi i / 4h)
        for (int t = 0; t < 3; ++t) {
          const long double* w = masterAt(4 * h, numer[t]);
          // The block is j / 4, t * 16 picks the factor's array, and 2 * (j & 3) is the lane pair.
          // For j = 5 and t = 0, the real part goes to scalars 50 and 51 and the imaginary part to
          // 58 and 59.
          T* re = out + (j >> 2) * fft_detail::kPassTwiddleBlock + t * 16 + 2 * (j & 3);
          re[0] = re[1] = static_cast<T>(w[0]);
          re[8] = re[9] = static_cast<T>(w[1]);
        }
      }
    }
    e.passTwiddle = ptw;

    const int swaps = SwapCount(log2n);
    uint32_t* sw = reinterpret_cast<uint32_t*>(cursor);
    cursor += AlignUp(sizeof(uint32_t) * (2 * swaps + (n - 2 * swaps)));
    int i = 0;
    for (int k = 0; k < n; ++k) {
      const int r = Reverse(k, log2n);
      if (r > k) {
        sw[i++] = static_cast<uint32_t>(k);
        sw[i++] = static_cast<uint32_t>(r);
      }
    }
    // The fixed positions follow the pairs in the same array, which is why BitReverseConjugate can
    // keep using sw after its pair loop.
    for (int k = 0; k < n; ++k)
      if (Reverse(k, log2n) == k) sw[i++] = static_cast<uint32_t>(k);
    e.swaps = sw;
    e.swapCount = swaps;
    e.selfCount = n - 2 * swaps;
  }
  return plan;
}

template <typename T>
const FftSizeEntry<T>* FindEntry(const FftPlan<T>* plan, int size) {
  if (!plan) return nullptr;
  // Values 6 ... 15 are read as log2 N. Any other value is searched as N, so 1024 is found by the
  // scan, while 16 ... 63 and anything that is not a planned power of two give null.
  if (size >= kFftMinLog2 && size <= kFftMaxLog2) return &plan->entry[size - kFftMinLog2];
  if (size < (1 << kFftMinLog2)) return nullptr;
  for (const FftSizeEntry<T>& e : plan->entry)
    if (e.n == size) return &e;
  return nullptr;
}

// Step 1 of every transform: swap k and rev(k) and conjugate each value.
// Complex floats move as one 64-bit word (the imaginary sign is bit 63),
// copied with memcpy to stay within the aliasing rules.
void BitReverseConjugate(float* data, const FftSizeEntry<float>& e) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  const uint32_t* sw = e.swaps;
  // Both values of a pair are conjugated as they trade places. When the loop ends, sw has advanced
  // to the first fixed position.
  for (int i = 0; i < e.swapCount; ++i, sw += 2) {
    uint64_t a, b;
    std::memcpy(&a, data + 2 * sw[0], 8);
    std::memcpy(&b, data + 2 * sw[1], 8);
    a ^= kSign;
    b ^= kSign;
    std::memcpy(data + 2 * sw[0], &b, 8);
    std::memcpy(data + 2 * sw[1], &a, 8);
  }
  // Fixed positions only need their imaginary part negated.
  for (int i = 0; i < e.selfCount; ++i) data[2 * sw[i] + 1] = -data[2 * sw[i] + 1];
}

void BitReverseConjugate(double* data, const FftSizeEntry<double>& e) {
  const uint32_t* sw = e.swaps;
  for (int i = 0; i < e.swapCount; ++i, sw += 2) {
    double* a = data + 2 * sw[0];
    double* b = data + 2 * sw[1];
    const double are = a[0], aim = a[1];
    a[0] = b[0];
    a[1] = -b[1];
    b[0] = are;
    b[1] = -aim;
  }
  for (int i = 0; i < e.selfCount; ++i) data[2 * sw[i] + 1] = -data[2 * sw[i] + 1];
}

// The textbook kernel: conjugating reorder through the rev table, then
// radix-2 stages of span h = 1 ... N/2 with twiddle w = table[j N / 2h].
template <typename T>
int ReferenceFft(T* data, int size, const FftPlan<T>* plan, int revScale) {
  const FftSizeEntry<T>* e = FindEntry(plan, size);
  if (!e) return -1;
  const int n = e->n;
  for (int k = 0; k < n; ++k) {
    // Dividing by revScale undoes the factor of 2 stored in the double plan, so both precisions
    // get the plain index.
    const int r = e->rev[k] / revScale;
    if (r > k) {
      const T re = data[2 * k], im = data[2 * k + 1];
      data[2 * k] = data[2 * r];
      data[2 * k + 1] = -data[2 * r + 1];
      data[2 * r] = re;
      data[2 * r + 1] = -im;
    } else if (r == k) {
      data[2 * k + 1] = -data[2 * k + 1];
    }
  }
  for (int h = 1; h < n; h *= 2) {
    // The twiddle index is j * N / 2h. For N = 8 and h = 2, j = 1 reads twiddle[2] = exp(2 pi i 2
    // / 8).
    const int stride = n / (2 * h);
    for (int g = 0; g < n; g += 2 * h) {
      for (int j = 0; j < h; ++j) {
        const T* w = e->twiddle + 2 * (j * stride);
        T* a = data + 2 * (g + j);
        T* b = data + 2 * (g + j + h);
        const T tre = b[0] * w[0] - b[1] * w[1];
        const T tim = b[0] * w[1] + b[1] * w[0];
        b[0] = a[0] - tre;
        b[1] = a[1] - tim;
        a[0] = a[0] + tre;
        a[1] = a[1] + tim;
      }
    }
  }
  return 0;
}

bool CpuHasAvx2Fma() {
  // The check runs once, and the function-local static makes that first call thread-safe.
  static const bool has = [] {
    __builtin_cpu_init();  // may run before the runtime's own initialisation (static constructors)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

}  // namespace

FftPlanFloat* BuildFftPlanFloat() { return BuildPlan<FftPlanFloat, float>(kFftPlanFloatTag, 1); }
FftPlanDouble* BuildFftPlanDouble() { return BuildPlan<FftPlanDouble, double>(kFftPlanDoubleTag, 2); }

const FftPlanFloat* SharedFftPlanFloat() {
  // The result of the first build is kept for good, so if that allocation failed every later call
  // also returns null.
  static const FftPlanFloat* plan = BuildFftPlanFloat();
  return plan;
}

const FftPlanDouble* SharedFftPlanDouble() {
  static const FftPlanDouble* plan = BuildFftPlanDouble();
  return plan;
}

// SSE2 is always treated as available; only AVX2 depends on the processor check.
bool FftKernelAvailable(FftKernel kernel) { return kernel == FftKernel::kSse2 || CpuHasAvx2Fma(); }

FftKernel FftSelectedKernel() { return CpuHasAvx2Fma() ? FftKernel::kAvx2 : FftKernel::kSse2; }

const char* FftKernelName(FftKernel kernel) { return kernel == FftKernel::kAvx2 ? "avx2" : "sse2"; }

int FftFloatWith(FftKernel kernel, float* data, int size, const FftPlanFloat* plan) {
  const FftSizeEntry<float>* e = FindEntry<float>(plan, size);
  // Both the size and the kernel are checked before anything is written, so a -1 return leaves
  // data as it was.
  if (!e || !FftKernelAvailable(kernel)) return -1;
  if (kernel == FftKernel::kAvx2) {
    // The AVX2 kernel does its own conjugating bit-reversal, so the swap table is not used on this
    // path.
    fft_detail::TransformFloatAvx2(data, *e);
  } else {
    BitReverseConjugate(data, *e);
    fft_detail::PassesFloatSse2(data, *e);
  }
  return 0;
}

int FftDoubleWith(FftKernel kernel, double* data, int size, const FftPlanDouble* plan) {
  const FftSizeEntry<double>* e = FindEntry<double>(plan, size);
  if (!e || !FftKernelAvailable(kernel)) return -1;
  if (kernel == FftKernel::kAvx2) {
    fft_detail::TransformDoubleAvx2(data, *e);
  } else {
    BitReverseConjugate(data, *e);
    fft_detail::PassesDoubleSse2(data, *e);
  }
  return 0;
}

int FftFloat(float* data, int size, const FftPlanFloat* plan) {
  return FftFloatWith(FftSelectedKernel(), data, size, plan);
}

int FftDouble(double* data, int size, const FftPlanDouble* plan) {
  return FftDoubleWith(FftSelectedKernel(), data, size, plan);
}

int FftFloatReference(float* data, int size, const FftPlanFloat* plan) {
  return ReferenceFft<float>(data, size, plan, 1);
}

int FftDoubleReference(double* data, int size, const FftPlanDouble* plan) {
  return ReferenceFft<double>(data, size, plan, 2);
}

}  // namespace tsc
