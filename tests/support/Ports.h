#pragma once
// Loopback ports for the servers the tests start.

namespace TestSupport {

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick for an
// ephemeral bind). Throws std::runtime_error when none can be had.
int free_port();

}  // namespace TestSupport
