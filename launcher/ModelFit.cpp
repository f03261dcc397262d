/*
 * Checks the files in the model folder against the present channel list before the engine is
 * started on them. models_fit derives the expected shape of each model from the channels' groups
 * and the split counter, has read_model_file try it under the bus key, and stops at the first
 * error. Only then does it compare the last recorded line of channel names with the line built
 * from the configuration.
 */
#include "ModelFit.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/ModelFile.h"

namespace launcher {

// The result is compared byte for byte with the engine's record, so separator and order matter:
// "A" and "B" give "A,B", and no channels give an empty text.
std::string channel_names_line(const std::vector<Configuration::Channel>& channels) {
  std::string line;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i > 0) line.push_back(',');
    line += channels[i].ChanName;
  }
  return line;
}

std::optional<std::string> last_line_of_file(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the path fail to open, which the caller sees as an
  // unreadable file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string tail;
  // A file beyond what the offsets of this build reach (32 bits on the
  // boards) cannot be read at its end.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<std::uint64_t>(st.st_size) <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (ok) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t want = std::min<std::uint64_t>(size, kMaxChannelNamesTail);
    tail.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    // pread may deliver less than asked, so reading goes on until the tail is full. With a file of
    // 100000 bytes `want` is 65536 and the first read starts at offset 34464. A return of 0 means
    // the file shrank after fstat and counts as a failure.
    while (ok && got < tail.size()) {
      const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(size - want + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // The closing line break goes first; otherwise the search below would find it and return an
  // empty last line. A last line longer than the tail comes back without its beginning.
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  const auto from = tail.rfind('\n');
  return from == std::string::npos ? tail : tail.substr(from + 1);
}

Support::Status models_fit(const std::string& dir, const ModelShape& shape, const std::string& bus_key) {
  if (shape.split_counter < 1) return {};
  // The groups in the engine's order: by the first channel of each.
  std::vector<std::int32_t> groups;
  // members[g] counts the channels of groups[g]. Channels of groups 2, 1, 2 give groups {2, 1} and
  // members {2, 1}; with a split counter of 10, model_2 must have 20 rows of 2 values and model_1
  // 10 rows of 1.
  std::vector<long> members;
  for (const auto& c : shape.channels) {
    auto it = std::find(groups.begin(), groups.end(), c.Group);
    if (it == groups.end()) {
      groups.push_back(c.Group);
      members.push_back(1);
    } else {
      ++members[static_cast<std::size_t>(it - groups.begin())];
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Multiplied in 64 bits because long can have 32; the check below comes before the casts to
    // long.
    const std::int64_t rows = static_cast<std::int64_t>(members[g]) * shape.split_counter;
    // A window longer than any file the engine reads cannot have been trained.
    if (rows > std::numeric_limits<long>::max()) return Support::Error::failure("a window of " + std::to_string(rows) + " rows");
    auto model = SafeRedis::read_model_file(dir + "model_" + std::to_string(groups[g]), bus_key,
                                            static_cast<long>(rows), members[g]);
    if (!model) return model.error();
  }
  if (shape.bounds_limit) {
    auto limits = SafeRedis::read_model_file(dir + "bound_limit", bus_key, static_cast<long>(shape.channels.size()), 2);
    if (!limits) return limits.error();
  }
  const std::string names_file = dir + "channelNames";
  struct stat st {};
  // lstat sees a link itself, so a linked names file is not taken for a missing one: it goes on to
  // last_line_of_file, which refuses it.
  if (::lstat(names_file.c_str(), &st) != 0) return {};  // no record of the names
  auto last = last_line_of_file(names_file);
  if (!last) return Support::Error::failure(names_file + " unreadable");
  const std::string expected = channel_names_line(shape.channels);
  if (*last != expected) {
    return Support::Error::failure("they served the channels " + Logger::outside_text(*last) +
                                   ", the configuration names " + Logger::outside_text(expected));
  }
  return {};
}

}  // namespace launcher
