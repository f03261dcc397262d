#include "ChannelWindows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "Logging_Core/TextForm.h"

namespace Featrix {

namespace channel_windows {
namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

// trunc(v) as an integer, refusing what cannot be a window length: not a
// number, negative, or beyond a 32-bit integer.
Support::Result<std::int64_t> trunc_length(double v, const std::string& what) {
  if (!std::isfinite(v)) return Support::Error::failure(what + " is not a finite number");
  double t = std::trunc(v);
  if (t < 0) return Support::Error::failure(what + " is negative");
  if (t > static_cast<double>(kIntMax)) return Support::Error::failure(what + " is too large");
  return static_cast<std::int64_t>(t);
}

}  // namespace
}  // namespace channel_windows

std::size_t parameters_read(int func_id) {
  switch (func_id) {
    case 1: return 5;
    case 2: case 6: case 7: case 8: case 10: return 1;
    case 3: case 4: case 9: return 2;
    default: return 0;
  }
}

std::size_t values_read(const FeatureStep& step) {
  auto window = [&step](std::size_t p) {
    return static_cast<std::uint64_t>(std::trunc(step.FuncParam[p]));
  };
  std::uint64_t read = 1;
  switch (step.FuncID) {
    // A window of 0 reads nothing, yet the newest value is still taken.
    case 2: case 6: case 7: case 8: read = std::max<std::uint64_t>(window(0), 1); break;
    case 5: read = 2; break;
    // The previous mean ends `period` values back, the current one takes
    // one value more than the average window.
    case 9: read = window(0) + std::max<std::uint64_t>(window(1), 1); break;
    default: break;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(read, SIZE_MAX));
}

Support::Result<int> window_ratio(int ai_feed_rate, int sample_rate) {
  if (sample_rate <= 0) return Support::Error::failure("SampleRate must be above 0");
  if (ai_feed_rate < 0) return Support::Error::failure("AiFeedRate must not be negative");
  return ai_feed_rate / sample_rate;
}

Support::Result<std::int64_t> value_length(int ratio, int split_counter,
                                           const std::vector<FeatureStep>& steps) {
  if (split_counter < 0) return Support::Error::failure("SplitCounter must not be negative");
  std::int64_t len = static_cast<std::int64_t>(ratio) * split_counter;
  std::int64_t loop_max = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    std::string where = "feature step " + std::to_string(i + 1) + " (FuncID " +
                        std::to_string(step.FuncID) + ")";
    if (step.FuncParam.size() < parameters_read(step.FuncID)) {
      return Support::Error::failure(where + " needs " +
                                     std::to_string(parameters_read(step.FuncID)) +
                                     " parameters");
    }
    for (std::size_t p = 0; p < parameters_read(step.FuncID); ++p) {
      if (!std::isfinite(step.FuncParam[p])) {
        return Support::Error::failure(where + ": parameter " + std::to_string(p) +
                                       " is not a finite number");
      }
    }
    switch (step.FuncID) {
      case 2: case 6: case 7: case 8: {
        auto w = channel_windows::trunc_length(step.FuncParam[0], where + ": window");
        if (!w) return w.error();
        if (step.FuncID == 2 || step.FuncID == 6) loop_max = std::max(loop_max, w.value());
        break;
      }
      case 9: {
        auto aw = channel_windows::trunc_length(step.FuncParam[0], where + ": average window");
        auto period = channel_windows::trunc_length(step.FuncParam[1], where + ": period");
        if (!aw) return aw.error();
        if (!period) return period.error();
        // The float sum is truncated, not the parameter alone (2.5 + 5 -> 7).
        auto head = channel_windows::trunc_length(step.FuncParam[0] + 5, where + ": average window");
        if (!head) return head.error();
        len = head.value() + static_cast<std::int64_t>(ratio) * period.value();
        break;
      }
      case 1: {
        // A power of 1 or less multiplies nothing (the step gives 1), but
        // the power is still taken as a 64-bit integer, so it must be one.
        double k = std::trunc(step.FuncParam[4]);
        if (k > static_cast<double>(kMaxPowerSteps)) {
          return Support::Error::failure(where + ": power is beyond " +
                                         std::to_string(kMaxPowerSteps));
        }
        if (k < static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
          return Support::Error::failure(where + ": power does not fit a 64-bit integer");
        }
        break;
      }
      default:
        break;
    }
  }
  if (loop_max != 0) len = loop_max;
  if (len < 0) return Support::Error::failure("window length is negative");
  // Bounded in bytes, not only as an integer: on a 32-bit board a window of
  // a few hundred million values is beyond what a vector may even ask for
  // (std::length_error, not bad_alloc), and far beyond the board's memory.
  constexpr auto kMaxWindowLength = static_cast<std::int64_t>(kMaxWindowBytes / sizeof(double));
  if (len > channel_windows::kIntMax || len > kMaxWindowLength) {
    return Support::Error::failure("window length is too large");
  }
  return len;
}

Support::Result<UserDataDs> make_user_data(const ChannelSettings& channel, int ai_feed_rate,
                                           int split_counter) {
  auto fail = [&channel](const std::string& why) {
    return Support::Error::failure("Channel " + channel.ChanName + ": " + why);
  };
  auto ratio = window_ratio(ai_feed_rate, channel.SampleRate);
  if (!ratio) return fail(ratio.error().text);
  auto len = value_length(ratio.value(), split_counter, channel.FE_order);
  if (!len) return fail(len.error().text);
  UserDataDs record;
  try {
    auto n = static_cast<std::size_t>(len.value());
    record.FeMap = channel.FE_order;
    record.ValueLen = len.value();
    record.SampleRate = channel.SampleRate;
    record.ratio = ratio.value();
    record.ValueRaw = RingWindow(n);
    const auto& steps = channel.FE_order;
    record.CalcSteps.reserve(std::max<std::size_t>(steps.size(), 1));
    if (steps.empty()) record.CalcSteps.emplace_back();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::size_t read = i + 1 < steps.size() ? values_read(steps[i + 1]) : 1;
      record.CalcSteps.emplace_back(std::min(read, n));
      record.CalcSteps.back().fill_zeros(n);
    }
    // Only the newest published value is ever read, so five recent values
    // are room enough (a channel with steps keeps at most ValueLen of them).
    record.ValueFe = RingWindow(kShortHistory);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for a window of " + std::to_string(len.value()) + " values");
  }
  return record;
}

Support::Status check_sizing(const Settings& settings) {
  if (settings.AiFeedRate < 1) {
    return Support::Error::failure("AI_general.AiFeedRate is " +
                                   std::to_string(settings.AiFeedRate) +
                                   ": the feed period must be at least 1 millisecond");
  }
  if (settings.SplitCounter < 1) {
    return Support::Error::failure("AI_general.SplitCounter is " +
                                   std::to_string(settings.SplitCounter) +
                                   ": it must be at least 1");
  }
  return {};
}

Support::Result<ChannelTables> initialize_all_ds(const Settings& settings) {
  if (auto st = check_sizing(settings); !st) return st.error();
  ChannelTables tables;
  for (const auto& channel : settings.Channels) {
    auto record = make_user_data(channel, settings.AiFeedRate, settings.SplitCounter);
    if (!record) return record.error();
    tables.internalUserDataDs[channel.ChanName] = std::move(record).value();
    tables.internalRAWUserDataDs[channel.ChanName] = RawUserDataDs{};
  }
  for (const auto& channel : settings.Channels) {
    tables.internal_redis_info_ds[channel.InputLocation][channel.ChanName] = 0;
    tables.internal_redis_info_ds_raw[channel.InputLocation][channel.ChanName] = 0;
    bool known = false;
    for (const auto& loc : tables.location_order) known = known || loc == channel.InputLocation;
    if (!known) tables.location_order.push_back(channel.InputLocation);
    tables.internal_sensor_info_ds[std::to_string(channel.SensID)].push_back(channel.ChanName);
  }
  return tables;
}

std::string record_text(const UserDataDs& r, const RawUserDataDs& raw) {
  RecordTextMemo fresh;
  return record_text(r, raw, fresh);
}

std::string record_text(const UserDataDs& r, const RawUserDataDs& raw, RecordTextMemo& memo) {
  using Logger::append_operand;
  const std::size_t zeros = r.ValueLen > 0 ? static_cast<std::size_t>(r.ValueLen) : 0;
  // Sized once: a value's text is rarely longer than kValueBytes, a zero
  // and its blank take two. Counted in 64 bits and capped, as it is only a
  // hint (a 32-bit size could wrap).
  constexpr std::uint64_t kValueBytes = 20;
  constexpr std::uint64_t kMostReserved = 16 * 1024 * 1024;
  const std::uint64_t values = std::uint64_t{r.ValueNew.size()} + r.ValueRaw.size() + raw.ValueFe.size();
  const std::uint64_t expected = 64 + 32 * std::uint64_t{r.FeMap.size()} + kValueBytes * values +
                                 std::uint64_t{r.CalcSteps.size()} * (2 * std::uint64_t{zeros} + 3);
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(expected, kMostReserved)));
  out += "{[";
  for (std::size_t i = 0; i < r.FeMap.size(); ++i) {
    if (i) out += ' ';
    out += '{';
    append_operand(out, r.FeMap[i].FuncID);
    out += ' ';
    append_operand(out, r.FeMap[i].FuncParam);
    out += '}';
  }
  out += "] ";
  append_operand(out, r.ValueNew);
  out += ' ';
  memo.input.append(out, r.ValueRaw);
  out += " [";
  // Each step's list as ValueLen zeros, "[0 0 ... 0]": the text of 0.0.
  for (std::size_t i = 0; i < r.CalcSteps.size(); ++i) {
    if (i) out += ' ';
    out += '[';
    for (std::size_t z = 0; z < zeros; ++z) {
      if (z) out += ' ';
      out += '0';
    }
    out += ']';
  }
  out += "] ";
  memo.published.append(out, raw.ValueFe);
  out += ' ';
  append_operand(out, r.ValueLen);
  out += ' ';
  append_operand(out, r.SampleRate);
  out += '}';
  return out;
}

}  // namespace Featrix
