// Opening inputs (regular files only, reads bounded by the size at open) and
// temporary file names and their clean-up.
#include "analyzer/dsp/input_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "tests/common/test_util.h"

namespace tsc {
namespace {

namespace fs = std::filesystem;

// Relative names such as "a.wav" land in the fixture's directory, since later checks list dir()
// and find the files written by these names.
class InputFileTest : public test::TempDirTest {};

TEST_F(InputFileTest, OnlyRegularFilesOpenAndNothingBlocks) {
  test::WriteFileText("a.wav", "abcdef");
  ASSERT_EQ(mkfifo("fifo", 0644), 0);  // no writer: a blocking open would hang here
  // The link points at /dev/zero and is expected to be refused as a character device, so the check
  // goes by the link's target and not by the link itself.
  fs::create_symlink("/dev/zero", "zero");
  fs::create_directory("dir");
  struct Case {
    const char* path;
    bool opens;
    std::string why;
  } cases[] = {
      {"a.wav", true, ""},
      {"fifo", false, "not a regular file (a FIFO)"},
      {"zero", false, "not a regular file (a character device)"},
      {"dir", false, "not a regular file (a folder)"},
      {"missing", false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    int64_t size = -1;
    std::string why;
    FILE* f = OpenBoundedStream(c.path, &size, &why);
    EXPECT_EQ(f != nullptr, c.opens) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
    if (f) std::fclose(f);
    // CheckRegularFile must accept and refuse exactly the same cases as OpenBoundedStream; only
    // its result is compared here, not its message.
    EXPECT_EQ(CheckRegularFile(c.path, &why), c.opens) << c.path;
  }
}

TEST_F(InputFileTest, ABoundedStreamEndsAtTheSizeFoundAtOpen) {
  test::WriteFileText("grow.bin", "0123456789");
  int64_t size = 0;
  std::string why;
  FILE* f = OpenBoundedStream("grow.bin", &size, &why);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, 10);
  // Appending 14 bytes grows the file to 24 bytes after the open, yet the read below still ends at
  // 10, because the bound is the size recorded at open.
  FILE* w = std::fopen("grow.bin", "ab");
  std::fputs("appended later", w);
  std::fclose(w);
  char buf[64];
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 10u);
  // Seeking works within and relative to that end.
  ASSERT_EQ(fseeko(f, -3, SEEK_END), 0);
  EXPECT_EQ(ftello(f), 7);
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  std::fclose(f);
}

// The host part of this process's temporary names.
std::string OwnHost() {
  // The name is "x", then kTempMarker, then the host and a '-'; dropping the first two parts and
  // cutting at the next '-' leaves the host.
  const std::string name = UniqueTempName("x");
  const std::string rest = name.substr(std::string("x").size() + std::string(kTempMarker).size());
  return rest.substr(0, rest.find('-'));
}

void Age(const std::string& path, std::chrono::hours hours) {
  // Moves the file's modification time back by the given hours from the file clock's present time,
  // so the file looks that old.
  fs::last_write_time(path, fs::file_time_type::clock::now() - hours);
}

TEST_F(InputFileTest, TemporaryNamesAreUniqueAndCarryHostAndPid) {
  const std::string a = UniqueTempName("dir/notePatz"), b = UniqueTempName("dir/notePatz");
  EXPECT_NE(a, b);
  const std::string prefix = "dir/notePatz.tmp-" + OwnHost() + "-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
  // Sixteen characters follow the prefix, the same width as the "0123456789abcdef" suffix used in
  // the stale-file test.
  EXPECT_EQ(a.size(), prefix.size() + 16);
}

TEST_F(InputFileTest, StaleTemporaryFilesAreRemovedAndNothingElse) {
  // A process of this host that has ended.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string host = OwnHost();
  const std::string hex = "-0123456789abcdef";
  const std::string mine = "notePatz.tmp-" + host + "-" + std::to_string(getpid()) + hex;
  const std::string deadOwn = "notePatz.tmp-" + host + "-" + std::to_string(dead) + hex;
  const std::string otherHost = "hrmDet.bin.tmp-elsewhere-" + std::to_string(dead) + hex;
  const std::string otherHostOld = "cache.wav.tmp-elsewhere-1" + hex;
  const std::string oldFormat = "notePatz.tmp-123-0";
  const std::string oldFormatOld = "notePatz.tmp-124-1";
  const std::string userFile = "song.tmp-1.wav";
  const std::string userFileLike = "take.tmp-2-3.wav";
  for (const std::string& n : {mine, deadOwn, otherHost, otherHostOld, oldFormat, oldFormatOld, userFile, userFileLike})
    test::WriteFileText(n, "x");
  Age(otherHostOld, std::chrono::hours(25));
  Age(oldFormatOld, std::chrono::hours(25));
  Age(userFile, std::chrono::hours(100));
  Age(userFileLike, std::chrono::hours(100));
  fs::create_directory("folder.tmp-" + host + "-" + std::to_string(dead) + hex);

  // Three names go: deadOwn (this host, ended process), otherHostOld and oldFormatOld (both aged
  // 25 hours). The fresh other-host and old-format names stay, and so does this process's own
  // file. User files with ".tmp-" inside stay even at 100 hours, and so does the directory with a
  // matching name.
  EXPECT_EQ(RemoveStaleTempFiles(dir().string()), 3);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir())) left.insert(e.path().filename().string());
  const std::set<std::string> want = {mine, otherHost, oldFormat, userFile, userFileLike,
                                      "folder.tmp-" + host + "-" + std::to_string(dead) + hex};
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace tsc
