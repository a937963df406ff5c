// Plain references of the engine's vector kernels: one value at a time, in
// the order each kernel's definition gives, with no vector instructions.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "analyzer/engine/engine_internal.h"

namespace tsc {
namespace {

// Four one-pole stages in a chain, stage i fed by stage i-1's previous
// output: v = (x, s0, s1, s2); s += (v - s) c; returns s3.
float StageStep(float (&s)[4], float x, float c) {
  const float v[4] = {x, s[0], s[1], s[2]};
  for (int i = 0; i < 4; ++i) s[i] = s[i] + (v[i] - s[i]) * c;
  return s[3];
}

// One step of four second-order sections in a chain:
// v = (x, h0, h1, h2); h = v - b s1 - a s2; s1 += h; s2 += s1.
void SectionStep(const float* a, const float* b, float* s1, float* s2, float* h, float x) {
  const float v[4] = {x, h[0], h[1], h[2]};
  for (int i = 0; i < 4; ++i) {
    h[i] = (v[i] - b[i] * s1[i]) - a[i] * s2[i];
    s1[i] = s1[i] + h[i];
    s2[i] = s2[i] + s1[i];
  }
}

}  // namespace

void SmoothSpectrumPlain(float* p, const float* coef, int bins) {
  float s[4] = {};
  for (int k = 0; k < bins; ++k) p[k] = StageStep(s, p[k], coef[k]);
  for (int k = bins - 1; k >= 0; --k) p[k] = StageStep(s, p[k], coef[k]);
}

void DetectNotesPlain(const AnalysisEngine* e, const float* p2, float* strengths) {
  for (int n = 0; n < kNoteCount; ++n) {
    double sum = 0.0;
    for (int k = 0; k < e->patternLength[n]; ++k) {
      const double pattern =
          n < e->splitNote ? static_cast<double>(e->patA[n][k]) + e->patB[n][k] : e->patA[n][k];
      sum += p2[k] * pattern;
    }
    strengths[n] = static_cast<float>(sum);
  }
}

double SumOfPlain(const float* x, int n) {
  double s = 0.0;
  for (int k = 0; k < n; ++k) s += x[k];
  return s;
}

void LoadFramePlain(const float* frame, float* X) {
  for (int j = 0; j < kEngineFft; ++j) {
    X[2 * j] = j < kEngineFrame ? frame[j] : 0.0f;
    X[2 * j + 1] = 0.0f;
  }
}

float PowerAndLevelPlain(const float* X, float* P) {
  double S = 0.0, M = 0.0;
  for (int k = 0; k < kEngineBins; ++k) {
    const double re = X[2 * k], im = X[2 * k + 1];
    P[k] = static_cast<float>(re * re + im * im);
    S += P[k];
    M = std::max(M, static_cast<double>(P[k]));
  }
  return static_cast<float>(std::sqrt(4.0 * (0.01 * M + S + 0.0001) / kEngineFft));
}

void WhitenSpectrumPlain(const float* X, const float* Ps, const float* bassGain, double t, float* Y,
                         float* P2) {
  for (int k = 0; k < kEngineBins; ++k) {
    const double g = 1.0 / std::sqrt(Ps[k] + t);
    const double re = X[2 * k] * g * bassGain[k];
    const double im = X[2 * k + 1] * g * bassGain[k];
    P2[k] = static_cast<float>(0.1 * (re * re + im * im));
    Y[2 * k] = static_cast<float>(re);
    Y[2 * k + 1] = static_cast<float>(im);
  }
  // Hermitian: Y[8192 - k] = conj Y[k]; the Nyquist bin repeats bin 4095.
  for (int k = 1; k < kEngineBins; ++k) {
    Y[2 * (kEngineFft - k)] = Y[2 * k];
    Y[2 * (kEngineFft - k) + 1] = -Y[2 * k + 1];
  }
  Y[2 * kEngineBins] = Y[2 * (kEngineBins - 1)];
  Y[2 * kEngineBins + 1] = 0.0f;
}

void StoreResynthesisPlain(const float* Y, float* frame) {
  for (int j = 0; j < kEngineFft; ++j) frame[j] = Y[2 * j] * (1.0f / 2048.0f);
}

void FlooredSpectrumPlain(const float* P2, const float* gainInv, const float* weight, float m, float* Z) {
  for (int k = 0; k < kEngineBins; ++k) {
    const float v = P2[k] * gainInv[k];
    Z[2 * k] = std::sqrt(std::sqrt(v * v * (v * v) + m * weight[k]));
    Z[2 * k + 1] = 0.0f;
  }
  for (int k = 1; k < kEngineBins; ++k) {
    Z[2 * (kEngineFft - k)] = Z[2 * k];
    Z[2 * (kEngineFft - k) + 1] = -0.0f;
  }
  Z[2 * kEngineBins] = Z[2 * (kEngineBins - 1)];
  Z[2 * kEngineBins + 1] = 0.0f;
}

float HighPassStepPlain(HighPassCascade* f, float s) {
  SectionStep(f->a, f->b, f->s1, f->s2, f->h, s);
  return f->h[3];
}

void RunStageSmootherPlain(const StageSmoother* s, float* data) {
  for (int pass = 0; pass < 2; ++pass) {
    float s1[4] = {}, s2[4] = {};
    for (int j = 0; j < s->count; ++j) {
      const int i = pass == 0 ? j : s->count - 1 - j;
      // Each stage is fed by the previous stage's s2 of the step before.
      const float v[4] = {data[i] * s->gain[i], s2[0], s2[1], s2[2]};
      for (int l = 0; l < 4; ++l) {
        const float h = (v[l] - s->b[i][l] * s1[l]) - s->a[i][l] * s2[l];
        s1[l] = s1[l] + h;
        s2[l] = s2[l] + s1[l];
      }
      data[i] = s2[3] * s->gain[i];
    }
  }
}

}  // namespace tsc
