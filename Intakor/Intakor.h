#pragma once
// The intake program: start-up, importer selection, and the tasks that run
// for the rest of the process's life.

#include <string>

namespace Intakor {

// True when an argument asks for the usage text (-h, -help, --h, --help).
// The program takes no switches: every other argument is ignored.
bool help_requested(int argc, const char* const* argv);

// The usage text: the one switch, and where the program takes its settings
// from instead.
std::string usage(const std::string& program);

// Runs the program from the agent root (the working directory holding
// config/ and data/). Never returns: the publisher runs on the calling task
// until the process is killed. Its own ends: importer type "off" (status 0),
// an unsupported type, one that names no source, a feed period below 1 ms,
// or an MQTT broker address the client library refuses (status 1).
[[noreturn]] void run();

}  // namespace Intakor
