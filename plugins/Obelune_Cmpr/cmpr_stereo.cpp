#include "plugins/Obelune_Cmpr/cmpr_stereo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace obelune {
namespace {

constexpr double kLn10 = 2.302585092994045684;
constexpr double kLn2 = 0.693147180559945309417;
constexpr double kDbToLn = kLn10 / 20.0;  // e^(k*dB) is the amplitude factor

constexpr double kAllpassA0 = 0.57, kAllpassA1 = 0.975;
constexpr double kAllpassB0 = 0.9, kAllpassB1 = 0.995;

constexpr int kStep = 32;                // samples between coefficient glide steps
constexpr double kGlideSeconds = 0.010;  // glide time constant
constexpr double kFadeSeconds = 0.020;   // look-ahead crossfade
constexpr double kSnap = 1e-9;           // relative distance at which a glide ends

static_assert(kCmprRingSize <= 65536, "ring index arithmetic assumes a small ring");

inline __m128d Blend(__m128d mask, __m128d a, __m128d b) {
  return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}

// Natural logarithm of both lanes (x clamped to the smallest normal number).
// x = 2^e * m with m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s), s = (m-1)/(m+1),
// |s| <= 0.172: the series to s^19 is accurate to about 1e-15.
inline __m128d LogPd(__m128d x) {
  x = _mm_max_pd(x, _mm_set1_pd(2.2250738585072014e-308));
  const __m128i bits = _mm_castpd_si128(x);
  __m128d m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                                            _mm_set1_epi64x(0x3FF0000000000000LL)));
  // Biased exponent as a double: 2^52 + bits, less 2^52 + 1023.
  __m128d e = _mm_sub_pd(
      _mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(0x4330000000000000LL))),
      _mm_set1_pd(4503599627370496.0 + 1023.0));
  const __m128d big = _mm_cmpgt_pd(m, _mm_set1_pd(1.4142135623730951));
  m = Blend(big, _mm_mul_pd(m, _mm_set1_pd(0.5)), m);
  e = _mm_add_pd(e, _mm_and_pd(big, _mm_set1_pd(1.0)));
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d s = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one));
  const __m128d z = _mm_mul_pd(s, s);
  __m128d p = _mm_set1_pd(1.0 / 19.0);
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 17.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 15.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 13.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 11.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 9.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 7.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 5.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(1.0 / 3.0));
  p = _mm_add_pd(_mm_mul_pd(p, z), one);
  const __m128d lnm = _mm_mul_pd(_mm_add_pd(s, s), p);
  return _mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(kLn2)), lnm);
}

uint32_t NoiseStep(uint32_t seed) { return seed * 3421437u + 2531011u; }

CmprCoefs CoefsFor(const float param[kCmprParamCount], double rate) {
  // The same expressions as ResetCmprChannel, so that fixed settings match.
  CmprCoefs c;
  const double T = param[kTreshold];
  const double vol = param[kOutVol];
  const double ov = param[kPeakRmsOvldEn];
  c.kHP = param[kInHiPassF] / rate;
  c.g2 = std::exp(kDbToLn * (T - vol + ov));
  c.wMin = std::min(4.0 * param[kWahFMin] / rate, 1.0);
  const double wMax = std::min(4.0 * param[kWahFMax] / rate, 1.0);
  c.span = wMax - c.wMin;
  c.lpO = std::min(4.0 * param[kInLowPassF] / rate, 1.0);
  c.posScale = T != 0.0 ? 20.0 / (kLn10 * T) : 0.0;
  c.t2 = std::exp(2.0 * kDbToLn * T);
  c.pr = std::exp(2.0 * kDbToLn * param[kPeakRms]);
  c.v = std::exp(kDbToLn * (vol - ov));
  c.hard = param[kCmprMode] >= 0.5f ? 1.0 : 0.0;
  return c;
}

double* CoefArray(CmprCoefs* c) { return reinterpret_cast<double*>(c); }

// One glide step of every coefficient; true when all reached their targets.
bool GlideStep(CmprStereo* st) {
  double* cur = CoefArray(&st->cur);
  const double* tgt = CoefArray(&st->target);
  bool settled = true;
  for (int i = 0; i < kCmprCoefCount; ++i) {
    if (cur[i] == tgt[i]) continue;
    cur[i] += (tgt[i] - cur[i]) * st->glide;
    if (std::fabs(tgt[i] - cur[i]) <= kSnap * std::fabs(tgt[i]) || !std::isfinite(cur[i]))
      cur[i] = tgt[i];
    else
      settled = false;
  }
  return settled;
}

void LoadWindow(StereoWindow* w, const CmprLongDesign& d) {
  for (int i = 0; i < 3; ++i) {
    w->gain[i] = d.winGain[i];
    w->a1[i] = d.winA1[i];
    w->a2[i] = d.winA2[i];
  }
  w->comb = d.winComb;
  w->length = static_cast<uint32_t>(d.winLength);
}

// Per-chunk constants broadcast into both lanes.
struct Lanes {
  __m128d kHP, lpG, lpT, lpR, t2, pr, v, g2, posScale, wMin, span, hard;
  __m128d relG, relT, relR, holdLength;
};

// One window step on input G at position n: three resonators, their sum into
// the ring, output sum + comb * ring[n - length].
inline __m128d RunWindow(StereoWindow* w, __m128d* ring, __m128d G, uint32_t n) {
  __m128d s;
  for (int i = 0; i < 3; ++i) {
    const __m128d y = _mm_sub_pd(
        _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(w->gain[i]), G), _mm_mul_pd(_mm_set1_pd(w->a1[i]), w->y1[i])),
        _mm_mul_pd(_mm_set1_pd(w->a2[i]), w->y2[i]));
    w->y2[i] = w->y1[i];
    w->y1[i] = y;
    s = i == 0 ? y : _mm_add_pd(s, y);
  }
  ring[n & kCmprRingMask] = s;
  return _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(w->comb), ring[(n - w->length) & kCmprRingMask]));
}

// y = g*x - t*y1 - r*y2, states shifted.
inline __m128d Section(__m128d x, __m128d g, __m128d t, __m128d r, __m128d& y1, __m128d& y2) {
  const __m128d y = _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(g, x), _mm_mul_pd(t, y1)), _mm_mul_pd(r, y2));
  y2 = y1;
  y1 = y;
  return y;
}

// kLaw: 0 soft, 1 hard, 2 both mixed by the "hard" weight. kFade: a
// look-ahead crossfade runs. The chunk runs in three passes (input filters
// and detector; peak hold, law, window and look-ahead; wah), each with short
// dependency chains, so that the processor overlaps successive samples.
template <int kLaw, bool kFade>
void RunChunk(CmprStereo* st, const Lanes& c, const float* inL, const float* inR, float* outL, float* outR,
              int count, uint32_t& seedL, uint32_t& seedR) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d one = _mm_set1_pd(1.0);
  __m128d bufA[kStep], bufP[kStep], bufW[kStep], bufGs[kStep];

  // Pass 1: noise, input band-limiting, quadrature detector.
  {
    const __m128d a0 = _mm_set1_pd(kAllpassA0), a1 = _mm_set1_pd(kAllpassA1);
    const __m128d b0 = _mm_set1_pd(kAllpassB0), b1 = _mm_set1_pd(kAllpassB1);
    const __m128d noiseScale = _mm_set1_pd(1e-30 / 2147483647.0);
    __m128d hp1 = st->hp1, hp2 = st->hp2;
    __m128d lpY1 = st->lpY1, lpY2 = st->lpY2, lpU1 = st->lpU1, lpU2 = st->lpU2;
    __m128d ap0 = st->ap[0], ap1 = st->ap[1], ap2 = st->ap[2], ap3 = st->ap[3];
    for (int i = 0; i < count; ++i) {
      // Tiny noise keeps the recursive filters out of denormal numbers.
      seedL = NoiseStep(seedL);
      seedR = NoiseStep(seedR);
      const __m128d r =
          _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(seedR), static_cast<int32_t>(seedL)));
      const __m128d x = _mm_add_pd(_mm_set_pd(inR[i], inL[i]), _mm_mul_pd(noiseScale, r));

      // Input high-pass, two one-pole stages: e = x - s, s += e*kHP.
      const __m128d e = _mm_sub_pd(x, hp1);
      hp1 = _mm_add_pd(hp1, _mm_mul_pd(e, c.kHP));
      const __m128d e2 = _mm_sub_pd(e, hp2);
      hp2 = _mm_add_pd(hp2, _mm_mul_pd(e2, c.kHP));

      // Input low-pass, two two-pole sections.
      const __m128d y = Section(e2, c.lpG, c.lpT, c.lpR, lpY1, lpY2);
      const __m128d u = Section(y, c.lpG, c.lpT, c.lpR, lpU1, lpU2);

      // Allpass stages v = c*in + s, s = c*v - in; chain A gives A, chain B gives B.
      const __m128d va = _mm_add_pd(_mm_mul_pd(a0, u), ap0);
      ap0 = _mm_sub_pd(_mm_mul_pd(a0, va), u);
      const __m128d A = _mm_add_pd(_mm_mul_pd(a1, va), ap1);
      ap1 = _mm_sub_pd(_mm_mul_pd(a1, A), va);
      const __m128d vb = _mm_add_pd(_mm_mul_pd(b0, u), ap2);
      ap2 = _mm_sub_pd(_mm_mul_pd(b0, vb), u);
      const __m128d B = _mm_add_pd(_mm_mul_pd(b1, vb), ap3);
      ap3 = _mm_sub_pd(_mm_mul_pd(b1, B), vb);
      bufA[i] = A;
      bufP[i] = _mm_add_pd(_mm_mul_pd(A, A), _mm_mul_pd(B, B));  // detector power
    }
    st->hp1 = hp1;
    st->hp2 = hp2;
    st->lpY1 = lpY1;
    st->lpY2 = lpY2;
    st->lpU1 = lpU1;
    st->lpU2 = lpU2;
    st->ap[0] = ap0;
    st->ap[1] = ap1;
    st->ap[2] = ap2;
    st->ap[3] = ap3;
  }

  // Pass 2: peak hold and release, law, gain window, look-ahead.
  {
    StereoWindow* wa = &st->win[st->active];
    __m128d* ringA = st->winRing[st->active];
    StereoWindow* wb = &st->win[1 - st->active];
    __m128d* ringB = st->winRing[1 - st->active];
    const uint32_t tapA = st->tap[st->active];
    const uint32_t tapB = st->tap[1 - st->active];
    const double fadeStep = 1.0 / st->fadeLength;
    __m128d relY1[3], relY2[3];
    for (int s = 0; s < 3; ++s) {
      relY1[s] = st->relY1[s];
      relY2[s] = st->relY2[s];
    }
    __m128d relLast = st->relLast, hold = st->hold, latestGain = st->latestGain;
    uint32_t n = st->n;
    for (int i = 0; i < count; ++i, ++n) {
      const __m128d p = bufP[i];
      // Peak hold: a new peak is held for the window length, then glides to p*PR.
      const __m128d peak = _mm_cmpgt_pd(p, relLast);
      if (_mm_movemask_pd(peak)) {
        for (int s = 0; s < 3; ++s) {
          relY1[s] = Blend(peak, p, relY1[s]);
          relY2[s] = Blend(peak, p, relY2[s]);
        }
        hold = Blend(peak, c.holdLength, hold);
      }
      __m128d h = _mm_sub_pd(hold, one);
      __m128d q = relY1[2];
      const __m128d run = _mm_cmpeq_pd(h, zero);
      const int runMask = _mm_movemask_pd(run);
      if (runMask == 3) {
        // Both lanes release: three sections y = g*x - t*y1 - r*y2 in cascade.
        __m128d v = _mm_mul_pd(p, c.pr);
        for (int s = 0; s < 3; ++s) v = Section(v, c.relG, c.relT, c.relR, relY1[s], relY2[s]);
        q = v;
        h = one;
      } else if (runMask) {
        __m128d v = _mm_mul_pd(p, c.pr);
        for (int s = 0; s < 3; ++s) {
          const __m128d o = _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(c.relG, v), _mm_mul_pd(c.relT, relY1[s])),
                                       _mm_mul_pd(c.relR, relY2[s]));
          relY2[s] = Blend(run, relY1[s], relY2[s]);
          relY1[s] = Blend(run, o, relY1[s]);
          v = o;
        }
        q = Blend(run, v, q);
        h = Blend(run, one, h);
      }
      hold = h;
      relLast = q;

      // Compression law: soft G = V/sqrt(q + T^2); hard G = V/sqrt(max(q, T^2)),
      // read back P samples later.
      __m128d gSoft = zero, gHardA = zero, gHardB = zero;
      if (kLaw != 1) gSoft = _mm_div_pd(c.v, _mm_sqrt_pd(_mm_add_pd(q, c.t2)));
      if (kLaw != 0) {
        st->gainRing[n & kCmprRingMask] = _mm_div_pd(c.v, _mm_sqrt_pd(_mm_max_pd(q, c.t2)));
        gHardA = st->gainRing[(n - tapA) & kCmprRingMask];
        if (kFade) gHardB = st->gainRing[(n - tapB) & kCmprRingMask];
      }
      __m128d gA, gB = zero;
      if (kLaw == 0) {
        gA = gSoft;
        if (kFade) gB = gSoft;
      } else if (kLaw == 1) {
        gA = gHardA;
        if (kFade) gB = gHardB;
      } else {
        gA = _mm_add_pd(gSoft, _mm_mul_pd(c.hard, _mm_sub_pd(gHardA, gSoft)));
        if (kFade) gB = _mm_add_pd(gSoft, _mm_mul_pd(c.hard, _mm_sub_pd(gHardB, gSoft)));
      }

      // Gain smoothing and look-ahead: w = gs * A[n - P].
      st->signalRing[n & kCmprRingMask] = bufA[i];
      __m128d gs = RunWindow(wa, ringA, gA, n);
      __m128d w = _mm_mul_pd(gs, st->signalRing[(n - tapA) & kCmprRingMask]);
      if (kFade) {
        // The incoming window and tap take over linearly.
        const __m128d f = _mm_set1_pd(st->fadePos * fadeStep);
        const __m128d gsB = RunWindow(wb, ringB, gB, n);
        const __m128d wB = _mm_mul_pd(gsB, st->signalRing[(n - tapB) & kCmprRingMask]);
        gs = _mm_add_pd(gs, _mm_mul_pd(f, _mm_sub_pd(gsB, gs)));
        w = _mm_add_pd(w, _mm_mul_pd(f, _mm_sub_pd(wB, w)));
        ++st->fadePos;
      }
      bufGs[i] = latestGain = gs;
      bufW[i] = w;
    }
    for (int s = 0; s < 3; ++s) {
      st->relY1[s] = relY1[s];
      st->relY2[s] = relY2[s];
    }
    st->relLast = relLast;
    st->hold = hold;
    st->n = n;
    st->latestGain = latestGain;
  }

  // Pass 3: wah. The cutoff moves from "Wah F min" towards "Wah F max" as the
  // gain falls; kept within 0 ... 1, where the sections are stable.
  {
    __m128d wahY1 = st->wahY1, wahY2 = st->wahY2, wahZ1 = st->wahZ1, wahZ2 = st->wahZ2;
    const __m128d tiny = _mm_set1_pd(1e-100);
    for (int i = 0; i < count; ++i) {
      const __m128d m = _mm_mul_pd(LogPd(_mm_add_pd(_mm_mul_pd(bufGs[i], c.g2), tiny)), c.posScale);
      const __m128d cut = _mm_min_pd(_mm_max_pd(_mm_add_pd(_mm_mul_pd(m, c.span), c.wMin), zero), one);
      const __m128d cc = _mm_mul_pd(cut, cut);
      // r = c^2/2 - 1.5c + 1, t = (r + 1)(c^2 - 1), g = t + 1 + r.
      const __m128d wr =
          _mm_add_pd(_mm_sub_pd(_mm_mul_pd(cc, _mm_set1_pd(0.5)), _mm_mul_pd(_mm_set1_pd(1.5), cut)), one);
      const __m128d wt = _mm_mul_pd(_mm_add_pd(wr, one), _mm_sub_pd(cc, one));
      const __m128d wg = _mm_add_pd(_mm_add_pd(wt, one), wr);
      const __m128d wy = Section(bufW[i], wg, wt, wr, wahY1, wahY2);
      const __m128d z = Section(wy, wg, wt, wr, wahZ1, wahZ2);
      alignas(16) double o[2];
      _mm_store_pd(o, z);
      outL[i] = static_cast<float>(o[0]);
      outR[i] = static_cast<float>(o[1]);
    }
    st->wahY1 = wahY1;
    st->wahY2 = wahY2;
    st->wahZ1 = wahZ1;
    st->wahZ2 = wahZ2;
  }
}

template <int kLaw>
void RunChunkLaw(CmprStereo* st, const Lanes& c, const float* inL, const float* inR, float* outL, float* outR,
                 int count, uint32_t& seedL, uint32_t& seedR) {
  if (st->fadePos != 0)
    RunChunk<kLaw, true>(st, c, inL, inR, outL, outR, count, seedL, seedR);
  else
    RunChunk<kLaw, false>(st, c, inL, inR, outL, outR, count, seedL, seedR);
}

}  // namespace

double CmprEffectiveRate(double rate) {
  if (!std::isfinite(rate) || rate <= 0.0) return 44100.0;
  return std::clamp(rate, kCmprMinRate, kCmprMaxRate);
}

uint32_t CmprLookAheadSamples(float preFadeMs, double rate) {
  const double p = std::trunc(static_cast<double>(preFadeMs) * 0.001 * CmprEffectiveRate(rate));
  return static_cast<uint32_t>(std::clamp(p, 0.0, static_cast<double>(kCmprRingSize - 1)));
}

void DesignCmprLong(CmprDesigner* scratch, const float param[kCmprParamCount], double rate,
                    const char* dumpDir, CmprLongDesign* out) {
  rate = CmprEffectiveRate(rate);
  out->rate = rate;
  out->lookAhead = CmprLookAheadSamples(param[kPreFade], rate);
  const double r = std::trunc(static_cast<double>(param[kRelease]) * 0.001 * rate);
  out->release = static_cast<uint32_t>(std::clamp(r, 0.0, 65536.0));
  std::string winPath, winOldPath;
  if (dumpDir) {
    winPath = std::string(dumpDir) + "/win.wav";
    winOldPath = std::string(dumpDir) + "/winold.wav";
  }
  DesignReleaseSmoother(&scratch->release, static_cast<int>(out->release),
                        dumpDir ? winPath.c_str() : nullptr);
  DesignGainWindow(&scratch->window, static_cast<int>(out->lookAhead),
                   dumpDir ? winOldPath.c_str() : nullptr);
  out->relT = scratch->release.t[0];
  out->relR = scratch->release.r[0];
  out->relG = scratch->release.g[0];
  out->relLength = scratch->release.length;
  for (int i = 0; i < 3; ++i) {
    out->winGain[i] = scratch->window.gain[i];
    out->winA1[i] = scratch->window.a1[i];
    out->winA2[i] = scratch->window.a2[i];
  }
  out->winComb = scratch->window.comb;
  out->winLength = scratch->window.length;
}

void InitCmprStereo(CmprStereo* st, const float param[kCmprParamCount], const CmprLongDesign& design) {
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  st->rate = design.rate;
  st->design = design;
  st->target = CoefsFor(param, design.rate);
  st->cur = st->target;
  st->settled = true;
  st->fresh = true;
  st->glide = 1.0 - std::exp(-kStep / (kGlideSeconds * design.rate));
  st->fadeLength = static_cast<uint32_t>(std::lround(kFadeSeconds * design.rate));
  st->hold = _mm_set1_pd(1.0);
  LoadWindow(&st->win[0], design);
  st->tap[0] = design.lookAhead;
  st->active = 0;
}

void SetCmprStereoParams(CmprStereo* st, const float param[kCmprParamCount]) {
  const CmprCoefs next = CoefsFor(param, st->rate);
  if (st->fresh) {
    st->cur = st->target = next;
    st->settled = true;
    return;
  }
  if (st->cur.hard == 0.0 && next.hard != 0.0 && st->target.hard == 0.0) {
    // The hard law reads its gain P samples late: fill that stretch with the
    // gain the hard law gives the present detector level.
    const __m128d g =
        _mm_div_pd(_mm_set1_pd(st->cur.v), _mm_sqrt_pd(_mm_max_pd(st->relLast, _mm_set1_pd(st->cur.t2))));
    const uint32_t span = std::max(st->tap[0], st->tap[1]);
    for (uint32_t k = 1; k <= span; ++k) st->gainRing[(st->n - k) & kCmprRingMask] = g;
  }
  st->target = next;
  st->settled = std::memcmp(&st->cur, &st->target, sizeof st->cur) == 0;
}

void ApplyCmprLongDesign(CmprStereo* st, const CmprLongDesign& d, const float param[kCmprParamCount]) {
  if (d.rate != st->rate) {
    InitCmprStereo(st, param, d);
    return;
  }
  // Release: new coefficients, the states run on.
  st->design.relT = d.relT;
  st->design.relR = d.relR;
  st->design.relG = d.relG;
  st->design.relLength = d.relLength;
  st->design.release = d.release;
  StereoWindow* cur = &st->win[st->active];
  if (static_cast<uint32_t>(d.winLength) == cur->length && d.lookAhead == st->tap[st->active]) return;
  if (st->fresh) {
    // Nothing played yet: the new window starts from silence in place.
    std::memset(static_cast<void*>(cur->y1), 0, sizeof cur->y1);
    std::memset(static_cast<void*>(cur->y2), 0, sizeof cur->y2);
    LoadWindow(cur, d);
    st->tap[st->active] = d.lookAhead;
    st->design.lookAhead = d.lookAhead;
    st->design.winLength = d.winLength;
    return;
  }
  // The incoming window starts as if its input had long been the present
  // smoothed gain; the crossfade then moves from the old path to it.
  const int b = 1 - st->active;
  StereoWindow* w = &st->win[b];
  LoadWindow(w, d);
  __m128d s = _mm_setzero_pd();
  for (int i = 0; i < 3; ++i) {
    const __m128d y = _mm_mul_pd(st->latestGain, _mm_set1_pd(w->gain[i] / (1.0 + w->a1[i] + w->a2[i])));
    w->y1[i] = w->y2[i] = y;
    s = _mm_add_pd(s, y);
  }
  for (uint32_t k = 1; k <= w->length; ++k) st->winRing[b][(st->n - k) & kCmprRingMask] = s;
  st->tap[b] = d.lookAhead;
  st->design.lookAhead = d.lookAhead;
  st->design.winLength = d.winLength;
  st->fadePos = 1;
}

void ProcessCmprStereo(CmprStereo* st, const float* inL, const float* inR, float* outL, float* outR,
                       int count, CmprNoise* noise) {
  if (count <= 0) return;
  st->fresh = false;
  // One generator: the left channel takes the first count values, the right
  // the next count.
  uint32_t seedL = noise->seed;
  uint32_t seedR = seedL;
  for (int i = 0; i < count; ++i) seedR = NoiseStep(seedR);

  Lanes c;
  c.relG = _mm_set1_pd(st->design.relG);
  c.relT = _mm_set1_pd(st->design.relT);
  c.relR = _mm_set1_pd(st->design.relR);
  for (int done = 0; done < count;) {
    int len = std::min(kStep, count - done);
    if (!st->settled) st->settled = GlideStep(st);
    if (st->fadePos != 0) {
      // A crossfade ends on a chunk boundary: then the incoming path is the
      // one in use.
      const uint32_t left = st->fadeLength - st->fadePos;
      if (left == 0) {
        st->active = 1 - st->active;
        st->fadePos = 0;
      } else {
        len = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(len), left));
      }
    }
    const CmprCoefs& k = st->cur;
    c.kHP = _mm_set1_pd(k.kHP);
    const double o = k.lpO;
    const double lpR = o * o / 2.0 - 1.5 * o + 1.0;
    const double lpT = (lpR + 1.0) * (o * o - 1.0);
    c.lpR = _mm_set1_pd(lpR);
    c.lpT = _mm_set1_pd(lpT);
    c.lpG = _mm_set1_pd(lpT + 1.0 + lpR);
    c.t2 = _mm_set1_pd(k.t2);
    c.pr = _mm_set1_pd(k.pr);
    c.v = _mm_set1_pd(k.v);
    c.g2 = _mm_set1_pd(k.g2);
    c.posScale = _mm_set1_pd(k.posScale);
    c.wMin = _mm_set1_pd(k.wMin);
    c.span = _mm_set1_pd(k.span);
    c.hard = _mm_set1_pd(k.hard);
    const StereoWindow& hw = st->win[st->fadePos != 0 ? 1 - st->active : st->active];
    c.holdLength = _mm_set1_pd(static_cast<double>(hw.length));
    const float* l = inL + done;
    const float* r = inR + done;
    float* ol = outL + done;
    float* orr = outR + done;
    if (k.hard == 0.0)
      RunChunkLaw<0>(st, c, l, r, ol, orr, len, seedL, seedR);
    else if (k.hard == 1.0)
      RunChunkLaw<1>(st, c, l, r, ol, orr, len, seedL, seedR);
    else
      RunChunkLaw<2>(st, c, l, r, ol, orr, len, seedL, seedR);
    done += len;
  }
  if (st->fadePos != 0 && st->fadePos >= st->fadeLength) {
    st->active = 1 - st->active;
    st->fadePos = 0;
  }
  noise->seed = seedR;
}

double CmprStereoReduction(const CmprStereo* st) {
  alignas(16) double g[2];
  _mm_store_pd(g, st->latestGain);
  const double factor = g[0] * st->cur.g2;
  if (!(factor < 1.0)) return 0.0;
  return factor > 0.0 ? 1.0 - factor : 1.0;
}

}  // namespace obelune
