// One real stream: ALSA's default output is redirected (through a
// configuration file in a temporary HOME) into a raw file over the null
// device, so the test can check what reached the device. The null device
// does not pace the stream, so the callback runs faster than real time.
#include <gtest/gtest.h>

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

constexpr int kSourceSamples = 30000;
constexpr int kColumns = 160;  // the last column starts at 40704, beyond the source
constexpr int kPlayedFrames = (kColumns - 1) * 256 + 1;  // then the columns run out

float SourceSample(int i) { return 0.25f + 0.5f * static_cast<float>(std::sin(2 * M_PI * 441.0 * i / 44100.0)); }

LoadedInput MakeInput() {
  LoadedInput in;
  in.summary = static_cast<ColumnSummary*>(LoggedAlloc(sizeof(ColumnSummary) * kColumns));
  std::memset(in.summary, 0, sizeof(ColumnSummary) * kColumns);
  for (int c = 0; c < kColumns; ++c) in.summary[c].position = 256 * c;
  in.summaryCount = kColumns;
  in.source = static_cast<float*>(LoggedAlloc(sizeof(float) * kSourceSamples));
  for (int i = 0; i < kSourceSamples; ++i) in.source[i] = SourceSample(i);
  in.sourceCount = kSourceSamples;
  in.tileCount = 1;
  return in;
}

// Waits until the play marker passes `time` and `column` (or a generous deadline).
bool WaitFor(double time, int32_t column) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (PlaybackTime() < time || PlaybackColumn() < column) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<float> ReadFloats(const std::filesystem::path& p) {
  const std::vector<unsigned char> bytes = tsc::test::ReadFileBytes(p);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  return f;
}

class PlaybackStreamTest : public tsc::test::TempDirTest {};

TEST_F(PlaybackStreamTest, SourcePlaybackReachesTheDeviceOnBothChannels) {
  const std::filesystem::path raw = dir() / "out.raw";
  tsc::test::UseAlsaFileDevice(dir(), raw);

  ASSERT_TRUE(SetUpAudioOutput());
  ASSERT_TRUE(AudioReady());
  InstallLoadedInput(MakeInput());

  StartSourcePlayback(0, 0, 1.0f, PlaybackSelection{});
  ASSERT_TRUE(IsPlaying());
  StartSourcePlayback(0, 50, 1.0f, PlaybackSelection{});  // pressing while playing is ignored
  // Play to the end of the columns, then a little silence.
  ASSERT_TRUE(WaitFor(kPlayedFrames, kColumns)) << PlaybackTime() << " " << PlaybackColumn();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  StopPlayback();
  EXPECT_FALSE(IsPlaying());
  EXPECT_TRUE(AudioReady());
  EXPECT_GE(GlobalPlayState().finishedCount.load(), 1);

  // Interleaved float pairs: leading silence the stream primes with, then the
  // source from sample 0 on both channels, then its last sample repeated up
  // to the start of the last column, then silence.
  const std::vector<float> f = ReadFloats(raw);
  const size_t frames = f.size() / 2;
  size_t first = 0;
  while (first < frames && f[2 * first] == 0.0f && f[2 * first + 1] == 0.0f) ++first;
  ASSERT_LT(first, 16384u);
  ASSERT_GE(frames, first + kPlayedFrames + 1024);
  for (int i = 0; i < kSourceSamples; ++i) {
    ASSERT_EQ(f[2 * (first + i)], SourceSample(i)) << "frame " << i;
    ASSERT_EQ(f[2 * (first + i) + 1], SourceSample(i)) << "frame " << i;
  }
  for (size_t k = first + kSourceSamples; k < first + kPlayedFrames; ++k) {
    ASSERT_EQ(f[2 * k], SourceSample(kSourceSamples - 1)) << k;
    ASSERT_EQ(f[2 * k + 1], SourceSample(kSourceSamples - 1)) << k;
  }
  for (size_t k = first + kPlayedFrames; k < frames; ++k) {
    ASSERT_EQ(f[2 * k], 0.0f) << k;
    ASSERT_EQ(f[2 * k + 1], 0.0f) << k;
  }

  // A second playback (a tone) starts again and stays playing until stopped:
  // the previous stream's finished callback does not clear it.
  StartNotePlayback(10, 5, 360);
  ASSERT_TRUE(IsPlaying());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(IsPlaying());
  StopPlayback();
  EXPECT_FALSE(IsPlaying());
  const std::vector<float> g = ReadFloats(raw);
  float peak = 0.0f;
  for (size_t i = f.size(); i < g.size(); ++i) peak = std::max(peak, std::fabs(g[i]));
  EXPECT_GT(peak, 0.05f);  // the tone was heard

  // Loading a new input while playing stops the stream first.
  StartSourcePlayback(0, 0, 1.0f, PlaybackSelection{});
  ASSERT_TRUE(IsPlaying());
  const size_t outstanding = AllocLogOutstanding();
  InstallLoadedInput(MakeInput());
  EXPECT_FALSE(IsPlaying());
  EXPECT_EQ(AllocLogOutstanding(), outstanding);  // the old buffers went back
  InstallLoadedInput(LoadedInput{});
}

}  // namespace
}  // namespace tsc
