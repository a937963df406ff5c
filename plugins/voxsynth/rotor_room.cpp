#include "plugins/voxsynth/rotor_room.h"

#include <emmintrin.h>

#include <algorithm>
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

// The pre-filter's two resonant peaks, designed at 44100 Hz with fixed pole
// radii. As bandwidths in Hz (r = e^(-pi B / fs)) they keep their shape at
// any rate.
constexpr double kDesignRate = 44100.0;
constexpr double kPeakHz[2] = {10000.0, 13000.0};
constexpr double kPoleRadius[2] = {0.8, 0.95};  // at kDesignRate
constexpr double kHighestPeak = 0.45;           // fraction of the rate
constexpr double kLevelBandTop = 8500.0;        // Hz

void DesignPreFilter(double rate, double (&a1)[2], double (&a2)[2]) {
  for (int k = 0; k < 2; ++k) {
    if (kPeakHz[k] >= kHighestPeak * rate) {
      a1[k] = a2[k] = 0.0;  // left out
      continue;
    }
    const double r =
        rate == kDesignRate ? kPoleRadius[k] : std::exp(std::log(kPoleRadius[k]) * kDesignRate / rate);
    a1[k] = -2.0 * r * std::cos(kTwoPi * kPeakHz[k] / rate);
    a2[k] = r * r;
  }
}

// |H| at f Hz of the two sections 1 / (1 + a1 z^-1 + a2 z^-2) in series.
double PreFilterMagnitude(const double (&a1)[2], const double (&a2)[2], double f, double rate) {
  const double w = kTwoPi * f / rate;
  double mag = 1.0;
  for (int k = 0; k < 2; ++k) {
    const double re = 1.0 + a1[k] * std::cos(w) + a2[k] * std::cos(2.0 * w);
    const double im = -a1[k] * std::sin(w) - a2[k] * std::sin(2.0 * w);
    mag /= std::sqrt(re * re + im * im);
  }
  return mag;
}

// |K| at f Hz of the delay kernel at fraction 1/2, whose taps lie at
// w(2 pi (t + 1/2) / 9): the room's paths are a gentle low-pass fixed in
// samples, so in Hz it moves with the rate.
double KernelMagnitude(double f, double rate) {
  const double w = kTwoPi * f / rate;
  double re = 0.0, im = 0.0;
  for (int t = 0; t < kKernelTaps; ++t) {
    const double c = KernelWindow(kTwoPi * (t + 0.5) / kKernelTaps);
    re += c * std::cos(w * t);
    im -= c * std::sin(w * t);
  }
  return std::sqrt(re * re + im * im);
}

// Power of pre-filter and kernel over the band where an organ chord has its
// energy, 250 Hz up to `top`, weighted 1/f (equal weight per octave).
double BandPower(const double (&a1)[2], const double (&a2)[2], double rate, double top) {
  double sum = 0.0;
  for (double f = 250.0; f <= top; f += 250.0) {
    const double m = PreFilterMagnitude(a1, a2, f, rate) * KernelMagnitude(f, rate);
    sum += m * m / f;
  }
  return sum;
}

// The settings' geometry, taken at once.
void TakeGeometry(RoomGeometry* g, const RotorSettings& s) {
  std::memset(static_cast<void*>(g), 0, sizeof(*g));
  g->speakers = s.speakers;
  for (int k = 0; k < s.speakers; ++k) {
    g->spkCos[k] = s.offsetCos[k];
    g->spkSin[k] = s.offsetSin[k];
    g->spkGain[k] = 1.0;
    g->spkGroup[k] = s.speakers;
  }
  g->radius = s.radius;
  g->images = s.images;
  for (int k = 0; k < s.images; ++k) {
    g->imageX[k] = s.imageX[k];
    g->imageY[k] = s.imageY[k];
    g->imageGain[k] = s.imageGain[k];
    g->imageMic[k] = s.imageMic[k];
  }
}

double TargetSpeed(const RotorRoom* r) {
  const RotorSettings& s = *r->settings;
  switch (r->speedSource) {
    case kSpeedSlow:
      return s.slowFreq;
    case kSpeedFast:
      return s.fastFreq;
    default:
      return s.rotorFreq;
  }
}

void SetAngleStep(RotorRoom* r) {
  r->angleStep = kTwoPi * r->speed / r->settings->sampleRate;
  r->stepCos = std::cos(r->angleStep);
  r->stepSin = std::sin(r->angleStep);
}

bool SameGeometry(const RotorSettings& a, const RotorSettings& b) {
  if (a.speakers != b.speakers || a.images != b.images || a.radius != b.radius) return false;
  for (int k = 0; k < 2 * kPathsPerSpeaker; ++k)
    if (a.fullX[k] != b.fullX[k] || a.fullY[k] != b.fullY[k] || a.fullGain[k] != b.fullGain[k]) return false;
  return true;
}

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
  // The pre-filter depends on the rate alone: a record computed before at
  // this rate keeps it (automation recomputes the settings every block).
  const bool samePreFilter = s->sampleRate == sampleRate && s->preGain > 0.0;
  const double keepA1[2] = {s->a1[0], s->a1[1]}, keepA2[2] = {s->a2[0], s->a2[1]};
  const double keepGain = s->preGain;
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

  // The full layout of the same images, for glides.
  for (int mic = 0; mic < 2; ++mic) {
    const double mx = s->micX[mic], my = s->micY[mic];
    const double ix[kPathsPerSpeaker] = {mx, 2.0 * s->boxRight - mx, 2.0 * s->boxLeft - mx, mx};
    const double iy[kPathsPerSpeaker] = {my, my, my, 2.0 * s->boxFront - my};
    for (int p = 0; p < kPathsPerSpeaker; ++p) {
      const int k = mic * kPathsPerSpeaker + p;
      s->fullX[k] = ix[p];
      s->fullY[k] = iy[p];
      s->fullGain[k] = (p == 0 || s->reflections) ? s->pathGain[p] : 0.0;
    }
  }
  s->rotorFreq = params[kRotorFreq];
  s->slowFreq = params[kRotorSlow];
  s->fastFreq = params[kRotorFast];

  if (samePreFilter) {
    for (int k = 0; k < 2; ++k) {
      s->a1[k] = keepA1[k];
      s->a2[k] = keepA2[k];
    }
    s->preGain = keepGain;
    return;
  }
  DesignPreFilter(sampleRate, s->a1, s->a2);
  // The level of the 44100 Hz design over the organ's band: the resonators'
  // skirts and the delay kernel both shape it, differently at each rate.
  s->preGain = 1.0;
  if (sampleRate != kDesignRate) {
    double ref1[2], ref2[2];
    DesignPreFilter(kDesignRate, ref1, ref2);
    const double top = std::min(kLevelBandTop, kHighestPeak * sampleRate);
    s->preGain =
        std::sqrt(BandPower(ref1, ref2, kDesignRate, top) / BandPower(s->a1, s->a2, sampleRate, top));
  }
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
  TakeGeometry(&r->geo, *r->settings);
  r->speed = r->targetSpeed = TargetSpeed(r);
  SetAngleStep(r);
}

void GlideRotorTo(RotorRoom* r, const RotorSettings* s) {
  const RotorSettings& old = *r->settings;
  r->settings = s;
  // The speed moves when the value that drives it changed.
  if (s->rotorFreq != old.rotorFreq) r->speedSource = kSpeedFromParam;
  if (s->rotorFreq != old.rotorFreq || (r->speedSource == kSpeedSlow && s->slowFreq != old.slowFreq) ||
      (r->speedSource == kSpeedFast && s->fastFreq != old.fastFreq))
    r->targetSpeed = TargetSpeed(r);

  RoomGeometry& g = r->geo;
  if (g.glideLeft == 0 && SameGeometry(old, *s)) {
    TakeGeometry(&g, *s);
    return;
  }
  if (g.images != 2 * kPathsPerSpeaker) {
    // Still and compact (no reflections): expand to the full layout, the
    // wall paths silent.
    g.images = 2 * kPathsPerSpeaker;
    for (int k = 0; k < g.images; ++k) {
      g.imageX[k] = old.fullX[k];
      g.imageY[k] = old.fullY[k];
      g.imageGain[k] = old.fullGain[k];
      g.imageMic[k] = k / kPathsPerSpeaker;
    }
  }
  long steps = std::lround(kGlideSeconds * s->sampleRate);
  if (steps < 1) steps = 1;
  const double inv = 1.0 / static_cast<double>(steps);
  for (int k = 0; k < g.images; ++k) {
    g.stepX[k] = (s->fullX[k] - g.imageX[k]) * inv;
    g.stepY[k] = (s->fullY[k] - g.imageY[k]) * inv;
    g.stepGain[k] = (s->fullGain[k] - g.imageGain[k]) * inv;
  }
  g.radiusStep = (s->radius - g.radius) * inv;
  // Speaker count: the entries of the new count fade in, all others out.
  bool present = false;
  for (int e = 0; e < g.speakers; ++e) {
    const bool member = g.spkGroup[e] == s->speakers;
    present = present || member;
    g.spkGainStep[e] = ((member ? 1.0 : 0.0) - g.spkGain[e]) * inv;
  }
  if (!present && g.speakers + s->speakers <= kMaxLiveSpeakers) {
    for (int k = 0; k < s->speakers; ++k) {
      const int e = g.speakers++;
      g.spkCos[e] = s->offsetCos[k];
      g.spkSin[e] = s->offsetSin[k];
      g.spkGain[e] = 0.0;
      g.spkGainStep[e] = inv;
      g.spkGroup[e] = s->speakers;
    }
  }
  g.glideLeft = static_cast<uint32_t>(steps);
}

void SetRotorSpeedSource(RotorRoom* r, RotorSpeedSource source) {
  r->speedSource = source;
  r->targetSpeed = TargetSpeed(r);
}

void RenderRotor(RotorRoom* r, const double* in, float* left, float* right, uint32_t n) {
  const RotorSettings& s = *r->settings;
  const DelayKernel& kernel = *r->kernel;
  RoomGeometry& geo = r->geo;
  const __m128d spm = _mm_set1_pd(s.samplesPerMetre);
  for (uint32_t i = 0; i < n; ++i) {
    if (geo.glideLeft != 0) {
      for (int k = 0; k < geo.images; ++k) {
        geo.imageX[k] += geo.stepX[k];
        geo.imageY[k] += geo.stepY[k];
        geo.imageGain[k] += geo.stepGain[k];
      }
      geo.radius += geo.radiusStep;
      for (int e = 0; e < geo.speakers; ++e) geo.spkGain[e] += geo.spkGainStep[e];
      if (--geo.glideLeft == 0) TakeGeometry(&geo, s);
    }
    const int images = geo.images;
    // Pre-filter: two sections y[n] = x[n] - a1 y[n-1] - a2 y[n-2] in series.
    double x = in[i] * s.preGain;
    for (int sec = 0; sec < 2; ++sec) {
      double* st = r->filterState[sec];
      const double y = x - s.a1[sec] * st[0] - s.a2[sec] * st[1];
      st[1] = st[0];
      st[0] = y;
      x = y;
    }

    // Rotor angle; its cos and sin advance by rotation and are recomputed
    // from the angle every kResyncMask + 1 samples against rounding drift.
    r->angle += r->angleStep;
    if (r->angle > kTwoPi) r->angle -= kTwoPi;
    if ((r->sampleCounter & kResyncMask) == 0) {
      r->angleCos = std::cos(r->angle);
      r->angleSin = std::sin(r->angle);
      // The rotor's speed moves towards its target, a step per resync.
      if (r->speed != r->targetSpeed) {
        const double dv = kRotorAcceleration * (kResyncMask + 1) / s.sampleRate;
        r->speed = r->speed < r->targetSpeed ? std::min(r->speed + dv, r->targetSpeed)
                                             : std::max(r->speed - dv, r->targetSpeed);
        SetAngleStep(r);
      }
    } else {
      const double c = r->angleCos * r->stepCos - r->angleSin * r->stepSin;
      r->angleSin = r->angleSin * r->stepCos + r->angleCos * r->stepSin;
      r->angleCos = c;
    }
    const double ca = r->angleCos, sa = r->angleSin;

    const uint32_t pos = r->sampleCounter;
    for (int g = 0; g < geo.speakers; ++g) {
      // Speaker position: rotor angle plus the speaker's offset.
      const double sx = geo.radius * (ca * geo.spkCos[g] - sa * geo.spkSin[g]);
      const double sy = geo.radius * (sa * geo.spkCos[g] + ca * geo.spkSin[g]);
      const double spkGain = geo.spkGain[g];
      // Path delays in samples, two images at a time.
      alignas(16) double delay[2 * kPathsPerSpeaker];
      const __m128d vsx = _mm_set1_pd(sx), vsy = _mm_set1_pd(sy);
      for (int k = 0; k < images; k += 2) {
        const __m128d dx = _mm_sub_pd(vsx, _mm_load_pd(geo.imageX + k));
        const __m128d dy = _mm_sub_pd(vsy, _mm_load_pd(geo.imageY + k));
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
        const double xg = x * geo.imageGain[k] * spkGain;
        double* ring = r->ring[geo.imageMic[k]];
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
