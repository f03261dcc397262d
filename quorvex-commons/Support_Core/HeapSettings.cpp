#include "HeapSettings.h"

#include <malloc.h>

#include <climits>

namespace Support {

namespace heap_settings {
namespace {

// mallopt takes an int; a size beyond it is refused here as glibc would.
void set_size(int option, std::size_t bytes) {
  if (bytes == 0 || bytes > static_cast<std::size_t>(INT_MAX)) return;
  (void)mallopt(option, static_cast<int>(bytes));
}

}  // namespace
}  // namespace heap_settings

void apply_heap_settings(const HeapSettings& settings) {
  heap_settings::set_size(M_TRIM_THRESHOLD, settings.trim_threshold);
  heap_settings::set_size(M_MMAP_THRESHOLD, settings.mmap_threshold);
  if (settings.arena_max > 0) (void)mallopt(M_ARENA_MAX, settings.arena_max);
}

}  // namespace Support
