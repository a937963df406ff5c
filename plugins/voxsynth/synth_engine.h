// SynthEngine: the organ (organ_voices.h) feeding the rotor and room
// (rotor_room.h), a MIDI event queue and the block render loop. Knows
// nothing of the host interface.
//
// Threads and real-time contract:
//   - CreateSynthEngine / DestroySynthEngine: set-up only (allocate, build
//     the constant tables).
//   - PublishSettings: any non-audio thread, one at a time (the caller
//     serialises). Computes the derived values into a spare copy and hands
//     it over with one atomic exchange; never blocks the audio thread.
//   - QueueMidiEvent, RenderBlock, HandleMidiEvent: the audio thread only.
//     RenderBlock takes over the newest published settings at the start of a
//     block: the notes keep sounding while the room glides to its new
//     geometry; a new program fades the held notes and starts them again;
//     only a new sample rate frees every voice and empties the room.
//     No allocation, no lock, no I/O.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugins/voxsynth/organ_voices.h"
#include "plugins/voxsynth/rotor_room.h"

namespace vox {

constexpr int kMaxQueuedEvents = 256;
constexpr double kDefaultSampleRate = 44100.0;
constexpr double kMinSampleRate = 8000.0;

// Controllers the organ answers.
enum : uint8_t {
  kCcModWheel = 1,            // rotor slow (< 64) or fast
  kCcSustain = 64,            // pedal down from 64
  kCcAllSoundOff = 120,       // every voice fades out within a few ms
  kCcResetControllers = 121,  // bend, pedal, mod wheel
  kCcAllNotesOff = 123,       // releases held notes, respecting the pedal
};

// One MIDI message with its sample offset in the coming block.
struct MidiEvent {
  uint8_t data[4];  // status, data 1, data 2, unused
  int32_t deltaFrames;
};

// Two halves: the host fills one while the render loop consumes the other.
struct EventQueue {
  int count;
  int half;
  MidiEvent events[2][kMaxQueuedEvents];
};
// Appends to the current half; false (event dropped) when it is full.
bool QueueMidiEvent(EventQueue* q, const MidiEvent& e);

struct EngineSettings {
  OrganSettings organ;
  RotorSettings rotor;
};

struct SynthEngine {
  // Constant tables.
  OrganTables organTables;
  DelayKernel kernel;
  // Triple buffer of settings: the writer fills settings[writeIndex], the
  // audio thread reads settings[activeIndex], and `staged` holds the third
  // index plus kFreshBit when it is newer than the active one.
  EngineSettings settings[3];
  std::atomic<uint32_t> staged;
  uint32_t writeIndex;
  uint32_t activeIndex;
  RotorSettings previousRotor;  // audio thread: the settings a glide starts from
  // Audio-thread state.
  OrganVoices organ;
  RotorRoom rotor;
  int modWheel;  // last CC1 value, -1 before the first
  EventQueue queue;
  static constexpr uint32_t kScratch = 256;
  alignas(16) double scratch[kScratch];
};

// Returns nullptr when memory is short. The settings must be published once
// before the first block (an engine without settings renders silence).
SynthEngine* CreateSynthEngine();
void DestroySynthEngine(SynthEngine* e);

// Clamps a host rate into 8000 ... 192000 Hz; 0, negative or NaN give 0
// (meaning: keep the previous rate).
double SanitizeSampleRate(double rate);

// Computes the settings from the parameter values (the speaker count
// is snapped and written back), the program's harmonics and the rate.
void PublishSettings(SynthEngine* e, float (&params)[kNumRoomParams],
                     const float (&harmonics)[kNumHarmonics], double sampleRate);

// Applies one MIDI message to the organ and the rotor.
void HandleMidiEvent(SynthEngine* e, uint8_t status, uint8_t data1, uint8_t data2);

// Renders n samples into left and right, applying the queued events at their
// offsets: an event with deltaFrames d takes effect after sample max(d, 1) - 1
// (strictly in queue order); events at n or beyond that point are dropped.
void RenderBlock(SynthEngine* e, float* left, float* right, uint32_t n);

}  // namespace vox
