// The object store's replies on any bytes: the bytes as a listing answer,
// as the body of an error answer, and as the two date forms (ISO 8601 of a
// listing, the HTTP date of a HEAD). A listing page it reads, written back
// as XML, reads again as the same page; an error text starts with the
// status, holds no control character, shows no piece of a secret that the
// server echoed and stays within its bound; a date it
// reads, written back in either form, reads again as the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "Logging_Core/OutsideText.h"
#include "ObjectStore.h"

namespace {

using Dispatra::S3Object;
using TimePoint = std::chrono::system_clock::time_point;

std::string xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;  // a raw CR would read as a line feed
      default: out += c;
    }
  }
  return out;
}

struct Civil {
  int y;
  unsigned mo, d, h, mi, s, wd;
};

Civil civil(TimePoint t) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return {int(ymd.year()),          unsigned(ymd.month()),
          unsigned(ymd.day()),      unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()), unsigned(hms.seconds().count()),
          weekday(day).c_encoding()};
}

std::string iso8601(TimePoint t) {
  const Civil c = civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.000Z", c.y, c.mo, c.d, c.h, c.mi, c.s);
  return buf;
}

std::string http_date(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02u:%02u:%02u GMT", kDays[c.wd], c.d, kMonths[c.mo - 1], c.y,
                c.h, c.mi, c.s);
  return buf;
}

// A time both forms can carry: years 0 to 9999, whole seconds.
bool writable(TimePoint t) {
  const int y = civil(t).y;
  return y >= 0 && y <= 9999 && t == std::chrono::time_point_cast<std::chrono::seconds>(t);
}

void check_date(std::optional<TimePoint> t) {
  if (!t) return;
  QVX_FUZZ_CHECK(writable(*t), "a date read is a whole second of years 0 to 9999");
  QVX_FUZZ_CHECK(Dispatra::parse_iso8601(iso8601(*t)) == t, "a date written in ISO 8601 reads as the same time");
  QVX_FUZZ_CHECK(Dispatra::parse_http_date(http_date(*t)) == t, "a date written as an HTTP date reads the same");
}

bool same(const S3Object& a, const S3Object& b) {
  return a.Key == b.Key && a.ETag == b.ETag && a.LastModified == b.LastModified && a.Size == b.Size &&
         a.StorageClass == b.StorageClass;
}

void check_listing(std::string_view body) {
  auto page = Dispatra::read_list_page(body);
  if (!page) return;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>";
  xml += std::string("<IsTruncated>") + (page.value().truncated ? "true" : "false") + "</IsTruncated>";
  xml += "<NextContinuationToken>" + xml_text(page.value().next_token) + "</NextContinuationToken>";
  for (const S3Object& o : page.value().objects) {
    QVX_FUZZ_CHECK(!o.Key.empty(), "every object listed has a key");
    QVX_FUZZ_CHECK(writable(o.LastModified), "a listed time is a whole second of years 0 to 9999");
    xml += "<Contents><Key>" + xml_text(o.Key) + "</Key><LastModified>" + iso8601(o.LastModified) +
           "</LastModified><ETag>" + xml_text(o.ETag) + "</ETag><Size>" + std::to_string(o.Size) +
           "</Size><StorageClass>" + xml_text(o.StorageClass) + "</StorageClass></Contents>";
  }
  xml += "</ListBucketResult>";
  auto again = Dispatra::read_list_page(xml);
  QVX_FUZZ_CHECK(again.ok(), "a page written back reads again");
  QVX_FUZZ_CHECK(again.value().truncated == page.value().truncated &&
                     again.value().next_token == page.value().next_token,
                 "the same continuation");
  QVX_FUZZ_CHECK(again.value().objects.size() == page.value().objects.size(), "the same number of objects");
  for (std::size_t i = 0; i < page.value().objects.size(); ++i) {
    QVX_FUZZ_CHECK(same(again.value().objects[i], page.value().objects[i]), "the same objects");
  }
}

// The secrets an error text must never show, not even in part.
const std::string kSecret = "s3cr3t+Secret/9-abcdef";
const std::string kApiKey = "API-key+7f3e";

std::string replaced(std::string text, const std::string& what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 3)) text.replace(at, what.size(), "***");
  return text;
}

// No piece of 8 bytes of a secret shows in `text` unless the body holds that
// piece outside the secret's whole occurrences (a server may send any text),
// as it stands in a log line (an escape's hex digits may meet a piece).
bool no_piece_of_secrets(const std::string& text, std::string_view body) {
  const std::string rest = Logger::outside_text(replaced(replaced(std::string(body), kSecret), kApiKey));
  for (const std::string& secret : {kSecret, kApiKey}) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
      const std::string piece = secret.substr(i, 8);
      if (text.find(piece) != std::string::npos && rest.find(piece) == std::string::npos) return false;
    }
  }
  return true;
}

void check_error(std::string_view body, long status) {
  Dispatra::S3Answer a;
  a.status = status;
  a.body = std::string(body);
  static const Dispatra::ObjectStore store = [] {
    Dispatra::ObjectStore s({"http://127.0.0.1:1", "us-west-2", "id", kSecret}, "bucket");
    s.mask_in_errors(kApiKey);
    return s;
  }();
  const std::string text = store.masked(store.error_text(a));
  QVX_FUZZ_CHECK(no_piece_of_secrets(text, body), "an error text shows no piece of a secret");
  const std::string head = "HTTP " + std::to_string(status);
  QVX_FUZZ_CHECK(text.rfind(head, 0) == 0, "an error text starts with the status");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    QVX_FUZZ_CHECK(u >= 0x20 && u != 0x7f, "an error text holds no control character");
  }
  // Code and Message, 300 bytes each, a control byte at most four
  // characters once escaped.
  QVX_FUZZ_CHECK(text.size() <= head.size() + 2 * (4 * 300 + 2), "an error text stays within its bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_listing(bytes);
  check_error(bytes, size == 0 ? 404 : 400 + data[0] % 200);
  check_date(Dispatra::parse_iso8601(bytes));
  check_date(Dispatra::parse_http_date(bytes));
  return 0;
}
