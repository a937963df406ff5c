#include "plugins/voxsynth/rotor_room.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace vox {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kRightMicShare = 0.95;  // right mic at 0.95 of the left one's distance
constexpr double kReflectionThreshold = 0.01;
constexpr uint32_t kResyncMask = 63;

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
  s->stepCos = std::cos(s->angleStep);
  s->stepSin = std::sin(s->angleStep);

  // Mirror images: (2 R - mx, my), (2 L - mx, my), (mx, 2 F - my); there is
  // no back-wall path, the microphones stand on that wall.
  const int paths = s->reflections ? kPathsPerSpeaker : 1;
  s->images = 0;
  for (int mic = 0; mic < 2; ++mic) {
    const double mx = s->micX[mic], my = s->micY[mic];
    const double ix[kPathsPerSpeaker] = {mx, 2.0 * s->boxRight - mx, 2.0 * s->boxLeft - mx, mx};
    const double iy[kPathsPerSpeaker] = {my, my, my, 2.0 * s->boxFront - my};
    for (int p = 0; p < paths; ++p) {
      s->imageX[s->images] = ix[p];
      s->imageY[s->images] = iy[p];
      s->imageGain[s->images] = s->pathGain[p];
      s->imageMic[s->images] = mic;
      ++s->images;
    }
  }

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
  const int images = s.images;
  const __m128d spm = _mm_set1_pd(s.samplesPerMetre);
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

    // Rotor angle; its cos and sin advance by rotation and are recomputed
    // from the angle every kResyncMask + 1 samples against rounding drift.
    r->angle += s.angleStep;
    if (r->angle > kTwoPi) r->angle -= kTwoPi;
    if ((r->sampleCounter & kResyncMask) == 0) {
      r->angleCos = std::cos(r->angle);
      r->angleSin = std::sin(r->angle);
    } else {
      const double c = r->angleCos * s.stepCos - r->angleSin * s.stepSin;
      r->angleSin = r->angleSin * s.stepCos + r->angleCos * s.stepSin;
      r->angleCos = c;
    }
    const double ca = r->angleCos, sa = r->angleSin;

    const uint32_t pos = r->sampleCounter;
    for (int g = 0; g < s.speakers; ++g) {
      // Speaker position: rotor angle plus the speaker's offset.
      const double sx = s.radius * (ca * s.offsetCos[g] - sa * s.offsetSin[g]);
      const double sy = s.radius * (sa * s.offsetCos[g] + ca * s.offsetSin[g]);
      // Path delays in samples, two images at a time.
      alignas(16) double delay[2 * kPathsPerSpeaker];
      const __m128d vsx = _mm_set1_pd(sx), vsy = _mm_set1_pd(sy);
      for (int k = 0; k < images; k += 2) {
        const __m128d dx = _mm_sub_pd(vsx, _mm_load_pd(s.imageX + k));
        const __m128d dy = _mm_sub_pd(vsy, _mm_load_pd(s.imageY + k));
        const __m128d len = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)));
        _mm_store_pd(delay + k, _mm_mul_pd(len, spm));
      }
      for (int k = 0; k < images; ++k) {
        const double d = delay[k];
        const uint32_t whole = static_cast<uint32_t>(d);
        // Kernel for the fraction (KernelFor, inlined): phase index and
        // weight between two table rows.
        const double p = (1.0 - (d - whole)) * kKernelPhases;
        const int idx = static_cast<int>(p);
        const double q = p - idx;
        const double* lo = kernel.tap[idx];
        const double* hi = kernel.tap[idx + 1];
        const double xg = x * s.imageGain[k];
        double* ring = r->ring[s.imageMic[k]];
        const uint32_t base = (pos + whole) & kRingMask;
        if (base + kKernelTaps <= kRingSize) {
          // ring[base + t] += (lo[t] + (hi[t] - lo[t]) q) xg, two taps at a time.
          double* slot = ring + base;
          const __m128d vq = _mm_set1_pd(q), vxg = _mm_set1_pd(xg);
          for (int t = 0; t < kKernelTaps - 1; t += 2) {
            const __m128d l = _mm_loadu_pd(lo + t);
            const __m128d c = _mm_add_pd(l, _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(hi + t), l), vq));
            _mm_storeu_pd(slot + t, _mm_add_pd(_mm_loadu_pd(slot + t), _mm_mul_pd(c, vxg)));
          }
          constexpr int last = kKernelTaps - 1;
          slot[last] += (lo[last] + (hi[last] - lo[last]) * q) * xg;
        } else {
          for (int t = 0; t < kKernelTaps; ++t)
            ring[(base + t) & kRingMask] += (lo[t] + (hi[t] - lo[t]) * q) * xg;
        }
      }
    }
    // Read this sample's slot and free it for the sample kRingSize ahead.
    double out[2];
    for (int mic = 0; mic < 2; ++mic) {
      out[mic] = r->ring[mic][pos & kRingMask];
      r->ring[mic][pos & kRingMask] = 0.0;
    }
    r->left = Clamp1(out[0]);
    r->right = Clamp1(out[1]);
    left[i] = static_cast<float>(r->left);
    right[i] = static_cast<float>(r->right);
    ++r->sampleCounter;
  }
}

}  // namespace vox
