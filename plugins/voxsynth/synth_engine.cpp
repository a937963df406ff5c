#include "plugins/voxsynth/synth_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace vox {
namespace {

constexpr uint32_t kFreshBit = 4;
constexpr uint32_t kIndexMask = 3;

// Takes over newly published settings, if any. At a new rate (or the first
// time) the voices and the room start afresh; otherwise the room glides to
// its new geometry under the sounding notes, and a new program fades the
// held notes out and starts them again with its harmonics.
void TakeStagedSettings(SynthEngine* e) {
  if ((e->staged.load(std::memory_order_acquire) & kFreshBit) == 0) return;
  // Once handed back, the active slot may be rewritten by the next publish:
  // keep what the comparison needs.
  const EngineSettings& active = e->settings[e->activeIndex];
  const double previousRate = active.organ.sampleRate;
  double previousHarmonics[kNumHarmonics];
  std::memcpy(previousHarmonics, active.organ.harmonics, sizeof(previousHarmonics));
  e->previousRotor = active.rotor;
  e->rotor.settings = &e->previousRotor;

  const uint32_t old = e->staged.exchange(e->activeIndex, std::memory_order_acq_rel);
  e->activeIndex = old & kIndexMask;
  EngineSettings& s = e->settings[e->activeIndex];
  e->organ.settings = &s.organ;
  if (previousRate != s.organ.sampleRate) {
    e->rotor.settings = &s.rotor;
    ResetVoices(&e->organ);
    ResetRotor(&e->rotor);
    return;
  }
  if (std::memcmp(previousHarmonics, s.organ.harmonics, sizeof(previousHarmonics)) != 0)
    FadeAllVoices(&e->organ, /*restartHeld=*/true);
  GlideRotorTo(&e->rotor, &s.rotor);
}

void RenderSegment(SynthEngine* e, float* left, float* right, uint32_t n) {
  while (n > 0) {
    const uint32_t chunk = std::min(n, SynthEngine::kScratch);
    RenderVoices(&e->organ, e->scratch, chunk);
    RenderRotor(&e->rotor, e->scratch, left, right, chunk);
    left += chunk;
    right += chunk;
    n -= chunk;
  }
}

}  // namespace

bool QueueMidiEvent(EventQueue* q, const MidiEvent& e) {
  if (q->count >= kMaxQueuedEvents || q->count < 0) return false;
  q->events[q->half & 1][q->count++] = e;
  return true;
}

SynthEngine* CreateSynthEngine() {
  void* mem = ::operator new(sizeof(SynthEngine), std::align_val_t(alignof(SynthEngine)),
                             std::nothrow);
  if (!mem) return nullptr;
  std::memset(mem, 0, sizeof(SynthEngine));
  SynthEngine* e = new (mem) SynthEngine;
  BuildOrganTables(&e->organTables);
  BuildDelayKernel(&e->kernel);
  e->writeIndex = 0;
  e->staged.store(1, std::memory_order_relaxed);
  e->activeIndex = 2;
  InitVoices(&e->organ, &e->organTables, &e->settings[e->activeIndex].organ);
  InitRotor(&e->rotor, &e->kernel, &e->settings[e->activeIndex].rotor);
  e->modWheel = -1;
  return e;
}

void DestroySynthEngine(SynthEngine* e) {
  if (!e) return;
  e->~SynthEngine();
  ::operator delete(static_cast<void*>(e), std::align_val_t(alignof(SynthEngine)));
}

double SanitizeSampleRate(double rate) {
  if (!(rate > 0.0)) return 0.0;
  return std::clamp(rate, kMinSampleRate, kMaxSampleRate);
}

void PublishSettings(SynthEngine* e, float (&params)[kNumRoomParams],
                     const float (&harmonics)[kNumHarmonics], double sampleRate) {
  double rate = SanitizeSampleRate(sampleRate);
  if (rate == 0.0) rate = kDefaultSampleRate;
  EngineSettings& s = e->settings[e->writeIndex];
  ComputeRotorSettings(params, rate, &s.rotor);
  ComputeOrganSettings(e->organTables, harmonics, rate, &s.organ);
  const uint32_t old = e->staged.exchange(e->writeIndex | kFreshBit, std::memory_order_acq_rel);
  e->writeIndex = old & kIndexMask;
}

namespace {

void HandleController(SynthEngine* e, uint8_t controller, uint8_t value) {
  switch (controller) {
    case kCcModWheel:
      e->modWheel = value;
      SetRotorSpeedSource(&e->rotor, value >= 64 ? kSpeedFast : kSpeedSlow);
      break;
    case kCcSustain:
      SetSustain(&e->organ, value >= 64);
      break;
    case kCcAllSoundOff:
      FadeAllVoices(&e->organ, /*restartHeld=*/false);
      break;
    case kCcResetControllers:
      ApplyBend(&e->organ, kBendCentre);
      SetSustain(&e->organ, false);
      // A wheel that was in use returns to rest (slow); one never touched
      // leaves the rotor on "Rotor Freq".
      if (e->modWheel >= 0) {
        e->modWheel = 0;
        SetRotorSpeedSource(&e->rotor, kSpeedSlow);
      }
      break;
    case kCcAllNotesOff:
      AllNotesOff(&e->organ);
      break;
    default:
      break;
  }
}

}  // namespace

void HandleMidiEvent(SynthEngine* e, uint8_t status, uint8_t data1, uint8_t data2) {
  if ((status & 0x80) == 0) return;  // no running status
  data1 &= 0x7f;
  data2 &= 0x7f;
  switch (status & 0xf0) {  // every channel plays the same organ
    case 0x90:
      if (data2 > 0) {
        StartNote(&e->organ, data1, data2);
        break;
      }
      [[fallthrough]];  // note on with velocity 0 is a note off
    case 0x80: ReleaseNote(&e->organ, data1); break;
    case 0xE0: ApplyBend(&e->organ, data2 * 128 + data1); break;
    case 0xC0: e->organ.lastProgramChange = data1; break;
    case 0xB0:
      HandleController(e, data1, data2);
      break;
    default:
      break;  // aftertouch, system messages: ignored
  }
}

void RenderBlock(SynthEngine* e, float* left, float* right, uint32_t n) {
  TakeStagedSettings(e);
  const int count = std::clamp(e->queue.count, 0, kMaxQueuedEvents);
  const MidiEvent* events = e->queue.events[e->queue.half & 1];
  e->queue.count = 0;
  e->queue.half = (e->queue.half & 1) ^ 1;

  // `done` samples are rendered; the next event applies once
  // done >= max(its deltaFrames, 1).
  uint32_t done = 0;
  int next = 0;
  while (done < n) {
    uint32_t until = n;
    if (next < count) {
      const int32_t d = events[next].deltaFrames;
      const uint32_t at = d < 1 ? 1u : static_cast<uint32_t>(d);
      until = std::max(done, std::min(at, n));
    }
    if (until > done) {
      RenderSegment(e, left + done, right + done, until - done);
      done = until;
    }
    while (next < count) {
      const int32_t d = events[next].deltaFrames;
      if (d > 0 && static_cast<uint32_t>(d) > done) break;
      if (done == 0) break;  // nothing applies before the first sample
      const MidiEvent& ev = events[next++];
      HandleMidiEvent(e, ev.data[0], ev.data[1], ev.data[2]);
    }
    if (next < count && done == n) break;
  }
  // Events not reached are dropped with the half.
}

}  // namespace vox
