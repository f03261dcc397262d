// The model check of the training decision: models the engine could not
// load (another key, another channel list, a file missing) do not fit.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ModelFit.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "support/TempDir.h"

namespace launcher {
namespace {

const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
const std::string kOtherKey = "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210zyxwvutsrqponmlkjihg";

// `rows` rows of `cols` values, as the engine writes them.
std::string matrix_text(int rows, int cols) {
  std::string out;
  for (int r = 0; r < rows; ++r) {
    out += "[";
    for (int c = 0; c < cols; ++c) out += (c > 0 ? ",0." : "0.") + std::string("250000");
    out += "]";
  }
  return out;
}

Configuration::Channel channel(const std::string& name, int group) {
  Configuration::Channel c;
  c.ChanName = name;
  c.Group = group;
  return c;
}

class ModelFitTest : public ::testing::Test {
 public:
  void model(const std::string& name, int rows, int cols, const std::string& key = kKey) {
    dir_.write(name, SafeRedis::encrypt_model_bytes(key, matrix_text(rows, cols)).value());
  }
  Support::Status fit(const ModelShape& shape) {
    return models_fit(dir_.path().string() + "/", shape, kKey);
  }

  TestSupport::TempDir dir_{"model-fit"};
  // Group 2 comes first: the groups are found by their first channel.
  ModelShape shape_{{channel("p", 2), channel("a", 1), channel("b", 1)}, 3, false};
};

TEST_F(ModelFitTest, ModelsOfTheKeyAndTheChannelListFit) {
  model("model_1", 6, 2);
  model("model_2", 3, 1);
  EXPECT_TRUE(fit(shape_).ok());
  // Bound limits, when used, are one row of two per channel.
  model("bound_limit", 3, 2);
  shape_.bounds_limit = true;
  EXPECT_TRUE(fit(shape_).ok());
}

TEST_F(ModelFitTest, WhatTheEngineCouldNotLoadDoesNotFit) {
  struct Case {
    const char* name;
    std::function<void(ModelFitTest&, ModelShape&)> arrange;
    const char* error;  // the start of what the check says
  };
  const Case cases[] = {
      {"another key", [](ModelFitTest& t, ModelShape&) { t.model("model_1", 6, 2, kOtherKey); },
       "/model_1 unreadable: wrong key or damaged"},
      {"a channel removed", [](ModelFitTest&, ModelShape& s) { s.channels.pop_back(); },
       "/model_1 has the wrong shape: 6 rows of 2 values, expected 3 rows of 1 values"},
      {"a group added", [](ModelFitTest&, ModelShape& s) { s.channels.push_back(channel("x", 3)); },
       "/model_3 is missing"},
      {"another window", [](ModelFitTest&, ModelShape& s) { s.split_counter = 4; },
       "/model_2 has the wrong shape: 3 rows of 1 values, expected 4 rows of 1 values"},
      {"bound limits missing", [](ModelFitTest&, ModelShape& s) { s.bounds_limit = true; },
       "/bound_limit is missing"},
      {"a damaged file", [](ModelFitTest& t, ModelShape&) { t.dir_.write("model_2", "short"); },
       "/model_2 unreadable: wrong key or damaged"},
  };
  for (const auto& c : cases) {
    model("model_1", 6, 2);
    model("model_2", 3, 1);
    std::filesystem::remove(dir_.path() / "bound_limit");
    ModelShape shape = shape_;
    c.arrange(*this, shape);
    auto st = fit(shape);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().text.find(c.error), std::string::npos) << c.name << ": " << st.error().text;
  }
}

// The engine appends its channel list at every run: the last line names
// the channels the models served last.
TEST_F(ModelFitTest, TheChannelNamesOfTheLastRunMustBeTheConfiguredOnes) {
  model("model_1", 6, 2);
  model("model_2", 3, 1);
  EXPECT_TRUE(fit(shape_).ok()) << "no name file: nothing to tell";
  dir_.write("channelNames", "x,y\np,a,b\n");
  EXPECT_TRUE(fit(shape_).ok());
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"a channel renamed", "p,a,b\np,a,bb\n", "they served the channels p,a,bb, the configuration names p,a,b"},
      {"two channels swapped", "p,b,a\n", "they served the channels p,b,a"},
      {"an older run's names last", "p,a,b\nq,a,b\n", "they served the channels q,a,b"},
      {"an empty file", "", "they served the channels , the configuration"},
  };
  for (const auto& c : cases) {
    dir_.write("channelNames", c.file);
    auto st = fit(shape_);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().text.find(c.error), std::string::npos) << c.name << ": " << st.error().text;
  }
  // Only the file's end is read, however long it has grown.
  dir_.write("channelNames", std::string(3 * kMaxChannelNamesTail, 'z') + "\np,a,b\n");
  EXPECT_TRUE(fit(shape_).ok());
  // A name file that is a link is not followed.
  std::filesystem::remove(dir_.path() / "channelNames");
  dir_.write("elsewhere", "p,a,b\n");
  std::filesystem::create_symlink(dir_.path() / "elsewhere", dir_.path() / "channelNames");
  EXPECT_FALSE(fit(shape_).ok());
}

TEST_F(ModelFitTest, AWindowBelowOneIsTheEnginesOwnError) {
  shape_.split_counter = 0;
  EXPECT_TRUE(fit(shape_).ok());
}

}  // namespace
}  // namespace launcher
