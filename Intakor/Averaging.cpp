/*
 * Takes the queued batches of a drain to message text. split_periods can first cut them into
 * parts, average_batches reduces a list of batches to one record per key, sort_by_unix_timestamp
 * keeps just the values in time order, and encode_sensor_values writes those as JSON. The
 * functions share no state, and the ordered maps keep the keys in one order from step to step.
 */
#include "Averaging.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Support_Core/JsonWriter.h"

namespace Intakor {

AverageResult average_batches(const std::vector<DataStruct>& batches) {
  struct Sum {
    std::uint64_t t = 0;  // unsigned: wraps where a signed sum would be undefined
    double v = 0;
    std::size_t count = 0;
  };
  std::map<std::string, Sum> sums;
  for (const auto& b : batches) {
    for (const auto& [key, records] : b.Data) {
      // The lookup comes before the records are read, so a key with an empty list still gets an
      // entry; its count stays 0 and it is reported below instead of vanishing.
      Sum& s = sums[key];
      for (const auto& r : records) {
        s.t += static_cast<std::uint64_t>(r.T);
        s.v += r.V;
        ++s.count;
      }
    }
  }
  AverageResult out;
  out.counts.reserve(sums.size());
  for (const auto& [key, s] : sums) {
    if (s.count == 0) {
      out.empty_keys.push_back(key);
      continue;
    }
    const double mean_v = s.v / static_cast<double>(s.count);
    // Two readings of 1e308 already sum to infinity, although their mean would fit a double.
    if (!std::isfinite(mean_v)) {
      out.non_finite_keys.push_back(key);
      continue;
    }
    auto c = static_cast<std::int64_t>(s.count);
    // Both operands must be signed: T of -7 and -4 sum to -11 and give -5, whereas an unsigned
    // division would yield a huge number.
    std::int64_t mean_t = static_cast<std::int64_t>(s.t) / c;
    out.batch.emplace_hint(out.batch.end(), key, RecordsList{{mean_t, mean_v}});
    out.counts.emplace_back(key, s.count);
  }
  return out;
}

std::vector<DataStruct> split_periods(const std::vector<DataStruct>& batches, std::size_t most) {
  SensorTable merged;
  for (const auto& b : batches) {
    for (const auto& [key, records] : b.Data) {
      auto& list = merged[key];
      list.insert(list.end(), records.begin(), records.end());
    }
  }
  // At least one part even when most is 0, since the lengths below are divided by parts.
  std::size_t parts = std::max<std::size_t>(most, 1);
  bool any = false;  // a drain without any reading is one period: "{}"
  for (const auto& [key, records] : merged) {
    // Empty lists are passed over, or a single one would bring parts down to 0.
    if (!records.empty()) parts = std::min(parts, records.size());
    any = any || !records.empty();
  }
  if (!any) parts = 1;
  std::vector<DataStruct> out(parts);
  for (auto& [key, records] : merged) {
    if (records.empty()) {
      out.front().Data.emplace(key, RecordsList{});
      continue;
    }
    const std::size_t c = records.size();
    std::size_t begin = 0;
    for (std::size_t j = 0; j < parts; ++j) {
      // With 5 records and 3 parts the lengths are 2, 2 and 1, beginning at 0, 2 and 4. parts is
      // at most c here, so no run is empty.
      const std::size_t length = c / parts + (j < c % parts ? 1 : 0);
      out[j].Data.emplace(key, RecordsList(records.begin() + static_cast<std::ptrdiff_t>(begin),
                                           records.begin() + static_cast<std::ptrdiff_t>(begin + length)));
      begin += length;
    }
  }
  return out;
}

SensorValuesMessage sort_by_unix_timestamp(SensorTable batch) {
  SensorValuesMessage message;
  for (auto& [key, records] : batch) {
    std::stable_sort(records.begin(), records.end(),
                     [](const SingleRecord& a, const SingleRecord& b) { return a.T < b.T; });
    std::vector<double> values;
    values.reserve(records.size());
    for (const auto& r : records) values.push_back(r.V);
    message.emplace_hint(message.end(), key, std::move(values));
  }
  return message;
}

Support::Result<std::string> encode_sensor_values(const SensorValuesMessage& message) {
  Support::JsonWriter w;
  w.begin_object();
  for (const auto& [key, values] : message) {
    w.key(key).begin_array();
    for (double v : values) w.number(v);
    w.end_array();
  }
  w.end_object();
  // The writer calls above are not checked one by one; finish() gives the text or the error for
  // the message as a whole.
  return w.finish();
}

}  // namespace Intakor
