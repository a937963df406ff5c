#include "analyzer/app/cmon_thread.h"

#include <QMetaObject>
#include <QString>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "analyzer/app/tscdlg.h"
#include "analyzer/jobs/job.h"
#include "analyzer/jobs/open_input.h"

namespace tsc {

CmonThread::CmonThread(CtscDlg* dialog) : dialog_(dialog) {}

CmonThread::~CmonThread() { Stop(); }

void CmonThread::Start() {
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
  while (current < kind && !drawRequest.compare_exchange_weak(current, kind)) {
  }
}

void CmonThread::SleepInterruptible(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void CmonThread::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (snapshotRequest.load() != 0) TakeSnapshot();
    const int draw = drawRequest.exchange(0);
    if (draw != 0) dialog_->DrawNoteMap(draw == 2);
    if (jobRequest.load() != 0) RunOneJob();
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
    SetSourcePath(job.sourcePath);
    dialog_->ShowStatus();
    RunJobList(job);
    jobsDone_.fetch_add(1);
    dialog_->ShowStatus();
  }
  jobRequest = 0;
  if (Requests().reloadAfterAnalysis.exchange(0) != 0) drawRequest = 2;
}

void CmonThread::TakeSnapshot() {
  const QRect r = dialog_->SnapshotWindowRect();
  const int x = r.left();
  const int y = r.top() + 40;  // caption and tool row
  const int width = r.width();
  const int height = r.height() - 50;  // and 10 more off the bottom

  std::string input = CurrentInputPath();
  const size_t slash = input.find_last_of("/\\");
  if (slash != std::string::npos) input = input.substr(slash + 1);

  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute("snapz", ec);
  std::filesystem::create_directories(folder, ec);
  SleepInterruptible(300);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;  // closing: no snapshot of a vanishing window
  }

  char name[64];
  std::snprintf(name, sizeof name, "%5.5d.png", snapshotNumber_.fetch_add(1));
  const std::string path = (folder / ("snap_" + input + name)).string();
  snapshotRequest = 0;
  // Screen and widget grabs belong to the user-interface thread; the result
  // is not waited for.
  CtscDlg* dialog = dialog_;
  const QString file = QString::fromStdString(path);
  QMetaObject::invokeMethod(
      dialog, [dialog, file, x, y, width, height] {
        dialog->CaptureScreenToPng(file, x, y, width, height);
      },
      Qt::QueuedConnection);
}

}  // namespace tsc
