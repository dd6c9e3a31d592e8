// The pool with the scripted server: one process for many calls, replacement after a change
// or a death, the time-out that stops the server, the reaper, concurrent calls and slow starts.
#include "domain/mcp/stdio_pool.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "domain/mcp/mcp_test_support.h"
#include "domain/mcp/pooled_calls.h"
#include "testing/polling.h"
#include "utils/hash.h"

namespace nuvra::domain::mcp {
namespace {

using test_support::fake_stdio_server;
using test_support::McpTest;
namespace bj = boost::json;

// Drives the pool through the pooled call functions and judges it from outside, by the starts each
// scripted server records, the pid of the pooled session and the error texts. server() names a
// starts file for the id, start_count() reads it back, and echo() makes one complete tool call.
// The pool is shared by the whole process, so the cases use server ids of their own and TearDown()
// puts the real clock back.
class StdioPoolTest : public McpTest {
 protected:
  void TearDown() override {
    set_mcp_pool_clock_for_testing(nullptr);
    McpTest::TearDown();
  }
  McpServer server(std::string id, std::map<std::string, std::string> env = {}) {
    // The environment is part of the launch fingerprint. The path depends only on the id within a
    // test, so building the same server twice gives the same launch.
    env["FAKE_MCP_STARTS"] = (temp_path() / (id + ".starts")).string();
    return fake_stdio_server(std::move(id), std::move(env));
  }
  std::size_t start_count(const std::string& id) {
    return starts(temp_path() / (id + ".starts")).size();
  }
  static Result<bj::value> echo(const McpServer& s, std::string text = "hi") {
    return call_mcp_tool_pooled(s, "echo", bj::value(bj::object{{"text", text}}), std::nullopt);
  }
};

TEST_F(StdioPoolTest, OneProcessServesManyCallsUntilTheLaunchChanges) {
  McpServer s = server("a");
  // A different text for each call shows that every answer belongs to its own request.
  for (int i = 0; i < 5; ++i) {
    auto called = echo(s, "n" + std::to_string(i));
    ASSERT_TRUE(called) << called.error().text();
    EXPECT_EQ(called->at("result").at("content").at(0).at("text"),
              bj::value("n" + std::to_string(i)));
  }
  EXPECT_EQ(start_count("a"), 1u);
  // Name and description are not in the fingerprint, so the running process is kept.
  s.name = "renamed";
  s.description = "changed";
  ASSERT_TRUE(echo(s));
  EXPECT_EQ(start_count("a"), 1u);
  const auto first = pooled_mcp_session_pid("a");
  // One more argument changes the fingerprint: the next acquire closes the old process before it
  // starts the new one.
  s.args.push_back("--extra");
  ASSERT_TRUE(echo(s));
  EXPECT_EQ(start_count("a"), 2u);
  EXPECT_NE(pooled_mcp_session_pid("a"), first);
  ASSERT_TRUE(first);
  // Signal 0 delivers nothing and only asks whether the pid exists. The old process must really be
  // gone, not merely dropped from the pool.
  EXPECT_TRUE(
      nuvra::testing::eventually([&] { return ::kill(static_cast<pid_t>(*first), 0) != 0; }));
}

TEST_F(StdioPoolTest, FingerprintFollowsOnlyTheLaunchFields) {
  McpServer s = server("f");
  const std::uint64_t base = mcp_launch_fingerprint(s);
  McpServer other = s;
  other.name = "x";
  other.description = "y";
  other.url = "http://z";
  other.enabled = false;
  EXPECT_EQ(mcp_launch_fingerprint(other), base);
  for (auto change : std::vector<std::function<void(McpServer&)>>{
           [](McpServer& m) { m.command = "other"; }, [](McpServer& m) { m.command.reset(); },
           [](McpServer& m) { m.args.push_back("x"); },
           [](McpServer& m) { m.working_directory = "/tmp"; },
           [](McpServer& m) { m.env["NEW"] = "1"; }}) {
    // Each change starts from a fresh copy, so a field left out of the hash cannot hide behind an
    // earlier change.
    McpServer changed = s;
    change(changed);
    EXPECT_NE(mcp_launch_fingerprint(changed), base);
  }
  // Two splits of the same bytes are different launches.
  McpServer ab = s;
  // With the length prefixes the two lists read as 2 ab 1 c and 1 a 2 bc; joined without them,
  // both would be abc.
  ab.args = {"ab", "c"};
  McpServer a_bc = s;
  a_bc.args = {"a", "bc"};
  EXPECT_NE(mcp_launch_fingerprint(ab), mcp_launch_fingerprint(a_bc));
}

TEST_F(StdioPoolTest, AKilledServerIsReplaced) {
  McpServer s = server("k");
  ASSERT_TRUE(echo(s));
  auto pid = pooled_mcp_session_pid("k");
  ASSERT_TRUE(pid);
  ::kill(-static_cast<pid_t>(*pid), SIGKILL);
  // The session may not have noticed yet: then this call fails as stopped, else it restarts.
  auto after = echo(s);
  if (!after) {
    EXPECT_NE(after.error().text().find("The server had stopped; the next call starts it again."),
              std::string::npos)
        << after.error().text();
    // The failed call closed the dead entry when it finished, so this one has to start a new
    // process.
    after = echo(s);
  }
  ASSERT_TRUE(after) << after.error().text();
  // Both ways end with exactly two starts: the killed process and its replacement.
  EXPECT_EQ(start_count("k"), 2u);
}

TEST_F(StdioPoolTest, AServerThatExitsDuringACallIsClosed) {
  McpServer s = server("x");
  auto crashed = call_mcp_tool_pooled(s, "crash", std::nullopt, std::nullopt);
  ASSERT_FALSE(crashed);
  // The text joins the transport's failure, the notice about the restart and the tail of the
  // server's standard error.
  EXPECT_EQ(crashed.error().text(),
            "Failed to execute MCP tool: Transport closed The server had stopped; the next call "
            "starts it again. The server's last log lines: crashing now");
  // The entry is removed as part of the failed call, not left for the next acquire to discover.
  EXPECT_FALSE(pooled_mcp_session_pid("x"));
  ASSERT_TRUE(echo(s));
  EXPECT_EQ(start_count("x"), 2u);
}

TEST_F(StdioPoolTest, FailedRequestsOfALiveServerKeepIt) {
  McpServer s = server("e");
  auto wrong = call_mcp_tool_pooled(s, "echo", bj::value(bj::array{1}), std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "MCP tool.call arguments must be a JSON object");
  auto unknown = call_mcp_tool_pooled(s, "nope", std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "Failed to execute MCP tool: Mcp error: -32602: Unknown tool: nope");
  auto is_error = call_mcp_tool_pooled(s, "fail", std::nullopt, std::nullopt);
  ASSERT_TRUE(is_error);
  // A tool that reports its own failure still gives a normal reply, marked by isError, so the call
  // succeeds.
  EXPECT_EQ(is_error->at("result").at("isError"), bj::value(true));
  EXPECT_EQ(start_count("e"), 1u);
  // Arguments absent: the request carries none.
  auto bare = call_mcp_tool_pooled(s, "echo", std::nullopt, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->at("result").at("structuredContent").at("hadArguments"), bj::value(false));
}

TEST_F(StdioPoolTest, ReadsAndListings) {
  McpServer s = server("r");
  auto read = read_mcp_resource_pooled(s, std::string("mem://a"), std::nullopt);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->at("plainText"), bj::value("a\nb"));
  EXPECT_EQ(read->at("action"), bj::value("resource.read"));
  EXPECT_EQ(read->at("contents").as_array().size(), 3u);
  // Without a URI the same function lists the resources instead of reading one.
  auto list = read_mcp_resource_pooled(s, std::nullopt, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at("resourceCount"), bj::value(2u));
  EXPECT_EQ(list->at("action"), bj::value("resource.list"));
  auto missing = read_mcp_resource_pooled(s, std::string("mem://none"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to read MCP resource: Mcp error: -32002"));
}

TEST_F(StdioPoolTest, ACallPastItsLimitStopsTheServer) {
  McpServer s = server("t");
  // The overall limit stands in for the pool's 30 s here.
  auto slow = call_mcp_tool_pooled(s, "slow", bj::value(bj::object{{"ms", 20000}}), std::nullopt,
                                   McpDeadline::after(std::chrono::milliseconds(500)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(),
            "MCP server \"fake-t\" started, but tool \"slow\" timed out (30s) without an answer. "
            "Nuvra stopped the server; the next call starts it again.");
  // A time-out closes the session even though the process was still running; the answer might have
  // come much later.
  EXPECT_FALSE(pooled_mcp_session_pid("t"));
  ASSERT_TRUE(echo(s));
  EXPECT_EQ(start_count("t"), 2u);
}

TEST_F(StdioPoolTest, ThirtyTwoCallsAtOnceShareOneProcess) {
  McpServer s = server("c");
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto called = echo(s, "m" + std::to_string(i));
      if (called && called->at("result").at("content").at(0).at("text") ==
                        bj::value("m" + std::to_string(i))) {
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 32);
  // The first caller starts the server while holding the slot's lock; the other 31 wait for that
  // lock and then find the session ready.
  EXPECT_EQ(start_count("c"), 1u);
}

TEST_F(StdioPoolTest, ASlowStartDelaysNoOtherServer) {
  McpServer slow = server("slow", {{"FAKE_MCP_INIT_DELAY_MS", "4000"}});
  std::thread starter([&] { EXPECT_TRUE(echo(slow)); });
  // Waits until the slow process has recorded its start, so its slot is certainly held when the
  // other servers begin.
  ASSERT_TRUE(nuvra::testing::eventually([&] { return start_count("slow") == 1; }));
  const auto begun = McpClock::now();
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&, i] { EXPECT_TRUE(echo(server("o" + std::to_string(i)))); });
  }
  for (auto& t : others) t.join();
  // Both times count from the same moment. If a start held the map lock, these three would have to
  // sit out the slow handshake too.
  const auto others_done = McpClock::now() - begun;
  starter.join();
  const auto slow_done = McpClock::now() - begun;
  // The three finished while the slow one was still starting.
  EXPECT_LT(others_done, slow_done);
}

TEST_F(StdioPoolTest, TheReaperClosesIdleAndDeadSessionsOnly) {
  std::atomic<std::int64_t> offset_s{0};
  // Moves the pool's time forward without sleeping. The offset is atomic because the background
  // reaper reads this clock from another thread.
  set_mcp_pool_clock_for_testing(
      [&] { return McpClock::now() + std::chrono::seconds(offset_s.load()); });
  McpServer idle = server("i");
  McpServer busy = server("b");
  ASSERT_TRUE(echo(idle));
  ASSERT_TRUE(echo(busy));
  offset_s = 200;
  ASSERT_TRUE(echo(busy));  // used again: its clock restarts
  // Idle time is now about 200 seconds for one server and none for the other, both under the limit
  // of 300.
  EXPECT_EQ(reap_idle_mcp_sessions_once(), 0u);
  offset_s = 305;
  // The first server has been idle for about 305 seconds, the second for about 105 since its call
  // at 200, so just one is closed.
  EXPECT_EQ(reap_idle_mcp_sessions_once(), 1u);
  EXPECT_FALSE(pooled_mcp_session_pid("i"));
  EXPECT_TRUE(pooled_mcp_session_pid("b"));
  // A dead one goes at the next pass whatever its age.
  ::kill(-static_cast<pid_t>(*pooled_mcp_session_pid("b")), SIGKILL);
  // A session counts as dead only once its reader thread has met the end of the output, so the
  // pass is repeated until it closes one.
  ASSERT_TRUE(nuvra::testing::eventually([&] { return reap_idle_mcp_sessions_once() == 1; }));
  EXPECT_FALSE(pooled_mcp_session_pid("b"));
}

TEST_F(StdioPoolTest, CloseOnRequestAndLateFinishes) {
  close_pooled_mcp_session("never-seen");
  McpServer s = server("z");
  // Acquired directly so that the handle is still unfinished when the session is closed under it.
  auto lent = acquire_pooled_mcp_session(std::chrono::seconds(30), s);
  ASSERT_TRUE(lent) << lent.error().message;
  close_pooled_mcp_session("z");
  EXPECT_FALSE(pooled_mcp_session_pid("z"));
  // The handle's session is gone: its finish says so and touches nothing.
  ASSERT_TRUE(echo(s));
  const auto current = pooled_mcp_session_pid("z");
  // A time-out would close a matching entry. The generations differ, so the replacement survives.
  EXPECT_TRUE(finish_pooled_mcp_call(std::move(*lent), McpCallOutcome::kTimedOut));
  EXPECT_EQ(pooled_mcp_session_pid("z"), current);
}

TEST_F(StdioPoolTest, StartFailuresLeaveTheSlotEmpty) {
  McpServer s = server("bad");
  s.command = "no-such-mcp-program";
  auto called = echo(s);
  ASSERT_FALSE(called);
  EXPECT_TRUE(called.error().text().starts_with("Failed to start MCP process"));
  EXPECT_FALSE(pooled_mcp_session_pid("bad"));
}

TEST(McpFingerprint, SipHashMatchesTheReference) {
  // SipHash-1-3 of the empty message under the key 00..0f.
  EXPECT_EQ(siphash13("", 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL), 0xabac0158050fc4dcULL);
}

}  // namespace
}  // namespace nuvra::domain::mcp
