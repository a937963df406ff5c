#include "analyzer/app/notemap_pointer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "analyzer/dsp/status_text.h"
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
  // The ">" button plays the same way; "||" stops.
  OnPlayButton(view.get(), ctx, play);
  EXPECT_EQ(g_calls.startSource, 3);
  OnStopButton(ctx, play);
  EXPECT_EQ(g_calls.stop, 3);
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
