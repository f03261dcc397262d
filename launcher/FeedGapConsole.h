#pragma once
// What the console shows of feature shaping's output: its lines about
// payloads that lack configured sensors (while they do, no message reaches
// the learning engine, so the agent is silent, training included). Its
// other output is not for the console.

#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The console line for one line of feature shaping's standard output, or
// nothing when the console does not show it:
//   "[!] No feed: the payloads lack sensor X (group G) since HH:MM:SS"
//   ("training waits: the payloads lack ..." while `training`),
//   "[*] Feed: the payloads carry every configured sensor again".
std::optional<std::string> feed_gap_console_line(std::string_view line, bool training);

// The console lines of one run of feature shaping, once per change: a line
// the same as the last one shown (but for its time) is not shown again.
// Between two such lines the payloads carried no reading at all for a
// while (a stalled feed), which the console does not show, so the second
// would only repeat the first.
class FeedGapConsole {
 public:
  std::optional<std::string> line(std::string_view program_line, bool training);

 private:
  std::string last_;  // the last line shown, less its " since HH:MM:SS"
};

// The console line for one line of the importer's standard output: only
// its own warnings about payloads it discards whole are shown:
//   "[!] No feed: the importer discards every payload whole: <reason>"
//   ("training waits: the importer discards ..." while `training`),
//   "[*] Feed: the importer takes the payloads again".
std::optional<std::string> importer_console_line(std::string_view line, bool training);

// The console line for one line of the output program's standard output in
// the vision edition: only its own warnings about images it cannot take
// ("[!] Image dropped: <id> (group <G>) cannot be taken (<cause>): ...",
// once per cause).
std::optional<std::string> vision_output_console_line(std::string_view line);

}  // namespace launcher
