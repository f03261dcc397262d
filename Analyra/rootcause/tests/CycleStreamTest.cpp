// A fixed stream of cycle messages through the real worker and analysis
// step on a real redis-server, compared with its golden copy: every row the
// step is fed (each value to the last bit), each classification, the
// library's counts, every console line (time stamps cut), the counters on
// the bus and every file of the agent root at the end. The stream holds
// good cycles in every number spelling the reader takes (matched, updating
// a young type, unknown, clustered into a new type, of other lengths,
// longer than a wave), and every kind of message that is refused.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "EngineFixtures.h"
#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "rootcause/Worker.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace cycle_stream {

using namespace Analyra::rootcause;
using namespace EngineTest;
using namespace std::chrono_literals;
namespace Sig = Analyra::Signature;

constexpr auto kWait = 20000ms;

// A small generator of its own, so the stream is the same everywhere.
struct Lcg {
  std::uint32_t s;
  std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
  double unit() { return static_cast<double>(next() >> 8) / 16777216.0; }  // [0, 1)
};

// Value v spelt in one of the forms a sender may use.
std::string spelt(double v, int form) {
  char buf[64];
  switch (form % 8) {
    case 0: std::snprintf(buf, sizeof buf, "%.9g", v); break;
    case 1: std::snprintf(buf, sizeof buf, "%.17g", v); break;
    case 2: std::snprintf(buf, sizeof buf, "%.3f", v); break;
    case 3: std::snprintf(buf, sizeof buf, "%.6e", v); break;
    case 4: std::snprintf(buf, sizeof buf, "%.4E", v); break;
    case 5: std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v)); break;
    case 6: std::snprintf(buf, sizeof buf, "%.25f", v); break;
    default: std::snprintf(buf, sizeof buf, "%.1f", v); break;
  }
  return buf;
}

// A cycle of `rows` rows of K values about `level`, keys in the order the
// feature shaping writes them or shuffled, with blanks here and there.
std::string cycleText(Lcg& rng, int rows, int K, double level, double noise, bool shuffled) {
  std::vector<int> order(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) order[static_cast<std::size_t>(i)] = i;
  if (shuffled)
    for (int i = rows - 1; i > 0; --i) std::swap(order[static_cast<std::size_t>(i)], order[rng.next() % static_cast<std::uint32_t>(i + 1)]);
  const bool blanks = rng.next() % 3 == 0;
  const char* ws = blanks ? " \n\t" : "";
  std::string t = blanks ? " {" : "{";
  for (int n = 0; n < rows; ++n) {
    const int i = order[static_cast<std::size_t>(n)];
    t += (n ? "," : "");
    t += ws;
    t += "\"" + std::to_string(i) + "\"" + (blanks ? " : " : ":") + "[";
    for (int k = 0; k < K; ++k) {
      const double v = level + noise * (rng.unit() - 0.5) + 0.1 * i;
      t += (k ? (blanks ? " , " : ",") : "");
      t += spelt(v, static_cast<int>(rng.next() % 8));
    }
    t += blanks ? " ]" : "]";
  }
  return t + ws + "}" + (blanks ? "\r\n" : "");
}

// The stream of one run: K channels, types Normal (level 0, mature) and
// "1" (level 10, young) of 5 values.
std::vector<std::string> stream(int K) {
  Lcg rng{static_cast<std::uint32_t>(7 + K)};
  std::vector<std::string> s;
  s.push_back(cycleText(rng, 5, K, 0.0, 0.2, false));  // the initiation cycle
  for (int i = 0; i < 4; ++i) s.push_back(cycleText(rng, 5, K, 0.0, 0.4, i % 2 == 1));
  for (int i = 0; i < 3; ++i) s.push_back(cycleText(rng, 5, K, 10.0, 0.4, i == 1));  // the young type learns
  s.push_back(cycleText(rng, 4, K, 0.0, 0.2, false));   // shorter: a length option
  s.push_back(cycleText(rng, 6, K, 10.0, 0.2, true));   // longer
  s.push_back(cycleText(rng, 33, K, 80.0, 1.0, false)); // unknown, longer than a wave
  // Exact spellings: -0 as an integer and as a float, the smallest floats,
  // the largest, many digits, exponents of every form.
  std::string exact = "{";
  const char* values[] = {"-0", "-0.0", "1e-45", "1.4e-45", "3.4028234e38", "0.30000000000000004441",
                          "123456789012345678", "-9223372036854775807", "18446744073709551615", "1E+1",
                          "2.5e-0", "0e5", "-1.0E-2", "7"};
  for (int i = 0; i < 5; ++i) {
    exact += (i ? ",\"" : "\"") + std::to_string(i) + "\":[";
    for (int k = 0; k < K; ++k) exact += std::string(k ? "," : "") + values[(i * K + k) % std::size(values)];
    exact += "]";
  }
  s.push_back(exact + "}");
  // Refused messages, one of each kind, between good cycles.
  std::string fifty_one = "{";
  for (int i = 0; i <= 50; ++i) fifty_one += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1]";
  const std::string row = [&] {
    std::string r = "[";
    for (int k = 0; k < K; ++k) r += k ? ",1" : "1";
    return r + "]";
  }();
  const std::vector<std::string> refused = {
      "xxx", "", "  ", "[[1,2]]", "{}", "{\"1\":" + row + "}", "{\"0\":" + row + ",\"2\":" + row + "}",
      "{\"0\":" + row + ",\"01\":" + row + "}", "{\"0\":" + row + ",\"0\":" + row + "}",
      "{\"0\":" + row + ",\"50\":" + row + "}", "{\"0\":{\"a\":1}}", "{\"0\":" + row + "} [",
      "{\"0\":" + row + ",\"a\":" + row + "}", "{\"0\":" + row + ",\"-1\":" + row + "}", "{\"0\":[1,2,3,4,5,6,7]}",
      "{\"0\":[]}", "{\"0\":null}", "{\"0\":[1,\"2\"]}", "{\"0\":[1,true]}", "{\"0\":[1,[2]]}", "{\"0\":[1e39]}",
      "{\"0\":[-3.5e38]}", "{\"0\":[1e400]}", "{\"0\":[1e-400]}", "{\"0\":[01]}", "{\"0\":[1.]}", "{\"0\":[.5]}",
      "{\"0\":[+1]}", "{\"0\":[1,]}", "{\"0\":[1]", "{\"0\":[1]}}", "{\"0\"" + row + "}", "{\"\\u0030\":" + row + "}",
      "{\"0\":[\"\\u00e9\"]}", "{\"0\":" + row + "}\x01", "{\"1\":null,\"0\":[1,\"2\"]}", fifty_one + "}",
      std::string(600, '['), "{\"0\":[1e5,2e5,3e5,4e5,5e5,6e5,7e5,8e5,9e5,1e6,1e7,1e8,1e9,1e10,1e11,1e12]}",
      "{\"0\":[123456789012345678901234567890]}", "{\"0\":[-123456789012345678901]}",
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    s.push_back(refused[i]);
    if (i % 8 == 7) s.push_back(cycleText(rng, 5, K, 0.0, 0.3, false));
  }
  // Unknown cycles until the stored waves cluster into a new type, then
  // cycles of it.
  for (int i = 0; i < 26; ++i) s.push_back(cycleText(rng, 5, K, 40.0, 0.05, i % 3 == 0));
  for (int i = 0; i < 3; ++i) s.push_back(cycleText(rng, 5, K, 40.0, 0.3, false));
  s.push_back(cycleText(rng, 5, K, 0.0, 0.3, false));
  return s;
}

std::string golden(const std::string& name) {
  std::ifstream in(std::string(QVX_SOURCE_DIR "/Analyra/rootcause/tests/golden/") + name + ".txt", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string floatText(float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g(%08" PRIx32 ")", static_cast<double>(v), bits);
  return buf;
}

// Console lines without their time stamps, the root's path as <root>.
std::string consoleLines(const std::string& out, const std::string& root) {
  std::istringstream in(out);
  std::string line, all;
  while (std::getline(in, line)) {
    const auto at = line.find(" [");
    if (line.size() > 20 && line[4] == '/' && at != std::string::npos) line = line.substr(at + 1);
    for (std::size_t p; (p = line.find(root)) != std::string::npos;) line.replace(p, root.size(), "<root>");
    all += line + "\n";
  }
  return all;
}

struct StreamRun {
  int channels;
  bool train;
  const char* golden;
  const char* name;
};

void PrintTo(const StreamRun& run, std::ostream* os) { *os << run.golden; }

class CycleStream : public ::testing::TestWithParam<StreamRun> {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb:cc:dd:ee:ff", "cycle-stream-key");
    output.emplace_back(3, true);
    wireContext(context, dir.path(), output, cloud, stamp, clock, console);
    context.redisAddress = redis.address();
    context.SplitCounter = 5;
    context.AiFeedRate = 1000;
    fs::create_directories(dir.path() / "data/roots/3/types");
    fs::create_directories(dir.path() / "data/roots/3/waves");
  }

  TestSupport::RedisServer redis;
  SafeRedis::RedisClient client{redis.address()};
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  DisabledCloud cloud;
  CloudStamp stamp{clock};
  Analyra::OutputList output;
  std::ostringstream console;
  EngineContext context;
};

TEST_P(CycleStream, EveryRowResultLineAndFileIsTheGoldenOne) {
  const StreamRun run = GetParam();
  const int K = run.channels;
  context.train = run.train;
  PreparedGroup g = inferenceGroup(3, K, 5);
  if (!run.train) {
    putType(g, 0, 0.0f, 20, "0");
    putType(g, 1, 10.0f, 3, "1");
  }
  std::string trace;  // written by the worker's thread only, read after it ended
  AnalysisStepFn step = [&](std::span<const float> row, bool last, PreparedGroup& group, int& dataCounter,
                            int& trainCounter, const AnalysisEnv& env) {
    trace += last ? "last row:" : "row:";
    for (float v : row) trace += " " + floatText(v);
    trace += "\n";
    const bool done = cTaskWrapper2(row, last, group, dataCounter, trainCounter, env);
    const auto& a = group.state.arrays;
    if (last || run.train) {
      const auto& r = output[0].root_cause();
      trace += "  result: " + r.Classification + " " + floatText(r.Confidence) + " steps '" + r.TroubleshootingSeps +
               "' ignored " + std::to_string(r.IsIgnored) + "; library [" + floatText(a.classification[0]) + ", " +
               floatText(a.classification[1]) + "] waves " + std::to_string(a.length[0]) + " types " +
               std::to_string(a.length[1]) + " counters " + std::to_string(dataCounter) + "/" +
               std::to_string(trainCounter) + "\n";
    }
    return done;
  };
  ::testing::internal::CaptureStdout();
  std::atomic<bool> finished{false};
  Support::Status status;
  std::jthread worker([&, g = std::move(g)](std::stop_token stop) mutable {
    status = RootcauseMain(std::move(g), context, stop, step);
    finished = true;
  });
  ASSERT_TRUE(redis.wait_for_subscribers("SecretAbnormalCycle_3"));
  ASSERT_TRUE(redis.wait_for_subscribers("QVX_END"));
  std::vector<std::string> messages = stream(K);
  if (run.train) messages.resize(40);
  for (const auto& m : messages) SafeRedis::Publish(client, "SecretAbnormalCycle_3", m, SafeRedis::Custom_encrypt);
  // A last message whose count on the bus shows that every cycle before it
  // has been dealt with; the stop then ends the worker at its next receive.
  SafeRedis::Publish(client, "SecretAbnormalCycle_3", "end of the stream", SafeRedis::Custom_encrypt);
  const std::string last = std::to_string(messages.size());
  const bool ended = TestSupport::wait_for([&] { return redis.command({"GET", "rcCounter"}) == last; }, kWait);
  worker.request_stop();
  worker.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(status.ok()) << status.error().text;

  std::string all = "== trace\n" + trace + "== console\n" + consoleLines(out, dir.path().string()) +
                    "== printed\n" + console.str() + "== bus\nrcCounter " + redis.command({"GET", "rcCounter"}) +
                    "\nrcBadDataCounter " + redis.command({"GET", "rcBadDataCounter"}) + "\nrcTrainCounter " +
                    redis.command({"GET", "rcTrainCounter"}) + "\n== files\n";
  for (const auto& [name, content] : filesBelow(dir.path() / "data/roots")) all += "-- " + name + "\n" + content;
  const std::string want = golden(run.golden);
  if (all != want) std::ofstream(std::string(run.golden) + ".actual", std::ios::binary) << all;
  EXPECT_TRUE(all == want) << "the worker's outputs differ: they are in " << run.golden << ".actual";
  // The stream reaches what it is meant to show.
  if (!run.train) {
    EXPECT_NE(want.find("cycle dropped: not JSON"), std::string::npos);
    EXPECT_NE(want.find("more than 50"), std::string::npos);
    EXPECT_NE(want.find("waves 10"), std::string::npos);
    EXPECT_NE(want.find("is longer than 30"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, CycleStream,
                         ::testing::Values(StreamRun{1, false, "cycle-stream-1", "OneChannel"},
                                           StreamRun{3, false, "cycle-stream-3", "ThreeChannels"},
                                           StreamRun{2, true, "cycle-stream-train", "Training"}),
                         [](const ::testing::TestParamInfo<StreamRun>& run) { return std::string(run.param.name); });

}  // namespace cycle_stream
