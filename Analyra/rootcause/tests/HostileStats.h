#pragma once
// Statistics no type of a group may hold (a mean and a deviation of DTW
// distances, one row per channel), for the tests of every way statistics
// enter a group: the cloud's list, the synchronisation, the merge, the pull
// and the store's read. With any of them a type would claim cycles that
// sound statistics call unknown.

#include <string>
#include <vector>

#include "rootcause/fileIO/StatsBound.h"

namespace RootCauseTest {

struct HostileStats {
  const char* name;
  float mean, deviation;
  const char* says;  // the refusal's text
};

inline const std::vector<HostileStats> kHostileStats = {
    {"a deviation of 1e8", 0.5f, 1.0e8f, "Stats: a standard deviation beyond"},
    {"a mean of 1e9", 1.0e9f, 0.0f, "Stats: a mean beyond"},
    {"a deviation of 9e5, below the cell sentinel", 0.5f, 9.0e5f, "Stats: a standard deviation beyond"},
    {"mean and deviation of 1e9", 1.0e9f, 1.0e9f, "Stats: a mean beyond"},
    {"a deviation just past the bound", 0.5f, 125000.0f, "Stats: a standard deviation beyond"},
    {"a mean of -1e9", -1.0e9f, 0.25f, "Stats: a mean below 0"},
    {"a mean of -0.5", -0.5f, 0.25f, "Stats: a mean below 0"},
    {"a deviation of -0.1", 0.5f, -0.1f, "Stats: a standard deviation below 0"},
};

}  // namespace RootCauseTest
