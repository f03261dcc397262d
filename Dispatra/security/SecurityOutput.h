#pragma once
// How the routed messages of the security use case leave: handle_output in
// continuous mode (Outlane.Mode 0, read at every call) publishes each one
// at once; in storage mode it keeps a rolling window of recent messages in
// the buffer file, trimmed by count and age, sends the whole window as one
// merged message once an alert has raised the trigger, and then passes
// messages through for a post-event window.
//
// Per storage slot (two; every caller uses slot 0):
// - fresh, until the first call after the start: that call takes the lines
//   the buffer file holds from before as stored (so trimming keeps those
//   within Max_Secs and Max_Rows) and then stores its message as the
//   storing state does;
// - storing: append, trim, and when the trigger is set send the merged
//   window on the channel of the message at hand, empty the file and move
//   to post-event; every storing call stamps post_event_ts;
// - post-event: a raised trigger is discarded, the message is published,
//   and the first call more than POST_EVENT_WINDOW seconds after the stamp
//   moves the slot back to storing (its message still published).
//
// handle_output and the raising of the trigger run under the lock `m`, so
// the buffer file and this state change under one call at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "Support_Core/FileFaults.h"
#include "Notes.h"
#include "OutputClient.h"
#include "OutsideKeys.h"
#include "StorageBuffer.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

inline constexpr const char* kSecuritySyncChannel = "Security_Sync_JSON";
inline constexpr const char* kSecurityAsyncChannel = "Security_Async_JSON";
inline constexpr int kStorageSlots = 2;

// The storage settings start-up copies from Outlane.Mode_Storage.
struct StorageLimits {
  std::int32_t MAX_ROWS = 0;           // Max_Rows
  std::int32_t MAX_SECS = 0;           // Max_Secs
  std::int32_t POST_EVENT_WINDOW = 0;  // Post_Event_Send_Time_secs
};

struct StorageSlot {
  bool fresh_start = true;
  std::int32_t stored_rows = 0;
  bool post_event = false;
  bool trigger = false;
};

struct SecurityOutputContext {
  const OutputClient* output = nullptr;
  // Outlane.Mode, read at every call.
  std::function<std::int32_t()> mode;
  StorageLimits limits;
  Support::Clock* clock = &Support::system_clock();
  // Folder that holds data/models/ ("" for the working directory, else
  // ending in "/").
  std::string root;
  // Where the progress lines go (none when null).
  std::ostream* console = nullptr;
  // Writes the warnings of a call (default: the warning logger).
  std::function<void(Notes&)> write_notes;
};

class SecurityOutput {
 public:
  // post_event_ts starts at the clock's time.
  explicit SecurityOutput(SecurityOutputContext context);

  // Routes one message (see above). While the buffer file cannot be
  // written (a read-only or full data/models, a link at its name) each
  // message of a storing slot is published at once, as in continuous mode,
  // with one warning per cause; the first append that succeeds again goes
  // back to buffering. A buffer that cannot be trimmed or read is warned
  // about the same way (a window that cannot be read keeps its trigger). A
  // failed publish (after the output client's retries) ends the process.
  // A slot other than 0 or 1 is refused with an error in the log.
  void handle_output(const std::string& msg, const std::string& channel, const std::string& file_name,
                     int slot);

  // Reads QVX through the bus wrapper (at most kMaxTriggerBytes stored);
  // exactly "yes" raises the trigger of slot 0 (under `m`) and then sets
  // QVX to "no" through the wrapper. A reset that fails after the output
  // client's retries ends the process; a failed read raises nothing, and a
  // key of another type or a longer value is warned about once per cause.
  void check_trigger_security();

  // A copy of a slot's state and the stamp (tests and diagnostics).
  StorageSlot slot(int index) const;
  std::int64_t post_event_ts() const;

 private:
  void store(StorageSlot& s, const std::string& msg, const std::string& channel, const Support::UnderRoot& path,
             std::int64_t now, Notes& notes);
  std::int64_t now() const;
  // The warning of a buffer failure with what follows from it, once per
  // cause. False, for the caller's record of the call.
  bool buffer_fault(const Support::Error& error, const char* consequence, Notes& notes);

  SecurityOutputContext ctx_;
  mutable std::mutex m;
  std::array<StorageSlot, kStorageSlots> slots_;
  std::int64_t post_event_ts_ = 0;
  Support::FileFaults buffer_faults_;
  KeyWarnings key_warnings_;
};

}  // namespace Dispatra
