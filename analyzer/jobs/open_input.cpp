#include "analyzer/jobs/open_input.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "analyzer/audio/playback.h"
#include "analyzer/dsp/alloc_log.h"
#include "analyzer/dsp/denormals.h"
#include "analyzer/dsp/resampler.h"
#include "analyzer/dsp/status_text.h"
#include "analyzer/engine/analysis_engine.h"
#include "analyzer/engine/engine_options.h"
#include "analyzer/jobs/input_dispatch.h"
#include "analyzer/jobs/job_internal.h"
#include "analyzer/jobs/list_reader.h"
#include "analyzer/store/cache.h"

namespace tsc {
namespace {

std::mutex g_inputLock;
std::string g_cacheFolder;
CurrentInput g_input = [] {
  CurrentInput c;
  c.path = "testGen.wav";
  return c;
}();

std::mutex g_lastLock;
LastJobResult g_last;

JobState g_job;

std::string CurrentDir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// Writes a small text file under a temporary name and renames it into place.
bool WriteTextFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0) ok = false;
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

// Holds an exclusive lock on a file in the job folder for the life of a job.
class JobFolderLock {
 public:
  explicit JobFolderLock(const std::string& folder) {
    fd_ = open((std::filesystem::path(folder) / kJobLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~JobFolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  JobFolderLock(const JobFolderLock&) = delete;
  JobFolderLock& operator=(const JobFolderLock&) = delete;

 private:
  int fd_ = -1;
};

void EndJobEngine(JobState& j, bool finish, LastJobResult* result) {
  if (j.engine) {
    if (finish) {
      uint64_t averages[kStageTimerCount];
      for (int i = 0; i < kStageTimerCount; ++i) averages[i] = StageTimerAverage(EngineStageTimer(j.engine, i));
      // "tix.txt" names the file that keyed the cache folder, as the list gave it.
      const std::string& keyName = j.listPath == "!.scr" ? j.currentFilePath : j.listPath;
      result->cacheWritten = FinishCache(j.cache, keyName, averages) == 1;
    }
    result->cacheFolder = j.cache->cacheFolder;
    FreeAnalysisEngine(j.engine);
    j.engine = nullptr;
  }
  FreeJobBuffers(j);
}

}  // namespace

JobState& ActiveJob() { return g_job; }

std::string ResolveJobFile(const std::string& folder, const std::string& path) {
  if (path.empty() || path[0] == '/' || folder.empty()) return path;
  std::string p = folder;
  if (p.back() != '/') p += '/';
  p += path;
  if (path.find('\\') != std::string::npos && access(p.c_str(), F_OK) != 0) {
    std::string q = path;
    for (char& c : q)
      if (c == '\\') c = '/';
    const std::string alt = ResolveJobFile(folder, q);
    if (access(alt.c_str(), F_OK) == 0) return alt;
  }
  return p;
}

std::string JobFilePath(const std::string& name) { return ResolveJobFile(g_job.folder, name); }

void MarkNewFile() { g_job.newFile = true; }

bool JobStopRequested() { return Requests().stopJob.load() != 0; }

void NoteJobError(const std::string& text) {
  SetStatusTextLiteral(text);
  g_job.lastError = text;
}

bool AllocateJobBuffers(JobState& j) {
  if (!j.cache) j.cache = new CacheWriter();
  if (!j.resampler) j.resampler = static_cast<ResamplerState*>(LoggedAlloc(sizeof(ResamplerState)));
  if (!j.sampleBuffer) j.sampleBuffer = static_cast<float*>(LoggedAlloc(sizeof(float) * kSampleBufferFloats));
  if (!j.monoBuffer) j.monoBuffer = static_cast<int32_t*>(LoggedAlloc(sizeof(int32_t) * kPcmBlockMax));
  return j.resampler && j.sampleBuffer && j.monoBuffer;
}

void FreeJobBuffers(JobState& j) {
  if (j.cache) {
    if (j.cache->wfrm) std::fclose(j.cache->wfrm);
    if (j.cache->tile) std::fclose(j.cache->tile);
    delete j.cache;
    j.cache = nullptr;
  }
  LoggedFree(j.resampler);
  LoggedFree(j.sampleBuffer);
  LoggedFree(j.monoBuffer);
  j.resampler = nullptr;
  j.sampleBuffer = nullptr;
  j.monoBuffer = nullptr;
}

int RunJobList(const JobRequest& job) {
  SetFlushDenormalsMode();
  Requests().jobRunning.store(1);
  JobFolderLock folderLock(job.folder);

  JobState& j = g_job;
  FreeJobBuffers(j);
  j = JobState{};
  j.folder = job.folder;
  j.listPath = job.listName;
  j.currentFileName = "anyfile.ext";
  j.listHandle = job.listReadable ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&job)) : 0UL;
  LastJobResult result;

  std::printf("lstread fopen(%s) = %lX\n", job.listName.c_str(), j.listHandle);
  std::fflush(stdout);
  if (!job.listReadable) {
    result.listResult = -1;
    result.error = "Couldn'r open " + job.listName;
    std::lock_guard<std::mutex> lock(g_lastLock);
    g_last = result;
    Requests().jobRunning.store(0);
    return -1;
  }

  EngineOptions& o = GlobalEngineOptions();
  o.windowBegin.store(0);
  o.windowEnd.store(2147483647);
  o.windowScale.store(1.0f);

  std::string prefix;
  int ret = 1;
  for (const std::string& line : SplitListLines(job.listContents)) {
    if (JobStopRequested()) {
      ret = 2;
      break;
    }
    std::printf("lstread fgets = = %s\n", line.c_str());
    const ListLineKind kind = ClassifyListLine(line);
    if (kind == kLineEnd) break;
    if (kind == kLineComment) continue;
    if (kind == kLineOption) {
      ApplyListOption(line);
      continue;
    }
    if (kind == kLinePrefix) {
      prefix = TrimListLine(line);
      continue;
    }
    j.currentFileName = TrimListLine(line);
    j.currentFilePath = prefix + j.currentFileName;
    std::printf("\n%s\n", j.currentFilePath.c_str());
    std::fflush(stdout);
    if (DispatchInputFile(j.currentFilePath) == kDispatchEndJob) {
      // An MP3 that cannot be opened ends the job; the status text stays.
      if (j.lastError.empty()) j.lastError = "Couldn'r open " + j.currentFilePath;
      ret = 0;
      break;
    }
  }
  std::fflush(stdout);
  // A stop raised during the last file ends its reading early: that job is
  // stopped too, and must not leave a partial "cache.wav" behind.
  if (ret == 1 && JobStopRequested()) ret = 2;

  result.engineCreated = j.engineCreated && !j.engineFailed;
  if (ret == 1) {
    // End of the list: finish the cache and release the engine.
    EndJobEngine(j, true, &result);
    SetStatusText("finished with %s !", j.currentFileName.c_str());
  } else {
    // An MP3 that cannot be opened, or a stop request: no "cache.wav".
    EndJobEngine(j, false, &result);
    if (ret == 2) {
      SetStatusText("stopped: %s", j.currentFileName.c_str());
      j.lastError = "stopped";
      ret = 1;
    }
  }
  result.listResult = ret;
  result.cacheFilesWritten = j.cueTracksWritten;
  result.error = j.lastError;
  {
    std::lock_guard<std::mutex> lock(g_lastLock);
    g_last = result;
  }
  Requests().jobRunning.store(0);
  return ret;
}

int RunJobList(const std::string& listName) { return RunJobList(MakeJobRequest(listName, listName)); }

LastJobResult GetLastJobResult() {
  std::lock_guard<std::mutex> lock(g_lastLock);
  return g_last;
}

std::string CurrentCacheFolder() {
  std::lock_guard<std::mutex> lock(g_inputLock);
  return g_cacheFolder;
}

void SetCurrentCacheFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_inputLock);
  g_cacheFolder = folder;
}

CurrentInput GetCurrentInput() {
  std::lock_guard<std::mutex> lock(g_inputLock);
  return g_input;
}

std::string CurrentInputPath() {
  std::lock_guard<std::mutex> lock(g_inputLock);
  return g_input.path;
}

void SetCurrentInputPath(const std::string& path, const std::string& folder) {
  const std::string dir = folder.empty() ? CurrentDir() : folder;
  std::lock_guard<std::mutex> lock(g_inputLock);
  g_input.folder = dir;
  g_input.path = path;
  g_input.cacheFolder.clear();
  g_input.loaded = false;
  ++g_input.serial;
}

bool MarkCurrentInputLoaded(unsigned long serial, const std::string& cacheFolder) {
  std::lock_guard<std::mutex> lock(g_inputLock);
  if (g_input.serial != serial) return false;
  g_input.cacheFolder = cacheFolder;
  g_input.loaded = true;
  g_cacheFolder = cacheFolder;
  return true;
}

std::string InputFileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Records the input OpenInput was given as the current one.
void RecordCurrentInput(const std::string& folder, const std::string& path, const std::string& cacheFolder,
                        bool loaded) {
  std::lock_guard<std::mutex> lock(g_inputLock);
  g_input.folder = folder;
  g_input.path = path;
  g_input.cacheFolder = cacheFolder;
  g_input.loaded = loaded;
  ++g_input.serial;
}

}  // namespace

void RequestListJob(const std::string& listPath) {
  SetStatusTextLiteral(kStatusInitial);
  PostJobRequest(MakeJobRequest(listPath, listPath));
}

int OpenInput(const std::string& path, const DialogSettings& settings) {
  RequestWords& rq = Requests();
  std::string key;
  if (ComputeCacheKey(path, &key) != 0) {
    rq.openAttemptGuard.store(1);
    SetStatusText("Couldn'r open %s", path.c_str());
    return kOpenFailed;
  }
  const std::string folder = CurrentDir();
  const std::string cacheFolder = CacheFolderPath(folder, key);
  SetCurrentCacheFolder(cacheFolder);

  LoadedInput loaded;
  if (LoadCachedInput(cacheFolder, &loaded) == 0) {
    RecordCurrentInput(folder, path, cacheFolder, true);
    InstallLoadedInput(loaded);  // stops playback and swaps under AnalyzerLock()
    SetStatusText("loaded %s", InputFileName(path).c_str());
    rq.openAttemptGuard.store(1);
    rq.viewReset.store(1);
    rq.redraw.store(1);
    return kOpenLoaded;
  }
  if (rq.openAttemptGuard.load() != 0) {
    SetStatusText("Couldn'r open %s", path.c_str());
    return kOpenFailed;
  }
  rq.openAttemptGuard.store(1);
  CreateCacheFolder(cacheFolder);

  if (EndsWith(path, ".lst")) {
    RecordCurrentInput(folder, path, cacheFolder, false);
    RequestListJob(path);
    return kOpenJobRequested;
  }
  std::string prefix, name;
  SplitInputPath(path, &prefix, &name);
  if (path.find_first_of("\r\n") != std::string::npos) {
    // A line break would split the name into further list lines.
    SetStatusText("Couldn'r open %s (a line break in the name)", path.c_str());
    return kOpenFailed;
  }
  char head[256];
  std::string text;
  if (EndsWith(path, ".cue") || EndsWith(path, ".hue")) {
    text = prefix + "\n" + name;
    WriteTextFile((std::filesystem::path(folder) / "!.scr").string(), text);
    SetStatusTextLiteral(kStatusInitial);
    JobRequest req{folder, "!.scr", path, text, true};
    RecordCurrentInput(folder, path, cacheFolder, false);
    PostJobRequest(std::move(req));
    return kOpenJobRequested;
  }
  std::snprintf(head, sizeof head, "-d%g\n-bb%g\n-p%g\n-n%d\n", settings.slidebandDb, settings.bassBoostDb,
                settings.decay, settings.depth);
  text = head + prefix + "\n" + name;
  WriteTextFile((std::filesystem::path(folder) / "!.scr").string(), text);
  SetStatusTextLiteral(kStatusInitial);
  JobRequest req{folder, "!.scr", path, text, true};
  RecordCurrentInput(folder, path, cacheFolder, false);
  PostJobRequest(std::move(req));
  return kOpenJobRequested;
}

int DeleteCachedResult(const std::string& path) {
  std::string key;
  if (ComputeCacheKey(path, &key) != 0) {
    SetCurrentCacheFolder("");
    return -1;
  }
  const std::string cacheFolder = CacheFolderPath(CurrentDir(), key);
  SetCurrentCacheFolder(cacheFolder);
  DeleteCacheWav(cacheFolder);
  return 0;
}

}  // namespace tsc
