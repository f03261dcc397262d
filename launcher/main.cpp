// The agent's entry program: see Launcher.h.
#include "Launcher.h"
#include "Support_Core/Exit.h"

int main(int argc, char** argv) {
  launcher::Launcher launcher;
  // Only with -debug does run() return; the tasks still running are not
  // joined (the signal task waits for signals for the life of the process).
  Support::exit_now(launcher.run(argc, argv));
}
