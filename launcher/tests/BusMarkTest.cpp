// What a starting launcher does with the mark it finds on the bus.

#include <gtest/gtest.h>

#include "BusMark.h"

namespace launcher {
namespace {

constexpr pid_t kLivePid = 4242;
constexpr const char* kOwnRoot = "/opt/quorvex/agent-a";

TEST(BusMark, TheStepForWhatTheKeyHolds) {
  using Kind = FoundMark::Kind;
  struct Case {
    const char* name;
    FoundMark found;
    BusMarkStep step;
    BusMark holder;  // of a refusal
  } cases[] = {
      {"no mark", {Kind::None, ""}, BusMarkStep::Take, {}},
      // An earlier run of this root's launcher (killed), whatever its pid.
      {"own mark, pid alive", {Kind::Value, "4242 /opt/quorvex/agent-a"}, BusMarkStep::Replace, {}},
      {"own mark, pid gone", {Kind::Value, "77 /opt/quorvex/agent-a"}, BusMarkStep::Replace, {}},
      {"other live agent", {Kind::Value, "4242 /srv/agent-b"}, BusMarkStep::Refuse, {kLivePid, "/srv/agent-b"}},
      {"other live agent, root with a space", {Kind::Value, "4242 /srv/agent b"}, BusMarkStep::Refuse,
       {kLivePid, "/srv/agent b"}},
      // A root that only starts like ours is another one.
      {"other live agent, root below ours", {Kind::Value, "4242 /opt/quorvex/agent-a/x"}, BusMarkStep::Refuse,
       {kLivePid, "/opt/quorvex/agent-a/x"}},
      {"stale mark: its launcher is gone", {Kind::Value, "77 /srv/agent-b"}, BusMarkStep::Replace, {}},
      // Nobody's marks: no launcher writes them.
      {"longer than taken, or another type", {Kind::Unreadable, ""}, BusMarkStep::Replace, {}},
      {"empty", {Kind::Value, ""}, BusMarkStep::Replace, {}},
      {"no root", {Kind::Value, "4242 "}, BusMarkStep::Replace, {}},
      {"no pid", {Kind::Value, "/srv/agent-b"}, BusMarkStep::Replace, {}},
      {"pid 0", {Kind::Value, "0 /srv/agent-b"}, BusMarkStep::Replace, {}},
      {"signed pid", {Kind::Value, "+4242 /srv/agent-b"}, BusMarkStep::Replace, {}},
      {"negative pid", {Kind::Value, "-4242 /srv/agent-b"}, BusMarkStep::Replace, {}},
      {"pid beyond pid_t", {Kind::Value, "4294971538 /srv/agent-b"}, BusMarkStep::Replace, {}},
      {"pid with a point", {Kind::Value, "4242.0 /srv/agent-b"}, BusMarkStep::Replace, {}},
  };
  for (const auto& c : cases) {
    BusMark holder;
    const auto step = decide_bus_mark(c.found, kOwnRoot, [](pid_t pid) { return pid == kLivePid; }, &holder);
    EXPECT_EQ(step, c.step) << c.name;
    if (c.step == BusMarkStep::Refuse) {
      EXPECT_EQ(holder, c.holder) << c.name;
    }
  }
}

TEST(BusMark, AMarkReadsBackAsWritten) {
  const BusMark mark{kLivePid, "/srv/agent b"};
  EXPECT_EQ(bus_mark_text(mark), "4242 /srv/agent b");
  EXPECT_EQ(parse_bus_mark(bus_mark_text(mark)), mark);
}

// The root comes from the bus: it cannot forge a console line.
TEST(BusMark, TheRefusalNamesTheOtherAgentWithItsControlsEscaped) {
  const std::string line = bus_mark_message("5005", {kLivePid, "/srv/b\n[*] forged"});
  EXPECT_NE(line.find("the agent in /srv/b\\n[*] forged (launcher pid 4242)"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

}  // namespace
}  // namespace launcher
