#include "SecurityOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SecurityAlerts.h"

namespace Dispatra {

namespace security_output {
namespace {

void print(std::ostream* console, const char* line) {
  if (console != nullptr) *console << line << "\n" << std::flush;
}

// The lines of the buffer file (0 when it cannot be read), counted a block
// at a time so that no size of the file sizes memory.
std::int32_t count_lines(const Support::UnderRoot& path) {
  auto opened = Support::open_no_link(path, O_RDONLY);
  if (!opened) return 0;
  const int fd = opened.value();
  std::int64_t lines = 0;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += block[i] == '\n' ? 1 : 0;
  }
  ::close(fd);
  return static_cast<std::int32_t>(std::min<std::int64_t>(lines, INT32_MAX));
}

}  // namespace
}  // namespace security_output

SecurityOutput::SecurityOutput(SecurityOutputContext context) : ctx_(std::move(context)) {
  if (!ctx_.write_notes) ctx_.write_notes = [](Notes& notes) { log_notes(notes); };
  post_event_ts_ = now();
}

std::int64_t SecurityOutput::now() const { return Support::unix_seconds(ctx_.clock->now()); }

StorageSlot SecurityOutput::slot(int index) const {
  std::lock_guard lock(m);
  return slots_.at(static_cast<std::size_t>(index));
}

std::int64_t SecurityOutput::post_event_ts() const {
  std::lock_guard lock(m);
  return post_event_ts_;
}

void SecurityOutput::handle_output(const std::string& msg, const std::string& channel,
                                   const std::string& file_name, int slot_index) {
  std::lock_guard lock(m);
  if (ctx_.mode() == 0) {
    ctx_.output->publishData(msg, channel);
    return;
  }
  if (slot_index < 0 || slot_index >= kStorageSlots) {
    Logger::ErrorLogger.Print("Storage slot " + std::to_string(slot_index) +
                              " does not exist: a message for " + channel + " was not routed");
    return;
  }
  StorageSlot& s = slots_[static_cast<std::size_t>(slot_index)];
  const Support::UnderRoot path{ctx_.root, kStorageFolder + file_name};
  const std::int64_t t = now();
  Notes notes;
  if (s.fresh_start) {
    // The buffer may hold the window of a run that ended a moment ago (a
    // restart of the agent or of the output server): its lines count as
    // stored, and trimming drops those older than Max_Secs or beyond
    // Max_Rows as at any other call, so recent data is not lost.
    s.stored_rows = security_output::count_lines(path);
    s.fresh_start = false;
    store(s, msg, channel, path, t, notes);
  } else if (s.post_event) {
    s.trigger = false;
    ctx_.output->publishData(msg, channel);
    if (t - post_event_ts_ > static_cast<std::int64_t>(ctx_.limits.POST_EVENT_WINDOW)) s.post_event = false;
  } else {
    store(s, msg, channel, path, t, notes);
  }
  if (!notes.lines.empty()) ctx_.write_notes(notes);
}

void SecurityOutput::store(StorageSlot& s, const std::string& msg, const std::string& channel,
                           const Support::UnderRoot& path, std::int64_t t, Notes& notes) {
  if (Support::Status st = appendFile(path, msg, t); !st) {
    // The buffer cannot take it (a read-only or full folder, a link at its
    // name): the message leaves at once, as in continuous mode, rather
    // than being lost. The window and its trigger wait for the buffer.
    buffer_fault(st.error(), "messages are published at once until it can be written again", notes);
    ctx_.output->publishData(msg, channel);
    return;
  }
  bool sound = true;
  // A file made by this append (moved away by a shift change, or back
  // after it could not be written) holds this line alone, whatever the
  // count said.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path.full(), ec);
  if (!ec && size == std::to_string(t).size() + msg.size() + 2) s.stored_rows = 0;
  ++s.stored_rows;

  if (auto fd = open_for_trimming(path); !fd) {
    sound = buffer_fault(fd.error(), "it is not trimmed", notes);
  } else {
    auto removed = checkRecords(fd.value(), s.stored_rows, t, {ctx_.limits.MAX_ROWS, ctx_.limits.MAX_SECS}, notes,
                                ctx_.console);
    ::close(fd.value());
    if (!removed) {
      sound = buffer_fault(removed.error(), "it is not trimmed", notes);
    } else if (removed.value()) {
      security_output::print(ctx_.console, "line(s) removed from storage");
    }
  }

  if (s.trigger && !s.post_event) {
    auto merged = get_stored_data(path, notes);
    if (!merged) {
      // The trigger stays raised: the window goes at the next message.
      buffer_fault(merged.error(), "the stored window is sent at the next message", notes);
      post_event_ts_ = t;
      return;
    }
    // An empty window (only with Max_Rows below 1 or a negative Max_Secs)
    // sends nothing; the window is over all the same.
    if (!merged.value().empty()) {
      ctx_.output->publishData(merged.value(), channel);
      security_output::print(ctx_.console, "sending all data");
    }
    if (Support::Status st = remove_all_data(path, ctx_.console); !st) {
      sound = buffer_fault(st.error(), "the window sent stays in it", notes);
    }
    s.stored_rows = 0;
    s.post_event = true;
    s.trigger = false;
  }
  post_event_ts_ = t;
  if (sound && buffer_faults_.succeeded()) {
    notes.info("The storage buffer " + path.full() + " is written again: messages are stored");
  }
}

bool SecurityOutput::buffer_fault(const Support::Error& error, const char* consequence, Notes& notes) {
  if (buffer_faults_.failed(error.text)) {
    notes.warning("The storage buffer cannot be used (" + Logger::outside_text(error.text) + "): " + consequence);
  }
  return false;
}

void SecurityOutput::check_trigger_security() {
  const SafeRedis::RedisClient& client = ctx_.output->client();
  const OutsideValue value =
      read_outside_key(*ctx_.output, kTriggerKey, kMaxTriggerBytes, KeyCoding::Wrapper, false);
  if (value.outcome == OutsideValue::Outcome::Bad) {
    warn_bad_key(key_warnings_, kTriggerKey, value.error, "it raises no trigger");
    return;
  }
  if (value.outcome != OutsideValue::Outcome::Value || value.value != "yes") return;
  {
    std::lock_guard lock(m);
    slots_[0].trigger = true;
  }
  const Support::Status reset = ctx_.output->retried([&] {
    SafeRedis::WriteBatch batch;
    batch.Set(kTriggerKey, "no", 0, SafeRedis::Custom_encrypt);
    return batch.send(client);
  });
  if (!reset) ctx_.output->stop("Failed to reset " + std::string(kTriggerKey) + ": " + reset.error().text);
}

}  // namespace Dispatra
