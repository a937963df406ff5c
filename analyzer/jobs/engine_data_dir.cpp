/*
 * Decides which folder holds the engine's two data files, and guards the per-user copies with a
 * note file beside each. ResolveEngineDataDir prefers the job folder, otherwise checks each
 * per-user copy with CopyIsSound and deletes failing copies with their notes. After the engine has
 * filled the folder, SealEngineDataDir writes the missing notes. FileChecksum supplies the sum and
 * byte count for both sides, so a note written by the seal is exactly what the check later
 * compares.
 */
#include "analyzer/jobs/engine_data_dir.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "analyzer/dsp/input_file.h"
#include "analyzer/engine/detector_data.h"
#include "analyzer/engine/note_patterns.h"

namespace tsc {

namespace fs = std::filesystem;

namespace {

struct EngineFile {
  const char* name;
  int64_t size;  // exact size of a complete file
};

// Each entry's size is the only accepted length: a copy of any other length fails the check and is
// never sealed.
const EngineFile kEngineFiles[] = {
    {kNotePatzName, static_cast<int64_t>(kNotePatzPatternBytes + kNotePatzLengthBytes)},
    {kDetectorFileName, static_cast<int64_t>(sizeof(DetectorData))},
};

// Appends to the whole name, so "x.bin" gets the note "x.bin.sum".
fs::path NotePath(const fs::path& file) {
  fs::path p = file;
  p += ".sum";
  return p;
}

// True when the file has its exact size and the note beside it matches.
bool CopyIsSound(const fs::path& dir, const EngineFile& e) {
  const fs::path file = dir / e.name;
  FILE* n = std::fopen(NotePath(file).c_str(), "rb");
  if (n == nullptr) return false;
  int version = 0;
  long long size = -1;
  unsigned long long sum = 0;
  // All three fields must parse, or the copy counts as unsound.
  const bool read = std::fscanf(n, "version %d size %lld fnv1a64 %llx", &version, &size, &sum) == 3;
  std::fclose(n);
  if (!read || version != kEngineDataVersion || size != e.size) return false;
  uint64_t actual = 0;
  int64_t actualSize = 0;
  // The noted size is compared before any bytes are read; the recomputed sum then catches a copy
  // changed since it was sealed.
  return FileChecksum(file, &actual, &actualSize) && actualSize == e.size && actual == sum;
}

bool IsSameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // With an error code, a missing path compares unequal instead of throwing.
  return fs::equivalent(a, b, ec);
}

}  // namespace

bool FileChecksum(const fs::path& path, uint64_t* sum, int64_t* size) {
  std::string why;
  int64_t at = 0;
  FILE* f = OpenRegularStream(path.string(), &at, &why);
  if (f == nullptr) return false;
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a 64 offset basis
  int64_t n = 0;
  // A per-thread 64 KiB buffer, so nothing is allocated per call and threads hashing at once do
  // not share it.
  static thread_local unsigned char buf[1 << 16];
  for (;;) {
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    for (size_t i = 0; i < got; ++i) {
      h ^= buf[i];
      h *= 1099511628211ull;
    }
    n += static_cast<int64_t>(got);
    // A short read means end of file or an error, and ferror below tells them apart. An empty file
    // yields the offset basis and size 0.
    if (got < sizeof buf) break;
  }
  const bool ok = !std::ferror(f);
  std::fclose(f);
  *sum = h;
  *size = n;
  return ok;
}

fs::path UserEngineDataDir() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CACHE_HOME is ignored and HOME is tried instead.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else {
    return fs::path();
  }
  const fs::path dir = base / "tonescope";
  std::error_code ec;
  // Errors are ignored here; is_directory decides whether the folder is usable.
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return fs::path();
  return dir;
}

fs::path ResolveEngineDataDir(const std::string& jobFolder) {
  const fs::path job = jobFolder.empty() ? fs::path(".") : fs::path(jobFolder);
  std::error_code ec;
  for (const EngineFile& e : kEngineFiles)
    if (fs::exists(job / e.name, ec)) return job;  // the job folder's copy wins
  const fs::path user = UserEngineDataDir();
  // When the per-user folder is the job folder, its copies are neither checked nor removed.
  if (user.empty() || IsSameFolder(user, job)) return job;
  for (const EngineFile& e : kEngineFiles) {
    const fs::path file = user / e.name;
    if (!fs::exists(file, ec)) continue;
    if (CopyIsSound(user, e)) continue;
    // Damaged, cut short, of another version, or never sealed: computed again.
    std::printf("engine data %s failed its check; it is made again\n", file.c_str());
    fs::remove(file, ec);
    fs::remove(NotePath(file), ec);
  }
  return user;
}

void SealEngineDataDir(const fs::path& dir) {
  const fs::path user = UserEngineDataDir();
  if (user.empty() || !IsSameFolder(user, dir)) return;
  std::error_code ec;
  for (const EngineFile& e : kEngineFiles) {
    const fs::path file = dir / e.name;
    // A file that already has a note is left alone, so each copy is sealed once.
    if (fs::exists(NotePath(file), ec) || !fs::exists(file, ec)) continue;
    uint64_t sum = 0;
    int64_t size = 0;
    if (!FileChecksum(file, &sum, &size) || size != e.size) continue;
    const std::string tmp = UniqueTempName(NotePath(file).string());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) continue;
    bool ok = std::fprintf(f, "version %d size %lld fnv1a64 %016llx\n", kEngineDataVersion,
                           static_cast<long long>(size), static_cast<unsigned long long>(sum)) > 0;
    ok = (std::fclose(f) == 0) && ok;
    // The note is written under a temporary name and renamed, so its real name never shows
    // half-written text; on any failure the temporary is removed.
    if (ok) fs::rename(tmp, NotePath(file), ec);
    if (!ok || ec) fs::remove(tmp, ec);
  }
}

}  // namespace tsc
