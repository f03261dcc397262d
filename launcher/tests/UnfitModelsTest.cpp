// Models that do not fit are moved aside into a folder of their own, never
// over anything that is there.

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "UnfitModels.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// 2026-03-04 05:06:07 local time.
std::chrono::system_clock::time_point a_moment() {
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
  for (int i = 2; i <= kUnfitFolderTries; ++i) {
    fs::create_directories(dir.path() / "models" / (unfit_folder_name(at) + "-" + std::to_string(i)));
  }
  auto moved = move_unfit_models(dir.path() / "models", at);
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().text.find("no free folder"), std::string::npos) << moved.error().text;
  EXPECT_EQ(dir.read("models/model_1"), "one");
  EXPECT_FALSE(move_unfit_models(dir.path() / "missing", at).ok());
}

}  // namespace
}  // namespace launcher
