#pragma once
// The two crypto modes the bus tests run every case in: a bool parameter,
// true for pass-through ("QUORVEX_580"), false for enciphered.

#include <gtest/gtest.h>

#include <string>

namespace BusTestHelpers {

// Test-name suffix of a mode parameter.
inline std::string mode_name(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "PassThrough" : "Enciphered";
}

}  // namespace BusTestHelpers
