#pragma once
// The console spinner: a Braille frame every 80 ms followed by the current
// text, drawn only while standard output is a terminal.

#include <cstddef>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "Support_Core/Clock.h"

namespace launcher {

class Spinner {
 public:
  static constexpr std::size_t kFrames = 10;
  static constexpr std::chrono::milliseconds kInterval{80};

  // `terminal`: whether `out` is a terminal (nothing is ever drawn otherwise).
  Spinner(std::ostream& out, bool terminal, Support::Sleeper& sleeper = Support::real_sleeper());
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Starts the drawing task (no-op when not a terminal or already started).
  void start();
  // Ends the drawing task and clears the line.
  void stop();
  void set_text(std::string text);
  std::string text() const;
  // While paused nothing is drawn (programs write to the console meanwhile):
  // the frame drawn last is cleared.
  void pause_drawing();
  void resume_drawing();
  bool drawing() const;
  // Writes `line` and a line break to `out` (the spinner's own stream in the
  // launcher) without a frame in its middle: the frame drawn is cleared
  // first, the next one comes below the line.
  void print_line(std::ostream& out, const std::string& line);

  // One frame: carriage return, the frame glyph, the text, erase to the end of line.
  static std::string render(std::size_t frame, const std::string& text);
  static const char* frame_glyph(std::size_t frame);

 private:
  std::ostream& out_;
  Support::Sleeper& sleeper_;
  mutable std::mutex mutex_;  // guards text_, terminal_, paused_ and writes to out_
  std::string text_ = " ";
  bool terminal_;
  bool paused_ = false;
  std::jthread thread_;
};

// An output stream whose lines reach the console through the spinner's
// print_line: a part that prints on a stream of its own (the shift
// switch, the training decision) never writes into a spinner frame. The
// text of each task is kept until its line break (at most kMaxLineBytes of
// a line), so lines of several tasks never mix.
class SpinnerLines : public std::ostream {
 public:
  static constexpr std::size_t kMaxLineBytes = 4096;
  SpinnerLines(Spinner& spinner, std::ostream& out);

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(Spinner& spinner, std::ostream& out) : spinner_(spinner), out_(out) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    Spinner& spinner_;
    std::ostream& out_;
    std::mutex mutex_;  // guards pending_
    std::map<std::thread::id, std::string> pending_;
  };
  Buffer buffer_;
};

}  // namespace launcher
