// Diagnostics of the engine set-up: the octave splitter's low-pass and its
// band responses, written to "wloct.raw": four blocks of 2048 float32 pairs
// (65,536 bytes), the filter and then the five bands. Nothing reads it.
#pragma once

#include <filesystem>

namespace tsc {

// Returns false when the file cannot be written.
bool WriteOctaveSplitterCheck(const std::filesystem::path& file);

}  // namespace tsc
