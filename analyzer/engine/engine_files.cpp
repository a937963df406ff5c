/*
 * Writes the engine's cached table files through a temporary file that is renamed into place, and
 * reads the diagnostics switch from the environment.
 */
#include "analyzer/engine/engine_files.h"

#include "analyzer/dsp/input_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace tsc {

bool WriteFileAtomically(const std::filesystem::path& path, const void* const* parts, const size_t* sizes,
                         int count) {
  // Host, PID and a random part: folders may be shared between hosts.
  const std::filesystem::path tmp = UniqueTempName(path.string());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  // Writing stops at the first short write.
  for (int i = 0; i < count && ok; ++i) ok = std::fwrite(parts[i], 1, sizes[i], f) == sizes[i];
  // Flush and close run even after a failed write, so the handle is always closed. Any failure
  // skips the rename and deletes the temporary file, leaving whatever is at path untouched.
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(tmp, path, ec);
    ok = !ec;
  }
  if (!ok) std::filesystem::remove(tmp, ec);
  return ok;
}

bool EngineDiagnosticsEnabled() {
  const char* v = std::getenv("TSC_DIAGNOSTICS");
  // Only the exact value "1" enables diagnostics.
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace tsc
