// Counts heap calls (malloc, calloc, realloc, the aligned allocators, free,
// and operator new / delete, which reach them) made by the calling thread
// between Begin and End, including calls from libraries loaded with dlopen.
//
// Plain builds interpose the allocator entry points in the test program: the
// program's definitions come first in the dynamic symbol lookup, so every
// library, also one loaded later, calls them. AddressSanitizer builds own the
// allocator; there the sanitizer's allocation hooks count instead.
//
// Usage:
//   alloc_counter::Begin();
//   RunTheAudioCallback();        // no gtest assertion in here: it may allocate
//   const alloc_counter::Counts c = alloc_counter::End();
//   EXPECT_EQ(c.allocations, 0);
#pragma once

#include <cstdint>

namespace alloc_counter {

struct Counts {
  int64_t allocations = 0;  // blocks handed out (a realloc counts once)
  int64_t frees = 0;        // blocks given back (free of null is not counted)
};

// Starts counting on the calling thread from zero. Other threads are never
// counted.
void Begin();
// Stops counting on the calling thread and returns what it saw.
Counts End();
// Which mechanism counts in this build ("interposed allocator" or
// "sanitizer allocation hooks"), for test messages.
const char* Mechanism();

}  // namespace alloc_counter
