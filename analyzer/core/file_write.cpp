/*
 * Writes files under a temporary name and renames them into place. BeginTempFile opens the
 * temporary file, the caller writes to the stream, and then CommitTempFile or AbandonTempFile ends
 * it. WriteFileAtomically runs that sequence for a list of buffers; the file also gives the size
 * of an open stream and fills the 44-byte WAV header.
 */
#include "analyzer/core/file_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "analyzer/core/input_file.h"

namespace tsc {
namespace {

void PutLe(unsigned char* p, uint32_t v, int bytes) {
  // Least significant byte first; e.g. v 0x1234 with 2 bytes gives 34 12.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::FILE* BeginTempFile(TempFileWriter* w, const std::string& target) {
  w->target = target;
  w->tmp = UniqueTempName(target);
  w->failedPath.clear();
  w->file = std::fopen(w->tmp.c_str(), "wb");
  return w->file;
}

int CommitTempFile(TempFileWriter* w) {
  std::FILE* f = w->file;
  // Cleared first, so a later AbandonTempFile does not close the stream again.
  w->file = nullptr;
  if (f != nullptr && std::fclose(f) != 0) {
    // Some failures leave errno at 0; EIO keeps the result non-zero, which callers read as
    // failure.
    const int err = errno != 0 ? errno : EIO;
    w->failedPath = w->tmp;
    std::remove(w->tmp.c_str());
    return err;
  }
  if (std::rename(w->tmp.c_str(), w->target.c_str()) != 0) {
    const int err = errno != 0 ? errno : EIO;
    w->failedPath = w->target;
    std::remove(w->tmp.c_str());
    return err;
  }
  return 0;
}

void AbandonTempFile(TempFileWriter* w) {
  if (w->file != nullptr) std::fclose(w->file);
  w->file = nullptr;
  std::remove(w->tmp.c_str());
}

bool WriteFileAtomically(const std::string& path, const void* const* parts, const std::size_t* sizes,
                         int count) {
  TempFileWriter w;
  std::FILE* f = BeginTempFile(&w, path);
  if (f == nullptr) return false;
  bool ok = true;
  // Stops at the first short write.
  for (int i = 0; i < count && ok; ++i) ok = std::fwrite(parts[i], 1, sizes[i], f) == sizes[i];
  // fflush is called whether or not the writes succeeded; a failure of either abandons the
  // temporary file.
  ok = std::fflush(f) == 0 && ok;
  if (!ok) {
    AbandonTempFile(&w);
    return false;
  }
  return CommitTempFile(&w) == 0;
}

bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size) {
  return WriteFileAtomically(path, &data, &size, 1);
}

int64_t FileSizeOf(std::FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void FillWavHeader(unsigned char (&h)[kWavHeaderBytes], int formatTag, int channels, uint32_t rate, int bits,
                   uint64_t dataBytes) {
  // Bytes per frame; e.g. 16-bit stereo gives 4, and at 44100 Hz the byte rate below is 176400.
  const uint32_t align = static_cast<uint32_t>(bits / 8 * channels);
  std::memcpy(h, "RIFF", 4);
  // 36 is the header's 44 bytes less the 8 of the RIFF tag and size field.
  PutLe(h + 4, static_cast<uint32_t>(dataBytes + 36), 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe(h + 16, 16, 4);
  PutLe(h + 20, static_cast<uint32_t>(formatTag), 2);
  PutLe(h + 22, static_cast<uint32_t>(channels), 2);
  PutLe(h + 24, rate, 4);
  PutLe(h + 28, align * rate, 4);
  PutLe(h + 32, align, 2);
  PutLe(h + 34, static_cast<uint32_t>(bits), 2);
  std::memcpy(h + 36, "data", 4);
  PutLe(h + 40, static_cast<uint32_t>(dataBytes), 4);
}

}  // namespace tsc
