// The extension store probe against loopback servers, and the assistant browser quit against
// real processes that name the profile folder.
#include "commands/browser_extension/utility_commands.h"

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "domain/browser_extension/assistant_browser_processes.h"
#include "platform/process.h"
#include "testing/commands/command_cases.h"
#include "testing/file_site.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"

namespace nuvra::commands::browser_extension {
namespace {

namespace fs = std::filesystem;
namespace bx = domain::browser_extension;

class BrowserUtilityCommandsTest : public testing::CommandTest {};

// Sends each URL through the registered command, not the function behind it, so the JSON answer is
// checked too.
TEST_F(BrowserUtilityCommandsTest, AnyHttpAnswerMeansTheStoreIsReachable) {
  fs::create_directories(temp_path() / "site");
  testing::FileSite site(temp_path() / "site");  // answers 404 for every name
  // This case ends only when the probe's own 4 s timeout runs out, so the test takes about that
  // long.
  testing::LoopbackListener silent;              // accepts and never answers
  testing::LoopbackListener closed(testing::LoopbackListener::Family::kIpv4, false);
  struct Case {
    std::string url;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:" + std::to_string(site.port()) + "/missing", "true"},
           {"http://127.0.0.1:" + std::to_string(closed.port()) + "/", "false"},
           {"http://127.0.0.1:" + std::to_string(silent.port()) + "/", "false"},
           {"not a url", "false"},
       }) {
    env_.set("NUVRA_BROWSER_EXTENSION_STORE_URL", c.url);
    auto answer = call("browser_extension_store_reachable");
    // Even "not a url" has to be an ordinary false and not a command error.
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.json, c.answer) << c.url;
  }
  // One request in all: the probe takes the 404 as its answer and does not try again.
  EXPECT_EQ(site.requests(), 1);
  env_.unset("NUVRA_BROWSER_EXTENSION_STORE_URL");
  EXPECT_EQ(browser_extension_store_url(), kDefaultBrowserExtensionStoreUrl);
}

// Works on listing text alone, no process is started. Only 120 matches: 121 names the profile but
// has --type=renderer, 122 and 124 run on past the profile's path ("profile-2", "profilex"), 123
// names another folder, and "bad" is no pid.
TEST(AssistantBrowserPidsTest, OnlyProcessesOfTheProfileItself) {
  const fs::path profile = "/data/runtime/agent-browser/profile";
  const std::string listing =
      "    1 /sbin/init\n"
      "  120 /opt/chrome/chrome --user-data-dir=/data/runtime/agent-browser/profile "
      "--no-first-run\n"
      "  121 /opt/chrome/chrome --type=renderer "
      "--user-data-dir=/data/runtime/agent-browser/profile\n"
      "  122 /opt/chrome/chrome --user-data-dir=/data/runtime/agent-browser/profile-2\n"
      "  123 /opt/chrome/chrome --user-data-dir=/home/u/.config/chrome\n"
      "  124 grep user-data-dir=/data/runtime/agent-browser/profilex\n"
      "  bad /opt/chrome/chrome --user-data-dir=/data/runtime/agent-browser/profile\n"
      "\n";
  EXPECT_EQ(bx::assistant_browser_pids_in_listing(listing, profile),
            (std::vector<std::uint32_t>{120}));
}

TEST_F(BrowserUtilityCommandsTest, QuitEndsTheAssistantBrowserAndNothingElse) {
  const std::string profile_arg =
      "--user-data-dir=" + bx::assistant_browser_profile_folder().string();
  // Python plays the browser: arguments after the -c script are left to the script, which ignores
  // them, yet they show on the command line, where the finder looks for the profile folder.
  auto start = [](std::vector<std::string> args) {
    platform::SpawnRequest request{.program = "python3", .args = std::move(args)};
    request.capture_output = false;
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
  };
  const std::string sleeper = "import time; time.sleep(60)";
  auto browser = start({"-c", sleeper, profile_arg});
  // The same path with a suffix: a plain prefix match would list this process too, and the quit
  // would end it.
  auto other = start({"-c", sleeper, profile_arg + "-other"});
  auto listed = [](int pid) {
    const auto pids = bx::find_assistant_browser_pids();
    return std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(pid)) != pids.end();
  };
  // Polled, because a child just spawned may not show its final command line yet.
  ASSERT_TRUE(testing::eventually([&] { return listed(browser->pid()); }));
  EXPECT_FALSE(listed(other->pid()));
  auto answer = call("assistant_browser_quit");
  ASSERT_TRUE(answer.ok) << answer.error();
  EXPECT_EQ(answer.json, "null");
  std::optional<platform::ExitStatus> ended;
  ASSERT_TRUE(testing::eventually([&] {
    // An empty optional means still running; value_or turns a failed wait into the same, so the
    // polling goes on.
    ended = browser->try_wait().value_or(std::nullopt);
    return ended.has_value();
  }));
  // Ended by the signal that asks a process to finish, not by SIGKILL.
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_FALSE(other->try_wait().value_or(std::nullopt).has_value());
  // Nothing left to quit: still answers null.
  EXPECT_EQ(call("assistant_browser_quit").json, "null");
  (void)other->kill();
  (void)other->wait();
}

}  // namespace
}  // namespace nuvra::commands::browser_extension
