/*
 * Turns the bounds and samples of one cycle into JSON messages, grouped by output address, group
 * id and channel name. A first pass over the tables settles which channels are left out; the raw
 * and the normal messages are then built from that same decision. The raw pass also reads and
 * extends the scale histories, which belong to the caller and outlive the publisher, so its result
 * depends on earlier cycles. Nothing is sent from here: the caller gets a list in sending order.
 */
#include "BandPublisher.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "NumberText.h"
#include "Support_Core/JsonWriter.h"

namespace Cognira {

namespace band_publisher {
namespace {

using Band = PublishedBand;
using Message = BandMessage;

}  // namespace
}  // namespace band_publisher

// The nested maps already iterate in byte order, and L, R, U are written in that order by hand, so
// equal messages give equal text.
std::string encode_bands(const BandMessage& message) {
  Support::JsonWriter w;
  w.begin_object();
  for (const auto& [gid, channels] : message) {
    w.key(gid).begin_object();
    for (const auto& [name, b] : channels) {
      w.key(name).begin_object();
      w.key("L").number_f32(b.L).key("R").number_f32(b.R).key("U").number_f32(b.U);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
  // Only finite values reach here, so the writer cannot fail.
  return w.finish().value_or("{}");
}

// The rows take their shape from the tables of the first call that has groups, and later calls
// return at once. Entries are found by position, so tables used later with the same histories must
// have the same shape.
void ScaleHistories::ensure(const RunTables& tables) {
  if (!high.empty()) return;
  for (const auto& row : tables.ctable) {
    high.emplace_back(row.size());
    low.emplace_back(row.size());
  }
}

// Both arguments are kept as references and must outlive the publisher. The miss counters are its
// own, so they start again with each new publisher.
BandPublisher::BandPublisher(const RunTables& tables, ScaleHistories& histories)
    : t_(tables), h_(histories) {
  h_.ensure(t_);
  for (const auto& row : t_.ctable) raw_misses_.emplace_back(row.size());
}

std::vector<Publication> BandPublisher::publish(const std::vector<Vector>& upper,
                                                std::vector<Vector>& groupedData,
                                                const std::vector<Vector>& lower,
                                                const std::vector<std::vector<bool>>& skip,
                                                const RawLookup& raw) {
  const std::size_t pools = t_.IPpool_sink.size();
  std::vector<Publication> out;
  std::vector<std::vector<bool>> left_out(t_.ctable.size());
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) {
    left_out[g].assign(t_.ctable[g].size(), false);
    for (std::size_t m = 0; m < t_.ctable[g].size(); ++m) {
      const float U = upper[g][m], L = lower[g][m];
      // This has to come before R is read, so that both variants carry 0.001. It is done for
      // skipped channels too.
      if (t_.sendRaw && groupedData[g][m] == 0.0f) groupedData[g][m] = 0.001f;
      const float R = groupedData[g][m];
      // Tested before the finite check, so a skipped channel gives no warning whatever its values
      // are.
      if (skip[g][m]) {
        left_out[g][m] = true;
      } else if (!std::isfinite(U) || !std::isfinite(R) || !std::isfinite(L)) {
        left_out[g][m] = true;
        Logger::WarningLogger.Print("channel " + Logger::outside_text(t_.grouped_channelName[g][m]) +
                                    ": band not finite (U " + format_f(U) + ", R " + format_f(R) +
                                    ", L " + format_f(L) + "); left out of this cycle");
      }
    }
  }
  if (t_.sendRaw) {
    std::vector<band_publisher::Message> messages(pools);
    for (std::size_t g = 0; g < t_.ctable.size(); ++g) {
      const std::string gid = std::to_string(t_.groupPool[g]);
      for (std::size_t m = 0; m < t_.ctable[g].size(); ++m) {
        if (left_out[g][m]) continue;
        const std::string& name = t_.grouped_channelName[g][m];
        std::optional<float> rv = raw(name);
        if (!rv || !std::isfinite(*rv)) {
          Throttle& misses = raw_misses_[g][m];
          // note() decides whether this miss is logged, while count() supplies the number for the
          // line.
          if (misses.note()) {
            Logger::ErrorLogger.Print(Logger::outside_text(name) + "_raw cannot convert to float32 (" +
                                      std::to_string(misses.count()) + " times); left out of the raw message");
          }
          continue;
        }
        const float r = *rv;
        const float R = groupedData[g][m];
        Vector& high = h_.high[g][m];
        Vector& low = h_.low[g][m];
        const int d = countDigitsString(r);
        // With d = 3 the entries are 100 and 0.001; with d = 1 they are 1 and 0.1.
        high.push_back(static_cast<float>(std::pow(10.0, d - 1)));
        low.push_back(static_cast<float>(std::pow(10.0, -d)));
        if (high.size() > 10) {
          high.erase(high.begin() + 1, high.end());
          low.erase(low.begin() + 1, low.end());
        }
        // Both lists still hold at least one entry after the cut above, so max_element has
        // something to point to.
        float scale = *std::max_element(high.begin(), high.end());
        const float low_max = *std::max_element(low.begin(), low.end());
        // While each d is 1 or more the low side cannot win, as 10^(d-1) is then at least 1 and
        // 10^-d at most 0.1. A d of 0 turns this round: 0.1 against 1.
        if (low_max > scale) scale = low_max;
        // The distances are taken from the processed sample, not from the raw value they are later
        // put around.
        const float uDiff = upper[g][m] - R;
        const float lDiff = R - lower[g][m];
        if (uDiff < 1.0f && lDiff < 1.0f) scale *= 10.0f;
        // With r = 250, distances 0.5 and 0.25 and a scale of 100, both distances are below 1, so
        // the scale becomes 1000 and the band is U 750, R 250, L 0.
        const band_publisher::Band rescaled{r + scale * uDiff, r, r - scale * lDiff};
        if (!std::isfinite(rescaled.U) || !std::isfinite(rescaled.L)) {
          // A raw value near the top of the 32-bit range overflows here.
          Logger::WarningLogger.Print("channel " + Logger::outside_text(name) +
                                      ": rescaled band not finite (U " + format_f(rescaled.U) +
                                      ", L " + format_f(rescaled.L) +
                                      "); left out of the raw message");
          continue;
        }
        // The map entries for the group and channel come into being only here, so a group with no
        // usable channel never shows up in the message.
        messages[static_cast<std::size_t>(t_.grouped_sink_pool[g][m])][gid][name] = rescaled;
      }
    }
    for (std::size_t p = 0; p < pools; ++p) {
      if (!messages[p].empty()) out.push_back({p, kOutputRawChannel, encode_bands(messages[p])});
    }
  }
  std::vector<band_publisher::Message> messages(pools);
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) {
    const std::string gid = std::to_string(t_.groupPool[g]);
    for (std::size_t m = 0; m < t_.ctable[g].size(); ++m) {
      // Only left_out counts here: a channel dropped from the raw message for its raw value still
      // goes into the normal one.
      if (left_out[g][m]) continue;
      messages[static_cast<std::size_t>(t_.grouped_sink_pool[g][m])][gid][t_.grouped_channelName[g][m]] =
          band_publisher::Band{upper[g][m], groupedData[g][m], lower[g][m]};
    }
  }
  for (std::size_t p = 0; p < pools; ++p) {
    if (!messages[p].empty()) out.push_back({p, kOutputChannel, encode_bands(messages[p])});
  }
  return out;
}

}  // namespace Cognira
