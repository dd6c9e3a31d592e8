// The extension provider with the test playing the extension: it completes, fails or ignores
// the invocations the provider admits. Also the grant, time-out, readback and capture rules.
#include "domain/connectors/adapters/browser_automation/extension_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <png.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/live_artifacts/store.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/capture_images.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;
namespace be = browser_extension;

// Runs the extension provider against the test environment's database and bridge state, while a
// second thread answers in place of the browser extension. The invocation tests pair the
// extension, start that thread and call the provider, which blocks until the stored invocation is
// completed, failed or timed out. Both sides meet only in the invocation store, so the thread has
// to start before the blocking call and be joined after it. The other tests call the time-out,
// grant, readback and capture functions directly.
bj::value extension_json(std::string_view text) { return *json::parse(text); }

// Makes a one-colour RGB picture, every channel 120, and wraps it as a PNG data URL. The cast to
// size_t comes before the multiplication, so the product is not formed in plain unsigned; 4000 by
// 1000 needs 12,000,000 bytes.
std::string png_data_url(unsigned width, unsigned height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 120);
  png_alloc_size_t size = 0;
  // Given no buffer, libpng only works out how much memory the encoding needs and leaves the
  // number in size.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string bytes(size, '\0');
  png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr);
  // The second call sets size to the bytes really written; cutting the string to it keeps unused
  // trailing zeros out of the base64 text.
  bytes.resize(size);
  return "data:image/png;base64," + base64_encode(bytes);
}

class ExtensionProviderTest : public nuvra::testing::TestEnvironment {
 protected:
  // Order matters here: the base environment comes first, and the migrations are cleared and
  // registered before the database is opened, so that the insert below finds its table.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The provider waits by polling, so a 20 ms interval lets it notice an answer quickly and
    // keeps the tests short.
    set_extension_poll_interval_for_testing(std::chrono::milliseconds(20));
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // The run's own id is x-run while its owner is wf-owner. The tests pass the owner as
    // flowRunId, so the two must stay different for the lease checks to mean anything.
    ASSERT_TRUE(db->exec(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ('x-run', 'workflow', 'workflow', 'wf-owner', 'x-run', "
        "'running', 't', 't')"));
  }
  // The poll interval and the registered migrations outlive a fixture, so both are put back before
  // the base environment goes away.
  void TearDown() override {
    set_extension_poll_interval_for_testing(std::chrono::milliseconds(250));
    storage::reset_app_migrations_for_testing();
    TestEnvironment::TearDown();
  }
  // A live document of project "p1" that a capture may land in.
  void make_capture_artifact(const std::string& id) {
    live_artifacts::LiveArtifactCreateInput create;
    create.artifact_id = id;
    create.kind = "live_document";
    create.title = "Shots";
    create.document_format = "html_template_v1";
    ASSERT_TRUE(live_artifacts::create_live_artifact(create));
    auto db = storage::open_app_database();
    // There is no WHERE clause, so every artifact in the test database moves to p1. That is the
    // project route() names in its scope; changing one without the other would separate the
    // capture from its document.
    ASSERT_TRUE(db->exec("UPDATE live_artifacts SET project_id = 'p1'"));
  }
  // Writes everything readiness depends on in one step under the state lock: installed, paired, a
  // heartbeat of this moment, a session and a lease epoch. The single grant replaces any earlier
  // ones. It is a domain-wide read grant, which the tests then use for page reads and clicks and
  // on a subdomain.
  void pair_extension() {
    ASSERT_TRUE(be::with_extension_state_lock([](be::ExtensionBridgeState& s) -> Status {
      s.extension_installed = true;
      s.paired = true;
      s.last_heartbeat_at = now_rfc3339();
      s.session_id = "nxs-1";
      s.task_lease_epoch = "e1";
      be::DomainGrant g;
      g.id = "g1";
      g.domain = "example.com";
      g.permission_category = "current_domain_read";
      g.role_id = "role-1";
      s.grants = {g};
      return ok();
    }));
  }
  // The scope is project p1, the same project make_capture_artifact() assigns to its documents.
  records::ResolvedConnectionRoute route(std::string capability) {
    records::ResolvedConnectionRoute r;
    r.capability_id = std::move(capability);
    r.connector_id = "browser_automation";
    r.instance.id = "app:browser_automation";
    r.scope_match = {"project", "p1", "explicit"};
    return r;
  }
  // Plays the extension: answers the first invocation that appears with `answer`.
  std::thread play_extension(
      std::function<void(const be::BrowserExtensionInvocationRecord&)> answer) {
    // Looks up to 500 times with 10 ms between looks, so it gives up after about five seconds. It
    // answers one invocation and ends; a test that needs a second answer has to start another
    // thread. The lambda reads a fixture member through this, so the caller must join it before
    // the test ends.
    return std::thread([answer = std::move(answer), this] {
      for (int i = 0; i < 500 && !stop_; ++i) {
        auto list = be::list_browser_extension_invocations(10);
        if (!list.empty()) {
          answer(list.front());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::atomic<bool> stop_{false};
};

// Readiness is checked before grants: the first call comes before pairing and reports the
// extension as not ready, though no grant exists either.
TEST_F(ExtensionProviderTest, NotReadyAndNoGrant) {
  service::ExecutorOutcome out = run_chrome_extension_provider(
      route("browser.observe"), extension_json(R"({"url":"https://example.com/"})"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with(
      "nuvra_chrome_extension_not_ready: Nuvra Chrome Extension is not ready for "
      "browser.observe; readiness={"))
      << out.error().message;
  pair_extension();
  // The host notexample.com ends in the granted text example.com but is not a subdomain of it, so
  // the grant must not match.
  service::ExecutorOutcome no_grant = run_chrome_extension_provider(
      route("browser.observe"),
      extension_json(R"({"url":"https://notexample.com/","flowRunId":"wf-owner"})"));
  ASSERT_FALSE(no_grant);
  EXPECT_EQ(no_grant.error().message,
            "permission_required: Nuvra Chrome Extension requires an active current_page_read "
            "grant for https://notexample.com/");
  // A refused request leaves nothing in the store for the extension to pick up.
  EXPECT_TRUE(be::list_browser_extension_invocations(10).empty());
}

// Follows one invocation from admission to result. The thread acknowledges and completes it while
// the provider is waiting, and the completion object comes back as output_json.
TEST_F(ExtensionProviderTest, CompletedInvocationIsTheResult) {
  pair_extension();
  std::thread extension = play_extension([](const be::BrowserExtensionInvocationRecord& r) {
    ASSERT_TRUE(be::acknowledge_browser_extension_invocation(r.invocation_id));
    ASSERT_TRUE(be::complete_browser_extension_invocation(
        r.invocation_id, bj::object{{"tabId", 7}, {"url", "https://app.example.com/page"}}));
  });
  service::ExecutorOutcome out = run_chrome_extension_provider(
      route("browser.observe"),
      extension_json(R"({"url":"https://app.example.com/page","flowRunId":"wf-owner"})"));
  // Joining first makes sure the thread's own assertions have run before the outcome is examined.
  extension.join();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->message, "Nuvra Chrome Extension completed browser.observe via pull invocation.");
  EXPECT_EQ(out->output_json.at("tabId").to_number<int>(), 7);
  // Grant g1 is for example.com and for domain reads, yet it admits a page read on
  // app.example.com: subdomains and the narrower category are both covered.
  EXPECT_EQ(out->detail_json.at("permissionGrantId").as_string(), "g1");
  // The input announces no external effect, so there is nothing to confirm and the signal is null.
  EXPECT_TRUE(out->detail_json.at("nuvraCompletionSignal").is_null());
  const bj::value& invocation = out->detail_json.at("invocation");
  EXPECT_EQ(invocation.at("status").as_string(), "succeeded");
  EXPECT_EQ(invocation.at("permissionCategory").as_string(), "current_page_read");
  EXPECT_EQ(invocation.at("requestJson").at("target").at("url").as_string(),
            "https://app.example.com/page");
  EXPECT_TRUE(invocation.at("requestJson").at("taskLease").at("active").as_bool());
  // The lease travels whole (this form sorts its keys): the acknowledgement checks its run and
  // session.
  std::vector<std::string> keys;
  for (const auto& m : invocation.at("requestJson").at("taskLease").as_object())
    keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "bridgeSessionId", "epoch", "leaseId",
                                            "runId", "sessionId", "tabId", "taskId"}));
  // The lease carries the flowRunId from the input, not the row id x-run.
  EXPECT_EQ(invocation.at("requestJson").at("taskLease").at("runId"), "wf-owner");
}

// Covers the two ways an invocation ends badly: the extension reports an error, or it never
// answers.
TEST_F(ExtensionProviderTest, FailedAndTimedOutInvocations) {
  pair_extension();
  std::thread extension = play_extension([](const be::BrowserExtensionInvocationRecord& r) {
    // The failure is reported without an acknowledgement first, so a pending invocation can be
    // failed directly. The error object later appears as JSON text in the provider's message.
    ASSERT_TRUE(be::fail_browser_extension_invocation(
        r.invocation_id, bj::object{{"code", "tab_closed"}, {"message", "gone"}}));
  });
  service::ExecutorOutcome failed = run_chrome_extension_provider(
      route("browser.click"),
      extension_json(R"({"url":"https://example.com/","flowRunId":"wf-owner"})"));
  extension.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            R"(nuvra_chrome_extension_invocation_failed: {"code":"tab_closed","message":"gone"})");

  // Nobody answers: after the (clamped) second the invocation is failed by the wait itself.
  service::ExecutorOutcome late = await_extension_invocation(
      route("browser.click"), bj::object{},
      be::admit_browser_extension_invocation(
          {.capability_id = "browser.click", .permission_category = "current_page_interaction"})
          ->invocation_id,
      1000, "nuvra-chrome-extension", "g1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "nuvra_chrome_extension_invocation_timeout: browser.click timed out after 1000ms");
  bool found_timeout = false;
  // The store now holds two failed invocations, one with tab_closed and one from the time-out, so
  // the record is picked by its error code rather than by its position.
  for (const auto& r : be::list_browser_extension_invocations(10)) {
    if (r.error_json && r.error_json->is_object() &&
        r.error_json->at("code") == bj::value("invocation_timeout")) {
      found_timeout = r.status == "failed";
    }
  }
  EXPECT_TRUE(found_timeout);
}

// Table tests for the rules that need no invocation: the time-out range, which grants cover which
// category, and how an action is classed.
TEST_F(ExtensionProviderTest, TimeoutsGrantsAndClasses) {
  struct Case {
    const char* input;
    // Numbers outside the range are clamped, so 500 becomes 1000 and 999999 becomes 120000.
    // Negative, fractional and text values fall back to 30000 instead. A timeoutMs that is present
    // but unusable still hides invokeTimeoutMs: the text "45000" beside the number 45000 gives
    // 30000.
    std::uint64_t ms;
  } timeouts[] = {
      {R"({"timeoutMs":500})", 1000},
      {R"({"timeoutMs":999999})", 120000},
      {R"({"timeoutMs":-5})", 30000},
      {R"({"timeoutMs":2.5})", 30000},
      {R"({"timeoutMs":"45000","invokeTimeoutMs":45000})", 30000},
      {R"({"invokeTimeoutMs":45000})", 45000},
  };
  for (const Case& c : timeouts)
    EXPECT_EQ(extension_timeout_ms(extension_json(c.input)), c.ms) << c.input;

  be::DomainGrant broad;
  broad.id = "broad";
  broad.domain = "example.com";
  broad.permission_category = "current_domain_read";
  be::DomainGrant page = broad;
  page.id = "page";
  page.permission_category = "current_page_read";
  // Each variant is a copy of broad with one property changed besides its id, so a refusal can
  // only come from that property.
  be::DomainGrant broken = broad;
  broken.id = "broken";
  broken.expires_at = "not a time";
  EXPECT_EQ(find_matching_domain_grant({broad}, "a.example.com", "external_effect")->id, "broad");
  // A domain read grant covers an external effect, but a page read grant does not, even on the
  // exact domain.
  EXPECT_FALSE(find_matching_domain_grant({page}, "example.com", "external_effect"));
  EXPECT_FALSE(find_matching_domain_grant({broad}, "badexample.com", "current_page_read"));
  // An expiry that cannot be read as a time makes the grant unusable; it is not taken as a grant
  // without expiry.
  EXPECT_FALSE(find_matching_domain_grant({broken}, "example.com", "current_page_read"));

  EXPECT_EQ(
      extension_capability_class("browser.click", extension_json(R"({"external_effect":true})")),
      "external_effect");
  // When both spellings are present the camelCase one decides, even when it is false. The click
  // therefore stays a page interaction.
  EXPECT_EQ(
      extension_capability_class(
          "browser.click", extension_json(R"({"externalEffect":false,"external_effect":true})")),
      "current_page_interaction");
  EXPECT_EQ(extension_capability_class("web.run_recipe", bj::object{}), "current_domain_read");
}

// Takes one publishing submission through three steps: the readback check, the completion signal
// built from the receipt, and the gate that judges the signal. The check and the gate return an
// empty optional when all is well and an error text otherwise.
TEST_F(ExtensionProviderTest, ReadbackSignalAndGate) {
  // The expected text has blanks around it while the receipt says "Posted"; the check accepts the
  // pair, so surrounding blanks do not count.
  const bj::value input =
      extension_json(R"({"externalEffect":true,"externalEffectKind":"publish",)"
                     R"("receipt":{"schemaVersion":"nuvra.browser_action_receipt_plan.v1"},)"
                     R"("postActionVerification":{"expectedText":" Posted "}})");
  const bj::value good = extension_json(
      R"({"capabilityId":"browser.submit_form","receipt":{"externalEffect":true,)"
      R"("externalEffectKind":"publish","postActionVerification":{"status":"passed",)"
      R"("checks":[{"kind":"expected_text","expected":"Posted","passed":true}]}}})");
  EXPECT_FALSE(check_submit_form_readback("browser.submit_form", input, good));
  auto signal = build_completion_signal("browser.submit_form", input, good, "inv-1");
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->at("status").as_string(), "confirmed");
  // The evidence reference is built from the invocation id passed in, which ties the signal to
  // that receipt.
  EXPECT_EQ(signal->at("evidenceRefs").at(0).as_string(), "browser_action_receipt:inv-1");
  EXPECT_FALSE(external_effect_gate(input, signal));

  const bj::value failed = extension_json(
      R"({"capabilityId":"browser.submit_form","receipt":{"externalEffect":true,)"
      R"("externalEffectKind":"publish","postActionVerification":{"status":"failed",)"
      R"("checks":[{"kind":"expected_text","expected":"Posted","passed":false}]}}})");
  // Only the length of the error text is compared, so any rewording that changes its size fails
  // here and the number must be updated with it.
  EXPECT_EQ(check_submit_form_readback("browser.submit_form", input, failed)->size(), 129u);
  auto mismatch = build_completion_signal("browser.submit_form", input, failed, "inv-2");
  EXPECT_EQ(mismatch->at("status").as_string(), "mismatch");
  EXPECT_EQ(external_effect_gate(input, mismatch)->size(), 141u);
  // Without expected checks a form submission never passes.
  EXPECT_TRUE(check_submit_form_readback("browser.submit_form", bj::object{}, good));
  // A handoff_required status is refused for a plain click with an empty input too, so this rule
  // is not limited to form submissions.
  EXPECT_EQ(check_submit_form_readback("browser.click", bj::object{},
                                       extension_json(R"({"status":"handoff_required"})"))
                ->size(),
            135u);
  // An input without an external effect yields no signal, even when the output holds a passing
  // receipt.
  EXPECT_FALSE(build_completion_signal("browser.click", bj::object{}, good, "x"));
}

// Covers scaling and the difference between a bad picture, a missing picture and no capture
// request.
TEST_F(ExtensionProviderTest, ExtensionScreenshotsAreScaledIntoTheArtifact) {
  make_capture_artifact("live-x");
  const bj::value input = extension_json(R"({"captureArtifactId":"live-x"})");
  // The width of 4000 is brought down to 1600, a factor of 0.4, so the height goes from 1000 to
  // 400. The PNG is stored as JPEG. Here the data URL sits inside a screenshot object; the next
  // call puts it at the top level.
  auto capture = persist_extension_capture(
      route("browser.screenshot"), input,
      bj::object{{"screenshot", bj::object{{"dataUrl", png_data_url(4000, 1000)}}}});
  ASSERT_TRUE(capture) << capture.error().text();
  ASSERT_TRUE(*capture);
  EXPECT_EQ((*capture)->at("width").to_number<int>(), 1600);
  EXPECT_EQ((*capture)->at("height").to_number<int>(), 400);
  EXPECT_EQ((*capture)->at("mimeType").as_string(), "image/jpeg");

  EXPECT_EQ(persist_extension_capture(route("browser.screenshot"), input,
                                      bj::object{{"dataUrl", "data:image/webp;base64,AAAA"}})
                .error()
                .text(),
            "browser_capture_image_invalid");
  EXPECT_EQ(
      persist_extension_capture(route("browser.screenshot"), input, bj::object{}).error().text(),
      "browser_capture_image_missing");
  // Without a captureArtifactId no capture was asked for. That is a success holding an empty
  // optional, so the missing picture is not an error here.
  auto none = persist_extension_capture(route("browser.screenshot"), bj::object{}, bj::object{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The bytes decide the picture's format: a WebP sent under a PNG or JPEG data URL is kept.
TEST_F(ExtensionProviderTest, ExtensionScreenshotsAreReadByTheirBytes) {
  make_capture_artifact("live-w");
  const bj::value input = extension_json(R"({"captureArtifactId":"live-w"})");
  // The same WebP bytes are sent under both labels into the same artifact, so equal results show
  // that the label has no influence.
  for (const std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,"}) {
    SCOPED_TRACE(prefix);
    const std::string data_url = std::string(prefix) + base64_encode(nuvra::testing::webp_bytes());
    auto capture = persist_extension_capture(route("browser.screenshot"), input,
                                             bj::object{{"dataUrl", data_url}});
    ASSERT_TRUE(capture) << capture.error().text();
    ASSERT_TRUE(*capture);
    EXPECT_EQ((*capture)->at("width").to_number<int>(), 5);
    EXPECT_EQ((*capture)->at("height").to_number<int>(), 4);
    EXPECT_EQ((*capture)->at("mimeType").as_string(), "image/jpeg");
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
