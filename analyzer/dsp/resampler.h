// Rational polyphase resampler: converts a stream from one rate to another in
// the exact ratio L/M = out/in reduced by the greatest common divisor
// (48000 -> 44100 Hz is 147/160), through a windowed-sinc low-pass.
//
// The position of the next output is kept as a whole input index plus a
// remainder in 1/L of an input sample, both integers, so the output runs at
// exactly L/M of the input rate for any length of input: no drift in time,
// no offset in pitch.
//
// Phases: when the L x taps coefficients fit the fixed table, the prototype is
// split into L phases and every output uses the phase it needs. Otherwise
// (a rate with a large L, such as 44056 Hz: 11025/11014) the prototype is
// sampled at P phases per input sample, P the largest power of two that fits,
// and an output between two phases blends their dot products linearly. Only
// the filter's shape is approximated then (by a few parts in a million for
// every rate up to 768 kHz); the ratio stays exact.
//
// Timing: output j stands for input time j x M / L, the filter's delay of
// taps / 2 input samples taken off, so the first output waits for taps / 2 + 1
// inputs. After N inputs, ResamplerOutputCount(s, N) outputs have come out;
// feeding ResamplerTailInputs(s) zeros after the end brings out the rest:
// every output whose time lies before the end, ceil(N x L / M) in all.
//
// The state is a plain fixed-capacity record (no heap): owners embed it in a
// zero-filled block or take it from LoggedAlloc.
//
// Thread contract: one state per thread. DesignResampler may write the
// diagnostics file (only with TSC_DIAGNOSTICS=1) and sets the calling thread's
// flush-to-zero mode; ResampleSample allocates nothing, locks nothing and is
// safe on an audio thread.
#pragma once

#include <cstdint>

namespace tsc {

constexpr int kResamplerMaxTable = 1 << 17;  // floats in the phase table (rows x taps), 512 KiB
constexpr int kResamplerMaxTaps = 1020;      // coefficients per phase (multiple of 4, ring <= 1024)
constexpr int kResamplerMaxRing = 1024;      // ring length (power of two > taps)
constexpr int kResamplerMaxOutputs = 48;     // outputs per input sample (ceil(L/M))

struct ResamplerState {
  int32_t ringMask;      // ring length - 1
  int32_t L;             // up factor (output rate / common divisor)
  int32_t M;             // down factor (input rate / common divisor)
  int32_t taps;          // coefficients per phase, multiple of 4
  int32_t phases;        // phases of the prototype: L, or P < L when interpolating
  int32_t interpolated;  // 1: outputs blend neighbouring phases (phases < L)
  int32_t protoLength;   // phases x taps
  int32_t inRate;        // design rates, for reference
  int32_t outRate;
  float cutoff;       // fc of the design: 0.98, or 0.98 L/M when down-sampling
  int32_t stepWhole;  // M / L: whole inputs between outputs
  int32_t stepFrac;   // M % L: the rest, in 1/L input sample
  int32_t frac;       // next output's position past the input `ahead`, in 1/L input sample
  int32_t ahead;      // inputs still to come before the next output can be made
  int32_t newest;     // ring slot of the newest input
  int32_t pad;
  double phaseScale;  // phases / L, for the interpolated position
  // Row q (q < phases, plus one more row when interpolating) holds, for the
  // window of taps inputs from oldest (t = 0) to newest, the coefficients
  // table[q * taps + t] = prototype[phases * (taps - 1 - t) + q].
  alignas(16) float table[kResamplerMaxTable];
  // Each input stored twice (at i and i + ring length) so any window of taps
  // samples is contiguous.
  alignas(16) float ring[2 * kResamplerMaxRing];
  alignas(16) float output[kResamplerMaxOutputs];  // outputs of the last input sample
  double window[4];  // window coefficients of the design
};

// Designs the filter for `inRate` in, `outRate` out (any common unit: Hz for
// the analysis, 2 -> 1 for the start-up designs) and resets the state.
// Returns 0, or -1 (state untouched) for a zero or negative rate, a
// down-sampling filter longer than kResamplerMaxTaps, or more than
// kResamplerMaxOutputs outputs per input. Sets flush-to-zero and
// denormals-are-zero on the calling thread. With TSC_DIAGNOSTICS=1 writes
// "rsmpf.raw" in the current directory.
int DesignResampler(ResamplerState* s, int inRate, int outRate);

// Takes one input sample and returns n (0, 1 or more); the outputs are in
// s->output[0 .. n-1]. Over a long run n averages L/M. Audio-thread safe.
int ResampleSample(ResamplerState* s, float x);

// Outputs that `inputs` input samples after a design give.
int64_t ResamplerOutputCount(const ResamplerState* s, int64_t inputs);

// Zero inputs that bring out the outputs still held back by the filter's
// delay once the input has ended.
inline int ResamplerTailInputs(const ResamplerState* s) { return s->taps / 2; }

// Coefficient t of phase p in the prototype's own order:
// prototype[t * phases + p].
inline float ResamplerCoefficient(const ResamplerState* s, int p, int t) {
  return s->table[p * s->taps + s->taps - 1 - t];
}

}  // namespace tsc
