#include "analyzer/jobs/job.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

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
  r.folder = std::filesystem::current_path(ec).string();
  r.listName = listName;
  r.sourcePath = sourcePath;
  std::ifstream in(listName, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    r.listContents = text.str();
    r.listReadable = !in.bad();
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
  if (g_queue.empty()) Requests().analysis.store(0);
  return true;
}

int PendingJobRequests() {
  std::lock_guard<std::mutex> lock(g_queueLock);
  return static_cast<int>(g_queue.size());
}

}  // namespace tsc
