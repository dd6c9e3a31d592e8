// The download proxy: request heads judged by a table, then live instances on loopback with a
// loopback origin that stands for a public host.
#include "domain/video_editor/web_media/web_media_proxy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/url.hpp>
#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/runtime.h"

namespace nuvra::domain::video_editor::web_media {
namespace {

const std::string kAuth = proxy_credential_value("pw");

std::string parse_status(const std::string& head) {
  auto parsed = parse_proxy_request_head(head, kAuth);
  if (auto* status = std::get_if<std::string>(&parsed)) return *status;
  return std::get<ProxyRequest>(parsed).tunnel ? "tunnel" : std::get<ProxyRequest>(parsed).forwarded_head;
}

TEST(ProxyRequestHead, ChecksInOrderAndBuildsTheForwardedHead) {
  const std::string auth = "Proxy-Authorization: " + kAuth + "\r\n";
  struct Case {
    std::string head;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET http://media.test/a/b?x=1 HTTP/1.1\r\nHost: media.test\r\n" + auth +
           "Accept:  */*  \r\n\r\n",
       "GET /a/b?x=1 HTTP/1.1\r\nHost: media.test\r\nConnection: close\r\nAccept: */*\r\n\r\n"},
      {"GET \t http://media.test:80/p?  HTTP/1.0\r\n" + auth + "\r\n",
       "GET /p? HTTP/1.1\r\nHost: media.test\r\nConnection: close\r\n\r\n"},
      // Any Unicode white space parts the request line: a no-break and an ideographic space.
      {"GET\xc2\xa0http://media.test/x\xe3\x80\x80HTTP/1.1\r\n" + auth + "\r\n",
       "GET /x HTTP/1.1\r\nHost: media.test\r\nConnection: close\r\n\r\n"},
      {"HEAD http://media.test:8080/ HTTP/1.1\r\n" + auth + "\r\n",
       "HEAD / HTTP/1.1\r\nHost: media.test:8080\r\nConnection: close\r\n\r\n"},
      {"GET http://media.test/ HTTP/1.1\r\n" + auth +
           "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: 5\r\n"
           "Proxy-Connection: keep-alive\r\nX-Kept: 2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: media.test\r\nConnection: close\r\nX-Kept: 2\r\n\r\n"},
      {"CONNECT media.test:443 HTTP/1.1\r\n" + auth + "\r\n", "tunnel"},
      {"CONNECT user@media.test:443 HTTP/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"CONNECT media.test:443/x HTTP/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET https://media.test/ HTTP/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET /relative HTTP/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET http://u:p@media.test/ HTTP/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET http://media.test/#f HTTP/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET http://media.test/ HTTP/2\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET http://media.test/ http/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET http://media.test/\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET http://media.test/ HTTP/1.1\r\n" + auth + " Folded: x\r\n\r\n", "400 Bad Request"},
      {"GET http://media.test/ HTTP/1.1\r\n" + auth + "Bad_Name: x\r\n\r\n", "400 Bad Request"},
      {"GET http://media.test/ HTTP/1.1\r\nBad_Name: x\r\n\r\n", "400 Bad Request"},
      {"PUT http://media.test/ HTTP/1.1\r\n\r\n", "407 Proxy Authentication Required"},
      {"PUT http://media.test/ HTTP/1.1\r\n" + auth + "\r\n", "400 Bad Request"},
      {"GET http://media.test/ HTTP/1.1\r\n" + auth + auth + "\r\n",
       "407 Proxy Authentication Required"},
      {"GET http://media.test/ HTTP/1.1\r\nProxy-Authorization: b" + kAuth.substr(1) + "\r\n\r\n",
       "407 Proxy Authentication Required"},
      {"GET http://media.test/ HTTP/1.1\r\nproxy-authorization:   " + kAuth + "  \r\n\r\n",
       "GET / HTTP/1.1\r\nHost: media.test\r\nConnection: close\r\n\r\n"},
      {"POST http://media.test/ HTTP/1.1\r\n" + auth + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n",
       "400 Bad Request"},
      {"POST http://media.test/ HTTP/1.1\r\n" + auth +
           "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request"},
      {"GET http://media.test/ HTTP/1.1\r\n" + auth + "Upgrade: websocket\r\n\r\n",
       "400 Bad Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status(c.head), c.expected) << c.head;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  return fd;
}

std::string through_proxy(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(fd);
  return answer;
}

// A one-request origin on loopback that records what it was sent.
struct Origin {
  int listener = -1;
  std::uint16_t port = 0;
  std::string received;
  std::thread thread;
  Origin() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener, 4);
    socklen_t size = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
    thread = std::thread([this] {
      const int fd = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      while (received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, n);
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nclip!";
      ::send(fd, reply.data(), reply.size(), 0);
      ::close(fd);
    });
  }
  ~Origin() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (thread.joinable()) thread.join();
  }
};

struct ProxyAddress {
  std::uint16_t port = 0;
  std::string auth;
};

ProxyAddress address_of(const WebMediaProxyHandle& proxy) {
  auto url = boost::urls::parse_absolute_uri(proxy.url());
  EXPECT_TRUE(url);
  EXPECT_EQ(url->host(), "127.0.0.1");
  EXPECT_EQ(url->user(), "nuvra");
  return {url->port_number(), proxy_credential_value(url->password())};
}

class WebMediaProxyTest : public nuvra::testing::TestEnvironment {};

TEST_F(WebMediaProxyTest, ForwardsToAPublicOriginAndRefusesPrivateTargetsAndStrangers) {
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  auto proxy = start_web_media_proxy();
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto other = start_web_media_proxy();
  ASSERT_TRUE(other);
  const auto at = address_of(**proxy);
  const auto elsewhere = address_of(**other);
  EXPECT_NE(at.port, elsewhere.port);
  EXPECT_NE(at.auth, elsewhere.auth);

  Origin origin;
  const std::string target = "http://media.test:" + std::to_string(origin.port) + "/v.mp4";
  const std::string answer = through_proxy(
      at.port, "GET " + target + " HTTP/1.1\r\nProxy-Authorization: " + at.auth +
                   "\r\nX-Note: 1\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nclip!");
  EXPECT_EQ(origin.received, "GET /v.mp4 HTTP/1.1\r\nHost: media.test:" +
                                 std::to_string(origin.port) +
                                 "\r\nConnection: close\r\nX-Note: 1\r\n\r\n");

  const std::string refusal = "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // The other instance's password is no key here.
  EXPECT_EQ(through_proxy(at.port, "GET " + target + " HTTP/1.1\r\nProxy-Authorization: " +
                                  elsewhere.auth + "\r\n\r\n"),
            "HTTP/1.1 407 Proxy Authentication Required" + refusal);
  // Loopback by address, and the local host by name, are never connected.
  for (const std::string host : {"127.0.0.1", "localhost", "10.0.0.1"}) {
    EXPECT_EQ(through_proxy(at.port, "GET http://" + host + ":" + std::to_string(origin.port) +
                                    "/ HTTP/1.1\r\nProxy-Authorization: " + at.auth + "\r\n\r\n"),
              "HTTP/1.1 403 Forbidden" + refusal)
        << host;
  }
  EXPECT_EQ(through_proxy(at.port, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nProxy-Authorization: " + at.auth +
                                  "\r\n\r\n"),
            "HTTP/1.1 403 Forbidden" + refusal);
  EXPECT_EQ(through_proxy(at.port, "garbage\r\n\r\n"), "HTTP/1.1 400 Bad Request" + refusal);
}

TEST_F(WebMediaProxyTest, ATunnelCarriesEarlyBytesAndTheReleaseStopsListening) {
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  Origin origin;
  std::uint16_t port = 0;
  {
    auto proxy = start_web_media_proxy();
    ASSERT_TRUE(proxy);
    const auto at = address_of(**proxy);
    port = at.port;
    // The bytes after the head stand for the first TLS bytes; the origin reads them as a request.
    const std::string answer =
        through_proxy(at.port, "CONNECT media.test:" + std::to_string(origin.port) +
                              " HTTP/1.1\r\nProxy-Authorization: " + at.auth +
                              "\r\n\r\nEARLY /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer,
              "HTTP/1.1 200 Connection Established\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nclip!");
    EXPECT_EQ(origin.received, "EARLY /x HTTP/1.1\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::close(fd);
}

// Threads of this process carrying the proxy's name that have not begun to exit. A joined
// thread can stay listed for a moment after its join returned, but the kernel marks it exiting
// (PF_EXITING in the flags of its stat) before it lets the join return.
int proxy_threads() {
  constexpr unsigned long kExiting = 0x4;
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "video-media-pro") continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;  // gone meanwhile
    // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    fields >> flags;
    if ((flags & kExiting) == 0) ++count;
  }
  return count;
}

// The release joins the proxy's thread: when it returns, nothing of the instance runs on.
TEST_F(WebMediaProxyTest, TheReleaseReturnsOnlyOnceTheProxyThreadHasEnded) {
  for (int round = 0; round < 20; ++round) {
    // Blocking threads a proxy started for its checks carry its name too; they only go away.
    const int before = proxy_threads();
    auto proxy = start_web_media_proxy();
    ASSERT_TRUE(proxy) << proxy.error().text();
    proxy->reset();
    ASSERT_LE(proxy_threads(), before)
        << "the proxy's thread ran on after its release, round " << round;
  }
}

// A target's check is blocking work of the shared runtime: once the runtime has stopped (the
// program's exit), none runs, and the request is refused.
TEST_F(WebMediaProxyTest, NoTargetCheckRunsOnceTheRuntimeHasStopped) {
  // Started first: a stop of a runtime never started does nothing, and the check would start it.
  runtime::Runtime::shared().start();
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto proxy = start_web_media_proxy(
      WebMediaProxyLimits{},
      [checks](const std::string&, std::uint16_t) -> Result<std::vector<std::string>> {
        ++*checks;
        return std::vector<std::string>{"127.0.0.1"};
      });
  ASSERT_TRUE(proxy) << proxy.error().text();
  const auto at = address_of(**proxy);
  runtime::Runtime::shared().stop();
  const std::string answer = through_proxy(
      at.port, "GET http://media.test:9/ HTTP/1.1\r\nProxy-Authorization: " + at.auth + "\r\n\r\n");
  runtime::Runtime::shared().start();
  EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(checks->load(), 0) << "a check ran after the runtime had stopped";
}

// A client socket whose reads give up after a few seconds, so a connection the proxy forgets to
// close fails the test instead of hanging it.
int open_client(std::uint16_t port) {
  const int fd = connect_to(port);
  timeval limit{};
  limit.tv_sec = 8;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void send_text(int fd, const std::string& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything up to the end of the stream; "<timed out>" when the proxy kept the connection open.
std::string read_to_end(int fd) {
  std::string answer;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return answer + "<timed out>";
    return answer;
  }
}

std::string read_exactly(int fd, std::size_t size) {
  std::string answer;
  char buffer[4096];
  while (answer.size() < size) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - answer.size()), 0);
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  return answer;
}

bool refuses_connections(std::uint16_t port, const char* address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0;
  ::close(fd);
  return refused;
}

// Closing a listener happens on the proxy's thread a moment after the client sees its end.
bool soon_refuses_connections(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (refuses_connections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A tunnel target on loopback: for each connection in turn it sends its greeting, then keeps
// what it receives until the other side closes.
struct TunnelOrigin {
  int listener = -1;
  std::uint16_t port = 0;
  std::vector<std::string> greetings;
  std::mutex mutex;
  std::vector<std::string> received;
  std::thread thread;
  explicit TunnelOrigin(std::vector<std::string> greetings_in) : greetings(std::move(greetings_in)) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener, 16);
    socklen_t size = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
    thread = std::thread([this] {
      for (const auto& greeting : greetings) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{};
        limit.tv_sec = 8;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!greeting.empty()) ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
        ::close(fd);
        std::lock_guard lock(mutex);
        received.push_back(got);
      }
    });
  }
  std::vector<std::string> wait_for_all() {
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex);
    return received;
  }
  ~TunnelOrigin() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (thread.joinable()) thread.join();
  }
};

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kRefusalTail = "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

TEST_F(WebMediaProxyTest, OnlyPublicTargetsAreConnected) {
  auto proxy = start_web_media_proxy();
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  const std::string auth = "\r\nProxy-Authorization: " + at.auth + "\r\n\r\n";
  // Each one is refused by the target check before any connect, so no origin is needed.
  for (const std::string request : {
           "GET http://127.1.2.3/ HTTP/1.1", "GET http://0.0.0.0/ HTTP/1.1",
           "GET http://172.16.0.1/ HTTP/1.1", "GET http://192.168.1.1/ HTTP/1.1",
           "GET http://169.254.169.254/latest HTTP/1.1", "GET http://[::1]:8080/ HTTP/1.1",
           "GET http://[fc00::1]/ HTTP/1.1", "GET http://printer.local/ HTTP/1.1",
           "GET http://x.localhost/ HTTP/1.1", "CONNECT localhost:443 HTTP/1.1",
           "CONNECT 10.1.2.3:443 HTTP/1.1", "CONNECT [::1]:443 HTTP/1.1",
           "CONNECT [fe80::1]:443 HTTP/1.1"}) {
    EXPECT_EQ(through_proxy(at.port, request + auth), "HTTP/1.1 403 Forbidden" + kRefusalTail)
        << request;
  }
}

TEST_F(WebMediaProxyTest, OnlyLoopbackClientsReachTheListener) {
  auto proxy = start_web_media_proxy();
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  EXPECT_FALSE(refuses_connections(at.port));
  // Another loopback address and every address of the machine's other interfaces.
  std::vector<std::string> elsewhere = {"127.0.0.2"};
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string(text) != "127.0.0.1") elsewhere.emplace_back(text);
    }
    ::freeifaddrs(interfaces);
  }
  for (const auto& address : elsewhere) {
    EXPECT_TRUE(refuses_connections(at.port, address.c_str())) << address;
  }
}

TEST_F(WebMediaProxyTest, ANinthConnectionAtOnceIsBusyWhileTheEightGoOn) {
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  Origin origin;
  auto proxy = start_web_media_proxy();
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  // Eight connections each hold a permit while their heads are still arriving.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(open_client(at.port));
    send_text(held.back(), i == 0 ? "GET http://media.test:" + std::to_string(origin.port) + "/v.mp4"
                                  : "GET http://media.test/");
  }
  const int ninth = open_client(at.port);
  EXPECT_EQ(read_to_end(ninth), "HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  ::close(ninth);

  send_text(held[0], " HTTP/1.1\r\nProxy-Authorization: " + at.auth + "\r\n\r\n");
  EXPECT_EQ(read_to_end(held[0]), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nclip!");
  for (std::size_t i = 1; i < held.size(); ++i) {
    send_text(held[i], " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_to_end(held[i]), "HTTP/1.1 407 Proxy Authentication Required" + kRefusalTail) << i;
  }
  for (int fd : held) ::close(fd);
  // The permits come back as the eight end.
  std::string later;
  for (int attempt = 0; attempt < 100; ++attempt) {
    later = through_proxy(at.port, "garbage\r\n\r\n");
    if (later != "HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 0\r\n\r\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(later, "HTTP/1.1 400 Bad Request" + kRefusalTail);
}

TEST_F(WebMediaProxyTest, TheConnectionPastTheLastEndsTheInstance) {
  // Three connections in all stand for the product's 1,024.
  WebMediaProxyLimits limits;
  limits.connections = 3;
  auto proxy = start_web_media_proxy(limits);
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  // A busy answer still counts as an accepted connection.
  limits.permits = 0;
  auto busy_only = start_web_media_proxy(limits);
  ASSERT_TRUE(busy_only);
  const auto busy_at = address_of(**busy_only);

  const int answered = open_client(at.port);
  send_text(answered, "garbage\r\n\r\n");
  EXPECT_EQ(read_to_end(answered), "HTTP/1.1 400 Bad Request" + kRefusalTail);
  ::close(answered);
  std::vector<int> running;
  for (int i = 0; i < 2; ++i) {
    running.push_back(open_client(at.port));
    send_text(running.back(), "GET http://media.test/");
  }
  const int last = open_client(at.port);
  EXPECT_EQ(read_to_end(last), "");
  ::close(last);
  // The running connections are dropped without an answer, and nothing listens any more.
  for (int fd : running) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(soon_refuses_connections(at.port));

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(through_proxy(busy_at.port, "garbage\r\n\r\n"),
              "HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_EQ(through_proxy(busy_at.port, "garbage\r\n\r\n"), "");
  EXPECT_TRUE(soon_refuses_connections(busy_at.port));
}

TEST_F(WebMediaProxyTest, TheByteBudgetIsSharedAndNeverOverdrawn) {
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  WebMediaProxyLimits limits;
  limits.byte_budget = 10;
  auto proxy = start_web_media_proxy(limits);
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  // The first target sends 11 bytes, more than the budget; the others send nothing.
  TunnelOrigin origin({"eleven byte", "", ""});
  const std::string connect = "CONNECT media.test:" + std::to_string(origin.port) +
                              " HTTP/1.1\r\nProxy-Authorization: " + at.auth + "\r\n\r\n";

  // 11 bytes from the target: the tunnel closes at once and none of them reach the client.
  const int first = open_client(at.port);
  send_text(first, connect);
  EXPECT_EQ(read_to_end(first), kEstablished);
  ::close(first);
  // The refused read took nothing: ten early bytes still pass, which spends the budget.
  const int second = open_client(at.port);
  send_text(second, connect + "0123456789");
  EXPECT_EQ(read_exactly(second, kEstablished.size()), kEstablished);
  ::shutdown(second, SHUT_WR);
  EXPECT_EQ(read_to_end(second), "");
  ::close(second);
  // One more early byte is over the budget: closed without forwarding it.
  const int third = open_client(at.port);
  send_text(third, connect + "x");
  EXPECT_EQ(read_to_end(third), kEstablished);
  ::close(third);

  EXPECT_EQ(origin.wait_for_all(), (std::vector<std::string>{"", "0123456789", ""}));
}

TEST_F(WebMediaProxyTest, ATunnelEndsOnlyAfterAQuietSpellInBothDirections) {
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  // One second of quiet stands for the product's 30.
  WebMediaProxyLimits limits;
  limits.idle = std::chrono::seconds(1);
  auto proxy = start_web_media_proxy(limits);
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  TunnelOrigin origin({""});
  const int client = open_client(at.port);
  send_text(client, "CONNECT media.test:" + std::to_string(origin.port) +
                        " HTTP/1.1\r\nProxy-Authorization: " + at.auth + "\r\n\r\n");
  EXPECT_EQ(read_exactly(client, kEstablished.size()), kEstablished);
  // Bytes every 100 ms for two idle spells in all keep the tunnel open.
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    const std::string piece(1, static_cast<char>('a' + i));
    send_text(client, piece);
    sent += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Then nothing: the proxy closes the tunnel on its own, with everything delivered.
  EXPECT_EQ(read_to_end(client), "");
  ::close(client);
  EXPECT_EQ(origin.wait_for_all(), std::vector<std::string>{sent});
}

TEST_F(WebMediaProxyTest, ARefusedClientThatKeepsSendingIsAnsweredAndCutOff) {
  auto proxy = start_web_media_proxy();
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  const int client = open_client(at.port);
  send_text(client, "POST http://media.test/ HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n");
  // The body keeps coming; the proxy drains a little of it and then closes.
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string chunk(65536, 'b');
    while (sent < 16777216) {
      const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::shutdown(client, SHUT_RDWR);
  sender.join();
  ::close(client);
  EXPECT_EQ(answer, "HTTP/1.1 407 Proxy Authentication Required" + kRefusalTail);
  EXPECT_LT(sent.load(), 16777216u);
}

TEST_F(WebMediaProxyTest, AHeadNotCompleteInTimeIsABadRequest) {
  // Half a second stands for the product's 10.
  WebMediaProxyLimits limits;
  limits.head_wait = std::chrono::milliseconds(500);
  auto proxy = start_web_media_proxy(limits);
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  for (const std::string start : {"", "GET http://media.test/ HTTP/1.1\r\n"}) {
    const int client = open_client(at.port);
    if (!start.empty()) send_text(client, start);
    EXPECT_EQ(read_to_end(client), "HTTP/1.1 400 Bad Request" + kRefusalTail) << start;
    ::close(client);
  }
}

TEST_F(WebMediaProxyTest, TheCheckedAddressesAreTriedInOrderAndNothingElse) {
  Origin origin;  // on 127.0.0.1 only, so 127.0.0.2 refuses the same port
  struct Case {
    std::vector<std::string> addresses;
    std::string answer;
  };
  const std::string bad_gateway = "HTTP/1.1 502 Bad Gateway" + kRefusalTail;
  const std::vector<Case> cases = {
      {{}, bad_gateway},
      {{"127.0.0.2"}, bad_gateway},
      {{"no address"}, bad_gateway},
      // Last, as the origin answers one request.
      {{"127.0.0.2", "no address", "127.0.0.1"}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nclip!"},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::vector<std::string> asked;
    auto proxy = start_web_media_proxy({}, [&](const std::string& host, std::uint16_t port) {
      std::lock_guard lock(mutex);
      asked.push_back(host + ":" + std::to_string(port));
      return Result<std::vector<std::string>>(c.addresses);
    });
    ASSERT_TRUE(proxy);
    const auto at = address_of(**proxy);
    // The host name is only handed to the check; it is never resolved here.
    EXPECT_EQ(through_proxy(at.port, "GET http://unresolvable.invalid:" +
                                        std::to_string(origin.port) +
                                        "/v.mp4 HTTP/1.1\r\nProxy-Authorization: " + at.auth +
                                        "\r\n\r\n"),
              c.answer)
        << c.addresses.size();
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{"unresolvable.invalid:" + std::to_string(origin.port)});
  }
  EXPECT_EQ(origin.received, "GET /v.mp4 HTTP/1.1\r\nHost: unresolvable.invalid:" +
                                 std::to_string(origin.port) + "\r\nConnection: close\r\n\r\n");
}

TEST_F(WebMediaProxyTest, ACheckSlowerThanFiveSecondsIsAGatewayTimeout) {
  auto proxy = start_web_media_proxy({}, [](const std::string&, std::uint16_t) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  });
  ASSERT_TRUE(proxy);
  const auto at = address_of(**proxy);
  const int client = open_client(at.port);
  send_text(client, "GET http://media.test/ HTTP/1.1\r\nProxy-Authorization: " + at.auth + "\r\n\r\n");
  EXPECT_EQ(read_to_end(client), "HTTP/1.1 504 Gateway Timeout" + kRefusalTail);
  ::close(client);
}

TEST_F(WebMediaProxyTest, TheLifetimeAndTheReleaseEachEndRunningConnections) {
  // A head still arriving would get "400 Bad Request" only after 10 s; both endings come first,
  // with no answer, and leave nothing listening.
  for (const bool by_release : {false, true}) {
    SCOPED_TRACE(by_release ? "release" : "lifetime");
    WebMediaProxyLimits limits;
    if (!by_release) limits.lifetime = std::chrono::milliseconds(500);
    auto proxy = start_web_media_proxy(limits);
    ASSERT_TRUE(proxy);
    const auto at = address_of(**proxy);
    const int running = open_client(at.port);
    send_text(running, "GET http://media.test/");
    std::string seen;
    if (by_release) {
      std::thread reader([&] { seen = read_to_end(running); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      proxy->reset();
      reader.join();
    } else {
      seen = read_to_end(running);
    }
    EXPECT_EQ(seen, "");
    ::close(running);
    EXPECT_TRUE(soon_refuses_connections(at.port));
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::web_media
