#pragma once
// Fault detection over windows of band messages. Per band message and per
// group, the channels outside their band by at least a share of the band's
// width are counted; a window of three cycles of SplitCounter rows each keeps
// the counts. A fault alert goes out when the faulty share of the newest rows
// reaches a threshold, a back-to-normal record once the group is at least
// 98 % normal again. Normal mode examines every channel, priority mode only
// the configured priority channels.
//
// The fault flag is kept per group: one group's recovery says nothing about
// another group still in fault.
//
// Only what a message shows is judged. A band of zero width (the first bands
// of every run, before the engine has error statistics) tells nothing about
// its reading: it is neither faulty nor normal. The share is taken over the
// channels judged, so a channel missing from the message (a stale feed) or
// with a zero-width band counts neither way; a group whose row judges no
// channel adds no row and gets no record for that message, and a group
// absent from the message is not touched at all.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "AlertIds.h"
#include "ChannelIndex.h"
#include "Configuration_Core/Configuration.h"
#include "Notes.h"
#include "Readers.h"
#include "Records.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// {share of faulty readings (%) that raises an alert, deviation (% of the
// band width) from which a reading is faulty, window length in cycles}.
struct FaultDetectionSettings {
  float ChannelPercentage = 0;
  float WidthDifference = 0;
  float NumberOfCycles = 0;
};

inline constexpr FaultDetectionSettings FaultDetectionMore{5.0f, 1.0f, 0.5f};
inline constexpr FaultDetectionSettings FaultDetectionModerate{12.5f, 25.0f, 0.75f};
inline constexpr FaultDetectionSettings FaultDetectionLess{20.0f, 50.0f, 1.0f};

struct SeverityStruct {
  float Low, Medium, High, Critical;
};
inline constexpr SeverityStruct SeverityThresholdChart{20.0f, 35.0f, 50.0f, 70.0f};

inline constexpr int NubmerOfNormalCycles = 3;

inline constexpr const char* kFeedListEmpty = "feed list empty";

// The fault table of one alert holds the newest rows of the walk that fit
// in this many bytes; a wide window of many faulty channels would otherwise
// make an alert of megabytes.
inline constexpr std::size_t kMaxFaultTableBytes = 64u * 1024u;

struct RowDetails {
  std::chrono::system_clock::time_point Timestamp;
  std::string ChannelName;
  float UpperBound = 0;
  float CurrentValue = 0;
  float LowerBound = 0;
  float DeviationPercentage = 0;
};

struct Row {
  int TotalFaultChannels = 0;
  std::vector<Dispatra::RowDetails> RowDetails;
  int JudgedChannels = 0;  // the points this row adds to the share
};

struct Cycle {
  int ID = 0;
  std::vector<Row> Rows;
  int MaxRows = 0;
};

struct CycleSystem {
  std::vector<Cycle> Cycles;  // oldest first
  int MaxCycles = NubmerOfNormalCycles;
  int CurrentCycle = 0;  // 1-based position of the cycle being filled; 0 before the first row
  int MaxRows = 0;
  int TotalChannelsInEachRow = 0;
};

// "more" -> FaultDetectionMore, "moderate" -> FaultDetectionModerate, any
// other word -> FaultDetectionLess; case is ignored.
FaultDetectionSettings sensitivity_for(const std::string& word);

// Rows the window walk takes beyond the newest: trunc(MaxRows x cycles) in
// single precision. The walk takes this many + 1 rows.
int walk_limit(int max_rows, float cycles);

// Appends a row that judged `judged` channels, starting a new cycle (and
// dropping the oldest of a full window) when the current one is full.
void AddRow(CycleSystem& window, int fault_count, std::vector<RowDetails> details, int judged);
// The same for a row that judged every channel the window counts.
void AddRow(CycleSystem& window, int fault_count, std::vector<RowDetails> details);
// Faulty share (%) of the rows of the walk: the faults over the channels
// the rows judged, in single precision; 0 when the walk takes nothing.
float getPercentageOfFaultInCycle(const CycleSystem& window, float cycles);
// The fault rows of the walk, newest first.
std::vector<RowDetails> getAbnormalInstancesInCycle(const CycleSystem& window, float cycles);
// The fault table as JSON text: the rows in the order given, as many as fit
// in `max_bytes`; "" when a value has no JSON form. `*cut` (when given)
// receives the number of rows left out.
std::string generateFaultJsonText(const std::vector<RowDetails>& rows,
                                  std::size_t max_bytes = kMaxFaultTableBytes,
                                  std::size_t* cut = nullptr);
// [20,35) "low", [35,50) "medium", [50,70) "high", >= 70 "critical", else "info".
std::string fault_severity(float percent);
// Deviation of R from the band [L, U] in % of its width, in single precision.
float band_deviation(float U, float R, float L);
// Whether a band says anything of its reading: not when it has zero width.
bool judged_band(const ChannelAiOutput& band);

class FaultDetector {
 public:
  enum class Mode { Normal, Priority };

  // Builds the windows from `config` for `mode` (the config must outlive
  // the detector). `ids` is the registry shared with the health alerts.
  FaultDetector(const Configuration::ConfigStruct& config, Mode mode, std::string device_id,
                Type& ids, const Support::Clock& clock);

  // One detection step: the async envelope of the alerts and back-to-normal
  // records this message brings, or the error "feed list empty". Warnings
  // (unknown channel, group without a window) go to `notes`, a few named
  // and the rest counted. The envelope stays within `max_bytes` encoded:
  // a group whose records would not fit gets none and keeps its alert state
  // (noted).
  Support::Result<MQTTMsg<asyncMsg>> normalFaultDetectionLogic(const Cognira& bands, Notes& notes);
  Support::Result<MQTTMsg<asyncMsg>> priorityFaultDetection(const Cognira& bands, Notes& notes);
  // The step of the detector's mode.
  Support::Result<MQTTMsg<asyncMsg>> detect(const Cognira& bands, Notes& notes,
                                            std::size_t max_bytes = kMaxPublishedBytes);
  // The same with the channels of `bands` already looked up: `entries` is
  // what channels() resolved for `bands`.
  Support::Result<MQTTMsg<asyncMsg>> detect(const Cognira& bands, const BandEntries& entries,
                                            Notes& notes,
                                            std::size_t max_bytes = kMaxPublishedBytes);

  // The configuration's channels by name, built with the detector.
  const ChannelIndex& channels() const { return channels_; }

  Mode mode() const { return mode_; }
  const FaultDetectionSettings& settings() const { return UserSelectedSensitivity; }
  // The window of a group id text, or nullptr.
  const CycleSystem* window(const std::string& group_id) const;
  bool in_fault(const std::string& group_id) const;

 private:
  void InitializeNormalFaultDetectionLogic();
  void InitializePriorityFaultDetectionLogic();
  void build_windows(bool priority);
  bool is_priority_channel(const std::string& name) const;
  Support::Result<MQTTMsg<asyncMsg>> step(const Cognira& bands, bool priority, Notes& notes,
                                          std::size_t max_bytes);
  Support::Result<MQTTMsg<asyncMsg>> step(const Cognira& bands, const BandEntries& entries,
                                          bool priority, Notes& notes, std::size_t max_bytes);

  const Configuration::ConfigStruct& config_;
  Mode mode_;
  std::string device_id_;
  Type& ids_;
  const Support::Clock& clock_;
  ChannelIndex channels_;
  FaultDetectionSettings UserSelectedSensitivity;
  std::map<std::string, CycleSystem> GroupCycleSystems;
  std::map<std::string, bool> DeviceInFault;  // per group id text
};

// The GroupName of the first health group with that id; "" when none.
std::string group_name_of(const Configuration::ConfigStruct& config, std::int64_t group_id);
// A group id text read as a whole decimal 32-bit integer; 0 when it is not one.
std::int64_t group_number(const std::string& text);

// The bytes the fault windows of `config` can hold at most (every channel
// of every row faulty), for the start-up check of SplitCounter.
std::size_t fault_window_bytes(const Configuration::ConfigStruct& config, bool priority);

inline constexpr const char* kUnknownChannel =
    "Channel name not found in configuration file. Received by Cognira Channel Name: ";

}  // namespace Dispatra
