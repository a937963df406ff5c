// The job driver and the per-block driver with a real engine: lists, the
// per-chunk window, resampling, engine continuity across files, cache hits
// and the cache folder's key file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/audio/playback.h"
#include "analyzer/dsp/analyzer_lock.h"
#include "analyzer/dsp/status_text.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/jobs/process_block.h"
#include "analyzer/store/cache.h"
#include "analyzer/store/tiles.h"
#include "tests/common/test_util.h"
#include "tests/jobs/job_test_fixture.h"
#include "tests/engine/engine_test_data.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;

// No "wfrm" record anywhere below the folder.
bool NoWfrmLeft(const std::filesystem::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().rfind("wfrm", 0) == 0) return false;
  }
  return true;
}

std::vector<int16_t> Sine(int frames, int channels, double hz, int rate) {
  std::vector<int16_t> s;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      s.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate)));
  return s;
}

class DriverTest : public test::JobTest {
 protected:
  // Positions (cell 1023) of every column of a cache folder.
  std::vector<float> Positions(const std::string& folder) {
    std::vector<float> pos;
    TileReader r;
    float col[kColumnFloats];
    for (int64_t c = 0; ReadNoteColumn(&r, folder, c, col); ++c) pos.push_back(col[kPositionCell]);
    CloseTileReader(&r);
    return pos;
  }
  int RunList(const std::string& name, const std::string& text) {
    test::WriteFileText(name, text);
    return RunJobList(name);
  }
};

TEST_F(DriverTest, EngineRunsOnAcrossTheFilesOfOneList) {
  test::WriteWav16("a.wav", 44100, 1, Sine(300, 1, 440, 44100));
  test::WriteWav16("b.wav", 44100, 2, Sine(300, 2, 440, 44100));
  ASSERT_EQ(RunList("two.lst", "; two files, one map\na.wav\nb.wav\n"), 1);
  EXPECT_EQ(GetStatusText(), "finished with b.wav !");
  // 600 samples: frames on samples 0, 256 and 512 of the engine's count.
  const std::string folder = FolderOf("two.lst");
  EXPECT_EQ(Positions(folder), (std::vector<float>{1, 257, 513}));
  EXPECT_TRUE(fs::exists(folder + "/cache.wav"));
  EXPECT_EQ(GetLastJobResult().cacheFolder, folder);
  // One "tix.txt" record naming the list.
  std::FILE* f = std::fopen("tix.txt", "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "File two.lst\n");
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line).rfind("WoctSplit=0 FFTcopy=", 0), 0u) << line;
  std::fclose(f);
}

TEST_F(DriverTest, ListGrammarEndsAndPrefixesAndCaseOfSuffixes) {
  fs::create_directory("music");
  test::WriteWav16("music/a.WAV", 44100, 1, Sine(256, 1, 440, 44100));
  test::WriteWav16("x.wav", 44100, 1, Sine(512, 1, 440, 44100));
  test::WriteWav16("end2", 44100, 1, Sine(256, 1, 440, 44100));
  // "x:y.wav" is a directory line, "end2" a file (of unknown kind), "end" ends the list.
  ASSERT_EQ(RunList("g.lst", "-b0\nmusic/\na.WAV\nx:y.wav\nend2\n./\nend\nx.wav\n"), 1);
  EXPECT_EQ(Positions(FolderOf("g.lst")), (std::vector<float>{1}));
}

TEST_F(DriverTest, EmptyWavCreatesTheEngineAndAnalysesNothing) {
  test::WriteWav16("e.wav", 44100, 1, {});
  ASSERT_EQ(RunList("e.lst", "e.wav\n"), 1);
  EXPECT_TRUE(GetLastJobResult().engineCreated);
  const std::string folder = FolderOf("e.lst");
  EXPECT_EQ(fs::file_size(folder + "/cache.wav"), 44u);
  EXPECT_EQ(CountTiles(folder), 0);
  // Stage timers never measured report 0.
  std::FILE* f = std::fopen("tix.txt", "r");
  char line[256];
  std::fgets(line, sizeof line, f);
  std::fgets(line, sizeof line, f);
  std::fclose(f);
  EXPECT_STREQ(line, "WoctSplit=0 FFTcopy=0 FFT=0 Smooth=0 NoteDetect=0 LPC=0\n");
}

TEST_F(DriverTest, WindowIsTestedPerChunkOnTheCountBeforeIt) {
  // 40 blocks of 1152: with -b 44100 the first 39 chunks of every file are
  // skipped and the 40th (1152 samples, 5 frames) is analysed.
  test::WriteWav16("w.wav", 44100, 1, Sine(40 * 1152, 1, 440, 44100));
  ASSERT_EQ(RunList("w.lst", "-b44100\nw.wav\nw.wav\n"), 1);
  EXPECT_EQ(Positions(FolderOf("w.lst")).size(), 9u);  // 2 x 1152 analysed samples
  // -b, -e and -ls are reset for every job; -ls 0.5 halves the window.
  ASSERT_EQ(RunList("v.lst", "-e46080\n-ls0.5\nw.wav\n"), 1);
  // Chunks starting at consumed <= 23040: 21 chunks of 1152 = 24192 samples -> 95 frames.
  EXPECT_EQ(Positions(FolderOf("v.lst")).size(), 95u);
  EXPECT_EQ(GlobalEngineOptions().windowScale.load(), 0.5f);
  ASSERT_EQ(RunList("u.lst", "w.wav\n"), 1);
  EXPECT_EQ(Positions(FolderOf("u.lst")).size(), 180u);  // 46080 / 256
}

TEST_F(DriverTest, FortyEightKilohertzIsResampledTo44) {
  test::WriteWav16("h.wav", 48000, 2, Sine(48000, 2, 440, 48000));
  ASSERT_EQ(RunList("h.lst", "h.wav\n"), 1);
  // One second at 48 kHz gives one second at 44.1 kHz (less the resampler's
  // delay of 26 samples): 44074 analysed samples, 173 frames.
  EXPECT_EQ(Positions(FolderOf("h.lst")).size(), 173u);
}

TEST_F(DriverTest, RefusedFilesAreSkippedAndTheJobGoesOn) {
  std::vector<unsigned char> eightBit = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                         16, 0, 0, 0, 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 1, 0, 8, 0,
                                         'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 2, 3, 4};
  test::WriteFileBytes("bad.wav", eightBit.data(), eightBit.size());
  test::WriteWav16("ok.wav", 44100, 1, Sine(256, 1, 440, 44100));
  ASSERT_EQ(RunList("r.lst", "bad.wav\nmissing.wav\nok.wav\n"), 1);
  EXPECT_EQ(Positions(FolderOf("r.lst")).size(), 1u);
  // Nothing decodable: no engine, no cache.wav, and the job failed.
  ASSERT_EQ(RunList("n.lst", "bad.wav\nsong.ogg\n"), 0);
  EXPECT_FALSE(GetLastJobResult().engineCreated);
  EXPECT_FALSE(GetLastJobResult().succeeded);
  EXPECT_EQ(GetStatusText().find("finished with"), std::string::npos);
  EXPECT_FALSE(fs::exists(FolderOf("n.lst") + "/cache.wav"));
  EXPECT_NE(GetLastJobResult().error.find("song.ogg"), std::string::npos);
  EXPECT_EQ(RunJobList("no-such.lst"), -1);
  // An MP3 that cannot be opened ends the job at once: no cache.wav.
  EXPECT_EQ(RunList("m.lst", "ok.wav\nnothere.mp3\nok.wav\n"), 0);
  EXPECT_FALSE(fs::exists(FolderOf("m.lst") + "/cache.wav"));
  EXPECT_EQ(GetLastJobResult().error, "Couldn'r open nothere.mp3");
  // The failed job's work record is removed too.
  EXPECT_TRUE(GetLastJobResult().engineCreated);
  EXPECT_TRUE(NoWfrmLeft(dir()));
}

TEST_F(DriverTest, JobsOfOneCacheFolderTakeTurnsOthersRunAlongside) {
  test::WriteWav16("ok.wav", 44100, 1, Sine(300, 1, 440, 44100));
  test::WriteFileText("q.lst", "ok.wav\n");
  test::WriteFileText("r.lst", "ok.wav\n;another list, another key\n");
  // Another process (here: another open file description) holds q.lst's
  // cache folder lock.
  const std::string qFolder = FolderOf("q.lst");
  ASSERT_EQ(CreateCacheFolder(qFolder), 0);
  const int fd = open((qFolder + "/" + kJobLockFile).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const JobRequest req = MakeJobRequest("q.lst", "q.lst");
  int result = 99;
  std::thread job([&] { result = RunJobList(req); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result, 99);
  EXPECT_FALSE(fs::exists(TileFileName(qFolder, 0)));
  flock(fd, LOCK_UN);
  close(fd);
  job.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(fs::exists(qFolder + "/cache.wav"));
  // The work record is gone once cache.wav is written.
  EXPECT_TRUE(NoWfrmLeft(dir()));
  // A record left by a killed run goes with the next job in that folder.
  test::WriteFileText(qFolder + "/wfrm.tmp-otherhost-123", "left over");
  JobRequest again = MakeJobRequest("q.lst", "q.lst");
  again.recount = true;
  ASSERT_EQ(RunJobList(again), 1);
  EXPECT_TRUE(NoWfrmLeft(dir()));

  // A job of another input in the same folder does not wait for that lock.
  const int held = open((qFolder + "/" + kJobLockFile).c_str(), O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(RunJobList("r.lst"), 1);
  EXPECT_TRUE(fs::exists(FolderOf("r.lst") + "/cache.wav"));
  close(held);
  EXPECT_TRUE(NoWfrmLeft(dir()));
}

TEST_F(DriverTest, OpenMissesOnceThenHitsWithoutAJob) {
  test::WriteWav16("song.wav", 44100, 1, Sine(5000, 1, 440, 44100));
  ASSERT_EQ(OpenInput("song.wav", DialogSettings{}), kOpenJobRequested);
  EXPECT_EQ(GetStatusText(), kStatusInitial);
  EXPECT_EQ(Requests().analysis.load(), 1);
  // "!.scr" carries the dialog's settings and the input split into prefix and name.
  EXPECT_EQ(test::ReadFileBytes("!.scr").size(), std::string("-d30\n-bb5\n-p1.5\n-n16\n./\nsong.wav").size());
  JobRequest req;
  ASSERT_TRUE(TakeJobRequest(&req));
  EXPECT_EQ(req.listName, "!.scr");
  EXPECT_EQ(req.sourcePath, "song.wav");
  EXPECT_EQ(req.folder, dir().string());
  EXPECT_EQ(req.listContents, "-d30\n-bb5\n-p1.5\n-n16\n./\nsong.wav");
  EXPECT_EQ(Requests().analysis.load(), 0);
  // The job runs in its own folder even when the current directory moved.
  fs::create_directory("elsewhere");
  fs::current_path("elsewhere");
  ASSERT_EQ(RunJobList(req), 1);
  fs::current_path(dir());
  EXPECT_FALSE(fs::exists("elsewhere/wfrm"));
  // Keyed by the audio file for "!.scr".
  const std::string folder = FolderOf("song.wav");
  EXPECT_EQ(CurrentCacheFolder(), folder);
  EXPECT_EQ(GetLastJobResult().cacheFolder, folder);
  EXPECT_EQ(GlobalEngineOptions().compressionDb.load(), 30.0f);
  EXPECT_EQ(GlobalEngineOptions().bassDb.load(), 5.0f);

  // A second miss under the guard starts nothing; clearing it gives a hit.
  Requests().openAttemptGuard = 0;
  ASSERT_EQ(OpenInput("song.wav", DialogSettings{}), kOpenLoaded);
  EXPECT_EQ(PendingJobRequests(), 0);
  {
    // The loaded input was handed to playback and the view.
    std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
    const LoadedInput& in = LoadedInputLocked();
    EXPECT_EQ(in.sourceCount, 5120 - 4608);  // 20 frames of 256 samples in "wfrm"
    EXPECT_EQ(in.tileCount, 1);
    EXPECT_EQ(in.summaryCount, 20);
  }
  EXPECT_EQ(CurrentInputPath(), "song.wav");
  EXPECT_EQ(Requests().viewReset.exchange(0), 1);
  // "Recount!" deletes cache.wav: the next open analyses again.
  ASSERT_EQ(DeleteCachedResult("song.wav"), 0);
  EXPECT_EQ(OpenInput("song.wav", DialogSettings{}), kOpenFailed);  // guard still set
  EXPECT_EQ(GetStatusText(), "Couldn'r open song.wav");
  Requests().openAttemptGuard = 0;
  EXPECT_EQ(OpenInput("song.wav", DialogSettings{}), kOpenJobRequested);
  EXPECT_EQ(PendingJobRequests(), 1);
  Requests().openAttemptGuard = 0;
  EXPECT_EQ(OpenInput("missing.wav", DialogSettings{}), kOpenFailed);
  EXPECT_EQ(GetStatusText(), "Couldn'r open missing.wav");
  EXPECT_EQ(Requests().openAttemptGuard.load(), 1);
}

TEST_F(DriverTest, UpperCaseListSuffixIsNotAListAndRequestsQueueInOrder) {
  test::WriteFileText("l.LST", "song.wav\n");
  test::WriteWav16("b.wav", 44100, 1, Sine(300, 1, 440, 44100));
  ASSERT_EQ(OpenInput("l.LST", DialogSettings{}), kOpenJobRequested);
  Requests().openAttemptGuard = 0;
  ASSERT_EQ(OpenInput("b.wav", DialogSettings{}), kOpenJobRequested);
  ASSERT_EQ(PendingJobRequests(), 2);
  JobRequest first, second;
  ASSERT_TRUE(TakeJobRequest(&first));
  ASSERT_TRUE(TakeJobRequest(&second));
  // Each request kept its own "!.scr" text although the file was rewritten.
  EXPECT_NE(first.listContents.find("\nl.LST"), std::string::npos);
  EXPECT_NE(second.listContents.find("\nb.wav"), std::string::npos);
  ASSERT_EQ(RunJobList(first), 0);  // l.LST is ignored by the driver: nothing analysed
  EXPECT_FALSE(GetLastJobResult().engineCreated);
  ASSERT_EQ(RunJobList(second), 1);
  EXPECT_TRUE(GetLastJobResult().cacheWritten);
}

TEST_F(DriverTest, AStopRequestEndsTheJobWithoutCacheWav) {
  test::WriteWav16("s.wav", 44100, 1, Sine(20000, 1, 440, 44100));
  Requests().stopJob = 1;
  EXPECT_EQ(RunList("s.lst", "s.wav\n"), 1);
  Requests().stopJob = 0;
  EXPECT_FALSE(fs::exists(FolderOf("s.lst") + "/cache.wav"));
}

TEST_F(DriverTest, AStopDuringTheLastFileLeavesNoCacheWav) {
  // Long enough that the stop arrives while the only file is being read.
  test::WriteWav16("long.wav", 44100, 1, Sine(44100 * 60, 1, 440, 44100));
  test::WriteFileText("long.lst", "long.wav\n");
  const std::string tile = FolderOf("long.lst") + "/ntz00000.gfx";
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(tile) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Requests().stopJob = 1;
  });
  EXPECT_EQ(RunJobList("long.lst"), 1);
  stopper.join();
  Requests().stopJob = 0;
  EXPECT_TRUE(fs::exists(tile));
  EXPECT_FALSE(fs::exists(FolderOf("long.lst") + "/cache.wav"));
  EXPECT_EQ(GetLastJobResult().error, "stopped");
}

TEST_F(DriverTest, BlockGuardRefusesImpossibleBlocks) {
  // A job with a decoder that hands out-of-range blocks: driven through a
  // list whose only file gives a valid block first.
  test::WriteWav16("ok.wav", 44100, 1, Sine(300, 1, 440, 44100));
  ASSERT_EQ(RunList("k.lst", "ok.wav\n"), 1);
  static PcmBlock block;
  block.channels = 1;
  block.length = 10;
  for (uint32_t rate : {0u, 1999u, 768001u}) {
    block.sampleRate = rate;
    EXPECT_EQ(ProcessPcmBlock(nullptr, nullptr, &block), kBlockStop) << rate;
  }
  block.sampleRate = 44100;
  block.channels = 3;
  EXPECT_EQ(ProcessPcmBlock(nullptr, nullptr, &block), kBlockStop);
  block.channels = 2;
  block.length = 1153;
  EXPECT_EQ(ProcessPcmBlock(nullptr, nullptr, &block), kBlockStop);
  EXPECT_NE(GetStatusText().find("Refused"), std::string::npos);
}

}  // namespace
}  // namespace tsc
