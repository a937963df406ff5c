// CUE sheet reading and the cutting of disc images into track files.
#include "analyzer/jobs/cue_splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "analyzer/core/status_text.h"
#include "analyzer/jobs/process_block.h"
#include "tests/common/test_util.h"
#include "tests/decoders/decoder_fixtures.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileText;

uint32_t U32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t U16(const std::vector<unsigned char>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// What a track file's header says, checked for consistency on the way.
struct TrackHeader {
  int tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  int64_t frames = 0;     // declared by the data size
  int64_t fileFrames = 0; // present in the file
};

TrackHeader ReadTrack(const fs::path& p) {
  const auto b = ReadFileBytes(p);
  TrackHeader h;
  EXPECT_GE(b.size(), 44u) << p;
  if (b.size() < 44) return h;
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(U32(b, 16), 16u);
  EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
  h.tag = U16(b, 20);
  h.channels = U16(b, 22);
  h.rate = U32(b, 24);
  h.bits = U16(b, 34);
  const int align = h.channels * h.bits / 8;
  EXPECT_EQ(U16(b, 32), align);
  EXPECT_EQ(U32(b, 28), h.rate * align);
  EXPECT_EQ(U32(b, 4), U32(b, 40) + 36);
  h.frames = U32(b, 40) / align;
  h.fileFrames = static_cast<int64_t>(b.size() - 44) / align;
  return h;
}

// 16-bit samples of a track file (after the 44-byte header).
std::vector<int16_t> Samples16(const fs::path& p) {
  const auto b = ReadFileBytes(p);
  std::vector<int16_t> v((b.size() - 44) / 2);
  std::memcpy(v.data(), b.data() + 44, v.size() * 2);
  return v;
}

// A mono 16-bit image whose sample i is Marker(i), so a track's first
// sample tells where it was cut.
int16_t Marker(int64_t i) { return static_cast<int16_t>((i * 7919) % 30011); }

void WriteMarkerImage(const fs::path& p, int rate, int64_t frames) {
  std::vector<int16_t> v(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) v[static_cast<size_t>(i)] = Marker(i);
  test::WriteWav16(p, rate, 1, v);
}

class CueSplitterTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    job_ = JobState{};  // no job folder: names resolve against the current directory
  }
  JobState job_;
  // The .wav files of the current directory other than the image names.
  static std::vector<std::string> TrackFiles() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(".")) {
      const std::string n = e.path().filename().string();
      if (n.size() > 4 && n.substr(n.size() - 4) == ".wav" && n != "!.wav" && n != "image.wav") v.push_back(n);
    }
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST(CueSheetText, TrackNamesKeepEveryTitleInsideTheFolder) {
  struct Case {
    int number;
    const char* line;
    const char* name;
  } cases[] = {
      {1, "    TITLE \"Intro\"\r\n", "01 Intro JK.wav"},  // CR LF: two letters
      {2, "    TITLE \"Intro\"\n", "02 Intro J.wav"},
      {3, "TITLE \"a/b?c\"", "03 a@b@c .wav"},
      {4, "TITLE \"..\\..\\x:y,z&w\"", "04 ..@..@x@y@z@w .wav"},
      {5, "TITLE \"../../etc/passwd\"", "05 ..@..@etc@passwd .wav"},
      {6, "TITLE \"Caf\xc3\xa9\"", "06 CafGH .wav"},  // bytes above 127 become letters
      {7, "TITLE", "07.wav"},
      {12, "TITLE X", "12X.wav"},
      {123, "  TITLE \"Z\"", "123 Z .wav"},
  };
  for (const Case& c : cases) {
    const std::string name = CueTrackFileName(c.number, c.line);
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
  }
}

TEST(CueSheetText, IndexFramesIn64Bits) {
  struct Case {
    const char* line;
    uint32_t rate;
    int64_t frames;
  } cases[] = {
      {"    INDEX 01 03:10:37\r\n", 44100, (3 * 60 + 10) * 44100LL + 37 * 44100 / 75},
      {"INDEX 01 00:00:00", 44100, 0},
      {"INDEX 1 00:02:00", 48000, 96000},
      {"INDEX 01 00:00:01", 22050, 294},
      {"INDEX 01 80:00:00", 768000, 80LL * 60 * 768000},  // 3.7e9: beyond 32 bits
      {"INDEX 01 1:2:3:4", 75, 1 * 60 * 75 + 2 * 75 + 3},  // a third ':' ends the reading
      {"INDEX 01 99999999999999999999:00:00", 44100, 9999999999LL * 60 * 44100},  // capped, no overflow
      {"INDEX", 44100, 0},
      {"INDEX 01", 44100, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CueIndexFrames(c.line, c.rate), c.frames) << c.line;
}

TEST(CueSheetText, SheetFolderAcceptsBothSeparators) {
  EXPECT_EQ(CueSheetFolder("a.cue"), "");
  EXPECT_EQ(CueSheetFolder("./a.cue"), "./");
  EXPECT_EQ(CueSheetFolder("music/rips/a.cue"), "music/rips/");
  EXPECT_EQ(CueSheetFolder("C:\\music\\a.cue"), "C:\\music\\");
  EXPECT_EQ(CueSheetFolder("x/"), "");  // the last character is not searched
}

class CueSheetFile : public test::TempDirTest {};

TEST_F(CueSheetFile, FindCueLineSkipsRemarksAndLeadingBlanks) {
  WriteFileText("s.cue", "REM FILE \"no.wav\" WAVE\n  \tREM TRACK\n\t FILE \"yes.wav\" WAVE\r\nTRACK 01 AUDIO\n");
  std::FILE* f = std::fopen("s.cue", "rb");
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_EQ(FindCueLine(f, "FILE", line, sizeof line), 1);
  EXPECT_STREQ(line, "\t FILE \"yes.wav\" WAVE\r\n");
  ASSERT_EQ(FindCueLine(f, "TRACK", line, sizeof line), 1);
  EXPECT_EQ(FindCueLine(f, "INDEX", line, sizeof line), 0);
  std::fclose(f);
}

// A track's TITLE and INDEX are looked for only up to the next TRACK line.
TEST_F(CueSheetFile, TrackFieldsStopAtTheNextTrack) {
  WriteFileText("s.cue",
                "TITLE \"Album\"\nFILE disc.flac WAVE\n"
                "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 00 01:00:00\n    INDEX 01 01:02:00\n");
  std::FILE* f = std::fopen("s.cue", "rb");
  ASSERT_NE(f, nullptr);
  CueSheet cue;
  ReadCueSheet(f, &cue);
  std::fclose(f);
  EXPECT_TRUE(cue.hasFile);
  EXPECT_EQ(cue.fileName, "disc.flac");
  ASSERT_EQ(cue.tracks.size(), 2u);
  EXPECT_FALSE(cue.tracks[0].hasTitle);
  EXPECT_TRUE(cue.tracks[0].hasIndex);
  EXPECT_TRUE(cue.tracks[1].hasTitle);
  EXPECT_EQ(cue.tracks[1].indexLine, "    INDEX 00 01:00:00\n");  // the first INDEX of the track
}

// The example sheet: track 1 of (3 * 60 + 10) * 44100 + 37 * 588 frames,
// every track starting exactly at its INDEX, the last one to the image's end.
TEST_F(CueSplitterTest, CdImageIsCutAtItsIndexFrames) {
  const int64_t start2 = (3 * 60 + 10) * 44100LL + 37 * 588;
  const int64_t frames = start2 + 5003;
  WriteMarkerImage("!.wav", 44100, frames);
  WriteFileText("disc.cue",
                "REM GENRE Test\r\nFILE \"disc.flac\" WAVE\r\n  TRACK 01 AUDIO\r\n    TITLE \"Intro\"\r\n"
                "    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    TITLE \"Next/Part?\"\r\n    INDEX 01 03:10:37\r\n");
  EXPECT_EQ(SplitCueImage(job_, "disc.cue"), 2);
  EXPECT_EQ(GetStatusText(), "CUE unpack COMPLETED !");
  const std::vector<std::string> expect = {"01 Intro JK.wav", "02 Next@Part@ OP.wav"};
  ASSERT_EQ(TrackFiles(), expect);

  const TrackHeader t1 = ReadTrack(expect[0]);
  EXPECT_EQ(t1.tag, 1);
  EXPECT_EQ(t1.channels, 1);
  EXPECT_EQ(t1.rate, 44100u);
  EXPECT_EQ(t1.bits, 16);
  EXPECT_EQ(t1.frames, start2 & ~3LL);
  EXPECT_EQ(t1.fileFrames, start2);
  const TrackHeader t2 = ReadTrack(expect[1]);
  EXPECT_EQ(t2.frames, 5000);  // 5003 rounded down to a multiple of 4
  EXPECT_EQ(t2.fileFrames, 5003);
  const auto s1 = Samples16(expect[0]);
  const auto s2 = Samples16(expect[1]);
  EXPECT_EQ(s1[0], Marker(0));
  EXPECT_EQ(s1.back(), Marker(start2 - 1));
  EXPECT_EQ(s2[0], Marker(start2));
  EXPECT_EQ(s2.back(), Marker(frames - 1));
  EXPECT_EQ(job_.cueTracksWritten, 2);
}

// At 22.05 kHz blocks of 292 frames do not divide the 294-frame grid of the
// INDEX times: each track still starts exactly at its frame, nothing lost or
// doubled between tracks: together they hold exactly twice the image.
TEST_F(CueSplitterTest, ResampledTracksLoseNothingBetweenTracks) {
  const int rate = 22050;
  const int64_t frames = 3 * rate + 1000;
  std::vector<int16_t> v(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) v[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 441.0 * i / rate));
  test::WriteWav16("!.wav", rate, 1, v);
  WriteFileText("s.cue",
                "FILE \"gone.flac\" WAVE\nTRACK 01 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\n"
                "TRACK 02 AUDIO\nTITLE \"b\"\nINDEX 01 00:01:01\nTRACK 03 AUDIO\nTITLE \"c\"\nINDEX 01 00:02:03\n");
  EXPECT_EQ(SplitCueImage(job_, "s.cue"), 3);
  const std::vector<std::string> names = {"01 a F.wav", "02 b F.wav", "03 c F.wav"};
  ASSERT_EQ(TrackFiles(), names);
  const int64_t starts[] = {0, rate + 294, 2 * rate + 3 * 294, frames};
  int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    const TrackHeader h = ReadTrack(names[i]);
    EXPECT_EQ(h.tag, 3);
    EXPECT_EQ(h.bits, 32);
    EXPECT_EQ(h.rate, 44100u);
    const int64_t length = starts[i + 1] - starts[i];
    EXPECT_EQ(h.frames, (length * 44 / 22) & ~3LL);
    EXPECT_EQ(h.fileFrames, length * 2);
    total += h.fileFrames;
  }
  EXPECT_EQ(total, 2 * frames);
}

// A 48 kHz stereo image: float tracks at 44100 Hz in the exact ratio 147/160,
// each channel resampled on its own, cut at the tracks' exact times: the
// tones keep their pitch and run on across the cut without a step in phase.
TEST_F(CueSplitterTest, FortyEightKiloHertzImageGivesFloatTracksOnTheTrueAxis) {
  const int rate = 48000;
  const int64_t frames = 2 * rate + 480;  // the second track: 1.01 s
  test::WriteWav16("!.wav", rate, 2, test::SineFrames16(rate, static_cast<int>(frames), {1000.0, 3000.0}));
  WriteFileText("s.cue",
                "FILE \"x.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"one\"\nINDEX 01 00:00:00\n"
                "TRACK 02 AUDIO\nTITLE \"two\"\nINDEX 01 00:01:00\n");
  EXPECT_EQ(SplitCueImage(job_, "s.cue"), 2);
  const std::vector<std::string> names = {"01 one H.wav", "02 two H.wav"};
  ASSERT_EQ(TrackFiles(), names);
  const int64_t lengths[] = {44100, 44541};  // 1 s, and ceil(1.01 s x 44100)
  for (int i = 0; i < 2; ++i) {
    const TrackHeader h = ReadTrack(names[i]);
    EXPECT_EQ(h.tag, 3);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.bits, 32);
    EXPECT_EQ(h.rate, 44100u);
    EXPECT_EQ(h.frames, lengths[i] & ~3LL);
    EXPECT_EQ(h.fileFrames, lengths[i]);
  }
  // Track k's frame j stands for the time start_k + j / 44100 s; the image's
  // tones have phase 0 at time 0. Away from the image's two ends (where the
  // filter sees the silence beyond them) every frame matches.
  const double freqs[2] = {1000.0, 3000.0};
  const double starts[2] = {0.0, 1.0};
  double worst = 0;
  for (int k = 0; k < 2; ++k) {
    const auto b = ReadFileBytes(names[k]);
    const int64_t from = k == 0 ? 200 : 0, to = k == 0 ? lengths[0] : lengths[1] - 200;
    std::vector<double> left;
    for (int64_t j = from; j < to; ++j) {
      for (int c = 0; c < 2; ++c) {
        float v;
        std::memcpy(&v, &b[44 + 8 * j + 4 * c], 4);
        const double expect = 0.5 * std::sin(2 * M_PI * freqs[c] * (starts[k] + j / 44100.0));
        worst = std::max(worst, std::fabs(v - expect));
        if (c == 0) left.push_back(v);
      }
    }
    EXPECT_NEAR(test::ToneFrequency(left, 44100), 1000.0, 0.1);
  }
  EXPECT_LT(worst, 0.002);
}

// Refusals: each sets its status text and writes no track.
TEST_F(CueSplitterTest, BrokenSheetsAndImagesWriteNothing) {
  const std::string track1 = "TRACK 01 AUDIO\nTITLE \"t\"\nINDEX 01 00:00:00\n";
  std::string many = "FILE \"a.wav\" WAVE\n";
  for (int i = 0; i <= kCueMaxTracks; ++i) many += "TRACK 01 AUDIO\n";
  struct Case {
    const char* what;
    std::string sheet;  // empty: no sheet file at all
    int imageRate;      // 0: no "!.wav"
    int64_t imageFrames;
    std::string status;  // the status text, or a part of it for the reader's own refusal
  } cases[] = {
      {"no sheet", "", 44100, 1000, "error open s.cue"},
      {"no FILE", track1, 44100, 1000, "BAD CUE FORMAT: s.cue"},
      {"no TITLE", "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nTITLE \"b\"\n", 44100,
       1000, "BAD CUE FORMAT:s.cue"},
      {"no INDEX", "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"a\"\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n", 44100,
       1000, "BAD CUE FORMAT:s.cue"},
      {"no TRACK", "FILE \"a.wav\" WAVE\nTITLE \"album\"\n", 44100, 1000, "CUE unpack: no TRACK in s.cue, nothing written"},
      {"too many tracks", many, 44100, 1000, "BAD CUE FORMAT: more than 10000 tracks in s.cue"},
      {"no image", "FILE \"a.wav\" WAVE\n" + track1, 0, 0, "ERROR: could not open converted wav\n"},
      {"image before first track", "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"t\"\nINDEX 01 00:02:00\n", 44100,
       44100, "CUE unpack: the image ends before the first track, nothing written: s.cue"},
      {"empty image", "FILE \"a.wav\" WAVE\n" + track1, 44100, 0,
       "CUE unpack: the image ends before the first track, nothing written: s.cue"},
      {"rate too low", "FILE \"a.wav\" WAVE\n" + track1, 1000, 5000, "2000 ... 768000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedTempDir tmp;
    if (!c.sheet.empty()) WriteFileText("s.cue", c.sheet);
    if (c.imageRate != 0) WriteMarkerImage("!.wav", c.imageRate, c.imageFrames);
    EXPECT_EQ(SplitCueImage(job_, "s.cue"), -1);
    EXPECT_NE(GetStatusText().find(c.status), std::string::npos) << GetStatusText();
    EXPECT_TRUE(TrackFiles().empty());
  }
  // More than two channels: refused with a reason, nothing written.
  for (int rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    test::ScopedTempDir tmp;
    WriteFileText("s.cue", "FILE \"a.wav\" WAVE\n" + track1);
    test::WriteWav16("!.wav", rate, 3, std::vector<int16_t>(3 * 1200, 100));
    EXPECT_EQ(SplitCueImage(job_, "s.cue"), -1);
    EXPECT_NE(GetStatusText().find("channel"), std::string::npos) << GetStatusText();
    EXPECT_TRUE(TrackFiles().empty());
  }
}

// Opened on its own, a sheet cuts the image its FILE line names in its
// folder, never a stale "!.wav"; tracks go next to the sheet.
TEST_F(CueSplitterTest, SheetCutsItsOwnImageNextToIt) {
  WriteMarkerImage("!.wav", 44100, 999);  // stale, from an earlier input
  fs::create_directory("rips");
  std::vector<int16_t> v(44100 + 588, 1234);
  test::WriteWav16("rips/image.wav", 44100, 1, v);
  WriteFileText("rips/a.cue",
                "FILE \"C:\\somewhere\\image.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"x\"\nINDEX 01 00:01:00\n");
  EXPECT_EQ(SplitCueImage(job_, "rips/a.cue"), 1);
  ASSERT_TRUE(fs::exists("rips/01 x F.wav"));
  const auto s = Samples16("rips/01 x F.wav");
  ASSERT_EQ(s.size(), 588u);
  EXPECT_EQ(s[0], 1234);
  EXPECT_EQ(ReadFileBytes("!.wav").size(), 44u + 2 * 999) << "the stale image is left alone";
}

TEST_F(CueSplitterTest, SheetDecodesItsOwnFlacImage) {
  TSC_REQUIRE_TOOL("flac");
  WriteMarkerImage("!.wav", 44100, 999);  // stale
  WriteMarkerImage("src.wav", 44100, 3 * 588);
  ASSERT_EQ(test::RunTool({"flac", "-s", "-f", "-o", "disc.flac", "src.wav"}), 0);
  fs::remove("src.wav");
  WriteFileText("d.hue",
                "FILE \"disc.flac\" WAVE\nTRACK 01 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\n"
                "TRACK 02 AUDIO\nTITLE \"b\"\nINDEX 01 00:00:01\n");
  EXPECT_EQ(SplitCueImage(job_, "d.hue"), 2);
  const auto s1 = Samples16("01 a F.wav");
  const auto s2 = Samples16("02 b F.wav");
  ASSERT_EQ(s1.size(), 588u);
  ASSERT_EQ(s2.size(), 2 * 588u);
  EXPECT_EQ(s1[5], Marker(5));
  EXPECT_EQ(s2[0], Marker(588));
}

// Tracks sharing a start are empty files; a later track beyond the image's
// end is not written.
TEST_F(CueSplitterTest, StartsAreClampedToTheImage) {
  WriteMarkerImage("!.wav", 44100, 2 * 588);
  WriteFileText("s.cue",
                "FILE \"none\" WAVE\nTRACK 01 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:01\n"
                "TRACK 02 AUDIO\nTITLE \"b\"\nINDEX 01 00:00:00\n"      // earlier than track 1: moved to its start
                "TRACK 03 AUDIO\nTITLE \"c\"\nINDEX 01 10:00:00\n");  // beyond the end
  EXPECT_EQ(SplitCueImage(job_, "s.cue"), 2);
  const std::vector<std::string> names = {"01 a F.wav", "02 b F.wav"};
  ASSERT_EQ(TrackFiles(), names);
  EXPECT_EQ(ReadTrack(names[0]).fileFrames, 0);
  EXPECT_EQ(ReadTrack(names[1]).fileFrames, 588);
  EXPECT_EQ(Samples16(names[1])[0], Marker(588));
}

// A track that cannot be written completely (here a full device) is
// reported, not announced as completed.
TEST_F(CueSplitterTest, WriteFailureIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteMarkerImage("!.wav", 44100, 20 * 588);
  WriteFileText("s.cue", "FILE \"x\" WAVE\nTRACK 01 AUDIO\nTITLE \"a\"\nINDEX 01 00:00:00\n");
  fs::create_symlink("/dev/full", "01 a F.wav");
  // The track that could not be written whole is removed, not left behind.
  EXPECT_EQ(SplitCueImage(job_, "s.cue"), -1);
  EXPECT_EQ(GetStatusText(),
            "CUE unpack: cannot write 01 a F.wav: No space left on device; 0 of 1 tracks written: s.cue");
  EXPECT_FALSE(fs::exists(fs::symlink_status("01 a F.wav")));
}

}  // namespace
}  // namespace tsc
