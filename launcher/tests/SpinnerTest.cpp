// The console spinner: frames in order, 80 ms apart, the text after the
// frame, and nothing at all when standard output is not a terminal.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Spinner.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
using namespace std::chrono_literals;

// Lets `frames` pauses pass at once, then holds the spinner until it is stopped.
class FrameSleeper : public Support::Sleeper {
 public:
  explicit FrameSleeper(std::size_t frames) : frames_(frames) {}
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    if (sleeps_.size() < frames_) return true;
    cv_.wait(lock, stop, [] { return false; });
    return false;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  const std::size_t frames_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST(Spinner, DrawsFramesWithTheTextOnATerminal) {
  std::ostringstream out;
  FrameSleeper sleeper(3);
  Spinner spinner(out, true, sleeper);
  spinner.set_text(" Initializing");
  spinner.start();
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.sleeps().size() == 3; }, 20s));
  EXPECT_TRUE(spinner.drawing());
  spinner.stop();
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::nanoseconds>(3, 80ms));
  EXPECT_EQ(out.str(),
            "\r⠋ Initializing\033[K\r⠙ Initializing\033[K\r⠚ Initializing\033[K\r\033[K");
}

TEST(Spinner, DrawsNothingWhenNotATerminal) {
  std::ostringstream out;
  FrameSleeper sleeper(3);
  Spinner spinner(out, false, sleeper);
  spinner.set_text(" Initializing");
  spinner.start();
  EXPECT_FALSE(spinner.drawing());
  spinner.stop();
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_EQ(out.str(), "");
}

// A line printed while a frame is drawn clears the frame first; a part of a
// line waits for its line break, and the lines of two tasks never mix.
TEST(Spinner, LinesOfAStreamNeverLandInAFrame) {
  std::ostringstream out;
  FrameSleeper sleeper(1);
  Spinner spinner(out, true, sleeper);
  spinner.set_text(" starting subprocess 3: Exporter");
  spinner.start();
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.sleeps().size() == 1; }, 20s));
  SpinnerLines lines(spinner, out);
  lines << "Shift" << std::flush;
  EXPECT_EQ(out.str(), "\r⠋ starting subprocess 3: Exporter\033[K");
  {
    std::jthread other([&] { lines << "Execute Mode set" << std::endl; });
  }
  lines << " Changed" << std::endl;
  spinner.stop();
  EXPECT_EQ(out.str(),
            "\r⠋ starting subprocess 3: Exporter\033[K"
            "\r\033[KExecute Mode set\n"
            "\r\033[KShift Changed\n"
            "\r\033[K");
  // An overlong line is cut, and nothing is drawn once the spinner stopped.
  lines << std::string(SpinnerLines::kMaxLineBytes + 10, 'x') << "\n";
  EXPECT_EQ(out.str().substr(out.str().rfind("\r\033[K") + 4), std::string(SpinnerLines::kMaxLineBytes, 'x') + "\n");
}

// A training run writes to the console while the spinner is paused: its
// first line starts on a clean line, not after the frame drawn last.
TEST(Spinner, PausingClearsTheFrameDrawnLast) {
  std::ostringstream out;
  FrameSleeper sleeper(1);
  Spinner spinner(out, true, sleeper);
  spinner.set_text(" Everything started");
  spinner.start();
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.sleeps().size() == 1; }, 20s));
  spinner.pause_drawing();
  EXPECT_FALSE(spinner.drawing());
  out << "START TRAINING MODELS:\n";
  spinner.pause_drawing();  // already paused: nothing to clear
  spinner.stop();
  EXPECT_EQ(out.str(), "\r⠋ Everything started\033[K\r\033[KSTART TRAINING MODELS:\n\r\033[K");

  // Nothing drawn, nothing cleared.
  std::ostringstream piped;
  Spinner off(piped, false, sleeper);
  off.start();
  off.pause_drawing();
  EXPECT_EQ(piped.str(), "");
}

TEST(Spinner, FramesInOrder) {
  const char* expected[] = {"⠋", "⠙", "⠚", "⠞", "⠖", "⠦", "⠴", "⠲", "⠳", "⠓", "⠋"};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_STREQ(Spinner::frame_glyph(i), expected[i]);
}

}  // namespace
}  // namespace launcher
