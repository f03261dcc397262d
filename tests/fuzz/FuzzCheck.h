#pragma once
// The property check of every fuzz target: it stops the run with a reason,
// and libFuzzer then saves the input that broke it.

#include <cstdio>
#include <cstdlib>

// Stops the process when `cond` is false: the fuzzer records the input.
#define QVX_FUZZ_CHECK(cond, what)                                                   \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::fflush(stderr);                                                           \
      __builtin_trap();                                                              \
    }                                                                                \
  } while (0)
