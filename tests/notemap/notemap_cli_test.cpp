#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

class PngCliTest : public test::TempDirTest {
 protected:
  int Tsc(const std::string& args) {
    const std::string cmd = std::string(TSC_BIN_DIR) + "/tsc " + args + " > tsc.log 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
};

TEST_F(PngCliTest, AnalysesAndDrawsTheMapHeadless) {
  test::PrepareEngineData(dir());
  // Two seconds of 440 Hz (cell 480) then silence: two tiles.
  std::vector<int16_t> pcm(44100 * 5, 0);
  for (int i = 0; i < 44100 * 2; ++i)
    pcm[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / 44100));
  test::WriteWav16("tone.wav", 44100, 1, pcm);

  ASSERT_EQ(Tsc("--analyze tone.wav --png map.png"), 0);
  QImage map("map.png");
  ASSERT_FALSE(map.isNull());
  ASSERT_EQ(map.size(), QSize(1024, 656));
  map = map.convertToFormat(QImage::Format_RGB32);
  // The tone shows in the note band of the sounding rows; the legend is drawn.
  const QRgb atTone = map.pixel(480, 100) & 0xFFFFFF;
  EXPECT_NE(atTone, 0x808080u) << std::hex << atTone;
  EXPECT_EQ(map.pixel(480, 650) & 0xFFFFFF, 0xA0A0A0u);
  EXPECT_EQ(map.pixel(30, 650) & 0xFFFFFF, 0xB0B0B0u);

  // The second run loads the cache; --goto moves the first row.
  ASSERT_EQ(Tsc("--analyze tone.wav --png again.png"), 0);
  EXPECT_EQ(QImage("again.png").convertToFormat(QImage::Format_RGB32), map);
  // (the first row stops at the start of the last tile)
  ASSERT_EQ(Tsc("--analyze tone.wav --png later.png --goto 0m4s"), 0);
  EXPECT_NE(QImage("later.png").convertToFormat(QImage::Format_RGB32), map);

  // An output that cannot be written is an error.
  EXPECT_EQ(Tsc("--analyze tone.wav --png no/such/dir/map.png"), 1);
}

}  // namespace
}  // namespace tsc
