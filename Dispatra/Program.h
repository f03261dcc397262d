#pragma once
// The running output program: start-up in order, the signal handler, the
// shutdown listener and the tasks of the chosen use case.

namespace Dispatra {

// The program's entry (main). Never returns: the process ends on SIGINT or
// SIGTERM (status 0), on "Terminate" (status 2) or on a start-up failure.
int run(int argc, char** argv);

}  // namespace Dispatra
