/*
 * Pins the exact text of log lines and backup names for one fixed moment, kWhen. Stamps are in
 * local time, so the fixture sets TZ to UTC and the expected strings hold on any machine. The last
 * case switches the zone halfway, to show that a stamp kept for one second does not outlive the
 * zone it was made in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "Logging_Core/LogLine.h"
#include "Logging_Core/RotatingWriter.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono;

// 2024-05-06 07:08:09.123456 UTC
const system_clock::time_point kWhen = sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} +
                                       seconds{9} + microseconds{123456};

class LogLineUtc : public ::testing::Test {
 protected:
  // tz_ is initialised before this body runs, so tzset already reads UTC.
  LogLineUtc() { tzset(); }
  ~LogLineUtc() override { tzset(); }
  TestSupport::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(LogLineUtc, LineLayoutWithAndWithoutMicroseconds) {
  EXPECT_EQ(Logger::format_line(kWhen, "[INFO]: ", "msg", true), "2024/05/06 07:08:09.123456 [INFO]: msg\n");
  // A message that brings its own line end gets no second one.
  EXPECT_EQ(Logger::format_line(kWhen, "[ERROR]: ", "msg\n", false), "2024/05/06 07:08:09 [ERROR]: msg\n");
  EXPECT_EQ(Logger::format_line(kWhen, "[INFO]", "", false), "2024/05/06 07:08:09 [INFO]\n");
}

TEST_F(LogLineUtc, BackupNamesCarryTheStampBeforeTheLastExtension) {
  // The fraction is cut to three digits: .123456 becomes .123.
  EXPECT_EQ(Logger::backup_file_name("quorvex_Featrix.txt", kWhen), "quorvex_Featrix-2024-05-06T07-08-09.123.txt");
  EXPECT_EQ(Logger::backup_file_name("quorvex_Engine_train", kWhen), "quorvex_Engine_train-2024-05-06T07-08-09.123");
  EXPECT_EQ(Logger::backup_file_name("quorvex_a.b.log", kWhen), "quorvex_a.b-2024-05-06T07-08-09.123.log");
  EXPECT_TRUE(Logger::is_backup_stamp("2024-05-06T07-08-09.123"));
  EXPECT_FALSE(Logger::is_backup_stamp("2024-05-06T07-08-09"));
  EXPECT_FALSE(Logger::is_backup_stamp("2024-05-06 07-08-09.123"));
}

// Lines of one second share their stamp; the fraction is each line's own,
// and a zone set anew within the second shows at once.
TEST_F(LogLineUtc, TheStampOfASecondIsKeptButNotAcrossAZoneChange) {
  const auto second = kWhen - microseconds{123456};
  EXPECT_EQ(Logger::format_line(second, "", "a", true), "2024/05/06 07:08:09.000000 a\n");
  EXPECT_EQ(Logger::format_line(second + microseconds{1}, "", "b", true), "2024/05/06 07:08:09.000001 b\n");
  EXPECT_EQ(Logger::format_line(second + microseconds{999999}, "", "c", true), "2024/05/06 07:08:09.999999 c\n");
  EXPECT_EQ(Logger::format_line(second + seconds{1}, "", "d", false), "2024/05/06 07:08:10 d\n");
  // Before the epoch the count is negative; rounding toward zero would give second 0 and a
  // fraction of -1.
  EXPECT_EQ(Logger::format_line(system_clock::time_point{} - microseconds{1}, "", "e", true),
            "1969/12/31 23:59:59.999999 e\n");
  {
    // POSIX counts the offset westward, so XYZ-2 lies two hours ahead of UTC: 07 becomes 09.
    TestSupport::ScopedEnv tz{"TZ", "XYZ-2"};
    tzset();
    EXPECT_EQ(Logger::format_line(second, "", "f", false), "2024/05/06 09:08:09 f\n");
  }
  tzset();
  EXPECT_EQ(Logger::format_line(second, "", "g", false), "2024/05/06 07:08:09 g\n");
}

}  // namespace
