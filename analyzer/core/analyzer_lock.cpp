/*
 * Function-local static, created once on first call and shared by every caller.
 */
#include "analyzer/core/analyzer_lock.h"

namespace tsc {

std::recursive_mutex& AnalyzerLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace tsc
