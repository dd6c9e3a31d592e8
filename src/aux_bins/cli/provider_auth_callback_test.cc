// The harness's callback: the request line's parsing, the exact reply bytes, what is answered
// and what is only closed, the bounded head, and a silent peer ended at the deadline.
#include "aux_bins/cli/provider_auth_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/test_ports.h"

namespace nuvra::aux_bins::cli {
namespace {

using namespace std::chrono_literals;

TEST(HarnessCallbackRequest, ParsesTheRequestLine) {
  struct Case {
    std::string request;
    std::string error;  // empty: parses
    CallbackQuery query = {};
  };
  const std::vector<Case> cases = {
      {"GET /auth/callback?code=a%2Fb&state=s+t HTTP/1.1\r\nHost: x\r\n\r\n",
       "",
       {{"code", "a/b"}, {"state", "s t"}}},
      {"GET /auth/callback?code=1&code=2 HTTP/1.1\n\n", "", {{"code", "2"}}},
      {"GET /auth/callback HTTP/1.1\r\n\r\n", ""},
      {"", "OAuth callback request is empty"},
      {"GET\r\n\r\n", "OAuth callback request is missing the path"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "Invalid OAuth callback path: /favicon.ico"},
      {"GET /auth/callback/ HTTP/1.1\r\n\r\n", "Invalid OAuth callback path: /auth/callback/"},
      {"GET /auth/./callback?code=1 HTTP/1.1\r\n\r\n",
       "Invalid OAuth callback path: /auth/./callback"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_harness_callback_request(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.request << parsed.error().text();
      EXPECT_EQ(*parsed, c.query) << c.request;
    } else {
      ASSERT_FALSE(parsed) << c.request;
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

TEST(HarnessCallbackRequest, ReplyBytesAndEscapedPage) {
  EXPECT_EQ(harness_callback_page(false, "a<b>&\"'"),
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Nuvra OAuth</title></head>"
            "<body><h1>Connection failed</h1><p>a&lt;b&gt;&amp;&quot;&#39;</p></body></html>");
  const std::string page = harness_callback_page(true, "ok");
  EXPECT_EQ(harness_callback_response("200 OK", page),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
}

int connect_to(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

std::string read_all(int fd) {
  std::string reply;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) reply.append(chunk, n);
  return reply;
}

struct Served {
  Status outcome;
  std::optional<CallbackQuery> seen;
};

// Serves one callback while `client` plays the browser; the handler answers 200 "done".
Served serve_with(std::uint16_t port, std::chrono::milliseconds wait,
                  const std::function<void(int fd)>& client) {
  Served served{ok(), std::nullopt};
  std::thread browser([&] {
    const int fd = connect_to(port);
    if (fd >= 0) {
      client(fd);
      ::close(fd);
    }
  });
  served.outcome = serve_one_callback(port, std::chrono::steady_clock::now() + wait,
                                      [&](const CallbackQuery& q) {
                                        served.seen = q;
                                        return HandledCallback{{"200 OK", "done"}, ok()};
                                      });
  browser.join();
  return served;
}

TEST(HarnessCallbackServer, AnswersOnlyWhatTheHandlerReplies) {
  const std::uint16_t port = testing::free_loopback_port();
  std::string reply;
  Served served = serve_with(port, 30s, [&](int fd) {
    const std::string request = "GET /auth/callback?code=c HTTP/1.1\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    reply = read_all(fd);
  });
  ASSERT_TRUE(served.outcome) << served.outcome.error().text();
  EXPECT_EQ(served.seen, (CallbackQuery{{"code", "c"}}));
  EXPECT_EQ(reply, harness_callback_response("200 OK", "done"));
}

TEST(HarnessCallbackServer, AWrongPathIsClosedWithoutAReply) {
  const std::uint16_t port = testing::free_loopback_port();
  std::string reply = "<unread>";
  Served served = serve_with(port, 30s, [&](int fd) {
    const std::string request = "GET /favicon.ico HTTP/1.1\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    reply = read_all(fd);
  });
  ASSERT_FALSE(served.outcome);
  EXPECT_EQ(served.outcome.error().text(), "Invalid OAuth callback path: /favicon.ico");
  EXPECT_FALSE(served.seen);
  EXPECT_EQ(reply, "");
}

TEST(HarnessCallbackServer, AnOversizedHeadIsParsedFromItsFirstBytes) {
  const std::uint16_t port = testing::free_loopback_port();
  Served served = serve_with(port, 30s, [&](int fd) {
    // No end of head within the limit: the first 16,384 bytes are all that is read.
    const std::string request =
        "GET /auth/callback?code=big HTTP/1.1\r\nX-Pad: " + std::string(40000, 'p');
    (void)::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    (void)read_all(fd);
  });
  ASSERT_TRUE(served.outcome) << served.outcome.error().text();
  EXPECT_EQ(served.seen, (CallbackQuery{{"code", "big"}}));
}

TEST(HarnessCallbackServer, ASilentPeerEndsAtTheDeadlineLikeNoPeer) {
  const std::uint16_t port = testing::free_loopback_port();
  Served silent = serve_with(port, 1500ms, [&](int fd) { (void)read_all(fd); });
  ASSERT_FALSE(silent.outcome);
  EXPECT_EQ(silent.outcome.error().text(), "OpenAI OAuth callback waiting timed out");
  EXPECT_FALSE(silent.seen);

  auto nobody = serve_one_callback(port, std::chrono::steady_clock::now() + 200ms,
                                   [](const CallbackQuery&) { return HandledCallback{}; });
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "OpenAI OAuth callback waiting timed out");
}

TEST(HarnessCallbackServer, APortInUseFailsToBind) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  auto bound = serve_one_callback(ntohs(a.sin_port), std::chrono::steady_clock::now() + 1s,
                                  [](const CallbackQuery&) { return HandledCallback{}; });
  ::close(holder);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text().rfind("Failed to bind OpenAI OAuth callback port: ", 0), 0u)
      << bound.error().text();
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
