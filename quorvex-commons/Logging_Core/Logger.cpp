#include "Logging_Core/Logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Logging_Core/LogLine.h"
#include "Logging_Core/RotatingWriter.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Exit.h"

namespace Logger {

std::atomic<bool> Ifmilli{true};
std::atomic<bool> IfPrint{true};

namespace logger {
namespace {

// Long enough for any backup to compress on a busy board; a backup still
// uncompressed past it stays on disk as a plain file, so nothing is lost.
constexpr std::chrono::seconds kCompressionWait{30};

// The current file. Never destroyed: threads may still log while the
// process ends.
std::atomic<std::shared_ptr<RotatingWriter>>& current_writer() {
  static auto* slot = new std::atomic<std::shared_ptr<RotatingWriter>>();
  return *slot;
}

// The writer a fatal signal flushes: the current one, cleared before a
// writer is let go, so the handler never reaches a destroyed one.
std::atomic<RotatingWriter*> signal_writer{nullptr};

// Signals that end the process before an orderly exit can flush. SIGTERM and
// SIGINT are taken only while nobody handles, ignores or waits for them.
constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::array<int, 2> kEndingSignals{SIGTERM, SIGINT};
constexpr int kSignalSlots = 65;
struct sigaction earlier_actions[kSignalSlots];

void on_ending_signal(int sig) {
  const int saved_errno = errno;
  if (RotatingWriter* writer = signal_writer.load()) writer->write_pending_in_signal_handler();
  // The signal then does what it did before: default action, a handler of
  // sanitizers or test frameworks. It is blocked while this handler runs, so
  // it is delivered again on return.
  sigaction(sig, &earlier_actions[sig], nullptr);
  raise(sig);
  errno = saved_errno;
}

void install_signal_flush(int sig, bool only_over_default) {
  if (sig >= kSignalSlots) return;
  struct sigaction earlier {};
  if (sigaction(sig, nullptr, &earlier) != 0) return;
  // Already in place: its earlier course stays the one it passes the signal to.
  if ((earlier.sa_flags & SA_SIGINFO) == 0 && earlier.sa_handler == on_ending_signal) return;
  const bool by_default = (earlier.sa_flags & SA_SIGINFO) == 0 && earlier.sa_handler == SIG_DFL;
  if (only_over_default && !by_default) return;
  earlier_actions[sig] = earlier;
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;  // a stack overflow may use an alternate stack if one was set up
  sigaction(sig, &action, nullptr);
}

void register_exit_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    Support::register_flush_hook([] { Flush(); });
    std::atexit([] { Flush(); });
  });
  // At every set-up: a disposition changed since an earlier one (set back to
  // the default, or taken by another handler) gets the flush again, in front
  // of what it is now.
  for (int sig : kFatalSignals) install_signal_flush(sig, false);
  for (int sig : kEndingSignals) install_signal_flush(sig, true);
}

// Makes `next` the current writer (null: none); the earlier one closes here,
// or when the last call still using it ends.
void replace_writer(std::shared_ptr<RotatingWriter> next) {
  signal_writer.store(nullptr);
  RotatingWriter* raw = next.get();
  current_writer().exchange(std::move(next)).reset();
  signal_writer.store(raw);
}

// Opens the log file once to learn whether it can be created; when it cannot,
// makes the fallback directories beside the working directory and tries once
// more. The writer's path stays as it is either way (it creates its own
// directory at the first write).
void probe(const std::string& path) {
  // Never through a link, at the file's name or at a folder on the way.
  const Support::UnderRoot file{"", path};
  auto opened = Support::open_no_link(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
  int fd = opened ? opened.value() : -1;
  if (fd < 0 && !Support::is_link_refusal(opened.error())) {
    // Owner-writable only: a shared, writable log directory would let other
    // users plant or swap log files.
    ::mkdir("..//data", 0755);
    ::mkdir("..//data/logs", 0755);
    opened = Support::open_no_link(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
    fd = opened ? opened.value() : -1;
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace logger

std::string LineLogger::start_line(std::size_t message_bytes) const {
  std::string line;
  line.reserve(kLineHeadBytes + prefix_.size() + message_bytes + 1);
  append_line_head(line, Support::system_clock().now(), prefix_, Ifmilli.load());
  return line;
}

void LineLogger::finish_line(std::string& line, std::size_t message_start) const {
  end_line(line, message_start);
  if (auto writer = logger::current_writer().load()) {
    (void)writer->write(line, to_console_ ? stdout : nullptr, at_once_);
  } else if (to_console_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void LineLogger::Print(std::string_view message) const {
  std::string line = start_line(message.size());
  const size_t message_start = line.size();
  line += message;
  finish_line(line, message_start);
}

void LineLogger::Printf(const char* format, ...) const {
  // Formatted in place after the stamp: in one pass for the usual message
  // under kFirstPassBytes, a longer one again at its size.
  constexpr size_t kFirstPassBytes = 256;
  std::string line = start_line(kFirstPassBytes);
  const size_t message_start = line.size();
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  line.resize(message_start + kFirstPassBytes);
  const int size = std::vsnprintf(line.data() + message_start, kFirstPassBytes, format, args);
  va_end(args);
  if (size > 0 && static_cast<size_t>(size) >= kFirstPassBytes) {
    line.resize(message_start + static_cast<size_t>(size) + 1);
    std::vsnprintf(line.data() + message_start, static_cast<size_t>(size) + 1, format, again);
  }
  va_end(again);
  line.resize(message_start + (size > 0 ? static_cast<size_t>(size) : 0));
  finish_line(line, message_start);
}

bool Intialization(const std::string& name, int singleMaxFileSizeMB, int numberOfBackups) {
  const std::string base = "quorvex_" + name;
  const std::string path = "data/logs/" + base;
  logger::register_exit_hooks();
  // A backup of the earlier file still being compressed would race the clean-up.
  if (auto earlier = logger::current_writer().load()) earlier->wait_idle(logger::kCompressionWait);
  if (auto status = CleanUp("data/logs/", base); !status) {
    std::printf("Failed to clean up previous session files: %s\n", status.error().text.c_str());
    std::fflush(stdout);
  }
  auto writer = std::make_shared<RotatingWriter>(path, singleMaxFileSizeMB, numberOfBackups);
  logger::probe(path);
  logger::replace_writer(writer);
  InfoLogOnly.Println("Logging directory: ", path);
  (void)writer->flush();
  return true;
}

void Flush() {
  if (auto writer = logger::current_writer().load()) writer->wait_idle(logger::kCompressionWait);
}

void Close() { logger::replace_writer(nullptr); }

}  // namespace Logger
