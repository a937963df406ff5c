#include "analyzer/dsp/resampler.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "analyzer/core/denormals.h"
#include "tests/common/test_util.h"

namespace tsc {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<ResamplerState> NewState() { return std::make_unique<ResamplerState>(); }  // zero-filled

// Feeds the inputs and collects every output.
std::vector<float> Feed(ResamplerState* s, const std::vector<float>& in) {
  std::vector<float> out;
  for (float x : in) {
    const int n = ResampleSample(s, x);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, kResamplerMaxOutputs);
    out.insert(out.end(), s->output, s->output + n);
  }
  return out;
}

// The designs keep the calling thread's floating-point mode; tests restore it.
class ResamplerTest : public test::TempDirTest {
 protected:
  ScopedFlushDenormals restoreMxcsr_;
};

TEST_F(ResamplerTest, DesignTable) {
  struct Case {
    int a, b, L, M, taps, ringMask, phases;
    double fc;
  };
  const Case cases[] = {
      {48000, 44100, 147, 160, 56, 63, 147, 0.98 * 147 / 160},
      {32000, 44100, 441, 320, 52, 63, 441, 0.98},
      {22050, 44100, 2, 1, 52, 63, 2, 0.98},
      {11025, 44100, 4, 1, 52, 63, 4, 0.98},
      {96000, 44100, 147, 320, 112, 127, 147, 0.98 * 147 / 320},
      {88200, 44100, 1, 2, 104, 127, 1, 0.49},
      {192000, 44100, 147, 640, 228, 255, 147, 0.98 * 147 / 640},
      {37800, 44100, 7, 6, 52, 63, 7, 0.98},
      // L x taps beyond the table: 2048 interpolated phases.
      {44056, 44100, 11025, 11014, 52, 63, 2048, 0.98},
      {768000, 44100, 147, 2560, 904, 1023, 128, 0.98 * 147 / 2560},
      // The tone generator's start-up designs.
      {2, 1, 1, 2, 104, 127, 1, 0.49},
      {1, 2, 2, 1, 52, 63, 2, 0.98},
  };
  auto s = NewState();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " -> " << c.b);
    ASSERT_EQ(DesignResampler(s.get(), c.a, c.b), 0);
    EXPECT_EQ(s->L, c.L);
    EXPECT_EQ(s->M, c.M);
    EXPECT_EQ(s->taps, c.taps);
    EXPECT_EQ(s->ringMask, c.ringMask);
    EXPECT_EQ(s->phases, c.phases);
    EXPECT_EQ(s->interpolated, c.phases < c.L ? 1 : 0);
    EXPECT_NEAR(s->cutoff, c.fc, 1e-6);
    EXPECT_EQ(s->protoLength, c.phases * c.taps);
    EXPECT_LE((s->phases + s->interpolated) * s->taps, kResamplerMaxTable);
    // Each phase has unit gain on average; the prototype is symmetric about
    // its centre (phases x taps / 2) and its centre is the largest value.
    double sum = 0;
    for (int p = 0; p < s->phases; ++p)
      for (int t = 0; t < s->taps; ++t) sum += ResamplerCoefficient(s.get(), p, t);
    EXPECT_NEAR(sum / s->phases, 1.0, 1e-4);
    const int half = s->protoLength / 2, P = s->phases;
    auto proto = [&](int m) { return ResamplerCoefficient(s.get(), m % P, m / P); };
    for (int d : {1, 5, P, half / 3, half - 1}) EXPECT_NEAR(proto(half + d), proto(half - d), 1e-6) << d;
    EXPECT_GT(proto(half), proto(half + 1));
  }
}

// Output count: after N inputs, the outputs at input times 0, M/L, 2M/L, ...
// before N - taps/2; the tail of zero inputs brings out the rest up to the
// end, exactly ceil(N x 44100 / rate). No drift for any N.
TEST_F(ResamplerTest, OutputCountFollowsTheExactRatio) {
  auto s = NewState();
  for (int a : {2000, 8000, 11025, 22050, 32000, 37800, 44056, 47999, 48000, 96000, 192000, 767999, 768000}) {
    SCOPED_TRACE(a);
    ASSERT_EQ(DesignResampler(s.get(), a, 44100), 0);
    int64_t inputs = 0, outputs = 0;
    for (int64_t target : {int64_t{1}, int64_t{s->taps / 2}, int64_t{s->taps / 2 + 1}, int64_t{s->M} * 3 + 7,
                           int64_t{20011}}) {
      for (; inputs < target; ++inputs) outputs += ResampleSample(s.get(), 0.0f);
      ASSERT_EQ(outputs, ResamplerOutputCount(s.get(), inputs)) << inputs;
    }
    for (int i = 0; i < ResamplerTailInputs(s.get()); ++i) outputs += ResampleSample(s.get(), 0.0f);
    const int64_t exact = (inputs * 44100 + a - 1) / a;  // ceil(N x 44100 / rate)
    EXPECT_EQ(outputs, exact);
  }
}

// Rising zero crossings, placed between samples by linear interpolation:
// frequency in cycles per sample and the time of the first crossing.
struct Crossings {
  double cyclesPerSample = 0, first = 0;
};
Crossings MeasureCrossings(const std::vector<float>& y, size_t from) {
  double first = -1, last = -1;
  int count = 0;
  for (size_t i = from + 1; i < y.size(); ++i) {
    if (y[i - 1] < 0.0f && y[i] >= 0.0f) {
      last = (i - 1) + y[i - 1] / (static_cast<double>(y[i - 1]) - y[i]);
      if (first < 0) first = last;
      ++count;
    }
  }
  Crossings c;
  if (count >= 2) c.cyclesPerSample = (count - 1) / (last - first);
  c.first = first;
  return c;
}

// The table of input rates against 44.1 kHz: a steady tone 2 cents above A4
// comes out at its own frequency within 0.01 cent, and on the true time axis
// (its zero crossings where the input's are, within a hundredth of a
// sample). The output count after N inputs lies within the filter's delay of
// N x 44100 / rate.
TEST_F(ResamplerTest, RateTableKeepsPitchAndTime) {
  const double tone = 440.0 * std::pow(2.0, 2.0 / 1200.0);
  auto s = NewState();
  for (int rate : {8000, 22050, 32000, 37800, 44056, 48000, 88200, 96000, 192000}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(DesignResampler(s.get(), rate, 44100), 0);
    const int inputs = static_cast<int>(2.0 * rate);  // two seconds
    std::vector<float> in(inputs);
    for (int i = 0; i < inputs; ++i) in[i] = static_cast<float>(0.5 * std::sin(2 * kPi * tone * i / rate));
    const std::vector<float> out = Feed(s.get(), in);

    const double delay = (s->taps / 2 + 1) * 44100.0 / rate;  // in outputs
    EXPECT_NEAR(static_cast<double>(out.size()), inputs * 44100.0 / rate, delay + 1);

    const size_t settle = 1000;
    const Crossings c = MeasureCrossings(out, settle);
    const double cents = 1200.0 * std::log2(c.cyclesPerSample * 44100.0 / tone);
    EXPECT_NEAR(cents, 0.0, 0.01);
    // The input's rising crossings are at whole periods: k x 44100 / tone.
    const double period = 44100.0 / tone;
    const double k = std::round(c.first / period);
    EXPECT_NEAR(c.first, k * period, 0.01);
  }
}

// A constant 1.0 settles to about 1.0 once taps inputs have entered; a sine
// comes out as a clean sine of the same frequency (a wrong phase choice or
// window shows as a large residual).
TEST_F(ResamplerTest, ConstantAndSineComeThrough) {
  auto s = NewState();
  struct Design {
    int a, b;
  };
  for (Design d : {Design{48000, 44100},
                   {32000, 44100},
                   {22050, 44100},
                   {11025, 44100},
                   {96000, 44100},
                   {37800, 44100},
                   {44056, 44100},
                   {9001, 44100},
                   {768000, 44100},
                   {767999, 44100},
                   {2, 1},
                   {1, 2}}) {
    SCOPED_TRACE(::testing::Message() << d.a << " -> " << d.b);
    ASSERT_EQ(DesignResampler(s.get(), d.a, d.b), 0);
    const double ratio = static_cast<double>(s->L) / s->M;
    const int settle = 2 * s->taps;
    std::vector<float> out = Feed(s.get(), std::vector<float>(settle + 4 * s->taps, 1.0f));
    const size_t skip = static_cast<size_t>(settle * ratio);
    ASSERT_GT(out.size(), skip);
    for (size_t i = skip; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 0.01f) << i;

    // Sine at a tenth of the lower Nyquist, in cycles per input sample.
    ASSERT_EQ(DesignResampler(s.get(), d.a, d.b), 0);
    const double cyclesIn = 0.05 * std::min(1.0, ratio);
    const int inputs = settle + 4000;
    std::vector<float> in(inputs);
    for (int i = 0; i < inputs; ++i) in[i] = static_cast<float>(std::sin(2 * kPi * cyclesIn * i));
    out = Feed(s.get(), in);
    // Least-squares fit of A sin + B cos at the output frequency.
    const double w = 2 * kPi * cyclesIn / ratio;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t k = skip; k < out.size(); ++k) {
      const double sk = std::sin(w * k), ck = std::cos(w * k);
      ss += sk * sk, cc += ck * ck, sc += sk * ck, ys += out[k] * sk, yc += out[k] * ck;
    }
    const double det = ss * cc - sc * sc;
    const double A = (ys * cc - yc * sc) / det, B = (yc * ss - ys * sc) / det;
    EXPECT_NEAR(std::hypot(A, B), 1.0, 0.01);
    EXPECT_NEAR(B, 0.0, 0.01);  // no delay: the output's phase is the input's
    double residual = 0;
    for (size_t k = skip; k < out.size(); ++k) {
      const double e = out[k] - (A * std::sin(w * k) + B * std::cos(w * k));
      residual += e * e;
    }
    EXPECT_LT(std::sqrt(residual / (out.size() - skip)), 0.01);
  }
}

// Blending neighbouring phases gives the filter a full table would: at
// 44056 Hz (L = 11025 does not fit) every output matches the windowed sinc
// evaluated directly at the output's exact position.
TEST_F(ResamplerTest, InterpolatedPhasesMatchTheExactFilter) {
  auto s = NewState();
  ASSERT_EQ(DesignResampler(s.get(), 44056, 44100), 0);
  ASSERT_EQ(s->interpolated, 1);
  const int inputs = 3000;
  std::vector<float> in(inputs);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (float& x : in) x = u(rng);
  const std::vector<float> out = Feed(s.get(), in);
  // Continuous prototype: the design's window and sinc at offset d (inputs).
  const int taps = s->taps;
  const double half = taps / 2.0;
  double beta = (0.98 + 0.1 * (0.98 - 0.5895691609977324)) * 0.9361702127659575 * 43.435 / 0.75;
  const double scale = taps * beta / 128.0;
  auto h = [&](double d) {
    if (d <= -half || d >= half) return 0.0;
    const double x = kPi * d / half;
    const double w = 0.3398058253 + 0.4824029127 * std::cos(x) + 0.1601941748 * std::cos(2 * x) +
                     0.01759708739 * std::cos(3 * x);
    return w * (x == 0 ? 1.0 : std::sin(scale * x) / (scale * x));
  };
  double gain = 0;  // the design's normalisation: unit gain at DC
  for (int m = 0; m < s->phases * taps; ++m) gain += h((m - s->phases * half) / s->phases);
  gain /= s->phases;
  double worst = 0;
  for (size_t j = 0; j < out.size(); j += 7) {
    const double t = static_cast<double>(j) * s->M / s->L;  // input time of output j
    double y = 0;
    for (int k = static_cast<int>(t - half) - 1; k <= static_cast<int>(t + half) + 1; ++k) {
      if (k >= 0 && k < inputs) y += in[k] * h(t - k);
    }
    worst = std::max(worst, std::fabs(out[j] - y / gain));
  }
  EXPECT_LT(worst, 2e-5);
}

// Every input rate from 2 to 768 kHz designs within the fixed tables, odd
// rates (large L) included.
TEST_F(ResamplerTest, EveryInputRateDesigns) {
  auto s = NewState();
  for (int a = 2000; a <= 768000; a += 7919) {
    for (int rate : {a, a / 1000 * 1000}) {
      ASSERT_EQ(DesignResampler(s.get(), rate, 44100), 0) << rate;
      ASSERT_LE((s->phases + s->interpolated) * s->taps, kResamplerMaxTable);
      ASSERT_LT(s->taps, s->ringMask + 1);
      ASSERT_EQ(s->taps % 4, 0);
      ASSERT_LE((s->L + s->M - 1) / s->M, kResamplerMaxOutputs);
    }
  }
}

// Refused designs leave the state as it was.
TEST_F(ResamplerTest, RefusalLeavesStateUntouched) {
  auto s = NewState();
  ASSERT_EQ(DesignResampler(s.get(), 48000, 44100), 0);
  ResampleSample(s.get(), 0.25f);
  auto before = std::make_unique<ResamplerState>(*s);
  for (auto [a, b] : {std::pair{0, 44100},
                      {48000, 0},
                      {-48000, 44100},
                      {48000, -44100},
                      {0, 0},
                      {1000, 1},
                      {1, 1000},
                      {89, 2},
                      {2147483647, 1},
                      {1, 2147483647}}) {
    EXPECT_EQ(DesignResampler(s.get(), a, b), -1) << a << " -> " << b;
    EXPECT_EQ(std::memcmp(before.get(), s.get(), sizeof(ResamplerState)), 0) << a << " -> " << b;
  }
}

TEST_F(ResamplerTest, DesignSetsFlushToZero) {
  _mm_setcsr(_mm_getcsr() & ~(kMxcsrFlushToZero | kMxcsrDenormalsAreZero));
  auto s = NewState();
  ASSERT_EQ(DesignResampler(s.get(), 48000, 44100), 0);
  const unsigned csr = _mm_getcsr();
  EXPECT_EQ(csr & (kMxcsrFlushToZero | kMxcsrDenormalsAreZero), kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
  EXPECT_EQ(csr & (kMxcsrUnderflowMask | kMxcsrDenormalMask), kMxcsrUnderflowMask | kMxcsrDenormalMask);
  volatile float tiny = 1e-30f;
  volatile float product = tiny * 1e-10f;  // denormal without FTZ
  EXPECT_EQ(product, 0.0f);
}

TEST(DenormalsTest, ScopeRestoresPreviousMode) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved & ~(kMxcsrFlushToZero | kMxcsrDenormalsAreZero));
  const unsigned plain = _mm_getcsr();
  {
    ScopedFlushDenormals scope;
    EXPECT_NE(_mm_getcsr() & kMxcsrFlushToZero, 0u);
  }
  EXPECT_EQ(_mm_getcsr(), plain);
  _mm_setcsr(saved);
}

// "rsmpf.raw" only with TSC_DIAGNOSTICS=1: per phase 2048 pairs, 2048 marker
// pairs, the interleaved prototype and L x taps zero pairs.
TEST_F(ResamplerTest, DiagnosticsFileOnlyWhenAsked) {
  auto s = NewState();
  unsetenv("TSC_DIAGNOSTICS");
  ASSERT_EQ(DesignResampler(s.get(), 48000, 44100), 0);
  EXPECT_FALSE(std::filesystem::exists("rsmpf.raw"));

  setenv("TSC_DIAGNOSTICS", "1", 1);
  ASSERT_EQ(DesignResampler(s.get(), 48000, 44100), 0);
  unsetenv("TSC_DIAGNOSTICS");
  const std::vector<unsigned char> bytes = test::ReadFileBytes("rsmpf.raw");
  const int L = s->phases, taps = s->taps;
  const size_t pairs = static_cast<size_t>(L) * 2048 + 2048 + 2 * static_cast<size_t>(L) * taps;
  ASSERT_EQ(bytes.size(), pairs * 8);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), bytes.size());
  // Phase 0 at j = 0 (index 1024): (v, 1 - v); j = -1024 is outside the taps.
  EXPECT_EQ(f[2 * 1024], ResamplerCoefficient(s.get(), 0, taps / 2));
  EXPECT_FLOAT_EQ(f[2 * 1024 + 1], 1.0f - ResamplerCoefficient(s.get(), 0, taps / 2));
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[2 * L * 2048], 0.1f);
  // Third section starts at j = -taps/2, p = 0.
  const size_t third = 2 * (static_cast<size_t>(L) * 2048 + 2048);
  EXPECT_EQ(f[third], ResamplerCoefficient(s.get(), 0, 0));
}

}  // namespace
}  // namespace tsc
