/*
 * Turns the configuration file into the engine's settings and decides whether they can be run.
 * Reading does not fail outright: a missing, oversized or malformed file still yields settings,
 * with the problems collected as text because the log is not open yet. The caller prints those
 * lines later, applies the redis switch to the channels, and then asks for validation. Validation
 * stops at the first broken rule and returns its message.
 */
#include "Startup.h"

#include <sys/stat.h>

#include <cfloat>
#include <map>
#include <set>

#include "Configuration_Core/Configuration.h"
#include "Logging_Core/OutsideText.h"
#include "Training.h"

namespace Cognira {

namespace startup {
namespace {

// stat follows symbolic links, so a link to a directory counts; a failed stat counts as no
// directory.
bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

Settings from_record(const Configuration::ConfigStruct& config) {
  Settings s;
  s.InitialPeriodSecs = config.AI_general.InitialPeriodSecs;
  s.SplitCounter = config.AI_general.SplitCounter;
  s.TrainingSecs = config.AI_general.TrainingSecs;
  s.AiFeedRate = config.AI_general.AiFeedRate;
  s.StalePeriods = config.AI_general.StalePeriods;
  s.BoundsLimit = config.AI_general.BoundsLimit;
  s.SendRaw = config.Outlane.SendRaw;
  for (const auto& c : config.Channels) {
    // Filled by position, so the order must match the members of ChannelSettings. Swapping two
    // neighbours of the same type, such as the two locations or the two gains, would still
    // compile.
    s.Channels.push_back({c.ChanName, c.Group, c.InputLocation, c.AILocation, c.MeanCalGain,
                          c.StdCalGain, c.SigmaWarn, c.SigmaAlert});
  }
  return s;
}

}  // namespace
}  // namespace startup

// Must run before the command line is read, otherwise these two switches are not in the table yet.
void register_switches(SafeRedis::SwitchTable& table) {
  table.add_bool(kSwitchTrain, false, "Used to initiate training mode");
  table.add_string(kSwitchRedis, kDefaultRedis,
                   "Optional Flag for reassigning the default redis location");
}

ConfigRead settings_from_json(const std::string& text) {
  ConfigRead out;
  Configuration::ConfigStruct record;
  // Set ahead of decoding, because setting it afterwards would overwrite a false given in the
  // text.
  record.Outlane.SendRaw = true;
  auto decoded = Configuration::decode_json(text, record);
  if (!decoded) {
    out.errors.push_back("config Parsing " + decoded.error().text);
  } else {
    // Decoding can succeed and still report issues; each becomes one error line, and the settings
    // are used all the same.
    for (const auto& issue : decoded.value()) {
      out.errors.push_back("config Parsing " + issue.path + ": " + issue.message);
    }
  }
  // Runs after a failed decode too, so the caller gets settings built from whatever the record
  // then holds.
  out.settings = startup::from_record(record);
  return out;
}

ConfigRead readJson() {
  // Only the directory is tested, not the file: when "config/" exists without a config.json, the
  // open below fails and the parent's directory is not tried.
  const std::string path =
      startup::is_directory("config/") ? "config/config.json" : std::string("..//config/") + "config.json";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // An empty object goes through the same decoding, so the fallback settings come from the same
    // path as real ones. The open error is put in front of any lines that decoding adds.
    ConfigRead out = settings_from_json("{}");
    out.errors.insert(out.errors.begin(), "config reading open " + path + ": failed");
    return out;
  }
  // The configuration is small; a file beyond this is not one.
  constexpr std::size_t kMaxConfigBytes = 16u * 1024u * 1024u;
  std::string text;
  char buf[64 * 1024];
  std::size_t n;
  bool too_big = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Tested before appending, so the text never grows past the bound. A file of exactly 16 MB
    // passes as 256 full blocks; one more byte makes the next read trip it.
    if (text.size() + n > kMaxConfigBytes) {
      too_big = true;
      break;
    }
    text.append(buf, n);
  }
  // Must be asked before fclose, after which the stream may no longer be used. fread returns 0
  // both at the end of the file and on an error, and this tells them apart.
  bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (too_big) {
    ConfigRead out = settings_from_json("{}");
    out.errors.insert(out.errors.begin(), "config reading " + path + ": larger than 16 MB");
    return out;
  }
  // After a read error the part already read is still decoded, and the read error is listed first.
  ConfigRead out = settings_from_json(text);
  if (read_error) out.errors.insert(out.errors.begin(), "config reading " + path + ": read error");
  return out;
}

// Changes the channels of the given settings in place, so it belongs before validation and before
// anything copies them.
Support::Status updateRedisConfg(const std::string& redis_flag, Settings& settings) {
  return SafeRedis::apply_redis_flag(redis_flag, settings.Channels);
}

Support::Status validate_settings(const Settings& s, bool security) {
  // This lower bound also protects the size estimate below, where SplitCounter is cast to an
  // unsigned type and a negative value would turn into a huge one.
  if (s.SplitCounter < 1) {
    return Support::Error::failure("AI_general.SplitCounter must be at least 1 (it is " +
                                   std::to_string(s.SplitCounter) + ")");
  }
  if (s.TrainingSecs < 0) {
    return Support::Error::failure("AI_general.TrainingSecs must not be negative (it is " +
                                   std::to_string(s.TrainingSecs) + ")");
  }
  if (s.AiFeedRate < 1) {
    return Support::Error::failure("AI_general.AiFeedRate must be at least 1 millisecond (it is " +
                                   std::to_string(s.AiFeedRate) + ")");
  }
  if (s.StalePeriods < 1) {
    return Support::Error::failure("AI_general.StalePeriods must be at least 1 (it is " +
                                   std::to_string(s.StalePeriods) + ")");
  }
  // The matrices grow with the square of a group's window: the channels of
  // the group times SplitCounter.
  std::map<int, std::uint64_t> members;
  if (security) {
    // In security mode the group sizes are fixed at 14 and 6 channels, and the configured channel
    // list plays no part in the estimate.
    members = {{1, 14}, {2, 6}};
  } else {
    // A group seen for the first time starts at 0, so channels in groups 1, 1 and 2 give the
    // counts 2 and 1.
    for (const auto& c : s.Channels) ++members[c.Group];
  }
  std::uint64_t bytes = 0;
  for (const auto& [group, count] : members) {
    const std::uint64_t b = group_matrix_bytes(count, static_cast<std::uint64_t>(s.SplitCounter));
    // Adds without wrapping: when b exceeds the room left below UINT64_MAX the sum sticks at that
    // maximum, and it stays there for later groups. A wrapped sum could look small and pass the
    // bound.
    bytes = b > UINT64_MAX - bytes ? UINT64_MAX : bytes + b;
  }
  if (bytes > kMaxMatrixBytes) {
    constexpr std::uint64_t kMB = 1024u * 1024u;
    // A sum stuck at the maximum is not a real size, so the message then names no figure;
    // otherwise the size is in whole megabytes, rounded down.
    const std::string size =
        bytes == UINT64_MAX ? std::string("far larger than") : std::to_string(bytes / kMB) + " MB, larger than";
    return Support::Error::failure("AI_general.SplitCounter " + std::to_string(s.SplitCounter) +
                                   " makes the engine's matrices " + size + " its bound of " +
                                   std::to_string(kMaxMatrixBytes / kMB) +
                                   " MB: lower SplitCounter or the channels per group");
  }
  // The checks below concern the configured channels, which security mode skips.
  if (security) return {};
  std::set<std::string> names;
  for (const auto& c : s.Channels) {
    const std::string who = "Channel " + Logger::outside_text(c.ChanName) + ": ";
    // Written as a negated range so that NaN is refused too: every comparison with NaN is false,
    // and a test for "below 0 or above 1" would let it through.
    if (!(c.MeanCalGain >= 0 && c.MeanCalGain <= 1)) {
      return Support::Error::failure(who + "MeanCalGain must lie in [0, 1]");
    }
    if (!(c.StdCalGain >= 0 && c.StdCalGain <= 1)) {
      return Support::Error::failure(who + "StdCalGain must lie in [0, 1]");
    }
    if (!(c.SigmaWarn >= 0)) return Support::Error::failure(who + "SigmaWarn must not be negative");
    // Infinity passes the test for negative values and is caught here, as is a finite double too
    // large for a 32-bit float.
    if (!(c.SigmaWarn <= FLT_MAX)) {
      return Support::Error::failure(who + "SigmaWarn must lie within the 32-bit float range");
    }
    // The insert reports false when the name is already in the set, so the error names the second
    // channel of a pair; names are compared exactly, including case.
    if (!names.insert(c.ChanName).second) {
      return Support::Error::failure(who + "the channel name is used twice");
    }
  }
  return {};
}

}  // namespace Cognira
