#include "tests/realtime/alloc_counter.h"

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_COUNTER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOC_COUNTER_SANITIZER 1
#endif
#endif

namespace {

// Initial-exec thread-local plain integers: reading them needs no allocation
// and no initialisation call, so the allocator entry points may touch them.
thread_local bool t_counting = false;
thread_local int64_t t_allocations = 0;
thread_local int64_t t_frees = 0;

inline void CountAllocation(const void* block) {
  if (t_counting && block) ++t_allocations;
}
inline void CountFree(const void* block) {
  if (t_counting && block) ++t_frees;
}

}  // namespace

#if defined(ALLOC_COUNTER_SANITIZER)

// The sanitizer's allocator calls these for every block it hands out or takes
// back, whichever library asked.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void MallocHook(const volatile void* block, size_t) { CountAllocation(const_cast<const void*>(block)); }
void FreeHook(const volatile void* block) { CountFree(const_cast<const void*>(block)); }
const int g_hooksInstalled = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
}  // namespace

const char* alloc_counter::Mechanism() {
  return g_hooksInstalled ? "sanitizer allocation hooks" : "sanitizer allocation hooks (not installed)";
}

#else

// The C library's own allocator under its second set of names.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

// The program's definitions of the C allocator, exported (the target links
// with ENABLE_EXPORTS) so that shared libraries bind to them. libstdc++'s
// operator new and delete call these too.
extern "C" {

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  CountAllocation(block);
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  CountAllocation(block);
  return block;
}

void* realloc(void* block, size_t size) {
  void* moved = __libc_realloc(block, size);
  // Growing, shrinking or moving a block may take the allocator's lock
  // just like a fresh allocation; realloc(p, 0) frees.
  if (block && size == 0) {
    CountFree(block);
  } else {
    CountAllocation(moved);
  }
  return moved;
}

void free(void* block) {
  CountFree(block);
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  CountAllocation(block);
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  CountAllocation(block);
  return block;
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  CountAllocation(block);
  *out = block;
  return 0;
}

}  // extern "C"

const char* alloc_counter::Mechanism() { return "interposed allocator"; }

#endif

void alloc_counter::Begin() {
  t_allocations = 0;
  t_frees = 0;
  t_counting = true;
}

alloc_counter::Counts alloc_counter::End() {
  t_counting = false;
  Counts c;
  c.allocations = t_allocations;
  c.frees = t_frees;
  return c;
}
