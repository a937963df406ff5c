// The playback callback on one 1024-frame buffer, in note mode (grain table
// built) and in source mode. The buffer period is 1024 / 44100 s = 23.2 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analyzer/audio/playback_internal.h"
#include "analyzer/dsp/tone_generator.h"

namespace {

struct BenchInput {
  std::vector<tsc::ColumnSummary> summary;
  std::vector<float> source;
  BenchInput() : summary(20000), source(20000 * 256) {
    for (size_t c = 0; c < summary.size(); ++c) summary[c].position = static_cast<int32_t>(256 * c);
    for (size_t i = 0; i < source.size(); ++i) source[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  }
  tsc::LoadedInput View() {
    tsc::LoadedInput in;
    in.summary = summary.data();
    in.summaryCount = static_cast<int32_t>(summary.size());
    in.source = source.data();
    in.sourceCount = static_cast<int64_t>(source.size());
    return in;
  }
};

void BM_PlaybackCallback(benchmark::State& state) {
  const bool note = state.range(0) == 2;
  static BenchInput input;
  static tsc::SynthState* synth = [] {
    auto* s = new tsc::SynthState();
    tsc::BuildGrainTable(&s->bank);
    return s;
  }();
  tsc::PlayState st;
  st.synth = synth;
  st.noteCell.store(450);
  std::vector<float> out(tsc::kPlaybackFramesPerBuffer * 2);
  int64_t buffers = 0;
  for (auto _ : state) {
    // Restart now and then so that source playback never runs off the end.
    if (buffers++ % 4096 == 0) {
      if (note) {
        tsc::PrepareNotePlayback(&st, input.View(), 100, 0);
      } else {
        tsc::PrepareSourcePlayback(&st, input.View(), 100, 0, 1.0f, tsc::PlaybackSelection{});
      }
    }
    tsc::PlaybackCallback(nullptr, out.data(), tsc::kPlaybackFramesPerBuffer, nullptr, 0, &st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(note ? "note" : "source");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tsc::kPlaybackFramesPerBuffer));
}
BENCHMARK(BM_PlaybackCallback)->Arg(1)->Arg(2);

}  // namespace

namespace {

// The loop mode's stretcher on one 1024-frame buffer at a speed of Arg
// percent (pitch kept), looping 2 s of a tone. Compare with the 23.2 ms
// buffer period.
void BM_LoopPlaybackRender(benchmark::State& state) {
  tsc::LoopPlayer* p = tsc::CreateLoopPlayer();
  if (p == nullptr) {
    state.SkipWithError("no loop player");
    return;
  }
  std::vector<float> source(44100 * 4);
  for (size_t i = 0; i < source.size(); ++i)
    source[i] =
        0.3f * std::sin(0.0627f * static_cast<float>(i)) + 0.2f * std::sin(0.0941f * static_cast<float>(i));
  tsc::SetLoopSpeed(p, static_cast<int32_t>(state.range(0)));
  tsc::StartLoopPlayer(p, source.data(), static_cast<int64_t>(source.size()), 44100, 3 * 44100, true);
  std::vector<float> out(1024);
  for (auto _ : state) {
    tsc::RenderLoopPlayer(p, out.data(), 1024);
    benchmark::DoNotOptimize(out.data());
  }
  tsc::DestroyLoopPlayer(p);
}
BENCHMARK(BM_LoopPlaybackRender)->Arg(100)->Arg(50)->Arg(25)->Unit(benchmark::kMicrosecond);

}  // namespace
