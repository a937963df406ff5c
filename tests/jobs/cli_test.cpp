// The command line: parsing, exit statuses, hits, recounts and overrides.
#include "analyzer/jobs/cli.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/store/cache.h"
#include "tests/common/test_util.h"
#include "tests/engine/engine_test_data.h"
#include "tests/notes/midi_reader.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;

// Prepends "tsc" as argv[0] and passes pointers into the by-value copies of the arguments, which
// stay alive for the whole ParseCli call. The tests read the result as 0 for success, -1 when no
// arguments are given, and 2 for an error that also fills msg.
int Parse(std::vector<std::string> args, CliOptions* o, std::string* msg) {
  args.insert(args.begin(), "tsc");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ParseCli(static_cast<int>(argv.size()), argv.data(), o, msg);
}

TEST(CliParse, ModesAndValues) {
  CliOptions o;
  std::string msg;
  EXPECT_EQ(Parse({}, &o, &msg), -1);
  ASSERT_EQ(Parse({"--analyze", "song.wav"}, &o, &msg), 0);
  EXPECT_EQ(o.analyzeInput, "song.wav");
  EXPECT_FALSE(o.recount);
  // The "--option=value" form keeps spaces inside the value, and --recount may follow the input.
  ASSERT_EQ(Parse({"--analyze=a b.wav", "--recount"}, &o, &msg), 0);
  EXPECT_EQ(o.analyzeInput, "a b.wav");
  EXPECT_TRUE(o.recount);
  // The two overrides are clamped silently and imply --recount.
  ASSERT_EQ(Parse({"--slideband-db", "-30", "--analyze", "x.wav", "--bass-boost-db", "12.5"}, &o, &msg), 0);
  EXPECT_TRUE(o.recount);
  EXPECT_EQ(o.slidebandDb, -20.0f);
  EXPECT_EQ(o.bassBoostDb, 12.5f);
  ASSERT_EQ(Parse({"--analyze", "x.wav", "--slideband-db", "99", "--bass-boost-db", "-1"}, &o, &msg), 0);
  EXPECT_EQ(o.slidebandDb, 40.0f);
  EXPECT_EQ(o.bassBoostDb, 0.0f);
  ASSERT_EQ(Parse({"--analyze", "x.wav", "--png", "o.png", "--goto", "1m30s"}, &o, &msg), 0);
  EXPECT_EQ(o.pngPath, "o.png");
  EXPECT_EQ(o.gotoText, "1m30s");
  ASSERT_EQ(Parse({"--help"}, &o, &msg), 0);
  EXPECT_TRUE(o.help);
  // Note export: defaults, and clamped values.
  ASSERT_EQ(Parse({"--analyze", "x.wav", "--midi", "o.mid"}, &o, &msg), 0);
  EXPECT_EQ(o.midiPath, "o.mid");
  EXPECT_EQ(o.csvPath, "");
  // Defaults when --midi is given: sensitivity 0.5, tempo 120 BPM, and no CSV path.
  EXPECT_EQ(o.sensitivity, 0.5f);
  EXPECT_EQ(o.tempoBpm, 120.0);
  // Sensitivity clamps to [0, 1] and tempo to [20, 400] BPM, so 3 gives 1, 5 gives 20, -1 gives 0
  // and 1e6 gives 400.
  ASSERT_EQ(Parse({"--analyze", "x.wav", "--csv", "o.csv", "--sensitivity", "3", "--tempo", "5"}, &o, &msg),
            0);
  EXPECT_EQ(o.csvPath, "o.csv");
  EXPECT_EQ(o.sensitivity, 1.0f);
  EXPECT_EQ(o.tempoBpm, 20.0);
  ASSERT_EQ(
      Parse({"--analyze", "x.wav", "--midi", "o.mid", "--sensitivity", "-1", "--tempo", "1e6"}, &o, &msg), 0);
  EXPECT_EQ(o.sensitivity, 0.0f);
  EXPECT_EQ(o.tempoBpm, 400.0);

  // Each case returns 2 with a message: a missing value, a non-numeric value, nan or inf (refused
  // rather than clamped), an unknown option, an input with no --analyze, and a --goto value with
  // no unit.
  const std::vector<std::vector<std::string>> bad = {{"--analyze"},
                                                     {"--recount"},
                                                     {"--analyze", "x", "--slideband-db"},
                                                     {"--analyze", "x", "--slideband-db", "abc"},
                                                     {"--analyze", "x", "--bass-boost-db", "nan"},
                                                     {"--analyze", "x", "--bogus"},
                                                     {"x.wav"},
                                                     {"--analyze", "x", "--goto", "5"},
                                                     {"--analyze", "x", "--tempo", "fast"},
                                                     {"--analyze", "x", "--sensitivity", "inf"}};
  for (const auto& args : bad) {
    msg.clear();
    EXPECT_EQ(Parse(args, &o, &msg), 2) << args.back();
    EXPECT_FALSE(msg.empty());
  }
  EXPECT_NE(std::string(CliHelpText()).find("--analyze"), std::string::npos);
  // The help text must name --analyze and the exported MIDI range 21 ... 92.
  EXPECT_NE(std::string(CliHelpText()).find("MIDI 21 ... 92"), std::string::npos);
}

TEST(CliParse, SeveralInputsThreadsJobsAndPicturesBesideTheInputs) {
  CliOptions o;
  std::string msg;
  // Inputs are the arguments after --analyze, including a bare name that follows another option's
  // value ("d.mp3" after "--jobs 3"). A trailing --png with no name sets pngBeside.
  ASSERT_EQ(
      Parse({"--analyze", "a.wav", "b c.wav", "--jobs", "3", "d.mp3", "--threads", "2", "--png"}, &o, &msg),
      0)
      << msg;
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.wav", "b c.wav", "d.mp3"}));
  EXPECT_EQ(o.analyzeInput, "a.wav");
  EXPECT_EQ(o.jobs, 3);
  EXPECT_EQ(o.threads, 2);
  EXPECT_TRUE(o.pngBeside);
  EXPECT_TRUE(o.pngPath.empty());  // each child names its own picture
  // One input: --png alone names the picture after it; --goto works with it.
  ASSERT_EQ(Parse({"--analyze", "dir/a.wav", "--png", "--goto", "10s"}, &o, &msg), 0) << msg;
  EXPECT_EQ(o.pngPath, "dir/a.wav.png");
  ASSERT_EQ(Parse({"--analyze", "a.wav", "--png", "X.PNG", "--midi", "--csv", "n.csv"}, &o, &msg), 0) << msg;
  EXPECT_EQ(o.pngPath, "X.PNG");
  EXPECT_EQ(o.midiPath, "a.wav.mid");
  EXPECT_EQ(o.csvPath, "n.csv");
  // Unset counts default to threads 0 and jobs 1.
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.jobs, 1);

  // All of these are refused: one output name for several inputs, zero threads, "2x", a negative
  // job count, a missing value, and an input placed before --analyze.
  const std::vector<std::vector<std::string>> bad = {
      {"--analyze", "a.wav", "b.wav", "--png", "one.png"},  // one name for several pictures
      {"--analyze", "a.wav", "b.wav", "--midi", "one.mid"},
      {"--analyze", "a.wav", "--threads", "0"},
      {"--analyze", "a.wav", "--threads", "2x"},
      {"--analyze", "a.wav", "--jobs", "-1"},
      {"--analyze", "a.wav", "--jobs"},
      {"a.wav", "--analyze", "b.wav"}};  // inputs follow --analyze
  for (const auto& args : bad) {
    msg.clear();
    EXPECT_EQ(Parse(args, &o, &msg), 2) << args[args.size() - 2] << " " << args.back();
    EXPECT_FALSE(msg.empty());
  }
}

class CliTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    test::PrepareEngineData(dir());
    std::vector<int16_t> s;
    // 8000 mono samples of a sawtooth from -1000 to 999, enough for a short analysis.
    for (int i = 0; i < 8000; ++i) s.push_back(static_cast<int16_t>((i * 37) % 2000 - 1000));
    test::WriteWav16("song.wav", 44100, 1, s);
  }
  // Parsing must succeed. The return is RunAnalyze's exit status (0 success, 1 failure), and last_
  // keeps the record of the job that last ran.
  int Run(std::vector<std::string> args) {
    CliOptions o;
    std::string msg;
    EXPECT_EQ(Parse(args, &o, &msg), 0) << msg;
    return RunAnalyze(o, &last_);
  }
  JobResult last_;  // the outcome of the last job a run made
  // The status of ComputeCacheKey is ignored; the folder is the key placed under the temporary
  // folder.
  std::string Folder(const std::string& input) {
    std::string key;
    (void)ComputeCacheKey(input, &key);
    return CacheFolderPath(dir().string(), key);
  }
};

TEST_F(CliTest, MissThenHitThenRecountWithOverrides) {
  ASSERT_EQ(Run({"--analyze", "song.wav"}), 0);
  const std::string wav = Folder("song.wav") + "/cache.wav";
  ASSERT_TRUE(fs::exists(wav));
  // A miss writes "!.scr": the dialog defaults, the "./" prefix and the input name.
  EXPECT_EQ(test::ReadFileBytes("!.scr").size(), std::string("-d30\n-bb5\n-p1.5\n-n16\n./\nsong.wav").size());
  // A hit runs no job: the record of the last job is unchanged.
  fs::remove("!.scr");
  ASSERT_EQ(Run({"--analyze", "song.wav"}), 0);
  EXPECT_FALSE(fs::exists("!.scr"));
  // Overrides force a new analysis with the clamped settings.
  ASSERT_EQ(Run({"--analyze", "song.wav", "--slideband-db", "-35", "--bass-boost-db", "7"}), 0);
  const auto scr = test::ReadFileBytes("!.scr");
  EXPECT_EQ(std::string(scr.begin(), scr.end()), "-d-20\n-bb7\n-p1.5\n-n16\n./\nsong.wav");
  EXPECT_TRUE(fs::exists(wav));
  ASSERT_EQ(Run({"--analyze", "song.wav", "--recount"}), 0);
}

TEST_F(CliTest, ListInputsAreKeyedByTheirOwnText) {
  fs::create_directory("sub");
  fs::copy_file("song.wav", "sub/song.wav");
  test::WriteFileText("all.lst", "sub/\nsong.wav\n");
  ASSERT_EQ(Run({"--analyze", "all.lst"}), 0);
  EXPECT_TRUE(fs::exists(Folder("all.lst") + "/cache.wav"));
  // A list is keyed by its own name ("Cache/all.lst."...), not by the audio it names.
  EXPECT_EQ(Folder("all.lst").find(dir().string() + "/Cache/all.lst."), 0u);
  // Absolute inputs work from any folder; the cache lands in the current one.
  fs::create_directory("run");
  fs::current_path("run");
  // The input is an absolute path into "sub". The check expects "run/Cache" and the key of
  // dir()/song.wav, a same-named copy with the same bytes.
  EXPECT_EQ(Run({"--analyze", (dir() / "sub" / "song.wav").string()}), 0);
  std::string key;
  (void)ComputeCacheKey((dir() / "song.wav").string(), &key);
  EXPECT_TRUE(fs::exists(dir() / "run" / "Cache" / key / "cache.wav"));
  fs::current_path(dir());
}

TEST_F(CliTest, CueSheetSucceedsWhenItWroteTracks) {
  test::WriteFileText("s.cue", "FILE \"song.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n");
  // A cue sheet succeeds when it writes a track's cache file. Its only FILE being missing gives
  // exit 1.
  EXPECT_EQ(Run({"--analyze", "s.cue"}), 0);
  EXPECT_EQ(last_.cacheFilesWritten, 1);
  test::WriteFileText("n.cue", "FILE \"none.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n");
  EXPECT_EQ(Run({"--analyze", "n.cue"}), 1);
}

// A harmonic tone at 440 Hz from 0.3 s to 1.2 s in 1.6 s of 16-bit mono.
void WriteToneWav(const fs::path& p) {
  // 70560 samples make 1.6 s at 44100 Hz, and the tone runs from sample 13230 (0.3 s) to 52920
  // (1.2 s). The harmonics sum to at most 1 + 1/2 + ... + 1/5 ≈ 2.283, so 6000 times that is about
  // 13700, well inside int16.
  std::vector<int16_t> s(70560, 0);
  for (int i = 13230; i < 52920; ++i) {
    double v = 0.0;
    for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * 440.0 * k * i / 44100.0) / k;
    s[static_cast<size_t>(i)] = static_cast<int16_t>(6000.0 * v);
  }
  test::WriteWav16(p, 44100, 1, s);
}

TEST_F(CliTest, NotesAsMidiAndCsvAfterTheAnalysisAndFromTheCache) {
  WriteToneWav("tone.wav");
  ASSERT_EQ(Run({"--analyze", "tone.wav", "--midi", "tone.mid", "--csv", "tone.csv", "--tempo", "90"}), 0);
  const std::vector<unsigned char> bytes = test::ReadFileBytes("tone.mid");
  const test::MidiFileContents m = test::ReadMidiFile(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.format, 1);
  ASSERT_EQ(m.tracks.size(), 2u);
  ASSERT_FALSE(m.tracks[0].empty());
  // At 90 BPM a quarter note lasts 60e6 / 90 ≈ 666667 us, and 0x0a2c2b is exactly 666667 in three
  // big-endian bytes.
  EXPECT_EQ(m.tracks[0][0].data, (std::vector<uint8_t>{0x0a, 0x2c, 0x2b}));  // 666667 us per quarter
  // The tone comes out as A4 near its time; whatever else is found stays in range.
  int noteOns = 0;
  bool a4 = false;
  for (const test::MidiFileEvent& e : m.tracks[1]) {
    if ((e.status & 0xf0) != 0x90) continue;
    ++noteOns;
    EXPECT_GE(e.data[0], 21);
    EXPECT_LE(e.data[0], 92);
    // At 480 ticks per quarter and 1.5 quarters a second, 720 ticks make one second. A4 is MIDI 69
    // and must start within 60 ms of 0.3 s.
    const double seconds = e.tick / (90.0 / 60.0 * 480.0);
    if (e.data[0] == 69 && std::fabs(seconds - 0.3) < 0.06) a4 = true;
  }
  EXPECT_TRUE(a4);
  const std::vector<unsigned char> csv = test::ReadFileBytes("tone.csv");
  const std::string text(csv.begin(), csv.end());
  EXPECT_EQ(text.rfind("onset_s,offset_s,midi_note,strength\n", 0), 0u);
  // The CSV has one header line plus one line per note-on in the MIDI track.
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), noteOns + 1);
  EXPECT_NE(text.find(",69,"), std::string::npos);

  // From the cache: no job, the same notes.
  fs::remove("!.scr");
  // A cache hit runs no job, yet rebuilds byte-identical notes from the stored result.
  ASSERT_EQ(Run({"--analyze", "tone.wav", "--csv", "again.csv"}), 0);
  EXPECT_FALSE(fs::exists("!.scr"));
  EXPECT_EQ(test::ReadFileBytes("again.csv"), csv);
  // An unwritable output fails the run.
  EXPECT_EQ(Run({"--analyze", "tone.wav", "--midi", "no-such-dir/x.mid"}), 1);
}

// Every case must fail with 1: a missing file, a colon name, text of no known kind, a broken WAV
// header, a missing list, and a list whose MP3 cannot be opened. --help still returns 0.
TEST_F(CliTest, FailuresExitWithOne) {
  test::WriteFileText("x:y.wav", "not really audio");
  test::WriteFileText("notes.txt", "hello");
  test::WriteFileText("bad.wav", "RIFF....WAVEjunk");
  test::WriteFileText("mp3.lst", "nothere.mp3\nsong.wav\n");
  const std::vector<std::string> inputs = {"missing.wav", "x:y.wav", "notes.txt", "bad.wav", "missing.lst", "mp3.lst"};
  for (const std::string& in : inputs) EXPECT_EQ(Run({"--analyze", in}), 1) << in;
  EXPECT_EQ(Run({"--help"}), 0);
}

}  // namespace
}  // namespace tsc
