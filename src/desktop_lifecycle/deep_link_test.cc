// Links: the URL rules, the intents they become (pages, hand-off identifiers, captures,
// installs), and the handler's rows with the events and pending intents they leave.
#include "desktop_lifecycle/deep_link.h"

#include <gtest/gtest.h>

#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/deep_link_intents.h"
#include "desktop_lifecycle/deep_link_url.h"
#include "desktop_lifecycle/fake_desktop_shell.h"
#include "desktop_lifecycle/install_links.h"
#include "desktop_lifecycle/lifecycle_lock.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A link that fails
// to parse is reported with its text and the test goes on with an empty URL.
ParsedUrl url_of(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(ParsedUrl{});
}

TEST(DeepLinkUrlTest, SchemeHostAndPathFollowTheUrlRules) {
  struct Case {
    std::string text;
    bool parses;
    std::string scheme;
    std::optional<std::string> host;
    std::string path;
  };
  // The host keeps its case for "nuvra" and is lowercased for "https", which is why "WAKE" stays
  // as written. Empty segments and a trailing slash survive in the path, while "a/.." is resolved
  // away. Without "//" there is no host and the rest is an opaque path. The refused rows are a
  // space in the host, a port with a letter, no scheme, a scheme that starts with a digit, and
  // "https" without a host.
  const std::vector<Case> cases = {
      {"nuvra://wake/main?text=hi", true, "nuvra", "wake", "/main"},
      {"NUVRA://wake/quick", true, "nuvra", "wake", "/quick"},
      {"nuvra://WAKE/quick", true, "nuvra", "WAKE", "/quick"},
      {"nuvra:wake/main", true, "nuvra", std::nullopt, "wake/main"},
      {"nuvra://workspace//settings", true, "nuvra", "workspace", "//settings"},
      {"nuvra://workspace", true, "nuvra", "workspace", ""},
      {"nuvra://workspace/a/../settings", true, "nuvra", "workspace", "/settings"},
      {"nuvra://wake/main/", true, "nuvra", "wake", "/main/"},
      {"  nuvra://wake/main \n", true, "nuvra", "wake", "/main"},
      {"nuvra://wa ke/main", false, "", std::nullopt, ""},
      {"nuvra://wake:80x/main", false, "", std::nullopt, ""},
      {"no scheme here", false, "", std::nullopt, ""},
      {"1nuvra://wake", false, "", std::nullopt, ""},
      {"https://", false, "", std::nullopt, ""},
      {"https://Example.com/x", true, "https", "example.com", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_url(c.text);
    // ASSERT ends the test on a mismatch, so below this point a parsed value exists exactly when
    // the row expects one.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->path, c.path);
  }
}

TEST(DeepLinkUrlTest, QueryValuesAreTheFirstPairDecodedAndTrimmed) {
  // One query holds all the cases: "tab" is blank once decoded, "a" and "text" occur twice, "b" is
  // empty in its first pair, "plus" has a form-encoded space, and "%zz" is no valid escape and
  // stays as it is.
  const ParsedUrl url =
      url_of("nuvra://x/y?tab=%20&text=hello%20there&a=1&a=2&b=&b=v&plus=a+b&bad=%zz&text=later");
  EXPECT_EQ(url_query_value(url, "text"), "hello there");
  EXPECT_EQ(url_query_value(url, "tab"), std::nullopt);
  EXPECT_EQ(url_query_value(url, "a"), "1");
  EXPECT_EQ(url_query_value(url, "b"), std::nullopt) << "the first pair decides";
  EXPECT_EQ(url_query_value(url, "plus"), "a b");
  EXPECT_EQ(url_query_value(url, "bad"), "%zz");
  EXPECT_EQ(url_query_value(url, "missing"), std::nullopt);
  // Names are compared with their case.
  EXPECT_EQ(url_query_value(url, "TEXT"), std::nullopt);
}

TEST(DeepLinkIntentTest, TargetsTabsAndPayloads) {
  struct Case {
    std::string link;
    std::string target;
    std::string json;
  };
  // The whole JSON text is compared, so the order of keys counts: payload keys are expected in
  // alphabetical order although the code inserts "target" first, and absent tab, mode and text are
  // left out instead of written as null. The "a..b" project and the images link without a
  // materialSetId lose the payload but keep the page. "Notes" shows that the page name passes
  // unchecked here and that capture targets are case-sensitive. In the last row the empty first
  // roleId and the slash in sendToken leave handoffId alone.
  const std::vector<Case> cases = {
      {"nuvra://workspace/chat?text=hello", "chat",
       R"({"source":"deep-link","target":"chat","text":"hello","focus":true})"},
      {"nuvra://workspace/settings?tab=%20", "settings",
       R"({"source":"deep-link","target":"workspace","page":"settings","focus":true})"},
      {"nuvra://workspace/settings?tab=a&tab=b", "settings",
       R"({"source":"deep-link","target":"workspace","page":"settings","tab":"a","focus":true})"},
      {"nuvra://workspace/settings?tab=&tab=b", "settings",
       R"({"source":"deep-link","target":"workspace","page":"settings","focus":true})"},
      {"nuvra://workspace/videos?mode=auto-edit-review&planJobId=j1", "videos",
       R"({"source":"deep-link","target":"workspace","page":"videos","mode":"auto-edit-review",)"
       R"("payload":{"mediaStudioHandoff":{"manifestPath":null,"mode":"auto-edit-review",)"
       R"("planJobId":"j1","planPath":null,"target":"video"}},"focus":true})"},
      {"nuvra://workspace/videos?mode=auto-edit-review", "videos",
       R"({"source":"deep-link","target":"workspace","page":"videos","mode":"auto-edit-review",)"
       R"("focus":true})"},
      {"nuvra://workspace/notes?noteId=n-1", "notes",
       R"({"source":"deep-link","target":"workspace","page":"notes","payload":{"captureTarget":)"
       R"({"noteId":"n-1","projectId":null}},"focus":true})"},
      {"nuvra://workspace/notes?noteId=n-1&projectId=p.2", "notes",
       R"({"source":"deep-link","target":"workspace","page":"notes","payload":{"captureTarget":)"
       R"({"noteId":"n-1","projectId":"p.2"}},"focus":true})"},
      {"nuvra://workspace/notes?noteId=n-1&projectId=a..b", "notes",
       R"({"source":"deep-link","target":"workspace","page":"notes","focus":true})"},
      {"nuvra://workspace/images?projectId=p1", "images",
       R"({"source":"deep-link","target":"workspace","page":"images","focus":true})"},
      {"nuvra://workspace/references?referenceId=%20r9%20", "references",
       R"({"source":"deep-link","target":"workspace","page":"references","payload":)"
       R"({"captureTarget":{"referenceId":"r9"}},"focus":true})"},
      {"nuvra://workspace/Notes?noteId=note1", "Notes",
       R"({"source":"deep-link","target":"workspace","page":"Notes","focus":true})"},
      {"nuvra://workspace/personalAgent?handoffId=h:1&roleId=&roleId=r2&sendToken=a/b",
       "personalAgent",
       R"({"source":"deep-link","target":"workspace","page":"personalAgent","payload":)"
       R"({"handoffId":"h:1"},"focus":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_wake_intent(wake_intent_from_deep_link(c.target, url_of(c.link))), c.json)
        << c.link;
  }
}

TEST(DeepLinkIntentTest, HandOffIdentifiersAndCaptureIdsAreChecked) {
  // The two sides of the 128-byte limit.
  const std::string ok128(128, 'a');
  const std::string long129(129, 'a');
  // Three identifiers go in and one comes out: handoffId is one byte too long, sendToken decodes
  // to "a b" with a space, and roleId sits exactly on the limit.
  auto params =
      personal_agent_handoff_params(url_of("nuvra://workspace/personalAgent?handoffId=" + long129 +
                                           "&roleId=" + ok128 + "&sendToken=a%20b"));
  ASSERT_TRUE(params);
  EXPECT_EQ(params->size(), 1u);
  EXPECT_TRUE(params->contains("roleId"));
  // When the sole identifier is bad the result is nothing, the same as for a link that carries
  // none.
  EXPECT_FALSE(
      personal_agent_handoff_params(url_of("nuvra://workspace/personalAgent?sendToken=a/b")));
  EXPECT_FALSE(personal_agent_handoff_params(url_of("nuvra://workspace/personalAgent")));
  // Capture ids have their own limit, 160 characters. A single dot is accepted, since ".." is the
  // sequence that is refused.
  EXPECT_TRUE(is_safe_capture_id(std::string(160, 'x')));
  EXPECT_FALSE(is_safe_capture_id(std::string(161, 'x')));
  EXPECT_TRUE(is_safe_capture_id("."));
  EXPECT_FALSE(is_safe_capture_id("a/b"));
  EXPECT_FALSE(is_safe_capture_id(""));
  EXPECT_TRUE(is_workspace_page("appConnections"));
  // Names must match whole, so a capital letter or a trailing slash is enough to miss.
  EXPECT_FALSE(is_workspace_page("Settings"));
  EXPECT_FALSE(is_workspace_page("settings/"));
}

// The intent of an install link, its refusal, or "not one".
std::string install_outcome(std::string_view link) {
  // Refused and not an install link are kept apart: the first names an install path with bad
  // values, the second some other path.
  InstallLinkOutcome outcome = install_link_intent(url_of(link));
  if (std::holds_alternative<NotAnInstallLink>(outcome)) return "not";
  if (std::holds_alternative<RefusedInstallLink>(outcome)) return "refused";
  // std::get throws if the outcome holds yet another alternative, so a new kind of outcome has to
  // be handled above.
  return serialize_wake_intent(std::get<NuvraWakeIntent>(outcome));
}

TEST(InstallLinkTest, InstallLinksBecomeTheirIntentsOrAreRefused) {
  // 80 + 1 + 79 = 160 characters and 80 + 1 + 80 = 161, the slash included: the longest accepted
  // package id and the first one too long.
  const std::string pack160 = std::string(80, 'a') + "/" + std::string(79, 'b');
  const std::string pack161 = std::string(80, 'a') + "/" + std::string(80, 'b');
  struct Case {
    std::string link;
    std::string outcome;
  };
  // A templateId may not hold a slash, while a packageId may, as long as no segment is empty or
  // "..". The first templateId decides, so a later ".." does no harm. The source "cloud" matches
  // exactly and leads to the login page; "Cloud" is an ordinary install whose source is copied as
  // written. A bad packageId refuses a template link even though a template link without one is
  // accepted with null. A trailing slash, another path or a capital in the host makes it no
  // install link at all.
  const std::vector<Case> cases = {
      {"nuvra://workflow/install?templateId=weekly-report&version=1.2.0",
       R"({"source":"deep-link","target":"workspace","page":"workflows","tab":"library",)"
       R"("mode":"workflow-install","payload":{"workflowInstall":{"itemId":null,)"
       R"("source":"deep_link","templateId":"weekly-report","version":"1.2.0"}},"focus":true})"},
      {"nuvra://workflow/install?templateId=..&version=1", "refused"},
      {"nuvra://workflow/install?templateId=a/b&version=1", "refused"},
      {"nuvra://workflow/install?templateId=%20&version=1", "refused"},
      {"nuvra://workflow/install?templateId=a&templateId=..&version=1",
       R"({"source":"deep-link","target":"workspace","page":"workflows","tab":"library",)"
       R"("mode":"workflow-install","payload":{"workflowInstall":{"itemId":null,)"
       R"("source":"deep_link","templateId":"a","version":"1"}},"focus":true})"},
      {"nuvra://work-pack/install?packageId=acme/sales&version=3&itemId=p1",
       R"({"source":"deep-link","target":"workspace","page":"workflows","tab":"delivery_packs",)"
       R"("mode":"work-pack-install","payload":{"workPackInstall":{"itemId":"p1",)"
       R"("packageId":"acme/sales","source":"deep_link","version":"3"}},"focus":true})"},
      {"nuvra://work-pack/install?packageId=acme//sales&version=3", "refused"},
      {"nuvra://work-pack/install?packageId=acme/../sales&version=3", "refused"},
      {"nuvra://work-pack/install?packageId=" + pack161 + "&version=3", "refused"},
      {"nuvra://work-pack/install?packageId=acme&version=3&source=cloud",
       R"({"source":"deep-link","target":"workspace","page":"settings","tab":"cloud",)"
       R"("mode":"hub-work-pack-login-required","payload":{"hubInstallLoginRequired":{"reason":)"
       R"("Nuvra Cloud login is required to download or install Hub Work Packs",)"
       R"("workPackInstall":{"itemId":null,"packageId":"acme","source":"cloud","version":"3"}}},)"
       R"("focus":true})"},
      {"nuvra://work-pack/install?packageId=acme&version=3&source=Cloud",
       R"({"source":"deep-link","target":"workspace","page":"workflows","tab":"delivery_packs",)"
       R"("mode":"work-pack-install","payload":{"workPackInstall":{"itemId":null,)"
       R"("packageId":"acme","source":"Cloud","version":"3"}},"focus":true})"},
      {"nuvra://team-template/install?itemId=t1&version=2",
       R"({"source":"deep-link","target":"workspace","page":"personalAgent",)"
       R"("mode":"hub-template-install","payload":{"hubTemplateInstall":{"itemId":"t1",)"
       R"("kind":"team_template","packageId":null,"version":"2"}},"focus":true})"},
      {"nuvra://assistant-template/install?itemId=t1&version=2&packageId=a//b", "refused"},
      {"nuvra://workflow/install/", "not"},
      {"nuvra://workflow/setup", "not"},
      {"nuvra://Workflow/install", "not"},
  };
  for (const Case& c : cases) EXPECT_EQ(install_outcome(c.link), c.outcome) << c.link;
  // Checks just that the link is not refused; with the 161-character row above this fixes the
  // limit at 160.
  EXPECT_NE(install_outcome("nuvra://work-pack/install?packageId=" + pack160 + "&version=3"),
            "refused");
}

TEST(InstallLinkTest, HubLoginNeedsAnAccountKeyAndADeviceToken) {
  // With nothing filled in, the login error is the one returned, ahead of the device error. A key
  // or token made of spaces counts as missing.
  EXPECT_EQ(hub_login_required_error({}), std::string(kHubLoginRequired));
  EXPECT_EQ(hub_login_required_error({true, " ", "t"}), std::string(kHubLoginRequired));
  EXPECT_EQ(hub_login_required_error({true, "k", " "}), std::string(kHubDeviceRequired));
  EXPECT_EQ(hub_login_required_error({true, "k", "t"}), std::nullopt);
}

// The handler as the second launch and the launch URLs use it: its outcome, the wakes it
// queues (as events) and the sign-in callback event.
class DeepLinkHandlerTest : public testing::TestEnvironment {
 protected:
  // The base class is set up first because env_ comes from it. The pending wake intent lives
  // outside this fixture, so one left behind by an earlier test is taken and dropped before the
  // first link.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:1");
    (void)take_pending_wake_intent();
    // The window and the shell are in place before a test handles its first link. The fake is
    // registered under DesktopShell, so a lookup by that type finds it.
    shell_->add_window("main");
    app_->states().manage<DesktopShell>(shell_);
  }

  // Waits until every queued wake has run.
  void settle() {
    (void)wake_lock().run_wait("settle", [] {});
  }

  // Returns payloads in the order the events were recorded. The record is not cleared between
  // links, so a test that loops over rows notes the count beforehand and looks at what came after.
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) {
      if (e.event == name) out.push_back(e.payload_json);
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so recorded events and windows do not carry
  // over between tests.
  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
  std::shared_ptr<FakeDesktopShell> shell_ = std::make_shared<FakeDesktopShell>();
};

TEST_F(DeepLinkHandlerTest, TheRowsInTheirOrder) {
  struct Case {
    std::string link;
    DeepLinkOutcome outcome;
    std::vector<std::string> wakes;
  };
  // The scheme is accepted in capitals because parsing lowercases it; host and path are matched as
  // written, so "WAKE", "Main" and "main/" are ignored. "workspace//settings" still opens the
  // settings page despite its extra slash. A refused install link is ignored without a wake, a
  // notice link is handled without one, and a sign-in callback both reports kCallback and wakes
  // the cloud tab of the settings.
  const std::vector<Case> cases = {
      {"nuvra://wake/main?text=hello%20there",
       DeepLinkOutcome::kHandled,
       {R"({"source":"deep-link","target":"main","text":"hello there","focus":true})"}},
      {"nuvra://wake/main/", DeepLinkOutcome::kIgnored, {}},
      {"nuvra://wake/Main", DeepLinkOutcome::kIgnored, {}},
      {"NUVRA://wake/quick",
       DeepLinkOutcome::kHandled,
       {R"({"source":"deep-link","target":"quick-entry","focus":true})"}},
      {"nuvra://WAKE/quick", DeepLinkOutcome::kIgnored, {}},
      {"nuvra:wake/main", DeepLinkOutcome::kIgnored, {}},
      {"https://example.com", DeepLinkOutcome::kIgnored, {}},
      {"not a url", DeepLinkOutcome::kIgnored, {}},
      {"nuvra://workspace/", DeepLinkOutcome::kIgnored, {}},
      {"nuvra://workspace", DeepLinkOutcome::kIgnored, {}},
      {"nuvra://workspace/Settings", DeepLinkOutcome::kIgnored, {}},
      {"nuvra://workspace//settings",
       DeepLinkOutcome::kHandled,
       {R"({"source":"deep-link","target":"workspace","page":"settings","focus":true})"}},
      {"nuvra://workspace/chat",
       DeepLinkOutcome::kHandled,
       {R"({"source":"deep-link","target":"chat","focus":true})"}},
      {"nuvra://workflow/install?templateId=..&version=1", DeepLinkOutcome::kIgnored, {}},
      {"nuvra://notice//abc", DeepLinkOutcome::kHandled, {}},
      {"nuvra://auth/callback?code=c1&state=s1",
       DeepLinkOutcome::kCallback,
       {R"({"source":"deep-link","target":"workspace","page":"settings","tab":"cloud","focus":true})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Events of earlier rows are still in the record; this count marks where the current row
    // begins.
    const auto before = events_named(kWakeRequestedEvent).size();
    EXPECT_EQ(handle_deep_link(app_, c.link), c.outcome);
    // Wakes are queued, so the events may not be there until the queue has drained. Without this a
    // row could miss its wake and the next row would see it.
    settle();
    auto wakes = events_named(kWakeRequestedEvent);
    // Drops the first "before" entries, which leaves the wakes of this link alone. The cast is
    // there because iterator offsets are signed.
    wakes.erase(wakes.begin(), wakes.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(wakes, c.wakes);
  }
}

TEST_F(DeepLinkHandlerTest, TheSignInCodeNeverReachesTheLog) {
  // The sink has to exist before the link is handled, or the lines would not be captured.
  log::CaptureSink capture("info");
  EXPECT_EQ(handle_deep_link(app_, "nuvra://auth/callback?code=secret-one-time&state=s"),
            DeepLinkOutcome::kCallback);
  settle();
  // Guards against passing on an empty log: a missing code proves nothing unless the line about
  // the received URL was captured too.
  bool received = false;
  for (const auto& r : capture.records()) {
    // Each captured record is searched, including those written while the queued wake ran, because
    // settle comes first.
    EXPECT_EQ(r.message.find("secret-one-time"), std::string::npos) << r.message;
    // The prefix stops right after "code=", so the test does not depend on what is logged in place
    // of the value.
    received =
        received || r.message.starts_with("[DeepLink] received URL: nuvra://auth/callback?code=");
  }
  EXPECT_TRUE(received);
}

TEST_F(DeepLinkHandlerTest, TheSignInCallbackCarriesTheFirstCodeAndAStateOrNull) {
  struct Case {
    std::string link;
    std::vector<std::string> payloads;
  };
  // A blank state becomes null and the event is still sent. A blank code sends no event, and an
  // empty first code is not replaced by the second one. The outcome is kCallback in all four rows.
  const std::vector<Case> cases = {
      {"nuvra://auth/callback?code=c1&state=s1", {R"({"code":"c1","state":"s1"})"}},
      {"nuvra://auth/callback?code=c1&state=%20", {R"({"code":"c1","state":null})"}},
      {"nuvra://auth/callback?code=%20", {}},
      {"nuvra://auth/callback?code=&code=c2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto before = events_named(kDeviceAuthCallbackEvent).size();
    EXPECT_EQ(handle_deep_link(app_, c.link), DeepLinkOutcome::kCallback);
    // Read without settling: the callback event is expected to be out by the time handle_deep_link
    // returns, unlike the wakes, which are queued.
    auto callbacks = events_named(kDeviceAuthCallbackEvent);
    callbacks.erase(callbacks.begin(), callbacks.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(callbacks, c.payloads);
  }
  settle();
  // The total over all rows, so even the two links without a usable code must have left one wake
  // each.
  EXPECT_EQ(events_named(kWakeRequestedEvent).size(), cases.size()) << "each wakes the cloud tab";
}

TEST_F(DeepLinkHandlerTest, WakesRunOneAtATimeInArrivalOrderAndOnlyTheLastIsPending) {
  // No waiting between links, so wakes can pile up in the queue and a change of order or a lost
  // one would show.
  for (int i = 0; i < 40; ++i) {
    handle_deep_link(app_, "nuvra://wake/main?text=" + std::to_string(i));
  }
  settle();
  const auto wakes = events_named(kWakeRequestedEvent);
  ASSERT_EQ(wakes.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    // The text is the loop index, so wake i must come from link i.
    EXPECT_EQ(wakes[static_cast<std::size_t>(i)],
              R"({"source":"deep-link","target":"main","text":")" + std::to_string(i) +
                  R"(","focus":true})");
  }
  // The pending intent is a single slot: each wake replaces the one before, so after 0 to 39 the
  // text "39" remains.
  auto pending = take_pending_wake_intent();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->text, "39");
  // Taking the intent empties the slot, so it is delivered once.
  EXPECT_FALSE(take_pending_wake_intent());
}

TEST_F(DeepLinkHandlerTest, AWakeIntentReadFromJsonNeedsSourceTargetAndFocus) {
  // Also a round trip: reading this text and writing it again gives the same text, with "focus"
  // written out even when it is false.
  auto full =
      from_json_text<NuvraWakeIntent>(R"({"source":"companion","target":"chat","focus":false})");
  ASSERT_TRUE(full);
  EXPECT_EQ(serialize_wake_intent(*full),
            R"({"source":"companion","target":"chat","focus":false})");
  // A missing focus makes the read fail; it is not taken as false.
  EXPECT_FALSE(from_json_text<NuvraWakeIntent>(R"({"source":"companion","target":"chat"})"));
  // Here all the required keys are present and the unknown source alone makes the read fail.
  EXPECT_FALSE(
      from_json_text<NuvraWakeIntent>(R"({"source":"elsewhere","target":"chat","focus":true})"));
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
