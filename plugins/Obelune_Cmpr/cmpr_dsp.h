// Signal path of one channel of the Obelune_Cmpr compressor: input
// band-limiting, a quadrature envelope detector, peak hold with a release
// smoother, a soft or hard compression law, gain smoothing through a window
// filter, a look-ahead delay and a wah low-pass driven by the gain reduction.
// This is the plain per-channel form, restarted by every setting change; the
// plug-in runs the stereo engine of cmpr_stereo.h, which is tested against it
// and shares its smoother designs.
//
// Thread contract:
// - ResetCmprChannel and the smoother designs allocate nothing but run up to
//   131072 filter steps (and write a dump file when asked): call them only off
//   the audio thread, on a channel the audio thread does not use.
// - ProcessCmprChannel allocates nothing, locks nothing and does no I/O.
// The engine knows nothing of the plug-in interface.
#pragma once

#include <cstdint>

namespace obelune {

constexpr int kCmprParamCount = 13;

// Parameter indices, in host order.
enum CmprParam {
  kTreshold = 0,     // dB
  kRelease,          // ms
  kInHiPassF,        // Hz
  kInLowPassF,       // Hz
  kWahFMin,          // Hz
  kWahFMax,          // Hz
  kOutHiPassF,       // Hz, stored but unused by the signal path
  kPeakRms,          // dB
  kOutVol,           // dB
  kPreFade,          // ms
  kPeakRmsOvldEn,    // dB
  kCmprMode,         // < 0.5 soft, >= 0.5 hard
  kAuxChnl,          // aux mode 0 ... 3 (+0.01, truncated)
};

// Highest host rate the preallocated rings hold at the longest "Pre-Fade"
// (100 ms) and "Release" (300 ms).
constexpr double kCmprMaxRate = 192000.0;
// Ring of the look-ahead signal, the hard law's gain and the gain window:
// a power of two above 100 ms at 192 kHz (19200 samples).
constexpr uint32_t kCmprRingSize = 32768;
constexpr uint32_t kCmprRingMask = kCmprRingSize - 1;
static_assert((kCmprRingSize & kCmprRingMask) == 0, "ring size must be a power of two");

// Three cascaded two-pole low-pass sections that let a held peak decay;
// each section computes y = g*x - t*y[n-1] - r*y[n-2].
struct ReleaseSmoother {
  double y1[3];
  double y2[3];
  double last;  // last output of the whole detector (q)
  double t[3];
  double r[3];
  double g[3];
  int length;   // designed length (samples); 0 = never designed
  int hold;     // hold counter
};

// Three parallel resonators at pi/N, 3pi/N and 5pi/N decaying to 0.75 over N
// samples, followed by the comb s[n] + 0.75 s[n-N]: a smooth window of exactly
// N samples through which the gain passes.
struct GainWindow {
  double ring[kCmprRingSize];
  double y1[3];
  double y2[3];
  double comb;  // 0.75
  double a1[3];
  double a2[3];
  double gain[3];
  int length;   // designed length N; 0 = never designed
};

// The noise generator of the plug-in: one per instance, serving both channels.
struct CmprNoise {
  uint32_t seed = 0;
};

struct CmprChannel {
  float param[kCmprParamCount];  // the values this channel was reset with
  double sampleRate;

  bool enabled;
  int auxMode;
  uint32_t n;  // sample counter (masked into the rings)

  // Input high-pass (two one-pole stages) and low-pass (two two-pole sections).
  double kHP, hp1, hp2;
  double lpG, lpT, lpR;
  double lpY1, lpY2, lpU1, lpU2;
  double outHP;  // "Out HiPass F" / rate, kept but unused

  // Wah.
  double wMin, wMax, span, posScale, g2;
  double wahY1, wahY2, wahZ1, wahZ2;

  // Envelope detector.
  double ap[4];          // allpass states: chain A (0.57, 0.975), chain B (0.9, 0.995)
  double signalRing[kCmprRingSize];
  double gainRing[kCmprRingSize];
  double t2, pr, v;      // threshold power, peak-to-RMS factor, output level
  double latestGain, latestOut;
  uint32_t lookAhead;    // P (samples)
  uint32_t release;      // R (samples)
  double snapshot[9];    // the values the detector design depends on (and the rate)
  bool designed;
  ReleaseSmoother smoother;
  GainWindow window;
};

// Returns the defaults of the 13 parameters ("Peak/RMS" already at 4).
void CmprDefaultParams(float out[kCmprParamCount]);

// Recomputes every coefficient from param at sampleRate and clears the running
// state; redesigns the smoothers only when their lengths change. Dumps of the
// designs' responses go into dumpDir ("win.wav", "winold.wav") when it is not
// null. Off the audio thread only.
void ResetCmprChannel(CmprChannel* ch, const float param[kCmprParamCount], double sampleRate,
                      const char* dumpDir);

// Processes count samples of one channel. A disabled channel writes silence.
// Returns whether it ran.
bool ProcessCmprChannel(CmprChannel* ch, const float* in, float* out, int count, CmprNoise* noise);

// Smoother designs for a length in samples (clamped to 8 ... 65536; the gain
// window also to the ring). dumpPath null: no dump.
void DesignReleaseSmoother(ReleaseSmoother* s, int length, const char* dumpPath);
void DesignGainWindow(GainWindow* w, int length, const char* dumpPath);

// Writes count 16-bit samples as a mono 44100 Hz WAV file; does nothing when
// the file cannot be created.
void WriteDebugWav(const char* path, const int16_t* samples, int count);

}  // namespace obelune
