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
