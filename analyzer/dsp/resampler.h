// Rational polyphase resampler: converts a stream from a kHz to b kHz with the
// ratio L/M = b/a reduced by the common divisor, through a windowed-sinc
// low-pass split into L phases.
//
// The state is a plain fixed-capacity record (no heap): owners embed it in a
// zero-filled block or take it from LoggedAlloc. Capacity covers every input
// rate from 2 to 768 kHz against 44 kHz (worst case L = 44 with 908 taps) and
// the start-up designs 2:1 and 1:2.
//
// Thread contract: one state per thread. DesignResampler may write the
// diagnostics file (only with TSC_DIAGNOSTICS=1) and sets the calling thread's
// flush-to-zero mode; ResampleSample allocates nothing, locks nothing and is
// safe on an audio thread.
#pragma once

#include <cstdint>

namespace tsc {

constexpr int kResamplerMaxPhases = 44;        // L: 44 kHz output against a coprime input rate
constexpr int kResamplerPhaseStride = 1024;    // floats per phase row of the phase table
constexpr int kResamplerMaxTaps = 1020;        // coefficients per phase (multiple of 4, ring <= 1024)
constexpr int kResamplerMaxPrototype = 40960;  // L x taps (worst case in range: 44 x 908)
constexpr int kResamplerMaxRing = 1024;        // ring length (power of two > taps)
constexpr int kResamplerMaxOutputs = 48;       // outputs per input sample (<= ceil(L/M) <= L)

struct ResamplerState {
  int32_t ringMask;       // ring length - 1
  int32_t L;              // up factor (output kHz / common divisor)
  int32_t M;              // down factor (input kHz / common divisor)
  int32_t taps;           // coefficients per phase, multiple of 4
  int32_t writePos;       // input time in up-sampled units (advances by L per input)
  int32_t accumulator;    // up-sampled time available for outputs
  int32_t protoLength;    // L x taps
  int32_t inKHz;          // design rates, for reference
  int32_t outKHz;
  float cutoff;           // fc of the design: 0.98, or 0.98 L/M when down-sampling
  int32_t pad[2];
  // table[p][t] = prototype[t * L + p]
  alignas(16) float phaseTable[kResamplerMaxPhases][kResamplerPhaseStride];
  alignas(16) float prototype[kResamplerMaxPrototype];
  // Each input stored twice (at i and i + ring length) so any window of taps
  // samples is contiguous.
  alignas(16) float ring[2 * kResamplerMaxRing];
  alignas(16) float output[kResamplerMaxOutputs];  // outputs of the last input sample
  double window[4];  // window coefficients of the design
};

// Designs the filter for a kHz in, b kHz out and resets the state. Returns 0,
// or -1 (state untouched) for a zero or negative rate or a ratio beyond the
// fixed capacity. Sets flush-to-zero and denormals-are-zero on the calling
// thread. With TSC_DIAGNOSTICS=1 writes "rsmpf.raw" in the current directory.
int DesignResampler(ResamplerState* s, int inKHz, int outKHz);

// Takes one input sample and returns n (0, 1 or more); the outputs are in
// s->output[0 .. n-1]. Over a long run n averages L/M. Audio-thread safe.
int ResampleSample(ResamplerState* s, float x);

}  // namespace tsc
