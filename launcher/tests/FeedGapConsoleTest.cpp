/*
 * Feeds log lines to the console filters and compares the result with the line an operator should
 * see, where nullopt means that nothing is shown. Three filters are plain functions that judge
 * each line by itself, while FeedGapConsole also remembers the state it last showed, so the order
 * of its calls matters. A shown line loses its timestamp and level and gets a console prefix
 * before the text that is kept. Where a training flag is passed, it changes the wording of a feed
 * that is lacking, not of one that has recovered.
 */
#include "FeedGapConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// The log headline goes too: of "Missing data in payload, waiting for the next one: the payloads
// lack sensor ..." only the part from "the payloads lack" is kept, behind "[!] No feed: " or, in
// training, "training waits: ".
TEST(FeedGapConsole, OnlyTheLinesAboutLackingSensorsAreShownWordedForTheRun) {
  const std::string lack =
      "2026/12/17 10:46:36.512301 [ERROR]: Missing data in payload, waiting for the next one: the payloads lack "
      "sensor suction_pressure (group Hydraulics) since 10:46:36";
  const std::string whole =
      "2026/12/17 10:47:02.000001 [INFO]: Payload complete again: the payloads carry every configured sensor again";
  // The headline alone does not get a line shown: the row ending in "something else" has the same
  // level and headline as a real lack, yet expects nullopt because the text after it does not tell
  // of lacking sensors.
  struct Case {
    std::string line;
    bool training;
    std::optional<std::string> shown;
  } cases[] = {
      {lack, false, "[!] No feed: the payloads lack sensor suction_pressure (group Hydraulics) since 10:46:36"},
      {lack, true, "training waits: the payloads lack sensor suction_pressure (group Hydraulics) since 10:46:36"},
      {whole, false, "[*] Feed: the payloads carry every configured sensor again"},
      {whole, true, "[*] Feed: the payloads carry every configured sensor again"},
      // The rest of the program's output is not for the console.
      {"2026/12/17 10:46:37.1 [ERROR]: No readings in payload, waiting for the next one: the payloads carry no "
       "reading since 10:46:37",
       false, std::nullopt},
      {"2026/12/17 10:46:38.1 [INFO]: Readings arrive, with every configured sensor", false, std::nullopt},
      {"recieved data", false, std::nullopt},
      {"2026/12/17 10:46:38.1 [INFO]: Intakor Data: {\"101\":[55.1]}", true, std::nullopt},
      {"2026/12/17 10:46:38.1 [ERROR]: Missing data in payload, waiting for the next one: something else", false,
       std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_gap_console_line(c.line, c.training), c.shown) << c.line;
  }
}

// A stalled feed between two lines that lack the same sensors: the second
// is no change for the console, which does not show the stall.
TEST(FeedGapConsole, ALackSaidAgainAfterAStallIsNotShownTwice) {
  // The text stops before the time so that each call can append its own. The repeats below
  // therefore differ in their "since" time, which must not count as a change.
  const std::string lack =
      "2026/12/17 10:46:36.512301 [ERROR]: Missing data in payload, waiting for the next one: the payloads lack "
      "sensor suction_pressure (group Hydraulics) since ";
  const std::string none =
      "2026/12/17 10:46:40.1 [ERROR]: No readings in payload, waiting for the next one: the payloads carry no "
      "reading since 10:46:40";
  const std::string whole =
      "2026/12/17 10:47:02.000001 [INFO]: Payload complete again: the payloads carry every configured sensor again";
  // One console takes all the calls, since what it shows depends on the lines before.
  FeedGapConsole console;
  EXPECT_EQ(console.line(lack + "10:46:36", true),
            "training waits: the payloads lack sensor suction_pressure (group Hydraulics) since 10:46:36");
  // The stall is hidden and must also leave the remembered lack alone; if it cleared that state,
  // the next call would show the same lack again.
  EXPECT_EQ(console.line(none, true), std::nullopt);
  // Same sensors and same training flag as the line shown at 10:46:36, so the later time 10:46:44
  // brings nothing new.
  EXPECT_EQ(console.line(lack + "10:46:44", true), std::nullopt);
  // The run ends while they still lack it: said for the new state.
  EXPECT_EQ(console.line(lack + "10:46:50", false),
            "[!] No feed: the payloads lack sensor suction_pressure (group Hydraulics) since 10:46:50");
  // Recovery ends the remembered lack, which is why the same sensor lacking again at 10:48:00 is
  // shown although its text was shown before.
  EXPECT_EQ(console.line(whole, false), "[*] Feed: the payloads carry every configured sensor again");
  EXPECT_EQ(console.line(lack + "10:48:00", false),
            "[!] No feed: the payloads lack sensor suction_pressure (group Hydraulics) since 10:48:00");
}

// The two headlines are matched differently. After "Payloads discarded whole" the cause is free
// text and is carried over as it stands, while "Payload taken again" must match to its end, so the
// same line with " and more" added is dropped.
TEST(FeedGapConsole, OfTheImportersOutputOnlyItsOwnLinesAboutDiscardedPayloadsAreShown) {
  const std::string discarded =
      "2026/12/17 10:46:36.512301 [WARNING]: Payloads discarded whole, waiting for the next one: member "
      "\"bearing_temp\" must be a list of records, not a text";
  const std::string taken =
      "2026/12/17 10:47:02.000001 [WARNING]: Payload taken again: the importer takes the payloads again";
  // The rows with "Received data - " hold a wanted headline inside a logged payload. They expect
  // nullopt because the level that counts is the one right after the timestamp, here [INFO], and
  // not one found further on in the text.
  struct Case {
    std::string line;
    bool training;
    std::optional<std::string> shown;
  } cases[] = {
      {discarded, false,
       "[!] No feed: the importer discards every payload whole: member \"bearing_temp\" must be a list of records, "
       "not a text"},
      {discarded, true,
       "training waits: the importer discards every payload whole: member \"bearing_temp\" must be a list of "
       "records, not a text"},
      {taken, false, "[*] Feed: the importer takes the payloads again"},
      {taken, true, "[*] Feed: the importer takes the payloads again"},
      // A payload the importer logs cannot make a console line of its own.
      {"2026/12/17 10:46:38.1 [INFO]: Received data - [WARNING]: Payloads discarded whole, waiting for the next "
       "one: forged",
       false, std::nullopt},
      {"2026/12/17 10:46:38.1 [INFO]: Received data - {\"x\": \"[WARNING]: Payload taken again: the importer "
       "takes the payloads again\"}",
       false, std::nullopt},
      {taken + " and more", false, std::nullopt},
      {"2026/12/17 10:46:38.1 [ERROR]: Input data in Invalid Format. Error: x | Discarding payload: y", false,
       std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(importer_console_line(c.line, c.training), c.shown) << c.line;
  }
}

// Unlike the feed and importer lines, this one keeps its headline: everything after the level is
// shown behind "[!] ".
TEST(FeedGapConsole, OfTheVisionRoadsOutputOnlyTheImagesItCannotTakeAreShown) {
  const std::string said =
      "2026/12/17 10:46:36.5 [WARNING]: Image dropped: part-004 (group Line1) cannot be taken (image: JPEG decoding "
      "failed: x): no record, no alert, nothing stored; later images dropped for this cause are named in the log only";
  EXPECT_EQ(vision_output_console_line(said),
            "[!] Image dropped: part-004 (group Line1) cannot be taken (image: JPEG decoding failed: x): no record, "
            "no alert, nothing stored; later images dropped for this cause are named in the log only");
  // Near misses: an [ERROR] about a dropped image with other wording, the wanted warning quoted
  // inside an [INFO] line, and an empty line.
  for (const std::string& line : std::vector<std::string>{
           "2026/12/17 10:46:37.1 [ERROR]: Image part-005 (group Line1) dropped: image: JPEG decoding failed: x",
        "2026/12/17 10:46:37.1 [INFO]: Received from CV. [WARNING]: Image dropped: forged", std::string()}) {
    EXPECT_EQ(vision_output_console_line(line), std::nullopt) << line;
  }
}

}  // namespace
}  // namespace launcher
