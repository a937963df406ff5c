/*
 * Records each block that LoggedAlloc hands out in a fixed table of slots, with a map from block
 * address to slot, and writes each allocation and release with running totals to the log file. All
 * four routines take the one mutex of the single AllocLog, so the table, map, total and file
 * change together. The first LoggedAlloc of the process, or the first after AllocLogResetForTest,
 * clears the table and opens the file.
 */
#include "analyzer/core/alloc_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace tsc {
namespace {

struct AllocSlot {
  void* block;  // null: free
  size_t size;
};

struct AllocLog {
  std::mutex lock;
  bool started = false;                   // first allocation of the process seen
  FILE* file = nullptr;                   // null when the log could not be created
  size_t total = 0;                       // sum of the sizes of all slots
  int lowestFree = 0;                     // no free slot below this index
  std::unordered_map<void*, int> slotOf;  // live block -> slot
  AllocSlot slots[kAllocLogSlots] = {};

  void Clear() {
    for (AllocSlot& s : slots) s = AllocSlot{};
    total = 0;
    lowestFree = 0;
    slotOf.clear();
  }
};

AllocLog& Log() {
  // Allocated once and never deleted, so calls made while other statics are being destroyed still
  // find it.
  static AllocLog* log = new AllocLog();  // lives for the process
  return *log;
}

unsigned long Hex(size_t v) { return static_cast<unsigned long>(v); }
unsigned long Hex(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

void* LoggedAlloc(size_t size) {
  AllocLog& log = Log();
  std::lock_guard<std::mutex> guard(log.lock);
  if (!log.started) {
    log.started = true;
    log.Clear();
    log.file = std::fopen(kAllocLogName, "w");
  }
  int slot = -1;
  // First-fit search for a free slot at or above lowestFree; e.g. with slots 0 and 1 live and
  // lowestFree 2, the scan starts at 2.
  for (int i = log.lowestFree; i < kAllocLogSlots; ++i) {
    if (!log.slots[i].block) {
      slot = i;
      break;
    }
  }
  // With no free slot, lowestFree becomes kAllocLogSlots, so later scans do nothing until a free
  // lowers it.
  log.lowestFree = slot < 0 ? kAllocLogSlots : slot;
  if (slot < 0) return nullptr;

  // Total before this block, for the log line's before + size = after.
  const size_t outstanding = log.total;
  void* block = std::malloc(size);
  // A failed allocation leaves its slot free and empty, so it never counts in
  // later totals.
  if (block) {
    log.slots[slot] = AllocSlot{block, size};
    log.total += size;
    log.slotOf[block] = slot;
  }
  if (log.file) {
    std::fprintf(log.file, "alloc  %lX bytez = %lX [%lX] all %lX+%lx=%lX\n", Hex(size), Hex(block),
                 static_cast<unsigned long>(slot), Hex(outstanding), Hex(size), Hex(outstanding + size));
    std::fflush(log.file);
  }
  return block;
}

void LoggedFree(void* block) {
  if (!block) return;
  AllocLog& log = Log();
  std::lock_guard<std::mutex> guard(log.lock);
  const auto found = log.slotOf.find(block);
  const int slot = found == log.slotOf.end() ? -1 : found->second;
  if (slot >= 0) {
    log.slotOf.erase(found);
    // Keeps the invariant that no free slot lies below lowestFree.
    if (slot < log.lowestFree) log.lowestFree = slot;
    AllocSlot& s = log.slots[slot];
    // Written without a newline; the remainder written after the free completes the line, and for
    // a block not in the table it forms the line alone.
    if (log.file)
      std::fprintf(log.file, "free  %lX bytez @ %lX [%lX]", Hex(s.size), Hex(block),
                   static_cast<unsigned long>(slot));
    log.total -= s.size;
    s = AllocSlot{};
  }
  std::free(block);
  if (log.file) {
    std::fprintf(log.file, " remainz %lX\n", Hex(log.total));
    std::fflush(log.file);
  }
}

size_t AllocLogOutstanding() {
  AllocLog& log = Log();
  std::lock_guard<std::mutex> guard(log.lock);
  return log.total;
}

void AllocLogResetForTest() {
  AllocLog& log = Log();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.file) std::fclose(log.file);
  log.file = nullptr;
  log.started = false;
  log.Clear();
}

}  // namespace tsc
