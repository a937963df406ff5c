// The per-user copy of the engine data: where a job's engine finds
// "notePatz" and "hrmDet.bin", and when a copy is trusted.
#include "analyzer/jobs/engine_data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/engine/detector_data.h"
#include "analyzer/engine/note_patterns.h"
#include "tests/common/test_util.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;

// Saves one environment variable's value on construction and restores it on destruction, or unsets
// it if it had none, so each test's changes to HOME and XDG_CACHE_HOME end with the test.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    // An unset variable leaves old_ empty. The destructor reads that as "unset it again", not as
    // "set it to an empty string".
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  void Set(const std::string& v) { setenv(name_, v.c_str(), 1); }
  void Unset() { unsetenv(name_); }

 private:
  // Kept as the pointer passed in; the fixture passes string literals, which outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

class EngineDataDirTest : public test::TempDirTest {
 protected:
  // Each test gets a job folder and a HOME inside the temporary folder, with XDG_CACHE_HOME
  // cleared. The per-user folder is then HOME/.cache/tonescope until a test sets the variable.
  void SetUp() override {
    TempDirTest::SetUp();
    job = dir() / "job";
    home = dir() / "home";
    fs::create_directories(job);
    fs::create_directories(home);
    home_.Set(home.string());
    xdg_.Unset();
  }
  // Gives an engine data file exactly the byte count the engine expects, filled with one value,
  // without any real contents.
  void WriteSized(const fs::path& p, size_t size, unsigned char fill) {
    std::vector<unsigned char> bytes(size, fill);
    test::WriteFileBytes(p, bytes.data(), bytes.size());
  }
  fs::path job, home;
  // As members, both guards restore the environment when the fixture is destroyed after each test.
  EnvVar home_{"HOME"};
  EnvVar xdg_{"XDG_CACHE_HOME"};
};

TEST_F(EngineDataDirTest, OneCopyPerUserUnlessTheJobFolderHasItsOwn) {
  // With neither engine file in the job folder and no XDG_CACHE_HOME, the per-user folder is
  // chosen, and resolving it creates it.
  EXPECT_EQ(ResolveEngineDataDir(job.string()), home / ".cache" / "tonescope");
  EXPECT_TRUE(fs::is_directory(home / ".cache" / "tonescope"));
  xdg_.Set((dir() / "xdg").string());
  EXPECT_EQ(ResolveEngineDataDir(job.string()), dir() / "xdg" / "tonescope");
  xdg_.Set("relative/cache");  // only an absolute path counts
  EXPECT_EQ(ResolveEngineDataDir(job.string()), home / ".cache" / "tonescope");
  xdg_.Unset();
  // Either file in the job folder: the job folder, as before.
  for (const char* name : {kNotePatzName, kDetectorFileName}) {
    // One byte is enough: the file's presence, not its content, makes the job folder win.
    test::WriteFileText(job / name, "x");
    EXPECT_EQ(ResolveEngineDataDir(job.string()), job) << name;
    fs::remove(job / name);
  }
  // No HOME, or a per-user folder that cannot be made: the job folder.
  home_.Unset();
  EXPECT_EQ(ResolveEngineDataDir(job.string()), job);
  // HOME names a regular file, so HOME/.cache cannot be created beneath it and resolution falls
  // back to the job folder.
  test::WriteFileText(dir() / "not-a-folder", "x");
  home_.Set((dir() / "not-a-folder").string());
  EXPECT_EQ(ResolveEngineDataDir(job.string()), job);
}

// Sealing writes a ".sum" note beside each file. On resolve, a file whose note no longer matches
// is deleted together with its note, while the folder itself stays chosen and the other file is
// kept.
TEST_F(EngineDataDirTest, ACopyIsUsedOnlyWhileItsNoteMatches) {
  const fs::path user = ResolveEngineDataDir(job.string());
  // The sizes the engine expects: pattern bytes plus length bytes for notePatz, and one
  // DetectorData for hrmDet.bin.
  const size_t patzSize = kNotePatzPatternBytes + kNotePatzLengthBytes;
  const size_t detSize = sizeof(DetectorData);
  // Rewrites and reseals both files, so each damage case starts from a matching pair of notes.
  auto fill = [&] {
    WriteSized(user / kNotePatzName, patzSize, 1);
    WriteSized(user / kDetectorFileName, detSize, 2);
    SealEngineDataDir(user);
  };
  fill();
  ASSERT_TRUE(fs::exists(user / "notePatz.sum"));
  ASSERT_TRUE(fs::exists(user / "hrmDet.bin.sum"));
  EXPECT_EQ(ResolveEngineDataDir(job.string()), user);
  EXPECT_TRUE(fs::exists(user / kNotePatzName));
  EXPECT_TRUE(fs::exists(user / kDetectorFileName));
  // Only the per-user folder gets notes.
  SealEngineDataDir(job);
  // Sealing the job folder writes no notes, so it stays empty.
  EXPECT_TRUE(fs::is_empty(job));

  struct {
    const char* what;
    std::function<void()> damage;
    const char* removed;
  } cases[] = {
      {"a changed byte",
       [&] {
         std::fstream f(user / kNotePatzName, std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites one byte in place at offset 1000, keeping the size, so only the checksum can
         // notice the change.
         f.seekp(1000);
         f.put(7);
       },
       kNotePatzName},
      {"cut short", [&] { fs::resize_file(user / kDetectorFileName, detSize - 4); }, kDetectorFileName},
      {"another version",
       [&] {
         const std::vector<unsigned char> bytes = test::ReadFileBytes(user / "notePatz.sum");
         std::string note(bytes.begin(), bytes.end());
         // The note must begin "version 1 ". Index 8 is the '1', so writing '0' there gives
         // "version 0 " with the rest unchanged.
         ASSERT_EQ(note.rfind("version 1 ", 0), 0u) << note;
         note[8] = '0';
         test::WriteFileText(user / "notePatz.sum", note);
       },
       kNotePatzName},
      {"no note", [&] { fs::remove(user / "hrmDet.bin.sum"); }, kDetectorFileName},
  };
  for (const auto& c : cases) {
    fill();
    c.damage();
    // No damage changes which folder is chosen; only the damaged file and its note go.
    EXPECT_EQ(ResolveEngineDataDir(job.string()), user) << c.what;
    EXPECT_FALSE(fs::exists(user / c.removed)) << c.what;
    EXPECT_FALSE(fs::exists(user / (std::string(c.removed) + ".sum"))) << c.what;
    const char* other = std::string(c.removed) == kNotePatzName ? kDetectorFileName : kNotePatzName;
    EXPECT_TRUE(fs::exists(user / other)) << c.what;
    // Removes the surviving file and its note too, so no engine data from this case is left before
    // the next fill.
    fs::remove(user / other);
    fs::remove(user / (std::string(other) + ".sum"));
  }
}

TEST(EngineDataFiles, ChecksumIsFnv1a) {
  test::ScopedTempDir tmp;
  test::WriteFileText(tmp.path() / "a", "a");
  uint64_t sum = 0;
  int64_t size = 0;
  // On success FileChecksum returns true and reports both the 64-bit hash and the byte count; a
  // missing file returns false.
  ASSERT_TRUE(FileChecksum(tmp.path() / "a", &sum, &size));
  EXPECT_EQ(sum, 0xaf63dc4c8601ec8cull);  // FNV-1a 64 of "a"
  EXPECT_EQ(size, 1);
  EXPECT_FALSE(FileChecksum(tmp.path() / "missing", &sum, &size));
}

}  // namespace
}  // namespace tsc
