// Integrity of the analysis store: only a whole, finished cache folder loads;
// a failed write fails the job with the file and the reason; a re-analysis
// never mixes with the old result, also when two runs meet or one is killed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer/core/input_file.h"
#include "analyzer/core/status_text.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/cli.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/store/cache.h"
#include "analyzer/store/tiles.h"
#include "tests/common/test_util.h"
#include "tests/jobs/job_test_fixture.h"

// Handed to posix_spawn, so each spawned program gets this process's environment.
extern char** environ;

namespace tsc {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Bytes one spectrogram column takes in a tile: kColumnFloats floats of 4 bytes.
constexpr int kColumnBytes = kColumnFloats * 4;

// A cache folder as the job writes it: tiles of `columns` columns and a
// "cache.wav" of 256 x columns - 4608 samples.
void WriteFinishedFolder(const std::string& folder, int columns) {
  // Each tile holds up to kColumnsPerTile columns and the last takes the rest. For 650 columns at
  // 640 a tile, tile 0 gets 640 columns and tile 1 gets 10.
  fs::create_directories(folder);
  std::vector<unsigned char> tile(static_cast<size_t>(kTileBytes), 0);
  for (int t = 0; t * kColumnsPerTile < columns; ++t) {
    const int n = std::min(kColumnsPerTile, columns - t * kColumnsPerTile);
    WriteFileBytes(TileFileName(folder, t), tile.data(), static_cast<size_t>(n) * kColumnBytes);
  }
  // Two times 256 floats per column are the waveform input from which BuildCacheWav writes
  // cache.wav.
  std::vector<float> wfrm(static_cast<size_t>(2 * 256 * columns), 0.01f);
  WriteFileBytes("wfrm.fixture", wfrm.data(), wfrm.size() * sizeof(float));
  // The build returns 1 when it writes the file; the failing build further down returns 0.
  ASSERT_EQ(BuildCacheWav("wfrm.fixture", folder + "/cache.wav"), 1);
  fs::remove("wfrm.fixture");
}

// Shortens a file by `by` bytes; `by` must not exceed the file's size.
void Truncate(const std::string& path, int64_t by) {
  fs::resize_file(path, static_cast<uintmax_t>(static_cast<int64_t>(fs::file_size(path)) - by));
}

// A folder where the file was: the path still exists, but the file can no longer be read as one.
void ReplaceByFolder(const std::string& path) {
  fs::remove(path);
  fs::create_directory(path);
}

// Overwrites bytes in place at offset `at` without changing the size. Because the length comes
// from strlen, the bytes cannot include a zero.
void Poke(const std::string& path, int64_t at, const char* bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f.write(bytes, static_cast<std::streamsize>(std::strlen(bytes)));
}

struct Damage {
  const char* what;
  std::function<void(const std::string& folder)> apply;
};

// Damages that must turn a finished folder into a miss.
std::vector<Damage> Damages() {
  // With 16-bit samples, "one sample" is 2 bytes. Offset 0 holds the WAV "RIFF" tag and offset 40
  // the data chunk size. The tile cases assume two tiles, as 650 columns give.
  return {
      {"cache.wav missing", [](const std::string& f) { fs::remove(f + "/cache.wav"); }},
      {"cache.wav short by one sample", [](const std::string& f) { Truncate(f + "/cache.wav", 2); }},
      {"cache.wav header only", [](const std::string& f) { fs::resize_file(f + "/cache.wav", 44); }},
      {"cache.wav a folder", [](const std::string& f) { ReplaceByFolder(f + "/cache.wav"); }},
      {"cache.wav not RIFF", [](const std::string& f) { Poke(f + "/cache.wav", 0, "RIFX"); }},
      {"cache.wav data size wrong", [](const std::string& f) { Poke(f + "/cache.wav", 40, "\x01"); }},
      {"cache.wav one sample longer",
       [](const std::string& f) { fs::resize_file(f + "/cache.wav", fs::file_size(f + "/cache.wav") + 2); }},
      {"first tile short", [](const std::string& f) { Truncate(TileFileName(f, 0), kColumnBytes); }},
      {"last tile short", [](const std::string& f) { Truncate(TileFileName(f, 1), kColumnBytes); }},
      {"last tile part of a column", [](const std::string& f) { Truncate(TileFileName(f, 1), 100); }},
      {"first tile missing", [](const std::string& f) { fs::remove(TileFileName(f, 0)); }},
      {"last tile missing", [](const std::string& f) { fs::remove(TileFileName(f, 1)); }},
      {"last tile a folder", [](const std::string& f) { ReplaceByFolder(TileFileName(f, 1)); }},
      {"first tile a folder", [](const std::string& f) { ReplaceByFolder(TileFileName(f, 0)); }},
  };
}

class CacheIntegrityTest : public test::TempDirTest {};

TEST_F(CacheIntegrityTest, OnlyAWholeFinishedFolderLoads) {
  // Two tiles: 640 + 10 columns.
  WriteFinishedFolder("Cache/k", 650);
  int tiles = 0;
  // The optional out parameter reports how many tiles the folder holds.
  ASSERT_TRUE(IsFinishedCacheFolder("Cache/k", &tiles));
  EXPECT_EQ(tiles, 2);
  LoadedInput in;
  ASSERT_EQ(LoadCachedInput("Cache/k", &in), 0);
  // 650 columns give 650 * 256 - 4608 = 161792 samples; summaryCount is one per column.
  EXPECT_EQ(in.sourceCount, 650 * 256 - 4608);
  EXPECT_EQ(in.summaryCount, 650);
  FreeLoadedInput(&in);

  for (const Damage& d : Damages()) {
    // Each damage starts from a fresh, whole folder, so damages never stack.
    fs::remove_all("Cache/d");
    WriteFinishedFolder("Cache/d", 650);
    d.apply("Cache/d");
    EXPECT_FALSE(IsFinishedCacheFolder("Cache/d")) << d.what;
    EXPECT_EQ(LoadCachedInput("Cache/d", &in), -1) << d.what;
    // A failed load leaves no source buffer behind.
    EXPECT_EQ(in.source, nullptr);
  }
}

TEST_F(CacheIntegrityTest, ShortInputsHoldAnEmptyCacheWav) {
  // Up to 18 columns the edges take every sample: a 44-byte "cache.wav".
  for (int columns : {1, 18}) {
    const std::string f = "Cache/s" + std::to_string(columns);
    WriteFinishedFolder(f, columns);
    EXPECT_EQ(fs::file_size(f + "/cache.wav"), 44u);
    EXPECT_TRUE(IsFinishedCacheFolder(f)) << columns;
  }
  // 18 * 256 = 4608, so 18 columns leave no samples. 19 columns leave 256 samples of 2 bytes,
  // which is 512 bytes after the 44-byte header.
  WriteFinishedFolder("Cache/s19", 19);
  EXPECT_EQ(fs::file_size("Cache/s19/cache.wav"), 44u + 2 * 256);
  EXPECT_TRUE(IsFinishedCacheFolder("Cache/s19"));
  EXPECT_EQ(CacheWavSamplesForColumns(0), 0);
  // A huge column count is capped so that 36 header bytes plus 2 bytes a sample still fit the
  // 32-bit RIFF size field.
  EXPECT_EQ(CacheWavSamplesForColumns(int64_t{1} << 40), (int64_t{0xFFFFFFFF} - 36) / 2);
}

// Whole jobs through the command line's code, in this process.
class JobIntegrityTest : public test::JobTest {
 protected:
  void SetUp() override {
    test::JobTest::SetUp();
    std::vector<int16_t> s;
    // 8000 mono 16-bit samples at 44100 Hz, cycling through -1000 ... +999.
    for (int i = 0; i < 8000; ++i) s.push_back(static_cast<int16_t>((i * 37) % 2000 - 1000));
    test::WriteWav16("song.wav", 44100, 1, s);
  }
  // Runs the command line's analysis in this process and keeps the JobResult in last_.
  // openAttemptGuard is reset to 0 before every run.
  int Analyze(const std::string& input, bool recount = false) {
    CliOptions o;
    o.analyzeInput = input;
    o.recount = recount;
    Requests().openAttemptGuard = 0;
    return RunAnalyze(o, &last_);
  }
};

TEST_F(JobIntegrityTest, ADamagedFolderIsAnalysedAgainToTheSameResult) {
  ASSERT_EQ(Analyze("song.wav"), 0);
  const std::string folder = FolderOf("song.wav");
  // The first run's bytes, which every re-analysis below must reproduce exactly.
  const auto wav = ReadFileBytes(folder + "/cache.wav");
  const auto tile = ReadFileBytes(TileFileName(folder, 0));
  ASSERT_GT(wav.size(), 44u);
  ASSERT_TRUE(IsFinishedCacheFolder(folder));

  const std::vector<Damage> damages = {
      {"cache.wav short", [](const std::string& f) { Truncate(f + "/cache.wav", 2); }},
      {"cache.wav a folder", [](const std::string& f) { ReplaceByFolder(f + "/cache.wav"); }},
      {"cache.wav not RIFF", [](const std::string& f) { Poke(f + "/cache.wav", 8, "EVAW"); }},
      {"tile short", [](const std::string& f) { Truncate(TileFileName(f, 0), kColumnBytes); }},
      {"tile missing", [](const std::string& f) { fs::remove(TileFileName(f, 0)); }},
      {"tile a folder", [](const std::string& f) { ReplaceByFolder(TileFileName(f, 0)); }},
  };
  for (const Damage& d : damages) {
    // Each run rewrites the folder, so the next damage is applied to a freshly finished folder.
    d.apply(folder);
    ASSERT_EQ(Analyze("song.wav"), 0) << d.what;
    const JobResult last = last_;
    // A damaged folder must be rewritten (cacheWritten), never loaded (loadedFinished false).
    EXPECT_TRUE(last.succeeded && last.cacheWritten && !last.loadedFinished) << d.what;
    EXPECT_EQ(last.status, "finished with song.wav !") << d.what;
    EXPECT_EQ(ReadFileBytes(folder + "/cache.wav"), wav) << d.what;
    EXPECT_EQ(ReadFileBytes(TileFileName(folder, 0)), tile) << d.what;
  }
}

TEST_F(JobIntegrityTest, AFileInTheWayFailsTheJobWithItsNameAndReason) {
  std::string key;
  ASSERT_EQ(ComputeCacheKey("song.wav", &key), 0);
  // The job's own work record in its cache folder, named for host and process.
  char host[256] = {};
  // The zeroed buffer and the size minus one keep a terminating zero even if the name is cut.
  gethostname(host, sizeof host - 1);
  // Temporary work record named for host and process id. A folder placed there makes writing it
  // fail.
  const std::string wfrm = "Cache/" + key + "/wfrm.tmp-" + host + "-" + std::to_string(getpid());
  struct Case {
    const char* what;
    std::function<void()> block;
    std::string error;  // names the file relative to the job folder
  } cases[] = {
      {"wfrm a folder", [&] { fs::create_directories(wfrm + "/x"); },
       "cannot write " + wfrm + ": Is a directory"},
      {"Cache a file", [] { test::WriteFileText("Cache", "x"); },
       "cannot create Cache/" + key + ": Not a directory"},
  };
  for (const Case& c : cases) {
    // Each case starts with no Cache at all, so only its own block is in the way.
    fs::remove_all("Cache");
    c.block();
    EXPECT_EQ(Analyze("song.wav"), 1) << c.what;
    const JobResult last = last_;
    EXPECT_FALSE(last.succeeded) << c.what;
    EXPECT_EQ(last.error, c.error);
    // The status text shows the same message as the job's error.
    EXPECT_EQ(GetStatusText(), last.error);
    // A failed job leaves no cache.wav, so the folder stays a miss.
    EXPECT_FALSE(fs::exists("Cache/" + key + "/cache.wav")) << c.what;
  }
  // "cache.wav" itself: the writer names the file it could not replace.
  fs::remove_all("Cache");
  fs::remove_all("wfrm");
  // 6000 frames of two floats each.
  std::vector<float> frames(2 * 6000, 0.0f);
  WriteFileBytes("w.bin", frames.data(), frames.size() * sizeof(float));
  // A non-empty folder at the output path, so cache.wav cannot replace it.
  fs::create_directories("out.wav/x");
  std::string error;
  EXPECT_EQ(BuildCacheWav("w.bin", "out.wav", &error), 0);
  EXPECT_EQ(error.find("cannot write out.wav: "), 0u) << error;
  // The failing build leaves no temporary file behind.
  EXPECT_TRUE(test::TempFilesIn(".").empty());
  fs::remove_all("wfrm");
  // "tix.txt" is only a log: a folder in its way leaves the job a success.
  fs::remove_all("Cache");
  fs::create_directories("tix.txt/x");
  EXPECT_EQ(Analyze("song.wav"), 0);
  EXPECT_TRUE(last_.succeeded);
}

TEST_F(JobIntegrityTest, AnOverflowingLevelIsRefusedByLineAndKeepsTheSetting) {
  test::WriteFileText("ok.lst", "-d30\n-bb5\nsong.wav\n");
  test::WriteFileText("big.lst", "-d30\n-bb5\n-d1e30\n;\n-bb-1e9\nsong.wav\n");
  ASSERT_EQ(Run("ok.lst"), 1);
  ASSERT_EQ(Run("big.lst"), 1);
  const JobResult last = last_;
  EXPECT_TRUE(last.succeeded);
  EXPECT_EQ(last.warning,
            "big.lst line 5: -bb-1e9 refused (outside -100 ... +100 dB); the setting keeps its value");
  // Both lines were refused: the map is the one of -d30 -bb5, all finite.
  const auto tile = ReadFileBytes(TileFileName(FolderOf("big.lst"), 0));
  // Identical tiles show neither refused value reached the engine; the finiteness check below
  // rules out overflowed cells.
  EXPECT_EQ(tile, ReadFileBytes(TileFileName(FolderOf("ok.lst"), 0)));
  std::vector<float> cells(tile.size() / 4);
  std::memcpy(cells.data(), tile.data(), tile.size());
  for (float v : cells) ASSERT_TRUE(std::isfinite(v));
  // The list runs change these process-wide options, so they are set to 10 and 20 dB for later
  // tests in this process.
  GlobalEngineOptions().compressionDb = 10.0f;
  GlobalEngineOptions().bassDb = 20.0f;
}

TEST_F(JobIntegrityTest, AnyLegalFileNameCanBeAnalysed) {
  const auto bytes = ReadFileBytes("song.wav");
  // Names the list grammar would read as an option, a remark, a directory
  // line; a line break; a name of 230 bytes (the longest a key folder holds).
  ASSERT_EQ(Analyze("song.wav"), 0);
  // The long name is 226 + 4 = 230 bytes.
  const std::string names[] = {"-d40.wav", ";remark.wav", "a:b.wav",
                               "x\ny.wav", "end.wav",     std::string(226, 'n') + ".wav"};
  for (const std::string& name : names) {
    WriteFileBytes(name, bytes.data(), bytes.size());
    EXPECT_EQ(Analyze(name), 0) << name;
    EXPECT_EQ(last_.status, "finished with " + name + " !");
    // The key rule is unchanged: base name and bytes.
    const std::string folder =
        CacheFolderPath(dir().string(), CacheKeyOfBytes(name, bytes.data(), bytes.size()));
    EXPECT_TRUE(IsFinishedCacheFolder(folder)) << name;
    // Same audio and the same settings give the same tile, which shows no name was read as a
    // setting.
    EXPECT_EQ(ReadFileBytes(TileFileName(folder, 0)), ReadFileBytes(TileFileName(FolderOf("song.wav"), 0)))
        << name;  // "-d40" was not taken as an option
    // The window's Open finds it: a hit.
    Requests().openAttemptGuard = 0;
    // Opening from the window finds the finished folder and loads it.
    EXPECT_EQ(OpenInput(name, DialogSettings{}), kOpenLoaded) << name;
  }
}

TEST_F(JobIntegrityTest, UnfitNamesAndPathsAreRefusedNotCut) {
  const auto bytes = ReadFileBytes("song.wav");
  // A base name of 231 bytes would make a key folder name of 256.
  const std::string longName = std::string(227, 'n') + ".wav";
  WriteFileBytes(longName, bytes.data(), bytes.size());
  EXPECT_EQ(Analyze(longName), 1);
  EXPECT_EQ(GetStatusText(), "Couldn'r open " + longName + ": name too long for a cache folder: " + longName);
  std::string key, why;
  // The key computation refuses the name (-1) instead of shortening it, and gives a reason.
  EXPECT_EQ(ComputeCacheKey(longName, &key, &why), -1);

  // Two files whose paths differ only after 1000 characters key differently.
  std::string deep = "d";
  // Six 200-character folders make a path of over 1200 characters before the file names.
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, 'a' + i);
  fs::create_directories(deep);
  test::WriteFileText(deep + "/one.wav", "first");
  test::WriteFileText(deep + "/two.wav", "second");
  ASSERT_EQ(ComputeCacheKey(deep + "/one.wav", &key), 0);
  // Only the base name and the bytes feed the key, so the deep directory part plays no role.
  EXPECT_EQ(key, CacheKeyOfBytes("one.wav", "first", 5));
  ASSERT_EQ(ComputeCacheKey(deep + "/two.wav", &key), 0);
  EXPECT_EQ(key, CacheKeyOfBytes("two.wav", "second", 6));
  // A list line that cannot be read as meant gets a message naming it.
  WriteFileBytes("a:b.wav", bytes.data(), bytes.size());
  test::WriteFileText("odd.lst", "-q1\nsong.wav\na:b.wav\n");
  ASSERT_EQ(Run("odd.lst"), 1);
  EXPECT_EQ(last_.warning,
            "odd.lst line 3: a:b.wav names a file but is read as a directory line (':', '/' or '\\')");
}

// Runs the analysis in a child whose files may grow to `limit` bytes (the
// "disk" is full beyond it); returns the child's exit status and its stderr.
int AnalyzeWithFileLimit(const std::string& input, rlim_t limit, std::string* err) {
  // Flushing first keeps the child from writing the parent's buffered output a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open("child-err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child's stderr goes to child-err.txt, which the parent reads after the wait.
    dup2(fd, 2);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    CliOptions o;
    o.analyzeInput = input;
    Requests().openAttemptGuard = 0;
    const int rc = RunAnalyze(o);
    std::fflush(nullptr);
    // _exit skips the parent's exit handlers and gtest state in the child.
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto bytes = ReadFileBytes("child-err.txt");
  err->assign(bytes.begin(), bytes.end());
  // A death by signal maps to 128 plus the signal number, as a shell reports it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(JobIntegrityTest, AFullDiskFailsTheJobAndWritesNoFinishedMark) {
  const std::string folder = FolderOf("song.wav");
  // Tiles grow fastest (4096 bytes a column): the first tile meets the limit.
  std::string err;
  // The limit lets any file grow to a little over 10 columns, so the first tile cannot be
  // completed.
  EXPECT_EQ(AnalyzeWithFileLimit("song.wav", 10 * kColumnBytes + 100, &err), 1) << err;
  // The last line states the failure: the file and the system's reason.
  std::string lastLine = err.substr(0, err.size() - 1);
  lastLine = lastLine.substr(lastLine.rfind('\n') + 1);
  // The path is given relative to the job folder.
  EXPECT_EQ(lastLine, "failed: cannot write " + folder.substr(dir().string().size() + 1) +
                          "/ntz00000.gfx: " + std::strerror(EFBIG));
  EXPECT_EQ(err.find("finished with"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(folder + "/cache.wav"));
  // With room enough the same input is analysed.
  EXPECT_EQ(AnalyzeWithFileLimit("song.wav", 1 << 20, &err), 0) << err;
  EXPECT_TRUE(IsFinishedCacheFolder(folder));
}

TEST_F(JobIntegrityTest, ACueTrackCutShortByAFullDiskIsRemoved) {
  // Track 1: 1176 frames (2 KB), track 2: 6824 frames (13 KB).
  test::WriteFileText("s.cue",
                      "FILE \"song.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
                      "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:00:02\n");
  // The track files the sheet wrote: every .wav here except the source.
  auto tracks = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("."))
      if (e.path().extension() == ".wav" && e.path().filename() != "song.wav")
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::string err;
  EXPECT_EQ(AnalyzeWithFileLimit("s.cue", 8000, &err), 1) << err;
  const std::vector<std::string> kept = tracks();
  ASSERT_EQ(kept.size(), 1u) << err;
  // The kept track is whole: the header plus 2 bytes per sample.
  EXPECT_EQ(fs::file_size(kept[0]), 44u + 2 * 1176);
  EXPECT_NE(err.find("1 of 2 tracks written"), std::string::npos) << err;
  // With room enough both are written and the sheet succeeds.
  EXPECT_EQ(AnalyzeWithFileLimit("s.cue", 1 << 20, &err), 0) << err;
  EXPECT_EQ(tracks().size(), 2u);
}

TEST_F(JobIntegrityTest, AJobRemovesTheTemporaryFilesKilledRunsLeft) {
  // A process id that is surely dead, because the child has exited and been reaped.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // This host's name as the temporary names carry it.
  std::string host = UniqueTempName("x").substr(std::strlen("x.tmp-"));
  host = host.substr(0, host.find('-'));
  const std::string tail = ".tmp-" + host + "-" + std::to_string(dead) + "-00000000000000ff";
  test::WriteFileText("notePatz" + tail, "left by a killed run");
  fs::create_directories(FolderOf("song.wav"));
  test::WriteFileText(FolderOf("song.wav") + "/cache.wav" + tail, "left by a killed run");
  // This process is alive, so its temporary file must be left alone.
  const std::string live = "hrmDet.bin.tmp-" + host + "-" + std::to_string(getpid()) + "-00000000000000ff";
  test::WriteFileText(live, "being written");
  ASSERT_EQ(Analyze("song.wav"), 0);
  EXPECT_EQ(test::TempFilesIn("."), std::vector<std::string>{live});
  EXPECT_TRUE(test::TempFilesIn(FolderOf("song.wav")).empty());
}

TEST_F(JobIntegrityTest, ALockThatCannotBeTakenRefusesTheJob) {
  // The job locks its cache folder.
  fs::create_directories(FolderOf("song.wav") + "/" + kJobLockFile);
  EXPECT_EQ(Analyze("song.wav"), 1);
  const JobResult last = last_;
  EXPECT_FALSE(last.succeeded);
  EXPECT_EQ(last.error.find("cannot lock "), 0u) << last.error;
  EXPECT_FALSE(fs::exists(FolderOf("song.wav") + "/cache.wav"));
}

// The real program, several at once in one folder.
class TwoRunsTest : public test::JobTest {
 protected:
  void SetUp() override {
    test::JobTest::SetUp();
    // Three tiles' worth: 5 s of a chord.
    std::vector<int16_t> s;
    // Three sines of amplitude 3000 each, 220500 samples: enough for three tiles.
    for (int i = 0; i < 5 * 44100; ++i)
      s.push_back(
          static_cast<int16_t>(3000 * (std::sin(i * 0.031) + std::sin(i * 0.047) + std::sin(i * 0.0113))));
    test::WriteWav16("long.wav", 44100, 1, s);
  }
  // Spawns the built program with stdout sent to /dev/null and stderr to errFile. The argument
  // pointers stay valid because `all` lives until the spawn returns.
  pid_t Start(const std::vector<std::string>& args, const std::string& errFile) {
    std::vector<std::string> all = {std::string(TSC_BIN_DIR) + "/tsc"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits at most `seconds`; a run still going then is killed (-1).
  static int WaitAtMost(pid_t pid, int seconds) {
    // Polls every 10 ms, seconds * 100 times, without blocking.
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      usleep(10000);
    }
    // The run is killed, then reaped so no zombie stays.
    kill(pid, SIGKILL);
    Wait(pid);
    return -1;
  }
  static std::string Text(const std::string& path) {
    const auto b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
  }
  // Processes waiting for the flock of a lock file.
  int LockWaiters(const std::string& lockFile) {
    struct stat st;
    if (stat(lockFile.c_str(), &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    int n = 0;
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(TwoRunsTest, TheSecondOfTwoRunsLoadsWhatTheFirstFinished) {
  ASSERT_TRUE(fs::exists(std::string(TSC_BIN_DIR) + "/tsc"));
  // Hold the cache folder's lock so both runs miss and queue behind it.
  ASSERT_EQ(CreateCacheFolder(FolderOf("long.wav")), 0);
  const std::string lockFile = FolderOf("long.wav") + "/" + kJobLockFile;
  // O_CLOEXEC keeps the spawned runs from inheriting the held lock.
  const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const pid_t a = Start({"--analyze", "long.wav"}, "a.txt");
  const pid_t b = Start({"--analyze", "long.wav"}, "b.txt");
  while (LockWaiters(lockFile) < 2) usleep(2000);
  // Closing releases the flock. One run takes it and analyses; the other waits, then finds the
  // folder finished.
  close(fd);
  ASSERT_EQ(Wait(a), 0) << Text("a.txt");
  ASSERT_EQ(Wait(b), 0) << Text("b.txt");
  const std::string ea = Text("a.txt"), eb = Text("b.txt");
  // Exactly one analysed; the other found the folder finished and loaded it.
  const bool aLoaded = ea.find("finished by another run") != std::string::npos;
  const bool bLoaded = eb.find("finished by another run") != std::string::npos;
  EXPECT_NE(aLoaded, bLoaded) << ea << "\n----\n" << eb;
  EXPECT_NE((aLoaded ? eb : ea).find("analysed long.wav"), std::string::npos);
  EXPECT_TRUE(IsFinishedCacheFolder(FolderOf("long.wav")));
}

TEST_F(TwoRunsTest, ARecountKilledMidwayLeavesAMissNotAMix) {
  ASSERT_TRUE(fs::exists(std::string(TSC_BIN_DIR) + "/tsc"));
  ASSERT_EQ(Wait(Start({"--analyze", "long.wav"}, "first.txt")), 0) << Text("first.txt");
  const std::string folder = FolderOf("long.wav");
  const std::string tile1 = TileFileName(folder, 1);
  const auto wav = ReadFileBytes(folder + "/cache.wav");
  const auto tile0Bytes = ReadFileBytes(TileFileName(folder, 0));
  const auto tile1Bytes = ReadFileBytes(tile1);
  ASSERT_EQ(static_cast<int>(tile0Bytes.size()), kTileBytes);
  struct stat before;
  // The tile's old time and size, so the loop below notices when the recount rewrites it.
  ASSERT_EQ(stat(tile1.c_str(), &before), 0);

  // Kill the recount the moment it starts its own ntz00001.gfx.
  const pid_t r = Start({"--analyze", "long.wav", "--recount"}, "second.txt");
  for (;;) {
    struct stat now;
    if (stat(tile1.c_str(), &now) == 0 &&
        (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
         now.st_size != before.st_size))
      break;
    int status;
    // The recount must still be running, or the kill would come too late to test anything.
    ASSERT_EQ(waitpid(r, &status, WNOHANG), 0) << "the recount ended before its second tile";
    usleep(500);
  }
  kill(r, SIGKILL);
  EXPECT_EQ(Wait(r), 128 + SIGKILL);
  // Killed midway, the recount leaves no cache.wav, so the folder is a miss rather than a mix of
  // old and new tiles.
  EXPECT_FALSE(fs::exists(folder + "/cache.wav"));
  EXPECT_FALSE(IsFinishedCacheFolder(folder));

  // The next run analyses again and ends with the first run's result.
  ASSERT_EQ(Wait(Start({"--analyze", "long.wav"}, "third.txt")), 0) << Text("third.txt");
  EXPECT_NE(Text("third.txt").find("analysed long.wav"), std::string::npos) << Text("third.txt");
  // Re-analysis reproduces the first run's bytes exactly.
  EXPECT_EQ(ReadFileBytes(folder + "/cache.wav"), wav);
  EXPECT_EQ(ReadFileBytes(TileFileName(folder, 0)), tile0Bytes);
  EXPECT_EQ(ReadFileBytes(tile1), tile1Bytes);
}

TEST_F(TwoRunsTest, AnInterruptedRunEndsCleanly) {
  const pid_t r = Start({"--analyze", "long.wav"}, "err.txt");
  const std::string tile0 = TileFileName(FolderOf("long.wav"), 0);
  // Polls until the run has written its first tile, so the interrupt lands mid-job.
  while (!fs::exists(tile0)) {
    int status;
    ASSERT_EQ(waitpid(r, &status, WNOHANG), 0) << "the run ended before its first tile";
    usleep(500);
  }
  kill(r, SIGINT);
  // SIGINT makes the run stop with exit status 1 and a "failed: stopped" line, not die by the
  // signal.
  EXPECT_EQ(Wait(r), 1) << Text("err.txt");
  EXPECT_NE(Text("err.txt").find("failed: stopped"), std::string::npos) << Text("err.txt");
  EXPECT_FALSE(fs::exists(FolderOf("long.wav") + "/cache.wav"));
  EXPECT_TRUE(test::TempFilesIn(".").empty());
  EXPECT_TRUE(test::TempFilesIn(FolderOf("long.wav")).empty());
}

using InputsTest = TwoRunsTest;

TEST_F(InputsTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo("fifo.wav", 0644), 0);
  ASSERT_EQ(mkfifo("fifo.lst", 0644), 0);
  // Symlinks that resolve to character devices, behind audio names.
  fs::create_symlink("/dev/zero", "zero.wav");
  fs::create_symlink("/dev/urandom", "random.mp3");
  fs::create_directory("dir.wav");
  // Binding the socket creates "sock.flac" in the current folder.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "sock.flac");
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  test::WriteFileText("all.lst", "fifo.wav\nzero.wav\nrandom.mp3\ndir.wav\nsock.flac\n");
  // A sheet whose image is "!.wav", here a FIFO.
  ASSERT_EQ(mkfifo("!.wav", 0644), 0);
  test::WriteFileText("c.cue",
                      "FILE \"gone.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n");
  test::WriteFileText("c.lst", "c.cue\n");

  struct Case {
    const char* input;
    std::string says;  // in the last line
  } cases[] = {
      {"c.lst", "Refused " + (dir() / "!.wav").string() + ": not a regular file (a FIFO)"},
      {"fifo.wav", "not a regular file (a FIFO)"},
      {"zero.wav", "not a regular file (a character device)"},
      {"random.mp3", "not a regular file (a character device)"},
      {"dir.wav", "not a regular file (a folder)"},
      {"sock.flac", "not a regular file (a socket)"},
      {"fifo.lst", "not a regular file (a FIFO)"},
      {"all.lst", "Refused sock.flac: not a regular file (a socket)"},
  };
  for (const Case& c : cases) {
    // The 30-second cap kills a run that blocks, for example opening a FIFO; it then returns -1
    // and the check fails.
    const int rc = WaitAtMost(Start({"--analyze", c.input}, "err.txt"), 30);
    EXPECT_EQ(rc, 1) << c.input << ": " << Text("err.txt");
    std::string err = Text("err.txt");
    while (!err.empty() && err.back() == '\n') err.pop_back();
    // Only the last non-empty line of stderr must contain the expected text.
    EXPECT_NE(err.substr(err.rfind('\n') + 1).find(c.says), std::string::npos) << c.input << ": " << err;
  }
  close(sock);
}

}  // namespace
}  // namespace tsc
