/*
 * Holds the one status line behind a mutex, together with a counter that is bumped on each write.
 */
#include "analyzer/core/status_text.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tsc {
namespace {

std::mutex g_statusLock;
char g_status[kStatusTextCapacity] = "PLEASE WAIT math routine initializing";
std::atomic<unsigned long> g_version{0};

}  // namespace

void SetStatusText(const char* fmt, ...) {
  // Formatting happens in this local buffer, outside the lock; the copy below then cuts the text
  // to 1023 characters.
  char buf[kStatusTextCapacity];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_statusLock);
  std::snprintf(g_status, sizeof g_status, "%s", buf);
  g_version.fetch_add(1, std::memory_order_relaxed);
}

void SetStatusTextLiteral(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_statusLock);
  std::snprintf(g_status, sizeof g_status, "%s", text.c_str());
  g_version.fetch_add(1, std::memory_order_relaxed);
}

std::string GetStatusText() {
  std::lock_guard<std::mutex> lock(g_statusLock);
  return std::string(g_status);
}

// Read without the lock; a changed value tells the reader to call GetStatusText.
unsigned long StatusTextVersion() { return g_version.load(std::memory_order_relaxed); }

}  // namespace tsc
