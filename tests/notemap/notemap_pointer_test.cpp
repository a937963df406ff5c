#include "analyzer/app/notemap_pointer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "analyzer/core/status_text.h"
#include "analyzer/jobs/job.h"
#include "tests/common/test_util.h"
#include "tests/notemap/notemap_fixture.h"

namespace tsc {
namespace {

TEST(NoteMapReadout, NoteNameOctaveDeviationAndFrequency) {
  struct {
    int x;
    const char* begins;
  } cases[] = {
      {450, "F#4+0=369.994 Hz"}, {455, "G 4-5="}, {0, "A 0+0=27.5 Hz"}, {5, "A#0-5="},
      {-7, "A 0+0=27.5 Hz"},     {24, "B 0+4="},  {25, "C 1-5="},       {719, "A 6-1="},
  };
  for (const auto& c : cases) {
    const std::string text = NoteReadoutText(c.x, 0);
    EXPECT_EQ(text.substr(0, std::strlen(c.begins)), c.begins) << "x " << c.x;
  }
  // The whole text: 61.5 s is 1 minute and 1.5 seconds.
  EXPECT_EQ(NoteReadoutText(0, 2712150),
            "A 0+0=27.5 Hz          @  2712150 smplz=1m:1.5s                         ");
}

TEST(NoteMapReadout, AreaBandDistance) {
  EXPECT_EQ(AreaReadoutText(751), "  0.964 mm   @ lips -> glottis line");
  EXPECT_EQ(AreaReadoutText(1005), "245.748 mm   @ lips -> glottis line");
  EXPECT_EQ(AreaReadoutText(750), "  0.000 mm   @ lips -> glottis line");
}

TEST(NoteMapReadout, TwoPointText) {
  EXPECT_EQ(TwoPointReadoutText(450, 460, 5120, 2560), "F#4+0, G 4+0 +10           +5120->+2560");
  EXPECT_EQ(TwoPointReadoutText(455, 450, 0, 2560), "G 4-5, F#4+0 -5           +0->-2560");
}

// Records the playback requests the handlers make.
struct Calls {
  int startNote = 0, startSource = 0, stop = 0, setCell = 0;
  int startLoop = 0, setRegion = 0, setRepeat = 0;
  int64_t loopStart = -1, loopEnd = -1;
  bool repeat = false;
  int32_t firstRow = -1, row = -1, cell = -1, lastCell = -1;
  float timeScale = 0.0f;
  PlaybackSelection selection;
};
Calls g_calls;

PointerPlayback Recorder() {
  PointerPlayback p;
  p.startNote = [](int32_t firstRow, int32_t row, int32_t cell) {
    ++g_calls.startNote;
    g_calls.firstRow = firstRow;
    g_calls.row = row;
    g_calls.cell = cell;
  };
  p.startSource = [](int32_t firstRow, int32_t row, float ts, const PlaybackSelection& sel) {
    ++g_calls.startSource;
    g_calls.firstRow = firstRow;
    g_calls.row = row;
    g_calls.timeScale = ts;
    g_calls.selection = sel;
  };
  p.stop = [] { ++g_calls.stop; };
  p.setNoteCell = [](int32_t cell) {
    ++g_calls.setCell;
    g_calls.lastCell = cell;
  };
  p.startLoop = [](int64_t start, int64_t end, bool repeat) {
    ++g_calls.startLoop;
    g_calls.loopStart = start;
    g_calls.loopEnd = end;
    g_calls.repeat = repeat;
  };
  p.setLoopRegion = [](int64_t start, int64_t end) {
    ++g_calls.setRegion;
    g_calls.loopStart = start;
    g_calls.loopEnd = end;
  };
  p.setLoopRepeat = [](bool repeat) {
    ++g_calls.setRepeat;
    g_calls.repeat = repeat;
  };
  return p;
}

class PointerTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    g_calls = Calls();
    view = std::make_unique<NoteMapView>();
    view->settings.iterations.store(0);
    folder = test::WriteTiles("Cache/p", 1920);
    view->firstRow.store(100);
    Render();
    ctx.hasInput = true;
    Requests().redraw.store(0);
  }
  void Render() {
    NoteMapDrawInput in;
    in.cacheFolder = folder;
    in.tileCount = 3;
    in.draw = TakeDrawSettings(view.get());
    RenderNoteMap(view.get(), in);
  }
  std::unique_ptr<NoteMapView> view;
  std::string folder;
  PointerContext ctx;
  PointerPlayback play = Recorder();
};

TEST_F(PointerTest, LeftPressMoveReleaseMakesASelectionAndFollowsTheTone) {
  EXPECT_TRUE(OnLeftDown(view.get(), 450, 10, ctx, play));
  EXPECT_EQ(g_calls.startNote, 1);
  EXPECT_EQ(g_calls.firstRow, 100);
  EXPECT_EQ(g_calls.row, 10);
  EXPECT_EQ(g_calls.cell, 450);
  EXPECT_EQ(view->pressPosition.load(), 110 * 256);
  EXPECT_EQ(Requests().redraw.load(), 1);

  std::string text;
  EXPECT_TRUE(OnMouseMove(view.get(), 460, 20, ctx, &text, play));
  EXPECT_EQ(text, "F#4+0, G 4+0 +10           +30720->+2560");
  EXPECT_EQ(g_calls.lastCell, 460);
  EXPECT_EQ(view->releasePosition.load(), 120 * 256);

  // In the area band the distance readout wins, also with the button held.
  EXPECT_TRUE(OnMouseMove(view.get(), 1005, 20, ctx, &text, play));
  EXPECT_EQ(text, "245.748 mm   @ lips -> glottis line");

  EXPECT_TRUE(OnLeftUp(view.get(), 460, 110, ctx, play));
  EXPECT_EQ(g_calls.stop, 1);
  EXPECT_EQ(view->releaseRow.load(), 110);
  EXPECT_EQ(view->releasePosition.load(), 210 * 256);
  EXPECT_EQ(view->leftHeld.load(), 0);

  // Released: the plain readout again; the cursor row is limited at 0.
  EXPECT_TRUE(OnMouseMove(view.get(), 450, -20, ctx, &text, play));
  EXPECT_EQ(text.substr(0, 33), "F#4+0=369.994 Hz          @  2560");
  EXPECT_EQ(view->cursorRow.load(), 0);
  EXPECT_EQ(g_calls.setCell, 2);  // only while held
}

TEST_F(PointerTest, RightPressPlaysTheSelectionOrTheRowUnderThePointer) {
  SetTimeScale(view.get(), 2.0f);
  EXPECT_TRUE(OnRightDown(view.get(), 300, 10, ctx, play));
  EXPECT_EQ(g_calls.startSource, 1);
  EXPECT_EQ(g_calls.firstRow, 100);
  EXPECT_EQ(g_calls.row, 10);
  EXPECT_EQ(g_calls.timeScale, 2.0f);
  EXPECT_FALSE(g_calls.selection.releasePosition > g_calls.selection.pressPosition);
  EXPECT_TRUE(OnRightUp(view.get(), ctx, play));
  EXPECT_EQ(g_calls.stop, 1);

  // Press at row 10, release 100 rows lower, then right-click elsewhere.
  SetTimeScale(view.get(), 1.0f);
  OnLeftDown(view.get(), 300, 10, ctx, play);
  OnLeftUp(view.get(), 300, 110, ctx, play);
  OnRightDown(view.get(), 300, 400, ctx, play);
  EXPECT_EQ(g_calls.startSource, 2);
  EXPECT_EQ(g_calls.selection.pressRow, 10);
  EXPECT_EQ(g_calls.selection.pressPosition, 110 * 256);
  EXPECT_EQ(g_calls.selection.releasePosition, 210 * 256);
  // The drag made the loop region, which ">" plays once through the
  // stretcher; "||" stops. The right press above kept its hold-to-play.
  EXPECT_EQ(g_calls.startLoop, 0);
  OnPlayButton(view.get(), ctx, play);
  EXPECT_EQ(g_calls.startSource, 2);
  EXPECT_EQ(g_calls.startLoop, 1);
  EXPECT_EQ(g_calls.loopStart, 110 * 256);
  EXPECT_EQ(g_calls.loopEnd, 210 * 256);
  EXPECT_FALSE(g_calls.repeat);
  OnStopButton(ctx, play);
  EXPECT_EQ(g_calls.stop, 3);
  // Without a region ">" plays from the cursor row as before.
  ClearLoopRegion(view.get());
  OnPlayButton(view.get(), ctx, play);
  EXPECT_EQ(g_calls.startSource, 3);
  EXPECT_EQ(g_calls.startLoop, 1);
}

TEST_F(PointerTest, LoopKeysSetTheRegionAtTheCursorRow) {
  // Row y shows column 100 + y at position 256 (100 + y). Each step: the
  // cursor row, the key, and the region after it (-1 = unset).
  struct {
    int row;
    bool end;
    int32_t start, stop;
  } steps[] = {
      {10, false, 110 * 256, -1},         // a start alone waits for its end
      {50, true, 110 * 256, 150 * 256},   // complete
      {30, false, 130 * 256, 150 * 256},  // the start moves inside
      {70, true, 130 * 256, 170 * 256},   // the end moves on
      {90, false, 190 * 256, -1},         // a start past the end drops the end
      {60, true, -1, 160 * 256},          // an end before the start drops the start
      {20, false, 120 * 256, 160 * 256},
      {20, true, -1, 120 * 256},  // an end on the start: an empty region is none
  };
  int complete = 0;
  for (const auto& s : steps) {
    view->cursorRow.store(s.row);
    EXPECT_TRUE(OnLoopMarkKey(view.get(), s.end, ctx, play));
    EXPECT_EQ(view->loopStart.load(), s.start) << s.row;
    EXPECT_EQ(view->loopEnd.load(), s.stop) << s.row;
    const bool region = s.start >= 0 && s.stop > s.start;
    EXPECT_EQ(HasLoopRegion(*view), region) << s.row;
    if (region) {
      // Passed on, so a playing loop follows without a restart.
      ++complete;
      EXPECT_EQ(g_calls.setRegion, complete);
      EXPECT_EQ(g_calls.loopStart, s.start);
      EXPECT_EQ(g_calls.loopEnd, s.stop);
    }
  }
  EXPECT_EQ(g_calls.setRegion, complete);

  // The toggle: looping, then once again; ">" passes the state on.
  view->cursorRow.store(20);
  OnLoopMarkKey(view.get(), false, ctx, play);
  view->cursorRow.store(100);
  OnLoopMarkKey(view.get(), true, ctx, play);  // 120 ... 200
  EXPECT_TRUE(OnLoopRepeatToggle(view.get(), play));
  EXPECT_TRUE(g_calls.repeat);
  OnPlayButton(view.get(), ctx, play);
  EXPECT_EQ(g_calls.startLoop, 1);
  EXPECT_TRUE(g_calls.repeat);
  EXPECT_EQ(g_calls.loopStart, 120 * 256);
  EXPECT_EQ(g_calls.loopEnd, 200 * 256);
  EXPECT_FALSE(OnLoopRepeatToggle(view.get(), play));
  EXPECT_EQ(g_calls.setRepeat, 2);
  EXPECT_FALSE(g_calls.repeat);

  // A left click without a drag keeps the region; no input, no keys.
  OnLeftDown(view.get(), 300, 5, ctx, play);
  OnLeftUp(view.get(), 300, 5, ctx, play);
  EXPECT_EQ(view->loopStart.load(), 120 * 256);
  EXPECT_EQ(view->loopEnd.load(), 200 * 256);
  PointerContext none;
  EXPECT_FALSE(OnLoopMarkKey(view.get(), false, none, play));
  EXPECT_EQ(view->loopStart.load(), 120 * 256);
}

TEST_F(PointerTest, TheLoopRegionIsMarkedOnTheMap) {
  view->loopStart.store(120 * 256);
  view->loopEnd.store(150 * 256);
  Render();
  const auto pixel = [&](int x, int y) { return view->image[static_cast<size_t>(y) * kMapWidth + x]; };
  // The bar beside the rows 20 ... 49 (columns 120 ... 149), dotted lines at
  // the start row and the end row.
  for (int y : {20, 35, 49}) EXPECT_EQ(pixel(724, y), 0x00E0FFu) << y;
  for (int y : {19, 50, 300}) EXPECT_NE(pixel(724, y), 0x00E0FFu) << y;
  for (int y : {20, 50}) EXPECT_EQ(pixel(300, y), 0x00E0FFu) << y;
  EXPECT_NE(pixel(300, 35), 0x00E0FFu);
  // No region, no marks.
  ClearLoopRegion(view.get());
  Render();
  EXPECT_NE(pixel(724, 35), 0x00E0FFu);
}

TEST_F(PointerTest, NothingWithoutAnInputAndStatusWhileAJobRuns) {
  PointerContext none;
  std::string text = "kept";
  EXPECT_FALSE(OnLeftDown(view.get(), 10, 10, none, play));
  EXPECT_FALSE(OnLeftDoubleClick(view.get(), none, play));
  EXPECT_FALSE(OnLeftUp(view.get(), 10, 10, none, play));
  EXPECT_FALSE(OnRightDown(view.get(), 10, 10, none, play));
  EXPECT_FALSE(OnRightUp(view.get(), none, play));
  OnPlayButton(view.get(), none, play);
  OnStopButton(none, play);
  EXPECT_FALSE(OnMouseMove(view.get(), 10, 10, none, &text, play));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(g_calls.startNote + g_calls.startSource + g_calls.stop + g_calls.setCell, 0);
  EXPECT_EQ(Requests().redraw.load(), 0);

  // While a job runs the readout still reads the note (the status has a
  // line of its own).
  PointerContext job = ctx;
  job.jobRunning = true;
  SetStatusText("progress %d", 42);
  EXPECT_TRUE(OnMouseMove(view.get(), 0, 10, job, &text, play));
  EXPECT_EQ(text.rfind("A 0+0=27.5 Hz", 0), 0u) << text;
}

TEST_F(PointerTest, WheelScrollsByTimeScale) {
  // Up by trunc(4 x 1) steps of 8 rows.
  EXPECT_TRUE(OnWheel(view.get(), 120));
  Render();
  EXPECT_EQ(view->firstRow.load(), 68);
  OnWheel(view.get(), -120);
  Render();
  EXPECT_EQ(view->firstRow.load(), 100);
  // Time Scale 0.2: trunc(0.8) = 0, nothing moves.
  SetTimeScale(view.get(), 0.2f);
  OnWheel(view.get(), 120);
  Render();
  EXPECT_EQ(view->firstRow.load(), 100);
  // The wheel works without an input (it only sets requests).
  SetTimeScale(view.get(), 2.0f);
  OnWheel(view.get(), -120);
  EXPECT_EQ(view->rowsDownRequest.load(), 8);
}

TEST_F(PointerTest, DoubleClickRestartsTheNote) {
  OnLeftDown(view.get(), 200, 30, ctx, play);
  EXPECT_TRUE(OnLeftDoubleClick(view.get(), ctx, play));
  EXPECT_EQ(g_calls.startNote, 2);
  EXPECT_EQ(g_calls.row, 30);
  EXPECT_EQ(g_calls.cell, 200);
}

}  // namespace
}  // namespace tsc
