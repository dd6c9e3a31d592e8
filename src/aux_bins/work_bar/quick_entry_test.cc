/*
 * Checks quick entry from the typed line through the bridge call to the card and status the user
 * sees. Parsing, snapshot text, result cards and link encoding are tested as plain functions,
 * while bridge calls run over real loopback sockets against a small server that records the
 * request and sends a canned reply. Snapshots and jobs leave their outcome in the process-wide UI
 * state, so tests read it under its mutex once the call has returned. The fixture clears the
 * descriptor variable first, because a valid descriptor overrides the caller's address, and
 * reopens bridge calls afterwards, because a stop outlasts the test that made it.
 */
#include "aux_bins/work_bar/quick_entry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/loopback_client.h"
#include "testing/test_environment.h"
#include "testing/time_scale.h"

namespace nuvra::work_bar {
namespace {
namespace bj = boost::json;
using K = QuickEntryCommand::Kind;

// The verb matches in any letter case but must be followed by a space and some text: "/capture"
// alone and "/capture" with a tab both stay ordinary questions, slash included. Outer blanks are
// trimmed, while blanks inside a note survive, as in "not  today".
TEST(QuickEntryGrammar, Lines) {
  struct Case {
    const char* line;
    QuickEntryCommand expected;
  };
  const Case cases[] = {
      {"   ", {}},
      {" hello there ", {K::kAsk, "hello there", "", std::nullopt}},
      {"/help me", {K::kAsk, "/help me", "", std::nullopt}},
      {"/capture", {K::kAsk, "/capture", "", std::nullopt}},
      {"/CaPture  note this ", {K::kCapture, "note this", "", std::nullopt}},
      {"/capture\tnote", {K::kAsk, "/capture\tnote", "", std::nullopt}},
      {"/image a red fox", {K::kImage, "a red fox", "", std::nullopt}},
      {"/find runs", {K::kFind, "runs", "", std::nullopt}},
      {"/run Morning brief", {K::kRun, "Morning brief", "", std::nullopt}},
      {"/approve ap-1", {K::kApprove, "ap-1", "approved", std::nullopt}},
      {"/approve ap-1 DENY not  today", {K::kApprove, "ap-1", "rejected", "not  today"}},
      {"/approve ap-1 ok fine", {K::kApprove, "ap-1", "approved", "fine"}},
      {"/approve ap-1 Rejected", {K::kApprove, "ap-1", "rejected", std::nullopt}},
      // The empty field takes the decision's place: "deny plus note" is the note slot.
      {"/approve ap-1  deny later", {K::kApprove, "ap-1", "approved", std::nullopt}},
  };
  for (const Case& c : cases) {
    const QuickEntryCommand got = parse_quick_entry_command(c.line);
    EXPECT_EQ(got.kind, c.expected.kind) << c.line;
    EXPECT_EQ(got.text, c.expected.text) << c.line;
    // Decision and note are compared for approvals alone, so the table does not pin what those
    // fields hold for the other kinds.
    if (c.expected.kind == K::kApprove) {
      EXPECT_EQ(got.decision, c.expected.decision) << c.line;
      EXPECT_EQ(got.note, c.expected.note) << c.line;
    }
  }
}

// The access line reports the worst state found: one "blocked" outweighs a "ready". States are
// trimmed but matched by exact case, so "Ready" and "BLOCKED" count as nothing known and give
// "unavailable".
TEST(QuickEntrySnapshot, AccessLineAndRows) {
  auto access = [](const char* json) { return access_summary_text(bj::parse(json)); };
  EXPECT_EQ(access("{}"), "Desktop Control via Nuvra Desktop: unavailable");
  EXPECT_EQ(access(R"({"accessSummary":{"computerRead":"ready","screenCapture":"blocked"}})"),
            "Desktop Control via Nuvra Desktop: blocked");
  EXPECT_EQ(
      access(R"({"accessSummary":{"computerRead":"ready","computerWrite":" needs_permission "}})"),
      "Desktop Control via Nuvra Desktop: needs permission");
  EXPECT_EQ(access(R"({"accessSummary":{"computerRead":"Ready","screenCapture":"BLOCKED"}})"),
            "Desktop Control via Nuvra Desktop: unavailable");

  // The label is a number, so it cannot serve as status text, and "running" is not shown as such
  // but as the ready line. Of the tools, the one with a blank label is dropped and the rest are
  // named by label, title or name. The three tools come first, then S1 and S2 fill the five rows,
  // leaving S3 and S4 out.
  apply_quick_entry_snapshot(bj::parse(R"({
    "runtime":{"label":3,"status":"running"},
    "surfaceTools":[{"label":"T1"},{"label":" "},{"title":"T2"},{"name":"T3"}],
    "suggestions":[{"label":"S1","detail":"d","badge":"b"},{"label":"S2"},{"label":"S3"},{"label":"S4"}]})"));
  {
    // The inner block releases the lock before the next snapshot is applied, since that call
    // updates the same shared state from this thread.
    SharedUiState& shared = shared_ui_state();
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.state.bridge_status, "Nuvra bridge ready");
    ASSERT_EQ(shared.state.suggestions.size(), 5u);
    EXPECT_EQ(shared.state.suggestions[2].title, "T3");
    EXPECT_EQ(shared.state.suggestions[3], (WorkBarSuggestion{"S1", "d", "b"}));
    EXPECT_EQ(shared.state.suggestions[4].title, "S2");
  }
  apply_quick_entry_snapshot(
      bj::parse(R"({"runtime":{"status":"Local runtime"},"suggestions":[]})"));
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  EXPECT_EQ(shared.state.bridge_status, "Local runtime");
  // An empty suggestion list brings back the default rows, so rows of the earlier snapshot do not
  // linger.
  EXPECT_EQ(shared.state.suggestions, default_ui_state().suggestions);
}

TEST(QuickEntryResults, FromOperationReplies) {
  const QuickEntryResult queued =
      build_quick_entry_result(bj::parse(R"({"status":"queued"})"), "Run target");
  // With no inline result, the card is a receipt: the caller's default title, the status as both
  // summary and detail, and the stock actions.
  EXPECT_EQ(queued, (QuickEntryResult{"run_receipt", "Run target", "queued", "queued",
                                      "Save to Project / Open Desktop / Copy", std::nullopt}));
  const QuickEntryResult rich =
      build_quick_entry_result(bj::parse(R"({"status":"done","message":"m",
      "inlineResult":{"kind":"image_asset","content":"  ","previewUrl":"file:///C:/Users/a%20b/img.png",
      "runId":"r1","actions":["Open","Copy",3,"Share","Pin","More"]}})"),
                               "Generated image");
  // The inline content is blank, so the summary falls back to the message.
  EXPECT_EQ(rich.summary, "m");
  // A drive-letter path loses the slash before "C:" and has %20 decoded. The POSIX path below
  // keeps its leading slash, and its malformed escape %zz stays as written.
  EXPECT_EQ(rich.image_path, "C:/Users/a b/img.png");
  EXPECT_EQ(rich.detail, "r1");
  // The number 3 is skipped without taking a place, and the list stops at four, so "More" is
  // dropped.
  EXPECT_EQ(rich.actions, "Open / Copy / Share / Pin");
  EXPECT_EQ(build_quick_entry_result(
                bj::parse(R"({"inlineResult":{"filePath":"file:///tmp/x%zz.png"}})"), "t")
                .image_path,
            "/tmp/x%zz.png");
  const QuickEntryResult web = build_quick_entry_result(
      bj::parse(R"({"inlineResult":{"previewUrl":"https://example.test/a.png"}})"), "t");
  // A web address is no local file, so no image path is set and the address becomes the summary
  // instead.
  EXPECT_FALSE(web.image_path);
  EXPECT_EQ(web.summary, "https://example.test/a.png");
}

TEST(QuickEntryHandoff, LinkEncoding) {
  // Encoding works byte by byte, so the two UTF-8 bytes of one accented letter become %C3%A9. A
  // space becomes %20 and a plus %2B, so a reader that takes "+" for a space still gets the right
  // text.
  EXPECT_EQ(percent_encode_component("a b+c/\xC3\xA9"), "a%20b%2Bc%2F%C3%A9");
  EXPECT_EQ(desktop_handoff_link("  a b+c/\xC3\xA9 ", "workbar-12-34"),
            "nuvra://workspace/"
            "personalAgent?mode=compose&text=a%20b%2Bc%2F%C3%A9&handoffId=workbar-12-34");
}

// One connection served with a canned reply; the request as it arrived.
class OneShotHttp {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the backlog holds it until accept runs.
  explicit OneShotHttp(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // Zero initialisation leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which it chose.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The reply is captured by copy because the thread outlives the constructor's parameter. The
    // thread also writes through this, so the object must stay in place until the join.
    thread_ = std::thread([this, reply] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      for (;;) {
        // A request may arrive in pieces, so reading goes on until the head and the announced body
        // are both in. "Content-Length: " is 16 characters long, hence cl + 16 is the first digit,
        // and stoul stops at the line end. With a 51-byte body the loop ends at end + 4 + 51
        // bytes.
        const auto end = request_.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto cl = request_.find("Content-Length: ");
          const std::size_t body =
              cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
          if (request_.size() >= end + 4 + body) break;
        }
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        // If the peer closes early, the loop ends and the reply is still written to whatever
        // arrived.
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // Shutting the listening socket down wakes an accept that no client ever reached; without that,
  // the join would hang in tests that create a server just to learn a port.
  ~OneShotHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Joins first, so the text is complete and no longer being written, which is why it needs no
  // mutex. It blocks until a connection has been served, so call it after the client's call.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

class BridgeClientTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR");
  }
  void TearDown() override { reopen_bridge_calls_for_testing(); }
  // The temporary stream is closed at the end of its statement, so the file is complete before it
  // is read. The variable's value gets blanks around the path on purpose: the reader has to trim
  // them.
  void write_descriptor(const std::string& text) {
    const auto path = temp_path() / "native-work-bar-bridge.json";
    std::ofstream(path) << text;
    env_.set("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR", "  " + path.string() + " ");
  }
};

// Has the accepted shape: 36 characters, hex digits and hyphens. The rejected tokens below are 31
// and 129 characters long, or 32 characters that are not hex.
constexpr const char* kToken = "0f2b6c1e-5d3a-4c8b-9e7f-1a2b3c4d5e6f";

TEST_F(BridgeClientTest, WireFormWithoutADescriptor) {
  OneShotHttp server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n  {\"status\":\"queued\"}\n ");
  // The blanks and the "/api" path of the address must vanish: only host and port count, and a
  // bare operation name goes under "/__api/".
  auto reply = call_bridge("  " + server.url() + "/api  ", "quick_entry_run_target",
                           bj::parse(R"({"input":{"query":"x","confirmed":true,"input":{}}})"));
  ASSERT_TRUE(std::holds_alternative<bj::value>(reply)) << std::get<std::string>(reply);
  EXPECT_EQ(std::get<bj::value>(reply).at("status"), "queued");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Compares the whole request, so an added or reordered header fails here. The body's keys come
  // out sorted although "query" was given first, its 51 bytes match Content-Length, and without a
  // descriptor there is no Authorization line.
  EXPECT_EQ(server.request(), "POST /__api/quick_entry_run_target HTTP/1.1\r\nHost: " + host +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 51\r\n"
                                  "Connection: close\r\n\r\n"
                                  R"({"input":{"confirmed":true,"input":{},"query":"x"}})");
}

TEST_F(BridgeClientTest, AValidDescriptorWinsAndCarriesTheToken) {
  OneShotHttp server("HTTP/1.1 200 OK\r\n\r\n{}");
  write_descriptor(R"({"schemaVersion":1,"baseURL":")" + server.url() + R"(///","token":")" +
                   kToken + R"("})");
  // The caller's address points at port 1, so a reply can only have come through the descriptor,
  // whose trailing slashes must not reach the request path. This route goes out as given, without
  // the "/__api/" prefix.
  auto reply = call_bridge("http://127.0.0.1:1", "native/work-bar/capture-context", bj::object{});
  ASSERT_TRUE(std::holds_alternative<bj::value>(reply)) << std::get<std::string>(reply);
  const std::string& request = server.request();
  EXPECT_EQ(request.rfind("POST /native/work-bar/capture-context HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(request.find(std::string("\r\nAuthorization: Bearer ") + kToken + "\r\n"),
            std::string::npos);
}

TEST_F(BridgeClientTest, InvalidDescriptorsAreIgnoredWhole) {
  const std::string good_url = "http://127.0.0.1:9000";
  const std::string cases[] = {
      R"({"schemaVersion":2,"baseURL":"http://127.0.0.1:9000","token":")" + std::string(kToken) +
          "\"}",
      R"({"schemaVersion":1.0,"baseURL":"http://127.0.0.1:9000","token":")" + std::string(kToken) +
          "\"}",
      R"({"schemaVersion":1,"baseURL":"http://localhost:9000","token":")" + std::string(kToken) +
          "\"}",
      R"({"schemaVersion":1,"baseURL":"http://127.0.0.1:9000","token":")" + std::string(31, 'a') +
          "\"}",
      R"({"schemaVersion":1,"baseURL":"http://127.0.0.1:9000","token":")" + std::string(129, 'a') +
          "\"}",
      R"({"schemaVersion":1,"baseURL":"http://127.0.0.1:9000","token":")" + std::string(32, 'g') +
          "\"}",
      R"({"schemaVersion":1,"baseURL":"http://127.0.0.1:9000","token":")" + std::string(kToken) +
          R"(","pad":")" + std::string(4100, ' ') + "\"}",
      "not json",
      // A member given twice, though its last value would count.
      R"({"schemaVersion":1,"baseURL":"http://localhost:9000","baseURL":"http://127.0.0.1:9000",)"
      R"("token":")" +
          std::string(kToken) + "\"}",
  };
  for (const std::string& text : cases) {
    write_descriptor(text);
    EXPECT_FALSE(read_bridge_descriptor()) << text.substr(0, 80);
  }
  // Keys the work bar does not use are skipped, however often they come.
  write_descriptor(R"({"managerPid":1,"managerPid":2,"schemaVersion":1,)"
                   R"("baseURL":"http://127.0.0.1:9000","token":")" +
                   std::string(kToken) + "\"}");
  EXPECT_TRUE(read_bridge_descriptor());
  write_descriptor(R"({"schemaVersion":1,"baseURL":"http://127.0.0.1:99999","token":")" +
                   std::string(kToken) + "\"}");
  // The descriptor check does not bound the port, so 99999 passes here and fails at the call. That
  // error also shows that the descriptor's address was used, not the good one passed in.
  ASSERT_TRUE(read_bridge_descriptor());
  EXPECT_EQ(std::get<std::string>(call_bridge(good_url, "quick_entry_snapshot", bj::object{})),
            "resolve_failed:invalid port value");
}

TEST_F(BridgeClientTest, ErrorTexts) {
  // These fail before any connection is made. An address without a port is refused; port 80 is not
  // assumed.
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1:8787", "only_http_bridge_supported"},
      {"http://", "missing_bridge_host"},
      {"http:///x", "missing_bridge_host"},
      {"http://127.0.0.1", "resolve_failed:invalid socket address"},
  };
  for (const auto& [url, error] : cases) {
    EXPECT_EQ(std::get<std::string>(call_bridge(url, "quick_entry_snapshot", bj::object{})), error)
        << url;
  }
  // Success takes more than a 2xx code: 204 is an error too, and the whole status line goes into
  // the text. An empty head gives the unknown status, and a reply without the blank line is
  // invalid even when it says 200.
  const std::pair<std::string, std::string> replies[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\nunauthorized",
       "bridge_http_HTTP/1.1 401 Unauthorized"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "bridge_http_HTTP/1.1 204 No Content"},
      {"\r\n\r\n", "bridge_http_unknown_status"},
      {"HTTP/1.1 200 OK", "invalid_http_response"},
  };
  for (const auto& [reply, error] : replies) {
    OneShotHttp server(reply);
    EXPECT_EQ(
        std::get<std::string>(call_bridge(server.url(), "quick_entry_snapshot", bj::object{})),
        error);
  }
  OneShotHttp empty("HTTP/1.1 200 OK\r\n\r\n");
  // Only the prefix is compared, because the rest is the parser's own wording; the refused
  // connection below is treated alike for the system's wording.
  EXPECT_EQ(std::get<std::string>(call_bridge(empty.url(), "quick_entry_snapshot", bj::object{}))
                .rfind("invalid_json:", 0),
            0u);
  int closed_port;
  {
    // The server is destroyed at the end of the block, which leaves a port number that was just
    // free and has no listener.
    OneShotHttp gone("");
    closed_port = gone.port();
  }
  EXPECT_EQ(std::get<std::string>(call_bridge("http://127.0.0.1:" + std::to_string(closed_port),
                                              "quick_entry_snapshot", bj::object{}))
                .rfind("bridge_unavailable:", 0),
            0u);
}

// The program's exit stops a call still waiting for the bridge's answer, so the call's thread
// can be joined; a call after the stop does not connect at all.
TEST_F(BridgeClientTest, TheStopEndsACallWaitingForItsAnswer) {
  const nuvra::testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());

  auto call = std::async(std::launch::async, [&] {
    return std::get<std::string>(call_bridge(url, "quick_entry_snapshot", bj::object{}));
  });
  // A silent bridge: the request is taken and never answered.
  const int held = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(held, 0);
  std::string request;
  char buffer[4096];
  // Waiting for the full head ensures that the call is past connecting when the stop comes, which
  // is the case under test.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(held, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  stop_bridge_calls();
  // The outcome is taken before the held socket is closed, since that close would end the call by
  // itself and hide a stop that did nothing.
  const bool ended =
      call.wait_for(nuvra::testing::scaled(std::chrono::seconds(5))) == std::future_status::ready;
  // Without the stop the call would wait out its read limit; the close lets it end here.
  ::close(held);
  EXPECT_TRUE(ended) << "the call went on waiting after the stop";
  EXPECT_EQ(call.get(), "bridge_stopped");

  EXPECT_EQ(std::get<std::string>(call_bridge(url, "quick_entry_snapshot", bj::object{})),
            "bridge_stopped");
  pollfd p{listener.fd(), POLLIN, 0};
  // A connection attempt would make the listener readable even without an accept, so a poll that
  // times out after 200 ms shows there was none.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a call after the stop still connected";
}

TEST_F(BridgeClientTest, AFailedJobLeavesAHandoffCard) {
  int closed_port;
  {
    OneShotHttp gone("");
    closed_port = gone.port();
  }
  int refreshes = 0;
  run_quick_entry_job("/find runs", "http://127.0.0.1:" + std::to_string(closed_port),
                      [&](WindowMessage m) { refreshes += m == WindowMessage::kRefresh; });
  // The counter is a plain int read straight after the call: the job runs on the calling thread
  // and has posted its single refresh by the time it returns.
  EXPECT_EQ(refreshes, 1);
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  EXPECT_EQ(shared.state.bridge_status, "Nuvra Desktop is not running");
  EXPECT_EQ(shared.state.bridge_hint, "Enter starts it with your text");
  EXPECT_EQ(shared.state.bridge_dot, BridgeDot::kDown);
  ASSERT_TRUE(shared.state.result);
  EXPECT_EQ(shared.state.result->title, "Open Nuvra Desktop");
  EXPECT_EQ(shared.state.result->detail,
            "Type your request and press Enter to start Nuvra Desktop with it");
  EXPECT_EQ(shared.state.notice, shared.state.result->detail);
}

// What a newcomer reads when the bridge fails: words for the two failures a user can act on,
// the shortened text for the others.
TEST(QuickEntryBridgeFailures, SayWhatIsWrongInWords) {
  const std::string url = "http://127.0.0.1:8787";
  // The same refused connection reads differently by who started the bar, whereas 401 and 403 give
  // the same view either way. The code is matched whole, so "4010" is not taken for 401, and a
  // blank error becomes "unknown_error".
  const struct {
    std::string error;
    bool started_by_desktop;
    BridgeFailureView view;
  } cases[] = {
      {"bridge_unavailable:Connection refused",
       false,
       {"Nuvra Desktop is not running", "Enter starts it with your text",
        "Type your request and press Enter to start Nuvra Desktop with it", BridgeDot::kDown}},
      {"bridge_unavailable:connection timed out",
       false,
       {"Nuvra Desktop is not running", "Enter starts it with your text",
        "Type your request and press Enter to start Nuvra Desktop with it", BridgeDot::kDown}},
      {"bridge_unavailable:Connection refused",
       true,
       {"Nuvra bridge warming", "You can keep typing while Nuvra prepares",
        "Nuvra Desktop is still starting its bridge; try again shortly", BridgeDot::kWaiting}},
      {"bridge_http_HTTP/1.1 401 Unauthorized",
       false,
       {"Not your Nuvra Desktop's bridge", "Start your own Nuvra Desktop",
        "The bridge at 127.0.0.1:8787 belongs to another Nuvra Desktop", BridgeDot::kDown}},
      {"bridge_http_HTTP/1.0 403 Forbidden",
       true,
       {"Not your Nuvra Desktop's bridge", "Start your own Nuvra Desktop",
        "The bridge at 127.0.0.1:8787 belongs to another Nuvra Desktop", BridgeDot::kDown}},
      {"bridge_http_HTTP/1.1 4010 Odd",
       false,
       {"Nuvra bridge warming", "You can keep typing while Nuvra prepares",
        "bridge_http_HTTP/1.1 4010 Odd", BridgeDot::kWaiting}},
      {"bridge_http_HTTP/1.1 500 Internal Server Error",
       false,
       {"Nuvra bridge warming", "You can keep typing while Nuvra prepares",
        "bridge_http_HTTP/1.1 500 Internal Server Error", BridgeDot::kWaiting}},
      {"  ",
       false,
       {"Nuvra bridge warming", "You can keep typing while Nuvra prepares", "unknown_error",
        BridgeDot::kWaiting}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_bridge_failure(c.error, url, c.started_by_desktop), c.view) << c.error;
  }
  // A long address is cut like any notice.
  const BridgeFailureView long_host = describe_bridge_failure(
      "bridge_http_HTTP/1.1 401 Unauthorized",
      "http://a-very-long-host-name-for-a-bridge.example.internal:8787/x", false);
  // The path "/x" is left out and the port kept. The notice is cut to 72 characters plus three
  // dots, here after the "b" of "belongs".
  EXPECT_EQ(long_host.notice,
            "The bridge at a-very-long-host-name-for-a-bridge.example.internal:8787 b...");
}

TEST_F(BridgeClientTest, FindWorkMatchesSurfaceToolsFirst) {
  OneShotHttp server(
      "HTTP/1.1 200 OK\r\n\r\n"
      R"({"surfaceTools":[{"label":"Run report","badge":"Tool"}],"suggestions":[{"label":"Old runs","kind":"Find"},{"label":"Other"}]})");
  run_quick_entry_job("/find RUN", server.url(), [](WindowMessage) {});
  // A search is made on a snapshot: the job asks for six rows with a null locale and does the
  // matching itself.
  EXPECT_NE(server.request().find(R"({"input":{"limit":6,"locale":null}})"), std::string::npos);
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  ASSERT_TRUE(shared.state.result);
  EXPECT_EQ(shared.state.result->title, "Work found");
  // "RUN" matches inside a label in any letter case, so "Run report" and "Old runs" are found and
  // "Other" is not. The bytes C2 B7 are the UTF-8 middle dot between label and badge or kind.
  EXPECT_EQ(shared.state.result->summary, "Run report \xC2\xB7 Tool  |  Old runs \xC2\xB7 Find");
  EXPECT_EQ(shared.state.notice, "Result ready");
}

}  // namespace
}  // namespace nuvra::work_bar
