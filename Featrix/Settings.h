#pragma once
// The part of the configuration that feature shaping works from, as plain
// records. The pure logic (windows, steps, cycles, feeds, recording) takes
// these, so it can be exercised without the configuration loader; the
// program fills them once at start from the library's configuration record.

#include <map>
#include <string>
#include <vector>

namespace Featrix {

// One entry of a channel's FE_order: the step's identifier and parameters.
struct FeatureStep {
  int FuncID = 0;
  std::vector<double> FuncParam;
};

struct ChannelSettings {
  std::string ChanName;
  int SensID = 0;
  std::string SensName;
  int SampleRate = 0;  // milliseconds
  int Group = 0;       // the GroupID the channel belongs to
  std::string InputLocation;
  std::vector<FeatureStep> FE_order;
};

// A health group as cycle cutting and recording see it.
struct GroupSettings {
  int GroupID = 0;
  bool Enabled = false;       // RootCause.Enabled
  std::string CycleTagType;   // "Non-Accumulative", "Accumulative" or anything else
  std::string CycleTagName;   // the message key of the cycle tag; empty: no tag
};

struct Settings {
  int AiFeedRate = 0;    // milliseconds
  int SplitCounter = 0;
  bool SendRaw = true;   // Outlane.SendRaw
  bool Record = false;   // General.Hidden_Featrix_Record
  std::vector<ChannelSettings> Channels;
  std::vector<GroupSettings> Health_groups;
  // GroupID -> GroupName of every health group, for the lines a user reads.
  std::map<int, std::string> GroupNames;
};

}  // namespace Featrix
