/*
 * Turns the text of an inbound JSON message into typed records, by way of a JSON tree whose size
 * is bounded before parsing. The field readers share one protocol. A returned error means a wrong
 * type and ends the whole decode, while a number of the right type but out of range goes into a
 * RangeNote that travels down with the record. Each decoder looks at that note once its record has
 * been read, then leaves the record out or, for a vision result, refuses it. Band messages first
 * try the walk without a tree and fall back to the tree reader when that gives nothing.
 */
#include "Readers.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "Configuration_Core/JsonBinder.h"
#include "Configuration_Core/JsonTree.h"
#include "PlainBands.h"

namespace Dispatra {

namespace readers {
namespace {

using Configuration::JsonMember;
using Configuration::JsonNode;
using Kind = JsonNode::Kind;

// `path` grows as the readers descend, so the text names the exact spot, such as "cannot decode
// results[2].GroupId: expected 32-bit integer", followed by the kind that was found.
Support::Error type_error(const std::string& path, const char* expected, const JsonNode& found) {
  return Support::Error::failure("cannot decode " + path + ": expected " + expected + ", found " +
                                 Configuration::json_kind_word(found));
}

bool is_number(const JsonNode& n) {
  return n.kind == Kind::Integer || n.kind == Kind::Unsigned || n.kind == Kind::Float;
}

// Call it after is_number: the default branch reads `number` for whatever other kind it is given.
// Integers beyond 2^53 may be rounded, as a double cannot hold them all.
double number_of(const JsonNode& n) {
  switch (n.kind) {
    case Kind::Integer: return static_cast<double>(n.integer);
    case Kind::Unsigned: return static_cast<double>(n.unsigned_integer);
    default: return n.number;
  }
}

// Where the reader of one record notes a number of the right type that is
// out of range: the record is then left out, the message goes on.
struct RangeNote {
  std::string first;  // empty while every number was in range
  // The first reason is kept, and nothing clears it while the record is read. A later equal key
  // with a good number therefore does not save the record.
  void note(const std::string& path, const char* range) {
    if (first.empty()) first = path + " is not " + range;
  }
};

// Null and a number that is not finite both return success with `out` untouched; the note alone
// tells them apart, so the caller has to look at `range` as well as at the status.
Support::Status read_double(double& out, const JsonNode& n, const std::string& path,
                            RangeNote& range) {
  if (n.is_null()) return {};
  if (!is_number(n)) return type_error(path, "number", n);
  const double v = number_of(n);
  if (!std::isfinite(v)) {
    range.note(path, "a finite number");
    return {};
  }
  out = v;
  return {};
}

// A number that stands for a fraction: 0 to 1.
Support::Status read_fraction(double& out, const JsonNode& n, const std::string& path,
                              RangeNote& range) {
  // Starts from the present value, so that null, or a number read_double has already noted, passes
  // the check below and stores back what was there. A value of 1.2 is noted and `out` keeps its
  // old value.
  double v = out;
  if (auto st = read_double(v, n, path, range); !st) return st;
  if (!(v >= 0 && v <= 1)) {
    range.note(path, "within 0 to 1");
    return {};
  }
  out = v;
  return {};
}

Support::Status read_float(float& out, const JsonNode& n, const std::string& path,
                           RangeNote& range) {
  double d = 0;
  if (n.is_null()) return {};
  if (auto st = read_double(d, n, path, range); !st) return st;
  // The check has to come after the narrowing: 1e39 is a finite double, yet it becomes infinite as
  // a float and is noted here.
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) {
    range.note(path, "within single precision");
    return {};
  }
  out = f;
  return {};
}

// Called once for each part left out. The old count is tested, so the reason is stored with the
// first drop and later ones just raise the number; a caller that passes null wants no account.
void count_drop(Dropped* dropped, const RangeNote& range) {
  if (dropped == nullptr) return;
  if (dropped->values++ == 0) dropped->first = range.first;
}

// An integer out of range is a type error here, not a range note: 2147483648 fails the whole
// message, where a score of 1.2 costs just its own record. The kind is tested too, so a number
// held as Float is refused even when its value is whole.
Support::Status read_int32(std::int32_t& out, const JsonNode& n, const std::string& path) {
  if (n.is_null()) return {};
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (n.kind == Kind::Integer && n.integer >= lo && n.integer <= hi) {
    out = static_cast<std::int32_t>(n.integer);
    return {};
  }
  // The unsigned kind needs no lower bound. The limit is widened to 64 bits, so the comparison is
  // made without narrowing the value.
  if (n.kind == Kind::Unsigned && n.unsigned_integer <= static_cast<std::uint64_t>(hi)) {
    out = static_cast<std::int32_t>(n.unsigned_integer);
    return {};
  }
  return type_error(path, "32-bit integer", n);
}

Support::Status read_string(std::string& out, const JsonNode& n, const std::string& path) {
  if (n.is_null()) return {};
  if (n.kind != Kind::String) return type_error(path, "text", n);
  out = n.text;
  return {};
}

// Index into `names` of the field a key goes to, or -1.
template <std::size_t N>
int field_index(const char* const (&names)[N], std::string_view key) {
  // Exact names are tried over the whole list before case is ignored, so an exact match wins
  // whatever its position. The index returned is also the case number in the callers' switches.
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (Configuration::equal_ignoring_ascii_case(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Names in the order first met; a repeated name replaces the value in its
// place. Found through an index, so that a message of many names (up to
// kMaxMessageBytes of them) is decoded in linear time, not quadratic.
template <class V>
class UniqueList {
 public:
  void put(const std::string& key, V value) {
    // The position offered is the list's size before the append, which is the new entry's own
    // index. For a name already present try_emplace changes nothing and gives back the old
    // position.
    auto [it, fresh] = where_.try_emplace(key, list_.size());
    if (fresh) {
      list_.emplace_back(key, std::move(value));
    } else {
      list_[it->second].second = std::move(value);
    }
  }
  // Call it last: the list is moved out while the index keeps its old positions, so a later `put`
  // of a known name would reach into a list that no longer holds it.
  std::vector<std::pair<std::string, V>> take() { return std::move(list_); }

 private:
  std::vector<std::pair<std::string, V>> list_;
  std::unordered_map<std::string, std::size_t> where_;
};

// Null or an empty object gives a band of zeros, which counts as a good band. After a range note
// the walk goes on, because a wrong type in a later key must still fail the message.
Support::Status read_band(ChannelAiOutput& out, const JsonNode& n, const std::string& path,
                          RangeNote& range) {
  if (n.is_null()) return {};
  if (!n.is_object()) return type_error(path, "object", n);
  static const char* const names[] = {"U", "R", "L"};
  float* const fields[] = {&out.U, &out.R, &out.L};
  for (const JsonMember& m : n.members) {
    const int i = field_index(names, m.key);
    if (i < 0) continue;
    // The path uses the field's own spelling, not the message's, so a fault under key "u" is
    // reported as ".U".
    if (auto st = read_float(*fields[i], m.value, path + "." + names[i], range); !st) return st;
  }
  return {};
}

Support::Status read_root_cause(RootCause& out, const JsonNode& n, const std::string& path,
                                RangeNote& range) {
  if (n.is_null()) return {};
  if (!n.is_object()) return type_error(path, "object", n);
  // The order of the names is tied to the case numbers below, and the last name falls to
  // `default`. A name added here needs a case of its own, or it would be read as IsIgnored.
  static const char* const names[] = {"Classification", "Confidence", "TroubleshootingSteps",
                                      "JsonText", "IsIgnored"};
  for (const JsonMember& m : n.members) {
    const int i = field_index(names, m.key);
    if (i < 0) continue;
    const std::string p = path + "." + names[i];
    Support::Status st;
    switch (i) {
      case 0: st = read_string(out.Classification, m.value, p); break;
      case 1: st = read_fraction(out.Confidence, m.value, p, range); break;
      case 2: st = read_string(out.TroubleshootingSteps, m.value, p); break;
      case 3: st = read_string(out.JsonText, m.value, p); break;
      default: st = read_int32(out.IsIgnored, m.value, p); break;
    }
    if (!st) return st;
  }
  return {};
}

Support::Status read_texts(std::vector<std::string>& out, const JsonNode& n,
                           const std::string& path) {
  if (n.is_null()) return {};
  if (!n.is_array()) return type_error(path, "list", n);
  // Built aside and moved in whole, so a repeated key replaces the earlier list instead of adding
  // to it. A null item stays as an empty text, which keeps the positions of the others.
  std::vector<std::string> fresh(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    if (auto st = read_string(fresh[i], n.items[i], path + "[" + std::to_string(i) + "]"); !st)
      return st;
  }
  out = std::move(fresh);
  return {};
}

// A null record is accepted and leaves the defaults, so it counts as group 0. On an error `out`
// may be partly filled, and the caller must discard it.
Support::Status read_group(GroupData& out, const JsonNode& n, const std::string& path,
                           RangeNote& range) {
  if (n.is_null()) return {};
  if (!n.is_object()) return type_error(path, "object", n);
  static const char* const names[] = {"GroupId", "HealthScore", "DTM", "RL",
                                      "DutyRate", "AbnormalChannels", "RootCause"};
  for (const JsonMember& m : n.members) {
    const int i = field_index(names, m.key);
    if (i < 0) continue;
    const std::string p = path + "." + names[i];
    Support::Status st;
    switch (i) {
      case 0: st = read_int32(out.GroupId, m.value, p); break;
      case 1: st = read_fraction(out.HealthScore, m.value, p, range); break;
      case 2: st = read_double(out.DTM, m.value, p, range); break;
      case 3: st = read_double(out.RL, m.value, p, range); break;
      case 4: st = read_double(out.DutyRate, m.value, p, range); break;
      case 5: st = read_texts(out.AbnormalChannels, m.value, p); break;
      default: st = read_root_cause(out.RootCause, m.value, p, range); break;
    }
    if (!st) return st;
  }
  return {};
}

Support::Result<JsonNode> parse_bounded(std::string_view text,
                                        std::size_t limit = kMaxMessageBytes) {
  // Checked before parsing, so an oversized text costs no tree. A text of exactly `limit` bytes is
  // still taken.
  if (text.size() > limit) {
    return Support::Error::failure("message of " + std::to_string(text.size()) +
                                   " bytes exceeds the limit of " +
                                   std::to_string(limit));
  }
  return Configuration::parse_json(text);
}

}  // namespace
}  // namespace readers

Support::Result<Cognira> decode_cognira(std::string_view text, Dropped* dropped) {
  // The engine's own form in one walk; the tree for anything else, so that
  // every refusal and every dropped band keeps its text.
  if (text.size() <= kMaxMessageBytes) {
    // `dropped` is not passed on, since the walk gives nothing as soon as a number is out of
    // range. A text over the limit skips the walk, and the tree reader refuses it with the size in
    // its message.
    if (auto plain = decode_plain_bands(text)) return std::move(*plain);
  }
  return decode_cognira_tree(text, dropped);
}

Support::Result<Cognira> decode_cognira_tree(std::string_view text, Dropped* dropped) {
  auto tree = readers::parse_bounded(text);
  if (!tree) return tree.error();
  const Configuration::JsonNode& root = tree.value();
  if (root.is_null()) return Cognira{};
  if (!root.is_object()) return readers::type_error("bands", "object", root);
  readers::UniqueList<ChannelData> groups;
  for (const Configuration::JsonMember& group : root.members) {
    const std::string gpath = "bands[" + group.key + "]";
    // A fresh list for each group member: when a group id is repeated, the later group replaces
    // the earlier one whole, and their channels are not merged.
    readers::UniqueList<ChannelAiOutput> channels;
    if (!group.value.is_null()) {
      if (!group.value.is_object()) return readers::type_error(gpath, "object", group.value);
      for (const Configuration::JsonMember& ch : group.value.members) {
        ChannelAiOutput band;
        readers::RangeNote range;
        if (auto st = readers::read_band(band, ch.value, gpath + "[" + ch.key + "]", range); !st)
          return st.error();
        // Tested before `put`, so a bad band does not displace an earlier good one of the same
        // name. A group whose bands are all left out still appears, with no channels.
        if (!range.first.empty()) {
          readers::count_drop(dropped, range);
          continue;
        }
        channels.put(ch.key, band);
      }
    }
    groups.put(group.key, channels.take());
  }
  return groups.take();
}

Support::Result<Analyra> decode_analyra(std::string_view text, Dropped* dropped) {
  auto tree = readers::parse_bounded(text);
  if (!tree) return tree.error();
  const Configuration::JsonNode& root = tree.value();
  Analyra out;
  if (root.is_null()) return out;
  if (!root.is_array()) return readers::type_error("results", "list", root);
  std::unordered_set<std::int32_t> seen;
  for (std::size_t i = 0; i < root.items.size(); ++i) {
    GroupData g;
    readers::RangeNote range;
    if (auto st = readers::read_group(g, root.items[i], "results[" + std::to_string(i) + "]", range); !st)
      return st.error();
    // Must come before the id is marked as seen: if group 5 comes first with a HealthScore of 1.2
    // and then with 0.8, the first is dropped and the second taken.
    if (!range.first.empty()) {
      readers::count_drop(dropped, range);
      continue;
    }
    // Here the first good record of an id wins, unlike repeated keys, where the later one does. A
    // record without a GroupId has id 0 and competes for it like any other.
    if (!seen.insert(g.GroupId).second) {
      if (dropped != nullptr) ++dropped->repeats;
      continue;
    }
    out.push_back(std::move(g));
  }
  return out;
}

Support::Result<ComputerVisionOutput> decode_cv(std::string_view text, Dropped* dropped) {
  auto tree = readers::parse_bounded(text, kMaxVisionMessageBytes);
  if (!tree) return tree.error();
  const Configuration::JsonNode& root = tree.value();
  ComputerVisionOutput out;
  readers::RangeNote range;
  if (root.is_null()) return out;
  if (!root.is_object()) return readers::type_error("result", "object", root);
  // Matched by position to the switch below, with B64ImgData falling to `default`.
  static const char* const names[] = {"ImageID",        "ShiftID",    "GroupID",
                                      "GroupName",      "InspectionCount", "Classification",
                                      "Confidence",     "QualityScore", "NormalConfidence",
                                      "Status",         "B64ImgData"};
  for (const Configuration::JsonMember& m : root.members) {
    const int i = readers::field_index(names, m.key);
    if (i < 0) continue;
    const std::string p = std::string("result.") + names[i];
    Support::Status st;
    switch (i) {
      case 0: st = readers::read_string(out.ImageID, m.value, p); break;
      case 1: st = readers::read_string(out.ShiftID, m.value, p); break;
      case 2: st = readers::read_int32(out.GroupID, m.value, p); break;
      case 3: st = readers::read_string(out.GroupName, m.value, p); break;
      case 4: st = readers::read_int32(out.InspectionCount, m.value, p); break;
      case 5: st = readers::read_string(out.Classification, m.value, p); break;
      case 6: st = readers::read_fraction(out.Confidence, m.value, p, range); break;
      case 7: st = readers::read_fraction(out.QualityScore, m.value, p, range); break;
      case 8: st = readers::read_fraction(out.NormalConfidence, m.value, p, range); break;
      case 9: st = readers::read_string(out.Status, m.value, p); break;
      default: st = readers::read_string(out.B64ImgData, m.value, p); break;
    }
    if (!st) return st.error();
  }
  // Reached after all keys have been read, so a wrong type anywhere returns first and is not
  // counted. That is how `dropped` separates a refused value from a message that does not decode.
  if (!range.first.empty()) {
    readers::count_drop(dropped, range);
    return Support::Error::failure(range.first);
  }
  return out;
}

}  // namespace Dispatra
