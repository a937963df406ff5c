// The stereo compressor engine the plug-in runs: the signal path of
// cmpr_dsp.h (CmprChannel, kept as the plain reference) computed for both
// channels at once, one channel per lane of an SSE2 register, with settings
// that change while it plays.
//
// Settings reach the engine in two ways:
// - Cheap coefficients (threshold, levels, filters, wah range, law) come as
//   targets through SetCmprStereoParams; every 32-sample step they glide
//   towards them with a 10 ms time constant. The law (soft / hard) crossfades.
// - The long smoother designs ("Release", "Pre-Fade", and the host rate) are
//   made off the audio thread by DesignCmprLong and handed over with
//   ApplyCmprLongDesign. A new release design takes over at once (the states
//   keep running); a new look-ahead crossfades over 20 ms from the old
//   window and delay tap to the new ones, so the delay moves without a gap.
//   A new rate restarts the engine from silence.
// With fixed settings the output equals the reference path's within rounding
// (the wah's logarithm is a polynomial here).
//
// Thread contract:
// - DesignCmprLong runs up to 131072 filter steps and may write dump files:
//   off the audio thread only.
// - InitCmprStereo clears about 2 MB; it allocates nothing.
// - SetCmprStereoParams, ApplyCmprLongDesign, CmprStereoFading and
//   ProcessCmprStereo allocate nothing, lock nothing and do no I/O.
// The engine knows nothing of the plug-in interface.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "plugins/Obelune_Cmpr/cmpr_dsp.h"

namespace obelune {

// Lowest host rate the engine computes at; slower hosts are treated as this.
constexpr double kCmprMinRate = 8000.0;

// A host rate brought into kCmprMinRate ... kCmprMaxRate (44100 when unusable).
double CmprEffectiveRate(double rate);
// The look-ahead in samples for a "Pre-Fade" in ms at a rate (as the engine
// computes it): what the host is told as the plug-in's latency.
uint32_t CmprLookAheadSamples(float preFadeMs, double rate);

// Coefficients of the long smoothers for one "Release", "Pre-Fade" and rate.
struct CmprLongDesign {
  double rate;         // effective rate
  uint32_t lookAhead;  // P, samples
  uint32_t release;    // R, samples
  // Release smoother sections: y = g*x - t*y1 - r*y2, all three alike.
  double relT, relR, relG;
  int relLength;
  // Gain window: three resonators and the comb.
  double winGain[3], winA1[3], winA2[3], winComb;
  int winLength;
};

// Scratch of the designer (the design functions skip work when a length is
// unchanged); one per designing thread. About 260 kB: allocate it.
struct CmprDesigner {
  ReleaseSmoother release;
  GainWindow window;
};

// Designs for "Release" and "Pre-Fade" (param) at a host rate. Dumps go into
// dumpDir ("win.wav", "winold.wav") when it is not null. Off the audio thread.
void DesignCmprLong(CmprDesigner* scratch, const float param[kCmprParamCount], double rate,
                    const char* dumpDir, CmprLongDesign* out);

// One gain window with its state, both channels in the lanes.
struct alignas(16) StereoWindow {
  double gain[3], a1[3], a2[3], comb;
  uint32_t length;
  __m128d y1[3], y2[3];
};

// The cheap coefficients, derived from the parameters and the rate.
struct CmprCoefs {
  double t2, pr, v;     // law: threshold power, peak-to-RMS factor, level
  double g2, posScale;  // wah position: m = ln(gs*g2) * posScale
  double wMin, span;    // wah cutoff range
  double kHP;           // input high-pass
  double lpO;           // input low-pass corner (r, t, g derive from it)
  double hard;          // 0 soft law, 1 hard law, between: a crossfade
};
constexpr int kCmprCoefCount = sizeof(CmprCoefs) / sizeof(double);

struct alignas(16) CmprStereo {
  CmprCoefs cur;     // in use
  CmprCoefs target;  // where cur glides to
  bool settled;      // cur == target
  bool fresh;        // nothing processed since the last start: targets apply at once
  double rate;
  double glide;           // per-step factor of the glide
  uint32_t fadeLength;    // samples of a look-ahead crossfade
  CmprLongDesign design;  // in use (release and the incoming window)

  uint32_t n;  // sample counter (masked into the rings)
  // Running state, lane 0 left, lane 1 right.
  __m128d hp1, hp2, lpY1, lpY2, lpU1, lpU2;
  __m128d ap[4];
  __m128d relY1[3], relY2[3], relLast, hold;
  __m128d wahY1, wahY2, wahZ1, wahZ2;
  __m128d latestGain;

  // The window and delay tap in use, and during a crossfade the incoming
  // ones (weight fadePos / fadeLength).
  StereoWindow win[2];
  uint32_t tap[2];
  int active;        // index of the window in use
  uint32_t fadePos;  // 0 = no crossfade
  // Rings of the look-ahead signal, the hard law's gain and the two windows.
  __m128d signalRing[kCmprRingSize];
  __m128d gainRing[kCmprRingSize];
  __m128d winRing[2][kCmprRingSize];
};

// Starts the engine from silence with these settings and designs.
void InitCmprStereo(CmprStereo* st, const float param[kCmprParamCount], const CmprLongDesign& design);
// New parameter values: the coefficients glide to them (at once before the
// first block). "Release" and "Pre-Fade" take effect through designs only.
void SetCmprStereoParams(CmprStereo* st, const float param[kCmprParamCount]);
// Whether a look-ahead crossfade runs: a new design must wait until it ends.
inline bool CmprStereoFading(const CmprStereo* st) { return st->fadePos != 0; }
// Takes a new design (see the top of the file). param: the current values,
// used when the rate changed and the engine restarts.
void ApplyCmprLongDesign(CmprStereo* st, const CmprLongDesign& design, const float param[kCmprParamCount]);
// Processes count frames of both channels (the outputs may alias the inputs).
// The one noise generator advances over the left block, then the right.
void ProcessCmprStereo(CmprStereo* st, const float* inL, const float* inR, float* outL, float* outR,
                       int count, CmprNoise* noise);
// The depth of the latest gain reduction of the left channel, 0 (none) ... 1.
double CmprStereoReduction(const CmprStereo* st);

}  // namespace obelune
