// Writing files that readers may see at any moment: the data goes to a
// unique temporary name beside the target (UniqueTempName) and is renamed
// into place only when all of it was written, so a reader finds the old file
// or the whole new one, never a part. Also the canonical 44-byte WAV header
// and the size of an open file.
//
// Thread contract: plain functions, callable from any thread but the audio
// thread (they do file I/O).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tsc {

// A file being written under its temporary name.
struct TempFileWriter {
  std::string target;  // the name it gets when committed
  std::string tmp;     // the temporary name it is written under
  std::FILE* file = nullptr;
  std::string failedPath;  // after a failed commit: the file the failing step named
};

// Opens a new temporary file beside `target` for writing ("wb"). Returns the
// stream, or null with errno set.
std::FILE* BeginTempFile(TempFileWriter* w, const std::string& target);

// Closes the stream and renames the file into place. Returns 0, or the
// errno value of the failing step (close: failedPath is the temporary name;
// rename: the target) with the temporary file removed.
int CommitTempFile(TempFileWriter* w);

// Closes the stream and removes the temporary file.
void AbandonTempFile(TempFileWriter* w);

// Writes `count` parts one after another as the whole new contents of
// `path`. Returns true when the file is in place.
bool WriteFileAtomically(const std::string& path, const void* const* parts, const std::size_t* sizes,
                         int count);
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size);

// Size of an open file in bytes (fstat), -1 when it cannot be had.
int64_t FileSizeOf(std::FILE* f);

constexpr int kWavHeaderBytes = 44;

// The canonical 44-byte RIFF WAVE header: format tag (1 integer PCM, 3
// float), channels, rate, bits per sample and the data chunk's size in bytes
// (the RIFF size is that plus 36, both taken modulo 2^32).
void FillWavHeader(unsigned char (&h)[kWavHeaderBytes], int formatTag, int channels, uint32_t rate, int bits,
                   uint64_t dataBytes);

}  // namespace tsc
