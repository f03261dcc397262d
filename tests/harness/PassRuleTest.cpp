// Self-tests of the rule that judges every test case (qvx_add_tests in
// cmake/QvxHelpers.cmake). Each case here ends in a way that must count as a
// failure; the cases are registered with WILL_FAIL, so ctest reports them
// passed exactly when the rule judged them failed.

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// GoogleTest prints its pass line, then the process ends with status 1 (as
// after a fault found at exit): the status must fail the case.
TEST(PassRule, StatusAfterThePassLineFails) {
  std::atexit([] { std::_Exit(1); });
  SUCCEED();
}

// The process ends with status 0 in the middle of the case, before any pass
// line: the missing pass line must fail the case.
TEST(PassRule, EndInTheMiddleOfACaseFails) { std::exit(0); }

}  // namespace
