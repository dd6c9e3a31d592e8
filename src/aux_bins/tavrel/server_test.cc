// The listener's own limits, in process: a silent peer is dropped after the time-out, a head
// must arrive within its own deadline, at the cap silent peers give way to new ones, and an
// answer bigger than the socket takes at once arrives whole or is cut at the write deadline.
#include "aux_bins/tavrel/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/execution_ledger/execution_runs.h"
#include "storage/app_database.h"
#include "testing/loopback_client.h"
#include "testing/test_environment.h"
#include "utils/logging.h"
#include "wiring/app_migrations.h"

namespace nuvra::tavrel {
namespace {

// Drives a real listener over loopback sockets and judges it from the client side: which bytes
// arrive, and whether the connection closes. Each test sets limits that keep the deadline or cap
// under test well apart from the others and starts the server through one helper, which also
// reports the port. The client then sends a whole, partial or slow request and reads until the
// close. The returned server is held in scope until the last read.
std::unique_ptr<HttpServer> serve(ServerLimits limits, int& port) {
  auto server = HttpServer::bind("127.0.0.1:0", false);
  EXPECT_TRUE(server) << server.error().text();
  // Port 0 lets the kernel pick a free port, so the number is known only after bind and tests do
  // not compete for a fixed one.
  port = (*server)->local_address()->port;
  (*server)->start(std::make_shared<const ServiceConfig>(), limits, [](Error) {});
  return std::move(*server);
}

TEST(HttpServerTest, SilentPeerIsDroppedWithoutAnAnswer) {
  log::CaptureSink capture("warn");
  int port = 0;
  // head_timeout keeps its default of 10 seconds, so the 200 ms io_timeout is what ends this
  // half-sent request line.
  auto server = serve({.io_timeout = std::chrono::milliseconds(200), .max_connections = 8}, port);
  int fd = testing::connect_loopback(port);
  ::send(fd, "GET /health HT", 14, MSG_NOSIGNAL);
  auto [bytes, closed, bytes_reset] = testing::receive_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(bytes, "");
  // The client can see the close before the warning is logged, so the check waits a little.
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
  // The server must have read a's eight bytes before c connects, or a would still count as the
  // longest silent and be closed instead of b.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = testing::connect_loopback(port);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ::send(c, health.data(), health.size(), MSG_NOSIGNAL);
  auto [answer, closed, answer_reset] = testing::receive_until_closed(c, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(closed);
  auto [b_bytes, b_closed, b_bytes_reset] =
      testing::receive_until_closed(b, std::chrono::seconds(10));
  EXPECT_EQ(b_bytes, "");
  EXPECT_TRUE(b_closed);
  const std::string rest = "lth HTTP/1.1\r\n\r\n";
  ::send(a, rest.data(), rest.size(), MSG_NOSIGNAL);
  // The two halves join into one complete GET /health request, so an answer shows that a's
  // connection and its first eight bytes survived c's arrival.
  auto [a_answer, a_closed, a_answer_reset] =
      testing::receive_until_closed(a, std::chrono::seconds(10));
  EXPECT_TRUE(a_answer.starts_with("HTTP/1.1 200 OK\r\n")) << a_answer;
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST(HttpServerTest, IdlePeersAtTheCapGiveWayToANewRequest) {
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::seconds(20), .max_connections = 4}, port);
  std::vector<int> idle;
  // With a cap of 4, at most three idle peers can stay open beside c, so at least nine of these
  // twelve must be closed before c is served.
  for (int i = 0; i < 12; ++i) idle.push_back(testing::connect_loopback(port));
  int c = testing::connect_loopback(port);
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ::send(c, health.data(), health.size(), MSG_NOSIGNAL);
  auto [answer, closed, answer_reset] = testing::receive_until_closed(c, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(closed);
  // The oldest idle peers were the ones closed.
  auto [first_bytes, first_closed, first_reset] =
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
  // This head never gets its blank line, and at one byte per 100 ms it takes over five seconds:
  // far past the 300 ms head deadline, far short of the 60 second io_timeout.
  const std::string head = "GET /health HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  bool cut = false;
  for (char byte : head) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    // The first byte after the close may still be accepted locally, so the loop continues until a
    // send fails.
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto [bytes, closed, bytes_reset] = testing::receive_until_closed(fd, std::chrono::seconds(30));
  ::close(fd);
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(closed);
  // The server closed while the head was still coming in.
  EXPECT_TRUE(cut);
}

TEST(HttpServerTest, ABodyGetsTheRestOfTheRequestTime) {
  int port = 0;
  // The body follows at about 500 ms, after the 200 ms head deadline but inside the 2000 ms total,
  // so a head timer left running would drop this request.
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
  auto [answer, closed, answer_reset] = testing::receive_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  // Any status will do, since a dropped connection would leave the answer empty.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
}

class HttpServerAnswerTest : public nuvra::testing::TestEnvironment {};

TEST_F(HttpServerAnswerTest, AnAnswerTheSocketCannotTakeAtOnceArrivesWholeOrIsCutAtTheDeadline) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // 6 << 20 is 6,291,456 bytes. The text comes back inside the answer, making it too big for the
  // socket buffers to take at once.
  const std::string owner(6 << 20, 'o');
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    domain::execution_ledger::NewExecutionRun run;
    run.id = "big-run";
    run.kind = domain::execution_ledger::ExecutionRunKind::kChat;
    run.owner_kind = "chat_run";
    run.owner_id = owner;
    auto created = domain::execution_ledger::create_execution_run(*db, run);
    ASSERT_TRUE(created) << created.error().text();
  }
  int port = 0;
  auto server = serve({.io_timeout = std::chrono::milliseconds(1500), .max_connections = 8}, port);
  const std::string body = R"({"runId":"big-run"})";
  const std::string request =
      "POST /__api/durable_execution_ledger_run_get HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    std::chrono::milliseconds read_after;
    bool whole;
  };
  for (const Case& c :
       {Case{std::chrono::milliseconds(300), true}, Case{std::chrono::milliseconds(3000), false}}) {
    // The small receive buffer makes the server's write stall until the client reads. Reading
    // after 300 ms lets it finish within the 1500 ms limit; after 3000 ms the deadline has passed
    // and only bytes already buffered arrive.
    const int fd = testing::connect_loopback(port, /*receive_buffer_bytes=*/4096);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, request);
    std::this_thread::sleep_for(c.read_after);
    auto [answer, closed, answer_reset] =
        testing::receive_until_closed(fd, std::chrono::seconds(20));
    ::close(fd);
    EXPECT_TRUE(closed) << c.read_after.count();
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.read_after.count();
    const std::string head = answer.substr(0, head_end);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    const std::size_t length_at = head.find("Content-Length: ") + 16;
    const std::size_t length = std::stoul(head.substr(length_at));
    EXPECT_GT(length, owner.size());
    // The body starts four bytes after head_end, past the blank line: a 154-byte answer with
    // head_end at 100 has a 50-byte body.
    if (c.whole) {
      EXPECT_EQ(answer.size() - head_end - 4, length);
      EXPECT_NE(answer.find(owner), std::string::npos);
    } else {
      // The head announces the full length even when the write is cut, so the shortfall is what
      // shows the cut.
      EXPECT_LT(answer.size() - head_end - 4, length);
    }
  }
}

}  // namespace
}  // namespace nuvra::tavrel
