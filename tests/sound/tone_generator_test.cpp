#include "analyzer/dsp/tone_generator.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "analyzer/core/alloc_log.h"
#include "tests/common/test_util.h"

namespace tsc {
namespace {

// One bank with its grain table, shared by the tests of this file (building
// 2.4 million entries takes a moment).
class ToneGeneratorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new SynthState();  // value-initialised: zero-filled
    BuildGrainTable(&shared_->bank);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // A bank with the shared table and all voices reset.
  PulseVoiceBank* FreshBank() {
    PulseVoiceBank* b = &shared_->bank;
    for (int v = 0; v < kToneVoices; ++v) {
      b->targetAmplitude[v] = b->currentAmplitude[v] = b->cell[v] = 0.0f;
      b->phase[v] = b->period[v] = 0;
    }
    return b;
  }
  static SynthState* shared_;
};
SynthState* ToneGeneratorTest::shared_ = nullptr;

void OneVoice(PulseVoiceBank* b, float amplitude, float cell) {
  float a[kToneVoices] = {};
  float c[kToneVoices] = {};
  a[0] = amplitude;
  c[0] = cell;
  SetVoices(b, a, c);
}

TEST(ToneGeneratorPeriod, CellsGiveTheDocumentedPeriods) {
  struct Case {
    float cell;
    int32_t steps;
  } cases[] = {
      {0.0f, 160000000},  // 1600 samples: 27.5625 Hz
      {120.0f, 80000000}, // one octave up
      {240.0f, 40000000},
      {719.0f, 2514482},  // just longer than the 2,400,000-step grain
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VoicePeriodSteps(c.cell), c.steps) << "cell " << c.cell;
  }
  // Far outside the map the period stays a usable positive 32-bit value.
  EXPECT_GT(VoicePeriodSteps(-2000.0f), 0);
  EXPECT_LE(VoicePeriodSteps(-2000.0f), INT32_MAX - kGrainStepsPerSample);
  EXPECT_GE(VoicePeriodSteps(5000.0f), 1);
}

TEST_F(ToneGeneratorTest, GrainIsWindowedSincCentredInTheTable) {
  const double* g = FreshBank()->grain;
  EXPECT_TRUE(GrainTableBuilt(FreshBank()));
  EXPECT_NEAR(g[0], 0.0, 1e-9);                  // the window starts at 0
  EXPECT_NEAR(g[kGrainCentre], 1.0, 1e-8);  // centre keeps the window's 1
  for (int j = 1; j <= 7; ++j) {
    // sinc zero crossings every 150,000 steps (1.5 output samples)
    EXPECT_NEAR(g[kGrainCentre + 150000 * j], 0.0, 1e-9) << j;
    EXPECT_NEAR(g[kGrainCentre - 150000 * j], 0.0, 1e-9) << j;
  }
  for (int k : {1, 1234, 75000, 600001, 1199999}) {
    EXPECT_DOUBLE_EQ(g[kGrainCentre + k], g[kGrainCentre - k]) << k;
  }
  // Half-way to the first zero the pulse is still clearly positive.
  EXPECT_GT(g[kGrainCentre + 75000], 0.5);
}

TEST_F(ToneGeneratorTest, AmplitudeIsScaledOnlyAbove88Hz) {
  struct Case {
    float cell;
    double factor;
  } cases[] = {
      {0.0f, 1.0},                                          // P = 1600
      {static_cast<float>(120 * std::log2(1600.0 / 500.0)), 1.0},  // P = 500: the limit
      {static_cast<float>(120 * std::log2(1600.0 / 250.0)), std::sqrt(0.5)},  // 176.4 Hz
      {240.0f, std::sqrt(400.0 / 500.0)},
  };
  for (const Case& c : cases) {
    PulseVoiceBank* b = FreshBank();
    OneVoice(b, 0.8f, c.cell);
    EXPECT_NEAR(b->targetAmplitude[0], 0.8 * c.factor, 1e-5) << "cell " << c.cell;
    EXPECT_EQ(b->cell[0], c.cell);
    EXPECT_EQ(b->currentAmplitude[0], 0.0f);  // taken over only at the next period start
  }
}

TEST_F(ToneGeneratorTest, PeriodStartsWithASilentSampleAndTakesTheNewAmplitude) {
  PulseVoiceBank* b = FreshBank();
  OneVoice(b, 1.0f, 719.0f);  // period 2,514,482 steps, not a multiple of a sample step
  // First period: the current amplitude is still 0, so it is silent; the wrap
  // comes at the 26th sample.
  for (int s = 1; s <= 25; ++s) EXPECT_EQ(RenderVoiceSample(b), 0.0f) << s;
  EXPECT_EQ(RenderVoiceSample(b), 0.0f);
  EXPECT_EQ(b->phase[0], 2600000 - 2514482);
  EXPECT_EQ(b->currentAmplitude[0], b->targetAmplitude[0]);

  // Second period: every sample but the wrap carries the grain.
  int wraps = 0;
  for (int s = 0; s < 30; ++s) {
    const int32_t before = b->phase[0];
    const float y = RenderVoiceSample(b);
    if (b->phase[0] < before) {
      ++wraps;
      // The grain would still have had a (small) value here.
      EXPECT_NE(b->grain[before + kGrainStepsPerSample - b->period[0]], 0.0);
      EXPECT_EQ(y, 0.0f) << "sample " << s;
    } else if (b->phase[0] < kGrainTableSize) {
      EXPECT_FLOAT_EQ(y, static_cast<float>(b->currentAmplitude[0] * b->grain[b->phase[0]]));
    }
  }
  EXPECT_EQ(wraps, 1);
}

TEST_F(ToneGeneratorTest, ReapplyingSettingsKeepsThePhaseAndSilentVoicesAddNothing) {
  PulseVoiceBank* b = FreshBank();
  float a[kToneVoices] = {};
  float c[kToneVoices] = {};
  a[3] = 0.5f;
  c[3] = 120.0f;
  SetVoices(b, a, c);
  for (int s = 0; s < 1000; ++s) RenderVoiceSample(b);
  const int32_t phase = b->phase[3];
  SetVoices(b, a, c);
  EXPECT_EQ(b->phase[3], phase);

  // Only voice 3 sounds: the sum equals its own contribution.
  for (int s = 0; s < 2000; ++s) {
    const float y = RenderVoiceSample(b);
    const int32_t i = b->phase[3];
    const double expected = (i < kGrainTableSize && i >= kGrainStepsPerSample) ? b->currentAmplitude[3] * b->grain[i] : 0.0;
    ASSERT_FLOAT_EQ(y, static_cast<float>(expected)) << s;
  }
}

class SynthStateTest : public tsc::test::TempDirTest {};

TEST_F(SynthStateTest, CreatesStateWithTableAndDiagnosticsOnlyWhenAsked) {
  unsetenv("TSC_DIAGNOSTICS");
  SynthState* s = CreateSynthState();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(GrainTableBuilt(&s->bank));  // built at start-up, not by the first note
  EXPECT_EQ(s->bank.period[0], 0);
  EXPECT_FALSE(std::filesystem::exists("pcaprx_win"));
  EXPECT_FALSE(std::filesystem::exists("rsmpf.raw"));

  setenv("TSC_DIAGNOSTICS", "1", 1);
  const unsigned csr = _mm_getcsr();
  SynthState* d = CreateSynthState();
  EXPECT_EQ(_mm_getcsr() & ~0x3Fu, csr & ~0x3Fu);  // the caller's floating-point mode is kept
  unsetenv("TSC_DIAGNOSTICS");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(std::filesystem::exists("rsmpf.raw"));
  const auto bytes = tsc::test::ReadFileBytes("pcaprx_win");
  ASSERT_EQ(bytes.size(), 2048u * 2 * 4);
  // Pairs (w[i], w[i] + w[i + 512]): the half-overlapped copies sum to 1.
  for (int i = 0; i < 1024; i += 37) {
    float pair[2];
    std::memcpy(pair, &bytes[static_cast<size_t>(i) * 8], 8);
    EXPECT_NEAR(pair[1], 1.0f, 1e-5f) << i;
  }
  LoggedFree(s);
  LoggedFree(d);
}

}  // namespace
}  // namespace tsc
