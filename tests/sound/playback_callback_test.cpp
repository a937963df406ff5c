// The stream callback and the start requests' field preparation, driven on
// plain buffers without a device.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analyzer/audio/playback_internal.h"
#include "analyzer/dsp/tone_generator.h"

namespace tsc {
namespace {

// An input of `columns` columns at positions 256 c and a ramp source.
struct FakeInput {
  std::vector<ColumnSummary> summary;
  std::vector<float> source;
  LoadedInput View() {
    LoadedInput in;
    in.summary = summary.data();
    in.summaryCount = static_cast<int32_t>(summary.size());
    in.source = source.empty() ? nullptr : source.data();
    in.sourceCount = static_cast<int64_t>(source.size());
    in.tileCount = 1;
    return in;
  }
};

FakeInput MakeInput(int columns, int samples) {
  FakeInput f;
  f.summary.resize(columns);
  for (int c = 0; c < columns; ++c) f.summary[c].position = 256 * c;
  f.source.resize(samples);
  for (int i = 0; i < samples; ++i) f.source[i] = static_cast<float>(i) * 1e-5f;
  return f;
}

// Runs the callback over `frames` frames in buffers of `block` frames and
// returns the mono signal, checking that both channels carry it.
std::vector<float> RunFrames(PlayState* st, int frames, int block = 1024) {
  std::vector<float> mono;
  std::vector<float> buf(static_cast<size_t>(block) * 2);
  while (static_cast<int>(mono.size()) < frames) {
    const int n = std::min(block, frames - static_cast<int>(mono.size()));
    EXPECT_EQ(PlaybackCallback(nullptr, buf.data(), n, nullptr, 0, st), paContinue);
    for (int f = 0; f < n; ++f) {
      EXPECT_EQ(buf[2 * f], buf[2 * f + 1]);
      mono.push_back(buf[2 * f]);
    }
  }
  return mono;
}

TEST(PlaybackSourceTest, PlaysFromTheColumnAndFollowsTheColumnPositions) {
  FakeInput f = MakeInput(20, 20 * 256);
  f.summary[5].position = 1100;  // columns need not be evenly spaced
  PlayState st;
  ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 3, 0, 1.0f, PlaybackSelection{}));
  EXPECT_EQ(st.currentColumn, 3);
  EXPECT_EQ(st.currentTime, 768.0);
  EXPECT_EQ(st.endTime, 1e20);

  const std::vector<float> out = RunFrames(&st, 600, 100);
  // The source runs on from column 3's position through columns 4 and 5.
  for (int k = 0; k < 600; ++k) ASSERT_EQ(out[k], f.source[768 + k]) << k;
  EXPECT_EQ(st.gain, 1.0f);
  EXPECT_EQ(st.currentColumn, 6);  // columns 4 and 5 reached; waiting for 6 (1536 > 1368)
  EXPECT_DOUBLE_EQ(st.markerTime.load(), 768.0 + 600);
  EXPECT_EQ(st.markerColumn.load(), 6);
}

TEST(PlaybackSourceTest, ResynchronisesToTheNextColumnsPosition) {
  FakeInput f = MakeInput(20, 20 * 256);
  f.summary[5].position = 1000;  // earlier than column 4's 1024
  PlayState st;
  ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 4, 0, 1.0f, PlaybackSelection{}));
  const std::vector<float> out = RunFrames(&st, 3);
  EXPECT_EQ(out[0], f.source[1024]);  // column 4 reached at once
  EXPECT_EQ(out[1], f.source[1000]);  // column 5's position is already passed
  EXPECT_EQ(out[2], f.source[1001]);
}

TEST(PlaybackSourceTest, SelectionEndSilencesWithoutAdvancing) {
  FakeInput f = MakeInput(40, 40 * 256);
  PlaybackSelection sel;
  sel.pressRow = 2;
  sel.pressPosition = 512;
  sel.releasePosition = 700;
  PlayState st;
  // The cursor row is ignored: the selection's press row gives the column.
  ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 0, 30, 1.0f, sel));
  EXPECT_EQ(st.currentColumn, 2);
  EXPECT_EQ(st.endTime, 700.0);
  const std::vector<float> out = RunFrames(&st, 400, 64);
  for (int k = 0; k < 188; ++k) ASSERT_EQ(out[k], f.source[512 + k]) << k;
  for (int k = 188; k < 400; ++k) ASSERT_EQ(out[k], 0.0f) << k;
  EXPECT_EQ(st.currentTime, 700.0);
  RunFrames(&st, 1024);
  EXPECT_EQ(st.currentTime, 700.0);
}

TEST(PlaybackSourceTest, LastSampleRepeatsPastTheSourceEnd) {
  FakeInput f = MakeInput(10, 1000);  // columns reach 2560, the source only 1000
  PlayState st;
  ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 3, 0, 1.0f, PlaybackSelection{}));
  const std::vector<float> out = RunFrames(&st, 600);
  for (int k = 0; k < 232; ++k) ASSERT_EQ(out[k], f.source[768 + k]);
  for (int k = 232; k < 600; ++k) ASSERT_EQ(out[k], f.source[999]) << k;
}

TEST(PlaybackSourceTest, PlayingIntoTheLastColumnEndsInSilence) {
  FakeInput f = MakeInput(4, 4 * 256);
  PlayState st;
  // Pointer far below the data: limited to the last column.
  ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 2, 500, 1.0f, PlaybackSelection{}));
  EXPECT_EQ(st.currentColumn, 3);
  const std::vector<float> out = RunFrames(&st, 2048);
  EXPECT_EQ(out[0], f.source[768]);
  EXPECT_EQ(st.currentColumn, 4);  // = column count: silent from here on
  for (int k = 1; k < 2048; ++k) ASSERT_EQ(out[k], 0.0f) << k;
}

TEST(PlaybackSourceTest, EmptySourcePlaysSilence) {
  FakeInput f = MakeInput(8, 0);
  PlayState st;
  ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 0, 0, 1.0f, PlaybackSelection{}));
  const std::vector<float> out = RunFrames(&st, 1024);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(PlaybackSourceTest, ClippingLowersTheGainForTheRestOfThePlayback) {
  struct Case {
    float peak;
    float gainAfter;
  } cases[] = {{2.0f, 0.5f}, {-4.0f, 0.25f}};
  for (const Case& c : cases) {
    FakeInput f = MakeInput(4, 1024);
    for (float& s : f.source) s = 0.5f;
    f.source[10] = c.peak;
    f.source[20] = 1.5f;  // below the new limit once scaled
    PlayState st;
    ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 0, 0, 1.0f, PlaybackSelection{}));
    const std::vector<float> out = RunFrames(&st, 100);
    EXPECT_EQ(out[9], 0.5f);
    EXPECT_EQ(out[10], c.peak > 0 ? 1.0f : -1.0f);
    EXPECT_EQ(out[11], 0.5f * c.gainAfter);
    EXPECT_EQ(out[20], 1.5f * c.gainAfter);
    EXPECT_EQ(st.gain, c.gainAfter);
    // A fresh start resets the gain.
    ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 0, 0, 1.0f, PlaybackSelection{}));
    EXPECT_EQ(st.gain, 1.0f);
  }
}

TEST(PlaybackStartTest, SourceColumnFromRowTimeScaleAndLimit) {
  FakeInput f = MakeInput(100, 0);
  struct Case {
    int32_t firstRow, row;
    float timeScale;
    int32_t column;
  } cases[] = {
      {5, 10, 1.0f, 15},
      {5, 10, 2.0f, 25},   // Time Scale 2 at row 10: first row + 20
      {0, 3, 0.5f, 2},     // trunc(1.5 + 0.5)
      {0, 3, 0.4f, 1},     // trunc(1.2 + 0.5)
      {90, 50, 1.0f, 99},  // at most column count - 1
  };
  for (const Case& c : cases) {
    PlayState st;
    ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), c.firstRow, c.row, c.timeScale, PlaybackSelection{}));
    EXPECT_EQ(st.currentColumn, c.column) << c.firstRow << " " << c.row << " " << c.timeScale;
    EXPECT_EQ(st.currentTime, 256.0 * c.column);
    EXPECT_EQ(st.mode, kPlaySource);
    EXPECT_EQ(st.columnCount, 100);
  }
  // A selection needs an end beyond its start.
  PlayState st;
  PlaybackSelection back{4, 900, 900};
  ASSERT_TRUE(PrepareSourcePlayback(&st, f.View(), 0, 7, 1.0f, back));
  EXPECT_EQ(st.currentColumn, 7);
  EXPECT_EQ(st.endTime, 1e20);
}

TEST(PlaybackStartTest, NoteColumnStaysTwoBeforeTheEnd) {
  struct Case {
    int columns, firstRow, pressRow, column;
  } cases[] = {
      {100, 10, 20, 30},
      {100, 90, 8, 98},   // exactly count - 2
      {100, 90, 9, 98},   // one further: limited
      {100, 95, 300, 98}, // near the end
      {1, 0, 0, 0},       // a single column: never below 0
  };
  for (const Case& c : cases) {
    FakeInput f = MakeInput(c.columns, 0);
    PlayState st;
    ASSERT_TRUE(PrepareNotePlayback(&st, f.View(), c.firstRow, c.pressRow));
    EXPECT_EQ(st.currentColumn, c.column) << c.columns << " " << c.firstRow << " " << c.pressRow;
    EXPECT_EQ(st.currentTime, 256.0 * c.column);
    EXPECT_EQ(st.endTime, c.columns * 256.0 - 1);
    EXPECT_EQ(st.mode, kPlayNote);
    EXPECT_EQ(st.gain, 1.0f);
  }
}

TEST(PlaybackStartTest, NothingLoadedPreparesNothing) {
  PlayState st;
  LoadedInput none;
  EXPECT_FALSE(PrepareNotePlayback(&st, none, 0, 0));
  EXPECT_FALSE(PrepareSourcePlayback(&st, none, 0, 0, 1.0f, PlaybackSelection{}));
  FakeInput empty = MakeInput(0, 100);
  EXPECT_FALSE(PrepareSourcePlayback(&st, empty.View(), 0, 0, 1.0f, PlaybackSelection{}));
  EXPECT_EQ(st.mode, kPlayNone);
}

TEST(PlaybackStartTest, NoteCellIsClampedToTheMap) {
  EXPECT_EQ(ClampNoteCell(-40), 0);
  EXPECT_EQ(ClampNoteCell(500), 500);
  EXPECT_EQ(ClampNoteCell(1023), 1023);
  EXPECT_EQ(ClampNoteCell(1 << 30), 1023);
}

// Note playback needs a synthesizer state with its table; built once here.
class PlaybackNoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    synth_ = new SynthState();
    BuildGrainTable(&synth_->bank);
  }
  static void TearDownTestSuite() {
    delete synth_;
    synth_ = nullptr;
  }
  void SetUp() override {
    input_ = MakeInput(2000, 0);
    PulseVoiceBank& b = synth_->bank;
    for (int v = 0; v < kToneVoices; ++v) {
      b.phase[v] = b.period[v] = 0;
      b.currentAmplitude[v] = b.targetAmplitude[v] = 0.0f;
    }
  }
  void StartNote(PlayState* st, int32_t cell, int32_t column) {
    st->synth = synth_;
    st->noteCell.store(cell);
    ASSERT_TRUE(PrepareNotePlayback(st, input_.View(), column, 0));
  }
  static SynthState* synth_;
  FakeInput input_;
};
SynthState* PlaybackNoteTest::synth_ = nullptr;

// Mean spacing of the pulse peaks, in samples.
double PulseSpacing(const std::vector<float>& y) {
  float top = 0.0f;
  for (float v : y) top = std::max(top, v);
  std::vector<int> peaks;
  for (size_t i = 1; i + 1 < y.size(); ++i) {
    if (y[i] > 0.6f * top && y[i] >= y[i - 1] && y[i] > y[i + 1]) peaks.push_back(static_cast<int>(i));
  }
  if (peaks.size() < 3) return 0.0;
  return static_cast<double>(peaks.back() - peaks.front()) / static_cast<double>(peaks.size() - 1);
}

TEST_F(PlaybackNoteTest, HeldNoteSoundsAtTheCellsPitch) {
  for (int cell : {0, 120, 450, 719}) {
    SetUp();
    PlayState st;
    StartNote(&st, cell, 10);
    const std::vector<float> out = RunFrames(&st, 3 * 44100);
    const double expectedHz = 27.5625 * std::pow(2.0, cell / 120.0);
    const double spacing = PulseSpacing(std::vector<float>(out.begin() + 4096, out.end()));
    ASSERT_GT(spacing, 0.0) << cell;
    EXPECT_NEAR(44100.0 / spacing, expectedHz, expectedHz * 1e-3) << "cell " << cell;
    // The time keeps returning to the previous column: it never runs away.
    EXPECT_GE(st.currentTime, 9 * 256.0);
    EXPECT_LE(st.currentTime, 11 * 256.0);
    EXPECT_EQ(st.gain, 1.0f);
  }
}

TEST_F(PlaybackNoteTest, MovedCellIsTakenWithinOneColumnStep) {
  PlayState st;
  StartNote(&st, 240, 5);
  RunFrames(&st, 5000);
  EXPECT_EQ(synth_->bank.period[0], VoicePeriodSteps(240.0f));
  st.noteCell.store(2000);  // far right of the map: played as 1023
  int frames = 0;
  while (synth_->bank.period[0] != VoicePeriodSteps(1023.0f) && frames < 1000) {
    RunFrames(&st, 1);
    ++frames;
  }
  EXPECT_LE(frames, 256);
  EXPECT_EQ(synth_->bank.cell[0], 1023.0f);
  // Only voice 0 sounds.
  for (int v = 1; v < kToneVoices; ++v) EXPECT_EQ(synth_->bank.targetAmplitude[v], 0.0f);
}

TEST_F(PlaybackNoteTest, MissingTableGivesSilenceAndIsNotBuiltOnTheAudioThread) {
  SynthState* bare = new SynthState();
  PlayState st;
  StartNote(&st, 300, 3);
  st.synth = bare;
  const std::vector<float> out = RunFrames(&st, 2048);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_FALSE(GrainTableBuilt(&bare->bank));
  st.synth = nullptr;
  RunFrames(&st, 1024);
  delete bare;
}

TEST(PlaybackIdleTest, UnstartedStateIsSilent) {
  PlayState st;
  std::vector<float> buf(2048, 7.0f);
  PlaybackCallback(nullptr, buf.data(), 1024, nullptr, 0, &st);
  for (float v : buf) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace tsc
