// OrganVoices: 16 additive voices of 16 sine harmonics each, with
// band-limiting per note, velocity-dependent brightness, a three-stage level
// smoother and oldest-voice stealing. Knows nothing of the host interface.
//
// Threads: StartNote / ReleaseNote / ApplyBend / RenderVoices and
// ResetVoices run on the audio thread only and never allocate or lock.
// BuildOrganTables and ComputeOrganSettings run once at construction or off
// the audio thread (into a staging copy; see synth_engine.h).
#pragma once

#include <cstdint>

namespace vox {

constexpr int kNumVoices = 16;
constexpr int kNumHarmonics = 16;
constexpr int kNumPrograms = 13;
constexpr int kNumBendSteps = 16384;  // 14-bit pitch bend, 8192 = centre
constexpr int kBendCentre = 8192;
constexpr uint32_t kPhaseBits = 30;   // one cycle = 2^30
constexpr uint32_t kPhaseMask = (1u << kPhaseBits) - 1;
constexpr int32_t kHeldAge = 0x7fffffff;
constexpr uint32_t kHeldSamples = 0x7fffffff;  // about 13.5 hours at 44100 Hz

// One program: the amplitudes of harmonics 1 ... 16 and a name.
struct HarmonicProgram {
  float amp[kNumHarmonics];
  char name[24];
};

// Writes the 13 preset programs.
void FillPresetPrograms(HarmonicProgram (&programs)[kNumPrograms]);

// Tables that never change, built once.
struct OrganTables {
  double noteFreq[128];            // Hz, A4 = note 69 = 440
  double velocityGain[128];        // 0 for velocity 0, 1/20 ... 1 for 1 ... 127
  double bendRatio[kNumBendSteps];  // +-2 semitones over the 14-bit range
};
void BuildOrganTables(OrganTables* t);

// Values that depend on the program and the sample rate.
struct OrganSettings {
  double sampleRate;
  double freqToIncrement;   // 2^30 / rate
  double smoothing;         // c = 0.01 * 44100 / rate
  // Release length 14 / c (1400 at 44100 Hz): the three smoother stages have
  // brought the level below 1e-4 of the held level when the voice is freed.
  uint32_t releaseSamples;
  uint32_t fadeSamples;  // quick fade of all-sound-off and program changes, 5 ms
  double harmonics[kNumHarmonics];
  // Harmonic amplitudes per note, 0 above 0.495 * rate.
  double bandLimited[128][kNumHarmonics];
};
void ComputeOrganSettings(const OrganTables& t, const float (&harmonics)[kNumHarmonics],
                          double sampleRate, OrganSettings* s);

// Voice state, owned by the audio thread. Arrays are indexed by voice.
struct OrganVoices {
  const OrganTables* tables;
  const OrganSettings* settings;
  uint64_t sampleCounter;
  int32_t lastProgramChange;  // MIDI program change, stored only
  int32_t bendValue;          // 14-bit, kBendCentre = no bend; kept while nothing sounds
  int32_t sustainPedal;       // CC64 down: note-offs leave held voices sustained
  uint32_t noiseSeed;         // starts at 0, never reset
  int32_t age[kNumVoices];    // 0 = free; the newest note has the largest age
  uint32_t phase[kNumVoices];
  uint32_t increment[kNumVoices];
  int32_t note[kNumVoices];   // -1 once the voice has ended
  uint32_t remaining[kNumVoices];  // samples left, 0 = free
  int32_t velocity[kNumVoices];
  int32_t sustained[kNumVoices];  // released while the pedal is down
  int32_t restart[kNumVoices];    // start the note again when its fade ends
  double output;
  alignas(16) double target[kNumVoices];
  alignas(16) double stage1[kNumVoices];
  alignas(16) double stage2[kNumVoices];
  alignas(16) double stage3[kNumVoices];
  // Fade gain (1 while sounding normally) and its step per sample; a fading
  // voice ends (or restarts) when its countdown reaches 0 with the gain at 0.
  alignas(16) double gain[kNumVoices];
  alignas(16) double gainStep[kNumVoices];
  // Amplitude of harmonic h of voice v at amp[h][v] (one harmonic of all
  // voices is contiguous, so that the voices render side by side).
  alignas(16) double amp[kNumHarmonics][kNumVoices];
};

// Zero-initialises the voices and binds them to their tables.
void InitVoices(OrganVoices* ov, const OrganTables* t, const OrganSettings* s);
// Frees every voice and recentres the bend (levels of stages 1 and 2, targets,
// increments and notes are kept, so a reused voice glides from there).
void ResetVoices(OrganVoices* ov);
void StartNote(OrganVoices* ov, int key, int velocity);
// Releases the lowest-index sounding voice of the key; with the pedal down a
// held voice is marked sustained instead.
void ReleaseNote(OrganVoices* ov, int key);
// Stores the bend and retunes every sounding voice.
void ApplyBend(OrganVoices* ov, int value);
// Pedal up releases every sustained voice.
void SetSustain(OrganVoices* ov, bool down);
// Releases every held voice (sustained instead while the pedal is down).
void AllNotesOff(OrganVoices* ov);
// Fades every sounding voice out over settings->fadeSamples. With
// restartHeld, held voices start again from silence afterwards with the
// current settings' harmonics (a program change); otherwise all end.
void FadeAllVoices(OrganVoices* ov, bool restartHeld);
// Renders n mono samples; ov->output holds the last one.
void RenderVoices(OrganVoices* ov, double* out, uint32_t n);
// RenderVoices written straight from its definition (16 library sines per
// voice, the harmonic angles formed by repeated addition): the reference the
// fast form is tested against. Same state changes, samples within 1e-6.
void RenderVoicesPlain(OrganVoices* ov, double* out, uint32_t n);

// The noise generator shared by the plug-ins: r in (-1, 1].
inline double NextNoise(uint32_t* seed) {
  *seed = *seed * 3421437u + 2531011u;
  return static_cast<int32_t>(*seed) / 2147483647.0;
}
constexpr double kVoiceNoiseLevel = 1e-20;

}  // namespace vox
