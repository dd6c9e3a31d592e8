// The listener's own limits, in process: a silent peer is dropped after the time-out, and
// connections beyond the cap wait until an open one ends.
#include "aux_bins/tavrel/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utils/logging.h"

namespace nuvra::tavrel {
namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What arrives within `limit`, and whether the peer closed by then.
std::pair<std::string, bool> receive(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {out, true};
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return {out, false};
}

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
  int fd = connect_to(port);
  ::send(fd, "GET /health HT", 14, MSG_NOSIGNAL);
  auto [bytes, closed] = receive(fd, std::chrono::seconds(10));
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
  int a = connect_to(port);
  int b = connect_to(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = connect_to(port);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ::send(c, health.data(), health.size(), MSG_NOSIGNAL);
  auto [early, early_closed] = receive(c, std::chrono::milliseconds(300));
  EXPECT_EQ(early, "");
  EXPECT_FALSE(early_closed);
  ::close(a);
  auto [answer, closed] = receive(c, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(closed);
  ::close(b);
  ::close(c);
}

}  // namespace
}  // namespace nuvra::tavrel
