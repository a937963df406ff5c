#include "analyzer/app/notemap_png.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/common/test_util.h"
#include "tests/notemap/notemap_fixture.h"

namespace tsc {
namespace {

const std::string kReference = std::string(TSC_SOURCE_DIR) + "/tests/notemap/reference_map.png";

class PngExportTest : public test::TempDirTest {};

// The map of a fixed synthetic input with the dialog's initial settings
// (alias deletion on) against the stored picture. Set
// TSC_UPDATE_NOTEMAP_REFERENCE=1 to rewrite it after an intended change.
TEST_F(PngExportTest, MatchesReferencePicture) {
  const std::string folder = test::WriteTiles("Cache/k", 1000, test::SampleMapColumn);
  ASSERT_EQ(ExportNoteMapPng(folder, 2, "", "out.png"), 0);
  QImage got("out.png");
  ASSERT_FALSE(got.isNull());
  ASSERT_EQ(got.width(), 1024);
  ASSERT_EQ(got.height(), 656);
  const char* update = std::getenv("TSC_UPDATE_NOTEMAP_REFERENCE");
  if (update && std::string(update) == "1")
    std::filesystem::copy_file("out.png", kReference, std::filesystem::copy_options::overwrite_existing);
  QImage want(QString::fromStdString(kReference));
  ASSERT_FALSE(want.isNull()) << kReference;
  got = got.convertToFormat(QImage::Format_RGB32);
  want = want.convertToFormat(QImage::Format_RGB32);
  // Known pixels, so that a rewritten reference cannot hide a changed drawing:
  // the legend's white key, C and black key, the empty cells beyond the notes,
  // a note above the threshold, the grey of the white keys' column below it,
  // the area band's colours and the black beyond the band.
  const struct {
    int x, y;
    uint32_t rgb;
  } known[] = {{0, 645, 0xA0A0A0},   {30, 645, 0xB0B0B0},  {205, 645, 0x000000}, {725, 645, 0x000000},
               {500, 200, 0x5E5EA1}, {500, 639, 0x6E6E91}, {3, 200, 0x808080},   {30, 200, 0xA0A078},
               {205, 200, 0x000000}, {760, 200, 0x0000F1}, {900, 200, 0x58A700}, {1005, 50, 0x5EA100},
               {1010, 200, 0x000000}};
  for (const auto& k : known) EXPECT_EQ(got.pixel(k.x, k.y) & 0xFFFFFFu, k.rgb) << k.x << ", " << k.y;
  int differing = 0;
  for (int y = 0; y < 656; ++y)
    for (int x = 0; x < 1024; ++x)
      if ((got.pixel(x, y) & 0xFFFFFFu) != (want.pixel(x, y) & 0xFFFFFFu) && ++differing <= 5)
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") " << std::hex << got.pixel(x, y)
                      << " != " << want.pixel(x, y);
  EXPECT_EQ(differing, 0);
}

TEST_F(PngExportTest, GoToMovesTheFirstRow) {
  const std::string folder = test::WriteTiles("Cache/k", 1280, test::SampleMapColumn);
  ASSERT_EQ(ExportNoteMapPng(folder, 2, "0m1s", "a.png"), 0);  // column 173 at 256 samples per column
  ASSERT_EQ(ExportNoteMapPng(folder, 2, "", "b.png"), 0);
  EXPECT_NE(QImage("a.png"), QImage("b.png"));
  // A target beyond the input draws from the start.
  ASSERT_EQ(ExportNoteMapPng(folder, 2, "99m0s", "c.png"), 0);
  EXPECT_EQ(QImage("c.png"), QImage("b.png"));
}

TEST_F(PngExportTest, Failures) {
  EXPECT_EQ(ExportNoteMapPng("", 0, "", "x.png"), 1);
  EXPECT_EQ(ExportNoteMapPng("Cache/none", 0, "", "x.png"), 1);
  const std::string folder = test::WriteTiles("Cache/k", 10);
  EXPECT_EQ(ExportNoteMapPng(folder, 1, "", "no/such/dir/x.png"), 1);
  EXPECT_FALSE(std::filesystem::exists("x.png"));
}

}  // namespace
}  // namespace tsc
