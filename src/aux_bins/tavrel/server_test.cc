// The listener's own limits, in process: a silent peer is dropped after the time-out, a head
// must arrive within its own deadline, and at the cap silent peers give way to new ones.
#include "aux_bins/tavrel/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback_client.h"
#include "utils/logging.h"

namespace nuvra::tavrel {
namespace {

std::unique_ptr<HttpServer> serve(ServerLimits limits, int& port) {
  auto server = HttpServer::bind("127.0.0.1:0", false);
  EXPECT_TRUE(server) << server.error().text();
  port = (*server)->local_address()->port;
  (*server)->start(std::make_shared<const ServiceConfig>(), limits, [](Error) {});
  return std::move(*server);
}

TEST(HttpServerTest, SilentPeerIsDroppedWithoutAnAnswer) {
  log::CaptureSink capture("warn");
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::milliseconds(200), .max_connections = 8}, port);
  int fd = testing::connect_loopback(port);
  ::send(fd, "GET /health HT", 14, MSG_NOSIGNAL);
  auto [bytes, closed] = testing::receive_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(bytes, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool logged = false;
  for (const std::string& line : capture.lines()) {
    logged = logged || line.find("request read timed out") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(HttpServerTest, AtTheCapThePeerSilentLongestIsClosed) {
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::seconds(20), .max_connections = 2}, port);
  int a = testing::connect_loopback(port);
  int b = testing::connect_loopback(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // `a` was accepted first but has sent bytes since, so `b` has been silent longest.
  ::send(a, "GET /hea", 8, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = testing::connect_loopback(port);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ::send(c, health.data(), health.size(), MSG_NOSIGNAL);
  auto [answer, closed] = testing::receive_until_closed(c, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(closed);
  auto [b_bytes, b_closed] = testing::receive_until_closed(b, std::chrono::seconds(10));
  EXPECT_EQ(b_bytes, "");
  EXPECT_TRUE(b_closed);
  const std::string rest = "lth HTTP/1.1\r\n\r\n";
  ::send(a, rest.data(), rest.size(), MSG_NOSIGNAL);
  auto [a_answer, a_closed] = testing::receive_until_closed(a, std::chrono::seconds(10));
  EXPECT_TRUE(a_answer.starts_with("HTTP/1.1 200 OK\r\n")) << a_answer;
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST(HttpServerTest, IdlePeersAtTheCapGiveWayToANewRequest) {
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::seconds(20), .max_connections = 4}, port);
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(testing::connect_loopback(port));
  int c = testing::connect_loopback(port);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ::send(c, health.data(), health.size(), MSG_NOSIGNAL);
  auto [answer, closed] = testing::receive_until_closed(c, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(closed);
  // The oldest idle peers were the ones closed.
  auto [first_bytes, first_closed] =
      testing::receive_until_closed(idle.front(), std::chrono::seconds(10));
  EXPECT_EQ(first_bytes, "");
  EXPECT_TRUE(first_closed);
  for (int fd : idle) ::close(fd);
  ::close(c);
}

TEST(HttpServerTest, AHeadTricklingInIsCutAtTheHeadDeadline) {
  log::CaptureSink capture("warn");
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::seconds(60),
                       .head_timeout = std::chrono::milliseconds(300),
                       .max_connections = 8},
                      port);
  int fd = testing::connect_loopback(port);
  const std::string head = "GET /health HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  bool cut = false;
  for (char byte : head) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto [bytes, closed] = testing::receive_until_closed(fd, std::chrono::seconds(30));
  ::close(fd);
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(closed);
  // The server closed while the head was still coming in.
  EXPECT_TRUE(cut);
}

TEST(HttpServerTest, ABodyGetsTheRestOfTheRequestTime) {
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::milliseconds(2000),
                       .head_timeout = std::chrono::milliseconds(200),
                       .max_connections = 8},
                      port);
  int fd = testing::connect_loopback(port);
  const std::string head = "POST /__api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Past the head deadline, within the whole-request time: the body is still read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::send(fd, "{}", 2, MSG_NOSIGNAL);
  auto [answer, closed] = testing::receive_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
}

}  // namespace
}  // namespace nuvra::tavrel
