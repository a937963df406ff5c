#include "plugins/voxsynth/rotor_room.h"

#include <cmath>
#include <cstring>

namespace vox {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kRightMicShare = 0.95;  // right mic at 0.95 of the left one's distance
constexpr double kReflectionThreshold = 0.01;

inline double Clamp1(double x) { return x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x); }

}  // namespace

double KernelWindow(double theta) {
  return 0.3398058253 - 0.4824029127 * std::cos(theta) + 0.1601941748 * std::cos(2 * theta) -
         0.01759708739 * std::cos(3 * theta);
}

void BuildDelayKernel(DelayKernel* k) {
  constexpr int kFlat = kKernelTaps * kKernelPhases;
  auto flat = [](int idx) {
    if (idx >= kFlat) return 0.0;  // the trailing zeros
    const int row = idx / kKernelPhases, phase = idx % kKernelPhases;
    return KernelWindow(kTwoPi * (row + phase / static_cast<double>(kKernelPhases)) / kKernelTaps);
  };
  for (int i = 0; i < kKernelPhases + 2; ++i)
    for (int t = 0; t < kKernelTaps; ++t) k->tap[i][t] = flat(t * kKernelPhases + i);
}

void KernelFor(const DelayKernel& k, double f, double (&coef)[kKernelTaps]) {
  const double p = (1.0 - f) * kKernelPhases;
  int i = static_cast<int>(p);
  if (i < 0) i = 0;
  if (i > kKernelPhases) i = kKernelPhases;
  const double q = p - i;
  const double* lo = k.tap[i];
  const double* hi = k.tap[i + 1];
  for (int t = 0; t < kKernelTaps; ++t) coef[t] = lo[t] + (hi[t] - lo[t]) * q;
}

void ComputeRotorSettings(float (&params)[kNumRoomParams], double sampleRate, RotorSettings* s) {
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  s->sampleRate = sampleRate;
  int n = static_cast<int>(params[kSpeakerCount] + 0.5f);
  if (n < 1) n = 1;
  if (n > kMaxSpeakers) n = kMaxSpeakers;
  params[kSpeakerCount] = static_cast<float>(n);
  s->speakers = n;
  for (int g = 0; g < n; ++g) {
    s->offsetCos[g] = std::cos(kTwoPi * g / n);
    s->offsetSin[g] = std::sin(kTwoPi * g / n);
  }
  s->angleStep = kTwoPi * params[kRotorFreq] / sampleRate;

  // Wall paths invert the sign; the direct path is scaled so that the sum
  // of the gains stays 1/N.
  const double w = -static_cast<double>(params[kWallReflection]);
  s->reflections = params[kWallReflection] > kReflectionThreshold;
  const double g0 = 1.0 / ((1.0 - 3.0 * w) * n);
  s->pathGain[0] = g0;
  for (int p = 1; p < kPathsPerSpeaker; ++p) s->pathGain[p] = w * g0;

  // m: distance from the axis to the nearest wall.
  double m = -static_cast<double>(params[kBoxLeft]);
  if (params[kBoxRight] < m) m = params[kBoxRight];
  if (params[kBoxFront] < m) m = params[kBoxFront];
  if (-params[kBoxBack] < m) m = -params[kBoxBack];
  const double width = params[kStereoWidth];
  s->micX[0] = -m * width;
  s->micX[1] = kRightMicShare * m * width;
  s->micY[0] = s->micY[1] = params[kBoxBack];
  s->radius = params[kRotorRatio] * m;
  s->boxLeft = params[kBoxLeft];
  s->boxRight = params[kBoxRight];
  s->boxFront = params[kBoxFront];
  s->samplesPerMetre = sampleRate / kSpeedOfSound;

  // Two resonant peaks, 10 kHz and 13 kHz, poles at radius 0.8 and 0.95.
  s->a1[0] = -2.0 * 0.8 * std::cos(kTwoPi * 10000.0 / sampleRate);
  s->a2[0] = 0.8 * 0.8;
  s->a1[1] = -2.0 * 0.95 * std::cos(kTwoPi * 13000.0 / sampleRate);
  s->a2[1] = 0.95 * 0.95;
}

void InitRotor(RotorRoom* r, const DelayKernel* k, const RotorSettings* s) {
  std::memset(static_cast<void*>(r), 0, sizeof(*r));
  r->kernel = k;
  r->settings = s;
}

void ResetRotor(RotorRoom* r) {
  std::memset(r->ring, 0, sizeof(r->ring));
  std::memset(r->filterState, 0, sizeof(r->filterState));
  r->angle = 0.0;
  r->sampleCounter = 0;
}

void RenderRotor(RotorRoom* r, const double* in, float* left, float* right, uint32_t n) {
  const RotorSettings& s = *r->settings;
  const DelayKernel& kernel = *r->kernel;
  const int paths = s.reflections ? kPathsPerSpeaker : 1;
  for (uint32_t i = 0; i < n; ++i) {
    // Pre-filter: two sections y[n] = x[n] - a1 y[n-1] - a2 y[n-2] in series.
    double x = in[i];
    for (int sec = 0; sec < 2; ++sec) {
      double* st = r->filterState[sec];
      const double y = x - s.a1[sec] * st[0] - s.a2[sec] * st[1];
      st[1] = st[0];
      st[0] = y;
      x = y;
    }

    r->angle += s.angleStep;
    if (r->angle > kTwoPi) r->angle -= kTwoPi;
    const double ca = std::cos(r->angle), sa = std::sin(r->angle);

    const uint32_t pos = r->sampleCounter;
    double out[2];
    for (int mic = 0; mic < 2; ++mic) {
      const double mx = s.micX[mic], my = s.micY[mic];
      double* ring = r->ring[mic];
      for (int g = 0; g < s.speakers; ++g) {
        // Speaker position: rotor angle plus the speaker's offset.
        const double sx = s.radius * (ca * s.offsetCos[g] - sa * s.offsetSin[g]);
        const double sy = s.radius * (sa * s.offsetCos[g] + ca * s.offsetSin[g]);
        const double dx = sx - mx, dy = sy - my;
        // Mirror images off the right, left and front walls (no back-wall
        // path: the microphones stand on that wall).
        double len[kPathsPerSpeaker];
        len[0] = std::sqrt(dx * dx + dy * dy);
        if (paths > 1) {
          const double rx = 2.0 * s.boxRight - mx - sx;
          const double lx = 2.0 * s.boxLeft - mx - sx;
          const double fy = 2.0 * s.boxFront - my - sy;
          len[1] = std::sqrt(rx * rx + dy * dy);
          len[2] = std::sqrt(lx * lx + dy * dy);
          len[3] = std::sqrt(fy * fy + dx * dx);
        }
        for (int p = 0; p < paths; ++p) {
          const double d = len[p] * s.samplesPerMetre;
          const uint32_t whole = static_cast<uint32_t>(d);
          double coef[kKernelTaps];
          KernelFor(kernel, d - whole, coef);
          const double xg = x * s.pathGain[p];
          const uint32_t base = pos + whole;
          for (int t = 0; t < kKernelTaps; ++t) ring[(base + t) & kRingMask] += coef[t] * xg;
        }
      }
      // Read this sample's slot and free it for the sample kRingSize ahead.
      out[mic] = ring[pos & kRingMask];
      ring[pos & kRingMask] = 0.0;
    }
    r->left = Clamp1(out[0]);
    r->right = Clamp1(out[1]);
    left[i] = static_cast<float>(r->left);
    right[i] = static_cast<float>(r->right);
    ++r->sampleCounter;
  }
}

}  // namespace vox
