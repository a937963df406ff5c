#include "analyzer/engine/framer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analyzer/core/denormals.h"

namespace tsc {
namespace {

TEST(FramerInit, ChecksArgumentsInOrder) {
  struct Case {
    int hop, window, frame, buffer, code;
  };
  const Case cases[] = {
      {256, 2048, 4096, 4096, 1},   // the engine's configuration
      {256, 2048, 2536, 4096, -1},  // N - W/2 not a multiple of H
      {256, 2048, 4096, 2048, -3},  // B < N
      {256, 2048, 4096, 4200, -3},  // B - N not a multiple of H
      {64, 128, 128, 64 * 34, -4},  // F = 34 > 32
      {256, 512, 256, 256, -4},     // F = 1 < 2
      {256, 512, 256, 768, -5},     // F = 3 is odd
      {2, 4, 4, 8, -6},             // hop below 4
      {0, 2048, 4096, 4096, -6},    // a zero hop is refused, not divided by
  };
  for (const Case& c : cases) {
    StftFramer f;
    const int code = FramerInit(&f, c.hop, c.window, c.frame, c.buffer);
    EXPECT_EQ(code, c.code) << c.hop << " " << c.window << " " << c.frame << " " << c.buffer;
    if (code == 1) {
      EXPECT_EQ(f.frameCount, 16);
      EXPECT_EQ(f.ringSize, 8192);
      EXPECT_FLOAT_EQ(f.outGain, 0.0625f);
    } else {
      EXPECT_EQ(f.storage, nullptr);
    }
    FramerFree(&f);
  }
}

TEST(FramerWindow, IsPowerComplementaryTaper) {
  StftFramer f;
  ASSERT_EQ(FramerInit(&f, 256, 2048, 4096, 4096), 1);
  EXPECT_EQ(f.window[0], 0.0f);
  EXPECT_FLOAT_EQ(f.window[2048], 1.0f);
  EXPECT_FLOAT_EQ(f.window[1024 + 2048], 1.0f);
  for (int j = 1; j < 1024; ++j) {
    const double a = f.window[j], b = f.window[1024 - j];
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-6) << j;
    EXPECT_EQ(f.window[j], f.window[4096 - j]) << j;
  }
  FramerFree(&f);
}

// Feeds x through the framer, handing every frame back unchanged.
std::vector<float> RunUnchanged(StftFramer* f, const std::vector<float>& x, std::vector<int>* framePositions) {
  std::vector<float> y;
  for (size_t i = 0; i < x.size(); ++i) {
    float* frame = FramerPush(f, x[i]);
    if (frame != nullptr && framePositions != nullptr) framePositions->push_back(static_cast<int>(i));
    y.push_back(FramerOutput(f));
  }
  return y;
}

TEST(Framer, FirstFrameIsZeroAndExcludesCurrentSample) {
  StftFramer f;
  ASSERT_EQ(FramerInit(&f, 256, 2048, 4096, 4096), 1);
  const float* frame = FramerPush(&f, 1.0f);
  ASSERT_NE(frame, nullptr);
  for (int j = 0; j < 4096; ++j) ASSERT_EQ(frame[j], 0.0f) << j;
  FramerOutput(&f);
  // The next frame, at 256, holds samples -3840 ... 255: sample 0 sits at 3840.
  for (int i = 1; i < 256; ++i) {
    EXPECT_EQ(FramerPush(&f, 0.0f), nullptr);
    FramerOutput(&f);
  }
  frame = FramerPush(&f, 0.0f);
  ASSERT_NE(frame, nullptr);
  EXPECT_FLOAT_EQ(frame[3840], f.window[3840]);
  FramerFree(&f);
}

TEST(Framer, UnchangedFramesComeBackDelayedWithGainThreeQuarters) {
  // Each output sample is the sum of 16 overlapping frames weighted by the
  // window twice and by H/N: sum of w^2 over the hop grid is 12, so 0.75.
  StftFramer f;
  ASSERT_EQ(FramerInit(&f, 256, 2048, 4096, 4096), 1);
  std::vector<float> x(20000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.01 * i) + 0.3 * std::cos(0.37 * i));
  std::vector<int> frames;
  const auto y = RunUnchanged(&f, x, &frames);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  for (size_t i = 4096 + 4096; i < y.size(); ++i) ASSERT_NEAR(y[i], 0.75f * x[i - 4096], 2e-5) << i;
  ASSERT_GE(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], static_cast<int>(256 * i));
  FramerFree(&f);
}

TEST(Framer, ResetClearsHistory) {
  StftFramer f;
  ASSERT_EQ(FramerInit(&f, 256, 2048, 4096, 4096), 1);
  std::vector<float> ones(5000, 1.0f);
  RunUnchanged(&f, ones, nullptr);
  FramerReset(&f);
  const float* frame = FramerPush(&f, 1.0f);
  ASSERT_NE(frame, nullptr);
  for (int j = 0; j < 4096; ++j) ASSERT_EQ(frame[j], 0.0f);
  EXPECT_EQ(FramerOutput(&f), 0.0f);
  FramerFree(&f);
}

TEST(HighPass, ConstantInputDecaysToZero) {
  ScopedFlushDenormals flush;
  HighPassCascade hp;
  HighPassInit(&hp, 50.0f / 44100.0f);
  float peak = 0, last = 1;
  for (int i = 0; i < 44100; ++i) {
    last = HighPassStep(&hp, 1.0f);
    peak = std::max(peak, std::fabs(last));
  }
  EXPECT_GT(peak, 0.1f);
  EXPECT_LT(std::fabs(last), 1e-6f);
}

TEST(HighPass, CascadeDelaysThreeSamplesAndPassesHighFrequencies) {
  HighPassCascade hp;
  HighPassInit(&hp, 50.0f / 44100.0f);
  EXPECT_EQ(HighPassStep(&hp, 1.0f), 0.0f);
  EXPECT_EQ(HighPassStep(&hp, 0.0f), 0.0f);
  EXPECT_EQ(HighPassStep(&hp, 0.0f), 0.0f);
  EXPECT_NE(HighPassStep(&hp, 0.0f), 0.0f);
  // A 5 kHz tone passes at nearly unit gain, a 10 Hz tone hardly at all.
  for (double hz : {5000.0, 10.0}) {
    HighPassInit(&hp, 50.0f / 44100.0f);
    double peak = 0;
    for (int i = 0; i < 88200; ++i) {
      const float y = HighPassStep(&hp, static_cast<float>(std::sin(2 * M_PI * hz * i / 44100)));
      if (i > 66150) peak = std::max(peak, std::fabs(static_cast<double>(y)));
    }
    if (hz > 1000) {
      EXPECT_NEAR(peak, 1.0, 0.02);
    } else {
      EXPECT_LT(peak, 0.01);
    }
  }
}

}  // namespace
}  // namespace tsc
