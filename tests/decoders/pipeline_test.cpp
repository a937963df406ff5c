// MP3, FLAC and CUE inputs through the job driver with a real engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analyzer/core/status_text.h"
#include "analyzer/decode/mp3_decoder.h"
#include "analyzer/jobs/cli.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/jobs/process_block.h"
#include "analyzer/store/cache.h"
#include "analyzer/store/tiles.h"
#include "tests/common/test_util.h"
#include "tests/decoders/decoder_fixtures.h"
#include "tests/engine/engine_test_data.h"
#include "tests/jobs/job_test_fixture.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileText;

class PipelineTest : public test::JobTest {
 protected:
  int RunList(const std::string& name, const std::string& text) {
    WriteFileText(name, text);
    testing::internal::CaptureStderr();
    const int r = Run(name);
    testing::internal::GetCapturedStderr();
    return r;
  }
  // Columns of a cache folder, and the note cell that is strongest most often
  // over the columns from `from` on.
  static int64_t Columns(const std::string& folder, int* dominantCell, int64_t from = 8) {
    TileReader r;
    static float col[kColumnFloats];
    std::vector<int> votes(720, 0);
    int64_t c = 0;
    for (; ReadNoteColumn(&r, folder, c, col); ++c) {
      if (c < from) continue;
      votes[std::max_element(col, col + 720) - col]++;
    }
    CloseTileReader(&r);
    if (dominantCell != nullptr) *dominantCell = static_cast<int>(std::max_element(votes.begin(), votes.end()) - votes.begin());
    return c;
  }
  // Sum of the block lengths the MP3 decoder hands on.
  static int64_t DecodedLength(const char* mp3) {
    int64_t n = 0;
    testing::internal::CaptureStderr();
    const Mp3Result r = DecodeMp3File(
        mp3, [](void* u, const PcmBlock* b) { *static_cast<int64_t*>(u) += b->length; return kPcmSinkContinue; },
        &n, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, kMp3Decoded);
    return n;
  }
  static void Lame(const std::string& wav, const std::string& mp3, bool mono, int rate) {
    std::vector<std::string> args = {"lame", "--quiet", "-b", "128"};
    if (mono) args.insert(args.end(), {"-m", "m"});
    args.insert(args.end(), {"--resample", std::to_string(rate / 1000.0), wav, mp3});
    ASSERT_EQ(test::RunTool(args), 0);
  }
};

// A 440 Hz tone from lame, mono and stereo (the stereo one named song.MP3):
// the map shows it at note cell 480 and has one column per 256 decoded
// samples.
TEST_F(PipelineTest, Mp3ToneLandsOnItsNoteCell) {
  TSC_REQUIRE_TOOL("lame");
  struct Case {
    const char* name;
    int channels;
  } cases[] = {{"tone.mp3", 1}, {"song.MP3", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteWav16("src.wav", 44100, c.channels,
                     test::SineFrames16(44100, 30000, std::vector<double>(c.channels, 440.0), 0.25));
    Lame("src.wav", c.name, c.channels == 1, 44100);
    const std::string list = std::string(c.name) + ".lst";
    ASSERT_EQ(RunList(list, std::string(c.name) + "\n"), 1);
    EXPECT_TRUE(last_.cacheWritten);
    int cell = 0;
    const int64_t n = DecodedLength(c.name);
    EXPECT_EQ(Columns(FolderOf(list), &cell), (n + 255) / 256);
    EXPECT_NEAR(cell, 480, 1);
  }
}

TEST_F(PipelineTest, FortyEightKiloHertzMp3IsResampled) {
  TSC_REQUIRE_TOOL("lame");
  test::WriteWav16("src.wav", 48000, 1, test::SineFrames16(48000, 30000, {440.0}, 0.25));
  Lame("src.wav", "t48.mp3", true, 48000);
  ASSERT_EQ(RunList("t48.lst", "t48.mp3\n"), 1);
  int cell = 0;
  const int64_t n = DecodedLength("t48.mp3");
  const int64_t columns = Columns(FolderOf("t48.lst"), &cell);
  EXPECT_EQ(n, 30000);  // lame's tag: the source's length
  EXPECT_NEAR(static_cast<double>(columns), n * 44100.0 / 48000.0 / 256.0, 1.0);
  EXPECT_EQ(cell, 480);  // 440 Hz reads as 440 Hz
}

// Strongest note cell of every column of a cache folder.
std::vector<int> PeakCells(const std::string& folder) {
  TileReader r;
  static float col[kColumnFloats];
  std::vector<int> cells;
  for (int64_t c = 0; ReadNoteColumn(&r, folder, c, col); ++c)
    cells.push_back(static_cast<int>(std::max_element(col, col + 720) - col));
  CloseTileReader(&r);
  return cells;
}

// A piece of notes 2 cents sharp, each half a second, 6 s in all.
constexpr int kPieceSteps[] = {0, 4, 7, 12, 7, 4, 0, 5, 9, 12, 9, 5};  // semitones above A4
constexpr double kPieceNote = 0.5;                                     // s per note
std::vector<int16_t> Piece(int rate) {
  const int per = static_cast<int>(kPieceNote * rate);
  std::vector<int16_t> v;
  double phase = 0;
  for (int step : kPieceSteps) {
    const double hz = 440.0 * std::pow(2.0, (step * 100 + 2) / 1200.0);
    for (int i = 0; i < per; ++i, phase += 2 * M_PI * hz / rate)
      v.push_back(static_cast<int16_t>(8000 * std::sin(phase)));
  }
  return v;
}

// For every note of the piece, the first column from its nominal start on
// (less a margin) whose strongest cell is the note's cell or a neighbour;
// -1 when none.
std::vector<int> NoteOnsets(const std::vector<int>& cells) {
  std::vector<int> onsets;
  for (size_t k = 0; k < std::size(kPieceSteps); ++k) {
    const int cell = 480 + 10 * kPieceSteps[k];
    const int from = std::max(0, static_cast<int>(k * kPieceNote * 44100 / 256) - 4);
    int onset = -1;
    for (int c = from; c < static_cast<int>(cells.size()) && onset < 0; ++c) {
      if (std::abs(cells[c] - cell) <= 1) onset = c;
    }
    onsets.push_back(onset);
  }
  return onsets;
}

// The same piece saved at 44.1, 48, 96 and 32 kHz gives maps that line up
// column for column: the same number of columns, every note starting in the
// same column (within one) to the end, and every note 2 cents sharp of the
// grid in its own cell at every rate.
TEST_F(PipelineTest, EveryRateLinesUpWithTheFortyFourOneMap) {
  std::vector<int> reference;
  for (int rate : {44100, 48000, 96000, 32000}) {
    SCOPED_TRACE(rate);
    const std::string name = "piece" + std::to_string(rate);
    test::WriteWav16(name + ".wav", rate, 1, Piece(rate));
    ASSERT_EQ(RunList(name + ".lst", name + ".wav\n"), 1);
    const std::vector<int> cells = PeakCells(FolderOf(name + ".lst"));
    const std::vector<int> onsets = NoteOnsets(cells);
    for (size_t k = 0; k < onsets.size(); ++k) {
      ASSERT_GE(onsets[k], 0) << "note " << k << " never strongest near its cell "
                              << 480 + 10 * kPieceSteps[k];
      // Half a note after its onset the note holds its cell.
      const int middle = onsets[k] + static_cast<int>(kPieceNote * 44100 / 256 / 2);
      ASSERT_LT(middle, static_cast<int>(cells.size()));
      EXPECT_EQ(cells[middle], 480 + 10 * kPieceSteps[k]) << "note " << k;
    }
    if (rate == 44100) {
      reference = onsets;
      reference.push_back(static_cast<int>(cells.size()));
      continue;
    }
    for (size_t k = 0; k < onsets.size(); ++k) EXPECT_NEAR(onsets[k], reference[k], 1) << "note " << k;
    EXPECT_NEAR(static_cast<double>(cells.size()), reference.back(), 1.0);
  }
}

// MP3s of the piece, at 44.1 and 48 kHz, give maps that line up with the
// WAV's: the same columns, every note starting in the same column (within
// one), each in its own cell.
TEST_F(PipelineTest, Mp3MapsLineUpWithTheWavMap) {
  TSC_REQUIRE_TOOL("lame");
  test::WriteWav16("piece.wav", 44100, 1, Piece(44100));
  ASSERT_EQ(RunList("piece.lst", "piece.wav\n"), 1);
  const std::vector<int> wav = PeakCells(FolderOf("piece.lst"));
  const std::vector<int> wavOnsets = NoteOnsets(wav);
  for (int rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    const std::string name = "piece" + std::to_string(rate);
    test::WriteWav16(name + ".wav", rate, 1, Piece(rate));
    Lame(name + ".wav", name + ".mp3", true, rate);
    ASSERT_EQ(RunList(name + "m.lst", name + ".mp3\n"), 1);
    const std::vector<int> cells = PeakCells(FolderOf(name + "m.lst"));
    EXPECT_NEAR(static_cast<double>(cells.size()), static_cast<double>(wav.size()), 1.0);
    const std::vector<int> onsets = NoteOnsets(cells);
    for (size_t k = 0; k < onsets.size(); ++k) {
      EXPECT_NEAR(onsets[k], wavOnsets[k], 1) << "note " << k;
      const int middle = onsets[k] + static_cast<int>(kPieceNote * 44100 / 256 / 2);
      ASSERT_LT(middle, static_cast<int>(cells.size()));
      EXPECT_EQ(cells[middle], 480 + 10 * kPieceSteps[k]) << "note " << k;
    }
  }
}

// A missing MP3 ends the job at once (0, no cache.wav, later lines not
// read); a garbage MP3 is skipped and the job goes on.
TEST_F(PipelineTest, Mp3FailuresEndOrSkip) {
  test::WriteWav16("a.wav", 44100, 1, test::SineFrames16(44100, 2560, {440.0}));
  ASSERT_EQ(RunList("m.lst", "a.wav\nmissing.mp3\na.wav\n"), 0);
  EXPECT_FALSE(fs::exists(FolderOf("m.lst") + "/cache.wav"));
  EXPECT_FALSE(last_.cacheWritten);

  std::vector<unsigned char> junk(50000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<unsigned char>(i * 37 + (i >> 7));
  test::WriteFileBytes("junk.mp3", junk.data(), junk.size());
  ASSERT_EQ(RunList("g.lst", "junk.mp3\na.wav\n"), 1);
  EXPECT_TRUE(last_.cacheWritten);
  EXPECT_EQ(GetStatusText(), "finished with a.wav !");
}

// An MP3 with damaged frames still analyses; the command line's summary
// line says how many frames were damaged.
TEST_F(PipelineTest, DamagedMp3FramesAreCountedInTheSummary) {
  TSC_REQUIRE_TOOL("lame");
  test::WriteWav16("tone.wav", 44100, 1, test::SineFrames16(44100, 88200, {440.0}));
  ASSERT_EQ(test::RunTool({"lame", "--quiet", "-b", "128", "-m", "m", "tone.wav", "holed.mp3"}), 0);
  std::vector<unsigned char> bytes = ReadFileBytes("holed.mp3");
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000; ++i)
    bytes[i] = static_cast<unsigned char>(i * 131);
  test::WriteFileBytes("holed.mp3", bytes.data(), bytes.size());
  CliOptions o;
  o.analyzeInput = "holed.mp3";
  Requests().openAttemptGuard = 0;
  testing::internal::CaptureStderr();
  const int rc = RunAnalyze(o, &last_);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  const std::string last = err.substr(err.rfind('\n') + 1);
  EXPECT_EQ(last.find("analysed holed.mp3 into "), 0u) << last;
  EXPECT_NE(last.find(" damaged frames skipped in "), std::string::npos) << last;
  EXPECT_TRUE(last_.succeeded);
}

// FLAC is lossless: the map of a FLAC made from a WAV is the WAV's map.
TEST_F(PipelineTest, FlacAnalysesToTheTilesOfItsWav) {
  TSC_REQUIRE_TOOL("flac");
  test::WriteWav16("src.wav", 44100, 2, test::SineFrames16(44100, 20000, {440.0, 660.0}));
  ASSERT_EQ(test::RunTool({"flac", "-s", "-f", "-o", "song.fLaC", "src.wav"}), 0);
  ASSERT_EQ(RunList("w.lst", "src.wav\n"), 1);
  ASSERT_EQ(RunList("f.lst", "song.fLaC\n"), 1);
  EXPECT_EQ(ReadFileBytes("!.wav"), ReadFileBytes("src.wav"));  // stays in the job folder
  const std::string wf = FolderOf("w.lst"), ff = FolderOf("f.lst");
  const int tiles = CountTiles(wf);
  ASSERT_GT(tiles, 0);
  ASSERT_EQ(CountTiles(ff), tiles);
  for (int t = 0; t < tiles; ++t) EXPECT_EQ(ReadFileBytes(TileFileName(ff, t)), ReadFileBytes(TileFileName(wf, t)));

  // An upper-case 'F' is not taken by the FLAC branch.
  fs::copy_file("song.fLaC", "song.FLAC");
  ASSERT_EQ(RunList("u.lst", "song.FLAC\n"), 0);  // nothing analysed
  EXPECT_FALSE(last_.engineCreated);
}

// A damaged FLAC with no `flac` program in the search path: the old "!.wav"
// is removed first and never analysed.
TEST_F(PipelineTest, DamagedFlacWithoutFallbackNeverReadsAnOldWave) {
  test::WriteWav16("!.wav", 44100, 1, test::SineFrames16(44100, 20000, {440.0}));
  WriteFileText("bad.flac", "fLaC\x80 broken");
  fs::create_directory("empty");
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (dir() / "empty").c_str(), 1);
  const int r = RunList("b.lst", "bad.flac\n");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(r, 0);
  EXPECT_FALSE(last_.engineCreated);
  EXPECT_EQ(last_.error, "ERROR: could not open converted wav\n");
  EXPECT_FALSE(fs::exists("!.wav"));
}

// The usual album sequence in a list (FLAC image, then its sheet), and a
// sheet opened on its own with a stale "!.wav" beside it.
TEST_F(PipelineTest, CueSheetsCutTheirImages) {
  TSC_REQUIRE_TOOL("flac");
  test::WriteWav16("img.wav", 44100, 2, test::SineFrames16(44100, 3 * 44100, {440.0, 440.0}));
  ASSERT_EQ(test::RunTool({"flac", "-s", "-f", "-o", "album.flac", "img.wav"}), 0);
  fs::remove("img.wav");
  WriteFileText("album.cue",
                "FILE \"album.flac\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
                "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:02:00\n");
  ASSERT_EQ(RunList("a.lst", "album.flac\nalbum.cue\n"), 1);
  EXPECT_EQ(last_.cacheFilesWritten, 2);
  EXPECT_EQ(fs::file_size("01 One H.wav"), 44u + 4 * 2 * 44100);
  EXPECT_EQ(fs::file_size("02 Two H.wav"), 44u + 4 * 44100);
  fs::remove("01 One H.wav");
  fs::remove("02 Two H.wav");

  // Opened directly: "!.scr" holds the folder and the name; the sheet cuts
  // album.flac, not the stale one-second "!.wav".
  test::WriteWav16("!.wav", 44100, 1, test::SineFrames16(44100, 44100, {100.0}));
  ASSERT_EQ(OpenInput("album.cue", DialogSettings{}), kOpenJobRequested);
  const auto scr = ReadFileBytes("!.scr");
  EXPECT_EQ(std::string(scr.begin(), scr.end()), "./\nalbum.cue");
  JobRequest req;
  ASSERT_TRUE(TakeJobRequest(&req));
  testing::internal::CaptureStderr();
  ASSERT_EQ(Run(req), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(last_.cacheFilesWritten, 2);
  EXPECT_EQ(fs::file_size("01 One H.wav"), 44u + 4 * 2 * 44100);
  EXPECT_EQ(fs::file_size("02 Two H.wav"), 44u + 4 * 44100);
}

}  // namespace
}  // namespace tsc
