// Without any output device: set-up leaves audio-ready clear and the rest
// (loading inputs, start and stop requests) still works and does nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "analyzer/audio/playback.h"
#include "analyzer/audio/playback_internal.h"
#include "analyzer/core/alloc_log.h"
#include "analyzer/core/analyzer_lock.h"
#include "tests/common/test_util.h"

namespace tsc {
namespace {

LoadedInput LoggedInput(int columns, int samples) {
  LoadedInput in;
  in.summary = static_cast<ColumnSummary*>(LoggedAlloc(sizeof(ColumnSummary) * columns));
  std::memset(in.summary, 0, sizeof(ColumnSummary) * columns);
  for (int c = 0; c < columns; ++c) in.summary[c].position = 256 * c;
  in.summaryCount = columns;
  in.source = static_cast<float*>(LoggedAlloc(sizeof(float) * samples));
  for (int i = 0; i < samples; ++i) in.source[i] = 0.25f;
  in.sourceCount = samples;
  in.tileCount = 1;
  return in;
}

class PlaybackNoDeviceTest : public tsc::test::TempDirTest {};

TEST_F(PlaybackNoDeviceTest, SetUpLeavesAudioReadyClearAndInputsStillLoad) {
  // An ALSA configuration whose only device is a card that does not exist.
  tsc::test::WriteFileText(dir() / "alsa.conf", "pcm.!default { type hw card 99 }\n");
  setenv("ALSA_CONFIG_PATH", (dir() / "alsa.conf").c_str(), 1);
  setenv("HOME", dir().c_str(), 1);

  EXPECT_FALSE(SetUpAudioOutput());
  EXPECT_FALSE(AudioReady());
  EXPECT_FALSE(SetUpAudioOutput());  // later calls only report

  const size_t outstandingBefore = AllocLogOutstanding();
  LoadedInput a = LoggedInput(10, 3000);
  InstallLoadedInput(a);
  {
    std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
    EXPECT_EQ(LoadedInputLocked().summary, a.summary);
    EXPECT_EQ(LoadedInputLocked().source, a.source);
    EXPECT_EQ(LoadedInputLocked().summaryCount, 10);
  }

  // Start requests do nothing, but a left press still records the note cell.
  StartSourcePlayback(0, 3, 1.0f, PlaybackSelection{});
  StartNotePlayback(0, 3, 5000);
  EXPECT_FALSE(IsPlaying());
  EXPECT_EQ(GlobalPlayState().noteCell.load(), 1023);
  SetPlaybackNoteCell(-7);
  EXPECT_EQ(GlobalPlayState().noteCell.load(), 0);
  StopPlayback();
  EXPECT_FALSE(IsPlaying());

  // Replacing the input frees the previous buffers; unloading frees the rest.
  LoadedInput b = LoggedInput(4, 100);
  const size_t sizeB = sizeof(ColumnSummary) * 4 + sizeof(float) * 100;
  InstallLoadedInput(b);
  EXPECT_EQ(AllocLogOutstanding(), outstandingBefore + sizeB);
  InstallLoadedInput(LoadedInput{});
  EXPECT_EQ(AllocLogOutstanding(), outstandingBefore);
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  EXPECT_EQ(LoadedInputLocked().summary, nullptr);
}

}  // namespace
}  // namespace tsc
