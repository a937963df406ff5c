// voxsynth engine: 16 held notes, program 0, blocks of 512 frames at
// 44100 Hz, stereo. Items are output frames; the target is one second of
// audio (44100 frames) in at most 20 ms of CPU.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include "plugins/voxsynth/synth_engine.h"

namespace {

void BM_VoxsynthRender(benchmark::State& state) {
  const unsigned savedCsr = _mm_getcsr();
  _mm_setcsr(savedCsr | 0x8040);  // as the plug-in does around its render call
  vox::SynthEngine* e = vox::CreateSynthEngine();
  float params[vox::kNumRoomParams] = {5, 0.15f, 0.6f, 2, 0.5f, -0.28f, 0.32f, 0.35f, -0.3f, 0.8f, 6.7f};
  vox::HarmonicProgram programs[vox::kNumPrograms];
  vox::FillPresetPrograms(programs);
  vox::PublishSettings(e, params, programs[0].amp, 44100.0);
  for (int k = 0; k < vox::kNumVoices; ++k)
    vox::QueueMidiEvent(&e->queue, vox::MidiEvent{{0x90, static_cast<uint8_t>(48 + k), 100, 0}, 0});
  constexpr uint32_t kBlock = 512;
  std::vector<float> left(kBlock), right(kBlock);
  vox::RenderBlock(e, left.data(), right.data(), kBlock);
  for (auto _ : state) {
    vox::RenderBlock(e, left.data(), right.data(), kBlock);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  vox::DestroySynthEngine(e);
  _mm_setcsr(savedCsr);
}
BENCHMARK(BM_VoxsynthRender);

}  // namespace
