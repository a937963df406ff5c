// Resampling an input (rate in Hz as the argument) to 44.1 kHz, one sample at
// a time as the engine feeds it. 48000 Hz uses a full phase table (147/160);
// 44056 Hz (11025/11014) blends neighbouring phases. Items are input
// samples; real time at the argument's rate is items_per_second / rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "analyzer/dsp/denormals.h"
#include "analyzer/dsp/resampler.h"

namespace {

void BM_ResampleSample(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  tsc::ScopedFlushDenormals flush;
  auto s = std::make_unique<tsc::ResamplerState>();
  if (tsc::DesignResampler(s.get(), rate, 44100) != 0) {
    state.SkipWithError("design refused");
    return;
  }
  std::vector<float> input(4096);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.05 * i) * 0.5);
  float sink = 0.0f;
  for (auto _ : state) {
    for (float x : input) {
      const int n = tsc::ResampleSample(s.get(), x);
      if (n > 0) sink += s->output[n - 1];
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * input.size() / rate,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleSample)->Arg(48000)->Arg(44056);

}  // namespace
