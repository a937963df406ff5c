/*
 * Holds the process-wide dialog settings and the job queue, each behind its own mutex, plus one
 * shared set of request words. A request is built by MakeJobRequest, appended by PostJobRequest
 * and taken oldest first by TakeJobRequest. The analysis word is set and cleared under the queue
 * lock, so it stays in step with the queue.
 */
#include "analyzer/jobs/job.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "analyzer/dsp/input_file.h"

namespace tsc {
namespace {

std::mutex g_settingsLock;
DialogSettings g_settings;

std::mutex g_queueLock;
std::deque<JobRequest> g_queue;

}  // namespace

DialogSettings GetDialogSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return g_settings;
}

void SetDialogSettings(const DialogSettings& s) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settings = s;
}

RequestWords& Requests() {
  static RequestWords words;
  return words;
}

JobRequest MakeJobRequest(const std::string& listName, const std::string& sourcePath) {
  JobRequest r;
  std::error_code ec;
  // On error the folder stays an empty string.
  r.folder = std::filesystem::current_path(ec).string();
  r.listName = listName;
  r.sourcePath = sourcePath;
  // Only a regular file is read (a FIFO would block), up to its size at open.
  int64_t size = 0;
  std::string why;
  if (FILE* in = OpenBoundedStream(listName, &size, &why)) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) r.listContents.append(buf, n);
    // When the list cannot be opened, listReadable stays false and listContents empty.
    r.listReadable = !std::ferror(in);
    std::fclose(in);
  }
  return r;
}

void PostJobRequest(JobRequest req) {
  std::lock_guard<std::mutex> lock(g_queueLock);
  g_queue.push_back(std::move(req));
  Requests().analysis.store(1);
}

bool TakeJobRequest(JobRequest* out) {
  std::lock_guard<std::mutex> lock(g_queueLock);
  if (g_queue.empty()) {
    Requests().analysis.store(0);
    return false;
  }
  *out = std::move(g_queue.front());
  g_queue.pop_front();
  // Cleared only when the last request is taken, so the worker keeps seeing the word while more
  // requests wait.
  if (g_queue.empty()) Requests().analysis.store(0);
  return true;
}

int PendingJobRequests() {
  std::lock_guard<std::mutex> lock(g_queueLock);
  return static_cast<int>(g_queue.size());
}

}  // namespace tsc
