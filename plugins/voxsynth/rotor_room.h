// RotorRoom: a rotor carrying 2 to 4 loudspeakers at the centre of a small
// box, heard by two microphones on the box's back wall. Every path (direct
// and off the left, right and front walls) is a moving fractional delay, so
// the rotation gives Doppler vibrato and spatial movement. Mono in, stereo
// out. Knows nothing of the host interface.
//
// Coordinates in metres: x to the right, y forward, rotor axis at the origin.
//
// Threads: ResetRotor and RenderRotor run on the audio thread only and never
// allocate or lock. BuildDelayKernel and ComputeRotorSettings run at
// construction or off the audio thread (see synth_engine.h).
#pragma once

#include <cstdint>

namespace vox {

constexpr int kKernelTaps = 9;
constexpr int kKernelPhases = 4096;
constexpr int kMaxSpeakers = 4;
constexpr int kPathsPerSpeaker = 4;  // direct, right wall, left wall, front wall
constexpr double kSpeedOfSound = 340.0;  // m/s
constexpr double kMaxSampleRate = 192000.0;
// Delay rings: a power of two that holds the longest path at the highest
// rate (about 2.2 m, 1245 samples at 192 kHz) plus the kernel's taps.
constexpr uint32_t kRingSize = 2048;
constexpr uint32_t kRingMask = kRingSize - 1;
static_assert((kRingSize & kRingMask) == 0, "ring size must be a power of two");
static_assert(2.25 * kMaxSampleRate / kSpeedOfSound + kKernelTaps < kRingSize,
              "ring too short for the longest path");

// The interpolation window read as one flat array: row t (tap), phase i at
// flat[t * 4096 + i], and two trailing zeros (the look-up at fraction 0 reads
// one entry past the last row). Stored as rows of the 9 taps per phase index
// i = 0 ... 4097, so that one kernel is one contiguous read.
struct DelayKernel {
  alignas(16) double tap[kKernelPhases + 2][kKernelTaps];
};
void BuildDelayKernel(DelayKernel* k);
// Window value w(theta), w(0) = 0, w(pi) = 1.
double KernelWindow(double theta);
// Coefficients for a fractional delay 0 <= f < 1 (linear between phases).
void KernelFor(const DelayKernel& k, double f, double (&coef)[kKernelTaps]);

// The host parameters, in host index order.
enum RoomParam {
  kRotorFreq = 0,  // Hz
  kStereoWidth,    // m
  kRotorRatio,     // rotor radius / distance to the nearest wall
  kSpeakerCount,
  kWallReflection,
  kBoxLeft,    // m, negative
  kBoxRight,   // m
  kBoxFront,   // m
  kBoxBack,    // m, negative
  kRotorSlow,  // Hz, the mod wheel's slow speed
  kRotorFast,  // Hz, the mod wheel's fast speed
  kNumRoomParams
};

// What sets the speed the rotor moves to: the "Rotor Freq" parameter, or
// the mod wheel's slow or fast speed.
enum RotorSpeedSource { kSpeedFromParam = 0, kSpeedSlow, kSpeedFast };

// Acceleration of the rotor between speeds (Hz per second): about a second
// from the slow to the fast default.
constexpr double kRotorAcceleration = 6.0;
// Parameter changes glide (geometry, gains) or crossfade (speaker count,
// reflections) over this time.
constexpr double kGlideSeconds = 0.015;
// Speaker entries while the speaker count crossfades: one group per count
// that is fading in or out (1 + 2 + 3 + 4).
constexpr int kMaxLiveSpeakers = 10;

// Derived values (depend on the parameters and the sample rate).
struct RotorSettings {
  double sampleRate;
  int speakers;        // N, 1 ... 4
  int reflections;     // wall paths on
  double radius;       // rotor radius, m
  double angleStep;    // rad per sample
  double offsetCos[kMaxSpeakers], offsetSin[kMaxSpeakers];
  double pathGain[kPathsPerSpeaker];
  double micX[2], micY[2];
  double boxLeft, boxRight, boxFront;
  double samplesPerMetre;
  // Every path is the distance from a speaker to an image of a microphone
  // (itself, or mirrored in the right, left or front wall). Images of the
  // left microphone first; 2 or 8 in use, padded to an even count.
  int images;
  alignas(16) double imageX[2 * kPathsPerSpeaker];
  alignas(16) double imageY[2 * kPathsPerSpeaker];
  double imageGain[2 * kPathsPerSpeaker];
  int imageMic[2 * kPathsPerSpeaker];
  double stepCos, stepSin;  // rotation by one angle step
  // The same images in the full layout (left direct, right, left and front
  // wall, then the right microphone's), wall gains 0 without reflections:
  // what a glide moves between.
  alignas(16) double fullX[2 * kPathsPerSpeaker];
  alignas(16) double fullY[2 * kPathsPerSpeaker];
  double fullGain[2 * kPathsPerSpeaker];
  double rotorFreq, slowFreq, fastFreq;  // Hz
  // Pre-filter: input gain, then sections y = x - a1 y[-1] - a2 y[-2]. The
  // 44100 Hz design's pole radii become bandwidths in Hz; a section whose
  // peak would sit at or above 0.45 * rate is left out (a1 = a2 = 0). The
  // gain (exactly 1 at 44100 Hz) keeps the level of the 44100 Hz room,
  // pre-filter and delay kernel together, over the organ's band.
  double preGain;
  double a1[2], a2[2];
};
// Computes the derived values. params[kSpeakerCount] is snapped to a whole
// count in 1 ... 4 and written back. `s` is zeroed or holds an earlier
// result, whose pre-filter is reused when the rate is the same.
void ComputeRotorSettings(float (&params)[kNumRoomParams], double sampleRate, RotorSettings* s);

// The geometry the render loop uses: the settings' own values when still,
// moving towards them during a glide.
struct RoomGeometry {
  int speakers;  // entries in use
  double spkCos[kMaxLiveSpeakers], spkSin[kMaxLiveSpeakers];
  double spkGain[kMaxLiveSpeakers], spkGainStep[kMaxLiveSpeakers];
  int spkGroup[kMaxLiveSpeakers];  // the speaker count the entry belongs to
  double radius, radiusStep;
  int images;  // 2 (compact, no reflections) or 8 (full layout)
  alignas(16) double imageX[2 * kPathsPerSpeaker];
  alignas(16) double imageY[2 * kPathsPerSpeaker];
  double imageGain[2 * kPathsPerSpeaker];
  int imageMic[2 * kPathsPerSpeaker];
  double stepX[2 * kPathsPerSpeaker], stepY[2 * kPathsPerSpeaker];
  double stepGain[2 * kPathsPerSpeaker];
  uint32_t glideLeft;  // samples until the settings' values are reached
};

// Running state, owned by the audio thread.
struct RotorRoom {
  const DelayKernel* kernel;
  const RotorSettings* settings;
  uint32_t sampleCounter;  // ring position; wraps harmlessly (ring size divides 2^32)
  double angle;
  double angleCos, angleSin;  // cos and sin of angle, advanced by rotation
  // Rotor speed: the current one moves to the target at kRotorAcceleration.
  int speedSource;            // RotorSpeedSource
  double speed, targetSpeed;  // Hz
  double angleStep, stepCos, stepSin;
  RoomGeometry geo;
  double filterState[2][2];  // y[-1], y[-2] per section
  double left, right;
  alignas(16) double ring[2][kRingSize];
};

void InitRotor(RotorRoom* r, const DelayKernel* k, const RotorSettings* s);
// Empties the rings and filters, returns the rotor to angle 0 and takes the
// settings' geometry and speed at once.
void ResetRotor(RotorRoom* r);
// Switches to new settings at the same rate while the room keeps sounding:
// geometry and gains glide, the speaker count and the reflections
// crossfade over kGlideSeconds, and the rotor speed moves at its
// acceleration when the speed that drives it changed.
void GlideRotorTo(RotorRoom* r, const RotorSettings* s);
// The mod wheel: slow below 64, fast from 64 up.
void SetRotorSpeedSource(RotorRoom* r, RotorSpeedSource source);
// Renders n samples from the mono input into left and right (-1 ... 1).
void RenderRotor(RotorRoom* r, const double* in, float* left, float* right, uint32_t n);

}  // namespace vox
