/*
 * Drives the feed: finds the header, then takes each data line through its wait, the row check,
 * the payload and the publisher. Lines come from one LineSource, so problem texts carry the file's
 * own line numbers, with header and blank lines included. A data line that gets past its wait ends
 * in exactly one of published, dropped_lines or failed; dropped_values counts beside them.
 */
#include "Replay.h"

#include "ReadingsCsv.h"

namespace Replay {

Support::Result<Counts> replay(std::istream& in, std::chrono::milliseconds period, Publisher& publisher,
                               Support::Clock& clock, Support::Sleeper& sleeper, const ProblemLog& problem,
                               std::stop_token stop) {
  LineSource lines(in);
  std::optional<ReadingsTable> table;
  // Blank lines before the header are skipped; the first line with text must be a usable header,
  // or nothing is published.
  while (!table) {
    auto line = lines.next();
    if (!line) return Support::Error::failure("the file has no header line");
    if (line->text.empty()) continue;
    if (line->too_long) return Support::Error::failure("header: longer than " + std::to_string(kMaxLineBytes) + " bytes");
    auto parsed = ReadingsTable::from_header(line->text);
    if (!parsed) return parsed.error();
    table = std::move(parsed.value());
  }

  Counts counts;
  const auto start = clock.steady_now();
  while (!stop.stop_requested()) {
    auto line = lines.next();
    if (!line) break;
    if (line->text.empty() && !line->too_long) continue;
    // Paced on the steady clock from the start, so slow publications do not
    // stretch the feed.
    const auto due = start + period * counts.lines;
    // Counted after due is computed, so the first line goes out at once and, at 250 ms, the fifth
    // is due 1000 ms after the start.
    ++counts.lines;
    // A late line does not sleep, which lets the feed catch up. A false result from the sleeper
    // ends the replay before this line is sent.
    if (const auto now = clock.steady_now(); due > now && !sleeper.sleep_for(due - now, stop)) break;

    if (line->too_long) {
      ++counts.dropped_lines;
      problem("line " + std::to_string(line->number) + ": longer than " + std::to_string(kMaxLineBytes) +
              " bytes, line dropped");
      continue;
    }
    auto row = table->row(line->text, line->number);
    if (!row) {
      ++counts.dropped_lines;
      problem(row.error().text);
      continue;
    }
    for (const auto& p : row.value().problems) problem(p);
    counts.dropped_values += row.value().problems.size();
    // Wall time, unlike the steady clock used for pacing, because this value may become the
    // readings' time stamp.
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    auto text = payload(row.value(), now_ms);
    if (!text) {
      ++counts.dropped_lines;
      problem("line " + std::to_string(line->number) + ": " + text.error().text + ", line dropped");
      continue;
    }
    if (auto sent = publisher.publish(text.value()); !sent) {
      ++counts.failed;
      problem("line " + std::to_string(line->number) + ": " + sent.error().text);
      continue;
    }
    ++counts.published;
  }
  return counts;
}

}  // namespace Replay
