// Looped, slowed playback of a region of the source with its pitch kept: the
// source runs through a real-time time stretcher (Rubber Band, mono, 44100
// Hz) at 25 ... 100 % speed, optionally shifted by -12 ... +12 semitones. The
// region plays once or loops; each loop restart crossfades 10 ms of the
// region's start over the continuation past its end, so the loop period
// stays the region's length and the seam does not click.
//
// Usage:
//   LoopPlayer* p = CreateLoopPlayer();        // set-up: allocates everything
//   StartLoopPlayer(p, source, count, start, end, repeat);   // while not rendering
//   RenderLoopPlayer(p, out, frames);           // audio thread, per buffer
//   SetLoopSpeed / SetLoopPitch / SetLoopRegion / SetLoopRepeat   // any thread, while rendering
//   DestroyLoopPlayer(p);
//
// Threads: CreateLoopPlayer, StartLoopPlayer and DestroyLoopPlayer run on a
// control thread while RenderLoopPlayer does not run (the stream is
// stopped). RenderLoopPlayer runs on the audio thread; it allocates nothing,
// takes no lock and does no file I/O: the stretcher's buffers are sized at
// set-up for kLoopMaxProcess frames per call, and speed and pitch changes
// reach the stretcher there, between two process calls. The setters and
// readers only touch atomics.
#pragma once

#include <atomic>
#include <cstdint>

namespace RubberBand {
class RubberBandStretcher;
}

namespace tsc {

constexpr int kLoopMinSpeed = 25;      // percent
constexpr int kLoopMaxSpeed = 100;     // percent
constexpr int kLoopSpeedStep = 5;      // percent
constexpr int kLoopMaxPitch = 12;      // semitones either way
constexpr int kLoopMaxProcess = 1024;  // frames per stretcher call
constexpr int kLoopCrossfade = 441;    // 10 ms at 44100 Hz

struct LoopPlayer {
  RubberBand::RubberBandStretcher* stretcher = nullptr;
  float* input = nullptr;    // kLoopMaxProcess frames fed per process call
  float* scratch = nullptr;  // kLoopMaxProcess frames of output being dropped
  float* fadeIn = nullptr;   // kLoopCrossfade weights of the incoming region start

  // Controls: written by any thread, read by the audio thread.
  std::atomic<int32_t> speedPercent{100};
  std::atomic<int32_t> pitchSemitones{0};
  std::atomic<int64_t> loopStart{0};
  std::atomic<int64_t> loopEnd{0};
  std::atomic<int32_t> repeat{0};

  // Published by the audio thread.
  std::atomic<int64_t> position{0};   // next source sample fed to the stretcher
  std::atomic<int32_t> finished{0};   // 1 once a single pass has played out
  std::atomic<int64_t> restarts{0};   // loop restarts so far
  std::atomic<int64_t> framesOut{0};  // frames of stretched output delivered

  // Audio-thread state (set by StartLoopPlayer while not rendering).
  const float* source = nullptr;
  int64_t sourceCount = 0;
  int64_t readPos = 0;
  int64_t regionStart = 0;  // the last consistent region read from loopStart/loopEnd
  int64_t regionEnd = 0;
  int64_t padLeft = 0;      // silence still to feed ahead of the region (stretcher start pad)
  int64_t discardLeft = 0;  // output frames still to drop (stretcher start delay)
  int64_t fadeFrom = 0;     // continuation past the end, faded out during a restart
  int32_t fadeLeft = 0;     // crossfade frames still to mix
  int32_t appliedSpeed = 100;
  int32_t appliedPitch = 0;
  bool inputDone = false;
};

// Creates the stretcher (real-time mode, its maximum process size set) and
// every buffer. Returns null when that fails.
LoopPlayer* CreateLoopPlayer();
void DestroyLoopPlayer(LoopPlayer* p);

// Speed in percent, clamped to 25 ... 100 and rounded to the nearest 5 %.
int32_t SnapLoopSpeed(int32_t percent);

// Prepares a playback of source[start, end) (clamped to the source; end >
// start after clamping, else returns false): resets the stretcher, applies the
// current speed and pitch, and sets up the start padding. Not while rendering.
bool StartLoopPlayer(LoopPlayer* p, const float* source, int64_t sourceCount, int64_t start, int64_t end,
                     bool repeat);

// Fills frames mono samples (any count; processed in pieces). Once a single
// pass has played out, the rest is silence and finished is 1. Returns the
// frames of stretched sound written (the rest of out is zeros).
int RenderLoopPlayer(LoopPlayer* p, float* out, int frames);

// Any thread. Return the value stored.
int32_t SetLoopSpeed(LoopPlayer* p, int32_t percent);
int32_t SetLoopPitch(LoopPlayer* p, int32_t semitones);  // clamped to -12 ... 12
// A new region takes effect at once: a read position outside it restarts at
// its start (crossfaded). end <= start is ignored.
void SetLoopRegion(LoopPlayer* p, int64_t start, int64_t end);
void SetLoopRepeat(LoopPlayer* p, bool repeat);

}  // namespace tsc
