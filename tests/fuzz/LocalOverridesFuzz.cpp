// The local overrides' JSON rewriter on any file and any variable text: the
// first byte picks one of the launcher's updates, the bytes up to the next
// NUL are the variable's text, the rest is the file. A file the rewriter
// takes comes out as JSON that the configuration reader reads, holding the
// new value where it belongs and every other member as it was; rewriting
// that file again changes nothing. It refuses only what it must: a file
// whose first value is an object with the sections the update names is
// rewritten whenever the text converts to the update's type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Configuration_Core/JsonTree.h"
#include "FuzzCheck.h"
#include "NestedJsonUpdate.h"
#include "Support_Core/JsonRead.h"

namespace {

struct Update {
  const char* outer;
  const char* inner;
  const char* inner_inner;  // nullptr: the two-level form
  const char* type;
};

// What updateConfigJson writes into config.json and apm-config.json.
constexpr Update kUpdates[] = {
    {"Outlane", "Email_Notification_Exporter", "smtp_host", "str"},
    {"Outlane", "Email_Notification_Exporter", "smtp_port", "int"},
    {"AI_Alg2", "TrainingRows", nullptr, "int"},
    {"AI_Alg2", "IsBuildModel", nullptr, "bool"},
    {"http", "transaction_endpoint", nullptr, "str"},
    {"alert", "wait_time", nullptr, "int"},
};

Support::Result<std::string> apply(const Update& u, std::string_view file, const launcher::ConfigValue& value) {
  if (u.inner_inner) return launcher::deeper_nested_json_update(file, u.outer, u.inner, u.inner_inner, value, u.type);
  return launcher::nested_json_update(file, u.outer, u.inner, value, u.type);
}

// The object holding the new value, in `doc`; nullptr when there is none.
const nlohmann::json* holder(const nlohmann::json& doc, const Update& u) {
  if (!doc.is_object()) return nullptr;
  auto o = doc.find(u.outer);
  if (o == doc.end() || !o->is_object()) return nullptr;
  if (!u.inner_inner) return &*o;
  auto i = o->find(u.inner);
  if (i == o->end() || !i->is_object()) return nullptr;
  return &*i;
}

// Every member of `a` but `skip` is in `b` with the same value.
bool same_but(const nlohmann::json& a, const nlohmann::json& b, const std::string& skip) {
  if (!a.is_object() || !b.is_object()) return false;
  for (const auto& [key, value] : a.items()) {
    if (key == skip) continue;
    auto it = b.find(key);
    if (it == b.end() || *it != value) return false;
  }
  for (const auto& [key, value] : b.items()) {
    if (key != skip && !a.contains(key)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Update& u = kUpdates[data[0] % std::size(kUpdates)];
  // The high bit gives the default of the variable instead of a text.
  const bool typed = (data[0] & 0x80) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string text(rest.substr(0, cut));
  const std::string_view file = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  launcher::ConfigValue value = text;
  if (typed) {
    const std::string type = u.type;
    if (type == "int") value = static_cast<std::int64_t>(text.size()) - 3;
    if (type == "bool") value = text.size() % 2 == 1;
  }

  auto converted = launcher::convert_config_value(value, u.type);
  const auto first = launcher::first_json_value(file);
  const auto before = first ? Support::read_json(first.value()) : Support::Result<nlohmann::json>(first.error());
  auto out = apply(u, file, value);
  if (!out) {
    QVX_FUZZ_CHECK(!converted || !before || !holder(before.value(), u),
                   "a file with the sections is rewritten when the value converts");
    return 0;
  }
  QVX_FUZZ_CHECK(converted.ok(), "a value that does not convert is never written");
  QVX_FUZZ_CHECK(Configuration::parse_json(out.value()).ok(), "the rewritten file reads as configuration");
  QVX_FUZZ_CHECK(!out.value().empty() && out.value().back() == '\n', "the file ends in a line feed");

  auto again = apply(u, out.value(), value);
  QVX_FUZZ_CHECK(again.ok() && again.value() == out.value(), "a second rewrite changes nothing");

  if (!before) return 0;  // not JSON the shared reader takes: only kept as it was
  auto after = Support::read_json(out.value());
  QVX_FUZZ_CHECK(after.ok(), "the rewritten file reads as JSON");
  const nlohmann::json* was = holder(before.value(), u);
  const nlohmann::json* now = holder(after.value(), u);
  QVX_FUZZ_CHECK(was && now, "the sections of the update are there before and after");
  const std::string key = u.inner_inner ? u.inner_inner : u.inner;
  auto expected = Support::read_json(converted.value());
  QVX_FUZZ_CHECK(expected.ok() && now->contains(key) && (*now)[key] == expected.value(),
                 "the new value is where the update puts it");
  QVX_FUZZ_CHECK(same_but(*was, *now, key), "the other members of its object are kept");
  QVX_FUZZ_CHECK(same_but(before.value(), after.value(), u.outer), "the other sections are kept");
  if (u.inner_inner) {
    QVX_FUZZ_CHECK(same_but(before.value()[u.outer], after.value()[u.outer], u.inner),
                   "the other members of the middle object are kept");
  }
  return 0;
}
