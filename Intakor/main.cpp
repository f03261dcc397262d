// Intakor: takes sensor payloads from MQTT, a serial port or an outside Redis
// channel, and publishes one averaged reading message per feed period on
// the internal bus. It takes no switches.
#include "Intakor.h"

int main() { Intakor::run(); }
