#include "plugins/Obelune_Cmpr/cmpr_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace obelune {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLn10 = 2.302585092994045684;
constexpr double kDbToLn = kLn10 / 20.0;  // k: e^(k*dB) is the amplitude factor

// Allpass coefficients of the quadrature detector: chain A, then chain B.
constexpr double kAllpassA0 = 0.57, kAllpassA1 = 0.975;
constexpr double kAllpassB0 = 0.9, kAllpassB1 = 0.995;

constexpr int kReleaseMeasure = 65536;  // impulse/step length of the release design
constexpr int kWindowMeasureMin = 4096; // shortest impulse/step length of the window design

int ClampLength(int length, int hi) { return std::clamp(length, 8, hi); }

// One step of a two-pole section y = g*x - t*y1 - r*y2.
inline double Section(double x, double g, double t, double r, double& y1, double& y2) {
  const double y = g * x - t * y1 - r * y2;
  y2 = y1;
  y1 = y;
  return y;
}

double RunRelease(ReleaseSmoother* s, double x) {
  for (int i = 0; i < 3; ++i) x = Section(x, s->g[i], s->t[i], s->r[i], s->y1[i], s->y2[i]);
  return x;
}

// One step of the gain window at ring position n.
inline double RunWindow(GainWindow* w, double x, uint32_t n) {
  double s = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double y = w->gain[i] * x - w->a1[i] * w->y1[i] - w->a2[i] * w->y2[i];
    w->y2[i] = w->y1[i];
    w->y1[i] = y;
    s += y;
  }
  w->ring[n & kCmprRingMask] = s;
  return s + w->comb * w->ring[(n - static_cast<uint32_t>(w->length)) & kCmprRingMask];
}

void ClearRelease(ReleaseSmoother* s) {
  for (int i = 0; i < 3; ++i) s->y1[i] = s->y2[i] = 0.0;
  s->last = 0.0;
  s->hold = 1;
}

void ClearWindow(GainWindow* w) {
  std::memset(w->ring, 0, sizeof w->ring);
  for (int i = 0; i < 3; ++i) w->y1[i] = w->y2[i] = 0.0;
}

// Impulse part scaled to a peak of 32760, step part to 16384 per unit.
void DumpResponses(const char* path, const std::vector<double>& impulse, const std::vector<double>& step,
                   double peak) {
  std::vector<int16_t> out;
  out.reserve(impulse.size() + step.size());
  const double scale = peak != 0.0 ? 32760.0 / peak : 0.0;
  for (double v : impulse) out.push_back(static_cast<int16_t>(v * scale));
  for (double v : step) out.push_back(static_cast<int16_t>(v * 16384.0));
  WriteDebugWav(path, out.data(), static_cast<int>(out.size()));
}

}  // namespace

void CmprDefaultParams(float out[kCmprParamCount]) {
  static const float kDefaults[kCmprParamCount] = {-40.0f, 30.0f, 2000.0f, 3500.0f, 250.0f, 3500.0f, 10.0f,
                                                   9.0f,   -2.0f, 3.0f,    0.0f,    0.0f,   0.0f};
  std::memcpy(out, kDefaults, sizeof kDefaults);
  out[kPeakRms] = 4.0f;  // created with 9, set to 4 right after: 4 is what a host first reads
}

void DesignReleaseSmoother(ReleaseSmoother* s, int length, const char* dumpPath) {
  const int n = ClampLength(length, 65536);
  if (n == s->length) return;
  s->length = n;
  const double w = 3.16 * kPi / n;
  const double r = (1.0 - 0.55 * w) * (1.0 - w) * (1.0 - w);
  const double t = (r + 1.0) * (w * w - 1.0);
  const double g = t + 1.0 + r;  // unity gain at 0 Hz
  for (int i = 0; i < 3; ++i) {
    s->t[i] = t;
    s->r[i] = r;
    s->g[i] = g;
    s->y1[i] = s->y2[i] = 0.0;
  }
  // Measure the impulse response to normalise the gain.
  std::vector<double> impulse, step;
  if (dumpPath) {
    impulse.reserve(kReleaseMeasure);
    step.reserve(kReleaseMeasure);
  }
  double sum = 0.0, peak = 0.0;
  for (int i = 0; i < kReleaseMeasure; ++i) {
    const double y = RunRelease(s, i == 0 ? 1.0 : 0.0);
    sum += y;
    peak = std::max(peak, y);
    if (dumpPath) impulse.push_back(y);
  }
  for (int i = 0; i < 3; ++i) s->g[i] /= sum;
  s->hold = 1;
  if (dumpPath) {
    for (int i = 0; i < kReleaseMeasure; ++i) step.push_back(RunRelease(s, 1.0));
    DumpResponses(dumpPath, impulse, step, peak);
  }
  for (int i = 0; i < 3; ++i) s->y1[i] = s->y2[i] = 0.0;
}

void DesignGainWindow(GainWindow* w, int length, const char* dumpPath) {
  const int n = ClampLength(length, static_cast<int>(kCmprRingSize) - 1);
  if (n == w->length) return;
  w->length = n;
  const double theta = kPi / n;
  const double rho = std::exp(std::log(0.75) / n);  // rho^N = 0.75
  w->comb = 0.75;
  const double gains[3] = {std::sin(theta) * rho, -std::sin(3.0 * theta) * rho * 0.43333333333333335,
                           std::sin(5.0 * theta) * rho * 3.0 / 50.0};
  for (int i = 0; i < 3; ++i) {
    const double harmonic = 2 * i + 1;
    w->gain[i] = gains[i];
    w->a1[i] = -2.0 * std::cos(harmonic * theta) * rho;
    w->a2[i] = rho * rho;
  }
  ClearWindow(w);
  // The response is N samples long: measure over at least that many.
  const int measure = std::max(kWindowMeasureMin, n);
  std::vector<double> impulse, step;
  if (dumpPath) {
    impulse.reserve(measure);
    step.reserve(measure);
  }
  double sum = 0.0, peak = 0.0;
  uint32_t pos = 0;
  for (int i = 0; i < measure; ++i, ++pos) {
    const double y = RunWindow(w, i == 0 ? 1.0 : 0.0, pos);
    sum += y;
    peak = std::max(peak, y);
    if (dumpPath) impulse.push_back(y);
  }
  for (int i = 0; i < 3; ++i) w->gain[i] /= sum;
  if (dumpPath) {
    for (int i = 0; i < measure; ++i, ++pos) step.push_back(RunWindow(w, 1.0, pos));
    DumpResponses(dumpPath, impulse, step, peak);
  }
  ClearWindow(w);
}

void WriteDebugWav(const char* path, const int16_t* samples, int count) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  unsigned char h[44];
  auto put32 = [&h](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto put16 = [&h](int at, uint16_t v) {
    h[at] = static_cast<unsigned char>(v);
    h[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  const uint32_t bytes = 2u * static_cast<uint32_t>(count);
  std::memcpy(h, "RIFF", 4);
  put32(4, bytes + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 1);  // mono
  put32(24, 44100);
  put32(28, 88200);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(40, bytes);
  std::fwrite(h, 1, sizeof h, f);
  for (int i = 0; i < count; ++i) {
    unsigned char b[2] = {static_cast<unsigned char>(samples[i]),
                          static_cast<unsigned char>(static_cast<uint16_t>(samples[i]) >> 8)};
    std::fwrite(b, 1, 2, f);
  }
  std::fclose(f);
}

void ResetCmprChannel(CmprChannel* ch, const float param[kCmprParamCount], double sampleRate,
                      const char* dumpDir) {
  ch->enabled = false;
  std::memcpy(ch->param, param, sizeof ch->param);
  const double rate = (std::isfinite(sampleRate) && sampleRate > 0.0) ? std::min(sampleRate, kCmprMaxRate) : 44100.0;
  ch->sampleRate = rate;

  const double T = param[kTreshold];
  const double vol = param[kOutVol];
  const double ov = param[kPeakRmsOvldEn];

  ch->kHP = param[kInHiPassF] / rate;
  ch->g2 = std::exp(kDbToLn * (T - vol + ov));
  ch->wMin = std::min(4.0 * param[kWahFMin] / rate, 1.0);
  ch->wMax = std::min(4.0 * param[kWahFMax] / rate, 1.0);
  ch->span = ch->wMax - ch->wMin;

  // Input low-pass sections, unity gain at 0 Hz.
  const double o = std::min(4.0 * param[kInLowPassF] / rate, 1.0);
  ch->lpR = o * o / 2.0 - 1.5 * o + 1.0;
  ch->lpT = (ch->lpR + 1.0) * (o * o - 1.0);
  ch->lpG = ch->lpT + 1.0 + ch->lpR;
  ch->outHP = param[kOutHiPassF] / rate;

  // m = ln(gain) / (k*T): 0 without compression, 1 once the gain fell by |T| dB.
  // At T = 0 the scale is undefined and the wah stays at "Wah F min".
  ch->posScale = T != 0.0 ? 20.0 / (kLn10 * T) : 0.0;

  // Detector: redesign only when its inputs changed.
  const double snap[9] = {T, param[kPeakRms], ov, 100.0, vol - ov, param[kPreFade], param[kRelease], 0.0, rate};
  for (double& a : ch->ap) a = 0.0;
  std::memset(ch->signalRing, 0, sizeof ch->signalRing);
  std::memset(ch->gainRing, 0, sizeof ch->gainRing);
  ch->latestGain = ch->latestOut = 0.0;
  if (!ch->designed || std::memcmp(snap, ch->snapshot, sizeof snap) != 0) {
    std::memcpy(ch->snapshot, snap, sizeof snap);
    ch->designed = true;
    ch->t2 = std::exp(2.0 * kDbToLn * T);
    ch->pr = std::exp(2.0 * kDbToLn * param[kPeakRms]);
    ch->v = std::exp(kDbToLn * (vol - ov));
    const double p = std::trunc(static_cast<double>(param[kPreFade]) * 0.001 * rate);
    const double r = std::trunc(static_cast<double>(param[kRelease]) * 0.001 * rate);
    ch->lookAhead = static_cast<uint32_t>(std::clamp(p, 0.0, static_cast<double>(kCmprRingSize - 1)));
    ch->release = static_cast<uint32_t>(std::clamp(r, 0.0, 65536.0));
    std::string winPath, winOldPath;
    if (dumpDir) {
      winPath = std::string(dumpDir) + "/win.wav";
      winOldPath = std::string(dumpDir) + "/winold.wav";
    }
    DesignReleaseSmoother(&ch->smoother, static_cast<int>(ch->release), dumpDir ? winPath.c_str() : nullptr);
    DesignGainWindow(&ch->window, static_cast<int>(ch->lookAhead), dumpDir ? winOldPath.c_str() : nullptr);
  }
  ClearRelease(&ch->smoother);
  ClearWindow(&ch->window);

  ch->auxMode = static_cast<int>(std::trunc(param[kAuxChnl] + 0.01));
  ch->hp1 = ch->hp2 = 0.0;
  ch->lpY1 = ch->lpY2 = ch->lpU1 = ch->lpU2 = 0.0;
  ch->wahY1 = ch->wahY2 = ch->wahZ1 = ch->wahZ2 = 0.0;
  ch->n = 0;
  ch->enabled = true;
}

bool ProcessCmprChannel(CmprChannel* ch, const float* in, float* out, int count, CmprNoise* noise) {
  if (count <= 0) return ch->enabled;
  if (!ch->enabled) {
    std::memset(out, 0, sizeof(float) * static_cast<size_t>(count));
    return false;
  }
  const bool hard = ch->param[kCmprMode] >= 0.5f;
  const uint32_t P = ch->lookAhead;
  ReleaseSmoother* sm = &ch->smoother;
  GainWindow* win = &ch->window;
  const double kHP = ch->kHP, lpG = ch->lpG, lpT = ch->lpT, lpR = ch->lpR;
  uint32_t seed = noise->seed;
  uint32_t n = ch->n;

  for (int i = 0; i < count; ++i, ++n) {
    // Tiny noise keeps the recursive filters out of denormal numbers.
    seed = seed * 3421437u + 2531011u;
    const double x = in[i] + 1e-30 * (static_cast<int32_t>(seed) / 2147483647.0);

    // Input high-pass, two one-pole stages.
    const double e = x - ch->hp1;
    ch->hp1 += e * kHP;
    const double e2 = e - ch->hp2;
    ch->hp2 += e2 * kHP;

    // Input low-pass, two two-pole sections.
    const double y = Section(e2, lpG, lpT, lpR, ch->lpY1, ch->lpY2);
    const double u = Section(y, lpG, lpT, lpR, ch->lpU1, ch->lpU2);

    // Quadrature detector: two allpass chains, stage v = c*in + s, s = c*v - in.
    const double va = kAllpassA0 * u + ch->ap[0];
    ch->ap[0] = kAllpassA0 * va - u;
    const double A = kAllpassA1 * va + ch->ap[1];
    ch->ap[1] = kAllpassA1 * A - va;
    const double vb = kAllpassB0 * u + ch->ap[2];
    ch->ap[2] = kAllpassB0 * vb - u;
    const double B = kAllpassB1 * vb + ch->ap[3];
    ch->ap[3] = kAllpassB1 * B - vb;
    const double p = A * A + B * B;

    // Peak hold: a new peak is held for the window length, then glides to p*PR.
    if (p > sm->last) {
      for (int s = 0; s < 3; ++s) sm->y1[s] = sm->y2[s] = p;
      sm->hold = win->length;
    }
    int h = sm->hold - 1;
    double q = sm->y1[2];
    if (h == 0) {
      q = RunRelease(sm, p * ch->pr);
      h = 1;
    }
    sm->hold = h;
    sm->last = q;

    // Compression law.
    double d, G;
    if (!hard) {
      d = std::sqrt(q + ch->t2);
      G = ch->v / d;
    } else {
      d = std::sqrt(std::max(q, ch->t2));
      ch->gainRing[n & kCmprRingMask] = ch->v / d;
      G = ch->gainRing[(n - P) & kCmprRingMask];
    }

    // Gain smoothing and look-ahead.
    const double gs = RunWindow(win, G, n);
    ch->signalRing[n & kCmprRingMask] = A;
    const double w = gs * ch->signalRing[(n - P) & kCmprRingMask];
    ch->latestGain = gs;
    ch->latestOut = w;

    // Wah: the cutoff moves from "Wah F min" towards "Wah F max" as the gain
    // falls; kept within 0 ... 1, where the sections are stable.
    const double m = std::log(gs * ch->g2 + 1e-100) * ch->posScale;
    const double c = std::clamp(m * ch->span + ch->wMin, 0.0, 1.0);
    const double wr = c * c / 2.0 - 1.5 * c + 1.0;
    const double wt = (wr + 1.0) * (c * c - 1.0);
    const double wg = wt + 1.0 + wr;
    const double wy = Section(w, wg, wt, wr, ch->wahY1, ch->wahY2);
    const double z = Section(wy, wg, wt, wr, ch->wahZ1, ch->wahZ2);

    // The aux signal (by aux mode) is replaced by z before it leaves: the
    // channel's output is always the wah output.
    out[i] = static_cast<float>(z);
  }
  noise->seed = seed;
  ch->n = n;
  return true;
}

}  // namespace obelune
