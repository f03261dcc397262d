#pragma once
// The two-decimal text of the output program's console lines, alert texts
// and sensor evaluations.

#include <cstdio>
#include <string>

namespace Dispatra {

// "%.2f" of `v`, whole for every double (the largest has 309 digits before
// the point); "nan" and "inf" as printf writes them.
inline std::string two_decimals(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace Dispatra
