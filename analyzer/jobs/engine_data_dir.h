// Where a job's engine finds "notePatz" and "hrmDet.bin": they are the same
// for every folder, so one copy per user serves them all.
//
// Rules: the job folder wins when it holds either file (the engine then
// loads or completes the files there, as it always did). Otherwise the
// per-user folder "$XDG_CACHE_HOME/tonescope" (only when that variable is an
// absolute path) or "$HOME/.cache/tonescope" is used and filled. A copy there
// is used only when its size is exact and the note beside it ("<name>.sum":
// version, size, checksum) matches; a copy that fails the check is removed so
// the engine computes it again. Without HOME, or when the folder cannot be
// made, the job folder is used.
//
// Thread contract: plain functions doing file I/O; the worker or the command
// line's thread, never the audio thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tsc {

// Version of the engine data's computation; a note with another version
// marks a copy as stale.
constexpr int kEngineDataVersion = 1;

// The per-user folder, made when missing; empty when there is none (no
// usable HOME or XDG_CACHE_HOME, or it cannot be made).
std::filesystem::path UserEngineDataDir();

// The folder whose "notePatz" and "hrmDet.bin" the job's engine uses (see
// the rules above). Removes per-user copies that fail their check.
std::filesystem::path ResolveEngineDataDir(const std::string& jobFolder);

// After the engine was made from `dir`: writes the note beside each file of
// a per-user folder that has none (under a temporary name unique across
// hosts, renamed into place). No effect for other folders.
void SealEngineDataDir(const std::filesystem::path& dir);

// 64-bit FNV-1a checksum of a file's bytes; false when it cannot be read.
bool FileChecksum(const std::filesystem::path& path, uint64_t* sum, int64_t* size);

}  // namespace tsc
