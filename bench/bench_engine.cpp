// Benchmarks of the note analysis engine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "analyzer/dsp/denormals.h"
#include "analyzer/engine/engine_internal.h"
#include "bench/chord_signal.h"

namespace {

constexpr double kRate = 44100.0;

// Folder holding "notePatz" and "hrmDet.bin" for the benchmarks; computed on
// the first run and reused by later ones.
std::filesystem::path BenchDataDir() {
  const auto dir = std::filesystem::temp_directory_path() / "tsc-bench-engine-data";
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<float> ChordSignal() { return tsc::bench::ChordSignal(10.0); }

void BM_AnalyseSample(benchmark::State& state) {
  tsc::ScopedFlushDenormals flush;
  tsc::AnalysisEngine* e = tsc::CreateAnalysisEngine(BenchDataDir());
  if (e == nullptr) {
    state.SkipWithError("engine could not be created");
    return;
  }
  const auto x = ChordSignal();
  size_t i = 0;
  int64_t samples = 0;
  for (auto _ : state) {
    // One hop per iteration: 255 cheap samples and one frame.
    for (int j = 0; j < tsc::kEngineHop; ++j) {
      benchmark::DoNotOptimize(tsc::AnalyseSample(e, x[i]));
      if (++i == x.size()) i = 0;
    }
    samples += tsc::kEngineHop;
  }
  state.SetItemsProcessed(samples);
  // Audio seconds analysed per second of CPU: the real-time factor.
  state.counters["xRealTime"] = benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate);
  // Average processor ticks per frame of each stage.
  for (int t = 0; t < tsc::kStageTimerCount; ++t) {
    const tsc::StageTimer* timer = tsc::EngineStageTimer(e, t);
    state.counters[timer->name] = static_cast<double>(tsc::StageTimerAverage(timer));
  }
  tsc::FreeAnalysisEngine(e);
}
BENCHMARK(BM_AnalyseSample)->Unit(benchmark::kMicrosecond);

// The same signal through AnalyseBlock: Arg(0) worker threads, Arg(1) frames
// per batch; items are input samples, as in BM_AnalyseSample.
void BM_AnalyseBlock(benchmark::State& state) {
  tsc::ScopedFlushDenormals flush;
  tsc::AnalysisEngine* e = tsc::CreateAnalysisEngine(BenchDataDir());
  if (e == nullptr) {
    state.SkipWithError("engine could not be created");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  tsc::ConfigureEngineBatch(e, batch, threads, 0);
  const auto x = ChordSignal();
  // Four batches of hops per iteration, as the job driver hands them over.
  const size_t perIteration = 4 * static_cast<size_t>(batch) * tsc::kEngineHop;
  size_t i = 0;
  int64_t samples = 0;
  for (auto _ : state) {
    size_t left = perIteration;
    while (left > 0) {
      const size_t n = std::min(left, x.size() - i);
      benchmark::DoNotOptimize(tsc::AnalyseBlock(e, x.data() + i, static_cast<int>(n), nullptr, nullptr));
      i += n;
      if (i == x.size()) i = 0;
      left -= n;
    }
    samples += static_cast<int64_t>(perIteration);
  }
  state.SetItemsProcessed(samples);
  state.counters["xRealTime"] = benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate);
  // Average processor ticks per frame of each stage, summed over the workers.
  for (int t = 0; t < tsc::kStageTimerCount; ++t) {
    const tsc::StageTimer* timer = tsc::EngineStageTimer(e, t);
    state.counters[timer->name] = static_cast<double>(tsc::StageTimerAverage(timer));
  }
  tsc::FreeAnalysisEngine(e);
}
// One thread: CPU time, comparable with BM_AnalyseSample.
BENCHMARK(BM_AnalyseBlock)
    ->ArgNames({"threads", "batch"})
    ->Args({1, 16})
    ->Args({1, 8})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
// Several threads: wall time.
BENCHMARK(BM_AnalyseBlock)
    ->ArgNames({"threads", "batch"})
    ->Args({2, 16})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_DetectNotes(benchmark::State& state) {
  tsc::ScopedFlushDenormals flush;
  tsc::AnalysisEngine* e = tsc::CreateAnalysisEngine(BenchDataDir());
  if (e == nullptr) {
    state.SkipWithError("engine could not be created");
    return;
  }
  const auto x = ChordSignal();
  for (int i = 0; i < 44100; ++i) tsc::AnalyseSample(e, x[i]);
  float out[tsc::kNoteCount], low[tsc::kNoteCount];
  const bool plain = state.range(0) == 0;
  for (auto _ : state) {
    if (plain) {
      tsc::DetectNotes(e, out, low);
    } else {
      tsc::DetectNotesFast(e, out);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(plain ? "plain PatA+PatB" : "packed sums");
  tsc::FreeAnalysisEngine(e);
}
BENCHMARK(BM_DetectNotes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BuildNotePatterns(benchmark::State& state) {
  std::vector<float> patterns(static_cast<size_t>(tsc::kPatternNotes) * tsc::kPatternBins);
  std::vector<int32_t> lengths(tsc::kPatternNotes);
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tsc::ComputeNotePatterns(patterns.data(), lengths.data(), 44100.0f, threads, nullptr);
    benchmark::DoNotOptimize(patterns.data());
  }
}
BENCHMARK(BM_BuildNotePatterns)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_DetectorData(benchmark::State& state) {
  tsc::StftFramer framer;
  if (tsc::FramerInit(&framer, tsc::kEngineHop, 2048, 4096, 4096) != 1) {
    state.SkipWithError("framer");
    return;
  }
  std::vector<unsigned char> data(sizeof(tsc::DetectorData));
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tsc::ComputeDetectorData(reinterpret_cast<tsc::DetectorData*>(data.data()), 44100.0f, framer.window, threads,
                             nullptr);
    benchmark::DoNotOptimize(data.data());
  }
  tsc::FramerFree(&framer);
}
BENCHMARK(BM_DetectorData)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
