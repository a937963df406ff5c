#include "analyzer/dsp/resampler.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "analyzer/dsp/denormals.h"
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
    int a, b, L, M, taps, ringMask;
    double fc;
  };
  const Case cases[] = {
      {48, 44, 11, 12, 56, 63, 0.98 * 11 / 12},  // fc 0.8983
      {32, 44, 11, 8, 52, 63, 0.98},
      {22, 44, 2, 1, 52, 63, 0.98},
      {11, 44, 4, 1, 52, 63, 0.98},
      {96, 44, 11, 24, 112, 127, 0.98 * 11 / 24},
      {37, 44, 44, 37, 52, 63, 0.98},
      {768, 44, 11, 192, 908, 1023, 0.98 * 11 / 192},
      {2, 1, 1, 2, 104, 127, 0.49},
      {1, 2, 2, 1, 52, 63, 0.98},
  };
  auto s = NewState();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " -> " << c.b);
    ASSERT_EQ(DesignResampler(s.get(), c.a, c.b), 0);
    EXPECT_EQ(s->L, c.L);
    EXPECT_EQ(s->M, c.M);
    EXPECT_EQ(s->taps, c.taps);
    EXPECT_EQ(s->ringMask, c.ringMask);
    EXPECT_NEAR(s->cutoff, c.fc, 1e-6);
    EXPECT_EQ(s->protoLength, c.L * c.taps);
    EXPECT_EQ(s->writePos, c.taps * c.L);
    EXPECT_EQ(s->accumulator, c.taps * c.L);
    // Phase table holds the prototype interleaved.
    EXPECT_EQ(s->phaseTable[c.L - 1][3], s->prototype[3 * c.L + c.L - 1]);
  }
  EXPECT_NEAR(0.98 * 11 / 12, 0.8983, 1e-4);
}

// Output count: 12 inputs give 11 outputs at 48 kHz; in general k inputs
// after a design give floor((k - 1) L / M) + 1 (the first input already
// yields an output from the cleared ring), L/M on average.
TEST_F(ResamplerTest, OutputCountFollowsTheRatio) {
  auto s = NewState();
  ASSERT_EQ(DesignResampler(s.get(), 48, 44), 0);
  EXPECT_EQ(Feed(s.get(), std::vector<float>(12, 0.5f)).size(), 11u);

  for (int a : {2, 9, 11, 22, 32, 37, 48, 96, 767, 768}) {
    ASSERT_EQ(DesignResampler(s.get(), a, 44), 0) << a;
    const int inputs = s->M * 7 + 3;
    EXPECT_EQ(Feed(s.get(), std::vector<float>(inputs, 0.0f)).size(),
              static_cast<size_t>((inputs - 1) * s->L / s->M + 1))
        << a;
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
  for (Design d : {Design{48, 44}, {32, 44}, {22, 44}, {11, 44}, {96, 44}, {37, 44}, {9, 44}, {768, 44}, {2, 1}, {1, 2}}) {
    SCOPED_TRACE(::testing::Message() << d.a << " -> " << d.b);
    ASSERT_EQ(DesignResampler(s.get(), d.a, d.b), 0);
    const int settle = 2 * s->taps;
    std::vector<float> out = Feed(s.get(), std::vector<float>(settle + 4 * s->M, 1.0f));
    const size_t skip = static_cast<size_t>(settle) * s->L / s->M;
    ASSERT_GT(out.size(), skip);
    for (size_t i = skip; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 0.01f) << i;

    // Sine at a tenth of the lower Nyquist, in cycles per input sample.
    ASSERT_EQ(DesignResampler(s.get(), d.a, d.b), 0);
    const double cyclesIn = 0.05 * std::min(1.0, static_cast<double>(s->L) / s->M);
    const int inputs = settle + 4000;
    std::vector<float> in(inputs);
    for (int i = 0; i < inputs; ++i) in[i] = static_cast<float>(std::sin(2 * kPi * cyclesIn * i));
    out = Feed(s.get(), in);
    // Least-squares fit of A sin + B cos at the output frequency.
    const double w = 2 * kPi * cyclesIn * s->M / s->L;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t k = skip; k < out.size(); ++k) {
      const double sk = std::sin(w * k), ck = std::cos(w * k);
      ss += sk * sk, cc += ck * ck, sc += sk * ck, ys += out[k] * sk, yc += out[k] * ck;
    }
    const double det = ss * cc - sc * sc;
    const double A = (ys * cc - yc * sc) / det, B = (yc * ss - ys * sc) / det;
    EXPECT_NEAR(std::hypot(A, B), 1.0, 0.01);
    double residual = 0;
    for (size_t k = skip; k < out.size(); ++k) {
      const double e = out[k] - (A * std::sin(w * k) + B * std::cos(w * k));
      residual += e * e;
    }
    EXPECT_LT(std::sqrt(residual / (out.size() - skip)), 0.01);
  }
}

// Every analysis input rate from 2 to 768 kHz designs within the fixed tables.
TEST_F(ResamplerTest, EveryInputRateDesigns) {
  auto s = NewState();
  for (int a = 2; a <= 768; ++a) {
    ASSERT_EQ(DesignResampler(s.get(), a, 44), 0) << a;
    ASSERT_LE(s->L * s->taps, kResamplerMaxPrototype);
    ASSERT_LT(s->taps, s->ringMask + 1);
    ASSERT_EQ(s->taps % 4, 0);
  }
}

// Refused designs leave the state as it was.
TEST_F(ResamplerTest, RefusalLeavesStateUntouched) {
  auto s = NewState();
  ASSERT_EQ(DesignResampler(s.get(), 48, 44), 0);
  ResampleSample(s.get(), 0.25f);
  auto before = std::make_unique<ResamplerState>(*s);
  for (auto [a, b] : {std::pair{0, 44}, {48, 0}, {-48, 44}, {48, -44}, {0, 0}, {1000, 1}, {44, 1000}, {89, 2}}) {
    EXPECT_EQ(DesignResampler(s.get(), a, b), -1) << a << " -> " << b;
    EXPECT_EQ(std::memcmp(before.get(), s.get(), sizeof(ResamplerState)), 0) << a << " -> " << b;
  }
}

TEST_F(ResamplerTest, DesignSetsFlushToZero) {
  _mm_setcsr(_mm_getcsr() & ~(kMxcsrFlushToZero | kMxcsrDenormalsAreZero));
  auto s = NewState();
  ASSERT_EQ(DesignResampler(s.get(), 48, 44), 0);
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
  ASSERT_EQ(DesignResampler(s.get(), 48, 44), 0);
  EXPECT_FALSE(std::filesystem::exists("rsmpf.raw"));

  setenv("TSC_DIAGNOSTICS", "1", 1);
  ASSERT_EQ(DesignResampler(s.get(), 48, 44), 0);
  unsetenv("TSC_DIAGNOSTICS");
  const std::vector<unsigned char> bytes = test::ReadFileBytes("rsmpf.raw");
  const int L = s->L, taps = s->taps;
  const size_t pairs = static_cast<size_t>(L) * 2048 + 2048 + 2 * static_cast<size_t>(L) * taps;
  ASSERT_EQ(bytes.size(), pairs * 8);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), bytes.size());
  // Phase 0 at j = 0 (index 1024): (v, 1 - v); j = -1024 is outside the taps.
  EXPECT_EQ(f[2 * 1024], s->phaseTable[0][taps / 2]);
  EXPECT_FLOAT_EQ(f[2 * 1024 + 1], 1.0f - s->phaseTable[0][taps / 2]);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[2 * L * 2048], 0.1f);
  // Third section starts at j = -taps/2, p = 0.
  const size_t third = 2 * (static_cast<size_t>(L) * 2048 + 2048);
  EXPECT_EQ(f[third], s->phaseTable[0][0]);
}

}  // namespace
}  // namespace tsc
