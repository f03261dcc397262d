#pragma once
// Ending the process uniformly: flush every registered sink (the logs), then
// standard output and standard error, then _Exit. No destructors run, so
// live tasks cannot trip over torn-down state.

#include <functional>
#include <string_view>

namespace Support {

// Registers a function run (in registration order) before any exit through
// this header. Returns an id for unregistering. When several threads exit
// at once, the hooks run on one of them at a time, and each waits for the
// run before it; a hook must not register or unregister hooks. A hook that
// exits skips the hooks after it.
int register_flush_hook(std::function<void()> hook);
void unregister_flush_hook(int id);

// Runs the flush hooks and flushes the standard streams.
void flush_all();

// Writes `message` (plus a newline when missing) to standard error, flushes
// everything and ends the process with `status`.
[[noreturn]] void exit_with_message(int status, std::string_view message);

// Flushes everything and ends the process with `status`.
[[noreturn]] void exit_now(int status);

}  // namespace Support
