// FFT kernels against FFTW on the 8192-point transform the engine runs every
// analysis frame. Compare ours / FFTW within one run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "analyzer/dsp/fft.h"

#ifdef TSC_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

template <typename T>
T* AlignedSignal(int n, unsigned seed) {
  T* data = static_cast<T*>(std::aligned_alloc(64, sizeof(T) * 2 * n));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (int i = 0; i < 2 * n; ++i) data[i] = static_cast<T>(dist(rng));
  return data;
}

// The transform runs on the same buffer over and over; the values stay finite
// because every run starts from a copy of the signal. `transform` is one of
// our kernels on an n-point buffer; `label` names the kernel when it is the
// one the run-time dispatch picked.
template <typename T, typename Transform>
void RunOurFft(benchmark::State& state, unsigned seed, Transform transform, bool label) {
  const int n = static_cast<int>(state.range(0));
  T* signal = AlignedSignal<T>(n, seed);
  T* data = AlignedSignal<T>(n, seed);
  for (auto _ : state) {
    std::memcpy(data, signal, sizeof(T) * 2 * n);
    transform(data, n);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
  }
  if (label) state.SetLabel(tsc::FftKernelName(tsc::FftSelectedKernel()));
  state.SetItemsProcessed(state.iterations() * n);
  std::free(signal);
  std::free(data);
}

void BM_FftFloat(benchmark::State& state) {
  const tsc::FftPlanFloat* plan = tsc::SharedFftPlanFloat();
  RunOurFft<float>(state, 1, [plan](float* d, int n) { tsc::FftFloat(d, n, plan); }, true);
}
BENCHMARK(BM_FftFloat)->Arg(8192);

void BM_FftDouble(benchmark::State& state) {
  const tsc::FftPlanDouble* plan = tsc::SharedFftPlanDouble();
  RunOurFft<double>(state, 2, [plan](double* d, int n) { tsc::FftDouble(d, n, plan); }, true);
}
BENCHMARK(BM_FftDouble)->Arg(8192);

// The SSE2 baseline kernels (what a processor without AVX2 runs).
void BM_FftFloatSse2(benchmark::State& state) {
  const tsc::FftPlanFloat* plan = tsc::SharedFftPlanFloat();
  RunOurFft<float>(
      state, 1, [plan](float* d, int n) { tsc::FftFloatWith(tsc::FftKernel::kSse2, d, n, plan); }, false);
}
BENCHMARK(BM_FftFloatSse2)->Arg(8192);

void BM_FftDoubleSse2(benchmark::State& state) {
  const tsc::FftPlanDouble* plan = tsc::SharedFftPlanDouble();
  RunOurFft<double>(
      state, 2, [plan](double* d, int n) { tsc::FftDoubleWith(tsc::FftKernel::kSse2, d, n, plan); }, false);
}
BENCHMARK(BM_FftDoubleSse2)->Arg(8192);

// The plain radix-2 kernel, for scale.
void BM_FftFloatReference(benchmark::State& state) {
  const tsc::FftPlanFloat* plan = tsc::SharedFftPlanFloat();
  RunOurFft<float>(state, 1, [plan](float* d, int n) { tsc::FftFloatReference(d, n, plan); }, false);
}
BENCHMARK(BM_FftFloatReference)->Arg(8192);

#ifdef TSC_HAVE_FFTW
// FFTW planned with FFTW_MEASURE, in-place complex, same copy-then-transform loop.
void BM_FftwFloat(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftwf_complex* data = fftwf_alloc_complex(n);
  float* signal = AlignedSignal<float>(n, 1);
  fftwf_plan plan = fftwf_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
  for (auto _ : state) {
    std::memcpy(data, signal, sizeof(float) * 2 * n);
    fftwf_execute(plan);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  fftwf_destroy_plan(plan);
  fftwf_free(data);
  std::free(signal);
}
BENCHMARK(BM_FftwFloat)->Arg(8192);

void BM_FftwDouble(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftw_complex* data = fftw_alloc_complex(n);
  double* signal = AlignedSignal<double>(n, 2);
  fftw_plan plan = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
  for (auto _ : state) {
    std::memcpy(data, signal, sizeof(double) * 2 * n);
    fftw_execute(plan);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  fftw_destroy_plan(plan);
  fftw_free(data);
  std::free(signal);
}
BENCHMARK(BM_FftwDouble)->Arg(8192);
#endif

}  // namespace
