/*
 * Test helpers built on the standard filesystem and stream libraries. ScopedTempDir creates a
 * uniquely named folder, makes it the working directory, and on destruction switches back and
 * deletes it. WriteWav16 and WriteWavFloat build a 44-byte header with WavHeader, append
 * little-endian samples through PutU16/PutU32, and pass the finished buffer to WriteFileBytes.
 * ZeroCrossingHz estimates a tone's frequency from interpolated upward zero crossings.
 */
#include "tests/common/test_util.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace tsc::test {

ScopedTempDir::ScopedTempDir() {
  previous_ = std::filesystem::current_path();
  // The counter is shared by every instance in the process. Together with the pid and a random
  // suffix, it keeps names distinct between threads and between parallel test processes.
  static std::atomic<int> counter{0};
  std::mt19937_64 rng(std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    char name[96];
    std::snprintf(name, sizeof name, "tsc-test-%d-%d-%llx", static_cast<int>(getpid()),
                  counter.fetch_add(1), static_cast<unsigned long long>(rng()));
    path_ = base / name;
    // create_directory returns false when the name already exists, so the loop tries a new name
    // instead of sharing another test's folder.
    if (std::filesystem::create_directory(path_)) break;
  }
  // The working directory changes only after the folder exists, so the destructor always has a
  // path to restore and remove.
  std::filesystem::current_path(path_);
}

// The error_code overloads keep the destructor from throwing. The old directory is restored before
// the removal, so the process never stays inside a deleted folder.
ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // If the file cannot be opened, the stream reads nothing and the result is an empty vector.
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& p, const void* data, size_t size) {
  // trunc replaces any earlier content; write errors are not reported to the caller.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void WriteFileText(const std::filesystem::path& p, const std::string& text) {
  WriteFileBytes(p, text.data(), text.size());
}

namespace {

// Least significant byte first: 0x12345678 is appended as 78 56 34 12.
void PutU32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// The terminating zero is not written, so "WAVEfmt " adds exactly 8 bytes.
void PutTag(std::vector<unsigned char>& b, const char* tag) {
  for (int i = 0; tag[i] != 0; ++i) b.push_back(static_cast<unsigned char>(tag[i]));
}
void PutU16(std::vector<unsigned char>& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}

// Always 44 bytes. The RIFF size is 36 + dataBytes, the file length minus the 8-byte RIFF tag and
// size field. The byte rate for 44100 Hz stereo 16-bit is 44100*2*16/8 = 176400, with a block
// align of 4. Reserving header plus data lets the samples be appended without reallocating.
std::vector<unsigned char> WavHeader(int rate, int channels, int bits, int tag, uint32_t dataBytes) {
  std::vector<unsigned char> h;
  h.reserve(44 + dataBytes);
  PutTag(h, "RIFF");
  PutU32(h, 36 + dataBytes);
  PutTag(h, "WAVEfmt ");
  PutU32(h, 16);
  PutU16(h, static_cast<uint16_t>(tag));
  PutU16(h, static_cast<uint16_t>(channels));
  PutU32(h, static_cast<uint32_t>(rate));
  PutU32(h, static_cast<uint32_t>(rate * channels * bits / 8));
  PutU16(h, static_cast<uint16_t>(channels * bits / 8));
  PutU16(h, static_cast<uint16_t>(bits));
  PutTag(h, "data");
  PutU32(h, dataBytes);
  return h;
}

}  // namespace

void WriteWav16(const std::filesystem::path& p, int rate, int channels,
                const std::vector<int16_t>& interleaved) {
  // Format tag 1 with 2 bytes per sample; WriteWavFloat uses tag 3 with 4 bytes.
  auto b = WavHeader(rate, channels, 16, 1, static_cast<uint32_t>(interleaved.size() * 2));
  for (int16_t s : interleaved) PutU16(b, static_cast<uint16_t>(s));
  WriteFileBytes(p, b.data(), b.size());
}

void WriteWavFloat(const std::filesystem::path& p, int rate, int channels,
                   const std::vector<float>& interleaved) {
  auto b = WavHeader(rate, channels, 32, 3, static_cast<uint32_t>(interleaved.size() * 4));
  for (float s : interleaved) {
    uint32_t u;
    // Copies the float's bit pattern so PutU32 stores it byte for byte, little-endian.
    std::memcpy(&u, &s, 4);
    PutU32(b, u);
  }
  WriteFileBytes(p, b.data(), b.size());
}

// Any error creating the folder is ignored, and the path is returned regardless.
std::filesystem::path SharedCacheDir() {
  std::filesystem::path p(TSC_TEST_CACHE_DIR);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

std::vector<std::string> TempFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable or missing folder ends the loop at once and gives an empty list.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

void UseAlsaFileDevice(const std::filesystem::path& home, const std::filesystem::path& raw) {
  WriteFileText(home / ".asoundrc", "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" +
                                        raw.string() + "\"\n  format \"raw\"\n}\n");
  setenv("HOME", home.c_str(), 1);
  unsetenv("ALSA_CONFIG_PATH");
}

double ZeroCrossingHz(const std::vector<float>& x, size_t from, size_t to, double rate) {
  double first = -1, last = -1;
  int n = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // Linear interpolation between the two samples. For -0.2 followed by 0.6 the fraction is
      // 0.2/0.8 = 0.25, so the crossing lies at i-1+0.25. The denominator is never zero because
      // x[i-1] < 0 <= x[i].
      const double t = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);  // the crossing between samples
      if (first < 0)
        first = t;
      else
        ++n;
      last = t;
    }
  }
  // The first crossing only marks the start. A 100 Hz tone at 44100 Hz crosses every 441 samples,
  // so 10 later crossings span 4410 samples: 10*44100/4410 = 100.
  return n > 0 ? n * rate / (last - first) : 0.0;
}

}  // namespace tsc::test
