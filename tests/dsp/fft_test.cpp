#include "analyzer/dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_util.h"

namespace tsc {
namespace {

constexpr long double kTwoPi = 6.283185307179586476925286766559L;

// 64-byte aligned complex buffer of n values.
template <typename T>
struct Buffer {
  explicit Buffer(int n)
      : n(n), data(static_cast<T*>(std::aligned_alloc(64, (sizeof(T) * 2 * n + 63) / 64 * 64))) {
    std::memset(data, 0, sizeof(T) * 2 * n);
  }
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  std::complex<T> at(int k) const { return {data[2 * k], data[2 * k + 1]}; }
  void set(int k, std::complex<T> v) {
    data[2 * k] = v.real();
    data[2 * k + 1] = v.imag();
  }
  int n;
  T* data;
};

// One transform under test: a name and a function over (data, size).
template <typename T>
struct Transform {
  std::string name;
  std::function<int(T*, int)> run;
};

template <typename T>
std::vector<Transform<T>> Transforms();

template <>
std::vector<Transform<float>> Transforms<float>() {
  const FftPlanFloat* plan = SharedFftPlanFloat();
  std::vector<Transform<float>> all = {
      {"FftFloat", [plan](float* d, int s) { return FftFloat(d, s, plan); }},
      {"reference", [plan](float* d, int s) { return FftFloatReference(d, s, plan); }},
  };
  for (FftKernel k : {FftKernel::kSse2, FftKernel::kAvx2})
    if (FftKernelAvailable(k))
      all.push_back({FftKernelName(k), [plan, k](float* d, int s) { return FftFloatWith(k, d, s, plan); }});
  return all;
}

template <>
std::vector<Transform<double>> Transforms<double>() {
  const FftPlanDouble* plan = SharedFftPlanDouble();
  std::vector<Transform<double>> all = {
      {"FftDouble", [plan](double* d, int s) { return FftDouble(d, s, plan); }},
      {"reference", [plan](double* d, int s) { return FftDoubleReference(d, s, plan); }},
  };
  for (FftKernel k : {FftKernel::kSse2, FftKernel::kAvx2})
    if (FftKernelAvailable(k))
      all.push_back({FftKernelName(k), [plan, k](double* d, int s) { return FftDoubleWith(k, d, s, plan); }});
  return all;
}

// Y[k] = sum conj(x[m]) exp(+2 pi i m k / N), in long double.
std::complex<long double> DirectBin(const std::vector<std::complex<long double>>& x, int k) {
  const int n = static_cast<int>(x.size());
  std::complex<long double> sum = 0;
  for (int m = 0; m < n; ++m) {
    const long double angle = kTwoPi * static_cast<long double>((static_cast<int64_t>(m) * k) % n) / n;
    sum += std::conj(x[m]) * std::complex<long double>(std::cos(angle), std::sin(angle));
  }
  return sum;
}

template <typename T>
class FftTest : public test::TempDirTest {};  // plans are logged to mallocLog.txt
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FftTest, Precisions);

// Random data against a direct DFT: every size, every kernel. All bins up to
// 1024 points, a spread of bins beyond (the direct sum is quadratic).
TYPED_TEST(FftTest, MatchesDirectDftOnRandomData) {
  using T = TypeParam;
  const double eps = std::is_same_v<T, float> ? 6e-8 : 1.2e-16;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (int log2n = kFftMinLog2; log2n <= kFftMaxLog2; ++log2n) {
    const int n = 1 << log2n;
    std::vector<std::complex<long double>> x(n);
    for (auto& v : x) v = {static_cast<T>(dist(rng)), static_cast<T>(dist(rng))};
    std::vector<int> bins;
    for (int k = 0; k < n; k += (n <= 1024 ? 1 : n / 61)) bins.push_back(k);
    bins.push_back(n - 1);
    std::vector<std::complex<long double>> expected;
    for (int k : bins) expected.push_back(DirectBin(x, k));
    // Rounding grows with log2 N over an output of size ~sqrt(N).
    const double tol = 8 * eps * log2n * std::sqrt(static_cast<double>(n));
    for (const auto& t : Transforms<T>()) {
      Buffer<T> buf(n);
      for (int m = 0; m < n; ++m) buf.set(m, std::complex<T>(static_cast<T>(x[m].real()), static_cast<T>(x[m].imag())));
      ASSERT_EQ(t.run(buf.data, log2n), 0);
      double worst = 0;
      for (size_t i = 0; i < bins.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(std::complex<long double>(buf.at(bins[i])) - expected[i])));
      EXPECT_LT(worst, tol) << t.name << " N=" << n;
    }
  }
}

// The fast kernels against the radix-2 reference, all sizes, size given as N,
// on data aligned to 16 bytes only.
TYPED_TEST(FftTest, FastKernelsMatchReference) {
  using T = TypeParam;
  const double eps = std::is_same_v<T, float> ? 6e-8 : 1.2e-16;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  const auto transforms = Transforms<T>();
  for (int log2n = kFftMinLog2; log2n <= kFftMaxLog2; ++log2n) {
    const int n = 1 << log2n;
    Buffer<T> ref(n);
    for (int i = 0; i < 2 * n; ++i) ref.data[i] = static_cast<T>(dist(rng));
    Buffer<T> input(n);
    std::memcpy(input.data, ref.data, sizeof(T) * 2 * n);
    ASSERT_EQ(transforms[1].run(ref.data, n), 0);
    const double tol = 8 * eps * log2n * std::sqrt(static_cast<double>(n));
    for (const auto& t : transforms) {
      // Data on a 16-byte boundary only (not 32 or 64), as the contract allows.
      Buffer<T> buf(n + 2);
      T* data = buf.data + 16 / sizeof(T);
      std::memcpy(data, input.data, sizeof(T) * 2 * n);
      ASSERT_EQ(t.run(data, n), 0) << t.name;
      double worst = 0;
      for (int k = 0; k < n; ++k)
        worst = std::max(worst, static_cast<double>(std::abs(std::complex<T>(data[2 * k], data[2 * k + 1]) - ref.at(k))));
      EXPECT_LT(worst, tol) << t.name << " N=" << n;
    }
  }
}

// Known answers at 8192 points (the engine's size) and 64 points.
TYPED_TEST(FftTest, KnownAnswers) {
  using T = TypeParam;
  const double tol = std::is_same_v<T, float> ? 2e-3 : 1e-9;
  for (int n : {64, 8192}) {
    for (const auto& t : Transforms<T>()) {
      SCOPED_TRACE(t.name + " N=" + std::to_string(n));
      Buffer<T> buf(n);

      // Impulse at 0: every bin is 1.
      buf.set(0, 1);
      ASSERT_EQ(t.run(buf.data, n), 0);
      for (int k = 0; k < n; ++k) ASSERT_LT(std::abs(buf.at(k) - std::complex<T>(1)), tol) << k;

      // Impulse at m0: Y[k] = exp(+2 pi i m0 k / N).
      const int m0 = 5;
      std::memset(buf.data, 0, sizeof(T) * 2 * n);
      buf.set(m0, 1);
      ASSERT_EQ(t.run(buf.data, n), 0);
      for (int k = 0; k < n; ++k) {
        const double a = static_cast<double>(kTwoPi * ((m0 * k) % n) / n);
        ASSERT_LT(std::abs(std::complex<double>(buf.at(k)) - std::polar(1.0, a)), tol) << k;
      }

      // Real cosine at bin f: peaks of N/2 at f and N - f, nothing elsewhere.
      const int f = 7;
      for (int m = 0; m < n; ++m) buf.set(m, static_cast<T>(std::cos(static_cast<double>(kTwoPi * f * m / n))));
      ASSERT_EQ(t.run(buf.data, n), 0);
      for (int k = 0; k < n; ++k) {
        const double want = (k == f || k == n - f) ? n / 2.0 : 0.0;
        ASSERT_LT(std::abs(std::complex<double>(buf.at(k)) - want), tol * n / 64) << k;
      }

      // Constant imaginary i c: Y[0] = -i c N (the input is conjugated).
      const T c = 0.25;
      for (int m = 0; m < n; ++m) buf.set(m, std::complex<T>(0, c));
      ASSERT_EQ(t.run(buf.data, n), 0);
      EXPECT_LT(std::abs(std::complex<double>(buf.at(0)) - std::complex<double>(0, -c * n)), tol * n / 64);
      for (int k = 1; k < n; ++k) ASSERT_LT(std::abs(buf.at(k)), tol * n / 64) << k;
    }
  }
}

// Sizes that match no entry are refused and leave the data untouched, for
// every kernel; both spellings of a valid size give the same result.
TYPED_TEST(FftTest, SizeArgument) {
  using T = TypeParam;
  for (const auto& t : Transforms<T>()) {
    SCOPED_TRACE(t.name);
    Buffer<T> buf(65536);
    for (int i = 0; i < 2 * 65536; ++i) buf.data[i] = static_cast<T>(i % 13);
    for (int bad : {-1, 0, 5, 16, 63, 100, 8191, 65536}) {
      EXPECT_EQ(t.run(buf.data, bad), -1) << bad;
    }
    for (int i = 0; i < 2 * 65536; ++i) ASSERT_EQ(buf.data[i], static_cast<T>(i % 13)) << i;

    Buffer<T> byLog(8192), byN(8192);
    for (int i = 0; i < 2 * 8192; ++i) byLog.data[i] = byN.data[i] = static_cast<T>(std::sin(i * 0.37));
    ASSERT_EQ(t.run(byLog.data, 13), 0);
    ASSERT_EQ(t.run(byN.data, 8192), 0);
    EXPECT_EQ(std::memcmp(byLog.data, byN.data, sizeof(T) * 2 * 8192), 0);
  }
}

TEST(FftPlanTest, TablesFollowTheLayout) {
  test::ScopedTempDir dir;
  const FftPlanFloat* pf = SharedFftPlanFloat();
  const FftPlanDouble* pd = SharedFftPlanDouble();
  ASSERT_NE(pf, nullptr);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pf->tag, kFftPlanFloatTag);
  EXPECT_EQ(pd->tag, kFftPlanDoubleTag);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pf) % 16, 0u);
  for (int i = 0; i < kFftSizes; ++i) {
    const FftSizeEntry<float>& ef = pf->entry[i];
    const FftSizeEntry<double>& ed = pd->entry[i];
    ASSERT_EQ(ef.log2n, kFftMinLog2 + i);
    ASSERT_EQ(ef.n, 1 << ef.log2n);
    ASSERT_EQ(ed.n, ef.n);
    // rev(1) is the top bit; the double plan counts in doubles.
    EXPECT_EQ(ef.rev[1], ef.n / 2);
    EXPECT_EQ(ed.rev[1], ef.n);
    EXPECT_EQ(ef.rev[ef.n - 1], ef.n - 1);
    // Twiddles turn counter-clockwise: position N/4 is +i.
    EXPECT_FLOAT_EQ(ef.twiddle[2 * (ef.n / 4) + 1], 1.0f);
    EXPECT_NEAR(ef.twiddle[2 * (ef.n / 4)], 0.0f, 1e-7);
    EXPECT_NEAR(ed.twiddle[2 * 1 + 1], std::sin(static_cast<double>(kTwoPi) / ed.n), 1e-16);
  }
  EXPECT_EQ(SharedFftPlanFloat(), pf);
}

// The shared plans are built once even when first asked for from two threads.
TEST(FftPlanTest, SharedPlansBuiltOnceAcrossThreads) {
  test::ScopedTempDir dir;
  const FftPlanFloat* a = nullptr;
  const FftPlanFloat* b = nullptr;
  const FftPlanDouble* c = nullptr;
  std::thread t1([&] { a = SharedFftPlanFloat(); c = SharedFftPlanDouble(); });
  std::thread t2([&] { b = SharedFftPlanFloat(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, SharedFftPlanDouble());
}

}  // namespace
}  // namespace tsc
