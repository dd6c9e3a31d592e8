// The download proxy: request heads judged by a table, then live instances on loopback with a
// loopback origin that stands for a public host.
#include "domain/video_editor/web_media/web_media_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/url.hpp>
#include <gtest/gtest.h>

#include "testing/test_environment.h"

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

}  // namespace
}  // namespace nuvra::domain::video_editor::web_media
