/*
 * A function-local static makes one lazily built, process-wide instance.
 */
#include "analyzer/engine/engine_options.h"

namespace tsc {

EngineOptions& GlobalEngineOptions() {
  static EngineOptions options;
  return options;
}

}  // namespace tsc
