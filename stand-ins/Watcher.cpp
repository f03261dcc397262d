// Stand-in for the watchdog lib/Watcher, an outside program the launcher
// starts and watches: its death stops the agent. This stand-in does only
// that part: it stays alive until it is killed. It takes whatever arguments
// it is given and ignores them.

#include <unistd.h>

int main() {
  for (;;) pause();
}
