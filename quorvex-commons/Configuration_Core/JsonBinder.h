#pragma once
// Decodes JSON into plain records through one field table per record type.
//
// The rules are those of the agent's configuration file:
//  - a key goes to the field of exactly that name, else to the first field
//    (in table order) whose name equals it ignoring ASCII case; keys that
//    match no field are skipped;
//  - a value of the wrong JSON type leaves the field as it was and decoding
//    goes on; for int32_t fields a fraction, an exponent (30.0, 3e1) or a
//    value outside the 32-bit range counts as the wrong type;
//  - null leaves any field as it was;
//  - an object decodes into the existing record key by key (absent keys keep
//    their values); a list replaces the whole field, each element decoded
//    from a value-initialised element;
//  - members are applied in file order, so of two equal keys the later wins.
//
// Binding a record: declare, in the record's own namespace (found by ADL),
//
//   const Configuration::FieldTable<MyRecord>& json_fields(std::type_identity<MyRecord>);
//
// and return a static table built with QVX_JSON_FIELD(MyRecord, member) (the
// key is the member's name) or Configuration::bind_field<&MyRecord::m>("Key").
// Supported field types: int32_t, double, std::string, bool, std::vector of
// any supported type, and bound records. Another type can take part by
// providing `void decode_value(T&, const JsonNode&, DecodeContext&)` beside it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Configuration_Core/JsonTree.h"
#include "Support_Core/Result.h"

namespace Configuration {

// A value that did not decode. `message` names what was expected and what
// was found, never the value itself (fields may hold secrets).
struct DecodeIssue {
  std::string path;     // e.g. "Channels[2].FE_order[0].FuncID"
  std::string message;  // e.g. "expected integer, found number"
};

// Where decoding is, and what did not decode so far.
class DecodeContext {
 public:
  void mismatch(std::string_view expected, const JsonNode& found);
  void mismatch_text(std::string message);
  const std::vector<DecodeIssue>& issues() const { return issues_; }
  std::vector<DecodeIssue> take_issues() { return std::move(issues_); }

  // With tracking on, each member of a record's object that matches no
  // field is kept by place (e.g. "AI_general.AiFeedRte"), at most
  // `kMostUntakenKept` of them; the count goes on past that.
  static constexpr std::size_t kMostUntakenKept = 64;
  void track_untaken() { tracking_ = true; }
  void untaken(std::string_view key);
  const std::vector<std::string>& untaken_members() const { return untaken_; }
  std::size_t untaken_count() const { return untaken_count_; }

  // Extends the path for the lifetime of the guard.
  class Step {
   public:
    Step(DecodeContext& ctx, std::string_view key);
    Step(DecodeContext& ctx, std::size_t index);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    DecodeContext& ctx_;
    std::size_t size_;
  };

 private:
  std::string path_;
  std::vector<DecodeIssue> issues_;
  bool tracking_ = false;
  std::vector<std::string> untaken_;
  std::size_t untaken_count_ = 0;
};

template <class R>
struct Field {
  std::string_view name;  // must outlive the table: a string literal
  void (*decode)(R& record, const JsonNode& value, DecodeContext& ctx);
};

template <class R>
using FieldTable = std::vector<Field<R>>;

// True when `a` equals `b` with ASCII letters compared without case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The field a key decodes into, or nullptr.
template <class R>
const Field<R>* find_field(const FieldTable<R>& table, std::string_view key) {
  for (const auto& f : table) {
    if (f.name == key) return &f;
  }
  for (const auto& f : table) {
    if (equal_ignoring_ascii_case(f.name, key)) return &f;
  }
  return nullptr;
}

template <class T>
concept BoundRecord = requires { json_fields(std::type_identity<T>{}); };

// Scalar decoders: on success the target takes the value; otherwise it is
// left as it was and the mismatch is recorded (null is not a mismatch).
void decode_value(std::int32_t& target, const JsonNode& value, DecodeContext& ctx);
void decode_value(double& target, const JsonNode& value, DecodeContext& ctx);
void decode_value(std::string& target, const JsonNode& value, DecodeContext& ctx);
void decode_value(bool& target, const JsonNode& value, DecodeContext& ctx);

template <class T>
void decode_value(std::vector<T>& target, const JsonNode& value, DecodeContext& ctx);

template <BoundRecord R>
void decode_value(R& target, const JsonNode& value, DecodeContext& ctx);

template <class T>
void decode_value(std::vector<T>& target, const JsonNode& value, DecodeContext& ctx) {
  if (value.is_null()) return;
  if (!value.is_array()) {
    ctx.mismatch("list", value);
    return;
  }
  std::vector<T> fresh;
  fresh.reserve(value.items.size());
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    fresh.emplace_back();
    DecodeContext::Step step(ctx, i);
    decode_value(fresh.back(), value.items[i], ctx);
  }
  target = std::move(fresh);
}

template <BoundRecord R>
void decode_value(R& target, const JsonNode& value, DecodeContext& ctx) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    ctx.mismatch("object", value);
    return;
  }
  const FieldTable<R>& table = json_fields(std::type_identity<R>{});
  for (const JsonMember& m : value.members) {
    const Field<R>* f = find_field(table, m.key);
    if (f == nullptr) {
      ctx.untaken(m.key);
      continue;
    }
    DecodeContext::Step step(ctx, f->name);
    f->decode(target, m.value, ctx);
  }
}

namespace detail {
template <class R, class T>
R record_of(T R::*);
}  // namespace detail

// A table entry decoding key `name` into the data member `Member`.
template <auto Member>
constexpr Field<decltype(detail::record_of(Member))> bind_field(std::string_view name) {
  using R = decltype(detail::record_of(Member));
  return {name, [](R& record, const JsonNode& value, DecodeContext& ctx) {
            decode_value(record.*Member, value, ctx);
          }};
}

// A table entry whose key is the member's own name.
#define QVX_JSON_FIELD(Record, member) ::Configuration::bind_field<&Record::member>(#member)

// Parses `text` and decodes it into `record`. Malformed text: the error, and
// `record` untouched. Otherwise the values that did not decode (possibly
// none); everything else has been applied.
template <class R>
Support::Result<std::vector<DecodeIssue>> decode_json(std::string_view text, R& record) {
  auto tree = parse_json(text);
  if (!tree.ok()) return tree.error();
  DecodeContext ctx;
  decode_value(record, tree.value(), ctx);
  return ctx.take_issues();
}

}  // namespace Configuration
