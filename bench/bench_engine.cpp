// Benchmarks of the note analysis engine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "analyzer/core/denormals.h"
#include "analyzer/engine/engine_internal.h"

namespace {

constexpr double kRate = 44100.0;

// Folder holding "notePatz" and "hrmDet.bin" for the benchmarks; computed on
// the first run and reused by later ones.
std::filesystem::path BenchDataDir() {
  const auto dir = std::filesystem::temp_directory_path() / "tsc-bench-engine-data";
  std::filesystem::create_directories(dir);
  return dir;
}

// Ten seconds of chords (piano-like harmonics with decaying amplitudes) and a
// little noise, changing every half second.
std::vector<float> ChordSignal() {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const int chords[4][3] = {{48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}};  // semitones above A0
  std::vector<float> x(static_cast<size_t>(kRate * 10));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = i / kRate;
    const int c = static_cast<int>(t * 2) % 4;
    const double local = std::fmod(t, 0.5);
    double v = 0;
    for (int note : chords[c]) {
      const double f = 27.5 * std::pow(2.0, note / 12.0);
      for (int h = 1; h <= 8; ++h) v += 0.05 / h * std::sin(2 * M_PI * f * h * t) * std::exp(-3 * local);
    }
    x[i] = static_cast<float>(v) + noise(rng);
  }
  return x;
}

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
