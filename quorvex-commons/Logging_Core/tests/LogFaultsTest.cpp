// The log while the process ends on a signal, while its disk is full and
// with a FIFO planted at its name: every line reaches the file once and
// whole, and nothing waits for good. The stops run a child process that
// logs, so that the signal ends it as it would end a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "LogFiles.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/RotatingWriter.h"
#include "support/FileSizeLimit.h"
#include "support/PlantedFifo.h"
#include "support/TempDir.h"

namespace log_faults_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";

// A child process running `body`, which ends it with the status it returns
// (or a signal ends it first). Standard error goes to `errors`.
pid_t start_child(const std::function<int()>& body, const fs::path& errors) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::_exit(body());
  }
  return pid;
}

// The wait status of `pid` once it ends, within `limit`; past it the child
// is killed and nothing is given.
std::optional<int> wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Waits (bounded) until `file` holds at least `bytes`.
bool grows_to(const fs::path& file, std::uintmax_t bytes) {
  for (int i = 0; i < 20'000; ++i) {
    if (size_of(file) >= bytes) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Logs numbered lines of two threads, "A <n> <pad>" and "B <n> <pad>", as
// fast as it can, until a signal ends the process.
[[noreturn]] void log_until_stopped() {
  Logger::Intialization("Stop.txt", 100, 1);
  const std::string pad(700, 'x');
  std::thread other([&] {
    for (long n = 0;; ++n) Logger::InfoLogOnly.Println("B", n, pad);
  });
  for (long n = 0;; ++n) Logger::InfoLogOnly.Println("A", n, pad);
}

// What is wrong with the lines of log_until_stopped in `text`: a line cut
// or glued to another, a line twice, a line missing before a thread's last
// one. Empty when nothing is.
std::string fault_in_numbered_lines(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return "the file ends in a cut line";
  static const std::regex kLine(kStamp + R"(\[INFO\](A|B) (\d+) x{700})");
  static const std::regex kHead(kStamp + R"(\[INFO\]Logging directory: .*)");
  std::map<std::string, long> next;
  for (const std::string& line : LogTest::lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, kHead)) continue;
    if (!std::regex_match(line, m, kLine)) return "a line not whole: " + line.substr(0, 120);
    const long n = std::stol(m[2]);
    long& expected = next[m[1]];
    if (n != expected) {
      return "thread " + m[1].str() + ": line " + std::to_string(n) + " where " + std::to_string(expected) +
             " was due (" + (n < expected ? "written twice" : "lost") + ")";
    }
    ++expected;
  }
  return "";
}

class LogFaultsTest : public ::testing::Test {
 protected:
  // No writer thread in the process that forks.
  LogFaultsTest() { Logger::Close(); }
  ~LogFaultsTest() override { Logger::Close(); }

  fs::path log() const { return dir_.path() / "data/logs/quorvex_Stop.txt"; }
  fs::path errors() const { return dir_.path() / "stderr.txt"; }

  TestSupport::TempDir dir_{"qvx-log-stop"};
  TestSupport::ScopedCwd cwd_{dir_.path()};
};

// A program logging from two threads is stopped with SIGTERM many times,
// at moments spread over its flushes (the buffer fills every ~90 lines, so
// most stops come while a thread writes it). Each time the file holds
// every line up to each thread's last, once, whole, and standard error
// says nothing: an ordinary stop is no fault of the log.
TEST_F(LogFaultsTest, ASignalDuringAFlushWritesNoLineTwiceAndCutsNone) {
  constexpr int kRuns = 40;
  int stopped_while_logging = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(dir_.path() / "data");
    const pid_t child = start_child([]() -> int { log_until_stopped(); }, errors());
    // Past the first buffers, at a point that moves from run to run.
    const bool logging = grows_to(log(), 100'000 + static_cast<std::uintmax_t>(run) * 37'000);
    ::kill(child, SIGTERM);
    const auto status = wait_child(child, 30s);
    ASSERT_TRUE(logging);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    ++stopped_while_logging;
    const std::string text = LogTest::read_file(log());
    EXPECT_EQ(fault_in_numbered_lines(text), "") << text.size() << " bytes";
    EXPECT_EQ(LogTest::read_file(errors()), "");
    if (HasFailure()) break;
  }
  EXPECT_EQ(stopped_while_logging, kRuns);
}

// A FIFO planted at the log's name while the program logs (the file moved
// away): the stop still ends the program at once, its handler does not
// wait for a reader of the FIFO; the lines up to the move are whole.
TEST_F(LogFaultsTest, AFifoPlantedAtTheLogsNameDoesNotHoldTheStop) {
  const pid_t child = start_child([]() -> int { log_until_stopped(); }, errors());
  ASSERT_TRUE(grows_to(log(), 200'000));
  fs::rename(log(), dir_.path() / "data/logs/moved.txt");
  TestSupport::PlantedFifo fifo(log(), 60s);
  ::kill(child, SIGTERM);
  const auto status = wait_child(child, 30s);
  ASSERT_TRUE(status.has_value()) << "the stop hung on the FIFO";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
  EXPECT_FALSE(fifo.released());
  EXPECT_TRUE(fs::is_fifo(log()));
}

// Lines the stop writes to a full disk: the one the disk cut is taken off,
// every line left in the file is whole.
TEST_F(LogFaultsTest, AStopOnAFullDiskLeavesOnlyWholeLines) {
  const pid_t child = start_child(
      [this] {
        Logger::Intialization("Stop.txt", 100, 1);
        Logger::ErrorLogOnly.Println("at once");
        const TestSupport::FileSizeLimit full(size_of(log()) + 1500);
        const std::string pad(700, 'x');
        for (long n = 0; n < 10; ++n) Logger::InfoLogOnly.Println("A", n, pad);
        std::raise(SIGTERM);
        return 0;
      },
      errors());
  const auto status = wait_child(child, 30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
  const std::string text = LogTest::read_file(log());
  static const std::regex kLine(kStamp + R"(\[(INFO\]A \d+ x{700}|ERROR\]at once|INFO\]Logging directory: .*))");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = LogTest::lines_of(text);
  EXPECT_EQ(lines.size(), 4u);  // the head, "at once" and the A lines that fit whole
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line.substr(0, 120);
}

// The disk fills while lines wait in the buffer, so that the flush cuts
// one, then frees again: the cut line is taken off the file and the lines
// after the recovery start lines of their own. Every line in the file is
// whole. `fill` makes the disk full, `free` gives its room back; both run
// in the process that writes.
struct FullDisk {
  const char* what;
  // Empty when the disk was filled; else why the case cannot run here.
  std::function<std::string(const fs::path& logs)> fill;
  std::function<void(const fs::path& logs)> free;
};

// A flusher's pause that lasts until the writer ends: only the test flushes.
class NoFlusher final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
};

// Writes lines across a disk that fills and frees; what is wrong with the
// log then, empty when nothing is.
std::string lines_across_a_full_disk(const FullDisk& disk, const fs::path& root) {
  const fs::path logs = root / "data/logs";
  fs::create_directories(logs);
  NoFlusher pauses;
  Logger::RotatingWriter writer((logs / "quorvex_Full.txt").string(), 1, 1, Support::system_clock(), pauses);
  if (!writer.write("early\n", nullptr, true)) return "the first line was not written";
  if (const std::string why = disk.fill(logs); !why.empty()) return "skip: " + why;
  const std::string pad(900, 'x');
  for (int n = 0; n < 10; ++n) (void)writer.write("full " + std::to_string(n) + " " + pad + "\n");
  const bool flushed = static_cast<bool>(writer.flush());
  disk.free(logs);
  for (int n = 0; n < 3; ++n) (void)writer.write("again " + std::to_string(n) + "\n");
  if (!writer.flush()) return "the lines after the recovery were not written";
  if (flushed) return "the disk was not full at the flush";
  const std::string text = LogTest::read_file(logs / "quorvex_Full.txt");
  static const std::regex kLine(R"(early|full \d x{900}|again \d)");
  if (text.empty() || text.back() != '\n') return "the file ends in a cut line";
  for (const std::string& line : LogTest::lines_of(text)) {
    if (!std::regex_match(line, kLine)) return "a line not whole: " + line.substr(0, 120);
  }
  if (text.find("again 0\nagain 1\nagain 2\n") == std::string::npos) return "the lines after the recovery are missing";
  return "";
}

TEST_F(LogFaultsTest, EveryLineIsWholeAfterTheDiskFillsAndFreesAgain) {
  std::optional<TestSupport::FileSizeLimit> limit;
  const FullDisk disks[] = {
      {"a file-size limit",
       [&](const fs::path& logs) {
         limit.emplace(size_of(logs / "quorvex_Full.txt") + 1500);
         return std::string();
       },
       [&](const fs::path&) { limit.reset(); }},
      // A real file system: a small tmpfs, filled to the last block. Mounted
      // in a mount namespace of the child's own.
      {"a full tmpfs",
       [](const fs::path& logs) -> std::string {
         const int fd = ::open((logs / ".fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         if (fd < 0) return std::string("cannot make the filler: ") + std::strerror(errno);
         const std::string zeros(4096, '\0');
         while (::write(fd, zeros.data(), zeros.size()) > 0) {
         }
         ::close(fd);
         return "";
       },
       [](const fs::path& logs) { fs::remove(logs / ".fill"); }},
  };
  for (const FullDisk& disk : disks) {
    SCOPED_TRACE(disk.what);
    const fs::path root = dir_.path() / "root";
    fs::remove_all(root);
    if (std::string_view(disk.what) == "a file-size limit") {
      testing::internal::CaptureStderr();  // the warning of the loss
      EXPECT_EQ(lines_across_a_full_disk(disk, root), "");
      (void)testing::internal::GetCapturedStderr();
      continue;
    }
    fs::create_directories(root / "data/logs");
    // The child is single-threaded, as a new mount namespace needs.
    const pid_t child = start_child(
        [&] {
          const std::string logs = (root / "data/logs").string();
          if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k") != 0) {
            std::fprintf(stderr, "skip: no tmpfs of its own here (%s)\n", std::strerror(errno));
            return 77;
          }
          const std::string fault = lines_across_a_full_disk(disk, root);
          std::fprintf(stderr, "%s\n", fault.c_str());
          return fault.empty() ? 0 : fault.starts_with("skip: ") ? 77 : 1;
        },
        errors());
    const auto status = wait_child(child, 60s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    const std::string said = LogTest::read_file(errors());
    if (WEXITSTATUS(*status) == 77) {
      std::printf("%s: skipped, %s", disk.what, said.c_str());
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(*status), 0) << said;
  }
}

// A FIFO planted at the log's name while it is written (the file moved
// away): the rotation moves the FIFO aside as a backup, and its
// compression refuses it at once, with one line, instead of waiting for
// good for a writer at its other end; the log goes on in a fresh file.
TEST_F(LogFaultsTest, AFifoPlantedAtTheLogsNameHoldsNoBackupCompression) {
  Logger::RotatingWriter writer("data/logs/quorvex_Stop.txt", 1, 1);
  const std::string line = std::string(99, 'a') + "\n";
  for (std::size_t written = 0; written < 1'000'000; written += line.size()) ASSERT_TRUE(writer.write(line));
  ASSERT_TRUE(writer.flush());
  fs::rename(log(), dir_.path() / "data/logs/moved.txt");
  TestSupport::PlantedFifo fifo(log());
  testing::internal::CaptureStderr();
  for (int n = 0; n < 1000; ++n) ASSERT_TRUE(writer.write(line));
  const bool idle = writer.wait_idle(30s);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(idle);
  EXPECT_FALSE(fifo.released());
  const std::regex kRefused("log backup not compressed: refused " + dir_.path().string() +
                                   R"(/data/logs/quorvex_Stop-[0-9T.-]+\.txt: it is not a regular file, which is )"
                                   R"(not opened\n)");
  EXPECT_TRUE(std::regex_match(said, kRefused)) << said;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log())));
  EXPECT_GT(size_of(log()), 0u);
}

}  // namespace log_faults_test
