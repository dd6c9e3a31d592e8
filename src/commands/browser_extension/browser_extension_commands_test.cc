// The settings and domain commands through the real command table: exact texts as cases, and
// grants made and revoked by the commands as the bridge state keeps them.
#include "commands/browser_extension/browser_extension_commands.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_capture/capture_permission.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/domain_grants.h"
#include "domain/browser_extension/offline_package.h"
#include "domain/browser_extension/page_snapshots.h"
#include "platform/shell_open.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace bx = domain::browser_extension;

// Calls the commands by name with JSON text and checks the answers together with what they leave
// behind in the bridge state, the capture state, the run files or the package folder. The case
// files hold single exact exchanges, while the tests written out here cover sequences in which one
// call depends on an earlier one. This fixture prepares the database connection that capture
// grants need. CaptureRequestTest builds on it and writes the two state files behind a pending
// request, whereas the offline package tests use the plain command fixture and a made-up resource
// directory.
class BrowserExtensionCommandsTest : public testing::CommandTest {
 protected:
  // The migrations are registered before the database is opened, because the insert needs their
  // table. A failed assertion here is fatal, so the test body does not run on a half-prepared
  // database.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The built-in browser connection that capture grants hang on.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, created_at, updated_at) VALUES "
        "('app:browser_automation', 'browser_automation', 'app', 'builtin', 'Browser', "
        "'configured', 'none', '[\"browser.capture.library\"]', 't', 't')"));
  }
};

TEST_F(BrowserExtensionCommandsTest, Cases) {
  run_cases(fs::path(NUVRA_BROWSER_EXTENSION_TESTDATA) / "browser_extension.cases");
}

TEST_F(BrowserExtensionCommandsTest, AllowedDomainsAreGrantedPerCategoryAndRevokedByDomain) {
  auto all = call("add_browser_extension_allowed_domain", R"({"domain":"Shop.com"})");
  ASSERT_TRUE(all.ok) << all.error();
  auto grants = json::parse(all.json);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->as_array().size(), 6u);
  // The list has a fixed category order that the test relies on: external_effect is last at index
  // 5, and current_page_read is at index 1, where its id is compared below.
  EXPECT_EQ(grants->as_array()[5].at("permissionCategory"), "external_effect");

  auto one = call("add_browser_extension_allowed_domain",
                  R"({"domain":"https://shop.com/x","permissionCategory":"current_page_read"})");
  ASSERT_TRUE(one.ok) << one.error();
  auto refreshed = json::parse(one.json);
  // The same domain and category again is the grant already there.
  EXPECT_EQ(refreshed->as_array().at(0).at("id"), grants->as_array()[1].at("id"));
  // Six grants from the first call plus the fixed one make seven; a duplicate from the second call
  // would make eight.
  EXPECT_EQ(bx::load_extension_bridge_state().grants.size(), 7u);  // and the fixed grant

  auto revoked = call("revoke_browser_extension_allowed_domain",
                      R"({"domain":"WWW.SHOP.COM","permissionCategory":"file_transfer"})");
  ASSERT_TRUE(revoked.ok) << revoked.error();
  auto list = json::parse(revoked.json);
  // Only the file_transfer grant comes back, and it carries its revocation time instead of
  // disappearing from the answer.
  ASSERT_EQ(list->as_array().size(), 1u);
  EXPECT_TRUE(list->as_array()[0].at("revokedAt").is_string());
  // The current_domain_read grant still covers the revoked category.
  EXPECT_TRUE(bx::find_domain_grant_for_url("https://shop.com/", "file_transfer"));
  auto rest = call("revoke_browser_extension_allowed_domain", R"({"domain":"shop.com"})");
  ASSERT_TRUE(rest.ok);
  // Six grants less the one already revoked leave five, so a grant revoked earlier is not reported
  // again.
  EXPECT_EQ(json::parse(rest.json)->as_array().size(), 5u);
  EXPECT_FALSE(bx::find_domain_grant_for_url("https://shop.com/", "current_page_read"));
}

TEST_F(BrowserExtensionCommandsTest, RunsAreListedNewestFirstAndTheLatestIsReadFromItsFile) {
  // With no run files yet, the list is an empty array and the latest run is null; neither command
  // fails.
  EXPECT_EQ(call("list_browser_extension_runs").json, "[]");
  EXPECT_EQ(call("get_latest_browser_extension_run").json, "null");
  // One run more than the command's limit of 20, so the oldest, bxr:0, must drop out and bxr:1
  // ends the list.
  for (int i = 0; i < 21; ++i) {
    bx::BrowserCapabilityRunRecord run;
    run.run_id = "bxr:" + std::to_string(i);
    run.capability_id = "browser.page.read";
    // The leading zero keeps the seconds at two digits: run 9 gives "00:00:09" and run 10 gives
    // "00:00:10", so the text order equals the time order.
    run.started_at =
        "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
    testing::write_file(bx::extension_run_file_path(run.run_id), to_json_text(run));
  }
  // A file that does not parse must neither fail the listing nor take one of the 20 places.
  testing::write_file(bx::extension_run_file_path("broken"), "{oops");
  auto listed = json::parse(call("list_browser_extension_runs").json);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->as_array().size(), 20u);
  EXPECT_EQ(listed->as_array().front().at("runId"), "bxr:20");
  EXPECT_EQ(listed->as_array().back().at("runId"), "bxr:1");

  // The state names the latest run; a deleted run file answers null.
  ASSERT_TRUE(bx::with_extension_state_lock([](bx::ExtensionBridgeState& s) -> Status {
    // bxr:7 is deliberately not the newest run by start time, so getting it back shows that the
    // state's entry decides and not the order of the files.
    bx::BrowserCapabilityRunRecord named;
    named.run_id = "bxr:7";
    s.latest_run = bx::browser_capability_run_summary(named);
    return ok();
  }));
  auto latest = json::parse(call("get_latest_browser_extension_run").json);
  ASSERT_TRUE(latest && latest->is_object());
  EXPECT_EQ(latest->at("runId"), "bxr:7");
  // The state still names bxr:7 after this. Only the file is gone, and the summary in the state
  // must not stand in for it.
  fs::remove(bx::extension_run_file_path("bxr:7"));
  EXPECT_EQ(call("get_latest_browser_extension_run").json, "null");
}

TEST_F(BrowserExtensionCommandsTest, CapturePermissionCases) {
  run_cases(fs::path(NUVRA_BROWSER_EXTENSION_TESTDATA) / "capture_permission.cases");
}

// The extension paired with session "abc" asked `age` ago; its hello verified the pairing.
class CaptureRequestTest : public BrowserExtensionCommandsTest {
 protected:
  // The prefix followed by the SHA-256 of the session id "abc" in hex, built as `next` is built
  // for "xyz" further down. It has to change together with the sessionId written in pair_and_ask.
  static constexpr std::string_view kSubject =
      "paired:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Writes both state files anew, so nothing from an earlier call, such as a dismissal, carries
  // over. Both text parameters are raw JSON fragments that bring their own leading comma: key goes
  // inside verifiedPairing, extra goes at the top level, and an empty string adds nothing.
  void pair_and_ask(std::chrono::seconds age, const std::string& extra = "",
                    const std::string& key = R"(,"browserKey":"key-1")") {
    testing::write_file(
        bx::extension_state_file_path(),
        R"({"schemaVersion":1,"extensionInstalled":true,"grants":[],"snapshotCount":0,"paired":true,"sessionId":"abc","currentBrowserFamily":"edge"})");
    // Uses the replaceable clock, so with a stopped clock the age is exact. A negative age puts
    // the ask in the future.
    const std::string asked = format_rfc3339(now() - age);
    testing::write_file(
        data_dir() / "state" / "extension" / "capture_state.json",
        R"({"verifiedPairing":{"generation":")" + std::string(kSubject) +
            R"(","extensionId":"jogpnhpnadmfncgfniphjkaniahihbpl","verifiedAt":"2026-12-01T10:00:01Z")" +
            key + R"(},"ask":{"generation":")" + std::string(kSubject) + R"(","askedAt":")" +
            asked + "\"}" + extra + "}");
  }
  std::string pending() { return call("browser_capture_pending_request").json; }
  // The answer is compared as text, so the key order here must match the command's output. The
  // family is fixed to "edge", the value pair_and_ask writes.
  std::string request(bool replaces, bool remembers) {
    return R"({"requestId":")" + std::string(kSubject) +
           R"(","browserFamily":"edge","replacesOtherBrowser":)" + (replaces ? "true" : "false") +
           R"(,"willRemember":)" + (remembers ? "true" : "false") + "}";
  }
};

// The table varies the age, the dismissal and the keys one at a time; the steps after it check
// dismissal by command and a change of pairing.
TEST_F(CaptureRequestTest, AnAskWaitsAMinuteUnlessDismissedOrGranted) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    std::string extra;
    std::string expected;
    // Defaults to a pairing with a key, so only the cases about a missing or null key need to give
    // the fifth value.
    std::string key = R"(,"browserKey":"key-1")";
  };
  const std::string remembered =
      R"(,"rememberedBrowser":{"extensionId":"jogpnhpnadmfncgfniphjkaniahihbpl","rememberedAt":"2026-12-01T10:00:02Z","publicKey":"key-1"})";
  // The limit lies between 59 seconds, still pending, and 60 seconds, gone. An ask dated 30
  // seconds ahead also stays pending, so a clock that was set back does not hide it.
  const std::vector<Case> cases = {
      {"fresh", std::chrono::seconds(5), "", request(false, true)},
      {"just under a minute", std::chrono::seconds(58), "", request(false, true)},
      {"59 seconds old", std::chrono::seconds(59), "", request(false, true)},
      {"a minute old", std::chrono::seconds(60), "", "null"},
      {"stamped in the future", std::chrono::seconds(-30), "", request(false, true)},
      {"dismissed", std::chrono::seconds(5),
       R"(,"declinedGeneration":")" + std::string(kSubject) + "\"", "null"},
      {"an older dismissal", std::chrono::seconds(5), R"(,"declinedGeneration":"paired:00")",
       request(false, true)},
      // The verified pairing's key decides, not what was remembered before.
      {"remembered browser", std::chrono::seconds(5), remembered, request(false, true)},
      {"another key remembered", std::chrono::seconds(5),
       R"(,"rememberedBrowser":{"extensionId":"jogpnhpnadmfncgfniphjkaniahihbpl","rememberedAt":"2026-12-01T10:00:02Z","publicKey":"key-2"})",
       request(false, true)},
      {"a pairing without its key", std::chrono::seconds(5), remembered, request(false, false), ""},
      {"a null key", std::chrono::seconds(5), "", request(false, false), R"(,"browserKey":null)"},
  };
  // A stopped clock: the ask's age is exactly the case's.
  ManualClock clock(std::chrono::system_clock::now());
  // Declared after the clock it refers to, so it is destroyed first. It stays in force to the end
  // of the test, which keeps the later asks at exactly one second old.
  ScopedClockForTesting scoped(clock);
  for (const auto& c : cases) {
    pair_and_ask(c.age, c.extra, c.key);
    EXPECT_EQ(pending(), c.expected) << c.name;
  }
  // Dismissing through the command hides it; another pairing's ask is not this one's.
  pair_and_ask(std::chrono::seconds(1));
  // The generation serves as the request id, so the dismissal belongs to this pairing and not to
  // one moment of asking.
  ASSERT_TRUE(call("browser_capture_permission_dismiss",
                   R"({"requestId":")" + std::string(kSubject) + "\"}")
                  .ok);
  EXPECT_EQ(pending(), "null");
  pair_and_ask(std::chrono::seconds(1));
  // Only the bridge state moves to session "xyz"; the capture state still holds the ask of "abc".
  // The pair_and_ask call just before wiped the dismissal, so the null below comes from the
  // mismatch of pairings alone.
  testing::write_file(
      bx::extension_state_file_path(),
      R"({"schemaVersion":1,"extensionInstalled":true,"grants":[],"snapshotCount":0,"paired":true,"sessionId":"xyz"})");
  EXPECT_EQ(pending(), "null");
  // The new pairing's own ask is a request again, the old dismissal notwithstanding.
  const std::string next = "paired:" + sha256_hex_of_bytes("xyz");
  // There is no verifiedPairing here and the bridge state names no browser family, which is why
  // the expected request has willRemember false and browserFamily null.
  testing::write_file(data_dir() / "state" / "extension" / "capture_state.json",
                      R"({"ask":{"generation":")" + next + R"(","askedAt":")" +
                          format_rfc3339(now()) + R"("},"declinedGeneration":")" +
                          std::string(kSubject) + "\"}");
  EXPECT_EQ(pending(), R"({"requestId":")" + next +
                           R"(","browserFamily":null,"replacesOtherBrowser":false,)"
                           R"("willRemember":false})");
}

// Sets up a grant for one session, switches to session "abc", and checks that confirming moves the
// grant over and that revoking ends it.
TEST_F(CaptureRequestTest, ConfirmingReplacesTheOtherBrowserAndIsRemembered) {
  // Another browser (session "other") holds the grant.
  testing::write_file(
      bx::extension_state_file_path(),
      R"({"schemaVersion":1,"extensionInstalled":true,"grants":[],"snapshotCount":0,"paired":true,"sessionId":"other"})");
  // The generation is computed from the bridge state, so that file has to be written first;
  // dereferencing the result relies on the pairing it contains.
  testing::write_file(data_dir() / "state" / "extension" / "capture_state.json",
                      R"({"verifiedPairing":{"generation":")" +
                          *domain::browser_capture::current_capture_generation() +
                          R"(","extensionId":"x","verifiedAt":"2026-12-01T10:00:01Z"}})");
  // Without a request id and without an ask in the file, the confirmation applies to the current
  // pairing.
  ASSERT_TRUE(call("browser_capture_permission_confirm").ok);

  // Both files now describe "abc" while the grant of "other" still stands, so the request must
  // announce that it replaces another browser.
  pair_and_ask(std::chrono::seconds(2));
  EXPECT_EQ(pending(), request(true, true));
  auto confirmed = call("browser_capture_permission_confirm",
                        R"({"requestId":")" + std::string(kSubject) + "\"}");
  ASSERT_TRUE(confirmed.ok) << confirmed.error();
  // The parsed result is a temporary that ends with this statement, so status holds its own object
  // instead of a reference into it.
  auto status = json::parse(confirmed.json)->as_object();
  EXPECT_EQ(status.at("granted"), true);
  EXPECT_EQ(status.at("replacesOtherBrowser"), false) << "the other grant was disabled";
  // The ask is still only seconds old, so it is the grant and not its age that hides it.
  EXPECT_EQ(pending(), "null");
  auto state =
      json::parse(testing::read_file(data_dir() / "state" / "extension" / "capture_state.json"));
  // The remembered key is the browserKey of the verified pairing; nothing was remembered in the
  // file before the confirmation.
  EXPECT_EQ(state->at("rememberedBrowser").at("publicKey"), "key-1");

  auto revoked = call("browser_capture_permission_revoke");
  ASSERT_TRUE(revoked.ok) << revoked.error();
  EXPECT_EQ(json::parse(revoked.json)->at("granted"), false);
  // Asks the domain layer directly, so the revocation is confirmed by the stored grant and not
  // only by the command's answer.
  EXPECT_FALSE(domain::browser_capture::has_active_capture_grant(kSubject));
}

// Each test points NUVRA_RESOURCE_DIR at resources() itself, so the packages that ship() places
// there are the ones the commands can find.
class OfflinePackageCommandsTest : public testing::CommandTest {
 protected:
  // A shipped package of `version` under `folder` of the resource directory.
  void ship(const fs::path& folder, const std::string& version) {
    // The same string is written as the file and hashed for the offline manifest, so the recorded
    // digest matches the file's bytes. Changing one without the other would break that match.
    const std::string manifest = R"({"key":"k","version":")" + version + R"("})";
    testing::write_file(folder / "package" / "manifest.json", manifest);
    testing::write_file(folder / "offline-manifest.json",
                        R"({"version":")" + version + R"(","files":{"manifest.json":")" +
                            sha256_hex_of_bytes(manifest) + R"("}})");
  }
  fs::path resources() { return temp_path() / "app"; }
  // Both versions are JSON fragments: callers pass null bare and a version with its quotes. The
  // path goes through the serializer because backslashes in a Windows path must be escaped.
  std::string status_text(const std::string& bundled, const std::string& installed) {
    return R"({"bundledVersion":)" + bundled + R"(,"installedVersion":)" + installed +
           R"(,"path":)" +
           boost::json::serialize(bj::value(bx::offline_package_folder().string())) + "}";
  }
};

TEST_F(OfflinePackageCommandsTest, InstallStatusAndRemoveAnswerTheStatusRecord) {
  env_.set("NUVRA_RESOURCE_DIR", resources().string());
  // Nothing has been shipped yet, so the install answers its bare error code, and the status below
  // reports null for both versions without failing.
  auto none = call("browser_extension_offline_install");
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error(), "offline_package_unavailable");
  EXPECT_EQ(call("browser_extension_offline_status").json, status_text("null", "null"));

  // Both layouts hold a package: resources/browser-extension is the one shipped.
  ship(resources() / "browser-extension", "0.5.0");
  // The two layouts carry different versions so that the answer tells which one was used: 0.5.0
  // would mean the outer folder had won.
  ship(resources() / "resources" / "browser-extension", "1.2.0");
  auto installed = call("browser_extension_offline_install");
  ASSERT_TRUE(installed.ok) << installed.error();
  EXPECT_EQ(installed.json, status_text(R"("1.2.0")", R"("1.2.0")"));

  // Switches the system to read-only through its mode file. The refusal names the guarded
  // operation, and the manifest must still be there afterwards; deleting the mode file lifts the
  // block for the second removal.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(call("browser_extension_offline_remove").error(),
            "当前处于只读模式，已阻止写操作: browser.extension.offline.remove");
  EXPECT_TRUE(fs::exists(bx::offline_package_folder() / "manifest.json"));
  fs::remove(data_dir() / "state" / "operations" / "system-mode.json");

  auto removed = call("browser_extension_offline_remove");
  ASSERT_TRUE(removed.ok) << removed.error();
  // The bundled version stays at 1.2.0 while the installed one becomes null, so removal affects
  // the installed copy and not the shipped package.
  EXPECT_EQ(removed.json, status_text(R"("1.2.0")", "null"));
  EXPECT_FALSE(fs::exists(bx::offline_package_folder()));
}

// The installed folder is opened for the user; a shell that cannot open it fails the install
// although the copy is in place.
TEST_F(OfflinePackageCommandsTest, TheInstallOpensTheInstalledFolder) {
  env_.set("NUVRA_RESOURCE_DIR", resources().string());
  ship(resources() / "browser-extension", "1.0.0");
  const fs::path opened = platform::shell_sink_dir() / "opened.jsonl";
  // Makes the next shell call fail with code 2. It works once: the second install below succeeds
  // without this file being changed again.
  testing::write_file(platform::shell_sink_dir() / "result-next", "2");
  auto refused = call("browser_extension_offline_install");
  // Taken only after the first install, because this form of canonical throws when the folder does
  // not exist.
  const fs::path installed = fs::canonical(bx::offline_package_folder());
  EXPECT_EQ(refused.error(), "打开文件失败(" + installed.string() + "): ShellExecuteW failed (2)");
  EXPECT_TRUE(fs::exists(installed / "manifest.json"));

  auto done = call("browser_extension_offline_install");
  ASSERT_TRUE(done.ok) << done.error();
  const std::string lines = testing::read_file(opened);
  // The text ends in a newline, so the search starts one character before it. For "a\nb\n" it
  // begins at index 2, finds the newline at 1 and returns "b\n". With a single line nothing is
  // found, and npos plus one wraps to zero, which returns the whole text.
  const std::string last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
  const auto line = bj::parse(last).as_object();
  EXPECT_EQ(line.at("verb"), "open");
  EXPECT_EQ(line.at("path").as_string(), installed.string());
}

// Covers both sides of the rule: without an installed copy nothing may appear, and an older copy
// must be replaced.
TEST_F(OfflinePackageCommandsTest, TheStartUpUpdateOnlyReplacesAnOlderInstalledCopy) {
  env_.set("NUVRA_RESOURCE_DIR", resources().string());
  ship(resources() / "browser-extension", "1.10.0");
  // Nothing installed: the update never makes a first installation.
  ASSERT_TRUE(start_offline_package_update());
  // The absence of a change cannot be polled for, so the background task gets a fixed time in
  // which it could wrongly create the folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(bx::offline_package_folder()));

  // Built outside the resource directory, so 1.10.0 remains the shipped version. The pair is
  // chosen for the comparison: as text "1.9.9" sorts after "1.10.0", so the update happens only if
  // the parts are compared as numbers, 10 above 9.
  ship(temp_path() / "old", "1.9.9");
  ASSERT_TRUE(bx::install_offline_package(temp_path() / "old", bx::offline_package_folder()));
  ASSERT_TRUE(start_offline_package_update());
  // The start call returns before the work on the blocking pool is done, so the installed version
  // is polled instead of read once.
  EXPECT_TRUE(testing::eventually([] {
    return bx::installed_offline_version(bx::offline_package_folder()) ==
           std::optional<std::string>("1.10.0");
  }));
}

}  // namespace
}  // namespace nuvra::commands::browser_extension
