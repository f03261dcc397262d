/*
 * Loads the JSON configuration into the global record in three steps: presets, then the file, then
 * the environment. The order sets precedence: the file can override a preset, and an environment
 * value is used only where the file left an e-mail setting empty or zero. The file is read whole
 * before decoding starts. No lock is taken, so loading must finish before other threads read the
 * record.
 */
#include "Configuration_Core/Configuration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "Support_Core/Exit.h"

namespace Configuration {

// Shares its name with the namespace. Inside it, a plain use means this object, while a use before
// :: still means the namespace.
ConfigStruct Configuration;

namespace configuration {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Reads an open descriptor to its end; closes it.
JsonFileBytes read_all(int fd, std::string path) {
  JsonFileBytes out;
  out.path = std::move(path);
  char buffer[64 * 1024];
  for (;;) {
    // One read may return less than the buffer holds, so the loop appends each piece until 0 marks
    // the end. An interrupted call is simply repeated.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The error text is taken before close, which could overwrite errno. Bytes already read are
      // kept.
      out.status = Support::Error::failure("read " + out.path + ": " + errno_text(errno));
      break;
    }
  }
  ::close(fd);
  return out;
}

int open_read_only(const std::string& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started through exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

const char* env_or_empty(const char* variable) {
  const char* v = std::getenv(variable);
  // Building a std::string from a null pointer is undefined, so an unset variable becomes "".
  return v != nullptr ? v : "";
}

void fill_text(std::string& setting, const char* variable) {
  if (setting.empty()) setting = env_or_empty(variable);
}

// The whole text as a decimal 32-bit integer (an optional sign, then digits).
bool parse_whole_int32(std::string_view text, std::int32_t& out) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped: "+587" is parsed as
  // "587".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // "587x" stops at the x and 2147483648 is out of range; both fail and leave out untouched.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

void report(const std::string& line) { std::cerr << "Configuration: " << line << '\n'; }

}  // namespace
}  // namespace configuration

JsonFileBytes readJsonFile(const std::string& name) {
  const std::string first = "config/" + name;
  if (int fd = configuration::open_read_only(first); fd >= 0) return configuration::read_all(fd, first);
  const std::string second = "..//config//" + name;
  int fd = configuration::open_read_only(second);
  if (fd < 0) {
    Support::exit_with_message(2, "open " + second + ": " + configuration::errno_text(errno));
  }
  return configuration::read_all(fd, second);
}

void ConfigStruct::Read_config_file(const std::string& name) {
  JsonFileBytes file = readJsonFile(name);
  if (!file.status.ok()) {
    // Not fatal: an object cut short fails as malformed below, but a complete text still decodes.
    configuration::report(file.status.error().text + "; decoding what was read");
  }
  auto decoded = decode_json(file.bytes, *this);
  if (!decoded.ok()) {
    configuration::report(file.path + " is not well-formed JSON (" + decoded.error().text +
           "); nothing was decoded");
    // The caller carries on, so the presets stay and the environment step still runs.
    return;
  }
  for (const DecodeIssue& issue : decoded.value()) {
    configuration::report(file.path + ": " + issue.path + ": " + issue.message + "; left unchanged");
  }
}

void getEnvEmailList() {
  Email_Notification_Exporter& email = Configuration.Outlane.Email_Notification_Exporter;
  configuration::fill_text(email.smtp_to_email_list, "QUORVEX_EMAIL_LIST");
  configuration::fill_text(email.smtp_host, "QUORVEX_EMAIL_HOST");
  // Zero counts as unset. "587" sets the port, while "abc" fails to parse and leaves it 0.
  if (email.smtp_port == 0) {
    std::int32_t port = 0;
    if (configuration::parse_whole_int32(configuration::env_or_empty("QUORVEX_EMAIL_PORT"), port))
      email.smtp_port = port;
  }
  configuration::fill_text(email.smtp_username, "QUORVEX_EMAIL_USERNAME");
  configuration::fill_text(email.smtp_password, "QUORVEX_EMAIL_PASSWORD");
  configuration::fill_text(email.smtp_from_emailid, "QUORVEX_EMAIL_FROM_EMAILID");
}

void Intialization(const std::string& name) {
  Configuration.Outlane.SendRaw = true;
  Configuration.General.Hidden_Featrix_Record = false;
  Configuration.AI_general.StalePeriods = 5;
  Configuration.Read_config_file(name);
  // On a repeated call, a setting filled earlier from the environment is no longer empty, so a
  // changed variable has no effect unless the file empties that setting again.
  getEnvEmailList();
}

}  // namespace Configuration
