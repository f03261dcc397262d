#pragma once
// The process-wide table of command-line switches.
//
// Switches use the single-dash form: "-name value", "-name=value"; a flag
// (boolean) stands alone for true or takes "=true" / "=false". A double dash
// is accepted too. Parsing stops at the first argument that is not a switch
// or after "--". Every switch must be registered before parsing; a value set
// in code (set()) before a parse survives a parse that does not name it.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "Support_Core/Result.h"

namespace SafeRedis {

class SwitchTable {
 public:
  using Value = std::variant<bool, std::int64_t, double, std::string>;

  // Registration. Registering a name twice replaces the earlier entry.
  void add_string(const std::string& name, std::string def, std::string usage);
  void add_bool(const std::string& name, bool def, std::string usage);
  void add_int(const std::string& name, std::int64_t def, std::string usage);
  void add_double(const std::string& name, double def, std::string usage);

  bool has(const std::string& name) const;

  // Current values. Reading an unregistered name, or reading with the wrong
  // type, is a programming error and throws std::logic_error.
  std::string get_string(const std::string& name) const;
  bool get_bool(const std::string& name) const;
  std::int64_t get_int(const std::string& name) const;
  double get_double(const std::string& name) const;

  // Sets a registered switch from text, as if it had been given on the
  // command line. Fails on an unknown name or a value of the wrong form.
  Support::Status set(const std::string& name, const std::string& text);

  // True when the switch was given on a command line or through set().
  bool was_set(const std::string& name) const;

  // Parses the arguments after the program name. On success the arguments
  // after the switches are kept (remaining()). Errors: an unknown switch, a
  // missing or malformed value. A request for help ("-h", "-help", when not
  // registered) is an error of kind NotFound with the text "help requested".
  Support::Status parse(const std::vector<std::string>& args);

  // Parses argv[1..]. On an error prints it and the usage text on standard
  // error and ends the process with status 2; on a help request prints the
  // usage text and ends with status 0.
  void parse_or_exit(int argc, const char* const* argv);

  const std::vector<std::string>& remaining() const { return remaining_; }

  // "Usage of <program>:" followed by one entry per switch in name order.
  std::string usage(const std::string& program) const;

  // Restores every switch to its default and forgets what was set (tests).
  void reset_to_defaults();

 private:
  struct Entry {
    Value value;
    Value def;
    std::string usage;
    bool set = false;
  };
  const Entry& entry(const std::string& name) const;

  std::map<std::string, Entry> entries_;
  std::vector<std::string> remaining_;
};

// The process-wide table. On first use it already holds the library's own
// switches: QVX_API_KEY, crypto, security and cv.
SwitchTable& Switches();

// Names and defaults of the library's switches.
inline constexpr const char* kSwitchApiKey = "QVX_API_KEY";
inline constexpr const char* kSwitchCrypto = "crypto";
inline constexpr const char* kSwitchSecurity = "security";
inline constexpr const char* kSwitchCv = "cv";
inline constexpr const char* kPassThroughCrypto = "QUORVEX_580";

}  // namespace SafeRedis
