#pragma once
// The program's entry: start-up in order, the run-mode dispatch, the
// service with its shutdown listener, analytics task and Normara poller.

namespace Analyra {

// main.
int run(int argc, char** argv);

}  // namespace Analyra
