// The assistant browser commands through the real command table: exact texts as cases, and a
// hand-off recorded from the run's open page, shown, and resumed.
#include "commands/assistant_browser/assistant_browser_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::assistant_browser {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace be = domain::browser_extension;

// Sets up what the commands read and reads back what they queue: open_page plants a finished
// navigation for a hand-off to find, and overlays lists the hand-off invocations that followed.
class AssistantBrowserCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // A succeeded invocation of the run in the assistant browser, on `url` in tab `tab`.
  void open_page(const std::string& run, const std::string& url, std::uint64_t tab) {
    be::BrowserExtensionInvocationRecord r;
    // Run and tab together make the id, and so the file, distinct for each page.
    r.invocation_id = "bxi-" + run + "-" + std::to_string(tab);
    r.capability_id = "browser.navigate";
    r.provider_id = "nuvra-assistant-browser";
    r.status = "succeeded";
    r.public_status = "completed";
    // The tab number doubles as the second, so tab 7 is dated 00:00:07 and a higher tab is later.
    // It must stay a single digit: 10 would give the malformed "00:00:010Z".
    r.created_at = r.updated_at = "2026-01-01T00:00:0" + std::to_string(tab) + "Z";
    r.expires_at = "2099-01-01T00:00:00Z";
    r.flow_run_id = run;
    r.permission_category = "current_page_read";
    r.target_instance_role = "agent_browser";
    r.request_json = bj::object{};
    // The hand-off's tabId and url are expected to come from this result.
    r.result_json = bj::object{{"tabId", tab}, {"url", url}};
    // Written straight to the invocation's file, since the test needs one that has already
    // succeeded, with no browser to carry it out.
    testing::write_file(be::extension_invocation_path(r.invocation_id),
                        be::serialize_browser_extension_invocation(r));
  }
  std::vector<be::BrowserExtensionInvocationRecord> overlays() {
    std::vector<be::BrowserExtensionInvocationRecord> out;
    for (auto& r : be::list_browser_extension_invocations(100)) {
      // The navigations planted by open_page are in the same list and must not be counted.
      if (r.capability_id == "browser.handoff") out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(AssistantBrowserCommandsTest, Cases) {
  run_cases(fs::path(NUVRA_ASSISTANT_BROWSER_TESTDATA) / "assistant_browser.cases");
}

// Follows one hand-off from its making to its end; each step relies on the record the step before
// it left.
TEST_F(AssistantBrowserCommandsTest, AHandOffIsRecordedFromTheRunsPageAndEndsOnResume) {
  open_page("run-1", "https://shop.example.com/checkout", 7);
  auto made = call("assistant_browser_hand_off",
                   R"({"input":{"roleId":"role-1","runId":"run-1","reason":"decision",)"
                   R"("message":"  Please enter the card \n"}})");
  ASSERT_TRUE(made.ok) << made.error();
  auto handoff = json::parse(made.json)->as_object();
  EXPECT_EQ(handoff.at("tabId"), 7);
  EXPECT_EQ(handoff.at("url"), "https://shop.example.com/checkout");
  // The scheme and the path are gone from the host.
  EXPECT_EQ(handoff.at("host"), "shop.example.com");
  EXPECT_EQ(handoff.at("reason"), "decision");
  EXPECT_EQ(handoff.at("message"), "Please enter the card");
  EXPECT_TRUE(handoff.at("handoffId").as_string().starts_with("aho-"));
  // The prefix "aho-" has 4 characters and the UUID 36, which makes 40.
  EXPECT_EQ(handoff.at("handoffId").as_string().size(), 40u);
  // Kept across the file: the reading command answers the same record.
  EXPECT_EQ(call("assistant_browser_handoff", R"({"roleId":"role-1"})").json, made.json);
  EXPECT_EQ(call("assistant_browser_handoff", R"({"roleId":"role-2"})").json, "null");
  auto shown = overlays();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request_json.at("input").at("action"), "show");
  EXPECT_EQ(shown[0].browser_tab_id, std::optional<std::uint64_t>(7));
  // The overlay request is the input alone, for the assistant browser, held 15 s.
  EXPECT_EQ(json::write(shown[0].request_json),
            R"({"input":{"action":"show","message":"Please enter the card","reason":"decision"}})");
  EXPECT_EQ(shown[0].target_instance_role, std::optional<std::string>("agent_browser"));
  EXPECT_EQ(shown[0].permission_category, "current_page_read");
  EXPECT_EQ(shown[0].flow_run_id, std::optional<std::string>("run-1"));
  EXPECT_EQ(shown[0].role_id, std::optional<std::string>("role-1"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                *parse_rfc3339(shown[0].expires_at) - *parse_rfc3339(shown[0].created_at))
                .count(),
            15000);

  // No assistant browser process runs here.
  EXPECT_EQ(call("assistant_browser_show_handoff", R"({"roleId":"role-1"})").error(),
            "agent_browser_not_installed");

  // With false no job is enqueued, so the test needs no assistant behind "role-1".
  auto resumed = call("assistant_browser_resume", R"({"roleId":"role-1","continueWork":false})");
  ASSERT_TRUE(resumed.ok) << resumed.error();
  EXPECT_EQ(resumed.json, "true");
  EXPECT_EQ(call("assistant_browser_handoff", R"({"roleId":"role-1"})").json, "null");
  // The flag is left out and would mean true, but with nothing pending the command answers false
  // before it comes to a job.
  EXPECT_EQ(call("assistant_browser_resume", R"({"roleId":"role-1"})").json, "false");
  const auto released = overlays();
  // One "show" and one "release". The refused show command adds no "focus", because it fails
  // before queueing.
  ASSERT_EQ(released.size(), 2u);
  // The test does not depend on which of the two is listed first.
  EXPECT_TRUE(released[0].request_json.at("input").at("action") == "release" ||
              released[1].request_json.at("input").at("action") == "release");
}

TEST_F(AssistantBrowserCommandsTest, ANewHandOffOfARoleTakesThePlaceOfItsOldOne) {
  open_page("run-1", "https://a.example.com/", 1);
  open_page("run-2", "https://b.example.com/", 2);
  // The input may also be an array, its values in the order the fields are declared: role, run,
  // reason, message.
  ASSERT_TRUE(call("assistant_browser_hand_off", R"({"input":["role-1","run-1","sign_in","m"]})").ok);
  // Same run and page as the first but another role, so this one must be stored beside it:
  // replacement goes by role, not by run.
  ASSERT_TRUE(call("assistant_browser_hand_off", R"({"input":["role-2","run-1","verification","m"]})").ok);
  ASSERT_TRUE(call("assistant_browser_hand_off", R"({"input":["role-1","run-2","decision","m2"]})").ok);
  auto stored = be::load_agent_browser_instance_record().handoffs.as_array();
  // Three hand-offs were made and two remain, since the third replaced the first.
  ASSERT_EQ(stored.size(), 2u);
  auto role1 = json::parse(call("assistant_browser_handoff", R"({"roleId":"role-1"})").json);
  // The host of run-2's page shows that the newer hand-off of role-1 is the one kept.
  EXPECT_EQ(role1->at("host"), "b.example.com");
}

TEST_F(AssistantBrowserCommandsTest, AHandOffMessageIsTrimmedAndCutAtThreeHundredCharacters) {
  open_page("run-1", "https://a.example.com/", 1);
  // Trimmed, this is 299 x's, one "é", "y" and "z": 302 characters, of which the first 300 end
  // with the "é". That letter takes two bytes in UTF-8, so a cut at 300 bytes would split it.
  const std::string long_message = " " + std::string(299, 'x') + "\u00e9yz ";
  auto made = call("assistant_browser_hand_off",
                   R"({"input":["role-1","run-1","sign_in",")" + long_message + R"("]})");
  ASSERT_TRUE(made.ok) << made.error();
  EXPECT_EQ(json::parse(made.json)->at("message").as_string(), std::string(299, 'x') + "\u00e9");
}

TEST_F(AssistantBrowserCommandsTest, AResumeToContinueNeedsTheAssistantAndStillEndsTheHandOff) {
  open_page("run-1", "https://a.example.com/", 1);
  // The hand-off itself succeeds for a role that does not exist; only the job asks for the
  // assistant.
  ASSERT_TRUE(
      call("assistant_browser_hand_off", R"({"input":["no-such-role","run-1","sign_in","m"]})").ok);
  auto resumed = call("assistant_browser_resume", R"({"roleId":"no-such-role"})");
  EXPECT_FALSE(resumed.ok) << "the continue job has no assistant to go to";
  // The entry left the record before the job was tried, so the failure does not bring it back.
  EXPECT_EQ(call("assistant_browser_handoff", R"({"roleId":"no-such-role"})").json, "null");
}

// A stored hand-off without a tab has no page to put an overlay on: it is read and ended all
// the same, written with its tabId null.
TEST_F(AssistantBrowserCommandsTest, AHandOffWithoutATabIsAnsweredAndEndedWithoutAnOverlay) {
  // The keys stand in the order the command writes them, so its answer can be compared as whole
  // text. The reason "r" would be refused when handing off, but reading does not check it.
  const std::string stored =
      R"({"handoffId":"handoff-1","roleId":"role-1","runId":"run-1","tabId":null,)"
      R"("url":"https://a.example.com/","host":"a.example.com","reason":"r","message":"m",)"
      R"("requestedAt":"2026-01-01T00:00:00Z"})";
  ASSERT_TRUE(be::update_agent_browser_instance_record([&](be::AgentBrowserState& state) {
    state.handoffs = bj::array{bj::parse(stored)};
    return ok();
  }));
  EXPECT_EQ(call("assistant_browser_handoff", R"({"roleId":"role-1"})").json, stored);
  auto resumed = call("assistant_browser_resume", R"({"roleId":"role-1","continueWork":false})");
  ASSERT_TRUE(resumed.ok) << resumed.error();
  EXPECT_EQ(resumed.json, "true");
  // The resume reached the "release" step, which queued nothing for want of a tab.
  EXPECT_TRUE(overlays().empty());
  EXPECT_EQ(call("assistant_browser_handoff", R"({"roleId":"role-1"})").json, "null");
}

}  // namespace
}  // namespace nuvra::commands::assistant_browser
