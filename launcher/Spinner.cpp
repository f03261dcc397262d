/*
 * Draws an animated status line from a background task and lets other tasks print whole lines
 * around it. One mutex covers the text, the pause flag and the console writes, so a frame and a
 * line sent through print_line can't interleave. SpinnerLines collects characters per thread and
 * hands each finished line to print_line.
 */
#include "Spinner.h"

#include <vector>

namespace launcher {
namespace spinner {
namespace {
const char* const kGlyphs[Spinner::kFrames] = {"⠋", "⠙", "⠚", "⠞", "⠖", "⠦", "⠴", "⠲", "⠳", "⠓"};
}  // namespace
}  // namespace spinner

Spinner::Spinner(std::ostream& out, bool terminal, Support::Sleeper& sleeper)
    : out_(out), sleeper_(sleeper), terminal_(terminal) {}

Spinner::~Spinner() { stop(); }

const char* Spinner::frame_glyph(std::size_t frame) { return spinner::kGlyphs[frame % kFrames]; }

std::string Spinner::render(std::size_t frame, const std::string& text) {
  return std::string("\r") + frame_glyph(frame) + text + "\033[K";
}

void Spinner::start() {
  std::lock_guard lock(mutex_);
  if (!terminal_ || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    for (std::size_t frame = 0; !stop.stop_requested(); ++frame) {
      {
        std::lock_guard l(mutex_);
        if (terminal_ && !paused_) out_ << render(frame, text_) << std::flush;
      }
      // The sleep runs without the mutex, so other tasks can change the text or print between
      // frames; a false return ends the loop.
      if (!sleeper_.sleep_for(kInterval, stop)) break;
    }
  });
}

void Spinner::stop() {
  std::jthread t;
  {
    // The handle is moved out under the lock but joined without it: the task locks mutex_ for each
    // frame, so joining while holding it could deadlock. A second call finds no thread and writes
    // nothing.
    std::lock_guard lock(mutex_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
    std::lock_guard lock(mutex_);
    out_ << "\r\033[K" << std::flush;
  }
}

void Spinner::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::string Spinner::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void Spinner::pause_drawing() {
  std::lock_guard lock(mutex_);
  // What others write meanwhile starts on a clean line, not after the frame.
  if (terminal_ && !paused_ && thread_.joinable()) out_ << "\r\033[K" << std::flush;
  paused_ = true;
}

void Spinner::resume_drawing() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

void Spinner::print_line(std::ostream& out, const std::string& line) {
  std::lock_guard lock(mutex_);
  if (terminal_ && !paused_ && thread_.joinable()) out_ << "\r\033[K" << std::flush;
  out << line << std::endl;
}

bool Spinner::drawing() const {
  std::lock_guard lock(mutex_);
  return terminal_ && !paused_ && thread_.joinable();
}

SpinnerLines::SpinnerLines(Spinner& spinner, std::ostream& out)
    : std::ostream(nullptr), buffer_(spinner, out) {
  // The base is constructed before buffer_, so it starts with a null buffer and gets the real one
  // here; rdbuf also clears the bad state the null one set.
  rdbuf(&buffer_);
}

SpinnerLines::Buffer::int_type SpinnerLines::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize SpinnerLines::Buffer::xsputn(const char* s, std::streamsize n) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.try_emplace(std::this_thread::get_id()).first;
    // Writing "ab\ncd" completes "ab" and keeps "cd" for this thread's next write; bytes past
    // kMaxLineBytes are dropped, yet n is still returned.
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] == '\n') {
        lines.push_back(std::move(it->second));
        it->second.clear();
      } else if (it->second.size() < kMaxLineBytes) {
        it->second.push_back(s[i]);
      }
    }
    if (it->second.empty()) pending_.erase(it);
  }
  // Outside the lock: print_line takes the spinner's.
  for (const auto& line : lines) spinner_.print_line(out_, line);
  return n;
}

}  // namespace launcher
