/*
 * Tests for the logging allocator. Each test runs in its own temporary working directory, where
 * the log file kAllocLogName is written. The allocator state is reset before and after every test.
 * The tests read the log back line by line and check the exact text of alloc and free lines, the
 * slot numbers, the running totals, and AllocLogOutstanding, including failed, foreign and
 * concurrent allocations.
 */
#include "analyzer/core/alloc_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_util.h"

namespace tsc {
namespace {

// Reads the log from the current directory; a missing log yields no lines.
std::vector<std::string> LogLines() {
  std::ifstream in(kAllocLogName);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uppercase hex with no prefix and no leading zeros, the same form the log lines expect for
// addresses.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

class AllocLogTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The temporary directory must be current before the reset, so any log the allocator touches
    // lands inside it.
    TempDirTest::SetUp();
    AllocLogResetForTest();
  }
  void TearDown() override {
    // Resetting before the directory is removed clears the allocator while its folder still
    // exists.
    AllocLogResetForTest();
    TempDirTest::TearDown();
  }
};

TEST_F(AllocLogTest, LogsRunningTotalsAndRemainder) {
  void* a = LoggedAlloc(0x100);
  void* b = LoggedAlloc(0x10);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(AllocLogOutstanding(), 0x110u);
  LoggedFree(b);
  LoggedFree(a);

  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  // Sizes appear in hex: 0x100 is logged as "100". The total runs 0+100=100, then 100+10=110.
  EXPECT_EQ(lines[0], "alloc  100 bytez = " + Hex(a) + " [0] all 0+100=100");
  EXPECT_EQ(lines[1], "alloc  10 bytez = " + Hex(b) + " [1] all 100+10=110");
  EXPECT_EQ(lines[2], "free  10 bytez @ " + Hex(b) + " [1] remainz 100");
  EXPECT_EQ(lines[3], "free  100 bytez @ " + Hex(a) + " [0] remainz 0");
  EXPECT_EQ(AllocLogOutstanding(), 0u);
}

TEST_F(AllocLogTest, ReusesTheLowestFreeSlot) {
  void* a = LoggedAlloc(1);
  void* b = LoggedAlloc(2);
  void* c = LoggedAlloc(3);
  LoggedFree(a);
  LoggedFree(b);
  void* d = LoggedAlloc(4);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 6u);
  // Freeing slots 0 and 1 makes slot 0 the lowest free one for d. Only c's 3 bytes are
  // outstanding, so the total reads 3+4=7. Three allocs and two frees precede it, making six
  // lines.
  EXPECT_EQ(lines[5], "alloc  4 bytez = " + Hex(d) + " [0] all 3+4=7");
  LoggedFree(c);
  LoggedFree(d);
}

TEST_F(AllocLogTest, FreshLogOverwritesTheOldOne) {
  // The three old lines must be gone, leaving only this run's two lines.
  test::WriteFileText(kAllocLogName, "old run\nold run\nold run\n");
  void* a = LoggedAlloc(0x20);
  LoggedFree(a);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("alloc  20 bytez", 0), 0u);
}

TEST_F(AllocLogTest, ForeignBlockIsFreedWithRemainderOnly) {
  void* kept = LoggedAlloc(0x40);
  void* foreign = std::malloc(16);
  // A block not obtained from LoggedAlloc gives a single line holding only the remainder, 0x40
  // from kept.
  LoggedFree(foreign);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], " remainz 40");
  LoggedFree(kept);
}

TEST_F(AllocLogTest, WorksWithoutALogFile) {
  // A directory with the log's name makes the file unopenable, yet allocation and counting must
  // still work.
  std::filesystem::create_directory(kAllocLogName);  // the log cannot be created
  void* a = LoggedAlloc(64);
  ASSERT_NE(a, nullptr);
  // Writing the last byte checks that the full 64 bytes are usable.
  static_cast<char*>(a)[63] = 1;
  EXPECT_EQ(AllocLogOutstanding(), 64u);
  LoggedFree(a);
  EXPECT_EQ(AllocLogOutstanding(), 0u);
}

// A heap failure returns null and logs it, but the size it asked for must not
// linger in the totals of later lines.
TEST_F(AllocLogTest, HeapFailureDoesNotCountInTotals) {
  const size_t impossible = SIZE_MAX / 2;
  EXPECT_EQ(LoggedAlloc(impossible), nullptr);
  void* a = LoggedAlloc(0x10);
  ASSERT_NE(a, nullptr);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The failed request is logged with address 0 in slot 0. The next allocation reuses slot 0 and
  // its total starts from 0.
  EXPECT_NE(lines[0].find(" = 0 [0]"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "alloc  10 bytez = " + Hex(a) + " [0] all 0+10=10");
  LoggedFree(a);
  EXPECT_EQ(AllocLogOutstanding(), 0u);
}

TEST_F(AllocLogTest, FullTableReturnsNullWithoutLogging) {
  std::vector<void*> blocks(kAllocLogSlots);
  for (void*& b : blocks) {
    b = LoggedAlloc(1);
    ASSERT_NE(b, nullptr);
  }
  // With every slot taken, one more request fails and adds no line, so the count stays at
  // kAllocLogSlots.
  EXPECT_EQ(LoggedAlloc(1), nullptr);
  EXPECT_EQ(LogLines().size(), static_cast<size_t>(kAllocLogSlots));
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) LoggedFree(*it);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u * kAllocLogSlots);
  // Freed in reverse order, blocks[0] goes last, in slot 0, leaving 0.
  EXPECT_EQ(lines.back(), "free  1 bytez @ " + Hex(blocks[0]) + " [0] remainz 0");
}

// Two threads allocating and releasing at once: every line stays whole and the
// totals come back to zero.
TEST_F(AllocLogTest, TwoThreadsAtOnce) {
  constexpr int kRounds = 2000;
  auto worker = [](size_t size) {
    for (int i = 0; i < kRounds; ++i) {
      void* p = LoggedAlloc(size);
      ASSERT_NE(p, nullptr);
      static_cast<char*>(p)[0] = 1;
      LoggedFree(p);
    }
  };
  std::thread t1(worker, 0x30);
  std::thread t2(worker, 0x50);
  t1.join();
  t2.join();
  EXPECT_EQ(AllocLogOutstanding(), 0u);

  const std::vector<std::string> lines = LogLines();
  // Two threads times kRounds rounds times one alloc line and one free line each gives 4 * kRounds
  // lines.
  ASSERT_EQ(lines.size(), 4u * kRounds);
  // Each line is one whole alloc line or one whole free + remainder line, with
  // totals that only ever see the two block sizes.
  for (const std::string& line : lines) {
    unsigned long size = 0, addr = 0, slot = 0, before = 0, size2 = 0, after = 0;
    char tail = 0;
    // The trailing %c only matches if text follows the total. A result of exactly 6 means the line
    // ended right after it; anything else is checked as a free line, which must scan exactly 4
    // fields.
    if (std::sscanf(line.c_str(), "alloc  %lX bytez = %lX [%lX] all %lX+%lx=%lX%c", &size, &addr, &slot,
                    &before, &size2, &after, &tail) == 6) {
      ASSERT_TRUE(size == 0x30 || size == 0x50) << line;
      // Each thread frees before allocating again, so at most the other thread's block is
      // outstanding beforehand.
      ASSERT_TRUE(before == 0 || before == 0x30 || before == 0x50) << line;
      ASSERT_EQ(size2, size) << line;
      ASSERT_EQ(after, before + size) << line;
      // At most two blocks are live at once, and the lowest free slot is reused, so only slots 0
      // and 1 appear.
      ASSERT_LE(slot, 1u) << line;
    } else {
      ASSERT_EQ(std::sscanf(line.c_str(), "free  %lX bytez @ %lX [%lX] remainz %lX%c", &size, &addr, &slot,
                            &after, &tail),
                4)
          << line;
      ASSERT_TRUE(size == 0x30 || size == 0x50) << line;
      ASSERT_TRUE(after == 0 || after == 0x30 || after == 0x50) << line;
      ASSERT_LE(slot, 1u) << line;
    }
  }
}

}  // namespace
}  // namespace tsc
