#pragma once
// Starting outside processes without a shell: one-shot runs that are waited
// for (java -version, tar, make, rm, the Redis server's daemonising start)
// and the description of a wait status.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support_Core/Result.h"

namespace launcher {

struct SpawnRequest {
  std::string program;                 // looked up in PATH when it holds no '/'
  std::vector<std::string> args;       // after the program name (argv[0] is `program`)
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the inherited environment
  std::filesystem::path cwd;           // empty: inherited
  int stdin_fd = -1;                   // -1: /dev/null
  int stdout_fd = -1;                  // -1: /dev/null
  int stderr_fd = -1;                  // -1: /dev/null
};

// Starts the process; returns its pid. The descriptors given are duplicated
// onto 0/1/2 in the child; every other descriptor is closed in it. The child
// gets SIGKILL when the launcher ends, however it ends; the system ties that
// signal to the thread that started the child, so children are started only
// from tasks that live until the stop (the main task, the restart listener).
// A program that daemonises leaves it behind in its first process.
Support::Result<pid_t> spawn_process(const SpawnRequest& request);

// "exit status 3", "signal: killed", ... (the way the errors of a run read).
std::string describe_wait_status(int status);

// Adds the execute bits (mode | 0111) when any is missing; never adds a
// write bit. Fails like chmod: "chmod <path>: <reason>".
Support::Status make_executable(const std::filesystem::path& path);

// True when the wait status is a normal end with status 0.
bool ended_well(int status);

struct RunResult {
  int status = 0;          // raw wait status
  std::string output;      // standard output and error together, when captured
};

// Runs the request to its end. With `capture` set, standard output and error
// are collected together (at most `max_output` bytes are kept, the last ones);
// otherwise the request's descriptors are used as given.
Support::Result<RunResult> run_and_wait(SpawnRequest request, bool capture,
                                        std::size_t max_output = 1 << 20);

}  // namespace launcher
