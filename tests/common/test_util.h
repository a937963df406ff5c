// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tsc::test {

// Creates a fresh temporary folder, makes it the current directory for the
// life of the object, and removes it afterwards. The analyzer keeps its work
// files in the current directory and CTest runs tests in parallel, so every
// test that touches files uses one.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// A fixture with a ScopedTempDir per test.
class TempDirTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_->path(); }
  void SetUp() override { tmp_ = std::make_unique<ScopedTempDir>(); }
  void TearDown() override { tmp_.reset(); }

 private:
  std::unique_ptr<ScopedTempDir> tmp_;
};

// Whole-file helpers.
std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& p);
void WriteFileBytes(const std::filesystem::path& p, const void* data, size_t size);
void WriteFileText(const std::filesystem::path& p, const std::string& text);

// Writes a canonical 44-byte-header WAV of 16-bit samples.
void WriteWav16(const std::filesystem::path& p, int rate, int channels,
                const std::vector<int16_t>& interleaved);
// Writes a WAV of 32-bit float samples (format tag 3).
void WriteWavFloat(const std::filesystem::path& p, int rate, int channels,
                   const std::vector<float>& interleaved);

// Names in `folder` that carry the temporary-file marker ".tmp-" (a writer
// that cleans up leaves none).
std::vector<std::string> TempFilesIn(const std::filesystem::path& folder = ".");

// Sends the default ALSA device of this process to the raw file `raw`
// (interleaved float frames, not rate-limited): writes `home`/.asoundrc and
// points HOME there. Call before the audio output is set up.
void UseAlsaFileDevice(const std::filesystem::path& home, const std::filesystem::path& raw);

// Frequency in Hz of x[from, to) from its upward zero crossings (0 when there
// are fewer than two).
double ZeroCrossingHz(const std::vector<float>& x, size_t from, size_t to, double rate = 44100.0);

// The build tree's shared test-data folder (created on first use).
std::filesystem::path SharedCacheDir();

}  // namespace tsc::test
