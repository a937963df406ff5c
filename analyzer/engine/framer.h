// Input high-pass and overlapping-frame buffer of the analysis engine.
//
// HighPassCascade: four second-order high-pass sections run as one four-lane
// vector; section i works one sample behind section i-1, so the cascade adds
// a delay of 3 samples.
//
// StftFramer: hands out one windowed frame of B samples every H samples and
// overlap-adds the processed frame back into a continuous output, one output
// sample per input sample. Per sample call FramerPush, then (only when it
// returned a frame) process that frame in place, then FramerOutput.
//
// Thread contract: one thread per object. FramerInit allocates (allocation
// log) and FramerFree releases; every other call is allocation- and lock-free.
#pragma once

#include <cstdint>

namespace tsc {

struct alignas(16) HighPassCascade {
  float a[4];   // coefficient a, same in every lane
  float b[4];   // coefficient b, same in every lane
  float s1[4];  // first integrator state per section
  float s2[4];  // second integrator state per section
  float h[4];   // last output per section
};

// x = cut-off / sample rate (0.5 = Nyquist). Clears the states.
void HighPassInit(HighPassCascade* f, float x);
// One sample through all four sections; returns the last section's output.
float HighPassStep(HighPassCascade* f, float s);

struct StftFramer {
  float* window;       // frame window, max(N, B) values (zero beyond N)
  float* inRing;       // R input samples
  float* outRing;      // R overlap-add accumulators
  float* frame;        // the frame handed out; holds max((F+1)*N, 2*B) floats
  int32_t hop;         // H: samples between frames
  int32_t frameLength; // N: window length
  int32_t frameCount;  // F = B / H
  int32_t ringSize;    // R: smallest power of two greater than B
  int32_t bufferLength;// B: samples copied into each frame
  uint32_t position;   // samples output so far (wraps); ring index = position & (R-1)
  int32_t hopPhase;    // 0 ... H-1; a frame is due at 0
  int32_t frameIndex;  // counts hops modulo F
  int32_t halfWindow;  // W/2: length of each taper
  float outGain;       // H / N applied on overlap-add
  void* storage;       // the one allocation behind window, rings and frame
};

constexpr int kFramerErrorSpacing = -1;  // (N - W/2) not a multiple of H
constexpr int kFramerErrorBuffer = -3;   // B < N or (B - N) not a multiple of H
constexpr int kFramerErrorCount = -4;    // F outside 2 ... 32
constexpr int kFramerErrorOdd = -5;      // F odd
constexpr int kFramerErrorSmall = -6;    // N, B, W or H below 4
constexpr int kFramerErrorMemory = -7;   // allocation failed

// 1 on success, else one of the codes above; on failure the framer must not
// be used (it is cleared, or after -7 has sizes but no storage).
[[nodiscard]] int FramerInit(StftFramer* f, int hop, int windowLength, int frameLength, int bufferLength);
// Position, phase and index to 0; rings and frame area cleared.
void FramerReset(StftFramer* f);
// Stores x; returns the frame (the B samples before x, windowed) when one is
// due, else null. Does not advance the position.
float* FramerPush(StftFramer* f, float x);
// Overlap-adds the frame when one was due, returns one output sample and
// advances the position.
float FramerOutput(StftFramer* f);
// The two halves of a sample's step, for running the input side ahead of
// the output side (frames analysed in batches): FramerPushAhead stores x as
// the sample `ahead` places after the next one to output and, when a frame is
// due there, writes it into frameOut (room for 2*B floats) and returns it.
// FramerOutputWith then takes the output side of the next sample, given the
// processed frame that was due at it (null when none). FramerPush and
// FramerOutput are these with ahead = 0 and the framer's own frame.
float* FramerPushAhead(StftFramer* f, uint32_t ahead, float x, float* frameOut);
float FramerOutputWith(StftFramer* f, const float* frame);
// Releases the storage; the framer is cleared.
void FramerFree(StftFramer* f);

}  // namespace tsc
