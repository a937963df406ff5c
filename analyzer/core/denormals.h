// Flush-to-zero / denormals-are-zero control of the SSE unit (MXCSR). Decaying
// filter states otherwise fall into denormal numbers, which slow the vector
// arithmetic by orders of magnitude.
//
// Thread contract: affects the calling thread only; no allocation, no locks.
#pragma once

#include <xmmintrin.h>

namespace tsc {

constexpr unsigned kMxcsrFlushToZero = 1u << 15;      // FZ: denormal results become 0
constexpr unsigned kMxcsrDenormalsAreZero = 1u << 6;  // DAZ: denormal inputs read as 0
constexpr unsigned kMxcsrUnderflowMask = 1u << 11;    // UM
constexpr unsigned kMxcsrDenormalMask = 1u << 8;      // DM
constexpr unsigned kMxcsrExceptionFlags = 0x3Fu;      // IE DE ZE OE UE PE

// Sets FTZ and DAZ on the calling thread, masks the underflow and denormal
// exceptions and clears the exception flags.
inline void SetFlushDenormalsMode() {
  unsigned csr = _mm_getcsr();
  csr |= kMxcsrFlushToZero | kMxcsrDenormalsAreZero | kMxcsrUnderflowMask | kMxcsrDenormalMask;
  csr &= ~kMxcsrExceptionFlags;
  _mm_setcsr(csr);
}

// Sets the flush mode for a scope and restores the previous MXCSR afterwards.
class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() : saved_(_mm_getcsr()) { SetFlushDenormalsMode(); }
  ~ScopedFlushDenormals() { _mm_setcsr(saved_); }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  unsigned saved_;
};

}  // namespace tsc
