// Loop playback through a real stream whose device is a raw file (ALSA's
// default output redirected through a configuration file in a temporary
// HOME). The file sink does not pace the stream, so the test counts samples.
#include <gtest/gtest.h>
#include <rubberband/RubberBandStretcher.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "analyzer/audio/playback.h"
#include "analyzer/audio/playback_internal.h"
#include "analyzer/core/alloc_log.h"
#include "tests/common/test_util.h"

namespace tsc {
namespace {

constexpr int kSourceSamples = 88200;
constexpr int kColumns = kSourceSamples / 256;
constexpr int64_t kRegionStart = 20000;
constexpr int64_t kRegionLength = 22050;  // 0.5 s

float SourceSample(int i) { return 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 44100.0)); }

LoadedInput MakeInput() {
  LoadedInput in;
  in.summary = static_cast<ColumnSummary*>(LoggedAlloc(sizeof(ColumnSummary) * kColumns));
  std::memset(in.summary, 0, sizeof(ColumnSummary) * kColumns);
  for (int c = 0; c < kColumns; ++c) in.summary[c].position = 256 * c;
  in.summaryCount = kColumns;
  in.source = static_cast<float*>(LoggedAlloc(sizeof(float) * kSourceSamples));
  // Silence outside the region, so what reaches the device shows its length.
  for (int i = 0; i < kSourceSamples; ++i)
    in.source[i] = i >= kRegionStart && i < kRegionStart + kRegionLength ? SourceSample(i) : 0.0f;
  in.sourceCount = kSourceSamples;
  in.tileCount = 1;
  return in;
}

std::vector<float> ReadFloats(const std::filesystem::path& p) {
  const std::vector<unsigned char> bytes = tsc::test::ReadFileBytes(p);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  return f;
}

template <typename Pred>
bool WaitUntil(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LoopStreamTest : public tsc::test::TempDirTest {};

TEST_F(LoopStreamTest, OnePassAtHalfSpeedThenALoopChangedWhilePlaying) {
  const std::filesystem::path raw = dir() / "out.raw";
  tsc::test::UseAlsaFileDevice(dir(), raw);

  ASSERT_TRUE(SetUpAudioOutput());
  ASSERT_NE(GlobalPlayState().loop, nullptr);
  InstallLoadedInput(MakeInput());

  // One pass of the region at 50 %.
  EXPECT_EQ(SetPlaybackSpeed(52), 50);
  EXPECT_EQ(SetPlaybackPitch(0), 0);
  StartLoopPlayback(kRegionStart, kRegionStart + kRegionLength, false);
  ASSERT_TRUE(IsPlaying());
  ASSERT_TRUE(WaitUntil([] { return LoopPlaybackFinished(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  StopPlayback();
  EXPECT_FALSE(IsPlaying());

  std::vector<float> f = ReadFloats(raw);
  const size_t frames = f.size() / 2;
  std::vector<float> left(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = f[2 * i];
    ASSERT_EQ(f[2 * i], f[2 * i + 1]) << i;  // the same signal on both channels
  }
  size_t first = 0, last = frames;
  while (first < frames && std::fabs(left[first]) < 1e-4f) ++first;
  while (last > first && std::fabs(left[last - 1]) < 1e-4f) --last;
  const double latency = static_cast<double>(GlobalPlayState().loop->stretcher->getStartDelay());
  EXPECT_NEAR(static_cast<double>(last - first), 2.0 * kRegionLength, latency + 1024);
  EXPECT_NEAR(tsc::test::ZeroCrossingHz(left, first + (last - first) / 4, first + (last - first) * 3 / 4),
              1000.0, 10.0);

  // A loop: speed and region change while it plays; the stream keeps running.
  const size_t before = f.size();
  SetPlaybackSpeed(100);
  StartLoopPlayback(kRegionStart, kRegionStart + kRegionLength, true);
  ASSERT_TRUE(IsPlaying());
  LoopPlayer* loop = GlobalPlayState().loop;
  ASSERT_TRUE(WaitUntil([&] { return loop->restarts.load() >= 3; }));
  EXPECT_EQ(StepPlaybackSpeed(-10), 50);
  EXPECT_EQ(PlaybackSpeed(), 50);
  EXPECT_EQ(SetPlaybackPitch(12), 12);
  SetPlaybackLoopRegion(kRegionStart, kRegionStart + 4410);
  const int64_t restarts = loop->restarts.load();
  ASSERT_TRUE(WaitUntil([&] { return loop->restarts.load() >= restarts + 5; }));
  EXPECT_TRUE(IsPlaying());
  EXPECT_FALSE(LoopPlaybackFinished());
  EXPECT_EQ(loop->speedPercent.load(), 50);
  EXPECT_EQ(loop->pitchSemitones.load(), 12);
  const double marker = PlaybackTime();
  EXPECT_GE(marker, static_cast<double>(kRegionStart));
  EXPECT_LE(marker, static_cast<double>(kRegionStart + 4410));
  StopPlayback();
  EXPECT_FALSE(IsPlaying());
  f = ReadFloats(raw);
  // The looped part reached the device: 1 kHz shifted an octave up at the end.
  std::vector<float> tail;
  for (size_t i = f.size() / 2 > 30000 ? f.size() / 2 - 30000 : 0; i < f.size() / 2; ++i)
    tail.push_back(f[2 * i]);
  ASSERT_GT(f.size(), before + 2 * 44100);
  EXPECT_NEAR(tsc::test::ZeroCrossingHz(tail, 0, tail.size()), 2000.0, 60.0);

  SetPlaybackPitch(0);
  InstallLoadedInput(LoadedInput{});
  // Without an input nothing starts.
  StartLoopPlayback(0, 1000, false);
  EXPECT_FALSE(IsPlaying());
}

}  // namespace
}  // namespace tsc
