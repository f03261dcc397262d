// Models that do not fit are moved aside into a folder of their own, never
// over anything that is there.

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <vector>

#include "UnfitModels.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

// Runs the unfit-model functions on real files in a temporary folder: moving a loaded set aside,
// searching the sets kept aside, and taking one back. The tests fix the moment or spell out the
// folder names, so each expected name is known beforehand. The search tests pass a callback that
// records every folder it is shown, which lets them check the order and the number of looks as
// well as the result. The failure cases check that the files are still where they were.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// 2026-03-04 05:06:07 local time.
std::chrono::system_clock::time_point a_moment() {
  // mktime takes years from 1900 and months from 0, so 126 and 2 mean March 2026. With tm_isdst at
  // -1 it works out daylight saving itself, and the hour stays 5 in any zone.
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(UnfitModels, TheLoadedSetMovesIntoAFolderOfItsOwn) {
  TestSupport::TempDir dir;
  dir.write("models/model_1", "one");
  dir.write("models/P_1", "p");
  dir.write("models/1/model_1", "shift one");  // a shift's set stays
  // The link stays behind although its target P_1 moves away, so it dangles afterwards. entries_of
  // still lists it, because directory iteration gives names without following links.
  fs::create_symlink(dir.path() / "models/P_1", dir.path() / "models/link");
  const auto at = a_moment();
  EXPECT_EQ(unfit_folder_name(at), "unfit-20260304-050607");

  auto first = move_unfit_models(dir.path() / "models", at);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first.value(), dir.path() / "models/unfit-20260304-050607");
  EXPECT_EQ(entries_of(first.value()), (std::set<std::string>{"P_1", "model_1"}));
  EXPECT_EQ(dir.read("models/unfit-20260304-050607/model_1"), "one");
  EXPECT_EQ(entries_of(dir.path() / "models"), (std::set<std::string>{"1", "link", "unfit-20260304-050607"}));
  EXPECT_EQ(dir.read("models/1/model_1"), "shift one");

  // Within the same second: a folder of its own again, the first untouched.
  dir.write("models/model_1", "two");
  // The same moment gives the same name, which is now taken. The bare name counts as the first, so
  // the suffixes start at 2.
  auto second = move_unfit_models(dir.path() / "models", at);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second.value(), dir.path() / "models/unfit-20260304-050607-2");
  EXPECT_EQ(dir.read("models/unfit-20260304-050607-2/model_1"), "two");
  EXPECT_EQ(dir.read("models/unfit-20260304-050607/model_1"), "one");
}

TEST(UnfitModels, NoFreeFolderMovesNothing) {
  TestSupport::TempDir dir;
  dir.write("models/model_1", "one");
  const auto at = a_moment();
  fs::create_directories(dir.path() / "models" / unfit_folder_name(at));
  // The bare name is the first try and the loop takes the rest. With a limit of 3 that would be
  // the bare name, -2 and -3. One folder fewer would leave a free name and the move would succeed.
  for (int i = 2; i <= kUnfitFolderTries; ++i) {
    fs::create_directories(dir.path() / "models" / (unfit_folder_name(at) + "-" + std::to_string(i)));
  }
  auto moved = move_unfit_models(dir.path() / "models", at);
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().text.find("no free folder"), std::string::npos) << moved.error().text;
  EXPECT_EQ(dir.read("models/model_1"), "one");
  EXPECT_FALSE(move_unfit_models(dir.path() / "missing", at).ok());
}

// The newest sets kept aside are looked at first, by the date, the time and
// the suffix of their folder's name; nothing else so named counts.
TEST(UnfitModels, TheNewestFittingSetIsFoundAmongTheNewestKeptAside) {
  TestSupport::TempDir dir;
  for (const char* name : {"unfit-20260304-050607", "unfit-20260304-050607-2", "unfit-20260304-050607-10",
                           "unfit-20260305-000000", "unfit-20260301-235959", "1", "unfit-x", "unfit-20260304-050607-"}) {
    fs::create_directories(dir.path() / "models" / name);
  }
  fs::create_directories(dir.path() / "elsewhere");
  // This link and the plain file below carry later dates than the real sets, so they would head
  // the list if either were taken for a set.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "models/unfit-20270101-000000");
  dir.write("models/unfit-20280101-000000", "a file");
  std::vector<std::string> looked;
  auto look = [&](const std::string& fitting) {
    looked.clear();
    return newest_fitting_unfit_set(dir.path() / "models", [&](const fs::path& folder) {
      looked.push_back(folder.filename().string());
      return folder.filename() == fitting;
    });
  };
  auto found = look("unfit-20260304-050607-2");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.path() / "models/unfit-20260304-050607-2");
  // The suffix is compared as a number: 10 comes before 2, where text order would turn them round.
  // The search stops at the first fit, so the two older sets are not shown.
  EXPECT_EQ(looked, (std::vector<std::string>{"unfit-20260305-000000", "unfit-20260304-050607-10",
                                              "unfit-20260304-050607-2"}));
  EXPECT_FALSE(look("none").has_value());
  // Eight folders were made. The three with malformed names drop out, as do the link and the file,
  // which leaves five.
  EXPECT_EQ(looked.size(), 5u);
  EXPECT_EQ(looked.back(), "unfit-20260301-235959");
  EXPECT_FALSE(newest_fitting_unfit_set(dir.path() / "missing", [](const fs::path&) { return true; }).has_value());
}

TEST(UnfitModels, OnlyTheNewestSetsKeptAsideAreLookedAt) {
  TestSupport::TempDir dir;
  for (int day = 1; day <= 20; ++day) {
    // Days below 10 get a leading zero, since the date in a name has eight digits: day 5 gives
    // 20260305.
    fs::create_directories(dir.path() / "models" / ("unfit-202603" + std::string(day < 10 ? "0" : "") +
                                                   std::to_string(day) + "-120000"));
  }
  std::vector<std::string> looked;
  auto found = newest_fitting_unfit_set(dir.path() / "models", [&](const fs::path& folder) {
    looked.push_back(folder.filename().string());
    return false;
  });
  EXPECT_FALSE(found.has_value());
  // Days 20 down to 5 are sixteen folders, so the checks on both ends also pin kUnfitSetsLooked at
  // 16.
  ASSERT_EQ(looked.size(), kUnfitSetsLooked);
  EXPECT_EQ(looked.front(), "unfit-20260320-120000");
  EXPECT_EQ(looked.back(), "unfit-20260305-120000");
}

TEST(UnfitModels, ASetTakenBackReplacesTheLoadedFilesOrStaysWhole) {
  TestSupport::TempDir dir;
  dir.write("models/model_1", "left over");
  dir.write("models/unfit-20260304-050607/model_1", "kept");
  dir.write("models/unfit-20260304-050607/channelNames", "flow\n");
  ASSERT_TRUE(take_back_unfit_set(dir.path() / "models", dir.path() / "models/unfit-20260304-050607").ok());
  EXPECT_EQ(dir.read("models/model_1"), "kept");
  EXPECT_EQ(dir.read("models/channelNames"), "flow\n");
  EXPECT_FALSE(fs::exists(dir.path() / "models/unfit-20260304-050607"));

  // A file that cannot go back (a folder holds its name): the set stays
  // whole where it was.
  dir.write("models/unfit-20260305-000000/model_1", "second");
  dir.write("models/unfit-20260305-000000/model_2", "second two");
  // With model_1 gone its place is free, and only model_2 is blocked. The last check then shows
  // that no half of the set is left among the loaded files.
  fs::remove(dir.path() / "models/model_1");
  dir.write("models/model_2/inside", "a folder");
  auto st = take_back_unfit_set(dir.path() / "models", dir.path() / "models/unfit-20260305-000000");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("cannot move "), std::string::npos) << st.error().text;
  EXPECT_EQ(dir.read("models/unfit-20260305-000000/model_1"), "second");
  EXPECT_EQ(dir.read("models/unfit-20260305-000000/model_2"), "second two");
  EXPECT_FALSE(fs::exists(dir.path() / "models/model_1"));
}

}  // namespace
}  // namespace launcher
