// The listener's own limits, in process: a silent peer is dropped after the time-out, and
// connections beyond the cap wait until an open one ends.
#include "aux_bins/tavrel/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

TEST(HttpServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::seconds(20), .max_connections = 2}, port);
  int a = testing::connect_loopback(port);
  int b = testing::connect_loopback(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = testing::connect_loopback(port);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ::send(c, health.data(), health.size(), MSG_NOSIGNAL);
  auto [early, early_closed] = testing::receive_until_closed(c, std::chrono::milliseconds(300));
  EXPECT_EQ(early, "");
  EXPECT_FALSE(early_closed);
  ::close(a);
  auto [answer, closed] = testing::receive_until_closed(c, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(closed);
  ::close(b);
  ::close(c);
}

}  // namespace
}  // namespace nuvra::tavrel
