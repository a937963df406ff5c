#include "analyzer/store/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "analyzer/core/alloc_log.h"
#include "analyzer/core/file_write.h"
#include "analyzer/core/input_file.h"
#include "analyzer/store/tiles.h"

namespace tsc {
namespace {

constexpr std::size_t kKeyPathMax = PATH_MAX;  // longer paths are refused, never cut
constexpr int64_t kEngineHopFrames = 256;      // "wfrm" frames per column
// A RIFF size field is 32 bits: "cache.wav" holds at most this many samples.
constexpr int64_t kMaxCacheSamples = (int64_t{0xFFFFFFFF} - 36) / 2;

uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Running checksums of the key: per little-endian 32-bit word w,
// S += w; X ^= w; P -= S * X (all modulo 2^32).
struct KeySums {
  uint32_t s = 0, x = 0, p = 0;
  void Add(uint32_t w) {
    s += w;
    x ^= w;
    p -= s * x;
  }
  // Adds bytes; a final piece shorter than 4 bytes is zero-padded high.
  void AddBytes(const unsigned char* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
      Add(static_cast<uint32_t>(b[i]) | static_cast<uint32_t>(b[i + 1]) << 8 |
          static_cast<uint32_t>(b[i + 2]) << 16 | static_cast<uint32_t>(b[i + 3]) << 24);
    if (i < n) {
      uint32_t w = 0;
      for (std::size_t k = 0; i + k < n; ++k) w |= static_cast<uint32_t>(b[i + k]) << (8 * k);
      Add(w);
    }
  }
};

std::string FormatKey(const std::string& path, const KeySums& sums) {
  // Base name: after the last '\' or '/' found scanning down to index 1.
  std::size_t start = 0;
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == '\\' || path[i] == '/') {
      start = i + 1;
      break;
    }
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, ".%8.8X%8.8X%8.8X", sums.s, sums.x, sums.p);
  std::string key = path.substr(start) + hex;
  for (char& c : key) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == ' ')
      c = '_';
    else if (c == '&' || c == ',')
      c = '@';
    else if (u & 0x80)
      c = static_cast<char>('A' + (u & 0x0F));
  }
  return key;
}

}  // namespace

CacheKeyResult ComputeCacheKey(const std::string& path, std::string* key, std::string* why) {
  key->clear();
  std::string reason;
  if (path.size() > kKeyPathMax) {
    if (why) *why = "path too long for a cache key";
    return kCacheKeyRefused;
  }
  // The key names a folder: a base name that makes it longer than a file
  // name may be is refused (the key's length does not depend on the bytes).
  if (FormatKey(path, KeySums{}).size() > NAME_MAX) {
    if (why) *why = "name too long for a cache folder: " + path;
    return kCacheKeyRefused;
  }
  int64_t size = 0;
  const int fd = OpenRegularFile(path, &size, &reason);
  if (fd < 0) {
    if (why) *why = reason;
    return kCacheKeyRefused;
  }
  KeySums sums;
  // Whole words per read, so only the file's last piece can be short; never
  // more than the size found at open.
  static thread_local unsigned char buf[1 << 16];
  int64_t done = 0;
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(sizeof buf, size - done));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          pread(fd, buf + got, want - got, static_cast<off_t>(done + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    sums.AddBytes(buf, got);
    done += static_cast<int64_t>(got);
    if (got < want) break;  // the file shrank meanwhile
  }
  close(fd);
  *key = FormatKey(path, sums);
  return kCacheKeyMade;
}

std::string CacheKeyOfBytes(const std::string& path, const void* data, std::size_t size) {
  KeySums sums;
  sums.AddBytes(static_cast<const unsigned char*>(data), size);
  return FormatKey(path, sums);
}

std::string CacheFolderPath(const std::string& folder, const std::string& key) {
  if (folder.empty()) return "Cache/" + key;
  if (folder.back() == '/') return folder + "Cache/" + key;
  return folder + "/Cache/" + key;
}

int CreateCacheFolder(const std::string& cacheFolder) {
  std::error_code ec;
  std::filesystem::create_directories(cacheFolder, ec);
  return std::filesystem::is_directory(cacheFolder, ec) ? 0 : -1;
}

void NoteCacheWriteFailure(CacheWriter* w, const std::string& path, int err, const char* verb) {
  if (w->writeErrno != 0) return;
  w->writeErrno = err != 0 ? err : EIO;
  std::string shown = path;
  std::string prefix = w->jobFolder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (!prefix.empty() && shown.compare(0, prefix.size(), prefix) == 0) shown = shown.substr(prefix.size());
  w->writeError = std::string("cannot ") + verb + " " + shown + ": " + std::strerror(w->writeErrno);
}

int BeginCacheFolder(CacheWriter* w, const std::string& inputPath, const std::string& jobFolder) {
  std::string key;
  (void)ComputeCacheKey(inputPath, &key);  // an input without a key has an empty one
  std::printf("\n hash =  %s", key.c_str());
  std::fflush(stdout);
  w->jobFolder = jobFolder;
  w->cacheFolder = CacheFolderPath(jobFolder, key);
  w->columnCounter = 0;
  w->wfrmFrames = 0;
  w->tilesWritten = 0;
  w->writeErrno = 0;
  w->writeError.clear();
  if (w->tile) std::fclose(w->tile);
  w->tile = nullptr;
  if (w->wfrm) std::fclose(w->wfrm);
  w->wfrm = nullptr;
  // The job's own record in the cache folder, named for this host and
  // process: runs on several hosts sharing a folder never share one.
  char host[256] = "host";
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "host");
  host[sizeof host - 1] = '\0';
  char name[400];
  std::snprintf(name, sizeof name, "/wfrm.tmp-%s-%ld", host, static_cast<long>(getpid()));
  w->wfrmPath = w->cacheFolder + name;

  std::error_code ec;
  if (CreateCacheFolder(w->cacheFolder) != 0) {
    std::filesystem::create_directories(w->cacheFolder, ec);
    NoteCacheWriteFailure(w, w->cacheFolder, ec ? ec.value() : ENOTDIR, "create");
    return 0;
  }
  // Records of killed runs: under the folder's lock no other job writes here,
  // so every other "wfrm.tmp-" file is left over (up to 0.35 MB per second of
  // audio each).
  for (std::filesystem::directory_iterator it(w->cacheFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().string();
    if (leaf.rfind("wfrm.tmp-", 0) == 0 && it->is_regular_file(ec)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  ec.clear();
  // The finished mark goes first: a run killed while it rewrites tiles must
  // leave a folder that the next look-up treats as a miss. A window that
  // shows this input may still show rewritten tiles until it reopens them.
  const std::string mark = w->cacheFolder + "/cache.wav";
  std::filesystem::remove_all(mark, ec);
  if (ec) {
    NoteCacheWriteFailure(w, mark, ec.value(), "remove");
    return 0;
  }
  RemoveStaleTempFiles(w->cacheFolder);
  // Tiles that are not files (a damaged folder) would block the rewrite.
  for (int t = 0; t < kMaxTileCount; ++t) {
    const std::string tile = TileFileName(w->cacheFolder, t);
    struct stat st;
    if (lstat(tile.c_str(), &st) != 0) break;
    if (S_ISREG(st.st_mode)) continue;
    std::filesystem::remove_all(tile, ec);
    if (ec) {
      NoteCacheWriteFailure(w, tile, ec.value(), "remove");
      return 0;
    }
  }
  w->wfrm = std::fopen(w->wfrmPath.c_str(), "wb");
  if (!w->wfrm) {
    NoteCacheWriteFailure(w, w->wfrmPath, errno);
    return 0;
  }
  return 1;
}

int16_t CacheSampleFromFloat(float f) {
  float v = f * 32768.0f;
  if (!(v == v)) v = 0.0f;  // NaN
  if (v > 32766.0f) v = 32766.0f;
  if (v < -32766.0f) v = -32766.0f;
  v += 0.5f;
  return static_cast<int16_t>(static_cast<int>(v));  // truncation toward zero
}

namespace {

// Writes "cache.wav" from the frames of an open "wfrm" (null: no frames), in
// chunks, under a temporary name renamed into place.
int WriteCacheWav(FILE* wfrm, const std::string& outPath, int* err, std::string* failedPath) {
  *err = 0;
  int64_t frames = 0;
  if (wfrm) {
    const int64_t bytes = FileSizeOf(wfrm);
    if (bytes > 0) frames = bytes / 8;
  }
  int64_t n = frames - 2 * kCacheEdgeFrames;
  if (n < 1) n = 0;
  if (n > kMaxCacheSamples) n = kMaxCacheSamples;

  TempFileWriter tmp;
  FILE* out = BeginTempFile(&tmp, outPath);
  *failedPath = tmp.tmp;
  if (!out) {
    *err = errno;
    return 0;
  }
  unsigned char h[kWavHeaderBytes];
  FillWavHeader(h, 1, 1, 44100, 16, static_cast<uint64_t>(2 * n));
  bool ok = std::fwrite(h, 1, sizeof h, out) == sizeof h;
  if (!ok) *err = errno;

  if (ok && n > 0) {
    constexpr int kChunkFrames = 16384;
    static thread_local float in[2 * kChunkFrames];
    static thread_local unsigned char outBuf[2 * kChunkFrames];
    ok = fseeko(wfrm, static_cast<off_t>(kCacheEdgeFrames) * 8, SEEK_SET) == 0;
    if (!ok) *err = errno;
    int64_t done = 0;
    while (ok && done < n) {
      const int64_t want = std::min<int64_t>(kChunkFrames, n - done);
      const std::size_t got = std::fread(in, 8, static_cast<std::size_t>(want), wfrm);
      // A record that shrank meanwhile: the missing frames become silence.
      for (std::size_t i = got; i < static_cast<std::size_t>(want); ++i) in[2 * i] = 0.0f;
      for (int64_t i = 0; i < want; ++i) {
        const int16_t s = CacheSampleFromFloat(in[2 * i]);
        PutLe16(outBuf + 2 * i, static_cast<uint16_t>(s));
      }
      ok = std::fwrite(outBuf, 2, static_cast<std::size_t>(want), out) == static_cast<std::size_t>(want);
      if (!ok) *err = errno;
      done += want;
    }
  }
  if (!ok) {
    if (*err == 0) *err = EIO;
    AbandonTempFile(&tmp);
    return 0;
  }
  *err = CommitTempFile(&tmp);
  if (*err != 0) {
    *failedPath = tmp.failedPath;
    return 0;
  }
  return 1;
}

}  // namespace

int BuildCacheWav(const std::string& wfrmPath, const std::string& outPath, std::string* error) {
  FILE* wfrm = std::fopen(wfrmPath.c_str(), "rb");
  int err = 0;
  std::string failedPath;
  const int r = WriteCacheWav(wfrm, outPath, &err, &failedPath);
  if (wfrm) std::fclose(wfrm);
  if (r != 1 && error) *error = "cannot write " + failedPath + ": " + std::strerror(err);
  return r;
}

FinishCacheResult FinishCache(CacheWriter* w, const std::string& inputPath, const uint64_t timerAverages[5]) {
  const std::filesystem::path job(w->jobFolder);
  if (w->wfrmPath.empty()) w->wfrmPath = (job / "wfrm").string();
  // "tix.txt" is a log that nothing reads: a failure there is only a warning.
  const std::string tixPath = (job / "tix.txt").string();
  FILE* tix = std::fopen(tixPath.c_str(), "at");
  bool tixOk = tix != nullptr;
  if (tix) {
    std::fprintf(tix, "File %s\n", inputPath.c_str());
    std::fprintf(tix, "WoctSplit=%d FFTcopy=%u FFT=%u Smooth=%u NoteDetect=%u LPC=%u\n", 0,
                 static_cast<uint32_t>(timerAverages[0]), static_cast<uint32_t>(timerAverages[1]),
                 static_cast<uint32_t>(timerAverages[2]), static_cast<uint32_t>(timerAverages[3]),
                 static_cast<uint32_t>(timerAverages[4]));
    if (std::fclose(tix) != 0) tixOk = false;
  }
  if (!tixOk) std::fprintf(stderr, "warning: cannot write %s: %s\n", tixPath.c_str(), std::strerror(errno));

  if (w->wfrm) {
    const bool failed = std::ferror(w->wfrm) != 0;
    if (std::fclose(w->wfrm) != 0 || failed) NoteCacheWriteFailure(w, w->wfrmPath, errno);
  } else {
    NoteCacheWriteFailure(w, w->wfrmPath, ENOENT);
  }
  w->wfrm = nullptr;
  if (w->tile) {
    const int last = w->tilesWritten > 0 ? w->tilesWritten - 1 : 0;
    const bool failed = std::ferror(w->tile) != 0;
    if (std::fclose(w->tile) != 0 || failed) {
      const int err = errno;
      NoteCacheWriteFailure(w, TileFileName(w->cacheFolder, last), err);
    }
  }
  w->tile = nullptr;
  if (w->writeErrno != 0) return kCacheWavNotWritten;

  // Tiles of an earlier, longer analysis beyond those this job wrote would
  // otherwise show old columns after the new ones.
  std::error_code ec;
  for (int t = w->tilesWritten; t < kMaxTileCount; ++t) {
    if (!std::filesystem::remove(TileFileName(w->cacheFolder, t), ec)) break;
  }

  FILE* wfrm = std::fopen(w->wfrmPath.c_str(), "rb");
  if (!wfrm) {
    NoteCacheWriteFailure(w, w->wfrmPath, errno, "read");
    return kCacheWavNotWritten;
  }
  int err = 0;
  std::string failedPath;
  const int r = WriteCacheWav(wfrm, w->cacheFolder + "/cache.wav", &err, &failedPath);
  std::fclose(wfrm);
  if (r != 1) NoteCacheWriteFailure(w, failedPath, err);
  return r == 1 ? kCacheWavWritten : kCacheWavNotWritten;
}

int64_t CacheWavSamplesForColumns(int64_t columns) {
  int64_t n = columns * kEngineHopFrames - 2 * kCacheEdgeFrames;
  if (n < 0) n = 0;
  if (n > kMaxCacheSamples) n = kMaxCacheSamples;
  return n;
}

bool IsFinishedCacheFolder(const std::string& cacheFolder, int* tileCount) {
  if (tileCount) *tileCount = 0;
  const std::string path = cacheFolder + "/cache.wav";
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  unsigned char h[kWavHeaderBytes];
  const bool headerOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kWavHeaderBytes &&
                        pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  close(fd);
  if (!headerOk) return false;
  const int64_t dataBytes = static_cast<int64_t>(st.st_size) - kWavHeaderBytes;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
      std::memcmp(h + 36, "data", 4) != 0)
    return false;
  if (GetLe32(h + 40) != static_cast<uint64_t>(dataBytes) ||
      GetLe32(h + 4) != static_cast<uint64_t>(dataBytes + 36))
    return false;

  // Every tile a regular file, all but the last full, the last whole columns.
  int tiles = 0;
  int64_t columns = 0;
  int64_t lastBytes = kTileBytes;
  for (; tiles < kMaxTileCount; ++tiles) {
    struct stat ts;
    if (stat(TileFileName(cacheFolder, tiles).c_str(), &ts) != 0) break;
    if (!S_ISREG(ts.st_mode) || lastBytes != kTileBytes) return false;
    lastBytes = static_cast<int64_t>(ts.st_size);
    if (lastBytes <= 0 || lastBytes > kTileBytes || lastBytes % (kColumnFloats * 4) != 0) return false;
    columns += lastBytes / (kColumnFloats * 4);
  }
  if (dataBytes != 2 * CacheWavSamplesForColumns(columns)) return false;
  if (tileCount) *tileCount = tiles;
  return true;
}

int LoadCachedInput(const std::string& cacheFolder, LoadedInput* out) {
  *out = LoadedInput{};
  int tileCount = 0;
  if (!IsFinishedCacheFolder(cacheFolder, &tileCount)) return -1;
  const std::string path = cacheFolder + "/cache.wav";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  const int64_t size = FileSizeOf(f);
  if (size < kWavHeaderBytes) {
    std::fclose(f);
    return -1;
  }
  const int64_t count = (size - kWavHeaderBytes) / 2;
  float* source = static_cast<float*>(LoggedAlloc(static_cast<std::size_t>(count > 0 ? count : 1) * sizeof(float)));
  if (!source) {
    std::fclose(f);
    return -1;
  }
  std::fseek(f, kWavHeaderBytes, SEEK_SET);
  constexpr int kChunk = 32768;
  unsigned char buf[2 * kChunk];
  int64_t done = 0;
  while (done < count) {
    const int64_t want = std::min<int64_t>(kChunk, count - done);
    const std::size_t got = std::fread(buf, 2, static_cast<std::size_t>(want), f);
    for (std::size_t i = 0; i < got; ++i) {
      const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(buf[2 * i] | buf[2 * i + 1] << 8));
      source[done + static_cast<int64_t>(i)] = static_cast<float>(s) * (1.0f / 32768.0f);
    }
    for (int64_t i = static_cast<int64_t>(got); i < want; ++i) source[done + i] = 0.0f;
    done += want;
    if (got < static_cast<std::size_t>(want)) {
      for (int64_t i = done; i < count; ++i) source[i] = 0.0f;
      break;
    }
  }
  std::fclose(f);
  out->source = source;
  out->sourceCount = count;
  out->tileCount = tileCount;
  out->summaryCount = BuildColumnSummary(cacheFolder, out->tileCount, &out->summary);
  return 0;
}

void FreeLoadedInput(LoadedInput* in) {
  LoggedFree(in->source);
  LoggedFree(in->summary);
  *in = LoadedInput{};
}

int DeleteCacheWav(const std::string& cacheFolder) {
  std::error_code ec;
  std::filesystem::remove(cacheFolder + "/cache.wav", ec);
  return 0;
}

}  // namespace tsc
