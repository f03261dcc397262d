#pragma once
// What every fuzz target needs: a property check that stops the run with a
// reason (libFuzzer then saves the input that broke it), and the comparison
// of two JSON documents that tells 0 from -0 and keeps integers apart from
// fractions.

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
