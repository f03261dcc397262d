// The redis-server fixture every bus test stands on: it must only ever use
// and stop a server it started itself, and keep its address across restarts.

#include "support/RedisServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

using TestSupport::RedisServer;

namespace {

TEST(RedisServerFixture, RefusesAPortAnotherServerAlreadyServes) {
  RedisServer first;
  ASSERT_EQ(first.command({"SET", "owner", "first"}), "OK");
  EXPECT_THROW(RedisServer second(first.port()), std::runtime_error);
  // The other server was neither used nor shut down.
  EXPECT_EQ(first.command({"GET", "owner"}), "first");
}

TEST(RedisServerFixture, StartAfterKillKeepsThePortOrFails) {
  RedisServer server;
  const int port = server.port();
  server.kill();

  // Something else takes the port meanwhile: no silent move to another one,
  // which would leave every client made for address() talking to nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_THROW(server.start(), std::runtime_error);
  EXPECT_EQ(server.port(), port);
  ::close(fd);

  server.start();
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.command({"PING"}), "PONG");
}

}  // namespace
