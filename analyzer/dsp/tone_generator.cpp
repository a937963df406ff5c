#include "analyzer/dsp/tone_generator.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "analyzer/core/alloc_log.h"
#include "analyzer/dsp/resampler.h"

namespace tsc {
namespace {

// Four-term window shared with the resampler: 0 at m = 0, 1 at the centre.
constexpr long double kWinA0 = 0.3398058253L;
constexpr long double kWinA1 = -0.4824029127L;
constexpr long double kWinA2 = 0.1601941748L;
constexpr long double kWinA3 = -0.01759708739L;

constexpr double kBasePeriodSamples = 1600.0;  // cell 0: 44100 / 1600 = 27.5625 Hz
constexpr double kLoudnessPeriod = 500.0;      // 88.2 Hz: faster voices are scaled down

bool DiagnosticsEnabled() {
  const char* v = std::getenv("TSC_DIAGNOSTICS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Appends one little-endian float.
void PutFloatLE(std::FILE* f, float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                        static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  std::fwrite(b, 1, 4, f);
}

// "pcaprx_win": the 1024-point window w = s3^2 with s1 = sin(pi i / 1024),
// s2 = sin(pi/2 s1^2), s3 = sin(pi/2 s2^2), paired with the sum of its
// half-overlapped copies (which is 1), then 1024 zero pairs.
void WriteWindowDiagnostics() {
  std::FILE* f = std::fopen("pcaprx_win", "wb");
  if (f == nullptr) return;
  const double kPi = 3.14159265358979323846;
  double w[1024];
  for (int i = 0; i < 1024; ++i) {
    double s1 = std::sin(kPi * i / 1024.0);
    double s2 = std::sin(kPi / 2 * s1 * s1);
    double s3 = std::sin(kPi / 2 * s2 * s2);
    w[i] = s3 * s3;
  }
  for (int i = 0; i < 1024; ++i) {
    PutFloatLE(f, static_cast<float>(w[i]));
    PutFloatLE(f, static_cast<float>(w[i] + w[(i + 512) % 1024]));
  }
  for (int i = 0; i < 2048; ++i) PutFloatLE(f, 0.0f);
  std::fclose(f);
}

// The start-up resampler designs (2:1, 1:2, 1:2). Nothing uses them; each
// rewrites "rsmpf.raw", so the file of the last design remains. The designs
// switch the thread to flush-to-zero; the caller's mode is restored.
void WriteResamplerDiagnostics() {
  void* block = LoggedAlloc(sizeof(ResamplerState));
  if (block == nullptr) return;
  ResamplerState* r = static_cast<ResamplerState*>(block);
  std::memset(r, 0, sizeof(ResamplerState));
  const unsigned savedCsr = _mm_getcsr();
  DesignResampler(r, 2, 1);
  DesignResampler(r, 1, 2);
  DesignResampler(r, 1, 2);
  _mm_setcsr(savedCsr);
  LoggedFree(block);
}

}  // namespace

void BuildGrainTable(PulseVoiceBank* bank) {
  double* t = bank->grain;
  const long double kPiL = 3.141592653589793238462643383279502884L;
  // Window over the whole table.
  for (int m = 0; m < kGrainTableSize; ++m) {
    long double th = kPiL * m / kGrainCentre;
    t[m] = static_cast<double>(kWinA0 + kWinA1 * std::cos(th) + kWinA2 * std::cos(2 * th) +
                               kWinA3 * std::cos(3 * th));
  }
  // Times sinc(8 pi k / centre) on both sides; the centre keeps 1.
  for (int k = 1; k < kGrainCentre; ++k) {
    long double x = kPiL * 8 * k / kGrainCentre;
    double u = static_cast<double>(std::sin(x) / x);
    t[kGrainCentre + k] *= u;
    t[kGrainCentre - k] *= u;
  }
}

bool GrainTableBuilt(const PulseVoiceBank* bank) { return bank->grain[kGrainCentre] >= 0.1; }

int32_t VoicePeriodSteps(float cell) {
  double p = kBasePeriodSamples * std::exp(std::log(2.0) * (-static_cast<double>(cell) / 120.0));
  double steps = std::trunc(p * kGrainStepsPerSample + 0.5);
  // Keep the period positive and phase + one sample step within 32 bits,
  // whatever the cell.
  constexpr int32_t kMaxPeriod = std::numeric_limits<int32_t>::max() - kGrainStepsPerSample;
  if (!(steps >= 1.0)) return 1;
  if (steps > kMaxPeriod) return kMaxPeriod;
  return static_cast<int32_t>(steps);
}

void SetVoices(PulseVoiceBank* bank, const float amplitudes[kToneVoices],
               const float cells[kToneVoices]) {
  if (!GrainTableBuilt(bank)) BuildGrainTable(bank);
  for (int v = 0; v < kToneVoices; ++v) {
    double p = kBasePeriodSamples * std::exp(std::log(2.0) * (-static_cast<double>(cells[v]) / 120.0));
    bank->period[v] = VoicePeriodSteps(cells[v]);
    // Denser pulse trains (above 88.2 Hz) are scaled by sqrt(P / 500) to keep
    // their loudness in check.
    double pl = p > kLoudnessPeriod ? kLoudnessPeriod : p;
    bank->targetAmplitude[v] = static_cast<float>(amplitudes[v] * std::sqrt(pl / kLoudnessPeriod));
    bank->cell[v] = cells[v];
  }
}

float RenderVoiceSample(PulseVoiceBank* bank) {
  double sum = 0.0;
  for (int v = 0; v < kToneVoices; ++v) {
    const int32_t period = bank->period[v];
    if (period <= 0) continue;  // never set: silent, phase stays put
    int32_t i = bank->phase[v] + kGrainStepsPerSample;
    if (i >= period) {
      // New period: take the new amplitude; this sample stays silent.
      i -= period;
      bank->currentAmplitude[v] = bank->targetAmplitude[v];
    } else if (i >= 0 && i < kGrainTableSize && bank->currentAmplitude[v] != 0.0f) {
      sum += bank->currentAmplitude[v] * bank->grain[i];
    }
    bank->phase[v] = i;
  }
  return static_cast<float>(sum);
}

SynthState* CreateSynthState() {
  void* block = LoggedAlloc(sizeof(SynthState));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(SynthState));
  SynthState* state = static_cast<SynthState*>(block);
  if (DiagnosticsEnabled()) {
    WriteWindowDiagnostics();
    WriteResamplerDiagnostics();
  }
  BuildGrainTable(&state->bank);
  return state;
}

}  // namespace tsc
