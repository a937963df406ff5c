#include "analyzer/jobs/open_input.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "analyzer/audio/playback.h"
#include "analyzer/core/alloc_log.h"
#include "analyzer/core/denormals.h"
#include "analyzer/core/file_write.h"
#include "analyzer/core/input_file.h"
#include "analyzer/core/status_text.h"
#include "analyzer/decode/flac_decoder.h"
#include "analyzer/dsp/resampler.h"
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

std::string CurrentDir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// Holds an exclusive lock on a file in a folder (the job's cache folder, or
// the job folder) for the life of a job.
// A lock that cannot be taken (the lock file is a folder, the folder cannot
// be written) is reported, never ignored.
class JobFolderLock {
 public:
  explicit JobFolderLock(const std::string& folder) {
    path_ = (std::filesystem::path(folder) / kJobLockFile).string();
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      err_ = EISDIR;
      close(fd_);
      fd_ = -1;
      return;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    waited_ = true;
    int r;
    while ((r = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      err_ = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  ~JobFolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  JobFolderLock(const JobFolderLock&) = delete;
  JobFolderLock& operator=(const JobFolderLock&) = delete;
  bool held() const { return fd_ >= 0; }
  bool waited() const { return waited_; }
  std::string Failure() const {
    return "cannot lock " + path_ + ": " + std::strerror(err_ != 0 ? err_ : EIO);
  }

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  bool waited_ = false;
};

// True when a list names a FLAC file or a CUE sheet (they go through "!.wav").
bool UsesSharedWav(const std::string& listContents) {
  for (const std::string& line : SplitListLines(listContents)) {
    if (ClassifyListLine(line) != kLineFile) continue;
    const std::string name = TrimListLine(line);
    if (IsFlacInputName(name.c_str()) || EndsWithNoCase(name, "cue") || EndsWithNoCase(name, "hue"))
      return true;
  }
  return false;
}

// The file that keys the job's cache folder: the audio file of a one-file
// job, the list itself otherwise ("" for a CUE sheet, which is split, not
// analysed).
std::string JobKeyFile(const JobRequest& job) {
  if (job.listName == "!.scr") {
    if (job.sourcePath == "!.scr" || EndsWithNoCase(job.sourcePath, ".cue") ||
        EndsWithNoCase(job.sourcePath, ".hue"))
      return std::string();
    return ResolveJobFile(job.folder, job.sourcePath);
  }
  return ResolveJobFile(job.folder, job.listName);
}

void EndJobEngine(JobState& j, bool finish, JobResult* result) {
  if (j.cache && j.cache->writeErrno != 0) j.writeError = j.cache->writeError;
  if (j.engine) {
    if (finish) {
      FlushPendingSamples(j);
      uint64_t averages[kStageTimerCount];
      for (int i = 0; i < kStageTimerCount; ++i) averages[i] = StageTimerAverage(EngineStageTimer(j.engine, i));
      // "tix.txt" names the file that keyed the cache folder, as the list gave it.
      const std::string& keyName = j.listPath == "!.scr" ? j.currentFilePath : j.listPath;
      result->cacheWritten = FinishCache(j.cache, keyName, averages) == kCacheWavWritten;
      if (!result->cacheWritten) j.writeError = j.cache->writeError;
    }
    result->cacheFolder = j.cache->cacheFolder;
    FreeAnalysisEngine(j.engine);
    j.engine = nullptr;
  }
  // "wfrm" is only the source of "cache.wav": once that is written, or when
  // the job failed, nothing reads it any more.
  if (j.cache && !j.cache->wfrmPath.empty()) {
    if (j.cache->wfrm) std::fclose(j.cache->wfrm);
    j.cache->wfrm = nullptr;
    std::error_code ec;
    std::filesystem::remove(j.cache->wfrmPath, ec);
  }
  FreeJobBuffers(j);
}

}  // namespace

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

std::string JobFilePath(const JobState& j, const std::string& name) { return ResolveJobFile(j.folder, name); }

void MarkNewFile(JobState& j) { j.newFile = true; }

bool JobStopRequested() { return Requests().stopJob.load() != 0; }

void NoteJobError(JobState& j, const std::string& text) {
  SetStatusTextLiteral(text);
  j.lastError = text;
}

bool AllocateJobBuffers(JobState& j) {
  if (!j.cache) j.cache = new CacheWriter();
  if (!j.resampler) j.resampler = static_cast<ResamplerState*>(LoggedAlloc(sizeof(ResamplerState)));
  if (!j.sampleBuffer) j.sampleBuffer = static_cast<float*>(LoggedAlloc(sizeof(float) * kSampleBufferFloats));
  if (!j.pending) j.pending = static_cast<float*>(LoggedAlloc(sizeof(float) * kPendingFloats));
  if (!j.monoBuffer) j.monoBuffer = static_cast<int32_t*>(LoggedAlloc(sizeof(int32_t) * kPcmBlockMax));
  return j.resampler && j.sampleBuffer && j.monoBuffer && j.pending;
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
  LoggedFree(j.pending);
  j.pending = nullptr;
  j.pendingCount = 0;
  j.resampler = nullptr;
  j.sampleBuffer = nullptr;
  j.monoBuffer = nullptr;
}

JobResult RunJobList(const JobRequest& job) {
  SetFlushDenormalsMode();
  Requests().jobRunning.store(1);
  // A job locks its cache folder, so jobs of other inputs in the same folder
  // run alongside. A list with FLAC or CUE lines shares the job folder's
  // "!.wav" with other jobs there, and a CUE sheet's job has no key: those
  // lock the job folder.
  const std::string keyFile = JobKeyFile(job);
  std::string key;
  const bool keyed = !keyFile.empty() && ComputeCacheKey(keyFile, &key) == kCacheKeyMade;
  const std::string keyedFolder = keyed ? CacheFolderPath(job.folder, key) : std::string();
  const bool ownFolder = keyed && !UsesSharedWav(job.listContents) && CreateCacheFolder(keyedFolder) == 0;
  JobFolderLock folderLock(ownFolder ? keyedFolder : job.folder);

  // The job's state, handed to the readers and decoders as their sink's
  // `user` pointer.
  JobState j;
  j.folder = job.folder;
  j.listPath = job.listName;
  j.currentFileName = "anyfile.ext";
  j.listHandle = job.listReadable ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&job)) : 0UL;
  JobResult result;

  if (!folderLock.held()) {
    result.listResult = 0;
    result.error = result.status = folderLock.Failure();
    SetStatusTextLiteral(result.status);
    Requests().jobRunning.store(0);
    return result;
  }

  std::printf("lstread fopen(%s) = %lX\n", job.listName.c_str(), j.listHandle);
  std::fflush(stdout);
  if (!job.listReadable) {
    result.listResult = -1;
    result.error = result.status = "Couldn'r open " + job.listName;
    Requests().jobRunning.store(0);
    return result;
  }

  // Temporary files that killed runs of this host (or any run, a day ago) left.
  RemoveStaleTempFiles(job.folder);

  // Another run may have finished this folder while this one waited for the
  // lock (or since the job was queued): load it rather than analyse again.
  if (!job.recount) {
    if (keyed) {
      const std::string& cacheFolder = keyedFolder;
      if (IsFinishedCacheFolder(cacheFolder)) {
        result.listResult = 1;
        result.succeeded = true;
        result.loadedFinished = true;
        result.cacheFolder = cacheFolder;
        result.status = "loaded " + cacheFolder + (folderLock.waited() ? " (finished by another run)" : "");
        SetStatusTextLiteral(result.status);
        Requests().jobRunning.store(0);
        return result;
      }
    }
  }

  EngineOptions& o = GlobalEngineOptions();
  o.windowBegin.store(0);
  o.windowEnd.store(2147483647);
  o.windowScale.store(1.0f);

  std::string prefix;
  int ret = 1;
  int lineNumber = 1;  // of the line the next piece starts or continues
  // Runs one file of the job; false when the job ends with it.
  auto runFile = [&](const std::string& name, const std::string& path) {
    j.currentFileName = name;
    j.currentFilePath = path;
    std::printf("\n%s\n", j.currentFilePath.c_str());
    std::fflush(stdout);
    const int dispatched = DispatchInputFile(j, j.currentFilePath);
    // The file's last samples reach the engine before any option line that follows.
    FlushPendingSamples(j);
    if (dispatched == kDispatchEndJob) {
      // An MP3 that cannot be opened ends the job; the status text stays.
      if (j.lastError.empty()) j.lastError = "Couldn'r open " + j.currentFilePath;
      ret = 0;
      return false;
    }
    if (j.cache && j.cache->writeErrno != 0) {
      ret = 0;  // a cache file cannot be written: the job ends here
      return false;
    }
    return true;
  };
  auto warnLine = [&](int number, const std::string& line, const std::string& why) {
    j.warning = job.listName + " line " + std::to_string(number) + ": " + TrimListLine(line) + " " + why;
    std::fprintf(stderr, "warning: %s\n", j.warning.c_str());
  };
  // A one-file job takes its file from the record, whatever its name: of
  // the list text only the option lines before the file's own two lines
  // (its folder and its name, as OpenInput writes them) are read.
  std::string listText = job.listContents;
  std::string filePrefix, fileName;
  if (job.singleFile) {
    SplitInputPath(job.sourcePath, &filePrefix, &fileName);
    const std::string tail = filePrefix + "\n" + fileName;
    const bool hasTail = listText.size() >= tail.size() &&
                         listText.compare(listText.size() - tail.size(), tail.size(), tail) == 0;
    listText = hasTail ? listText.substr(0, listText.size() - tail.size()) : std::string();
  }
  for (const std::string& line : SplitListLines(listText)) {
    const int thisLine = lineNumber;
    if (!line.empty() && line.back() == '\n') ++lineNumber;
    if (JobStopRequested()) {
      ret = 2;
      break;
    }
    std::printf("lstread fgets = = %s\n", line.c_str());
    const ListLineKind kind = ClassifyListLine(line);
    if (kind == kLineEnd) break;
    if (kind == kLineComment) continue;
    if (kind == kLineOption) {
      std::string refusal;
      ApplyListOption(line, &refusal);
      if (!refusal.empty())
        warnLine(thisLine, line, "refused (" + refusal + "); the setting keeps its value");
      continue;
    }
    if (job.singleFile) continue;
    if (kind == kLinePrefix) {
      prefix = TrimListLine(line);
      // A directory line that names a file was most likely meant as one.
      struct stat st;
      const std::string asFile = ResolveJobFile(job.folder, prefix);
      if (stat(asFile.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        warnLine(thisLine, line, "names a file but is read as a directory line (':', '/' or '\\')");
      continue;
    }
    if (!runFile(TrimListLine(line), prefix + TrimListLine(line))) break;
  }
  if (job.singleFile && ret == 1 && !JobStopRequested()) runFile(fileName, filePrefix + fileName);
  std::fflush(stdout);
  // A stop raised during the last file ends its reading early: that job is
  // stopped too, and must not leave a partial "cache.wav" behind.
  if (ret == 1 && JobStopRequested()) ret = 2;

  result.engineCreated = j.engineCreated && !j.engineFailed;
  // A CUE job succeeds when every track it had to write was written whole.
  const bool cueJob = j.cueTracksWritten > 0 && j.cueTracksFailed == 0 && !j.engineCreated;
  if (ret == 1 && j.engine) {
    // End of the list: finish the cache and release the engine.
    EndJobEngine(j, true, &result);
  } else {
    // An MP3 that cannot be opened, a failed write, a stop request, or
    // nothing analysed: no "cache.wav".
    if (j.cache && j.cache->writeErrno != 0) result.cacheFolder = j.cache->cacheFolder;
    EndJobEngine(j, false, &result);
  }
  const std::string writeError = j.writeError;
  if (ret == 2) {
    result.stopped = true;
    SetStatusText("stopped: %s", j.currentFileName.c_str());
    j.lastError = "stopped";
    ret = 1;
  } else if (!writeError.empty()) {
    // A file of the cache could not be written: the job failed, whatever else.
    j.lastError = writeError;
    ret = 0;
  } else if (ret == 1 && (result.cacheWritten || cueJob)) {
    result.succeeded = true;
    SetStatusText("finished with %s !", j.currentFileName.c_str());
  } else if (ret == 1) {
    // Nothing was analysed (every file refused, skipped or missing).
    if (j.lastError.empty())
      j.lastError = "nothing was analysed in " + (job.listName == "!.scr" ? job.sourcePath : job.listName);
    ret = 0;
  }
  if (!result.succeeded && !result.stopped) {
    if (j.lastError.empty()) j.lastError = GetStatusText();
    SetStatusTextLiteral(j.lastError);
  } else if (result.succeeded) {
    result.warning = !j.lastError.empty() ? j.lastError : j.warning;
  }
  result.listResult = ret;
  result.cacheFilesWritten = j.cueTracksWritten;
  result.cacheFilesFailed = j.cueTracksFailed;
  result.error = result.succeeded ? std::string() : j.lastError;
  result.status = GetStatusText();
  Requests().jobRunning.store(0);
  return result;
}

JobResult RunJobList(const std::string& listName) { return RunJobList(MakeJobRequest(listName, listName)); }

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

int OpenInput(const std::string& path, const DialogSettings& settings, bool recount) {
  RequestWords& rq = Requests();
  std::string key, why;
  if (ComputeCacheKey(path, &key, &why) != kCacheKeyMade) {
    rq.openAttemptGuard.store(1);
    // A missing file keeps the short text; a refusal says why.
    if (why == std::strerror(ENOENT))
      SetStatusText("Couldn'r open %s", path.c_str());
    else
      SetStatusText("Couldn'r open %s: %s", path.c_str(), why.c_str());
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
    SetStatusTextLiteral(kStatusInitial);
    JobRequest req = MakeJobRequest(path, path);
    req.recount = recount;
    RecordCurrentInput(folder, path, cacheFolder, false);
    PostJobRequest(std::move(req));
    return kOpenJobRequested;
  }
  std::string prefix, name;
  SplitInputPath(path, &prefix, &name);
  char head[256];
  std::string text;
  if (EndsWith(path, ".cue") || EndsWith(path, ".hue")) {
    text = prefix + "\n" + name;
    WriteFileAtomically((std::filesystem::path(folder) / "!.scr").string(), text.data(), text.size());
    SetStatusTextLiteral(kStatusInitial);
    JobRequest req{folder, "!.scr", path, text, true, recount, true};
    RecordCurrentInput(folder, path, cacheFolder, false);
    PostJobRequest(std::move(req));
    return kOpenJobRequested;
  }
  std::snprintf(head, sizeof head, "-d%g\n-bb%g\n-p%g\n-n%d\n", settings.slidebandDb, settings.bassBoostDb,
                settings.decay, settings.depth);
  text = head + prefix + "\n" + name;
  WriteFileAtomically((std::filesystem::path(folder) / "!.scr").string(), text.data(), text.size());
  SetStatusTextLiteral(kStatusInitial);
  JobRequest req{folder, "!.scr", path, text, true, recount, true};
  RecordCurrentInput(folder, path, cacheFolder, false);
  PostJobRequest(std::move(req));
  return kOpenJobRequested;
}

int DeleteCachedResult(const std::string& path) {
  std::string key;
  if (ComputeCacheKey(path, &key) != kCacheKeyMade) {
    SetCurrentCacheFolder("");
    return -1;
  }
  const std::string cacheFolder = CacheFolderPath(CurrentDir(), key);
  SetCurrentCacheFolder(cacheFolder);
  DeleteCacheWav(cacheFolder);
  return 0;
}

}  // namespace tsc
