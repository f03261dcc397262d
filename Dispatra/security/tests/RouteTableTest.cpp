// The route table of the configured channels.
#include <gtest/gtest.h>

#include "RouteTable.h"

namespace Dispatra {
namespace {

// Each expected row holds the channel name, input host, whole input location, AI host, whole AI
// location and the group as text.
TEST(RouteTableTest, OneRowPerChannelInOrderWithTheHostsCutAtTheFirstColon) {
  Configuration::ConfigStruct config;
  Configuration::Channel a;
  a.ChanName = "Temp";
  a.InputLocation = "10.0.0.5:5005";
  a.AILocation = "127.0.0.1:6379";
  a.Group = 2;
  Configuration::Channel b;
  b.ChanName = "Bare";
  b.InputLocation = "localhost";
  // Brackets get no special treatment, so the host here is "[", while "localhost" above has no
  // colon and stays whole.
  b.AILocation = "[::1]:7000:x";
  b.Group = -1;
  config.Channels = {a, b};
  EXPECT_EQ(readRouter(config),
            (std::vector<RouteRow>{{"Temp", "10.0.0.5", "10.0.0.5:5005", "127.0.0.1", "127.0.0.1:6379", "2"},
                                   {"Bare", "localhost", "localhost", "[", "[::1]:7000:x", "-1"}}));
  EXPECT_TRUE(readRouter(Configuration::ConfigStruct{}).empty());
}

}  // namespace
}  // namespace Dispatra
