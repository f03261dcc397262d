#include "Program.h"
#include "Support_Core/HeapSettings.h"

int main(int argc, char** argv) {
  // One heap for every thread: glibc would give the listener, the analytics
  // and the root-cause tasks a heap each, each holding the pages it ever
  // touched; they mostly wait, so sharing one costs nothing measurable
  // (bench/README.md, "The APM road", private memory).
  Support::apply_heap_settings({.arena_max = 1});
  return Analyra::run(argc, argv);
}
