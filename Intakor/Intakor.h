#pragma once
// The intake program: start-up, importer selection, and the tasks that run
// for the rest of the process's life.

namespace Intakor {

// Runs the program from the agent root (the working directory holding
// config/ and data/). Never returns: the publisher runs on the calling task
// until the process is killed. Its own ends: importer type "off" (status 0),
// an unsupported type, one that names no source, or an MQTT broker address
// the client library refuses (status 1).
[[noreturn]] void run();

}  // namespace Intakor
