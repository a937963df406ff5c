/*
 * Runs the analyzer's background loop on a std::thread of its own. The dialog sets atomic request
 * words and calls Resume; Run then serves a pending snapshot, a drawing and one job, in that
 * order, and sleeps on the condition variable when nothing is pending. The mutex guards only
 * stop_, resumed_ and the source path, and every other value shared between threads is atomic. A
 * finished job passes through LoadAfterJob, which installs its cached results under AnalyzerLock
 * only while its input is still the current one. InputSeconds and JobElapsedSeconds feed
 * ProgressText, which turns the engine's "WAIT:" line into a percentage and an estimate of the
 * time left.
 */
#include "analyzer/app/cmon_thread.h"

#include <QMetaObject>
#include <QString>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "analyzer/app/tscdlg.h"
#include "analyzer/audio/playback.h"
#include "analyzer/core/alloc_log.h"
#include "analyzer/core/analyzer_lock.h"
#include "analyzer/core/status_text.h"
#include "analyzer/decode/wav_reader.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"
#include "analyzer/store/cache.h"

namespace tsc {

CmonThread::CmonThread(CtscDlg* dialog) : dialog_(dialog) {}

CmonThread::~CmonThread() { Stop(); }

void CmonThread::Start() {
  // A second Start on a running loop is ignored. The request words are cleared before the thread
  // exists, so a new loop never acts on requests left from an earlier one.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    resumed_ = false;
  }
  snapshotRequest = 0;
  drawRequest = 0;
  jobRequest = 0;
  snapshotNumber_ = 0;
  thread_ = std::thread([this] { Run(); });
}

void CmonThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // resumed_ stays true until the loop consumes it. A Resume that arrives while the worker is
    // busy therefore keeps its next wait from sleeping.
    resumed_ = true;
  }
  wake_.notify_one();
}

void CmonThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CmonThread::SetSourcePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  sourcePath_ = path;
}

std::string CmonThread::SourcePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sourcePath_;
}

void CmonThread::RequestDraw(int kind) {
  // A pending reload (2) includes a drawing; never lower it to a plain one.
  int current = drawRequest.load();
  // On failure compare_exchange_weak reloads current, so the loop ends once the stored value is at
  // least kind. For example, with 2 pending, RequestDraw(1) leaves the 2 in place.
  while (current < kind && !drawRequest.compare_exchange_weak(current, kind)) {
  }
}

void CmonThread::SleepInterruptible(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With this predicate, a Resume or a spurious wakeup goes back to waiting; only stop_ or the
  // timeout ends the sleep.
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void CmonThread::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (snapshotRequest.load() != 0) TakeSnapshot();
    // exchange takes the request and clears it in one step. A request raised while this drawing
    // runs is kept for the next pass rather than lost.
    const int draw = drawRequest.exchange(0);
    if (draw != 0) (void)dialog_->DrawNoteMap(draw == 2);  // nothing drawn: the next request draws
    if (jobRequest.load() != 0) RunOneJob();
    // The loop sleeps only when all three words are zero. Any request raised during this pass
    // skips the wait and starts another pass.
    if (drawRequest.load() == 0 && jobRequest.load() == 0 && snapshotRequest.load() == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || resumed_; });
      resumed_ = false;
    }
  }
}

void CmonThread::RunOneJob() {
  JobRequest job;
  if (TakeJobRequest(&job)) {
    // The job's input becomes the path that a draw request 2 reloads.
    SetSourcePath(job.sourcePath);
    // The length and start time are stored before the first ShowStatus, so progress readers on any
    // thread describe this job. Zeroing the length afterwards makes ProgressText return the
    // engine's text unchanged.
    jobInputSeconds_ = InputSeconds(job);
    jobStartNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    dialog_->ShowStatus();
    const JobResult result = RunJobList(job);
    jobInputSeconds_ = 0.0;
    jobsDone_.fetch_add(1);
    LoadAfterJob(job, result);
    dialog_->ShowStatus();
  }
  // The end of every job loads its input when that is still the newest one;
  // "Recount!" needs no reload of its own.
  Requests().reloadAfterAnalysis = 0;
  // Both words are cleared even when TakeJobRequest yields nothing, so an empty request cannot
  // keep the loop busy. Each pass runs at most one job per request.
  jobRequest = 0;
  RequestDraw(1);
}

double CmonThread::JobElapsedSeconds() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Both stamps come from steady_clock. Before any job has started, jobStartNs_ is 0, and the
  // result is the time since that clock's epoch.
  return static_cast<double>(now - jobStartNs_.load()) * 1e-9;
}

std::string ProgressText(const std::string& textIn, double inputSeconds, double elapsedSeconds) {
  double done = 0.0;
  char unit = 0;
  // The text is accepted only when it starts with "WAIT: ", a number and an 's' right after it,
  // and the input length is positive; "WAIT: 4.0s groove.wav" gives done = 4.0. A NaN fails done
  // >= 0.
  if (!(inputSeconds > 0.0) || std::sscanf(textIn.c_str(), "WAIT: %lf%c", &done, &unit) != 2 || unit != 's' ||
      !(done >= 0.0))
    return textIn;
  std::string text = textIn;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const double share = std::min(done / inputSeconds, 1.0);
  char tail[96];
  if (done > 0.0 && elapsedSeconds > 0.0) {
    // This extrapolates the rate seen so far. For an input of 10 s, with 4 s done after 2 s
    // elapsed: 40 %, and (10 − 4) × 2 / 4 = 3 s left. The share is capped at 100 %.
    const double left = (inputSeconds - std::min(done, inputSeconds)) * elapsedSeconds / done;
    std::snprintf(tail, sizeof tail, " \u2014 %d %%, about %.0f s left", static_cast<int>(share * 100.0),
                  left);
  } else {
    std::snprintf(tail, sizeof tail, " \u2014 %d %%", static_cast<int>(share * 100.0));
  }
  return text + tail;
}

double InputSeconds(const JobRequest& job) {
  // Only a WAV file's length is known before it is read.
  const std::string& path = job.sourcePath;
  // Paths shorter than four characters, or containing a line break, give an unknown length.
  if (path.size() < 4 || path.find_first_of("\r\n") != std::string::npos) return 0.0;
  std::string suffix = path.substr(path.size() - 3);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (suffix != "wav") return 0.0;
  // A relative path is resolved against the job's folder.
  const std::string file = path[0] == '/' ? path : job.folder + "/" + path;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return 0.0;
  // ParseWavHeader may write the status text. If the version moved, the earlier text is restored,
  // so this probe leaves the status as it found it.
  const unsigned long before = StatusTextVersion();
  const std::string status = GetStatusText();
  WavFormat fmt;
  const ReadResult r = ParseWavHeader(f, path.c_str(), &fmt);
  std::fclose(f);
  // A refusal is the job's to report.
  if (StatusTextVersion() != before) SetStatusTextLiteral(status);
  if (r != kReadOk || fmt.sampleRate == 0) return 0.0;
  // For example, 441000 frames at 44100 Hz give 10 s. The zero-rate check above keeps this
  // division defined.
  return static_cast<double>(fmt.frames) / fmt.sampleRate;
}

bool JobSucceeded(int listResult, const JobResult& r, std::string* reason) {
  // Success needs list result 1, the job's own success and no stop. Failure reasons take
  // precedence in this order: stopped, the job's error, its status, an unreadable list (negative
  // result), then nothing written.
  if (listResult == 1 && r.succeeded && !r.stopped) return true;
  if (r.stopped)
    *reason = "stopped";
  else if (!r.error.empty())
    *reason = r.error;
  else if (!r.status.empty())
    *reason = r.status;
  else if (listResult < 0)
    *reason = "the list cannot be read";
  else
    *reason = "no analysis was written";
  return false;
}

void CmonThread::LoadAfterJob(const JobRequest& job, const JobResult& r) {
  const CurrentInput cur = GetCurrentInput();
  // A job whose input is no longer the newest opened one loads nothing.
  if (cur.loaded || cur.folder != job.folder || cur.path != job.sourcePath) return;
  const std::string name = InputFileName(job.sourcePath);
  std::string reason;
  if (JobSucceeded(r.listResult, r, &reason)) {
    // The folder the job wrote (a list's last input), else the one keyed
    // when the job was requested.
    const std::string folder = r.cacheFolder.empty() ? cur.cacheFolder : r.cacheFolder;
    LoadedInput loaded;
    // A return of 0 means the cached results were read into loaded.
    if (LoadCachedInput(folder, &loaded) == 0) {
      std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
      // MarkCurrentInputLoaded checks the serial captured before the load, under AnalyzerLock.
      // Only a match installs the results; otherwise both buffers are released here because
      // nothing else takes them.
      if (MarkCurrentInputLoaded(cur.serial, folder)) {
        InstallLoadedInput(loaded);
        dialog_->ShowLoadedInput();
        return;
      }
      // Another input was opened meanwhile: these results are not shown.
      LoggedFree(loaded.source);
      LoggedFree(loaded.summary);
      return;
    }
    reason = "its results cannot be read";
  }
  SetStatusText("failed: %s: %s", name.c_str(), reason.c_str());
  std::lock_guard<std::recursive_mutex> lock(AnalyzerLock());
  // The cache folder is cleared only if no other input was opened since cur was read, so a newer
  // input's folder is kept.
  if (GetCurrentInput().serial == cur.serial) SetCurrentCacheFolder(std::string());
}

void CmonThread::TakeSnapshot() {
  const std::string input = InputFileName(CurrentInputPath());
  std::error_code ec;
  // Errors from absolute and create_directories go into ec and are ignored; the path is built
  // regardless.
  const std::filesystem::path folder = std::filesystem::absolute("snapz", ec);
  std::filesystem::create_directories(folder, ec);
  // Waits up to 300 ms. Stop cuts the wait short, and the check below then drops the snapshot.
  SleepInterruptible(300);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;  // closing: no snapshot of a vanishing window
  }

  char name[64];
  // "%5.5d" zero-pads to five digits, so snapshot number 7 becomes snap_<input>00007.png. The
  // counter advances even if saving fails.
  std::snprintf(name, sizeof name, "%5.5d.png", snapshotNumber_.fetch_add(1));
  const std::string path = (folder / ("snap_" + input + name)).string();
  // The word is cleared after the wait, so a second request raised during those 300 ms is absorbed
  // by this snapshot.
  snapshotRequest = 0;
  // Widget grabs belong to the user-interface thread; the result is not
  // waited for.
  CtscDlg* dialog = dialog_;
  const QString file = QString::fromStdString(path);
  // The lambda copies the dialog pointer and the file name, and runs later on the dialog's thread.
  // This thread goes on at once.
  QMetaObject::invokeMethod(
      dialog, [dialog, file] { dialog->SaveSnapshot(file); }, Qt::QueuedConnection);
}

}  // namespace tsc
