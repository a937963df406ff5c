/*
 * An additive organ synthesizer: each voice sums up to kNumHarmonics sine partials of one phase,
 * scaled by a level that three one-pole stages smooth towards a target, and by a linear gain that
 * falls only while a voice fades out. BuildOrganTables and ComputeOrganSettings fill tables and
 * settings that InitVoices only points to, so both must be built first and outlive the voices.
 * Note, pedal, bend and fade calls change the per-voice arrays; RenderVoices reads them every
 * sample. A nonzero remaining countdown marks a sounding voice, and EndVoice runs when it reaches
 * zero. RenderVoicesPlain computes the same sum with one std::sin per harmonic.
 */
#include "plugins/voxsynth/organ_voices.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace vox {
namespace {

constexpr double kPi = 3.14159265358979323846;
// One full cycle is 1 << kPhaseBits phase units, so a phase times this is its angle in radians.
constexpr double kPhaseToAngle = 2.0 * kPi / (1u << kPhaseBits);
constexpr double kBandLimit = 0.495;   // fraction of the sample rate
constexpr double kLevel = 0.2;         // held level at full velocity
constexpr double kBrightnessDepth = 0.8 / 128.0;
// releaseSamples is kReleaseLength / c, so a release lasts 14 smoother time constants; at 44100 Hz
// that is 1400 samples.
constexpr double kReleaseLength = 14.0;  // in smoother time constants (1 / c)
constexpr double kFadeSeconds = 0.005;

// The name is zero-filled and copied with at most size - 1 characters, so it always stays
// terminated even when the source is too long.
void SetProgram(HarmonicProgram* p, const char* name, const double (&amp)[kNumHarmonics]) {
  for (int h = 0; h < kNumHarmonics; ++h) p->amp[h] = static_cast<float>(amp[h]);
  std::memset(p->name, 0, sizeof(p->name));
  std::strncpy(p->name, name, sizeof(p->name) - 1);
}

// sin and cos of 30-bit phases, two voices at a time. The quadrant comes
// exactly from the integer phase; the rest, |x| <= pi/4, goes through Taylor
// polynomials (error below 1e-13).
inline void PhaseSinCos2(const uint32_t* phase, double* sinOut, double* cosOut) {
  int32_t rest[2];
  __m128d odd, sinNeg, cosNeg;
  {
    uint32_t q[2];
    for (int j = 0; j < 2; ++j) {
      // Adding an eighth cycle (1 << 27) centres each quadrant on a multiple of 90 degrees, so
      // rest falls in [-2^27, 2^27), that is |x| <= pi/4. For example phase 2^28 (90 degrees)
      // gives p = 2^28 + 2^27, q = 1 and rest 0, so sin becomes c(0) = 1.
      const uint32_t p = (phase[j] + (1u << 27)) & kPhaseMask;
      q[j] = p >> 28;
      rest[j] = static_cast<int32_t>(p & ((1u << 28) - 1)) - (1 << 27);
    }
    auto mask = [](bool b1, bool b0) {
      // Builds all-ones or all-zero lanes for bitwise selects; _mm_set_epi64x takes the high lane
      // first, so b1 belongs to the second voice.
      return _mm_castsi128_pd(_mm_set_epi64x(b1 ? -1 : 0, b0 ? -1 : 0));
    };
    odd = mask(q[1] & 1, q[0] & 1);
    sinNeg = mask(q[1] & 2, q[0] & 2);
    // (q + 1) & 2 is set exactly for q = 1 and q = 2, the quadrants where cos is negative.
    cosNeg = mask((q[1] + 1) & 2, (q[0] + 1) & 2);
  }
  // Loads the two 32-bit rests, widens them to doubles and scales them to radians.
  const __m128d x = _mm_mul_pd(_mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rest))),
                               _mm_set1_pd(kPhaseToAngle));
  const __m128d x2 = _mm_mul_pd(x, x);
  // Horner's scheme in x squared: c[0] + x2*(c[1] + x2*(...)).
  auto poly = [&x2](const double* c, int n) {
    __m128d acc = _mm_set1_pd(c[n - 1]);
    for (int k = n - 2; k >= 0; --k) acc = _mm_add_pd(_mm_set1_pd(c[k]), _mm_mul_pd(x2, acc));
    return acc;
  };
  static constexpr double kSin[7] = {1.0, -1.0 / 6, 1.0 / 120, -1.0 / 5040, 1.0 / 362880,
                                     -1.0 / 39916800, 1.0 / 6227020800.0};
  static constexpr double kCos[8] = {1.0, -0.5, 1.0 / 24, -1.0 / 720, 1.0 / 40320,
                                     -1.0 / 3628800, 1.0 / 479001600.0, -1.0 / 87178291200.0};
  const __m128d s = _mm_mul_pd(x, poly(kSin, 7));
  const __m128d c = poly(kCos, 8);
  // Quadrant q: sin = (odd ? c : s), negated for q = 2, 3; cos = (odd ? s : c),
  // negated for q = 1, 2.
  const __m128d signBit = _mm_set1_pd(-0.0);
  const __m128d sinV = _mm_or_pd(_mm_and_pd(odd, c), _mm_andnot_pd(odd, s));
  const __m128d cosV = _mm_or_pd(_mm_and_pd(odd, s), _mm_andnot_pd(odd, c));
  // XOR with the sign bit flips the sign only in the lanes whose mask is set.
  _mm_store_pd(sinOut, _mm_xor_pd(sinV, _mm_and_pd(sinNeg, signBit)));
  _mm_store_pd(cosOut, _mm_xor_pd(cosV, _mm_and_pd(cosNeg, signBit)));
}

// Harmonic amplitudes of a note: band-limited, the upper ones weakened at
// low velocity (the fundamental never).
void SetVoiceAmplitudes(OrganVoices* ov, int v, int key, int velocity) {
  // k is 0 at velocity 127 and grows as velocity falls; h is zero-based, so the fundamental (h =
  // 0) keeps a. At velocity 1, k = 0.7875 and the 16th harmonic keeps 1 - 0.7875 * 15/16, about
  // 0.26 of a.
  const double k = (127 - velocity) * kBrightnessDepth;
  for (int h = 0; h < kNumHarmonics; ++h) {
    const double a = ov->settings->bandLimited[key][h];
    ov->amp[h][v] = a - a * k * h / 16.0;
  }
}

void ReleaseVoice(OrganVoices* ov, int v) {
  // A release only lowers the target; the stages then glide to zero while remaining counts down
  // releaseSamples.
  ov->target[v] = 0.0;
  ov->remaining[v] = ov->settings->releaseSamples;
  ov->sustained[v] = 0;
}

// gainStep is nonzero only between FadeAllVoices and the end of that fade.
bool IsFading(const OrganVoices* ov, int v) { return ov->gainStep[v] != 0.0; }
bool IsHeld(const OrganVoices* ov, int v) {
  return ov->remaining[v] != 0 && ov->target[v] > 0.0 && !IsFading(ov, v);
}

// A voice whose countdown ran out: it ends, or (after a program change's
// fade) starts its note again from silence.
void EndVoice(OrganVoices* ov, int v) {
  // After a fade the gain has fallen to about zero, so the stages are cleared and a restarted note
  // rises from silence instead of jumping to its old level.
  const bool faded = IsFading(ov, v);
  ov->gain[v] = 1.0;
  ov->gainStep[v] = 0.0;
  if (faded) ov->stage1[v] = ov->stage2[v] = ov->stage3[v] = 0.0;
  if (ov->restart[v]) {
    ov->restart[v] = 0;
    // The amplitudes are recomputed from the current settings, so a restarted note takes up the
    // new harmonics; target is unchanged, so the stages glide back to it.
    SetVoiceAmplitudes(ov, v, ov->note[v] & 127, ov->velocity[v]);
    ov->remaining[v] = kHeldSamples;
    return;
  }
  // Age 0 makes this voice the first choice for StartNote; note -1 keeps ReleaseNote from matching
  // it.
  ov->age[v] = 0;
  ov->phase[v] = 0;
  ov->increment[v] = 0;
  ov->note[v] = -1;
  ov->sustained[v] = 0;
}

uint32_t IncrementFor(const OrganVoices* ov, int key) {
  // Rounds to the nearest integer increment: frequency times bend ratio times (1 << kPhaseBits) /
  // rate.
  const double inc = ov->tables->noteFreq[key] * ov->tables->bendRatio[ov->bendValue] *
                         ov->settings->freqToIncrement + 0.5;
  return static_cast<uint32_t>(inc);
}

}  // namespace

void FillPresetPrograms(HarmonicProgram (&programs)[kNumPrograms]) {
  double a[kNumHarmonics];
  // f receives the one-based harmonic number k.
  auto fill = [&](auto f) {
    for (int h = 0; h < kNumHarmonics; ++h) a[h] = f(h + 1);
  };
  fill([](int) { return 0.07; });
  SetProgram(&programs[0], "All Hrmx Max", a);
  SetProgram(&programs[1], "Organ Hrmx 1",
             {0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0, 0.2, 0, 0.2, 0, 0.2, 0, 0, 0, 0.2});
  SetProgram(&programs[2], "Organ Hrmx 2",
             {0.02, 0.04, 0.1, 0.4, 0.1, 0.04, 0, 0.2, 0, 0.4, 0, 0.1, 0, 0, 0, 0.2});
  fill([](int k) { return (k == 1 || k == 2 || k == 4 || k == 8 || k == 16) ? 0.2 : 0.0; });
  SetProgram(&programs[3], "Octavez", a);
  fill([](int k) { return k <= 5 ? 0.2 : 0.0; });
  SetProgram(&programs[4], "MadeInJapan", a);
  fill([](int k) { return 0.7 / k; });
  SetProgram(&programs[5], "1/F", a);
  fill([](int k) { return 0.25 / std::sqrt(static_cast<double>(k)); });
  SetProgram(&programs[6], "1/sqrt(F)", a);
  fill([](int k) {
    return (k == 1 || k == 3 || k == 5 || k == 7 || k == 11 || k == 13) ? 0.2 : 0.0;
  });
  SetProgram(&programs[7], "simple numz", a);
  fill([](int k) { return k <= 8 ? 0.15 : 0.0; });
  SetProgram(&programs[8], "Upto 8th Hrm", a);
  fill([](int k) { return k <= 10 ? 0.15 : 0.0; });
  SetProgram(&programs[9], "Upto 10th Hrm", a);
  fill([](int k) { return k <= 12 ? 0.15 : 0.0; });
  SetProgram(&programs[10], "Upto 12th Hrm", a);
  fill([](int k) { return (k >= 4 && k <= 7) ? 0.25 : 0.0; });
  SetProgram(&programs[11], "4+5+6+7 Hrmz", a);
  fill([](int k) {
    const double group[4] = {0.25 / 9, 0.25 / 3, 0.25 / 9, 0.25};
    // (k - 1) % 4 gives 0.25 to harmonics 4, 8, 12 and 16, 0.25/3 to 2, 6, 10 and 14, and 0.25/9
    // to the odd ones.
    return group[(k - 1) % 4];
  });
  SetProgram(&programs[12], "x4UP,x2up", a);
}

void BuildOrganTables(OrganTables* t) {
  const double ln2 = std::log(2.0);
  // Equal temperament with note 69 at 440 Hz.
  for (int n = 0; n < 128; ++n) t->noteFreq[n] = 440.0 * std::exp(ln2 * (n - 69) / 12.0);
  for (int i = 0; i < kNumBendSteps; ++i)
    t->bendRatio[i] = std::exp(ln2 * (i - kBendCentre) / 12.0 / 4096.0);
  t->velocityGain[0] = 0.0;
  // Velocity 127 gives 1, velocity 1 gives 1/20, with equal ratios between steps; velocity 0 is
  // silent.
  for (int v = 1; v < 128; ++v) t->velocityGain[v] = std::exp(std::log(20.0) * (v - 127) / 126.0);
}

void ComputeOrganSettings(const OrganTables& t, const float (&harmonics)[kNumHarmonics],
                          double sampleRate, OrganSettings* s) {
  s->sampleRate = sampleRate;
  s->freqToIncrement = static_cast<double>(1u << kPhaseBits) / sampleRate;
  // Smoother time constant of 100 samples at 44100 Hz, kept in seconds.
  s->smoothing = 0.01 * 44100.0 / sampleRate;
  s->releaseSamples = static_cast<uint32_t>(std::lround(kReleaseLength / s->smoothing));
  // Zero is avoided because a zero remaining count means a free voice and FadeAllVoices divides by
  // fadeSamples.
  if (s->releaseSamples == 0) s->releaseSamples = 1;
  // At 44100 Hz this is lround(220.5) = 221 samples.
  s->fadeSamples = static_cast<uint32_t>(std::lround(kFadeSeconds * sampleRate));
  if (s->fadeSamples == 0) s->fadeSamples = 1;
  for (int h = 0; h < kNumHarmonics; ++h) s->harmonics[h] = harmonics[h];
  // A harmonic is zeroed when (h + 1) * f exceeds 0.495 * rate. At 44100 Hz, note 127 (about 12544
  // Hz) keeps only its fundamental.
  const double limit = sampleRate * kBandLimit;
  for (int n = 0; n < 128; ++n)
    for (int h = 0; h < kNumHarmonics; ++h)
      s->bandLimited[n][h] = (h + 1) * t.noteFreq[n] > limit ? 0.0 : s->harmonics[h];
}

void InitVoices(OrganVoices* ov, const OrganTables* t, const OrganSettings* s) {
  // The memset also clears the pointers, so they are set afterwards; every voice starts free with
  // remaining 0.
  std::memset(static_cast<void*>(ov), 0, sizeof(*ov));
  ov->tables = t;
  ov->settings = s;
  ov->bendValue = kBendCentre;
  for (int v = 0; v < kNumVoices; ++v) {
    ov->note[v] = -1;
    ov->gain[v] = 1.0;
  }
}

// Silences every voice but keeps notes, targets, amplitudes, bend and pedal state.
void ResetVoices(OrganVoices* ov) {
  ov->sampleCounter = 0;
  for (int v = 0; v < kNumVoices; ++v) {
    ov->age[v] = 0;
    ov->phase[v] = 0;
    ov->remaining[v] = 0;
    ov->stage1[v] = ov->stage2[v] = ov->stage3[v] = 0.0;
    ov->gain[v] = 1.0;
    ov->gainStep[v] = 0.0;
    ov->sustained[v] = 0;
    ov->restart[v] = 0;
  }
}

void StartNote(OrganVoices* ov, int key, int velocity) {
  key &= 127;
  velocity &= 127;
  int chosen = 0;
  // Each start ages the other voices by one step, and the voice with the lowest age wins (the
  // first on a tie). Free voices have age 0, otherwise the one started longest ago is taken.
  for (int v = 0; v < kNumVoices; ++v) {
    if (ov->age[v] != 0) --ov->age[v];
    if (ov->age[v] < ov->age[chosen]) chosen = v;
  }
  const int v = chosen;
  // A fading voice continues from its present level.
  if (IsFading(ov, v)) {
    ov->stage1[v] *= ov->gain[v];
    ov->stage2[v] *= ov->gain[v];
    ov->stage3[v] *= ov->gain[v];
  }
  ov->gain[v] = 1.0;
  ov->gainStep[v] = 0.0;
  ov->sustained[v] = 0;
  ov->restart[v] = 0;
  ov->velocity[v] = velocity;
  ov->note[v] = key;
  ov->increment[v] = IncrementFor(ov, key);
  ov->age[v] = kHeldAge;
  ov->remaining[v] = kHeldSamples;
  ov->target[v] = ov->tables->velocityGain[velocity] * kLevel;
  // Continue from the previous note's phase, just under a quarter cycle on.
  ov->phase[v] = (ov->phase[v] + (1u << 28) - 1) & kPhaseMask;
  SetVoiceAmplitudes(ov, v, key, velocity);
}

void ReleaseNote(OrganVoices* ov, int key) {
  key &= 127;
  for (int v = 0; v < kNumVoices; ++v) {
    // Only the first matching sounding voice is handled, because every branch that acts on a voice
    // returns.
    if (ov->remaining[v] == 0 || ov->note[v] != key) continue;
    if (IsFading(ov, v)) {
      ov->restart[v] = 0;  // ends with its fade
      return;
    }
    if (ov->sustainPedal) {
      // With the pedal down the note keeps sounding: the first held voice not yet marked is marked
      // sustained, to be released when the pedal comes up.
      if (!IsHeld(ov, v) || ov->sustained[v]) continue;
      ov->sustained[v] = 1;
      return;
    }
    ReleaseVoice(ov, v);
    return;
  }
}

void ApplyBend(OrganVoices* ov, int value) {
  // Out-of-range values are ignored; otherwise every sounding voice gets a new increment at once.
  if (value < 0 || value >= kNumBendSteps) return;
  ov->bendValue = value;
  for (int v = 0; v < kNumVoices; ++v) {
    if (ov->remaining[v] == 0) continue;
    ov->increment[v] = IncrementFor(ov, ov->note[v] & 127);
  }
}

void SetSustain(OrganVoices* ov, bool down) {
  ov->sustainPedal = down ? 1 : 0;
  if (down) return;
  for (int v = 0; v < kNumVoices; ++v)
    if (ov->sustained[v] && IsHeld(ov, v)) ReleaseVoice(ov, v);
  for (int v = 0; v < kNumVoices; ++v) ov->sustained[v] = 0;
}

void AllNotesOff(OrganVoices* ov) {
  for (int v = 0; v < kNumVoices; ++v) {
    // A fading voice loses its restart, so it ends with its fade instead of sounding again.
    if (ov->remaining[v] != 0 && IsFading(ov, v)) ov->restart[v] = 0;
    if (!IsHeld(ov, v)) continue;
    if (ov->sustainPedal)
      ov->sustained[v] = 1;
    else
      ReleaseVoice(ov, v);
  }
}

void FadeAllVoices(OrganVoices* ov, bool restartHeld) {
  const uint32_t n = ov->settings->fadeSamples;
  for (int v = 0; v < kNumVoices; ++v) {
    if (ov->remaining[v] == 0) continue;
    // A voice counts as held if it holds now or already waits for a restart from an earlier fade.
    const bool held = IsHeld(ov, v) || (IsFading(ov, v) && ov->restart[v]);
    ov->restart[v] = restartHeld && held;
    if (!ov->restart[v]) ov->sustained[v] = 0;
    // A linear fall from the current gain to about zero over n samples, with remaining set so that
    // EndVoice runs when the fade ends.
    ov->gainStep[v] = -ov->gain[v] / n;
    ov->remaining[v] = n;
  }
}

void RenderVoices(OrganVoices* ov, double* out, uint32_t n) {
  const double c = ov->settings->smoothing;
  for (uint32_t i = 0; i < n; ++i) {
    int activeCount = 0;
    // With no voice sounding the synthesis is skipped, but noise and the sample counter still
    // advance.
    for (int v = 0; v < kNumVoices; ++v) activeCount += ov->remaining[v] != 0;
    double sum = 0.0;
    if (activeCount != 0) {
      alignas(16) double active[kNumVoices];
      alignas(16) double sinT[kNumVoices];
      alignas(16) double twoCos[kNumVoices];
      for (int v = 0; v < kNumVoices; ++v) {
        const bool on = ov->remaining[v] != 0;
        active[v] = on ? 1.0 : 0.0;
        ov->phase[v] = (ov->phase[v] + (on ? ov->increment[v] : 0u)) & kPhaseMask;
      }
      // Pairs of voices go through PhaseSinCos2, which needs the 16-byte aligned arrays for its
      // stores.
      for (int v = 0; v < kNumVoices; v += 2) PhaseSinCos2(ov->phase + v, sinT + v, twoCos + v);
      for (int v = 0; v < kNumVoices; ++v) twoCos[v] *= 2.0;
      // sum_k a_k sin(k t), k = 1 ... 16, by Clenshaw's recurrence:
      // b_k = a_k + 2 cos(t) b_{k+1} - b_{k+2}, result b_1 sin(t).
      alignas(16) double b1[kNumVoices] = {};
      alignas(16) double b2[kNumVoices] = {};
      // amp[h] is the coefficient of harmonic h + 1; the loop runs from the top harmonic down to
      // the fundamental.
      for (int h = kNumHarmonics - 1; h >= 0; --h) {
        for (int v = 0; v < kNumVoices; ++v) {
          const double b0 = ov->amp[h][v] + twoCos[v] * b1[v] - b2[v];
          b2[v] = b1[v];
          b1[v] = b0;
        }
      }
      // Three one-pole stages: stage += (input - stage) * c, each fed by the
      // one just updated; ended or free voices keep their levels. The fade
      // gain is 1 except while a voice fades out.
      for (int v = 0; v < kNumVoices; ++v) {
        // k and the gain step are zero for free voices, so their stages and gain stay frozen and
        // they add nothing to the sum.
        const double k = c * active[v];
        ov->stage1[v] += (ov->target[v] - ov->stage1[v]) * k;
        ov->stage2[v] += (ov->stage1[v] - ov->stage2[v]) * k;
        ov->stage3[v] += (ov->stage2[v] - ov->stage3[v]) * k;
        ov->gain[v] += ov->gainStep[v] * active[v];
        sum += b1[v] * sinT[v] * ov->stage3[v] * active[v] * ov->gain[v];
      }
      for (int v = 0; v < kNumVoices; ++v) {
        if (ov->remaining[v] == 0) continue;
        // The countdown falls after the sum, so a voice still sounds on its last sample before
        // EndVoice.
        if (--ov->remaining[v] == 0) EndVoice(ov, v);
      }
    }
    // The noise is added on every sample, even when no voice sounds.
    sum += NextNoise(&ov->noiseSeed) * kVoiceNoiseLevel;
    ov->output = sum;
    out[i] = sum;
    ++ov->sampleCounter;
  }
}

void RenderVoicesPlain(OrganVoices* ov, double* out, uint32_t n) {
  const double c = ov->settings->smoothing;
  for (uint32_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int v = 0; v < kNumVoices; ++v) {
      if (ov->remaining[v] == 0) continue;
      ov->phase[v] = (ov->phase[v] + ov->increment[v]) & kPhaseMask;
      // The angle is accumulated, so harmonic h + 1 is evaluated at (h + 1) * theta with one
      // std::sin each; free voices are skipped entirely instead of masked.
      const double theta = ov->phase[v] * kPhaseToAngle;
      double s = 0.0, angle = 0.0;
      for (int h = 0; h < kNumHarmonics; ++h) {
        angle += theta;
        s += ov->amp[h][v] * std::sin(angle);
      }
      ov->stage1[v] += (ov->target[v] - ov->stage1[v]) * c;
      ov->stage2[v] += (ov->stage1[v] - ov->stage2[v]) * c;
      ov->stage3[v] += (ov->stage2[v] - ov->stage3[v]) * c;
      ov->gain[v] += ov->gainStep[v];
      sum += s * ov->stage3[v] * ov->gain[v];
      if (--ov->remaining[v] == 0) EndVoice(ov, v);
    }
    sum += NextNoise(&ov->noiseSeed) * kVoiceNoiseLevel;
    ov->output = sum;
    out[i] = sum;
    ++ov->sampleCounter;
  }
}

}  // namespace vox
