// File helpers of the engine's cached tables.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tsc {

// Writes the parts one after another into a temporary file next to path and
// renames it into place, so a reader never sees a partial file. Returns false
// (and leaves no temporary behind) when anything fails.
bool WriteFileAtomically(const std::filesystem::path& path, const void* const* parts, const size_t* sizes,
                         int count);

// True when diagnostics files are wanted (environment TSC_DIAGNOSTICS=1).
bool EngineDiagnosticsEnabled();

}  // namespace tsc
