#include "analyzer/audio/loop_player.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace tsc {
namespace {

constexpr int kLoopSampleRate = 44100;
// Bound on stretcher calls per render, against a stretcher that neither
// produces nor asks for input.
constexpr int kMaxCallsPerRender = 4096;

double TimeRatioOf(int32_t speedPercent) { return 100.0 / static_cast<double>(speedPercent); }
double PitchScaleOf(int32_t semitones) { return std::pow(2.0, semitones / 12.0); }

float SourceAt(const LoopPlayer* p, int64_t i) { return i >= 0 && i < p->sourceCount ? p->source[i] : 0.0f; }

// Takes new speed and pitch over between two process calls.
void ApplyControls(LoopPlayer* p) {
  const int32_t speed = p->speedPercent.load(std::memory_order_relaxed);
  if (speed != p->appliedSpeed) {
    p->stretcher->setTimeRatio(TimeRatioOf(speed));
    p->appliedSpeed = speed;
  }
  const int32_t pitch = p->pitchSemitones.load(std::memory_order_relaxed);
  if (pitch != p->appliedPitch) {
    p->stretcher->setPitchScale(PitchScaleOf(pitch));
    p->appliedPitch = pitch;
  }
}

// Fills up to n frames of stretcher input: start padding, then the region,
// restarting (crossfaded) at its end when repeating. Returns the frames
// filled; fewer than n only when a single pass reached its end (inputDone).
int FillInput(LoopPlayer* p, int n) {
  int64_t start = p->loopStart.load(std::memory_order_relaxed);
  int64_t end = p->loopEnd.load(std::memory_order_relaxed);
  // The two are stored one after the other: a pair read between the stores
  // that makes no region keeps the last good one until the next buffer.
  if (end <= start) {
    start = p->regionStart;
    end = p->regionEnd;
  } else {
    p->regionStart = start;
    p->regionEnd = end;
  }
  const bool repeat = p->repeat.load(std::memory_order_relaxed) != 0;
  float* in = p->input;
  int i = 0;
  while (i < n && p->padLeft > 0) {
    in[i++] = 0.0f;
    --p->padLeft;
  }
  for (; i < n; ++i) {
    if (p->readPos >= end || p->readPos < start) {
      if (!repeat) {
        p->inputDone = true;
        break;
      }
      // Restart: fade the continuation out while the region's start fades in.
      p->fadeFrom = p->readPos;
      p->fadeLeft = kLoopCrossfade;
      p->readPos = start;
      p->restarts.fetch_add(1, std::memory_order_relaxed);
    }
    float x = SourceAt(p, p->readPos);
    if (p->fadeLeft > 0) {
      const float w = p->fadeIn[kLoopCrossfade - p->fadeLeft];  // rises 0 -> 1
      const float wOut = p->fadeIn[p->fadeLeft - 1];            // falls 1 -> 0
      x = w * x + wOut * SourceAt(p, p->fadeFrom);
      ++p->fadeFrom;
      --p->fadeLeft;
    }
    in[i] = x;
    ++p->readPos;
  }
  p->position.store(p->readPos, std::memory_order_relaxed);
  return i;
}

// Runs silence through the stretcher at every pitch step and both extreme
// speeds, so every internal buffer a ratio change can need (the pitch
// shifter's resampler keeps phase tables whose size depends on the ratio)
// reaches its largest size here, at set-up, and never on the audio thread.
// The stretcher is reset after.
void WarmUp(LoopPlayer* p) {
  RubberBand::RubberBandStretcher* rb = p->stretcher;
  std::fill(p->input, p->input + kLoopMaxProcess, 0.0f);
  auto run = [&](int32_t speed, int32_t pitch) {
    rb->setTimeRatio(TimeRatioOf(speed));
    rb->setPitchScale(PitchScaleOf(pitch));
    for (int round = 0; round < 2; ++round) {
      const float* in = p->input;
      rb->process(&in, kLoopMaxProcess, false);
      for (int avail = rb->available(); avail > 0; avail = rb->available()) {
        float* out = p->scratch;
        rb->retrieve(&out, static_cast<size_t>(std::min(avail, kLoopMaxProcess)));
      }
    }
  };
  // The resampler keeps two states and alternates between them at each
  // ratio change: two passes over the odd number of pitch steps leave every
  // ratio's tables in both.
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t pitch = -kLoopMaxPitch; pitch <= kLoopMaxPitch; ++pitch)
      run(pass == 0 ? kLoopMinSpeed : kLoopMaxSpeed, pitch);
  rb->reset();
  rb->setTimeRatio(1.0);
  rb->setPitchScale(1.0);
}

}  // namespace

LoopPlayer* CreateLoopPlayer() {
  LoopPlayer* p = new (std::nothrow) LoopPlayer;
  if (p == nullptr) return nullptr;
  using RB = RubberBand::RubberBandStretcher;
  const RB::Options options = RB::OptionProcessRealTime | RB::OptionEngineFaster | RB::OptionThreadingNever |
                              RB::OptionPitchHighConsistency | RB::OptionTransientsMixed;
  p->stretcher = new (std::nothrow) RB(kLoopSampleRate, 1, options, 1.0, 1.0);
  p->input = new (std::nothrow) float[kLoopMaxProcess]();
  p->scratch = new (std::nothrow) float[kLoopMaxProcess]();
  p->fadeIn = new (std::nothrow) float[kLoopCrossfade];
  if (p->stretcher == nullptr || p->input == nullptr || p->scratch == nullptr || p->fadeIn == nullptr) {
    DestroyLoopPlayer(p);
    return nullptr;
  }
  p->stretcher->setMaxProcessSize(kLoopMaxProcess);
  WarmUp(p);
  // Equal-power crossfade: sin^2 + cos^2 = 1 keeps the level of unrelated
  // material across the seam.
  for (int i = 0; i < kLoopCrossfade; ++i)
    p->fadeIn[i] = static_cast<float>(std::sin(0.5 * M_PI * (i + 0.5) / kLoopCrossfade));
  return p;
}

void DestroyLoopPlayer(LoopPlayer* p) {
  if (p == nullptr) return;
  delete p->stretcher;
  delete[] p->input;
  delete[] p->scratch;
  delete[] p->fadeIn;
  delete p;
}

int32_t SnapLoopSpeed(int32_t percent) {
  percent = std::clamp(percent, kLoopMinSpeed, kLoopMaxSpeed);
  return (percent + kLoopSpeedStep / 2) / kLoopSpeedStep * kLoopSpeedStep;
}

int32_t SetLoopSpeed(LoopPlayer* p, int32_t percent) {
  const int32_t v = SnapLoopSpeed(percent);
  p->speedPercent.store(v, std::memory_order_relaxed);
  return v;
}

int32_t SetLoopPitch(LoopPlayer* p, int32_t semitones) {
  const int32_t v = std::clamp(semitones, -kLoopMaxPitch, kLoopMaxPitch);
  p->pitchSemitones.store(v, std::memory_order_relaxed);
  return v;
}

void SetLoopRegion(LoopPlayer* p, int64_t start, int64_t end) {
  if (end <= start) return;
  // The audio thread reads the two separately: a render between the stores
  // sees a mixed pair for one buffer at most (an empty mixed pair is skipped
  // there).
  p->loopStart.store(start, std::memory_order_relaxed);
  p->loopEnd.store(end, std::memory_order_relaxed);
}

void SetLoopRepeat(LoopPlayer* p, bool repeat) { p->repeat.store(repeat ? 1 : 0, std::memory_order_relaxed); }

bool StartLoopPlayer(LoopPlayer* p, const float* source, int64_t sourceCount, int64_t start, int64_t end,
                     bool repeat) {
  if (p == nullptr || source == nullptr || sourceCount <= 0) return false;
  start = std::clamp<int64_t>(start, 0, sourceCount);
  end = std::clamp<int64_t>(end, 0, sourceCount);
  if (end <= start) return false;
  p->source = source;
  p->sourceCount = sourceCount;
  p->loopStart.store(start);
  p->loopEnd.store(end);
  p->repeat.store(repeat ? 1 : 0);
  p->readPos = start;
  p->regionStart = start;
  p->regionEnd = end;
  p->fadeLeft = 0;
  p->fadeFrom = 0;
  p->inputDone = false;
  p->finished.store(0);
  p->restarts.store(0);
  p->framesOut.store(0);
  p->position.store(start);

  p->stretcher->reset();
  p->appliedSpeed = p->speedPercent.load();
  p->appliedPitch = p->pitchSemitones.load();
  p->stretcher->setTimeRatio(TimeRatioOf(p->appliedSpeed));
  p->stretcher->setPitchScale(PitchScaleOf(p->appliedPitch));
  // Silence ahead of the region lets the stretcher settle; the matching
  // output is dropped, so the region's first sample comes out first.
  p->padLeft = static_cast<int64_t>(p->stretcher->getPreferredStartPad());
  p->discardLeft = static_cast<int64_t>(p->stretcher->getStartDelay());
  return true;
}

int RenderLoopPlayer(LoopPlayer* p, float* out, int frames) {
  int written = 0;
  if (p->finished.load(std::memory_order_relaxed) == 0 && p->source != nullptr) {
    ApplyControls(p);
    RubberBand::RubberBandStretcher* rb = p->stretcher;
    for (int calls = 0; written < frames && calls < kMaxCallsPerRender; ++calls) {
      const int avail = rb->available();
      if (avail < 0) {
        p->finished.store(1, std::memory_order_relaxed);
        break;
      }
      if (avail > 0) {
        if (p->discardLeft > 0) {
          const int n = static_cast<int>(std::min<int64_t>({avail, p->discardLeft, kLoopMaxProcess}));
          float* dst = p->scratch;
          const size_t got = rb->retrieve(&dst, static_cast<size_t>(n));
          p->discardLeft -= static_cast<int64_t>(got);
          continue;
        }
        const int n = std::min(avail, frames - written);
        float* dst = out + written;
        written += static_cast<int>(rb->retrieve(&dst, static_cast<size_t>(n)));
        continue;
      }
      // Nothing to take: feed more input.
      if (p->inputDone) {
        // Everything is in; the stretcher will report the end.
        continue;
      }
      size_t need = rb->getSamplesRequired();
      int n = need == 0 ? kLoopMaxProcess : static_cast<int>(std::min<size_t>(need, kLoopMaxProcess));
      n = FillInput(p, n);
      const float* src = p->input;
      rb->process(&src, static_cast<size_t>(n), p->inputDone);
    }
  }
  for (int i = written; i < frames; ++i) out[i] = 0.0f;
  p->framesOut.fetch_add(written, std::memory_order_relaxed);
  return written;
}

}  // namespace tsc
