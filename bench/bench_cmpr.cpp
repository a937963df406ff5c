// Compressor engine: stereo blocks of 512 frames at 44100 Hz, default
// settings, a signal that keeps the detector and the wah moving.
// BM_CmprProcess is the path the plug-in runs (both channels in one pass);
// BM_CmprProcessReference the plain per-channel path it is checked against.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "plugins/Obelune_Cmpr/cmpr_dsp.h"
#include "plugins/Obelune_Cmpr/cmpr_stereo.h"

namespace {

constexpr int kBlock = 512;

// Two tones under a 2 Hz envelope, one second at 44100 Hz.
void BenchSignal(std::vector<float>* inL, std::vector<float>* inR) {
  inL->resize(44100);
  inR->resize(44100);
  for (size_t i = 0; i < inL->size(); ++i) {
    // env runs from 0 to 1 twice a second. The left channel is 220 Hz at peak 0.8 and the right is
    // 330 Hz at 0.6, so the channels differ.
    const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 2.0 * i / 44100.0);
    (*inL)[i] = static_cast<float>(0.8 * env * std::sin(2.0 * M_PI * 220.0 * i / 44100.0));
    (*inR)[i] = static_cast<float>(0.6 * env * std::sin(2.0 * M_PI * 330.0 * i / 44100.0));
  }
}

void BM_CmprProcess(benchmark::State& state) {
  float param[obelune::kCmprParamCount];
  obelune::CmprDefaultParams(param);
  auto designer = std::make_unique<obelune::CmprDesigner>();
  *designer = obelune::CmprDesigner{};
  obelune::CmprLongDesign design;
  // The stereo engine is set up from one design; the reference path below resets each channel
  // separately with the same parameters and rate.
  obelune::DesignCmprLong(designer.get(), param, 44100.0, nullptr, &design);
  auto engine = std::make_unique<obelune::CmprStereo>();
  obelune::InitCmprStereo(engine.get(), param, design);
  obelune::CmprNoise noise;
  std::vector<float> inL, inR;
  BenchSignal(&inL, &inR);
  std::vector<float> outL(kBlock), outR(kBlock);
  size_t pos = 0;
  for (auto _ : state) {
    // 44100 / 512 gives 86 whole blocks. At pos 44032, pos + 512 passes 44100, so playback
    // restarts and the last 68 samples are never used.
    if (pos + kBlock > inL.size()) pos = 0;
    obelune::ProcessCmprStereo(engine.get(), inL.data() + pos, inR.data() + pos, outL.data(), outR.data(),
                               kBlock, &noise);
    // DoNotOptimize keeps the outputs alive, so the processing cannot be dropped as unused.
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    pos += kBlock;
  }
  // Items are frames per channel, so items per second can be compared directly with
  // BM_CmprProcessReference.
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_CmprProcess);

void BM_CmprProcessReference(benchmark::State& state) {
  auto left = std::make_unique<obelune::CmprChannel>();
  auto right = std::make_unique<obelune::CmprChannel>();
  *left = obelune::CmprChannel{};
  *right = obelune::CmprChannel{};
  float param[obelune::kCmprParamCount];
  obelune::CmprDefaultParams(param);
  obelune::ResetCmprChannel(left.get(), param, 44100.0, nullptr);
  obelune::ResetCmprChannel(right.get(), param, 44100.0, nullptr);
  obelune::CmprNoise noise;
  std::vector<float> inL, inR;
  BenchSignal(&inL, &inR);
  std::vector<float> outL(kBlock), outR(kBlock);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + kBlock > inL.size()) pos = 0;
    // Both channels share one noise object and are processed left then right within each block.
    obelune::ProcessCmprChannel(left.get(), inL.data() + pos, outL.data(), kBlock, &noise);
    obelune::ProcessCmprChannel(right.get(), inR.data() + pos, outR.data(), kBlock, &noise);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    pos += kBlock;
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_CmprProcessReference);

}  // namespace
