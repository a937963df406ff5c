// Opening inputs safely and naming temporary files.
//
// Inputs: only regular files are read. A path is classified with
// open(O_RDONLY | O_NONBLOCK | O_NOCTTY) and fstat before any read, so a
// FIFO, a device, a folder or a socket is refused without blocking or
// reading forever; O_NONBLOCK is then cleared.
//
// Temporary files: "<target>.tmp-<host>-<pid>-<random>", unique across hosts
// that share a folder. RemoveStaleTempFiles removes what killed runs left.
//
// Thread contract: plain functions, callable from any thread but the audio
// thread (they do file I/O).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tsc {

// Opens `path` for reading when it is a regular file. Returns the descriptor
// (close-on-exec, blocking) and its size at open in *size, or -1 with the
// reason in *why ("not a regular file (a FIFO)", or the system's text).
int OpenRegularFile(const std::string& path, int64_t* size, std::string* why);

// The same as a stdio stream (fdopen of that descriptor): fileno, fstat and
// seeking work as on any file. Null with *why on a refusal.
FILE* OpenRegularStream(const std::string& path, int64_t* size, std::string* why);

// A read-only stream over a regular file that ends at the size found at open
// (bytes appended later are never read). Seeking works; fileno does not.
FILE* OpenBoundedStream(const std::string& path, int64_t* size, std::string* why);

// True when `path` names a regular file (classified as above, nothing read);
// otherwise false with the reason in *why.
bool CheckRegularFile(const std::string& path, std::string* why);

// "<target>.tmp-<host>-<pid>-<16 random hex digits>".
std::string UniqueTempName(const std::string& target);

// Marker that every name made by UniqueTempName carries after its target.
constexpr const char* kTempMarker = ".tmp-";

// Removes, in `folder`, temporary files named as UniqueTempName names them
// (or as earlier builds did: "<target>.tmp-<pid>-<serial>") that were made
// on this host by a process that is no longer alive, and any such file older
// than 24 hours whatever made it. Other files are never touched. Returns the
// number removed.
int RemoveStaleTempFiles(const std::string& folder);

}  // namespace tsc
