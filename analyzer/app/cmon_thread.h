// The analyzer's worker thread: analysis jobs, note map drawing and screen
// snapshots run here, never on the user-interface thread.
//
// Protocol: the dialog's handlers and its 1 ms timer set the request words
// below and call Resume(); the worker runs, in this order, a snapshot, a
// drawing and one job, and sleeps on a condition variable whenever none is
// pending. A request is therefore seen at most one timer tick after it is set.
// All request words are atomics; the source path is guarded by a mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"

namespace tsc {

class CtscDlg;

// Whether a job that RunJobList ended with `listResult` succeeded; on failure
// *reason names why (the job's own error text when it has one).
bool JobSucceeded(int listResult, const JobResult& result, std::string* reason);

// Length in seconds of a job's input when its header tells it (a WAV
// file), else 0.
double InputSeconds(const JobRequest& job);

// The progress text with its share and an estimate of the time left:
// "WAIT: ... groove.wav — 42 %, about 3 s left". `text` is the engine's
// "WAIT: <seconds>s ..." line; other texts, or an unknown length, come back
// unchanged.
std::string ProgressText(const std::string& text, double inputSeconds, double elapsedSeconds);

class CmonThread {
 public:
  explicit CmonThread(CtscDlg* dialog);
  ~CmonThread();
  CmonThread(const CmonThread&) = delete;
  CmonThread& operator=(const CmonThread&) = delete;

  // Starts the loop (once).
  void Start();
  // Wakes the worker if it sleeps; no effect on a running worker.
  void Resume();
  // Asks the loop to end and joins it. A running job must have been asked to
  // stop beforehand (Requests().stopJob) for this to return promptly.
  void Stop();
  bool Running() const { return thread_.joinable(); }

  // Draw request: 0 none, 1 draw, 2 reload the source path, then draw.
  std::atomic<int> drawRequest{0};
  std::atomic<int> jobRequest{0};       // run the oldest queued job
  std::atomic<int> snapshotRequest{0};  // take one snapshot

  // The input reloaded by draw request 2 (the last job's or dropped file).
  void SetSourcePath(const std::string& path);
  std::string SourcePath() const;

  // Jobs run so far by this worker.
  int JobsDone() const { return jobsDone_.load(); }

  // Snapshots taken so far by this worker.
  int SnapshotCount() const { return snapshotNumber_.load(); }

  // Raises a draw request without lowering a pending reload (2).
  void RequestDraw(int kind);

  // The running job's input length in seconds (0 when unknown: not a WAV
  // file, or no job) and the seconds since it started; for the progress
  // text. Any thread.
  double JobInputSeconds() const { return jobInputSeconds_.load(); }
  double JobElapsedSeconds() const;

 private:
  void Run();
  void TakeSnapshot();
  void RunOneJob();
  // After a job: when its input is still the newest opened one, loads its
  // results as a cache hit does and shows them from row 0; when the job
  // failed, says why and leaves nothing of it on screen.
  void LoadAfterJob(const JobRequest& job, const JobResult& result);
  // Sleeps up to `ms`, returning early when Stop() is called.
  void SleepInterruptible(int ms);

  CtscDlg* dialog_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool resumed_ = false;
  bool stop_ = false;
  std::string sourcePath_;
  std::atomic<int> snapshotNumber_{0};
  std::atomic<int> jobsDone_{0};
  std::atomic<double> jobInputSeconds_{0.0};
  std::atomic<int64_t> jobStartNs_{0};
};

}  // namespace tsc
