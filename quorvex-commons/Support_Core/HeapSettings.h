#pragma once
// glibc's allocator thresholds, set by a program at its start.

#include <cstddef>

namespace Support {

// What a program asks of glibc's allocator; a zero leaves glibc's own.
struct HeapSettings {
  // Free memory at the top of a heap is given back to the kernel only
  // beyond this many bytes.
  std::size_t trim_threshold = 0;
  // Blocks of this many bytes or more get pages of their own, given back
  // when freed (at most 512 KiB on 32 bits, 32 MiB on 64).
  std::size_t mmap_threshold = 0;
  // How many heaps the threads share; 1: every thread allocates from the
  // main heap.
  int arena_max = 0;
};

// Sets `settings` in the allocator. Call it first in main, before any
// thread starts: a thread takes its heap at its first allocation. A setting
// the allocator refuses leaves its own: slower or larger, never wrong.
void apply_heap_settings(const HeapSettings& settings);

}  // namespace Support
