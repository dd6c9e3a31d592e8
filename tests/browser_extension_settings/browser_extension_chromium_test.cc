// The browser extension bridge end to end: a small extension of our own, loaded unpacked in
// Debian's Chromium through Playwright, pairs with tavrel on loopback and answers the invocations
// that head-less nuvra_desktop admits; the desktop's time-out sweep and the end of the owning run
// fail what the extension leaves open.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build must define NUVRA_TOOLS_DIR and NUVRA_TEST_DIR as paths: Node and Playwright are
// looked up under the first, the extension's files and the driver script under the second.
const fs::path kTools = NUVRA_TOOLS_DIR;
const fs::path kHere = NUVRA_TEST_DIR;

// Waits for `done` for at most a minute: the browser's start is slow, not a speed goal.
template <class Pred>
bool within_a_minute(Pred done) {
  // The steady clock keeps the deadline in place when the system time is set. The limit is checked
  // only between polls, so a slow done() can stretch the wait past the minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline counts a condition that came true during the last sleep.
  return done();
}

// Brings the programs up in the order they depend on each other: tavrel first, because its port
// goes into the extension's config.json, then the browser driver, then the desktop. The test
// follows them from outside, through the two logs, the channel's answers and the invocation
// records in the desktop's data folder. A fatal failure in SetUp skips the test body but still
// runs TearDown, so a process id stays at -1 until its program was spawned.
class BrowserExtensionChromiumTest : public testing::DesktopChannelTest {
 protected:
  BrowserExtensionChromiumTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    // FAIL returns from SetUp at once, so nothing is spawned on a machine that lacks the tools,
    // and the test counts as failed there, not as skipped.
    if (!fs::exists("/usr/bin/chromium")) FAIL() << "Debian's chromium is not installed";
    if (!fs::exists(node()) || !fs::exists(kTools / "browser-runtime" / "node_modules" / "playwright"))
      FAIL() << "Node or Playwright is missing (scripts/setup-tools fetches them)";
    port_ = start_tavrel();
    ASSERT_GT(port_, 0);
    // The extension as shipped with the test, and where this tavrel is.
    const fs::path extension = temp_path() / "extension";
    fs::create_directories(extension);
    for (const char* name : {"manifest.json", "background.js"})
      fs::copy_file(kHere / "extension" / name, extension / name);
    // The token must equal the one start_tavrel() puts in the environment. Doubled braces are
    // fmt's escape: with port 43121 the file reads {"port":43121,"pairingToken":"pair-secret"}.
    testing::write_file(extension / "config.json",
                        fmt::format(R"({{"port":{},"pairingToken":"pair-secret"}})", port_));
    browser_ = testing::spawn_program_logged(
        node().string(),
        {(kHere / "drive_extension.mjs").string(),
         (kTools / "browser-runtime" / "node_modules").string(), extension.string(),
         (temp_path() / "profile").string()},
        browser_log().string());
    ASSERT_GT(browser_, 0);
    // The newline is part of the search, so only a finished "ready" line counts. The desktop
    // starts after it, with the browser already up.
    ASSERT_TRUE(within_a_minute([&] { return browser_lines().find("ready\n") != std::string::npos; }))
        << browser_lines();
    start_desktop(2);
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    // The driver closes its browser when it is terminated; one that hangs is killed.
    if (browser_ > 0) {
      ::kill(browser_, SIGTERM);
      // With WNOHANG waitpid gives 0 while the driver runs and its pid once it has exited, which
      // also reaps it. Only the killed driver is therefore left for wait_exit_code.
      if (!within_a_minute([&] { return ::waitpid(browser_, nullptr, WNOHANG) == browser_; })) {
        ::kill(browser_, SIGKILL);
        (void)testing::wait_exit_code(browser_);
      }
    }
    // The guard matters: kill() with a pid of -1 would signal every process this user may signal.
    if (tavrel_ > 0) {
      ::kill(tavrel_, SIGKILL);
      (void)testing::wait_exit_code(tavrel_);
    }
  }

  static fs::path node() { return kTools / "node-24.15.0" / "bin" / "node"; }
  fs::path browser_log() const { return temp_path() / "browser.log"; }
  std::string browser_lines() const {
    // A log that does not exist yet reads as empty, so an early poll simply finds no line.
    return testing::read_file_if_present(browser_log()).value_or("");
  }

  int start_tavrel() {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real port is
    // then read from tavrel's log.
    env_.set("TAVREL_BIND", "127.0.0.1:0");
    env_.set("TAVREL_EXTENSION_PAIRING_TOKEN", "pair-secret");
    const fs::path log = temp_path() / "tavrel.log";
    tavrel_ = testing::spawn_program_logged(NUVRA_TAVREL_PATH, {}, log.string());
    int port = 0;
    (void)within_a_minute([&] {
      const std::string text = testing::read_file_if_present(log).value_or("");
      const auto at = text.find("listening on http://");
      const auto space = at == std::string::npos ? at : text.find_first_of(" \n", at + 20);
      // Without a space or newline after the address the line may be half written, and 43121 could
      // be read as 4312; the next poll looks again.
      if (space == std::string::npos) return false;
      port = std::stoi(text.substr(text.rfind(':', space) + 1));
      return true;
    });
    // Still 0 if tavrel never announced itself, which SetUp turns into a fatal failure.
    return port;
  }

  // A browser step of run "r1" in thread "s1" through the extension's provider.
  static bj::value step(std::string capability, bj::object input, std::string key) {
    // These keys overwrite any the caller put in. "r1" and "s1" must match the run and thread the
    // test opens, and the url the page whose tab the extension reports.
    input["providerId"] = "nuvra-chrome-extension";
    input["runId"] = "r1";
    input["sessionId"] = "s1";
    input["url"] = "https://shop.example/";
    // Both steps touch the page: the user approved them before the run.
    input["writeIntent"] = bj::object{{"reason", "buy the test item"},
                                      {"confirmed", true},
                                      {"riskAccepted", true},
                                      {"source", "workflow"},
                                      {"approval", {{"status", "approved"}, {"approvalId", "apr-1"}}}};
    return bj::object{
        {"input", bj::object{{"capabilityId", std::move(capability)},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  }

  // The ledger's records of a capability, oldest first.
  std::vector<bj::value> ledger(std::string_view capability) const {
    std::vector<bj::value> out;
    const fs::path dir = data_dir() / "state" / "extension" / "invocations";
    // The folder may not be there before the first invocation is recorded; that counts as no
    // records.
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      bj::error_code ec;
      bj::value record = bj::parse(testing::read_file(entry.path()), ec);
      // A file that does not parse is passed over, so a poll goes on to the next look instead of
      // failing.
      if (!ec && record.at("capabilityId") == bj::value(bj::string_view(capability))) out.push_back(std::move(record));
    }
    // Directory order is unspecified, and the test relies on typed[1] being the later invocation.
    // Comparing the timestamps as text gives time order as long as they share one format.
    std::sort(out.begin(), out.end(), [](const bj::value& a, const bj::value& b) {
      return a.at("createdAt").as_string() < b.at("createdAt").as_string();
    });
    return out;
  }

  int port_ = 0;
  pid_t tavrel_ = -1;
  pid_t browser_ = -1;
};

TEST_F(BrowserExtensionChromiumTest, AnInvocationIsAnsweredInTheTabAndWhatStaysOpenIsFailed) {
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                           {"sourceSessionKey", "s1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Shop"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  ok("start_chat_run", bj::object{{"input", bj::object{{"runId", "r1"},
                                                       {"threadId", "s1"},
                                                       {"assistantMessageId", "a-r1"},
                                                       {"source", "chat_v2"},
                                                       {"runtimeFamily", "nuvra"},
                                                       {"runtimeBackend", "local"},
                                                       {"state", "in_progress"}}}});
  // The workflow may use both browser steps of its connection.
  for (const char* capability : {"browser.click", "browser.type"}) {
    ok("connection_upsert_grant",
       bj::object{{"input", bj::object{{"instanceId", "app:browser_automation"},
                                       {"capabilityId", capability},
                                       {"scopeKind", "capability"},
                                       {"scopeId", capability}}}});
  }
  ok("add_browser_extension_allowed_domain",
     bj::object{{"domain", "shop.example"}, {"permissionCategory", "current_page_interaction"}});
  // The extension paired and reports its tab.
  bj::value overview;
  // The binding can be absent or null before the tab is reported, hence both checks ahead of at().
  // The overview lives outside the lambda so that a time-out can print the last answer.
  ASSERT_TRUE(within_a_minute([&] {
    overview = ok("get_browser_extension_desktop_overview", bj::object{});
    const bj::value* binding = overview.as_object().if_contains("latestTabBinding");
    return overview.at("ready") == true && binding && binding->is_object() &&
           binding->at("url") == "https://shop.example/";
  })) << overview << "\n" << browser_lines();

  // Admitted by the desktop, handed over by tavrel, clicked in the page, recorded.
  const bj::value clicked =
      ok("connection_execute_capability", step("browser.click", {{"selector", "#buy"}}, "click-1"));
  ASSERT_TRUE(clicked.is_object()) << browser_lines();
  // The channel's answer says "completed" where the ledger's record of the same click says
  // "succeeded".
  EXPECT_EQ(clicked.at("status"), "completed") << clicked;
  EXPECT_EQ(clicked.at("outputJson").at("clicked"), true) << clicked;
  // The driver's log shows the press apart from the extension's own report, and may receive it a
  // little later than the answer.
  EXPECT_TRUE(within_a_minute([&] {
    return browser_lines().find("page buy pressed") != std::string::npos;
  })) << browser_lines();
  const auto clicks = ledger("browser.click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].at("status"), "succeeded") << clicks[0];
  EXPECT_EQ(clicks[0].at("resultJson").at("clicked"), true);
  EXPECT_EQ(clicks[0].at("resultJson").at("selector"), "#buy");
  EXPECT_TRUE(clicks[0].at("ackedAt").is_string());
  EXPECT_TRUE(clicks[0].at("completedAt").is_string());
  EXPECT_EQ(clicks[0].at("url"), "https://shop.example/");

  // Acknowledged and never answered: the sweep fails it once its time is up.
  const std::string swept = refused(
      "connection_execute_capability",
      step("browser.type", {{"selector", "#buy"}, {"text", "x"}, {"timeoutMs", 1000}}, "type-1"));
  EXPECT_NE(swept.find("invocation_timeout"), std::string::npos) << swept;
  auto typed = ledger("browser.type");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].at("status"), "failed") << typed[0];
  EXPECT_EQ(typed[0].at("errorJson").at("code"), "invocation_timeout");
  // An ackedAt tells this time-out from one where no extension ever picked the invocation up.
  EXPECT_TRUE(typed[0].at("ackedAt").is_string()) << "the extension had taken it";

  // Still open when its run ends: failed as the run's browser work ends.
  std::string ended;
  // The call returns only once the invocation is closed, so it needs a thread of its own. The
  // string it fills is read after join() only.
  std::thread waiting([&] {
    ended = refused("connection_execute_capability",
                    step("browser.type",
                         {{"selector", "#buy"}, {"text", "y"}, {"timeoutMs", 60000}}, "type-2"),
                    1);
  });
  // Finishing the run before the acknowledgement would test an invocation nobody had taken, so the
  // second record must carry ackedAt first.
  const bool taken = within_a_minute([&] {
    typed = ledger("browser.type");
    return typed.size() == 2 && typed[1].at("ackedAt").is_string();
  });
  // EXPECT, not ASSERT: returning here would destroy a joinable std::thread and terminate the test
  // program.
  EXPECT_TRUE(taken) << browser_lines();
  ok("finish_chat_run", bj::object{{"input", bj::object{{"runId", "r1"}, {"state", "complete"}}}});
  waiting.join();
  EXPECT_NE(ended.find("browser_task_ended"), std::string::npos) << ended;
  // Read again, since the copy from the polling shows the record before the run ended.
  typed = ledger("browser.type");
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[1].at("status"), "failed") << typed[1];
  EXPECT_EQ(typed[1].at("errorJson").at("code"), "browser_task_ended");
  // The answered click is left as it was.
  EXPECT_EQ(ledger("browser.click")[0].at("status"), "succeeded");
}

}  // namespace
}  // namespace nuvra
