// Allocation log: every large block of the analyzer is taken and given back
// here. A table of 65536 live blocks is kept, and each allocation and release
// is written with running totals to "mallocLog.txt", created in the current
// directory at the first allocation of the process and kept open.
//
// Thread contract: callable from any thread except an audio callback; each
// routine takes one internal lock and may do file I/O and heap calls.
#pragma once

#include <cstddef>

namespace tsc {

constexpr int kAllocLogSlots = 65536;
constexpr const char* kAllocLogName = "mallocLog.txt";

// Allocates size bytes from the heap and records the block. Null when the slot
// table is full (nothing logged) or the heap fails.
void* LoggedAlloc(size_t size);

// Releases a block from LoggedAlloc (or from the general heap; such a block is
// freed directly and only the remainder is logged). Null is ignored.
void LoggedFree(void* block);

// Sum of the sizes of all slots, as written in the log's totals.
size_t AllocLogOutstanding();

// Tests only: closes the log and clears the table, so that the next
// allocation starts a fresh "mallocLog.txt" in the then-current directory.
// Blocks still live are forgotten, not freed.
void AllocLogResetForTest();

}  // namespace tsc
