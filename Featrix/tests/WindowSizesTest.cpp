// The windows of a channel keep only the newest values its steps read. This
// runs the same messages through a channel record and through a chain that
// keeps every list whole (input window of ValueLen values, every step list
// started with ValueLen zeros and trimmed to the input window's length), and
// asks for the same results bit for bit, on every pass.

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>

#include "FeatureSteps.h"
#include "Support_Core/FloatRange.h"

// GCC 12 warns falsely about the vectors inside large aggregate tables
// (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace Featrix {
namespace {

// The same sequence of draws for both chains.
class CountingNoise final : public NoiseSource {
 public:
  double uniform01() override { return std::fmod(static_cast<double>(++n_) * 0.6180339887498949, 1.0); }

 private:
  std::uint64_t n_ = 0;
};

RingWindow whole(const std::vector<double>& values) {
  RingWindow w(values.size());
  w.append_keep_last(values, values.size());
  return w;
}

// Every list kept whole.
struct WholeChain {
  std::vector<FeatureStep> steps;
  int ratio = 0;
  std::size_t len = 0;
  std::vector<double> latest, raw, published;
  std::vector<std::vector<double>> calc;

  WholeChain(const UserDataDs& r)
      : steps(r.FeMap),
        ratio(r.ratio),
        len(static_cast<std::size_t>(r.ValueLen)),
        calc(std::max<std::size_t>(1, r.FeMap.size()), std::vector<double>(len, 0.0)) {}

  void insert(const std::vector<double>& list) {
    latest = list;
    raw.insert(raw.end(), list.begin(), list.end());
    if (raw.size() > len) raw.erase(raw.begin(), raw.end() - static_cast<std::ptrdiff_t>(len));
  }

  PassOutcome pass(NoiseSource& noise) {
    std::size_t keep_fe = std::min(len, kShortHistory);
    double out = 0;
    if (steps.empty()) {
      if (latest.empty()) return PassOutcome::NoInput;
      out = mean_of(latest);
      keep_fe = kShortHistory;
    } else {
      if (raw.empty()) return PassOutcome::NoInput;
      double val = 0;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        val = step_value(steps[i], whole(i == 0 ? raw : calc[i - 1]), i == 0, ratio, val, noise);
        calc[i].push_back(val);
        if (calc[i].size() > raw.size()) {
          calc[i].erase(calc[i].begin(), calc[i].end() - static_cast<std::ptrdiff_t>(raw.size()));
        }
      }
      out = calc.back().back();
    }
    if (!Support::fits_f32(out)) return PassOutcome::NotFinite;
    published.push_back(out);
    if (published.size() > keep_fe) published.erase(published.begin());
    return PassOutcome::Published;
  }
};

std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

struct SizeCase {
  int ai_feed_rate, split_counter;  // SampleRate 1000
  std::vector<FeatureStep> steps;
};

TEST(WindowSizes, StepResultsAreThoseOfWholeWindows) {
  const std::vector<SizeCase> cases = {
      {1000, 1, {{2, {1}}}},                                   // window 1
      {3000, 4, {{5, {}}}},                                    // ratio 3, window 12
      {1000, 3, {{5, {}}, {5, {}}}},
      {2000, 1, {{4, {-1000, 1000}}, {2, {6}}, {6, {4}}}},
      {2000, 5, {{10, {2}}, {5, {}}, {7, {3}}, {8, {5}}}},
      {2000, 1, {{3, {-0.5, 0.5}}, {9, {2, 3}}, {1, {0, 1, -1e6, 1e6, 4}}}},
      {2000, 1, {{2, {8}}, {9, {3, 0}}, {11, {}}, {4, {0, 1}}}},
      {1000, 1, {{6, {1}}, {2, {0}}, {10, {0.5}}}},           // window 1, zero windows
      {1000, 9, {{0, {}}, {6, {7}}, {7, {0}}, {3, {1, 2}}}},
      {1000, 1, {{9, {1, 2}}, {9, {2, 1}}, {5, {}}, {8, {2}}, {2, {20}}}},
      {3000, 10, {{7, {2}}, {1, {0, 1, -1000, 1000, 1}}, {6, {30}}}},
      {1000, 1, {{6, {12}}, {9, {2, 3}}, {2, {5}}, {10, {3}}}},
      {1000, 1, {{9, {0, 4}}, {9, {0, 0}}, {6, {0}}, {8, {0}}}},
      {2000, 3, {}},                                          // no steps
  };
  std::mt19937_64 engine(20240506);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    ChannelSettings ch{"c", 1, "C", 1000, 1, "loc", cases[c].steps};
    auto made = make_user_data(ch, cases[c].ai_feed_rate, cases[c].split_counter);
    ASSERT_TRUE(made.ok()) << c << ": " << made.error().text;
    UserDataDs r = std::move(made).value();
    WholeChain reference(r);
    CountingNoise noise, reference_noise;
    for (int message = 0; message < 70; ++message) {
      SCOPED_TRACE("case " + std::to_string(c) + ", message " + std::to_string(message));
      std::vector<double> list(engine() % 10 == 0 ? 0 : 1 + engine() % 3);
      for (double& v : list) v = static_cast<double>(engine() % 2'000'001) / 997.0 - 1000.0;
      r.ValueNew = list;
      r.ValueRaw.append_keep_last(list, static_cast<std::size_t>(r.ValueLen));
      reference.insert(list);
      ASSERT_EQ(feature_pass(r, noise), reference.pass(reference_noise));
      ASSERT_EQ(bits(r.ValueRaw.to_vector()), bits(reference.raw));
      if (!reference.published.empty()) {
        ASSERT_EQ(bits({r.ValueFe.back()}), bits({reference.published.back()}));
      }
      if (r.FeMap.empty()) continue;
      // Each list holds the newest values of the whole one, as many as it
      // has room for.
      for (std::size_t i = 0; i < r.CalcSteps.size(); ++i) {
        const auto& full = reference.calc[i];
        const RingWindow& kept = r.CalcSteps[i];
        ASSERT_EQ(kept.size(), std::min(full.size(), kept.capacity())) << "list " << i;
        std::vector<double> tail(full.end() - static_cast<std::ptrdiff_t>(kept.size()), full.end());
        ASSERT_EQ(bits(kept.to_vector()), bits(tail)) << "list " << i;
      }
    }
  }
}

TEST(WindowSizes, EachListHasRoomForWhatTheNextStepReadsWithinValueLen) {
  struct RoomCase {
    std::vector<FeatureStep> steps;
    std::vector<std::size_t> room;  // of each CalcSteps list
  };
  const std::vector<RoomCase> cases = {
      // ValueLen 20: variance over 4, average delta over 3 + 2, delta over
      // 2, then steps that read the newest value only.
      {{{2, {20}}, {6, {4}}, {9, {3, 2}}, {5, {}}, {1, {0, 1, 0, 1, 2}}, {4, {0, 1}}}, {4, 5, 2, 1, 1, 1}},
      {{{6, {3}}, {8, {50}}, {9, {0, 0}}}, {3, 1, 1}},  // ValueLen 3 bounds a longer window
      {{}, {0}},                                       // the unused list of a step-less channel
  };
  for (const auto& c : cases) {
    ChannelSettings ch{"c", 1, "C", 1000, 1, "loc", c.steps};
    UserDataDs r = make_user_data(ch, 1000, 1).value();
    std::vector<std::size_t> room;
    for (const auto& list : r.CalcSteps) room.push_back(list.capacity());
    EXPECT_EQ(room, c.room) << c.steps.size() << " steps";
    EXPECT_EQ(r.ValueRaw.capacity(), static_cast<std::size_t>(r.ValueLen));
  }
}

}  // namespace
}  // namespace Featrix
