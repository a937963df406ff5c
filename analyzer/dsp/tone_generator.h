// Band-limited pulse-train tone generator for note playback.
//
// Each of the 16 voices emits one windowed-sinc pulse (the grain) per period,
// so the tone is rich in harmonics but free of aliasing. Pitch is given as a
// note-map cell (120 cells per octave): cell c sounds at
// 27.5625 * 2^(c/120) Hz.
//
// Time base: one output sample at 44100 Hz advances a voice by
// kGrainStepsPerSample grain-table steps; the grain spans 24 output samples.
//
// Threads: CreateSynthState (and BuildGrainTable) run off the audio thread,
// once, at start-up. SetVoices and RenderVoiceSample run on the audio thread,
// one call at a time; they neither allocate nor lock, and SetVoices only does
// table work when the grain table is missing (callers on the audio thread check
// GrainTableBuilt first).
#pragma once

#include <cstdint>

namespace tsc {

constexpr int kToneVoices = 16;
constexpr int kGrainTableSize = 2400000;      // 24 output samples
constexpr int kGrainCentre = 1200000;         // the pulse peak (window value 1)
constexpr int32_t kGrainStepsPerSample = 100000;

struct PulseVoiceBank {
  double grain[kGrainTableSize];        // the pulse shape (window x sinc)
  float targetAmplitude[kToneVoices];   // set by SetVoices, taken at the next period start
  float currentAmplitude[kToneVoices];  // amplitude of the pulse now sounding
  float cell[kToneVoices];              // note cell as last set (reference only)
  int32_t phase[kToneVoices];           // position in the current period, grain-table steps
  int32_t period[kToneVoices];          // period length, grain-table steps
};

// The synthesizer state created once at start-up; the playback state points
// to it. Never freed.
struct SynthState {
  PulseVoiceBank bank;
};

// Fills the grain table: the four-term window
// w(m) = a0 + a1 cos(th) + a2 cos(2 th) + a3 cos(3 th), th = pi m / 1,200,000,
// times sin(x)/x with x = 8 pi (m - 1,200,000) / 1,200,000 (zero crossings
// every 1.5 output samples, eight on each side of the centre).
void BuildGrainTable(PulseVoiceBank* bank);

// True when the grain table is built (its centre entry is 1).
bool GrainTableBuilt(const PulseVoiceBank* bank);

// Sets all 16 voices: period = trunc(1600 * 2^(-cell/120) * 100,000 + 0.5)
// steps; target amplitude = amplitude * sqrt(min(P, 500) / 500) with P the
// period in output samples. Phases are kept, so re-applying the same settings
// does not interrupt the sound. Builds the grain table first if it is missing.
// Cells must lie in 0 ... 1023 (higher periods overflow 32 bits).
void SetVoices(PulseVoiceBank* bank, const float amplitudes[kToneVoices],
               const float cells[kToneVoices]);

// Period in grain-table steps for a note cell, as SetVoices computes it.
int32_t VoicePeriodSteps(float cell);

// The next output sample: the sum of all voices. A voice starting a new
// period takes its target amplitude and adds nothing to that sample.
float RenderVoiceSample(PulseVoiceBank* bank);

// Start-up: takes one zero-filled synthesizer state from the allocation log
// and builds its grain table (so the first note does not wait for it). With
// TSC_DIAGNOSTICS=1 it also writes the diagnostics files "pcaprx_win" and
// (through three resampler designs) "rsmpf.raw" into the current directory.
// Returns null when the allocation fails.
SynthState* CreateSynthState();

}  // namespace tsc
