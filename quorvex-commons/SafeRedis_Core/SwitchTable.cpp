/*
 * Keeps a table of named, typed switches and fills it from the program's arguments. The value a
 * switch is registered with fixes its type, which picks both the parser for its text and the
 * getter that may read it, so registration comes before parsing and reading. Bad command-line text
 * comes back as an error Status, while reading an unknown name or the wrong type throws.
 * Switches() hands out one process-wide table.
 */
#include "SafeRedis_Core/SwitchTable.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Support_Core/Exit.h"

namespace SafeRedis {
namespace switch_table {
namespace {

// Spellings are matched exactly, so "yes", "tRUE" and the empty text give no value.
std::optional<bool> parse_bool(const std::string& t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return std::nullopt;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8, while "08" is
// refused because reading stops at the 8.
std::optional<std::int64_t> parse_int(const std::string& t) {
  if (t.empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it, so a stale value would make a good
  // number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// from_chars ignores the locale and takes no leading space or plus sign; leftover text, as in
// "1.5x", refuses the whole.
std::optional<double> parse_double(const std::string& t) {
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string value_text(const SwitchTable::Value& v) {
  struct {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, p);
    }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
  } visitor;
  return std::visit(visitor, v);
}

bool is_zero(const SwitchTable::Value& v) {
  struct {
    bool operator()(bool b) const { return !b; }
    bool operator()(std::int64_t i) const { return i == 0; }
    bool operator()(double d) const { return d == 0; }
    bool operator()(const std::string& s) const { return s.empty(); }
  } visitor;
  return std::visit(visitor, v);
}

// The value of a switch as a T; a read with the wrong type is a programming
// error, reported like an unregistered name.
template <class T>
const T& held_as(const SwitchTable::Value& value, const std::string& name, const char* kind) {
  if (const T* v = std::get_if<T>(&value)) return *v;
  throw std::logic_error("switch -" + name + " read as " + kind + " but registered otherwise");
}
}  // namespace
}  // namespace switch_table

// Value and default start out equal; registering a name again replaces its entry.
void SwitchTable::add_string(const std::string& name, std::string def, std::string usage) {
  entries_[name] = Entry{def, def, std::move(usage)};
}
void SwitchTable::add_bool(const std::string& name, bool def, std::string usage) {
  entries_[name] = Entry{def, def, std::move(usage)};
}
void SwitchTable::add_int(const std::string& name, std::int64_t def, std::string usage) {
  entries_[name] = Entry{def, def, std::move(usage)};
}
void SwitchTable::add_double(const std::string& name, double def, std::string usage) {
  entries_[name] = Entry{def, def, std::move(usage)};
}

bool SwitchTable::has(const std::string& name) const { return entries_.count(name) != 0; }

// An unknown name throws here, as a coding mistake, whereas set() returns an error for it.
const SwitchTable::Entry& SwitchTable::entry(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("switch not registered: " + name);
  return it->second;
}

std::string SwitchTable::get_string(const std::string& name) const {
  return switch_table::held_as<std::string>(entry(name).value, name, "text");
}
bool SwitchTable::get_bool(const std::string& name) const {
  return switch_table::held_as<bool>(entry(name).value, name, "flag");
}
std::int64_t SwitchTable::get_int(const std::string& name) const {
  return switch_table::held_as<std::int64_t>(entry(name).value, name, "integer");
}
double SwitchTable::get_double(const std::string& name) const {
  return switch_table::held_as<double>(entry(name).value, name, "number");
}

bool SwitchTable::was_set(const std::string& name) const { return entry(name).set; }

// Parses into the alternative already held, so an entry's type stays as registered; unreadable
// text leaves the value and the set mark as they were.
Support::Status SwitchTable::set(const std::string& name, const std::string& text) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return Support::Error::failure("no such flag -" + name);
  Entry& e = it->second;
  bool good = true;
  std::visit(
      [&](auto& held) {
        using T = std::decay_t<decltype(held)>;
        // T has its reference stripped by decay_t; otherwise none of these comparisons would match
        // and every type would take the text branch.
        if constexpr (std::is_same_v<T, bool>) {
          auto b = switch_table::parse_bool(text);
          if (b) held = *b; else good = false;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          auto i = switch_table::parse_int(text);
          if (i) held = *i; else good = false;
        } else if constexpr (std::is_same_v<T, double>) {
          auto d = switch_table::parse_double(text);
          if (d) held = *d; else good = false;
        } else {
          held = text;
        }
      },
      e.value);
  if (!good) {
    return Support::Error::failure("invalid value \"" + text + "\" for flag -" + name + ": parse error");
  }
  e.set = true;
  return {};
}

// Works left to right and stops at the first argument that is no switch, a lone "-" included.
// Values set before an error stay set, and a second call does not reset those of the first.
Support::Status SwitchTable::parse(const std::vector<std::string>& args) {
  remaining_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return {};
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the switches
        remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return {};
      }
      dashes = 2;
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Support::Error::failure("bad flag syntax: " + arg);
    }
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first '=', so "-name=a=b" gives "a=b"; "-name=" gives an empty value, which is
    // not the same as none.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      if (name == "h" || name == "help") return Support::Error::not_found("help requested");
      return Support::Error::failure("flag provided but not defined: -" + name);
    }
    // A flag never takes the next argument: for a flag b, "-b false" sets it true and leaves
    // "false" in remaining_; clearing it takes "-b=false".
    if (std::holds_alternative<bool>(it->second.value)) {
      if (auto s = set(name, value.value_or("true")); !s) {
        // value holds text here: the fallback "true" always parses, so a failure means a value was
        // given.
        return Support::Error::failure("invalid boolean value \"" + *value + "\" for -" + name +
                                       ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Support::Error::failure("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" gives an integer n the value
      // -5.
      value = args[++i];
    }
    if (auto s = set(name, *value); !s) return s;
  }
  return {};
}

void SwitchTable::parse_or_exit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string program = argc > 0 && argv[0] ? argv[0] : "program";
  auto status = parse(args);
  if (status) return;
  // parse() reports a help request as NotFound, which ends with status 0 instead of 2.
  if (status.error().kind == Support::Error::Kind::NotFound) {
    std::fputs(usage(program).c_str(), stderr);
    Support::exit_now(0);
  }
  std::fputs((status.error().text + "\n").c_str(), stderr);
  std::fputs(usage(program).c_str(), stderr);
  Support::exit_now(2);
}

std::string SwitchTable::usage(const std::string& program) const {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, e] : entries_) {
    out += "  -" + name;
    if (std::holds_alternative<std::string>(e.def)) out += " string";
    else if (std::holds_alternative<std::int64_t>(e.def)) out += " int";
    else if (std::holds_alternative<double>(e.def)) out += " float";
    out += "\n    \t" + e.usage;
    // A default of false, 0 or empty text is not shown.
    if (!switch_table::is_zero(e.def)) out += " (default " + switch_table::value_text(e.def) + ")";
    out += "\n";
  }
  return out;
}

void SwitchTable::reset_to_defaults() {
  for (auto& [name, e] : entries_) {
    e.value = e.def;
    e.set = false;
  }
  remaining_.clear();
}

// Built on the first call, which the language makes thread-safe; later calls return the same
// table, so parsed values are seen wherever it is read.
SwitchTable& Switches() {
  static SwitchTable table = [] {
    SwitchTable t;
    t.add_string(kSwitchApiKey, "",
                 "API key of the agent (when empty: the environment variable api_key, then "
                 "General.APIkey of the configuration)");
    t.add_string(kSwitchCrypto, "None", "Used for internal cryptography");
    t.add_bool(kSwitchSecurity, false, "bool flag for enabling/disabling security");
    t.add_bool(kSwitchCv, false, "bool flag for enabling/disabling cv");
    return t;
  }();
  return table;
}

}  // namespace SafeRedis
