#include "analyzer/app/notemap_view.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "analyzer/engine/engine_options.h"
#include "tests/common/test_util.h"
#include "tests/notemap/notemap_fixture.h"

namespace tsc {
namespace {

using test::WriteTiles;

class NoteMapTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    view = std::make_unique<NoteMapView>();
    view->settings.iterations.store(0);  // colours straight from the tile
    view->cursorRow.store(kMapRows - 1);
    view->cursorX.store(kMapWidth - 1);
  }
  int Render(const std::string& folder, int tiles, bool playing = false, double time = 0.0) {
    NoteMapDrawInput in;
    in.cacheFolder = folder;
    in.tileCount = tiles;
    in.playing = playing;
    in.playTime = time;
    return RenderNoteMap(view.get(), in);
  }
  uint32_t Px(int x, int y) const { return view->image[y * kMapWidth + x]; }
  int32_t Pos(int row) const {
    return view->rows[(view->topSlot.load() + row) % view->slotCount].position.load();
  }

  std::unique_ptr<NoteMapView> view;
};

constexpr uint32_t Rgb(int r, int g, int b) { return static_cast<uint32_t>(r * 65536 + g * 256 + b); }

TEST(NoteMapKeys, KeyKindAndSeparators) {
  int32_t kind[kMapWidth];
  BuildKeyKind(kind);
  struct {
    int x, kind;
  } cases[] = {{0, 1},  {4, 1},  {5, 0},  {10, 0},  {15, 1},  {20, 1},  {24, 0},  {25, 2},
               {30, 2}, {74, 0}, {75, 1}, {144, 0}, {719, 1}, {720, 0}, {1023, 0}};
  for (const auto& c : cases) EXPECT_EQ(kind[c.x], c.kind) << "x " << c.x;
}

TEST(NoteMapKeys, TimeScaleIsKeptFiniteAndInRange) {
  EXPECT_EQ(ClampTimeScale(0.0f), kTimeScaleMin);
  EXPECT_EQ(ClampTimeScale(-5.0f), kTimeScaleMin);
  EXPECT_EQ(ClampTimeScale(1e30f), kTimeScaleMax);
  EXPECT_EQ(ClampTimeScale(std::numeric_limits<float>::infinity()), kTimeScaleMax);
  EXPECT_EQ(ClampTimeScale(std::numeric_limits<float>::quiet_NaN()), 1.0f);
  EXPECT_EQ(ClampTimeScale(2.0f), 2.0f);
}

TEST_F(NoteMapTest, NoteColoursBaseLowAndSeparators) {
  // Column: the Note THold value at a white key, a black key and a C; zero elsewhere.
  const float thold = 0.5f;
  const std::string folder =
      WriteTiles("Cache/a", 640, [&](int, float* col) { col[0] = col[10] = col[30] = thold; });
  Render(folder, 1);
  const int y = 5;
  // v = T / (T + T) = 0.5: exactly the low colour of the group.
  EXPECT_EQ(Px(0, y), Rgb(0, 0, 254));
  EXPECT_EQ(Px(10, y), Rgb(0, 0, 254));
  EXPECT_EQ(Px(30, y), Rgb(0, 0, 254));
  // Zero cells: the base colours; B|C and E|F separators in the black-key colour.
  EXPECT_EQ(Px(20, y), Rgb(128, 128, 128));
  EXPECT_EQ(Px(11, y), Rgb(0, 0, 0));
  EXPECT_EQ(Px(31, y), Rgb(160, 160, 120));
  EXPECT_EQ(Px(24, y), Rgb(0, 0, 0));
  EXPECT_EQ(Px(74, y), Rgb(0, 0, 0));
  EXPECT_EQ(Px(23, y), Rgb(128, 128, 128));
  // Other schemes, after a reset.
  view->settings.scheme.store(1);
  view->resetRequest.store(1);
  Render(folder, 1);
  EXPECT_EQ(Px(0, y), Rgb(0, 0, 160));
  EXPECT_EQ(Px(10, y), Rgb(160, 0, 0));
  EXPECT_EQ(Px(30, y), Rgb(0, 160, 0));
  EXPECT_EQ(Px(31, y), Rgb(128, 128, 128));
}

TEST_F(NoteMapTest, HighColourMeterAndRightEdge) {
  const std::string folder = WriteTiles("Cache/a", 640, [](int, float* col) {
    col[40] = 1e9f;   // v -> 1: the high colour
    col[50] = -3.0f;  // negative strength draws as 0
    col[730] = 0.2f;  // level meter, used as stored (black-key group)
    col[1010] = 5.0f;
  });
  Render(folder, 1);
  EXPECT_EQ(Px(40, 3), Rgb(254, 0, 0));
  EXPECT_EQ(Px(50, 3), Rgb(128, 128, 128));
  EXPECT_EQ(Px(730, 3), Rgb(0, 0, 102));  // 2 x 0.2 x 254 + 0.5
  EXPECT_EQ(Px(731, 3), 0u);
  EXPECT_EQ(Px(1010, 3), 0u);
}

TEST_F(NoteMapTest, AreaBandRampAndBlackWhenZero) {
  view->settings.areaThold.store(0.0f);  // limited to 1e-6
  const float m = 1.0f;
  const float scale = (m / (m + 1e-6f)) / m * 380.5f;
  const int targets[] = {255, 256, 510, 511};
  std::string folder = WriteTiles("Cache/area", 640, [&](int c, float* col) {
    if (c >= 320) return;  // second half: an all-zero area profile
    for (int i = 0; i < 4; ++i) col[750 + i] = static_cast<float>((targets[i] + 0.5 - 383.0) / scale);
    col[1005] = m;
  });
  Render(folder, 1);
  EXPECT_EQ(Px(750, 1), Rgb(0, 0, 255));    // e = 255: blue e
  EXPECT_EQ(Px(751, 1), Rgb(0, 1, 254));    // e = 256: green e - 255, blue 510 - e
  EXPECT_EQ(Px(752, 1), Rgb(0, 255, 0));    // e = 510
  EXPECT_EQ(Px(753, 1), Rgb(1, 254, 0));    // e = 511: red e - 510, green 765 - e
  EXPECT_EQ(Px(754, 1), Rgb(0, 128, 127));  // zero cell: e = 383
  EXPECT_EQ(Px(1005, 1), Rgb(253, 2, 0));   // the maximum: e = 763
  for (int x = 750; x < 1024; x += 17) EXPECT_EQ(Px(x, 400), 0u) << x;
}

TEST_F(NoteMapTest, DamagedColumnsDrawWithoutSpilling) {
  // NaN and infinite cells (a damaged tile) give defined colours in range.
  view->settings.iterations.store(5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string folder = WriteTiles("Cache/bad", 640, [&](int c, float* col) {
    col[100] = nan;
    col[200] = inf;
    col[730] = -inf;
    col[760] = (c % 2) ? nan : 0.5f;
    col[800] = (c % 3) ? 0.1f : inf;
    col[1023] = (c % 5) ? nan : 1e30f;
  });
  Render(folder, 1);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < kMapWidth; ++x) ASSERT_LE(Px(x, y), 0xFFFFFFu) << x << "," << y;
  EXPECT_EQ(Pos(0), 0);
}

TEST_F(NoteMapTest, TimeScaleChoosesColumns) {
  const std::string folder = WriteTiles("Cache/ts", 1920);
  struct {
    float ts;
    int firstRow;
  } cases[] = {{2.0f, 0}, {0.5f, 0}, {2.0f, 100}, {1.0f, 1280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "time scale " << c.ts << " first row " << c.firstRow);
    SetTimeScale(view.get(), c.ts);
    view->firstRow.store(c.firstRow);
    InvalidateNoteMap(view.get());
    Render(folder, 3);
    for (int y : {0, 1, 2, 3, 317, 639}) {
      int64_t col = static_cast<int64_t>(c.firstRow + y * c.ts);
      if (col > 1919) col = 1919;  // clamped to the last column
      EXPECT_EQ(Pos(y), col * 256) << "row " << y;
    }
  }
}

TEST_F(NoteMapTest, PageButtonsAndLimits) {
  const std::string folder = WriteTiles("Cache/p", 1920);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 0);
  view->halfPageDownRequest.store(1);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 320);
  view->halfPageUpRequest.store(1);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 0);
  view->halfPageUpRequest.store(1);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 0);
  view->rowsUpRequest.store(5);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 0);
  // Rows down stop at the start of the last tile; a half page at the last column.
  view->rowsDownRequest.store(1000);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 1280);
  view->firstRow.store(1800);
  view->halfPageDownRequest.store(1);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 1919);
  // Reset wins over a half page up in the same drawing.
  view->resetRequest.store(1);
  view->halfPageUpRequest.store(1);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 0);
}

TEST_F(NoteMapTest, ScrollRendersOnlyNewRows) {
  const std::string folder = WriteTiles("Cache/s", 1920, test::SampleMapColumn);
  view->settings.iterations.store(5);
  Render(folder, 3);
  EXPECT_EQ(view->renderedRows, kMapRows);
  Render(folder, 3);
  EXPECT_EQ(view->renderedRows, 0);
  view->rowsDownRequest.store(1);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 8);
  EXPECT_EQ(view->renderedRows, 8);
  // The scrolled picture equals a fresh drawing at row 8.
  NoteMapView fresh;
  fresh.settings.iterations.store(5);
  fresh.firstRow.store(8);
  fresh.cursorRow.store(kMapRows - 1);
  fresh.cursorX.store(kMapWidth - 1);
  NoteMapDrawInput in;
  in.cacheFolder = folder;
  in.tileCount = 3;
  RenderNoteMap(&fresh, in);
  EXPECT_EQ(fresh.image, view->image);
  // Settings changes re-render everything and come back to the same row,
  // except where the limit at 0 clips the move up.
  view->rowsDownRequest.store(30);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 248);
  RequestRerender(view.get(), 8);
  Render(folder, 3);
  EXPECT_EQ(view->renderedRows, kMapRows);
  EXPECT_EQ(view->firstRow.load(), 248);
  view->firstRow.store(8);
  RequestRerender(view.get(), 8);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 64);
}

TEST_F(NoteMapTest, NewCacheFolderReplacesEveryRow) {
  const std::string a = WriteTiles("Cache/a", 640);
  const std::string b = WriteTiles("Cache/b", 640, [](int, float* col) { col[20] = 100.0f; });
  Render(a, 1);
  EXPECT_EQ(Px(20, 7), Rgb(128, 128, 128));
  Render(b, 1);
  EXPECT_EQ(view->renderedRows, kMapRows);
  EXPECT_EQ(Px(20, 7), Rgb(251, 0, 3));
  // A folder without tiles shows nothing of the previous input.
  Render("Cache/empty", 0);
  EXPECT_EQ(Px(20, 7), 0u);
  EXPECT_EQ(Pos(7), 0);
  Render(b, 1);
  // Same folder rewritten (a re-analysis), announced by InvalidateNoteMap.
  WriteTiles("Cache/b", 640);
  InvalidateNoteMap(view.get());
  Render(b, 1);
  EXPECT_EQ(Px(20, 7), Rgb(128, 128, 128));
}

TEST_F(NoteMapTest, ShortMissingAndAbsentTiles) {
  // No tiles at all: nothing is read, nothing breaks.
  Render("Cache/none", 0);
  EXPECT_EQ(view->renderedRows, 0);
  Render("Cache/none", 2);
  EXPECT_EQ(view->renderedRows, 0);
  // A tile holding 100 columns: the rest of the tile draws from zeros.
  std::string folder = WriteTiles("Cache/short", 100, [](int, float* col) { col[30] = 1e9f; });
  Render(folder, 1);
  EXPECT_EQ(view->renderedRows, kMapRows);
  EXPECT_EQ(Px(30, 99), Rgb(254, 0, 0));
  EXPECT_EQ(Px(30, 100), Rgb(160, 160, 120));
  // A missing tile in the middle ends the drawing at its first row.
  folder = WriteTiles("Cache/gap", 1920);
  std::filesystem::remove(folder + "/ntz00001.gfx");
  view->firstRow.store(600);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 600);
  EXPECT_EQ(view->renderedRows, 40);
}

TEST_F(NoteMapTest, CursorSelectionAndLegend) {
  const std::string folder = WriteTiles("Cache/c", 640);
  view->cursorRow.store(9999);  // limited to the picture and stored back
  view->cursorX.store(-4);
  view->pressRow.store(10);
  view->releaseRow.store(20);
  Render(folder, 1);
  EXPECT_EQ(view->cursorRow.load(), 639);
  EXPECT_EQ(view->cursorX.load(), 0);
  const uint32_t grey = Rgb(128, 128, 128), light = Rgb(191, 191, 191);
  EXPECT_EQ(Px(20, 639), light);
  EXPECT_EQ(Px(0, 300), light);
  EXPECT_EQ(Px(10, 639), Rgb(127, 127, 127));  // black key lightened
  EXPECT_EQ(Px(0, 639), Rgb(222, 222, 222));   // the crossing twice
  EXPECT_EQ(Px(20, 10), grey + 0x00F800u);     // press row: green on even x
  EXPECT_EQ(Px(21, 10), grey);
  EXPECT_EQ(Px(20, 20), grey + 0xF80000u);  // release row: red
  EXPECT_EQ(Px(23, 20), grey);
  EXPECT_EQ(Px(20, 640), 0xA0A0A0u);  // legend
  EXPECT_EQ(Px(10, 650), 0u);
  EXPECT_EQ(Px(30, 655), 0xB0B0B0u);
  EXPECT_EQ(Px(800, 645), 0u);
  // No marks when the release is not below the press.
  view->releaseRow.store(10);
  Render(folder, 1);
  EXPECT_EQ(Px(20, 10), grey);
}

TEST_F(NoteMapTest, MoreRowsInATallerWindow) {
  // R rows: half a page R / 2, the marker scrolls past 7 R / 8, a ring of
  // at least 4 R slots; the picture grows by the rows only.
  const std::string folder = WriteTiles("Cache/r", 3200);
  ResizeNoteMap(view.get(), 1000);
  EXPECT_EQ(view->mapRows, 1000);
  EXPECT_EQ(view->slotCount, 4000);
  EXPECT_EQ(view->image.size(), size_t{1024} * 1016);
  Render(folder, 5);
  EXPECT_EQ(view->renderedRows, 1000);
  EXPECT_EQ(Pos(999), 999 * 256);
  view->halfPageDownRequest.store(1);
  Render(folder, 5);
  EXPECT_EQ(view->firstRow.load(), 500);
  EXPECT_EQ(view->renderedRows, 500);  // the other 500 rows stayed in their slots
  const int32_t at = 500 + 870;        // row 870 < 875: no scroll yet
  EXPECT_EQ(Render(folder, 5, true, at * 256.0 + 10), 0);
  EXPECT_EQ(Render(folder, 5, true, (500 + 880) * 256.0 + 10), 1);
  // The legend sits below the last row.
  EXPECT_EQ(Px(30, 1000), 0xB0B0B0u);
  // Back to the default size: 640 rows in the ring of 2560.
  ResizeNoteMap(view.get(), 640);
  EXPECT_EQ(view->slotCount, 2560);
  EXPECT_EQ(view->image.size(), size_t{1024} * 656);
  EXPECT_EQ(RowCacheSlotsFor(100), 2560);
}

TEST_F(NoteMapTest, PlayMarkerAndAutoscroll) {
  const std::string folder = WriteTiles("Cache/m", 1920);
  Render(folder, 3);
  const uint32_t grey = Rgb(128, 128, 128), light = Rgb(191, 191, 191);
  EXPECT_EQ(Render(folder, 3, true, 100 * 256 + 10), 0);
  EXPECT_EQ(Px(20, 100), light);
  EXPECT_EQ(Px(20, 99), grey);
  EXPECT_EQ(Px(20, 101), grey);
  EXPECT_EQ(view->rowsDownRequest.load(), 0);
  // Past 7/8 of the picture: scroll one step.
  EXPECT_EQ(Render(folder, 3, true, 600 * 256 + 10), 1);
  EXPECT_EQ(view->rowsDownRequest.load(), 1);
  EXPECT_EQ(Px(20, 600), light);
  // Below the picture: eight steps at the next drawing.
  view->rowsDownRequest.store(0);
  EXPECT_EQ(Render(folder, 3, true, 700 * 256), 8);
  Render(folder, 3);
  EXPECT_EQ(view->firstRow.load(), 64);
  // Not playing: no marker.
  EXPECT_EQ(Render(folder, 3, false, 100 * 256), 0);
}

TEST(NoteMapGoTo, ParseText) {
  struct {
    const char* text;
    bool ok;
    int32_t target;
  } cases[] = {
      // A plain integer is a sample count.
      {"12345", true, 12345},
      {" 12345\n", true, 12345},
      {"-5", true, -5},
      {"99999999999", true, INT32_MAX},
      // Times at 44100 samples per second.
      {"2m5s", true, 5512500},
      {"1m30s", true, 3969000},
      {"90s", true, 3969000},
      {"1.5s", true, 66150},
      {"3m", true, 7938000},
      {"1:30", true, 3969000},
      {"0:02", true, 88200},
      {"1:30.25", true, 3980025},
      {"1:02:03", true, 164184300},
      {"1:00:00.5", true, 158782050},
      {"1000m0s", true, INT32_MAX},  // 2,646,000,000 does not fit
      // Anything else is refused.
      {"abc", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {" 77abc", false, 0},
      {"1s2m", false, 0},
      {"m5s", false, 0},
      {"xm5s", false, 0},
      {"1:3", false, 0},
      {"1:75", false, 0},
      {"1:2:3", false, 0},
      {"1:02:60", false, 0},
      {"-1:30", false, 0},
      {"90 s", false, 0},
  };
  for (const auto& c : cases) {
    int32_t target = -999;
    EXPECT_EQ(ParseGoToText(c.text, &target), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(target, c.target) << c.text;
    }
  }
}

TEST_F(NoteMapTest, GoToPosition) {
  const std::string folder = WriteTiles("Cache/g", 1280, nullptr, 10000.0f);
  Render(folder, 2);
  // 1m30s = 3,969,000 samples: first column at or after it is 397.
  EXPECT_EQ(GoToPosition(view.get(), folder, "1m30s"), kGoToMoved);
  EXPECT_EQ(view->goToValue.load(), 3969000);
  Render(folder, 2);
  EXPECT_EQ(view->firstRow.load(), 397);
  EXPECT_EQ(view->renderedRows, 397);  // columns 640 ... 1036; the rest were in their slots
  EXPECT_EQ(Pos(0), 3970000);
  EXPECT_EQ(GoToPosition(view.get(), folder, "1:30"), kGoToMoved);
  Render(folder, 2);
  EXPECT_EQ(view->firstRow.load(), 397);
  EXPECT_EQ(view->renderedRows, 0);  // the slots still hold these columns
  EXPECT_EQ(GoToPosition(view.get(), folder, "12345"), kGoToMoved);
  Render(folder, 2);
  EXPECT_EQ(view->firstRow.load(), 2);
  // Beyond the input, or text that does not parse: the view stays.
  const int32_t before = view->firstRow.load();
  EXPECT_EQ(GoToPosition(view.get(), folder, "99999999"), kGoToBeyond);
  EXPECT_EQ(GoToPosition(view.get(), folder, "1000m0s"), kGoToBeyond);
  EXPECT_EQ(view->goToValue.load(), INT32_MAX);
  EXPECT_EQ(GoToPosition(view.get(), folder, "junk"), kGoToUnreadable);
  EXPECT_EQ(GoToPosition(view.get(), folder, "1:3"), kGoToUnreadable);
  Render(folder, 2);
  EXPECT_EQ(view->firstRow.load(), before);
  EXPECT_EQ(GoToPosition(view.get(), "", "0"), kGoToNoInput);
}

}  // namespace
}  // namespace tsc
