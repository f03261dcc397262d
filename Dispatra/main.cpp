#include <cstddef>

#include "Program.h"
#include "Support_Core/HeapSettings.h"

namespace {

// The heap is kept between passes. Every sync pass builds and frees its
// records and its message (a quarter of a megabyte at 500 channels); with
// glibc's own thresholds each pass gave the pages back to the kernel and
// faulted them in anew on the next, at a cost of a tenth of the program's
// CPU at 50 channels and more above.
//
// Free memory at the top of a heap is returned to the kernel only beyond
// this: twice the largest message the program publishes (its text and the
// enciphered copy of one pass). It costs no memory the program has not used
// at its peak.
constexpr std::size_t kHeapTrimThreshold = 2u * 1024u * 1024u;
// Blocks of this size or more get pages of their own, given back when
// freed. The largest value 32-bit glibc accepts (half its 1 MiB heap size),
// which is also where it moves the threshold by itself; above every
// message of up to 500 channels.
constexpr std::size_t kMmapThreshold = 512u * 1024u;
// One heap for every thread. glibc gives threads heaps of their own (up to
// eight per core), and each would keep its own free memory up to the trim
// threshold; the program's threads mostly wait, so sharing one heap cost no
// CPU measurable on the road, and the heap's pages are held once (side by
// side on the road at 50 and 500 channels: bench/README.md).
constexpr int kArenaMax = 1;

void keep_the_heap() {
  Support::apply_heap_settings({kHeapTrimThreshold, kMmapThreshold, kArenaMax});
}

}  // namespace

int main(int argc, char** argv) {
  keep_the_heap();
  return Dispatra::run(argc, argv);
}
