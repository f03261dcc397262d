/*
 * Carries the program from its switches and environment to the settings that the run modes use.
 * The switches are registered first; once the table is parsed, run_state_from copies it into one
 * RunState, and tool_mode picks the job from that. The cloud side goes from an environment name to
 * the variables that hold its address and login, with the connection limits read separately. The
 * configuration is changed in place by the redis rule, checked for values the band engine cannot
 * hold, and condensed into one GroupParams per health group.
 */
#include "Startup.h"

#include <cstdlib>
#include <functional>

#include "BandCount.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

// run_state_from looks the switches up by these same texts, so a rename has to be made in both
// places. The empty defaults of post, bounds and delete carry meaning: an empty text is how the
// run state knows that the job was not asked for.
void register_switches(SafeRedis::SwitchTable& t) {
  t.add_bool("csv", false, "recompute the health scores offline from the exporter tables of data/, then end");
  t.add_bool("mcu", false, "accepted for older launchers; no effect");
  t.add_string("redis", kDefaultRedis, "host:port of the bus server; any other than the default replaces every channel location");
  t.add_string("autotuner", "", "name prefix of the exporter tables (letters, digits, '.', '_' and '-')");
  t.add_bool("nqos", false, "use the built-in NQoS channel table in place of the configured channels");
  t.add_string("post", "", "id of one root-cause type (a number, or Normal) to post to the cloud, then end");
  t.add_bool("noFed", false, "cloud federation off: no root-cause call reaches the cloud");
  t.add_bool("integration", false,
             "Enabled for reading from CSV file as input data. Please refer testcase flag information. Need to "
             "use testcase flag as well");
  t.add_string("testcase", "",
               "The JSON file path. The JSON file required for paths of every file. Need to use with integration "
               "flag together. The example content inside the JSON is {\"groupID\":\"filePath\", "
               "\"groupID\":\"filePath\"}");
  t.add_bool("pull", false, "pull the root-cause types of every group from the cloud, then end");
  t.add_bool("m", false, "with -pull: merge the cloud types into the local model");
  t.add_bool("u", false, "with -pull: post the merged model back to the cloud");
  t.add_bool("version", false, "print the version, then end");
  t.add_string("bounds", "", "groupID-RootID. For example, 2-1 is 1 type in group 2. 0 RootID as Normal Type");
  t.add_int("debugLevel", 0, "verbosity of the console prints (-1000 to 1000)");
  t.add_string("delete", "", "groupID-RootID of one root-cause type to delete locally and in the cloud, then end");
  t.add_bool("dtw", false, "write the DTW comparison files of the stored root-cause types (with -post: after the post), then end");
  t.add_bool("network", false, "bool flag for enabling/disabling network mode");
  t.add_bool("train", false, "bool flag for enabling/disabling training");
  t.add_bool("tessary", false, "bool flag for enabling/disabling tessary mode");
}

RunState run_state_from(const SafeRedis::SwitchTable& t) {
  RunState s;
  s.TESSARY = t.get_bool("tessary");
  s.security = t.get_bool(SafeRedis::kSwitchSecurity);
  s.DTW = t.get_bool("dtw");
  s.CSV = t.get_bool("csv");
  s.POST_ID = t.get_string("post");
  // The flag follows from the text, so "-post 0" still asks for a post, of the type with ID 0.
  // RCBound and DeleteRC are derived in the same way.
  s.POST = !s.POST_ID.empty();
  s.PULL = t.get_bool("pull");
  s.PULL_MERGE = t.get_bool("m");
  s.PULL_POST = t.get_bool("u");
  s.RCBoundID = t.get_string("bounds");
  s.DeleteID = t.get_string("delete");
  s.DEFAULT_REDIS = t.get_string("redis");
  s.AUTOTUNER_MSG = t.get_string("autotuner");
  s.VERSION_FLAG = t.get_bool("version");
  s.NQOS = t.get_bool("nqos");
  s.network = t.get_bool("network");
  s.train = t.get_bool("train");
  s.rc.train_flag = s.train;
  s.rc.DISABLED = t.get_bool("noFed");
  s.rc.Integration = t.get_bool("integration");
  const auto level = t.get_int("debugLevel");
  // The level is clamped before it is narrowed to int, so a huge value cannot wrap: 5000 becomes
  // 1000 and -5000 becomes -1000.
  s.rc.PrintThreshold = level > 1000 ? 1000 : level < -1000 ? -1000 : static_cast<int>(level);
  s.RCBound = !s.RCBoundID.empty();
  s.DeleteRC = !s.DeleteID.empty();
  // Integration turns the federation off whatever noFed says. This must stay after the assignment
  // from noFed, which would otherwise set DISABLED back to false.
  if (s.rc.Integration) {
    s.rc.DISABLED = true;
    s.rc.TEST_CASE_PATH = t.get_string("testcase");
  }
  s.rc.TESSARY = s.TESSARY;
  return s;
}

std::string tool_mode(const RunState& s) {
  // The first match wins when several jobs are asked for. With both -post and -dtw the answer is
  // "post", and runPostOrDtw then writes the comparison files itself after posting.
  if (s.DeleteRC) return "delete";
  if (s.PULL) return "pull";
  if (s.POST) return "post";
  if (s.DTW) return "dtw";
  if (s.RCBound) return "bounds";
  return "";
}

Support::Status updateRedisConfig(const std::string& redis, Config& config) {
  return SafeRedis::apply_redis_flag(redis, config.Channels);
}

std::string choose_environment(const std::string& activation_base_url, const std::string& stg_selector,
                               const std::string& velmora_selector, const char* rc_api_env) {
  std::string env = "prod";
  // An empty selector is skipped; otherwise an unset selector would equal an empty activation URL
  // and move the program off "prod".
  if (!stg_selector.empty() && activation_base_url == stg_selector) {
    env = "cloud-stg";
  } else if (!velmora_selector.empty() && activation_base_url == velmora_selector) {
    env = "velmora";
  }
  const std::string v = rc_api_env ? rc_api_env : "";
  // A recognised value replaces the choice made from the URL, so "prod" brings back production
  // even where the URL matched another selector. An unset or unknown value leaves that choice
  // alone.
  if (v == "cloud-stg") env = "cloud-stg";
  if (v == "quorvex-stg" || v == "prod") env = "prod";
  if (v == "velmora") env = "velmora";
  return env;
}

namespace startup {
namespace {
std::string env_or_empty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A std::string must not be built from a null pointer, so an unset variable becomes empty text,
  // and CloudSettings::complete treats both alike.
  return v ? v : "";
}
}  // namespace
}  // namespace startup

CloudSettings cloud_settings(const std::string& env) {
  // Any name besides "cloud-stg" and "prod" falls to VELMORA, so pass a result of
  // choose_environment. For "cloud-stg" the word CLOUD appears twice in the variable name:
  // ANALYRA_CLOUD_CLOUD_STG_BASE_URL.
  const std::string tag = env == "cloud-stg" ? "CLOUD_STG" : env == "prod" ? "PROD" : "VELMORA";
  const std::string base = "ANALYRA_CLOUD_" + tag;
  return {startup::env_or_empty(base + "_BASE_URL"), startup::env_or_empty(base + "_USERNAME"),
          startup::env_or_empty(base + "_PASSWORD")};
}

std::string cloud_selector(const std::string& env) {
  return startup::env_or_empty(env == "cloud-stg" ? "ANALYRA_CLOUD_STG_ACTIVATION_URL"
                                                  : "ANALYRA_VELMORA_ACTIVATION_URL");
}

Support::Result<federated::HttpSettings> cloud_connection_settings(const char* (*env)(const char*)) {
  federated::HttpSettings out;
  const char* ca = env("ANALYRA_CLOUD_CA_FILE");
  if (ca) out.caFile = ca;
  // Each row holds a variable, its inclusive range and a setter that writes into `out` by
  // reference. A further whole-number setting needs only a row here, as the loop below does the
  // parsing and the range check.
  const struct {
    const char* name;
    int64_t low, high;
    std::function<void(int64_t)> set;
  } numbers[] = {
      {"ANALYRA_CLOUD_CONNECT_TIMEOUT", 1, 600, [&](int64_t v) { out.connectTimeout = std::chrono::seconds(v); }},
      {"ANALYRA_CLOUD_LOW_SPEED_LIMIT", 1, 1000000000, [&](int64_t v) { out.lowSpeedLimit = static_cast<long>(v); }},
      {"ANALYRA_CLOUD_LOW_SPEED_TIME", 1, 3600, [&](int64_t v) { out.lowSpeedTime = std::chrono::seconds(v); }},
      {"ANALYRA_CLOUD_CALL_TIMEOUT", 1, 3600, [&](int64_t v) { out.callTimeout = std::chrono::seconds(v); }},
  };
  for (const auto& n : numbers) {
    const char* text = env(n.name);
    // An unset variable keeps the default that HttpSettings came with; a variable set to empty
    // text is not skipped and goes on to the parser.
    if (!text) continue;
    auto v = Support::parse_i64(text);
    // The first bad value refuses the whole set, including the values already stored in `out`. A
    // connect timeout of 0, for example, is below 1 and ends in an error naming the range 1 to
    // 600.
    if (!v || v.value() < n.low || v.value() > n.high)
      return Support::Error::failure(std::string(n.name) + " must be a whole number from " + std::to_string(n.low) +
                                     " to " + std::to_string(n.high) + ", not \"" + Logger::outside_text(text) + "\"");
    n.set(v.value());
  }
  return out;
}

Support::Status validate_settings(const Config& config) {
  for (const auto& c : config.Channels) {
    // The first channel whose value does not convert ends the check, so the message names one
    // channel even if several are out of range.
    if (!to_f32(c.SigmaWarn)) {
      return Support::Error::failure("Channel " + Logger::outside_text(c.ChanName) +
                                     ": SigmaWarn lies beyond the range of a 32-bit float");
    }
  }
  return {};
}

std::vector<GroupParams> group_params(const Config& config) {
  std::vector<GroupParams> out;
  for (const auto& g : config.Health_groups) {
    GroupParams p;
    p.GroupID = g.GroupID;
    p.Memory = g.Memory;
    p.Hysteresis = g.Hysteresis;
    p.Hysteresis2 = g.Hysteresis2;
    p.Noise = g.Noise;
    p.Aging = g.Aging;
    p.Intensity = g.Intensity;
    p.DTNM = g.DTNM;
    p.PdM = std::to_string(g.Advanced.PdM);
    p.RLnom = g.Advanced.RL;
    p.K = g.Advanced.K;
    // The comparison counts as 0 or 1, so three channels with this GroupID add 3.
    for (const auto& c : config.Channels) p.channels += c.Group == g.GroupID;
    out.push_back(p);
  }
  return out;
}

}  // namespace Analyra
