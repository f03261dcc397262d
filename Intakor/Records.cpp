/*
 * Checks a parsed JSON document record by record and stores it as member lists from which the
 * canonical table is built. Payload::parse walks the members and passes each record to one
 * Decoder, which gathers the error text, the refusal count and the state of the Ids across the
 * whole payload. Two outcomes are kept apart: a malformed record ends the parse, while a V out of
 * range costs only that record. Results reach the Payload only after every member has passed.
 */
#include "Records.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "Logging_Core/TextForm.h"
#include "Support_Core/FloatRange.h"
#include "Support_Core/JsonRead.h"

namespace Intakor {

namespace records {
namespace {

using json = nlohmann::json;

enum class Field { T, V, Id, Other };

// Record member names match ignoring letter case (ASCII is enough: the
// three names hold no letters with special case folding).
Field field_of(const std::string& name) {
  // Upper case ASCII letters lie 32 below their lower case ones, so 'T' (84) becomes 't' (116);
  // other characters pass unchanged.
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (name.size() == 1) {
    char c = lower(name[0]);
    if (c == 't') return Field::T;
    if (c == 'v') return Field::V;
  } else if (name.size() == 2 && lower(name[0]) == 'i' && lower(name[1]) == 'd') {
    return Field::Id;
  }
  return Field::Other;
}

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "list";
    case json::value_t::string: return "text";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

// One Decoder serves a whole payload; its fields add up over all members and are not reset between
// records.
struct Decoder {
  std::string error;
  bool ids_ok = true;
  std::size_t refused = 0;
  std::string first_refused;

  // Returns false so that a caller can set the error and leave in one statement. The index counts
  // from 0 within its member.
  bool fail(const std::string& member, std::size_t index, const std::string& what) {
    error = "member \"" + member + "\", record " + std::to_string(index) + ": " + what;
    return false;
  }

  // Reads one record into `out`; `keep` is cleared for a record refused
  // for its V. False (with `error`) when the payload fails as a whole.
  bool record(const std::string& member, std::size_t index, const json& in, AltSingleRecord& out,
              bool& keep) {
    keep = true;
    if (in.is_null()) return true;  // a null record reads as all zero
    if (!in.is_object()) return fail(member, index, std::string("a record must be an object, not a ") + type_name(in));
    // Names differing only in case fill the same field, and items() runs in byte order, so the
    // later one wins: {"T":5,"t":7} gives T = 7.
    for (const auto& [name, value] : in.items()) {
      switch (field_of(name)) {
        case Field::T:
          if (value.is_null()) {
            // Also resets a value set by an earlier spelling of the same name.
            out.T = 0;
          } else if (value.is_number_unsigned()) {
            // The unsigned test must come before is_number_integer, which is true for unsigned
            // values too. Without the limit check 9223372036854775808 would wrap to a negative T;
            // 9223372036854775807 still passes.
            auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              return fail(member, index, "T does not fit a 64-bit integer");
            }
            out.T = static_cast<std::int64_t>(u);
          } else if (value.is_number_integer()) {
            out.T = value.get<std::int64_t>();
          } else {
            return fail(member, index, std::string("T must be an integer, not a ") + type_name(value));
          }
          break;
        case Field::V:
          if (value.is_null()) {
            out.V = 0;
          } else if (value.is_number()) {
            out.V = value.get<double>();
            // 1e39 is a valid double but above the 32-bit float limit of about 3.4e38, so such a
            // record is refused.
            if (!Support::fits_f32(out.V)) {
              // Only this reading goes: the record's other members are
              // still checked, so a payload bad as a whole stays refused.
              keep = false;
              // The count rises for each refusal, but only the first one is described.
              if (refused++ == 0) {
                first_refused = "member \"" + member + "\", record " + std::to_string(index) +
                                ": V " + Logger::float_text(out.V) +
                                " is beyond the range of a 32-bit float";
              }
            }
          } else {
            return fail(member, index, std::string("V must be a number, not a ") + type_name(value));
          }
          break;
        case Field::Id:
          if (value.is_string()) {
            out.Id = value.get<std::string>();
          } else if (!value.is_null()) {
            ids_ok = false;  // fails the named-record shape only
          }
          break;
        case Field::Other:
          break;
      }
    }
    return true;
  }
};

}  // namespace
}  // namespace records

Payload Payload::parse(std::string_view bytes) {
  Payload p;
  // Stored before parsing, so text() gives the payload even when the reading fails.
  p.text_.assign(bytes);
  auto read = Support::read_json(bytes);
  if (!read) {
    p.error_ = read.error().text;
    return p;
  }
  const records::json& doc = read.value();
  if (doc.is_null()) {
    // Both shapes hold for a null document, with no members.
    p.records_ok_ = p.alt_ok_ = true;
    return p;
  }
  if (!doc.is_object()) {
    p.error_ = std::string("the payload must be an object of record lists, not a ") + records::type_name(doc);
    return p;
  }
  records::Decoder d;
  // Collected locally and moved into the Payload at the end, so an early return leaves members()
  // empty and the refusal count at 0.
  std::vector<std::pair<std::string, AltRecordsList>> members;
  members.reserve(doc.size());
  for (const auto& [name, list] : doc.items()) {
    AltRecordsList records;
    // An empty list or null keeps its member with no records, whereas [{"V":1e39}] loses the
    // member altogether.
    if (list.is_array()) {
      records.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        AltSingleRecord r;
        bool keep = true;
        if (!d.record(name, i, list[i], r, keep)) {
          p.error_ = std::move(d.error);
          return p;
        }
        if (keep) records.push_back(std::move(r));
      }
      // Refused readings leave no empty list behind: the member is as if
      // it had not come.
      if (records.empty() && !list.empty()) continue;
    } else if (!list.is_null()) {
      p.error_ = "member \"" + name + "\" must be a list of records, not a " + records::type_name(list);
      return p;
    }
    members.emplace_back(name, std::move(records));
  }
  p.records_ok_ = true;
  p.refused_ = d.refused;
  p.first_refused_ = std::move(d.first_refused);
  p.alt_ok_ = d.ids_ok;
  // A single Id that is not text clears the Ids of all records, so members() never mixes filled
  // Ids with ones that failed.
  if (!p.alt_ok_) {
    for (auto& m : members) {
      for (auto& r : m.second) r.Id.clear();
    }
  }
  p.members_ = std::move(members);
  return p;
}

SensorTable Payload::records_table() const {
  SensorTable table;
  for (const auto& [name, list] : members_) {
    // Indexing creates the key even when its list is empty, so an empty member still appears in
    // the table.
    RecordsList& out = table[name];
    out.reserve(list.size());
    for (const auto& r : list) out.push_back({r.T, r.V});
  }
  return table;
}

}  // namespace Intakor
