#include "Spinner.h"

namespace launcher {
namespace {
const char* const kGlyphs[Spinner::kFrames] = {"⠋", "⠙", "⠚", "⠞", "⠖", "⠦", "⠴", "⠲", "⠳", "⠓"};
}

Spinner::Spinner(std::ostream& out, bool terminal, Support::Sleeper& sleeper)
    : out_(out), sleeper_(sleeper), terminal_(terminal) {}

Spinner::~Spinner() { stop(); }

const char* Spinner::frame_glyph(std::size_t frame) { return kGlyphs[frame % kFrames]; }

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
      if (!sleeper_.sleep_for(kInterval, stop)) break;
    }
  });
}

void Spinner::stop() {
  std::jthread t;
  {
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

}  // namespace launcher
