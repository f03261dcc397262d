// The supervisor with real child processes (small shell scripts) and a
// manual clock for its pauses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "Supervisor.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeBus : public LauncherBus {
 public:
  explicit FakeBus(ChildTable& table) : table_(table) {}
  void publish_status(const std::string& message) override { add("status " + message); }
  void broadcast_terminate() override {
    add(std::string("terminate") + (table_.closed() ? " after-kill" : " before-kill"));
  }
  void shutdown_server() override { add("shutdown"); }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  ChildTable& table_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Advances the manual clock and, after `limit` pauses, stops the agent.
class CountingSleeper : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::function<void()> at_limit;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      if (static_cast<int>(sleeps_.size()) == limit_) at_limit = on_limit_;
    }
    if (at_limit) at_limit();
    return !stop.stop_requested();
  }
  void stop_after(int limit, std::function<void()> f) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    on_limit_ = std::move(f);
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int limit_ = -1;
  std::function<void()> on_limit_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    fs::create_directories(root_.path() / "lib");
    fs::create_directories(root_.path() / "data/logs");
  }

  void script(const std::string& name, const std::string& body) {
    auto p = root_.write("lib/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);  // no execute bit yet
  }

  std::string log_text() {
    std::string out;
    for (const auto& e : fs::directory_iterator(root_.path() / "data/logs")) {
      out += root_.read("data/logs/" + e.path().filename().string());
    }
    return out;
  }

  bool log_has(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return TestSupport::wait_for([&] { return log_text().find(text) != std::string::npos; }, timeout);
  }

  // Where `lines` end when each is found, whole, after the one before it,
  // else npos: the lines of one program, between which another program's
  // lines (read by a thread of their own) may land.
  static std::size_t find_in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
      std::size_t at = text.find(line, from);
      while (at != std::string::npos && at > 0 && text[at - 1] != '\n') at = text.find(line, at + 1);
      if (at == std::string::npos) return std::string::npos;
      from = at + line.size();
    }
    return from;
  }

  int count_in_log(const std::string& text) {
    std::string all = log_text();
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  Supervisor& make(Edition e = {}) {
    sup_ = std::make_unique<Supervisor>(Supervisor::Context{
        e, LauncherOptions{}, log_, sleeper_, out_, spinner_,
        [this](int status) {
          std::lock_guard lock(exit_mutex_);
          exits_.push_back(status);
        },
        &clock_});
    bus_ = std::make_shared<FakeBus>(sup_->table());
    sup_->set_bus(bus_);
    return *sup_;
  }

  TestSupport::TempDir root_;
  TestSupport::ScopedCwd cwd_{root_.path()};
  CountingSleeper sleeper_;
  TestSupport::ManualClock clock_;
  LauncherLog log_{"data/logs"};
  std::ostringstream spinner_out_;
  Spinner spinner_{spinner_out_, false};
  std::ostringstream out_;
  std::mutex exit_mutex_;
  std::vector<int> exits_;
  std::shared_ptr<FakeBus> bus_;
  std::unique_ptr<Supervisor> sup_;
};

TEST_F(SupervisorTest, ChildEndingWithAnErrorIsReportedWithItsErrorOutput) {
  // A line break in the child's text cannot start a log line of its own.
  script("Bad", "printf 'disk on fire\\n[!] forged line' >&2\nexit 3");
  Supervisor& sup = make();
  auto child = sup.start_process("lib/Bad");
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_TRUE(log_has("[!] An error occured for file lib/Bad with error: disk on fire\\n[!] forged line\n"));
  EXPECT_EQ(log_text().find("\n[!] forged line"), std::string::npos);
  // Made executable without becoming writable for anyone else.
  EXPECT_EQ(fs::status(root_.path() / "lib/Bad").permissions() & (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_NE(fs::status(root_.path() / "lib/Bad").permissions() & fs::perms::others_exec, fs::perms::none);
}

// The console: its path, how it ended, the last error line of its own log
// with the key masked. (The supervisor is ended before its console is read:
// that joins the waiters that write it.)
TEST_F(SupervisorTest, FailedChildIsShownOnTheConsoleWithTheErrorLineOfItsLog) {
  script("Intakor", "printf '2024/05/06 07:08:09.1 [ERROR]: broker refused key s3cret-key\\n' "
                    "> data/logs/quorvex_Intakor_log.txt\nexit 1");
  script("Watcher", "echo 'lost the s3cret-key' >&2\nexit 2");
  Supervisor& sup = make();
  ArgInputs inputs;
  inputs.key = "s3cret-key";
  sup.set_arg_inputs(inputs);
  spinner_.set_text(" Everything started");
  ASSERT_TRUE(sup.start_process("lib/Intakor").ok());
  ASSERT_TRUE(sup.start_process("lib/Watcher").ok());
  ASSERT_TRUE(log_has("[!] lib/Intakor ended (exit status 1)"));
  ASSERT_TRUE(log_has("[!] lib/Watcher ended (exit status 2)"));
  EXPECT_NE(spinner_.text().find("; not running: "), std::string::npos) << spinner_.text();
  sup_.reset();
  const std::string console = out_.str();
  EXPECT_NE(console.find("[!] lib/Intakor ended (exit status 1); last error line of its log: broker refused key **** "
                         "(see data/logs/quorvex_Intakor_log.txt)\n"),
            std::string::npos)
      << console;
  // An outside program has no log of ours: its last words instead.
  EXPECT_NE(console.find("[!] lib/Watcher ended (exit status 2); last line of its error output: lost the ****\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("s3cret-key"), std::string::npos);
  // The launcher's log (the child's own log holds what the child wrote).
  EXPECT_EQ(root_.read(log_.file_for(std::chrono::system_clock::now()).string()).find("s3cret-key"), std::string::npos);
}

TEST_F(SupervisorTest, AChildFailingAtEveryStartIsNamedWithWhatToDo) {
  script("Dispatra", "while [ ! -e go ]; do sleep 0.02; done\nexit 4");
  const std::string named = "lib/Dispatra failed within a minute of each of its last 3 starts";
  Supervisor& sup = make();
  auto fail_after = [&](int n, std::chrono::seconds ran) {
    if (n == 1) {
      ASSERT_TRUE(sup.start_process("lib/Dispatra").ok());
    } else {
      sup.handle_restart_command("lib/Dispatra");  // the watchdog's restart
    }
    clock_.advance(ran);
    root_.write("go", "");
    ASSERT_TRUE(TestSupport::wait_for([&] { return count_in_log("[!] lib/Dispatra ended (exit status 4)") == n; }, 20s));
    std::filesystem::remove(root_.path() / "go");
  };
  fail_after(1, 1s);
  fail_after(2, 59s);
  EXPECT_EQ(count_in_log(named), 0);
  fail_after(3, 0s);
  // Written after the line of the ending itself.
  EXPECT_TRUE(TestSupport::wait_for([&] { return count_in_log(named) == 1; }, 20s));
  // A run of a minute starts the count again.
  fail_after(4, 61s);
  fail_after(5, 1s);
  fail_after(6, 1s);
  EXPECT_EQ(count_in_log(named), 1);
  sup_.reset();
  EXPECT_NE(out_.str().find("[!] " + named + ": it cannot run as configured. Fix what "
                                             "data/logs/quorvex_Dispatra.txt names"),
            std::string::npos)
      << out_.str();
}

// Killed by the launcher (a shift switch, while the agent runs) or by a stop
// signal that stops the agent too (Ctrl+C reaches every program of the
// terminal's group at once, the launcher's stop follows).
TEST_F(SupervisorTest, AChildThatWasStoppedIsNoFailureOnTheConsole) {
  script("Worker", "exec sleep 600");
  script("Other", "exec sleep 600");
  Supervisor& sup = make();
  auto worker = sup.start_process("lib/Worker");
  ASSERT_TRUE(worker.ok());
  (void)sup.table().kill_all();
  // Seen before the stop below begins: a sweep after it looks at no child.
  ASSERT_TRUE(log_has("[!] An error occured for file lib/Worker"));
  auto other = sup.start_process("lib/Other");
  ASSERT_TRUE(other.ok());
  // The stop comes while the end of Other waits for it.
  sleeper_.stop_after(1, [&] { sup.clear_keep_alive(); });
  ::kill(other.value()->pid(), SIGINT);
  ASSERT_TRUE(log_has("[-] Ending lib/Other"));
  sup_.reset();
  EXPECT_EQ(out_.str().find("ended ("), std::string::npos) << out_.str();
}

// Ctrl+C reaches a program before the launcher begins its stop: ended by
// the signal or by its own handler of it (status 0), it is logged as a
// program the stop ends, not as an error, and not shown.
TEST_F(SupervisorTest, AChildEndedByTheStopTheUserAskedForIsLoggedAsEnding) {
  script("Killed", "exec sleep 600");
  script("Handled", "trap 'exit 0' INT\necho > handled\nwhile :; do sleep 0.02; done");
  for (const char* path : {"lib/Killed", "lib/Handled"}) {
    SCOPED_TRACE(path);
    Supervisor& sup = make();
    spinner_.set_text(" Everything started");
    auto child = sup.start_process(path);
    ASSERT_TRUE(child.ok());
    // The handler is set before the signal comes.
    if (std::string(path) == "lib/Handled") {
      ASSERT_TRUE(TestSupport::wait_for([&] { return fs::exists(root_.path() / "handled"); }, 20s));
    }
    sleeper_.stop_after(static_cast<int>(sleeper_.sleeps().size()) + 1, [&] { sup.clear_keep_alive(); });
    ::kill(child.value()->pid(), SIGINT);
    ASSERT_TRUE(log_has(std::string("[-] Ending ") + path));
    sup_.reset();
  }
  EXPECT_EQ(count_in_log("An error occured"), 0) << log_text();
  EXPECT_EQ(out_.str().find("ended ("), std::string::npos) << out_.str();
}

// A program that ends while the agent runs is shown however it ends: by
// itself with status 0, or by a stop signal of its own (no stop follows).
TEST_F(SupervisorTest, EveryEndWhileTheAgentRunsIsShown) {
  // A clean end is not explained by the last warning of its log.
  script("Analyra", "echo '2024/05/06 07:08:09 [WARNING]: Alert not triggered' > data/logs/quorvex_analytics_infer\n"
                    "exit 0");
  // Its log's last warning is not why a signal from outside ended it.
  script("Dispatra", "echo '2024/05/06 07:08:09 [WARNING]: cloud is off' > data/logs/quorvex_Dispatra.txt\n"
                     "exec sleep 600");
  Supervisor& sup = make();
  spinner_.set_text(" Everything started");
  auto analyra = sup.start_process("lib/Analyra");
  ASSERT_TRUE(analyra.ok());
  auto dispatra = sup.start_process("lib/Dispatra");
  ASSERT_TRUE(dispatra.ok());
  ASSERT_TRUE(log_has("[!] lib/Analyra ended (exit status 0)"));
  ASSERT_TRUE(TestSupport::wait_for([&] { return !root_.read("data/logs/quorvex_Dispatra.txt").empty(); }, 20s));
  ::kill(dispatra.value()->pid(), SIGTERM);
  ASSERT_TRUE(log_has("[!] lib/Dispatra ended (signal: terminated)"));
  EXPECT_EQ(count_in_log("An error occured for file lib/Analyra"), 0);  // no error of its own
  // The spinner follows the log line that the end was shown with.
  EXPECT_TRUE(TestSupport::wait_for(
      [&] { return spinner_.text().find("not running: lib/Analyra, lib/Dispatra") != std::string::npos; }, 20s))
      << spinner_.text();
  sup_.reset();
  const std::string console = out_.str();
  EXPECT_NE(console.find("[!] lib/Analyra ended (exit status 0) (see data/logs/quorvex_analytics_infer)\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("[!] lib/Dispatra ended (signal: terminated) (see data/logs/quorvex_Dispatra.txt)\n"),
            std::string::npos)
      << console;
}

// The learning engine's console lines (a channel going stale, coming back)
// are shown while the agent runs, the key masked; other programs' output
// is not.
TEST_F(SupervisorTest, TheLearningEnginesLinesAreShown) {
  script("Cognira",
         "echo '2024/05/06 07:08:09.1 [INFO]: channel flow: readings are back'\n"
         "echo 'key s3cret-key in a line'\nprintf 'last words'\nexit 0");
  script("Featrix", "echo 'not for the console'\nexit 0");
  Supervisor& sup = make();
  ArgInputs inputs;
  inputs.key = "s3cret-key";
  sup.set_arg_inputs(inputs);
  ASSERT_TRUE(sup.start_process("lib/Cognira").ok());
  ASSERT_TRUE(sup.start_process("lib/Featrix").ok());
  ASSERT_TRUE(log_has("[!] lib/Cognira ended (exit status 0)"));
  ASSERT_TRUE(log_has("[!] lib/Featrix ended (exit status 0)"));
  sup_.reset();
  const std::string console = out_.str();
  // Each program's output has a reader of its own, and each end is held a
  // moment to see whether a stop follows: Featrix's end may be shown before,
  // between or after Cognira's lines, which come in their order and before
  // Cognira's end.
  const std::size_t lines = find_in_order(console, {"2024/05/06 07:08:09.1 [INFO]: channel flow: readings are back\n",
                                                    "key **** in a line\n", "last words\n",
                                                    "[!] lib/Cognira ended (exit status 0)"});
  EXPECT_NE(lines, std::string::npos) << console;
  EXPECT_EQ(console.find("not for the console"), std::string::npos) << console;
}

// Of feature shaping's output the console shows the lines about payloads
// that lack configured sensors, worded for a training run while one is
// under way; its other lines stay off the console.
TEST_F(SupervisorTest, FeatureShapingsLinesAboutLackingSensorsAreShown) {
  script("Featrix",
         "echo 'recieved data'\n"
         "echo '2024/05/06 07:08:09.1 [ERROR]: Missing data in payload, waiting for the next one: the payloads lack "
         "sensor suction_pressure (group Hydraulics) since 07:08:09'\n"
         "echo '2024/05/06 07:08:10.1 [ERROR]: No readings in payload, waiting for the next one: the payloads carry "
         "no reading since 07:08:10'\n"
         "echo '2024/05/06 07:08:11.1 [INFO]: Payload complete again: the payloads carry every configured sensor "
         "again'\nexit 0");
  Supervisor& sup = make();
  sup.set_training_running(true);
  ASSERT_TRUE(sup.start_process("lib/Featrix").ok());
  ASSERT_TRUE(log_has("[!] lib/Featrix ended (exit status 0)"));
  sup.set_training_running(false);
  ASSERT_TRUE(sup.start_process("lib/Featrix").ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return count_in_log("[!] lib/Featrix ended (exit status 0)") == 2; }, 20s));
  sup_.reset();
  const std::string console = out_.str();
  const std::string gap = "the payloads lack sensor suction_pressure (group Hydraulics) since 07:08:09\n";
  const std::string whole = "[*] Feed: the payloads carry every configured sensor again\n";
  EXPECT_NE(console.find("training waits: " + gap + whole), std::string::npos) << console;
  EXPECT_NE(console.find("[!] No feed: " + gap + whole), std::string::npos) << console;
  EXPECT_EQ(console.find("recieved data"), std::string::npos) << console;
  EXPECT_EQ(console.find("no reading"), std::string::npos) << console;
}

TEST_F(SupervisorTest, KeptErrorOutputIsTheLast64KiB) {
  script("Loud", "head -c 200000 /dev/zero | tr '\\0' 'x' >&2\nprintf 'END' >&2\nexit 1");
  Supervisor& sup = make();
  auto child = sup.start_process("lib/Loud");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return child.value()->exited(); }, 20s));
  std::string kept = child.value()->error_output();
  EXPECT_EQ(kept.size(), kStderrTail);
  EXPECT_EQ(kept.substr(kept.size() - 3), "END");
}

TEST_F(SupervisorTest, ChildThatEndedIsNeverSignalledAgain) {
  script("Quick", "exit 0");
  Supervisor& sup = make();
  auto child = sup.start_process("lib/Quick");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return child.value()->exited(); }, 20s));
  auto st = child.value()->signal(SIGKILL);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "process already finished");
  EXPECT_EQ(log_text().find("An error occured"), std::string::npos);  // status 0 is silent
}

TEST_F(SupervisorTest, ChildrenGetNoDescriptorOfTheLauncherButTheirStandardOnes) {
  // A descriptor without close-on-exec, as the Redis client library leaves
  // its sockets.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int leaked = ::fcntl(fd, F_DUPFD, 50);
  ::close(fd);
  ASSERT_GE(leaked, 50);
  script("Probe", "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && exit 7\nexit 0");
  Supervisor& sup = make();
  auto child = sup.start_process("lib/Probe");
  ASSERT_TRUE(child.ok()) << child.error().text;
  ASSERT_TRUE(TestSupport::wait_for([&] { return child.value()->exited(); }, 20s));
  ::close(leaked);
  EXPECT_TRUE(WIFEXITED(child.value()->status()));
  EXPECT_EQ(WEXITSTATUS(child.value()->status()), 0) << "the child inherited descriptor " << leaked;
}

TEST_F(SupervisorTest, MissingProgramFailsTheStart) {
  Supervisor& sup = make();
  auto child = sup.start_process("lib/Cognira");
  ASSERT_FALSE(child.ok());
  EXPECT_NE(log_text().find("chmod lib/Cognira: No such file or directory"), std::string::npos);
  EXPECT_EQ(sup.table().size(), 0u);
}

TEST_F(SupervisorTest, SweepsWithoutALiveChildStillPause) {
  script("Quick", "exit 0");
  Supervisor& sup = make();
  auto child = sup.start_process("lib/Quick");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return child.value()->exited(); }, 20s));
  // Its end first waits whether the agent's stop follows.
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper_.sleeps().size() == 1; }, 20s));
  sleeper_.stop_after(4, [&] { sup.clear_keep_alive(); });
  sup.monitor_subprocesses();
  auto sleeps = sleeper_.sleeps();
  ASSERT_EQ(sleeps.size(), 4u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::nanoseconds(2s));
  EXPECT_EQ(count_in_log("[!] Failed subprocess lib/Quick"), 3);
  EXPECT_EQ(count_in_log("[!] process signal error: process already finished"), 3);
}

TEST_F(SupervisorTest, LiveChildrenArePacedAndTheWatchdogsDeathEndsTheLoop) {
  script("Worker", "exec sleep 600");
  script("Watcher", "exec sleep 600");
  Supervisor& sup = make();
  ASSERT_TRUE(sup.start_process("lib/Worker").ok());
  auto watcher = sup.start_process("lib/Watcher");
  ASSERT_TRUE(watcher.ok());
  // After four pauses (two sweeps over two live children) the watchdog dies.
  sleeper_.stop_after(4, [&] {
    (void)watcher.value()->signal(SIGKILL);
    TestSupport::wait_for([&] { return watcher.value()->exited(); }, 20s);
  });
  EXPECT_EQ(sup.monitor_subprocesses(), kChildEndStopStatus);
  EXPECT_FALSE(sup.keep_alive());
  EXPECT_GE(sleeper_.sleeps().size(), 4u);
  EXPECT_NE(log_text().find("[!] Failed subprocess lib/Watcher"), std::string::npos);
  // Said on the console, with the status the agent then ends with.
  EXPECT_NE(out_.str().find("[!] The agent stops (status 1): its watchdog lib/Watcher ended (signal: killed)\n"),
            std::string::npos)
      << out_.str();
}

// A watchdog that ends by itself: its end as any other, then the stop.
TEST_F(SupervisorTest, AWatchdogThatEndsByItselfIsShownAndStopsTheAgent) {
  script("Worker", "exec sleep 600");
  script("Watcher", "exit 0");
  Supervisor& sup = make();
  ASSERT_TRUE(sup.start_process("lib/Worker").ok());
  auto watcher = sup.start_process("lib/Watcher");
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(log_has("[!] lib/Watcher ended (exit status 0)"));
  EXPECT_EQ(sup.monitor_subprocesses(), kChildEndStopStatus);
  sup_.reset();
  const std::string console = out_.str();
  const auto ended = console.find("[!] lib/Watcher ended (exit status 0)\n");
  const auto stops = console.find("[!] The agent stops (status 1): its watchdog lib/Watcher ended (exit status 0)\n");
  ASSERT_NE(ended, std::string::npos) << console;
  ASSERT_NE(stops, std::string::npos) << console;
  EXPECT_LT(ended, stops) << console;
}

// After a shift switch the spinner shows the running state again, not the
// last program the switch started.
TEST_F(SupervisorTest, AfterAShiftSwitchTheSpinnerShowsTheRunningState) {
  script("Worker", "exec sleep 600");
  Supervisor& sup = make();
  ASSERT_TRUE(sup.start_process("lib/Worker").ok());
  int switches = 0;
  SupervisorHooks hooks;
  hooks.shift_changed = [&] { return switches == 0; };
  hooks.switch_shift = [&] {
    ++switches;
    spinner_.set_text(" starting subprocess 3: Exporter");
  };
  sup.set_hooks(hooks);
  spinner_.set_text(" Everything started");
  sleeper_.stop_after(1, [&] { sup.clear_keep_alive(); });
  EXPECT_EQ(sup.monitor_subprocesses(), 0);
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(spinner_.text(), " Everything started");
  EXPECT_NE(out_.str().find("[*] Everything started.\n"), std::string::npos) << out_.str();
}

// A switch kills and starts every program itself: a restart command taken
// while it runs would start a second copy beside the switch's own.
TEST_F(SupervisorTest, ARestartCommandDuringAShiftSwitchStartsNothing) {
  script("Worker", "exec sleep 600");
  script("Dispatra", "exit 4");
  Supervisor& sup = make();
  ASSERT_TRUE(sup.start_process("lib/Worker").ok());
  auto ended = sup.start_process("lib/Dispatra");
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return ended.value()->exited(); }, 20s));
  bool switched = false;
  SupervisorHooks hooks;
  hooks.shift_changed = [&] { return !switched; };
  hooks.switch_shift = [&] {
    switched = true;
    // The watchdog's command arrives on the listener's task meanwhile.
    std::thread([&] { sup.handle_restart_command("lib/Dispatra"); }).join();
  };
  sup.set_hooks(hooks);
  sleeper_.stop_after(1, [&] { sup.clear_keep_alive(); });
  EXPECT_EQ(sup.monitor_subprocesses(), 0);
  ASSERT_TRUE(switched);
  EXPECT_EQ(sup.table().pids().at("lib/Dispatra"), ended.value()->pid());
  EXPECT_EQ(count_in_log("Restarting module"), 0);
  EXPECT_EQ(count_in_log("Restart of lib/Dispatra refused: a shift switch is under way"), 1);
  // Once the switch is over, the command is carried out.
  sup.handle_restart_command("lib/Dispatra");
  EXPECT_EQ(count_in_log("Restarting module: lib/Dispatra"), 1);
  EXPECT_NE(sup.table().pids().at("lib/Dispatra"), ended.value()->pid());
}

TEST_F(SupervisorTest, RestartCommands) {
  script("Watcher", "exec sleep 600");
  script("Dispatra", "exit 4");
  Supervisor& sup = make();
  auto first = sup.start_process("lib/Dispatra");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(sup.start_process("lib/Watcher").ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return first.value()->exited(); }, 20s));

  // A known path: started again, its new pid reported.
  sup.handle_restart_command("lib/Dispatra");
  pid_t second = sup.table().pids().at("lib/Dispatra");
  EXPECT_NE(second, first.value()->pid());
  auto events = bus_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("\"lib/Dispatra\":" + std::to_string(second)), std::string::npos);

  // Anything else is refused, and nothing is run: another edition's
  // programs and the other path forms included.
  script("Normara", "exit 0");
  for (const char* text : {"", "/bin/sh", "lib/../lib/Dispatra", "lib/Dispatra; rm -rf /", "lib/Nothing",
                           "lib/Normara", "lib/Aggregator", "python3-lib/engine.py", "lib\\Watcher.exe"}) {
    sup.handle_restart_command(text);
  }
  EXPECT_EQ(sup.table().size(), 2u);
  EXPECT_EQ(bus_->events().size(), events.size());
  EXPECT_EQ(count_in_log("Restart command for an unknown program ignored"), 8);
  EXPECT_EQ(count_in_log("Restart command without a program ignored"), 1);

  // A package update: the watchdog leaves the table and survives the stop.
  std::shared_ptr<ChildProcess> watcher = sup.table().snapshot()[1].second;
  sup.handle_restart_command("update_terminate");
  EXPECT_FALSE(sup.keep_alive());
  EXPECT_FALSE(sup.table().contains("lib/Watcher"));
  sup.end_application(0);
  EXPECT_TRUE(watcher->signal(0).ok());
  (void)watcher->signal(SIGKILL);
}

TEST_F(SupervisorTest, StopSequenceRunsOnceAndInOrder) {
  script("Worker", "exec sleep 600");
  Supervisor& sup = make();
  auto child = sup.start_process("lib/Worker");
  ASSERT_TRUE(child.ok());
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { sup.end_application(0); });
  callers.clear();
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(bus_->events(), (std::vector<std::string>{"terminate after-kill", "shutdown"}));
  EXPECT_TRUE(TestSupport::wait_for([&] { return child.value()->exited(); }, 20s));
  EXPECT_EQ(count_in_log("[*] Quorvex ended"), 1);
  EXPECT_EQ(count_in_log("[-] Terminating modules"), 1);
  EXPECT_NE(out_.str().find("[*] Quorvex ended"), std::string::npos);
  // Nothing can be started any more.
  EXPECT_FALSE(sup.start_process("lib/Worker").ok());
}

// A server found running may serve another agent: no stop shuts it down.
// Before, a requested stop sent it SHUTDOWN.
TEST_F(SupervisorTest, OnlyAServerStartedHereIsShutDown) {
  using Events = std::vector<std::string>;
  struct Case {
    StopCause cause;
    bool started_here;
    Events events;
    std::vector<int> exits;
  } cases[] = {
      {StopCause::Requested, true, {"terminate after-kill", "shutdown"}, {1}},
      {StopCause::Requested, false, {"terminate after-kill"}, {1}},
      {StopCause::StartFailure, true, {"terminate after-kill", "shutdown"}, {1}},
      {StopCause::StartFailure, false, {"terminate after-kill"}, {1}},
      // The process is ending already: the stop leaves the exit to it.
      {StopCause::Exiting, true, {"terminate after-kill", "shutdown"}, {}},
      {StopCause::Exiting, false, {"terminate after-kill"}, {}},
  };
  for (const auto& c : cases) {
    Supervisor& sup = make();
    sup.set_bus(bus_, c.started_here);
    // The agent's mark goes from the bus in every stop, before the server.
    std::vector<Events> at_release;
    SupervisorHooks hooks;
    hooks.release_bus_mark = [&] { at_release.push_back(bus_->events()); };
    sup.set_hooks(hooks);
    exits_.clear();
    sup.end_application(1, c.cause);
    EXPECT_EQ(bus_->events(), c.events) << static_cast<int>(c.cause) << " " << c.started_here;
    EXPECT_EQ(exits_, c.exits) << static_cast<int>(c.cause) << " " << c.started_here;
    EXPECT_EQ(at_release, std::vector<Events>{{"terminate after-kill"}}) << static_cast<int>(c.cause);
  }
}

// The watchdog's command is for a program that ended. One command for a
// running one used to start a second copy beside it (both then took every
// message), and a flood of them hundreds.
TEST_F(SupervisorTest, ARestartCommandForARunningProgramStartsNoSecondCopy) {
  script("Analyra", "echo $$ >> started; exec sleep 600");
  Supervisor& sup = make();
  auto first = sup.start_process("lib/Analyra");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.read("started").size() > 0; }, 20s));
  const auto reports = bus_->events().size();
  for (int n : {1, 2000}) {
    for (int i = 0; i < n; ++i) sup.handle_restart_command("lib/Analyra");
    EXPECT_EQ(sup.table().pids().at("lib/Analyra"), first.value()->pid()) << n;
  }
  EXPECT_EQ(count_in_log("Restarting module"), 0);
  EXPECT_EQ(bus_->events().size(), reports);
  // The refusal is said, but not once per command.
  EXPECT_GE(count_in_log("Restart of lib/Analyra refused: it is running (pid " +
                         std::to_string(first.value()->pid()) + ")"),
            1);
  EXPECT_LE(count_in_log("Restart of lib/Analyra refused"), 2);

  // Once it has ended, the command starts it again.
  ASSERT_TRUE(first.value()->signal(SIGKILL).ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return first.value()->exited(); }, 20s));
  sup.handle_restart_command("lib/Analyra");
  auto second = sup.table().snapshot().at(0).second;
  EXPECT_NE(second->pid(), first.value()->pid());
  EXPECT_EQ(count_in_log("Restarting module: lib/Analyra"), 1);
  auto starts = [&] {
    const std::string text = root_.read("started");
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(TestSupport::wait_for([&] { return starts() == 2; }, 20s)) << root_.read("started");
  sup.end_application(0);
  EXPECT_TRUE(TestSupport::wait_for([&] { return second->exited(); }, 20s));
  // One process per start, and two starts in all.
  EXPECT_EQ(starts(), 2) << root_.read("started");
}

// A program that ends at once, restarted at every command: at most
// kRestartsPerWindow starts within the window, then again once it passed.
TEST_F(SupervisorTest, RestartsOfOneProgramAreBoundedPerWindow) {
  script("Cognira", "echo $$ >> started; exit 3");
  Supervisor& sup = make();
  auto started = [&] {
    const std::string text = root_.read("started");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto flood = [&](int commands) {
    for (int i = 0; i < commands; ++i) {
      auto entry = sup.table().snapshot();
      ASSERT_FALSE(entry.empty());
      ASSERT_TRUE(TestSupport::wait_for([&] { return entry.at(0).second->exited(); }, 20s));
      sup.handle_restart_command("lib/Cognira");
    }
  };
  ASSERT_TRUE(sup.start_process("lib/Cognira").ok());
  flood(20);
  ASSERT_TRUE(TestSupport::wait_for([&] { return started() == 1 + kRestartsPerWindow; }, 20s)) << started();
  EXPECT_EQ(count_in_log("Restarting module: lib/Cognira"), kRestartsPerWindow);
  EXPECT_EQ(count_in_log("Restart of lib/Cognira refused: " + std::to_string(kRestartsPerWindow) +
                         " restarts in the last 60 s"),
            1);
  // Another program is not held back by this one's count.
  script("Featrix", "exit 0");
  sup.handle_restart_command("lib/Featrix");
  EXPECT_EQ(count_in_log("Restarting module: lib/Featrix"), 1);

  clock_.advance(kRestartWindow);
  flood(1);
  EXPECT_EQ(count_in_log("Restarting module: lib/Cognira"), kRestartsPerWindow + 1);
  ASSERT_TRUE(TestSupport::wait_for([&] { return started() == 2 + kRestartsPerWindow; }, 20s)) << started();
}

TEST_F(SupervisorTest, StopBeforeTheBusExistsSkipsBroadcastAndShutdown) {
  Supervisor& sup = make();
  sup.set_bus(nullptr);
  sup.end_application(1);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_TRUE(bus_->events().empty());
  EXPECT_EQ(count_in_log("[*] Quorvex ended"), 1);
}

// The bus is another agent's now: its programs would take a "Terminate",
// and its server is not this agent's to shut down, whoever started it.
TEST_F(SupervisorTest, AStopForABusTakenSaysNothingOnIt) {
  script("Cognira", "exec sleep 600");
  Supervisor& sup = make();
  sup.set_bus(bus_, true);
  ASSERT_TRUE(sup.start_process("lib/Cognira").ok());
  bool released = false;
  SupervisorHooks hooks;
  hooks.release_bus_mark = [&] { released = true; };
  sup.set_hooks(hooks);
  sup.end_application(1, StopCause::BusTaken);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_TRUE(bus_->events().empty()) << bus_->events().front();
  EXPECT_TRUE(sup.table().closed());
  EXPECT_TRUE(released);  // deletes only a mark of its own
  EXPECT_EQ(count_in_log("[*] Quorvex ended"), 1);
}

TEST_F(SupervisorTest, ListStartPausesPerProgramAndReports) {
  script("Cognira", "exec sleep 600");
  script("Analyra", "exec sleep 600");
  Supervisor& sup = make();
  ASSERT_TRUE(sup.start_every_subprocess({"lib/Cognira", "lib/Analyra"}).ok());
  auto sleeps = sleeper_.sleeps();
  // Cognira: 1 s then 2 s; Analyra: no pause of its own, then 2 s.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 2s}));
  auto events = bus_->events();
  ASSERT_EQ(events.size(), 1u);
  auto pids = sup.table().pids();
  EXPECT_EQ(events[0], "status {\"messageType\":\"update\",\"payload\":{\"lib/Analyra\":" +
                           std::to_string(pids.at("lib/Analyra")) + ",\"lib/Cognira\":" +
                           std::to_string(pids.at("lib/Cognira")) + "}}");
  EXPECT_NE(log_text().find("[-] starting subprocess 1"), std::string::npos);
}

}  // namespace
}  // namespace launcher
