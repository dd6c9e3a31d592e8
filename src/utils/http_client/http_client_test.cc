// Tests of the HTTP client against the scripted loopback server and the HTTPS test server:
// methods, headers and bodies both ways, kept body bytes, redirects left to the caller, the
// failure kinds, cancellation, proxies and the process's CA store.
#include "utils/http_client/http_client.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/fake_model_server.h"
#include "testing/tls_server.h"

namespace nuvra::utils::http_client {
namespace {

using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using namespace std::chrono_literals;

std::string url_of(const FakeModelServer& server, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

FakeModelReply text_reply(std::vector<std::string> pieces, int status = 200) {
  FakeModelReply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.pieces = std::move(pieces);
  return reply;
}

TEST(HttpClientTest, MethodsSendTheirBodiesAndHeaders) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string sent_body;
    bool has_length;
  };
  // The rows separate a body that is absent from one that is present but empty: POST with an empty
  // body still announces a length, POST with none does not. The second GET row carries a body that
  // must not reach the server.
  const Case cases[] = {
      {"GET", std::nullopt, "", false},
      {"GET", "ignored", "", false},
      {"POST", R"({"a":1})", R"({"a":1})", true},
      {"POST", "", "", true},
      {"POST", std::nullopt, "", false},
      {"PUT", "put body", "put body", true},
      {"PATCH", "p", "p", true},
      {"DELETE", std::nullopt, "", false},
  };
  FakeModelServer server;
  // One scripted reply serves every row of the loop, so the tests rely on the last pushed reply
  // being repeated.
  server.push(text_reply({"fine"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("(none)"));
    // The number of requests so far is the index of the one this row is about to make, which is
    // how `at(before)` below finds it.
    const std::size_t before = server.requests().size();
    HttpReply reply = fetch({.method = c.method,
                             .url = url_of(server, "/path?q=1"),
                             .headers = {{"X-Probe", "one two"}},
                             .body = c.body,
                             .user_agent = "Nuvra/test"});
    ASSERT_FALSE(reply.failure) << reply.failure->message;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "fine");
    const auto recorded = server.requests().at(before);
    EXPECT_EQ(recorded.method, c.method);
    EXPECT_EQ(recorded.target, "/path?q=1");
    EXPECT_EQ(recorded.body, c.sent_body);
    EXPECT_EQ(recorded.header("x-probe"), "one two");
    EXPECT_EQ(recorded.header("user-agent"), "Nuvra/test");
    // libcurl can add "Expect: 100-continue" to a request with a body and then wait for an interim
    // answer. A header that was not sent reads as an empty string here, which the next check
    // relies on too.
    EXPECT_EQ(recorded.header("expect"), "");
    EXPECT_EQ(!recorded.header("content-length").empty(), c.has_length);
  }
}

TEST(HttpClientTest, TheAnswerArrivesHeadFirstThenPieceByPiece) {
  FakeModelServer server;
  FakeModelReply reply = text_reply({"one,", "two,", "three"}, 201);
  // The repeated name and the padded value cover two rules at once: `header` gives the last value,
  // and values are trimmed, so " second " is found as "second".
  reply.headers = {{"X-Twice", "first"}, {"X-Twice", " second "}, {"X-Request-Id", "r-1"}};
  // The pause lets each piece arrive by itself. Pieces sent back to back could be joined on the
  // way and read as one, and the exact list compared below would not match.
  reply.pace = 20ms;
  server.push(reply);
  HttpExchange exchange({.url = url_of(server, "/")});
  ASSERT_TRUE(exchange.start());
  EXPECT_EQ(exchange.status(), 201);
  EXPECT_EQ(exchange.header("content-type"), "text/plain");
  EXPECT_EQ(exchange.header("x-twice"), "second");
  EXPECT_EQ(exchange.header("x-request-id"), "r-1");
  // Lookup does not fold case: names are stored in lower case, so the spelling the server sent
  // finds nothing.
  EXPECT_EQ(exchange.header("X-Request-Id"), std::nullopt);
  std::vector<std::string> pieces;
  while (true) {
    // The result has two layers: the outer one is empty on a failure, the inner one at the end of
    // the body. Both must be checked before `**piece` is read.
    auto piece = exchange.read_some();
    ASSERT_TRUE(piece) << piece.error().message;
    if (!*piece) break;
    pieces.push_back(**piece);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"one,", "two,", "three"}));
  // Asking again after the end gives the end once more, not a failure.
  EXPECT_FALSE(exchange.read_some().value());
}

TEST(HttpClientTest, OnlyTheKeptBytesOfTheBodyAreHeld) {
  struct Case {
    std::size_t keep;
    std::string body;
    bool truncated;
  };
  // The body is six bytes in two pieces of three. Keeping 6 is an exact fit, so nothing is dropped
  // and the flag stays false; keeping 3 drops "def" and sets it; keeping 0 still reads the body
  // through and reports it as cut.
  const Case cases[] = {
      {0, "", true}, {3, "abc", true}, {6, "abcdef", false}, {100, "abcdef", false}};
  FakeModelServer server;
  server.push(text_reply({"abc", "def"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    HttpReply reply = fetch({.url = url_of(server, "/")}, c.keep);
    ASSERT_FALSE(reply.failure);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.body_truncated, c.truncated);
  }
}

TEST(HttpClientTest, RedirectsAreReportedNotFollowed) {
  FakeModelServer server;
  FakeModelReply moved = text_reply({"moved"}, 302);
  moved.headers = {{"Location", "/next?x=1"}};
  server.push(moved);
  // Queued behind the redirect so that a client that did follow it would get "next" and raise the
  // request count to two. The later plain request picks it up instead.
  server.push(text_reply({"next"}));
  HttpReply reply = fetch({.url = url_of(server, "/first")});
  ASSERT_FALSE(reply.failure);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "moved");
  EXPECT_EQ(reply.redirect_url, url_of(server, "/next?x=1"));
  EXPECT_EQ(server.requests().size(), 1u);

  HttpReply plain = fetch({.url = url_of(server, "/next")});
  EXPECT_EQ(plain.redirect_url, std::nullopt);
}

TEST(HttpClientTest, FailuresKeepWhatArrivedAndSayWhichKind) {
  // A port nothing listens on.
  std::uint16_t closed_port = 0;
  {
    // The inner scope ends this server before the request is made, which leaves a port number that
    // was in use a moment ago and now refuses connections.
    FakeModelServer gone;
    closed_port = gone.port();
  }
  HttpReply refused = fetch({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->kind, HttpFailure::Kind::kFailed);
  EXPECT_FALSE(refused.failure->message.empty());
  EXPECT_EQ(refused.status, 0);

  FakeModelServer server;
  FakeModelReply cut = text_reply({"partial"});
  cut.reset = true;
  server.push(cut);
  HttpReply broken = fetch({.url = url_of(server, "/")});
  // A reset is no end of a close-delimited body.
  ASSERT_TRUE(broken.failure);
  EXPECT_EQ(broken.failure->kind, HttpFailure::Kind::kFailed);

  FakeModelReply held = text_reply({"slow"});
  held.hold = true;
  server.push(held);
  // The time limit covers the whole exchange, so it runs out after the head and "slow" have
  // arrived. The checks below show that those survive in the reply beside the failure.
  HttpReply late = fetch({.url = url_of(server, "/"), .timeout = 300ms});
  ASSERT_TRUE(late.failure);
  EXPECT_EQ(late.failure->kind, HttpFailure::Kind::kTimedOut);
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "slow");
  EXPECT_EQ(late.header("content-type"), "text/plain");

  FakeModelReply silent = text_reply({});
  silent.hold = true;
  server.push(silent);
  // No overall timeout is set, so only the stall limit can end this exchange; it is reported as
  // the same kind as an overall timeout.
  HttpReply stalled = fetch({.url = url_of(server, "/"), .stall_timeout = 1s});
  ASSERT_TRUE(stalled.failure);
  EXPECT_EQ(stalled.failure->kind, HttpFailure::Kind::kTimedOut);
}

TEST(HttpClientTest, ACancelEndsTheWaitAndDropsTheConnection) {
  FakeModelServer server;
  FakeModelReply held = text_reply({"first"});
  held.hold = true;
  server.push(held);
  std::atomic<bool> stop{false};
  // The callback holds `stop` by reference, so `stop` is declared before the exchange and outlives
  // it.
  HttpExchange exchange({.url = url_of(server, "/"), .cancelled = [&] { return stop.load(); }});
  ASSERT_TRUE(exchange.start());
  EXPECT_EQ(exchange.read_some().value(), "first");
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  auto next = exchange.read_some();
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  later.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, HttpFailure::Kind::kCancelled);
  // The exchange object is still alive here, so it is the cancel itself that closes the
  // connection, not the destructor.
  EXPECT_TRUE(server.wait_for_disconnect(5s));
  EXPECT_EQ(exchange.read_some().error().kind, HttpFailure::Kind::kCancelled);

  // Cancelled before it began: nothing is sent.
  HttpExchange never({.url = url_of(server, "/"), .cancelled = [] { return true; }});
  EXPECT_EQ(never.start().error().kind, HttpFailure::Kind::kCancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTest, LoopbackRequestsNeverGoThroughAProxy) {
  FakeModelServer server;
  server.push(text_reply({"direct"}));
  const char* saved = std::getenv("http_proxy");
  // Copied before `setenv`, which may invalidate the pointer `getenv` returned. `saved` is
  // afterwards only compared with null, to tell an unset variable from an empty one.
  const std::string previous = saved != nullptr ? saved : "";
  // A proxy nothing listens on.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HttpReply reply = fetch({.url = "http://" + host + ":" + std::to_string(server.port()) + "/"});
    // EXPECT rather than ASSERT: the test must run on to the lines that restore the environment,
    // or later tests in this process would inherit the dead proxy.
    EXPECT_FALSE(reply.failure) << host << ": " << reply.failure->message;
    EXPECT_EQ(reply.body, "direct");
  }
  if (saved != nullptr) {
    ::setenv("http_proxy", previous.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
}

TEST(HttpClientTest, LoopbackUrls) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8080/v1", true},
      {"https://LOCALHOST/", true},
      {"http://127.0.0.1/", true},
      {"http://127.9.9.9:1/x", true},
      {"http://[::1]:3000/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://127.0.0.1@example.com/", false},
      {"http://example.com/127.0.0.1", false},
      {"http://example.com#@127.0.0.1", false},
      {"http://localhost.example.com/", false},
      // A name that only begins like a loopback address is an outside host.
      {"http://127.example.com/", false},
      {"https://127.0.0.1.nip.io:8443/v1", false},
      {"http://127.0.0.256/", false},
      {"localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(HttpClientTest, TlsPeersAreCheckedAgainstTheProcessStore) {
  nuvra::testing::TlsServer server;
  // The default store does not know the test server's certificate.
  HttpReply unknown = fetch({.url = server.url(), .timeout = 10s});
  ASSERT_TRUE(unknown.failure);
  // Checking the text keeps a timeout or a refused connection from passing as a rejected
  // certificate.
  EXPECT_NE(unknown.failure->message.find("certificate"), std::string::npos)
      << unknown.failure->message;

  use_ca_bundle_for_testing(server.certificate_file().string());
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = fetch({.url = server.url(), .timeout = 10s});
    ASSERT_FALSE(reply.failure) << reply.failure->message;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
  }
  // The bundle is a process-wide setting, so it is put back for the tests that follow; the next
  // exchange failing again shows that the change reaches new exchanges.
  use_ca_bundle_for_testing("");
  HttpReply again = fetch({.url = server.url(), .timeout = 10s});
  EXPECT_TRUE(again.failure);
}

// A loopback HTTP/1.1 server that keeps each connection open for as many requests as the
// client sends, and counts the connections it accepted.
class KeepAliveServer {
 public:
  // The port is left at zero in the cleared address, so the system picks a free one and
  // `getsockname` reads it back. The accept thread starts last, once the socket listens and the
  // port is known.
  KeepAliveServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Shutting the listener down makes the blocked `accept` fail, which ends the accept loop. Only
  // after that thread is joined can no further connection be added, so the open sockets can then
  // be shut down to wake each `serve` from `recv` and the threads joined.
  ~KeepAliveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Counted before the connection is served, so once a client has its answer the count already
      // includes its connection.
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([fd] { serve(fd); });
    }
  }
  // Answers requests on one connection until the peer closes it or an error occurs. The buffer is
  // examined before each read, so bytes of a following request that came along with the previous
  // one are handled without waiting for more.
  static void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = buffer.find("Content-Length: ");
        // The 16 skipped characters are "Content-Length: ", and `stoul` stops at the line end. A
        // match past the head belongs to the body and is ignored. For the body "q" the length is
        // 1, so the request is complete at `end + 4 + 1` bytes, the 4 being the blank line's
        // characters.
        if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16));
        if (buffer.size() >= end + 4 + length) {
          buffer.erase(0, end + 4 + length);
          // The stated length tells the client where the answer ends while the connection stays
          // open, which reuse depends on.
          const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
          // SIGPIPE that would end the test process.
          if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

TEST(HttpClientTest, APoolKeepsItsConnectionForTheNextExchange) {
  KeepAliveServer server;
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = fetch({.url = server.url(), .timeout = 10s});
    ASSERT_FALSE(reply.failure) << reply.failure->message;
  }
  // Without a pool each exchange opens its own connection: three exchanges, three accepted.
  EXPECT_EQ(server.accepted(), 3);

  auto pool = HttpConnectionPool::create({});
  ASSERT_TRUE(pool) << pool.error();
  for (int i = 0; i < 3; ++i) {
    HttpReply reply =
        fetch({.method = "POST", .url = server.url(), .body = "q", .timeout = 10s, .pool = *pool});
    ASSERT_FALSE(reply.failure) << reply.failure->message;
    EXPECT_EQ(reply.body, "ok");
  }
  // The three pooled exchanges add a single connection to the earlier three, so the second and
  // third reused the first one's.
  EXPECT_EQ(server.accepted(), 4);

  // Many threads at once: each answer arrives, and no more connections are opened than
  // exchanges ran side by side.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HttpReply reply = fetch({.url = server.url(), .timeout = 30s, .pool = *pool});
        // Successes are counted here and checked after the join, as a failed ASSERT inside a
        // worker would only leave the lambda. Four threads of five exchanges make 20.
        if (!reply.failure && reply.body == "ok") ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), 20);
  // Four connections existed before, and at most four exchanges run at once, so at most four more
  // may be opened; fewer is fine when the idle one is reused.
  EXPECT_LE(server.accepted(), 4 + 4);
  // The arrow reaches the shared pointer inside the `expected`, so this gives up the test's own
  // reference to the pool while the server is still running.
  pool->reset();
}

}  // namespace
}  // namespace nuvra::utils::http_client
