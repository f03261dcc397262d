/*
 * Keeps messages on disk, one line each: new ones join at the tail, trimming takes them off the
 * head, and the rest can be merged into one message. Trimming works on a descriptor that the
 * caller got from open_for_trimming and closes, while the other operations go by path. Trimming
 * and merging judge a line alike, first by parse_stored_line and then by locate_feed. An append
 * must not land between the read and the rewrite of a trim, because the rewrite cuts the file to a
 * length worked out from the earlier read.
 */
#include "StorageBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <vector>

#include "FeedSplice.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace storage_buffer {
namespace {

// The whole file from offset 0.
Support::Result<std::string> read_all(int fd) {
  std::string data;
  char buf[64 * 1024];
  // pread takes its offset from `at` and leaves the descriptor's own position alone, so each pass
  // of checkRecords reads from the start again without a seek.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Support::Error::failure(std::string("read the storage buffer: ") + std::strerror(errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Makes `rest` the whole file: written at offset 0, cut to its length,
// synced.
Support::Status rewrite(int fd, std::string_view rest) {
  std::size_t done = 0;
  // pwrite may take fewer bytes than asked, so the loop goes on from `done`. An empty `rest` skips
  // it and leaves the work to the cut below.
  while (done < rest.size()) {
    const ssize_t n = ::pwrite(fd, rest.data() + done, rest.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Support::Error::failure(std::string("write the storage buffer: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Without the cut the old tail would survive: 60 bytes written over a file of 100 leave bytes 60
  // to 99 behind as a false line.
  if (::ftruncate(fd, static_cast<off_t>(rest.size())) != 0) {
    return Support::Error::failure(std::string("truncate the storage buffer: ") + std::strerror(errno));
  }
  if (::fsync(fd) != 0) {
    return Support::Error::failure(std::string("sync the storage buffer: ") + std::strerror(errno));
  }
  return {};
}

void print_time_bytes(std::ostream* console, std::string_view text) {
  if (console == nullptr) return;
  std::string line = "ts:\t [";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0) line += ' ';
    // The cast to unsigned char keeps bytes above 127 from turning into huge numbers where char is
    // signed. The text "17," prints as [49 55 44].
    line += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(text[i])));
  }
  line += "]\n";
  *console << line << std::flush;
}

std::string dropped(std::string_view why) {
  return "Dropped a line of the storage buffer that cannot be used: " + Logger::outside_text(why);
}

}  // namespace
}  // namespace storage_buffer

Support::Result<StoredLine> parse_stored_line(std::string_view line) {
  // Only the first comma separates, so the commas inside the JSON stay in the message. The result
  // is a view into `line`, whose buffer must outlive it.
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return Support::Error::failure("the line has no time field");
  auto t = Support::parse_i64(line.substr(0, comma));
  if (!t) return Support::Error::failure("its time field is not a whole number");
  return StoredLine{t.value(), line.substr(comma + 1)};
}

Support::Status appendFile(const Support::UnderRoot& path, const std::string& message, std::int64_t t) {
  if (Support::Status st = Support::make_folders(path.parent()); !st) {
    // A link refusal goes back unwrapped, so the caller can still tell it from other failures with
    // is_link_refusal.
    if (Support::is_link_refusal(st.error())) return st;
    return Support::Error::failure("create the folder of " + path.full() + ": " + st.error().text);
  }
  std::string line = std::to_string(t);
  line += ',';
  line += message;
  // This line feed ends the record, so `message` must hold none of its own, or its remainder would
  // be read as a separate line.
  line += '\n';
  return Support::append_whole(path, line, 0644);
}

Support::Result<bool> checkRecords(int fd, std::int32_t& stored_rows, std::int64_t now, TrimLimits limits,
                                   Notes& notes, std::ostream* console) {
  bool removed = false;
  for (;;) {
    auto data = storage_buffer::read_all(fd);
    if (!data) return data.error();
    const std::string& text = data.value();
    const std::size_t end = text.find('\n');
    const std::string_view head = std::string_view(text).substr(0, end);
    const std::size_t comma = head.find(',');
    storage_buffer::print_time_bytes(console,
                                     head.substr(0, comma == std::string_view::npos ? head.size() : comma + 1));
    // The count is left as it is here, even if `stored_rows` is still above 0.
    if (text.empty()) return removed;

    auto line = parse_stored_line(head);
    bool keep = false;
    if (!line) {
      notes.warning(storage_buffer::dropped(line.error().text));
    } else if (auto feed = locate_feed(line.value().message); !feed) {
      notes.warning(storage_buffer::dropped("its message is not a well-formed envelope (" + feed.error().text + ")"));
    } else {
      // A time field far from now must not overflow the age: one beyond
      // the range is as old (or as new) as can be.
      std::int64_t age = 0;
      const bool beyond = __builtin_sub_overflow(now, line.value().t, &age);
      const bool too_old = beyond ? line.value().t < 0 : age > static_cast<std::int64_t>(limits.max_secs);
      // With max_secs 60 and now 1000, a time of 940 stays and 939 goes; a time ahead of now has a
      // negative age and stays. With max_rows 3 and stored_rows 5, two removals are made.
      keep = !too_old && stored_rows <= limits.max_rows;
    }
    if (keep) return removed;

    const std::string_view rest =
        end == std::string::npos ? std::string_view() : std::string_view(text).substr(end + 1);
    // The count drops only after a rewrite that succeeded. An error hides removals made earlier in
    // the same call, but `stored_rows` already reflects them.
    if (Support::Status st = storage_buffer::rewrite(fd, rest); !st) return st.error();
    removed = true;
    --stored_rows;
  }
}

Support::Status remove_all_data(const Support::UnderRoot& path, std::ostream* console) {
  Support::Status st = Support::truncate_whole(path);
  if (!st && console != nullptr) *console << "Failed to truncate: " << st.error().text << "\n" << std::flush;
  return st;
}

Support::Result<int> open_for_trimming(const Support::UnderRoot& path) {
  return Support::open_no_link(path, O_RDWR | O_CREAT, 0644);
}

Support::Result<std::string> get_stored_data(const Support::UnderRoot& path, Notes& notes) {
  auto opened = Support::open_no_link(path, O_RDONLY);
  if (!opened) return opened.error();
  const int fd = opened.value();
  auto data = storage_buffer::read_all(fd);
  ::close(fd);
  if (!data) return data.error();
  const std::string& text = data.value();
  // Both lists grow together, so one index means the same line in each. The messages are views
  // into `data`, which has to live until merge_feeds returns.
  std::vector<std::string_view> messages;
  std::vector<FeedSpan> spans;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw = std::string_view(text).substr(at, end - at);
    at = end + 1;
    // A blank line is passed over silently here, whereas checkRecords removes one with a warning.
    if (raw.empty()) continue;
    auto line = parse_stored_line(raw);
    if (!line) {
      notes.warning(storage_buffer::dropped(line.error().text));
      // One bad line does not spoil the merge. The file is not changed here, so the same line
      // warns again at the next call until trimming removes it.
      continue;
    }
    auto feed = locate_feed(line.value().message);
    if (!feed) {
      notes.warning(storage_buffer::dropped("its message is not a well-formed envelope (" + feed.error().text + ")"));
      continue;
    }
    messages.push_back(line.value().message);
    spans.push_back(std::move(feed.value()));
  }
  return merge_feeds(messages, spans);
}

}  // namespace Dispatra
