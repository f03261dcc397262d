// Intakor: takes sensor payloads from MQTT, a serial port or an outside Redis
// channel, and publishes one averaged reading message per feed period on
// the internal bus. It takes no switches but -h.
#include <cstdio>

#include "Intakor.h"
#include "Support_Core/HeapSettings.h"

int main(int argc, char** argv) {
  // One heap for every thread: glibc would give each of the importer's,
  // the road's and the MQTT client's threads a heap of its own, each
  // holding the pages it ever touched; their work is light enough to share
  // one (bench/README.md, "The APM road", private memory).
  Support::apply_heap_settings({.arena_max = 1});
  if (Intakor::help_requested(argc, argv)) {
    std::fputs(Intakor::usage(argc > 0 && argv[0] ? argv[0] : "Intakor").c_str(), stderr);
    return 0;
  }
  Intakor::run();
}
