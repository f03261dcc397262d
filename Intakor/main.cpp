// Intakor: takes sensor payloads from MQTT, a serial port or an outside Redis
// channel, and publishes one averaged reading message per feed period on
// the internal bus. It takes no switches but -h.
#include <cstdio>

#include "Intakor.h"

int main(int argc, char** argv) {
  if (Intakor::help_requested(argc, argv)) {
    std::fputs(Intakor::usage(argc > 0 && argv[0] ? argv[0] : "Intakor").c_str(), stderr);
    return 0;
  }
  Intakor::run();
}
