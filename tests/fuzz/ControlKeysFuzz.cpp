// The control and start-value keys that other parties write into Redis, on
// any texts: the input's lines are the texts of the keys (line 1 for the
// one-key readers). The learning engine's control key asks for a new run or
// a pause only when it is exactly "1" or "2"; a reset key of the analytics
// only when exactly "1". The start values of a group come out finite and in
// their ranges whatever the texts (a refused text starts at 0, a missing
// key at the group's nominal), a start time within 32 bits. The duty rate
// on any stored sums is finite, its count never falls, and the count it
// writes reads back as itself (a count the next read refused would start
// the sums again at 0).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DutyRate.h"
#include "EngineBus.h"
#include "FuzzCheck.h"
#include "StartValues.h"

namespace {

std::vector<std::string> lines(std::string_view bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; out.size() < 4;) {
    const std::size_t end = bytes.find('\n', at);
    out.emplace_back(bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  while (out.size() < 4) out.emplace_back(Analyra::kMissingKey);
  return out;
}

void control_keys(const std::string& text) {
  const Cognira::Control c = Cognira::control_of(text);
  QVX_FUZZ_CHECK((c == Cognira::Control::Reset) == (text == "1"), "only \"1\" ends the engine's run");
  QVX_FUZZ_CHECK((c == Cognira::Control::Pause) == (text == "2"), "only \"2\" pauses the engine");
  QVX_FUZZ_CHECK(Cognira::control_of(std::nullopt) == Cognira::Control::Go, "a failed read lets the run go on");
  QVX_FUZZ_CHECK(Analyra::reset_requested(text) == (text == "1"), "only \"1\" resets the analytics");
  QVX_FUZZ_CHECK(!Analyra::reset_requested(std::nullopt), "a failed read asks no reset");
}

void start_values(const std::vector<std::string>& texts) {
  using namespace Analyra;
  GroupParams g;
  g.GroupID = 1;
  g.DTNM = 90;
  g.RLnom = 365;
  const StartValues v = group_start_values(g, texts[0], texts[1], texts[2]);
  const double f32 = std::numeric_limits<float>::max();
  QVX_FUZZ_CHECK(v.H >= 0 && v.H <= 1, "a start score lies in [0, 1]");
  QVX_FUZZ_CHECK(v.D >= 0 && v.D <= f32, "start days are a single-precision number of at least 0");
  QVX_FUZZ_CHECK(v.RL >= -f32 && v.RL <= f32, "a start remaining life is a single-precision number");
  const double nominal[] = {0, g.DTNM, g.RLnom};
  const double got[] = {v.H, v.D, v.RL};
  const char* suffix[] = {"_HS", "_Days", "_RL"};
  for (int k = 0; k < 3; ++k) {
    bool refused = false;
    for (const auto& s : v.refused) refused = refused || s == suffix[k];
    if (texts[k] == kMissingKey) {
      QVX_FUZZ_CHECK(!refused && got[k] == nominal[k], "a missing key starts at its nominal value");
    } else if (refused) {
      QVX_FUZZ_CHECK(got[k] == 0, "a refused text starts at 0");
    }
  }

  const std::int64_t t = start_time_value(texts[3]);
  QVX_FUZZ_CHECK(t >= INT32_MIN && t <= INT32_MAX, "a start time lies within 32 bits");
  QVX_FUZZ_CHECK(start_time_value(std::to_string(t)) == t, "a start time written back reads the same");
}

void duty_rate(const std::vector<std::string>& texts) {
  using namespace Analyra;
  const long long trueStart = stored_count(texts[0]);
  const long long mostRecent = stored_count(texts[1]);
  const long long inc = stored_count(texts[2]);
  for (long long now : {stored_count(texts[3]), mostRecent, mostRecent + 1, mostRecent + kMaxCountedGap,
                        trueStart, static_cast<long long>(INT32_MAX)}) {
    const DutyStep step = duty_step(trueStart, mostRecent, inc, now);
    QVX_FUZZ_CHECK(std::isfinite(step.rate), "the duty rate is a finite number");
    QVX_FUZZ_CHECK(step.inc >= inc, "the count of active seconds never falls");
    QVX_FUZZ_CHECK(stored_count(std::to_string(step.inc)) == step.inc, "the count written reads back as itself");
    if (now == trueStart) QVX_FUZZ_CHECK(step.rate == 100, "no time since the start is a rate of 100");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> texts = lines(bytes);
  control_keys(texts[0]);
  start_values(texts);
  duty_rate(texts);
  return 0;
}
