/*
 * Prepares the engine's precomputed files for tests. One shared cache directory is checked and, if
 * incomplete, filled under an exclusive file lock by creating and freeing an AnalysisEngine on it.
 * The two files are then copied into the caller's directory. A file counts as present only at its
 * exact expected byte size, so a partly written file is treated as missing, and the process aborts
 * if the files are still incomplete after a build attempt.
 */
#include "tests/engine/engine_test_data.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "analyzer/engine/analysis_engine.h"
#include "tests/common/test_util.h"

namespace tsc::test {

namespace {

// Exact sizes the two cached files must have; checking size rather than existence treats a
// truncated file from an interrupted run as absent.
constexpr std::uintmax_t kNotePatzBytes = 11799360;
constexpr std::uintmax_t kDetectorBytes = 1155904;

bool HasSize(const std::filesystem::path& p, std::uintmax_t size) {
  std::error_code ec;
  // A missing file sets ec, so the result is false even if the returned size happened to match.
  return std::filesystem::file_size(p, ec) == size && !ec;
}

bool CacheComplete(const std::filesystem::path& dir) {
  return HasSize(dir / "notePatz", kNotePatzBytes) && HasSize(dir / "hrmDet.bin", kDetectorBytes);
}

// Holds an exclusive flock on a file for the life of the object.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& p) {
    fd_ = ::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // Blocks until the exclusive lock is granted, retrying whenever flock returns non-zero.
      while (::flock(fd_, LOCK_EX) != 0) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::filesystem::path EngineDataCacheDir() {
  auto dir = SharedCacheDir() / "engine-data";
  std::filesystem::create_directories(dir);
  return dir;
}

void PrepareEngineData(const std::filesystem::path& dir) {
  const auto cache = EngineDataCacheDir();
  {
    // The lock covers both the check and the build, so concurrent test processes neither compute
    // twice nor read half-written files; the block ends before copying, releasing it.
    FileLock lock(cache / "lock");
    if (!CacheComplete(cache)) {
      std::fprintf(stderr, "computing shared engine test data in %s\n", cache.c_str());
      // Creating an engine on the cache directory is relied on to leave both files there; the
      // second check confirms this.
      AnalysisEngine* engine = CreateAnalysisEngine(cache);
      FreeAnalysisEngine(engine);
    }
    if (!CacheComplete(cache)) {
      std::fprintf(stderr, "engine test data could not be prepared in %s\n", cache.c_str());
      std::abort();
    }
  }
  std::error_code ec;
  // When dir is the cache itself the copy is skipped; if dir does not exist yet, equivalent fails
  // via ec and returns false, so dir is created next.
  if (std::filesystem::equivalent(dir, cache, ec)) return;
  std::filesystem::create_directories(dir);
  for (const char* name : {"notePatz", "hrmDet.bin"}) {
    std::filesystem::copy_file(cache / name, dir / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace tsc::test
