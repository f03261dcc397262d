// The envelope encoder against the reference encoding it replaced: for a
// table of messages of every record type, small and large, with texts that
// need escaping and numbers of every form, the text, the records kept and
// the sizes are the same byte for byte, at every kind of limit: none, the
// exact size, one byte short, cuts inside the list, a limit that refuses
// the first record, and a number without a JSON form.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "EnvelopeReference.h"
#include "Records.h"

namespace Dispatra {
namespace {

// Texts that take every path of the string escape, in turn.
const char* const kTexts[] = {"", "Pump", "x<y>&\"z\"\n\t\\", "Zone \xC3\xA9t\xC3\xA9 \xE2\x80\xA8",
                              "bad \xFF\xC3 bytes", "ctl \x01\x1F end", "Hall 2 / line 7"};
const double kNumbers[] = {0, -0.0, 0.55, 87.34, 1e-7, 1e21, 123456789, 55.00000000000001,
                           static_cast<double>(0.1f), -1.25, 1e300};

std::string text_of(std::size_t i) { return kTexts[i % std::size(kTexts)]; }
double number_of(std::size_t i) { return kNumbers[i % std::size(kNumbers)]; }

quorVexMsg band(std::size_t i) {
  quorVexMsg q;
  q.device_id = "aa:bb:cc:dd:ee:ff_NexiloPlus";
  q.edge_datetime = "2026-12-14T09:05:07.042Z";
  q.use_case_id = "apm";
  q.sensor_id = "c" + std::to_string(101 + i);
  q.sensor_name = "channel " + std::to_string(i) + text_of(i);
  q.latitude = number_of(i + 1);
  q.longitude = number_of(i + 2);
  q.unix_time = static_cast<std::int64_t>(i) * 1000 - 5;
  q.upper_bound = number_of(i + 3);
  q.normalized_value = number_of(i);
  q.lower_bound = number_of(i + 5);
  q.location_name = text_of(i + 3);
  q.device_os = "linux";
  q.group_id = static_cast<std::int64_t>(i / 10 + 1);
  q.group_name = "Group" + std::to_string(i / 10 + 1) + text_of(i + 1);
  q.rank = static_cast<std::int64_t>(i % 10 + 1);
  q.temp_4 = std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(i);
  return q;
}

asyncMsg alert(std::size_t i) {
  asyncMsg a;
  a.device_id = "d" + text_of(i);
  a.edge_datetime = "2026-12-14T09:05:07.042Z";
  a.use_case_id = "apm";
  a.sensor_name = text_of(i + 2);
  a.current_value = number_of(i);
  a.upper_value = number_of(i + 1);
  a.lower_value = number_of(i + 2);
  a.message_type = "QVXAlert";
  a.number_value = number_of(i + 3);
  a.text_value = text_of(i + 4);
  a.group_id = static_cast<std::int64_t>(i);
  a.group_name = text_of(i + 5);
  a.rank = -static_cast<std::int64_t>(i);
  a.type = "December142026_0_1_HS_Healthscore";
  a.severity = "critical";
  a.text_json = R"({"headers":[],"n":)" + std::to_string(i) + "}";
  return a;
}

cvSync inspection(std::size_t i) {
  cvSync c;
  c.device_id = "cam";
  c.group_name = text_of(i);
  c.group_id = static_cast<std::int64_t>(i);
  c.latitude = number_of(i);
  c.image_id = "img-" + std::to_string(i);
  c.image_path = "bucket/" + text_of(i + 1);
  c.inspection_count = static_cast<std::int64_t>(i) * 7;
  c.quality_score = number_of(i + 4);
  c.confidence = number_of(i + 6);
  c.status = i % 2 ? "OK" : "NG";
  return c;
}

cvAsync failed_inspection(std::size_t i) {
  cvAsync c;
  c.device_id = "cam";
  c.location_name = text_of(i + 2);
  c.num_value = number_of(i);
  c.current_value = number_of(i + 7);
  c.text_value = text_of(i);
  c.text_json = "{}";
  c.severity = "high";
  return c;
}

template <class Record, class Make>
MQTTMsg<Record> message(const char* definition, std::size_t n, Make make) {
  MQTTMsg<Record> m{"aa:bb:cc:dd:ee:ff_NexiloPlus" + text_of(n), definition, {}};
  for (std::size_t i = 0; i < n; ++i) m.records.push_back(make(i));
  return m;
}

// The limits worth trying for a message: none, the shared one, the exact
// size and one byte short, the size without the last record (and a byte
// either side), a quarter and a half of it, the size of the envelope with
// its first record and one byte short of that, and nothing at all.
template <class Record>
std::vector<std::size_t> limits_of(const MQTTMsg<Record>& m) {
  std::vector<std::size_t> out{std::numeric_limits<std::size_t>::max(), kMaxPublishedBytes, 0, 1};
  auto whole = reference::encode_within(m, std::numeric_limits<std::size_t>::max());
  if (!whole) return out;
  const std::size_t size = whole.value().text.size();
  out.insert(out.end(), {size, size - 1, size / 2, size / 4});
  if (!m.records.empty()) {
    const std::size_t last = reference::encoded_size(m.records.back()).value_or(0);
    const std::size_t first = reference::encoded_size(m.records.front()).value_or(0);
    const std::size_t without_last = size - last - (m.records.size() > 1 ? 1 : 0);
    out.insert(out.end(), {without_last - 1, without_last, without_last + 1});
    const std::size_t head = envelope_bytes(m.device_id, m.channel_definition_id);
    out.insert(out.end(), {head + first, head + first - 1, head});
  }
  return out;
}

template <class Record>
void expect_same(const MQTTMsg<Record>& m, const std::string& name) {
  for (std::size_t limit : limits_of(m)) {
    SCOPED_TRACE(name + " of " + std::to_string(m.records.size()) + " records, limit " +
                 std::to_string(limit));
    auto want = reference::encode_within(m, limit);
    auto got = encode_within(m, limit);
    ASSERT_EQ(bool(got), bool(want));
    if (!want) {
      EXPECT_EQ(got.error().text, want.error().text);
      continue;
    }
    EXPECT_EQ(got.value().text, want.value().text);
    EXPECT_EQ(got.value().kept, want.value().kept);
    EXPECT_EQ(got.value().total, want.value().total);
    // (An empty list is written whatever the limit, as it always was.)
    if (!m.records.empty()) {
      EXPECT_LE(got.value().text.size(), limit);
    }
  }
  auto whole = encode(m);
  auto want = reference::encode_within(m, std::numeric_limits<std::size_t>::max());
  ASSERT_EQ(bool(whole), bool(want));
  if (want) {
    EXPECT_EQ(whole.value(), want.value().text);
  }
  for (const Record& r : m.records) {
    auto got = encoded_size(r);
    auto ref = reference::encoded_size(r);
    ASSERT_EQ(bool(got), bool(ref));
    if (ref) {
      EXPECT_EQ(got.value(), ref.value());
    }
  }
}

TEST(EnvelopeEncoding, EveryMessageAndLimitGivesTheReferenceTextByteForByte) {
  for (std::size_t n : {0u, 1u, 2u, 6u, 50u, 500u}) {
    expect_same(message<quorVexMsg>(SYNC_CHANNEL_DEFINITION_ID, n, band), "bands");
    expect_same(message<asyncMsg>(ASYNC_CHANNEL_DEFINITION_ID, n, alert), "alerts");
    expect_same(message<cvSync>(CV_SYNC_CHANNEL_DEFINITION_ID, n, inspection), "inspections");
    expect_same(message<cvAsync>(CV_ASYNC_CHANNEL_DEFINITION_ID, n, failed_inspection),
                "failed inspections");
  }
}

// A number without a JSON form fails the message wherever its record
// stands, with the writer's own words, unless the limit stops the encoding
// before that record.
TEST(EnvelopeEncoding, ANonFiniteNumberFailsAsTheReferenceDoes) {
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    for (std::size_t at : {0u, 3u, 49u}) {
      auto m = message<quorVexMsg>(SYNC_CHANNEL_DEFINITION_ID, 50, band);
      m.records[at].normalized_value = bad;
      expect_same(m, "bands with a bad number at " + std::to_string(at));
      auto a = message<asyncMsg>(ASYNC_CHANNEL_DEFINITION_ID, 50, alert);
      a.records[at].upper_value = bad;
      expect_same(a, "alerts with a bad number at " + std::to_string(at));
    }
  }
}

// The security road's metric records write their times as null; the
// record writer for it is the same one.
TEST(EnvelopeEncoding, TheWriterOfNullTimesStaysAsItWas) {
  Support::JsonWriter w;
  write_record(w, band(3), TimeFields::Null);
  auto text = w.finish();
  ASSERT_TRUE(text);
  EXPECT_NE(text.value().find(R"("unix_time":null,"time_span":null,"upper_bound":)"), std::string::npos);
}

// The edge time text of every record, written digit by digit, is the
// general form's text for every time of day, month and leap day, and
// before 1970 too.
TEST(EnvelopeEncoding, TheEdgeTimeTextIsTheGeneralFormForEveryTime) {
  using namespace std::chrono;
  const auto general = [](system_clock::time_point t) {
    const auto ns = time_point_cast<nanoseconds>(t);
    const auto day = floor<days>(ns);
    const year_month_day ymd{day};
    const auto in_day = ns - day;
    const hh_mm_ss<nanoseconds> hms{in_day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), unsigned(hms.hours().count()),
                  unsigned(hms.minutes().count()), unsigned(hms.seconds().count()),
                  unsigned(hms.subseconds().count() / 1'000'000));
    return std::string(buf);
  };
  // The clock counts nanoseconds in 64 bits: from 1677-09-22 to 2262-04-11.
  const sys_days days_of[] = {sys_days{1970y / 1 / 1}, sys_days{1969y / 12 / 31}, sys_days{2024y / 2 / 29},
                              sys_days{2026y / 12 / 31}, sys_days{1678y / 1 / 1}, sys_days{2262y / 4 / 10},
                              sys_days{1900y / 3 / 1}};
  const nanoseconds times_of[] = {0ns, 999'999'999ns, 9h + 5min + 7s + 42ms, 23h + 59min + 59s + 999'900us,
                                  12h + 1ms, 10h + 10min + 10s + 100ms + 999us};
  for (sys_days d : days_of) {
    for (nanoseconds in_day : times_of) {
      const auto t = system_clock::time_point(duration_cast<system_clock::duration>(d.time_since_epoch() + in_day));
      EXPECT_EQ(getEdgeDateTime(t), general(t));
    }
  }
}

}  // namespace
}  // namespace Dispatra
