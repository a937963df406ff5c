#include "analyzer/engine/engine_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace tsc {

bool EngineDiagnosticsEnabled() {
  const char* v = std::getenv("TSC_DIAGNOSTICS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace tsc
