#include "analyzer/store/cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "analyzer/dsp/alloc_log.h"
#include "analyzer/store/tiles.h"

namespace tsc {
namespace {

constexpr std::size_t kKeyPathMax = 1000;  // paths are cut to this many characters
constexpr int kWavHeaderBytes = 44;

int64_t FileSize(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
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

int ComputeCacheKey(const std::string& pathIn, std::string* key) {
  key->clear();
  const std::string path = pathIn.substr(0, kKeyPathMax);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return -1;
  }
  KeySums sums;
  // Whole words per read, so only the file's last piece can be short.
  static thread_local unsigned char buf[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    sums.AddBytes(buf, n);
    if (n < sizeof buf) {
      // A short read is the end of the file unless more follows; keep words
      // aligned by only accepting a short piece at the very end.
      if (n % 4 != 0) break;
    }
  }
  std::fclose(f);
  *key = FormatKey(path, sums);
  return 0;
}

std::string CacheKeyOfBytes(const std::string& path, const void* data, std::size_t size) {
  KeySums sums;
  sums.AddBytes(static_cast<const unsigned char*>(data), size);
  return FormatKey(path.substr(0, kKeyPathMax), sums);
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

int BeginCacheFolder(CacheWriter* w, const std::string& inputPath, const std::string& jobFolder) {
  std::string key;
  ComputeCacheKey(inputPath, &key);
  return BeginCacheFolderWithKey(w, key, jobFolder);
}

int LockCacheFolder(const std::string& cacheFolder) {
  const std::string path = cacheFolder + "/" + kCacheLockFile;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

int BeginCacheFolderWithKey(CacheWriter* w, const std::string& key, const std::string& jobFolder) {
  std::printf("\n hash =  %s", key.c_str());
  std::fflush(stdout);
  w->jobFolder = jobFolder;
  w->cacheFolder = CacheFolderPath(jobFolder, key);
  CreateCacheFolder(w->cacheFolder);
  w->columnCounter = 0;
  w->wfrmFrames = 0;
  w->tilesWritten = 0;
  if (w->tile) std::fclose(w->tile);
  w->tile = nullptr;
  if (w->wfrm) std::fclose(w->wfrm);
  char host[256] = "host";
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "host");
  host[sizeof host - 1] = '\0';
  char name[400];
  std::snprintf(name, sizeof name, "/wfrm.tmp-%s-%ld", host, static_cast<long>(getpid()));
  w->wfrmPath = w->cacheFolder + name;
  w->wfrm = std::fopen(w->wfrmPath.c_str(), "wb");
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
int WriteCacheWav(FILE* wfrm, const std::string& outPath) {
  int64_t frames = 0;
  if (wfrm) {
    const int64_t bytes = FileSize(wfrm);
    if (bytes > 0) frames = bytes / 8;
  }
  int64_t n = frames - 2 * kCacheEdgeFrames;
  if (n < 1) n = 0;
  // A RIFF size field is 32 bits: keep n within what the header can state.
  const int64_t kMaxSamples = (int64_t{0xFFFFFFFF} - 36) / 2;
  if (n > kMaxSamples) n = kMaxSamples;

  const std::string tmpPath = outPath + ".tmp";
  FILE* out = std::fopen(tmpPath.c_str(), "wb");
  if (!out) return 0;
  unsigned char h[kWavHeaderBytes];
  std::memcpy(h, "RIFF", 4);
  PutLe32(h + 4, static_cast<uint32_t>(36 + 2 * n));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);
  PutLe16(h + 22, 1);
  PutLe32(h + 24, 44100);
  PutLe32(h + 28, 88200);
  PutLe16(h + 32, 2);
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  PutLe32(h + 40, static_cast<uint32_t>(2 * n));
  bool ok = std::fwrite(h, 1, sizeof h, out) == sizeof h;

  if (ok && n > 0) {
    constexpr int kChunkFrames = 16384;
    static thread_local float in[2 * kChunkFrames];
    static thread_local unsigned char outBuf[2 * kChunkFrames];
    ok = fseeko(wfrm, static_cast<off_t>(kCacheEdgeFrames) * 8, SEEK_SET) == 0;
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
      done += want;
    }
  }
  if (std::fclose(out) != 0) ok = false;
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(tmpPath, ec);
    return 0;
  }
  std::filesystem::rename(tmpPath, outPath, ec);
  if (ec) {
    std::filesystem::remove(tmpPath, ec);
    return 0;
  }
  return 1;
}

}  // namespace

int BuildCacheWav(const std::string& wfrmPath, const std::string& outPath) {
  FILE* wfrm = std::fopen(wfrmPath.c_str(), "rb");
  const int r = WriteCacheWav(wfrm, outPath);
  if (wfrm) std::fclose(wfrm);
  return r;
}

int FinishCache(CacheWriter* w, const std::string& inputPath, const uint64_t timerAverages[5]) {
  const std::filesystem::path job(w->jobFolder);
  const std::string tixPath = (job / "tix.txt").string();
  if (FILE* tix = std::fopen(tixPath.c_str(), "at")) {
    std::fprintf(tix, "File %s\n", inputPath.c_str());
    std::fprintf(tix, "WoctSplit=%d FFTcopy=%u FFT=%u Smooth=%u NoteDetect=%u LPC=%u\n", 0,
                 static_cast<uint32_t>(timerAverages[0]), static_cast<uint32_t>(timerAverages[1]),
                 static_cast<uint32_t>(timerAverages[2]), static_cast<uint32_t>(timerAverages[3]),
                 static_cast<uint32_t>(timerAverages[4]));
    std::fclose(tix);
  }
  const bool hadWfrm = w->wfrm != nullptr;
  if (w->wfrm) std::fclose(w->wfrm);
  w->wfrm = nullptr;
  if (w->tile) std::fclose(w->tile);
  w->tile = nullptr;

  // Tiles of an earlier, longer analysis beyond those this job wrote would
  // otherwise show old columns after the new ones.
  std::error_code ec;
  for (int t = w->tilesWritten; t < kMaxTileCount; ++t) {
    if (!std::filesystem::remove(TileFileName(w->cacheFolder, t), ec)) break;
  }

  const std::string wfrmPath = w->wfrmPath.empty() ? (job / "wfrm").string() : w->wfrmPath;
  FILE* wfrm = hadWfrm ? std::fopen(wfrmPath.c_str(), "rb") : nullptr;
  const int r = WriteCacheWav(wfrm, w->cacheFolder + "/cache.wav");
  if (wfrm) std::fclose(wfrm);
  return r;
}

int LoadCachedInput(const std::string& cacheFolder, LoadedInput* out) {
  *out = LoadedInput{};
  const std::string path = cacheFolder + "/cache.wav";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  const int64_t size = FileSize(f);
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
  out->tileCount = CountTiles(cacheFolder);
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
