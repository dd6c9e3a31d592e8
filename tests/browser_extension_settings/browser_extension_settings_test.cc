// The extension's settings, domain, store probe, browser quit and audit log commands answered by
// the desktop's outside channel, and the desktop and tavrel changing the one bridge state file.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/loopback_client.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace bx = domain::browser_extension;

// Runs the desktop against a data folder the test controls and checks both sides of each command:
// the answer on the channel and the files left behind. Tests write state files before the start or
// while the desktop runs, send commands with ok() or refused(), then read the result back, partly
// through the bridge state parser the program itself uses. Whatever goes through the environment,
// such as the store address or the resource folder, is set before start_desktop(). Only the
// concurrency test also starts tavrel, which then changes the same state file.
class BrowserExtensionSettingsTest : public testing::DesktopChannelTest {
 protected:
  BrowserExtensionSettingsTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void TearDown() override {
    // The id stays -1 in the tests that never start tavrel. Without the guard kill() would take -1
    // as every process this user may signal.
    if (tavrel_ > 0) {
      ::kill(tavrel_, SIGKILL);
      (void)testing::wait_exit_code(tavrel_);
    }
    DesktopChannelTest::TearDown();
  }

  // tavrel on a free loopback port with a pairing token; its port.
  int start_tavrel() {
    // Port 0 leaves the choice of a free port to the system; the loop below learns it from the
    // log.
    env_.set("TAVREL_BIND", "127.0.0.1:0");
    env_.set("TAVREL_EXTENSION_PAIRING_TOKEN", "pair-secret");
    const fs::path log = temp_path() / "tavrel.log";
    tavrel_ = testing::spawn_program_logged(NUVRA_TAVREL_PATH, {}, log.string());
    // 2000 looks with a 10 ms sleep after each allow at least 20 seconds for the start.
    for (int i = 0; i < 2000; ++i) {
      const std::string text = testing::read_file(log);
      const auto at = text.find("listening on http://");
      if (at != std::string::npos) {
        // The searched text is 20 characters long, so at + 20 is where the host begins. An address
        // with no space or newline after it may be half written, so the loop then looks again.
        const auto space = text.find_first_of(" \n", at + 20);
        if (space != std::string::npos) {
          const auto colon = text.rfind(':', space);
          return std::stoi(text.substr(colon + 1, space - colon - 1));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL cannot be used in a function that returns a value. The failure is recorded here, and
    // the caller's check on the returned 0 ends the test.
    ADD_FAILURE() << "tavrel did not listen: " << testing::read_file(log);
    return 0;
  }

  // One extension request to tavrel; the answer's body.
  static bj::value extension_post(int port, std::string_view path, std::string_view body,
                                  std::string_view bearer = "") {
    // The request carries an extension's Origin, as one sent by the browser would.
    std::string headers = "Origin: chrome-extension://abc\r\n";
    // Pairing sends no bearer, since the session id used as one is only known from its answer.
    if (!bearer.empty()) headers += fmt::format("Authorization: Bearer {}\r\n", bearer);
    const std::string request =
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", path,
                    headers, body.size(), body);
    const int fd = testing::connect_loopback(port);
    // A null value stands for every kind of missing answer here: no connection, no end of the
    // headers, or a body that is not JSON. Callers test is_object() before reading a key.
    if (fd < 0) return nullptr;
    testing::send_all(fd, request);
    const std::string answer = testing::receive_until_closed(fd, std::chrono::seconds(20)).bytes;
    ::close(fd);
    // The body starts four characters after the blank line's CRLF CRLF. The HTTP status is not
    // looked at, so a refusal with a JSON body comes back as that body.
    const auto split = answer.find("\r\n\r\n");
    if (split == std::string::npos) return nullptr;
    auto parsed = json::parse(answer.substr(split + 4));
    return parsed ? *parsed : bj::value(nullptr);
  }

  // Read from disk on each call, past the channel, so it shows what another program would find at
  // that moment.
  std::string state_text() const {
    return testing::read_file(data_dir() / "state" / "extension" / "state.json");
  }

  pid_t tavrel_ = -1;
};

TEST_F(BrowserExtensionSettingsTest, StoreProbeAuditLinesAndBrowserQuitAnswerOnTheChannel) {
  // A closed loopback port stands for an unreachable store.
  testing::LoopbackListener closed(testing::LoopbackListener::Family::kIpv4, false);
  // Set before the start so that the desktop has the address from the beginning.
  env_.set("NUVRA_BROWSER_EXTENSION_STORE_URL", fmt::format("http://127.0.0.1:{}/", closed.port()));
  start_desktop();
  // A fatal failure inside start_desktop() only returns from that function; without this check the
  // test would go on with no desktop to talk to.
  ASSERT_FALSE(HasFatalFailure());
  // A store that cannot be reached is an ordinary answer of false, not a refused command.
  EXPECT_EQ(ok("browser_extension_store_reachable", bj::object{}), bj::value(false));
  EXPECT_EQ(ok("assistant_browser_quit", bj::object{}), bj::value(nullptr));
  // A policy save writes one audit line; the log answers the newest lines of any category.
  ASSERT_TRUE(ok("save_assistant_control_policy",
                 bj::object{{"policy", bj::object{{"mode", "plan"},
                                                  {"allowTerminal", false},
                                                  {"allowFileRead", true},
                                                  {"allowFileWrite", false},
                                                  {"requireConfirmation", true}}}})
                  .is_string());
  // A limit of 0 does not ask for an empty list: the one line the policy save wrote still comes
  // back.
  const bj::value lines = ok("get_assistant_audit_logs", bj::object{{"limit", 0}});
  ASSERT_TRUE(lines.is_array()) << bj::serialize(lines);
  // Exactly one line also shows that the store probe and the browser quit before it left none in
  // this log.
  ASSERT_EQ(lines.as_array().size(), 1u);
  EXPECT_NE(lines.at(0).at("line").as_string().find("[assistant.policy.save]"), std::string::npos);
  // The compared beginning is 61 characters long, up to and including the colon and space. What
  // follows describes the type error and is left open. If the command or argument name changes,
  // the length has to change with it.
  EXPECT_EQ(refused("get_assistant_audit_logs", bj::object{{"limit", "ten"}}).substr(0, 61),
            "invalid args `limit` for command `get_assistant_audit_logs`: ");
}

// The commands run in sequence on one state, so later expectations depend on what earlier commands
// stored. The file is parsed at the end to check that the answers were also written.
TEST_F(BrowserExtensionSettingsTest, SettingsAndDomainsAnswerOnTheChannel) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(
      ok("add_browser_extension_blocked_domain", bj::object{{"domain", "https://WWW.B.com/x"}}),
      (bj::array{"b.com"}));
  // The list comes back sorted, not in the order of adding: a.com was added second and stands
  // first.
  EXPECT_EQ(ok("add_browser_extension_blocked_domain", bj::object{{"domain", "a.com"}}),
            (bj::array{"a.com", "b.com"}));
  EXPECT_EQ(refused("add_browser_extension_blocked_domain", bj::object{{"domain", "nuvra.app"}}),
            "fixed_domain: nuvra.app is always allowed and cannot be changed");
  // A wildcard prefix is dropped too, and the download list is kept apart from the general one.
  EXPECT_EQ(ok("add_browser_extension_download_blocked_domain", bj::object{{"domain", "*.dl.org"}}),
            (bj::array{"dl.org"}));
  bj::value settings = ok(
      "update_browser_extension_desktop_settings",
      bj::object{{"settings",
                  bj::object{{"uploadPolicy", "BLOCK"}, {"blockedDomains", bj::array{"c.com"}}}}});
  EXPECT_EQ(settings.at("uploadPolicy"), "block");
  EXPECT_EQ(settings.at("blockedDomains"), (bj::array{"c.com"}));
  // The update replaces the settings as a whole. dl.org was stored a moment ago, but the new
  // settings do not name the download list, so it falls back to empty; a.com and b.com gave way to
  // c.com in the same way.
  EXPECT_EQ(settings.at("downloadBlockedDomains"), bj::array());
  // A value of another type is normalised; a key given twice counts once, with its last value.
  settings = ok_text("update_browser_extension_desktop_settings",
                     R"({"settings":{"uploadPolicy":7,"blockedDomains":[],)"
                     R"("uploadPolicy":"Block","blockedDomains":["c.com"]}})");
  // The request goes out as raw text because a bj::object cannot hold one key twice. The last
  // values, "Block" and c.com, win over 7 and the empty list, and the policy is put in lower case.
  EXPECT_EQ(settings.at("uploadPolicy"), "block");
  EXPECT_EQ(settings.at("blockedDomains"), (bj::array{"c.com"}));
  settings = ok_text("update_browser_extension_desktop_settings",
                     R"({"settings":[1,[],"block",null],"settings":)"
                     R"({"blockedDomains":["d.com"],"blockedDomains":["c.com"]}})");
  // The later "settings" object replaces the earlier array entirely. The "block" inside that array
  // leaves no trace, and the policy, unnamed in the object, takes its default of handoff.
  EXPECT_EQ(settings.at("uploadPolicy"), "handoff");
  EXPECT_EQ(settings.at("blockedDomains"), (bj::array{"c.com"}));

  bj::value grants =
      ok("add_browser_extension_allowed_domain",
         bj::object{{"domain", "shop.com"}, {"permissionCategory", "file_transfer"}});
  ASSERT_EQ(grants.as_array().size(), 1u);
  // Kept to show below that revoking changes this very grant and does not create another.
  const std::string id(grants.as_array()[0].at("id").as_string());
  EXPECT_TRUE(id.starts_with("ruv-"));
  // The grant is found by domain whatever the case, so SHOP.COM reaches shop.com. It stays in the
  // answered list with its id, because a revocation marks the record and does not delete it.
  bj::value revoked =
      ok("revoke_browser_extension_allowed_domain", bj::object{{"domain", "SHOP.COM"}});
  ASSERT_EQ(revoked.as_array().size(), 1u);
  EXPECT_EQ(revoked.as_array()[0].at("id"), bj::value(id));
  // An empty domain counts as none given, so nothing is left to say which grant is meant.
  EXPECT_EQ(refused("revoke_browser_extension_allowed_domain", bj::object{{"domain", ""}}),
            "grantId or domain is required");

  // What the commands stored is what every other program reads.
  auto state = bx::parse_extension_bridge_state(state_text());
  ASSERT_TRUE(state) << state.error().text();
  // Only c.com remains, from the last settings update; the domains added one by one at the start
  // were replaced by it.
  EXPECT_EQ(bx::blocked_domains(*state), std::vector<std::string>{"c.com"});
  ASSERT_EQ(state->grants.size(), 1u);
  // The stored grant carries its revocation time, which is what tells it from an active one.
  EXPECT_TRUE(state->grants[0].revoked_at);
}

// A stored state the settings change rewrites: keys no record names are skipped, and every
// record is written whole in its own key order, whatever the file held.
TEST_F(BrowserExtensionSettingsTest, ASettingsChangeWritesEveryRecordWhole) {
  // Iterating a bj::object follows the order in which its keys were inserted, here the order in
  // the file. Comparing these lists therefore checks the order of the keys as well as their
  // presence.
  const auto keys_of = [](const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.emplace_back(m.key());
    return keys;
  };
  // The top-level keys in the order they must be written. A new field in the state has to be added
  // here at its own place, or the comparison fails for all the cases.
  const std::vector<std::string> state_keys = {"schemaVersion",
                                               "sessionId",
                                               "extensionInstalled",
                                               "extensionVersion",
                                               "currentBrowserFamily",
                                               "paired",
                                               "pairedAt",
                                               "lastHeartbeatAt",
                                               "lastError",
                                               "grants",
                                               "latestSnapshot",
                                               "snapshotCount",
                                               "latestRun",
                                               "runCount",
                                               "tabBindings",
                                               "tabBindingCount",
                                               "browserSessions",
                                               "browserSessionCount",
                                               "browserTargetDescriptor",
                                               "fileTransfers",
                                               "fileTransferCount",
                                               "desktopSettings",
                                               "taskLeaseEpoch",
                                               "taskLeases"};
  const std::vector<std::string> settings_keys = {"approvalPolicy", "historyPolicy",
                                                  "downloadPolicy", "uploadPolicy",
                                                  "blockedDomains", "downloadBlockedDomains"};
  const std::vector<std::string> session_keys = {"browserSessionId",
                                                 "providerSessionId",
                                                 "tabBindingId",
                                                 "browserTabId",
                                                 "url",
                                                 "title",
                                                 "label",
                                                 "organizationId",
                                                 "roleId",
                                                 "flowRunId",
                                                 "status",
                                                 "disposition",
                                                 "chromeTabGroupId",
                                                 "chromeTabGroupTitle",
                                                 "targetDescriptor",
                                                 "handoffStatus",
                                                 "handoffMessage",
                                                 "createdAt",
                                                 "updatedAt",
                                                 "finalizedAt",
                                                 "timeline"};
  const std::vector<std::string> transfer_keys = {
      "fileTransferId",    "direction",   "providerSessionId",
      "browserDownloadId", "url",         "filename",
      "mimeType",          "artifactId",  "status",
      "policyDecision",    "createdAt",   "updatedAt",
      "completedAt",       "metadataJson"};
  // The keys the stored documents of all cases have in common, without the outer braces, so that a
  // case can put its own keys before or after them.
  const std::string required =
      R"("schemaVersion":1,"extensionInstalled":false,"paired":false,"grants":[],)"
      R"("snapshotCount":0)";
  // Each case gives a stored document and a check of its own, run after the checks common to them
  // all. The checks capture the key lists by reference, which works because they run while those
  // lists are in scope.
  const struct {
    const char* name;
    std::string stored;
    std::function<void(const bj::object&)> check;
  } cases[] = {
      {"an unknown top-level key", R"({"zzz":{"b":1},)" + required + "}",
       [&](const bj::object& o) { EXPECT_FALSE(o.contains("zzz")); }},
      {"an unknown key in the settings",
       "{" + required + R"(,"desktopSettings":{"zz":1,"uploadPolicy":"block"}})",
       [&](const bj::object& o) { EXPECT_EQ(keys_of(o.at("desktopSettings")), settings_keys); }},
      {"a minimal session",
       "{" + required +
           R"(,"browserSessions":[{"junk":1,"updatedAt":"u","createdAt":"c",)"
           R"("status":"claimed","url":"https://a.com/","browserTabId":3,)"
           R"("browserSessionId":"bws-1"}]})",
       [&](const bj::object& o) {
         // The stored session has six known keys in another order plus "junk". Written back it has
         // the full list: a missing disposition becomes "intermediate", a missing timeline an
         // empty array and a missing finalizedAt an explicit null.
         const bj::value& session = o.at("browserSessions").at(0);
         EXPECT_EQ(keys_of(session), session_keys);
         EXPECT_EQ(session.at("disposition"), "intermediate");
         EXPECT_EQ(session.at("timeline"), bj::array());
         EXPECT_TRUE(session.at("finalizedAt").is_null());
       }},
      {"a minimal transfer",
       "{" + required +
           R"(,"fileTransfers":[{"junk":1,"updatedAt":"u","createdAt":"c","policyDecision":"p",)"
           R"("status":"pending","direction":"download","fileTransferId":"bft-1"}]})",
       [&](const bj::object& o) {
         // The stored transfer has six known keys, yet the written one must show the whole list in
         // its order, so fields without a value are written too.
         EXPECT_EQ(keys_of(o.at("fileTransfers").at(0)), transfer_keys);
       }},
  };
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is replaced while the desktop runs, so a case passes only if the command works from
    // the file as it is now and not from a copy remembered from the previous case.
    testing::write_file(data_dir() / "state" / "extension" / "state.json", c.stored);
    // Any settings change would do to make the desktop rewrite the file. This one also overrides
    // the "block" stored by the second case, which the check on uploadPolicy below relies on.
    ASSERT_TRUE(ok("update_browser_extension_desktop_settings",
                   bj::object{{"settings", bj::object{{"uploadPolicy", "ask"}}}})
                    .is_object());
    // One reading serves both the parse and the text searches, so they judge the same content.
    const std::string text = state_text();
    auto written = json::parse(text);
    ASSERT_TRUE(written && written->is_object()) << text;
    EXPECT_EQ(keys_of(*written), state_keys);
    EXPECT_EQ(written->at("desktopSettings").at("uploadPolicy"), "ask");
    // Searching the text finds a leftover key at any depth, which the top-level key comparison
    // would not.
    EXPECT_EQ(text.find("junk"), std::string::npos) << text;
    // The opening quote with two letters matches both "zz" and "zzz", the unknown keys the first
    // two cases use.
    EXPECT_EQ(text.find("\"zz"), std::string::npos) << text;
    c.check(written->as_object());
  }
}

// A state file that does not parse is kept beside the fresh one the next change writes.
TEST_F(BrowserExtensionSettingsTest, ADamagedStateIsMovedAsideAndAFreshOneWritten) {
  const fs::path folder = data_dir() / "state" / "extension";
  // The text stops after a comma with the object still open, so it is no valid JSON although its
  // first keys are readable.
  const std::string damaged = R"({"schemaVersion":1,"paired":true,"sessionId":"abc",)";
  testing::write_file(folder / "state.json", damaged);
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // The damage does not reach the caller: the command succeeds and works as if nothing had been
  // stored.
  EXPECT_EQ(ok("add_browser_extension_blocked_domain", bj::object{{"domain", "a.com"}}),
            (bj::array{"a.com"}));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The copy's name is the state file's own with a suffix, so the search does not pick up
    // state.json itself.
    if (name.starts_with("state.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  // The prefix "state.json.corrupt-" has 19 characters; what follows is the stamp.
  const std::string stamp = aside[0].filename().string().substr(19);
  // Needed beside the digit check, because an empty string also contains no character outside the
  // digits.
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  // The copy is byte for byte the damaged text, so whatever it held can still be looked at.
  EXPECT_EQ(testing::read_file(aside[0]), damaged);
  auto state = bx::parse_extension_bridge_state(state_text());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(bx::blocked_domains(*state), std::vector<std::string>{"a.com"});
  // The damaged text said paired was true. The fresh state does not take that over, so nothing is
  // salvaged from a file that did not parse.
  EXPECT_FALSE(state->paired);
}

// A shipped package that does not hold what its manifest says is refused before anything is
// written; a folder that is not an offline package is never removed; and a newer shipped
// package replaces the installed copy at start-up.
TEST_F(BrowserExtensionSettingsTest, TheOfflinePackageRefusesWhatItCannotTrustAndUpdatesAtStart) {
  // The package goes to app/browser-extension under the folder that NUVRA_RESOURCE_DIR names, and
  // is installed below the work root. The test first lets the start-up update run, then removes
  // the copy, tries packages that must be refused, and ends with folders that must not be removed.
  const fs::path shipped = temp_path() / "app" / "browser-extension";
  const fs::path extensions = work_root() / "Extensions";
  const fs::path folder = extensions / "Nuvra Browser Use";
  // Lays out a consistent package: the two files and an offline manifest with their digests. The
  // old package is cleared first so that no file of an earlier case remains. The manifest's digest
  // depends on the version, so it is computed anew and the text is returned for comparison with
  // the installed file.
  auto ship = [&](const std::string& version) {
    const std::string manifest = R"({"key":"k","version":")" + version + R"("})";
    fs::remove_all(shipped);
    testing::write_file(shipped / "package" / "manifest.json", manifest);
    testing::write_file(shipped / "package" / "app.js", "run();");
    testing::write_file(shipped / "offline-manifest.json",
                        R"({"version":")" + version + R"(","files":{"app.js":")" +
                            sha256_hex_of_bytes("run();") + R"(","manifest.json":")" +
                            sha256_hex_of_bytes(manifest) + R"("}})");
    return manifest;
  };
  // 1.9.9 against 1.10.0 tells a comparison by number from one by text: 10 is greater than 9,
  // while as text "1.10.0" sorts before "1.9.9" and the update would not happen.
  const std::string old_manifest = R"({"key":"k","version":"1.9.9"})";
  testing::write_file(folder / "manifest.json", old_manifest);
  const std::string new_manifest = ship("1.10.0");
  env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "app").string());
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // The update task of the start replaces the older copy in place.
  bj::value status;
  // The update runs beside the channel, so the first answers may still show 1.9.9. 200 looks 25 ms
  // apart give it at least 5 seconds.
  for (int i = 0; i < 200; ++i) {
    status = ok("browser_extension_offline_status", bj::object());
    if (status.at("installedVersion") == "1.10.0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Repeated after the loop so that a time-out fails here with the version actually found.
  EXPECT_EQ(status.at("installedVersion"), "1.10.0");
  EXPECT_EQ(testing::read_file(folder / "manifest.json"), new_manifest);
  EXPECT_EQ(testing::read_file(folder / "app.js"), "run();");
  // The refusals below expect no installed folder, so the updated copy must go first.
  fs::remove_all(folder);

  struct Case {
    std::string name;
    std::string offline_manifest;
    std::string error;  // the refusal, or its beginning when it ends with the system's text
  };
  const std::string digest = sha256_hex_of_bytes("run();");
  // The same digest with its letters in upper case. The comparison is exact, so even the right
  // value is refused in this form.
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  // A case is meant to have one fault. The two path cases, for example, carry the correct digest
  // of app.js, so the path alone can be the reason for the refusal.
  const std::vector<Case> cases{
      {"an upper-case digest", R"({"version":"3","files":{"app.js":")" + upper + R"("}})",
       "offline package digest mismatch: app.js"},
      {"a changed file",
       R"({"version":"3","files":{"app.js":")" + sha256_hex_of_bytes("x") + R"("}})",
       "offline package digest mismatch: app.js"},
      {"a path that climbs out", R"({"version":"3","files":{"../app.js":")" + digest + R"("}})",
       "offline package has an unsafe path: ../app.js"},
      {"an absolute path", R"({"version":"3","files":{"/etc/app.js":")" + digest + R"("}})",
       "offline package has an unsafe path: /etc/app.js"},
      {"no files", R"({"version":"3","files":{}})", "offline package is empty"},
      {"a listed file that is missing",
       R"({"version":"3","files":{"gone.js":")" + digest + R"("}})",
       "offline package file unavailable (gone.js): "},
      {"a manifest without files", R"({"version":"3"})", "offline package manifest is invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores an intact package before the offline manifest is overwritten with the faulty one.
    // The desktop keeps running, so the install has to read the package at the time of the
    // request.
    ship("3");
    testing::write_file(shipped / "offline-manifest.json", c.offline_manifest);
    const std::string error = refused("browser_extension_offline_install", bj::object());
    // Only the beginning is compared. For complete messages that is the whole known text, and for
    // those ending in ": " the rest comes from the system and may differ.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The system's own text follows a cause that ends with ": ".
    if (c.error.ends_with(": ")) {
      // Makes sure the cause is really followed by something and the message does not stop at the
      // colon.
      EXPECT_GT(error.size(), c.error.size()) << error;
    }
    // The package was refused before the target folder was created, so a failed install cannot be
    // mistaken for an installed copy.
    EXPECT_FALSE(fs::exists(folder));
    // Nothing half-made is left beside the folder either.
    if (fs::exists(extensions)) {
      // The parent folder is there from the earlier installation. A temporary folder or backup
      // left by a refused install would show up in it.
      EXPECT_TRUE(fs::is_empty(extensions));
    }
  }

  // A folder in its place that is not an offline package stays, whatever the request.
  testing::write_file(folder / "manifest.json", R"({"version":"1.0.0"})");
  testing::write_file(folder / "notes.txt", "mine");
  // This folder has a manifest with a version but, unlike the packages shipped above, no key. A
  // version alone does not make it removable.
  EXPECT_EQ(refused("browser_extension_offline_remove", bj::object()),
            "this folder is not a Nuvra offline package");
  EXPECT_EQ(testing::read_file(folder / "notes.txt"), "mine");
  fs::remove(folder / "manifest.json");
  // With no manifest at all the answer is the same refusal, not a success for a folder holding
  // only a user's file.
  EXPECT_EQ(refused("browser_extension_offline_remove", bj::object()),
            "this folder is not a Nuvra offline package");
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// The offline package and run commands answer on the channel too; the install swaps in the
// shipped package the desktop finds among its resources.
TEST_F(BrowserExtensionSettingsTest, OfflinePackageAndRunCommandsAnswerOnTheChannel) {
  const fs::path shipped = temp_path() / "app" / "browser-extension";
  // The smallest package that installs: the manifest is its only file and the only one listed with
  // a digest.
  const std::string manifest = R"({"key":"k","version":"2.1.0"})";
  testing::write_file(shipped / "package" / "manifest.json", manifest);
  testing::write_file(shipped / "offline-manifest.json",
                      R"({"version":"2.1.0","files":{"manifest.json":")" +
                          sha256_hex_of_bytes(manifest) + R"("}})");
  env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "app").string());
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const std::string folder = (work_root() / "Extensions" / "Nuvra Browser Use").string();
  // Comparing whole objects allows no further keys but ignores their order. The missing
  // installation is an explicit null, and the path is given although the folder does not exist
  // yet.
  EXPECT_EQ(
      ok("browser_extension_offline_status", bj::object()),
      (bj::object{{"bundledVersion", "2.1.0"}, {"installedVersion", nullptr}, {"path", folder}}));
  EXPECT_EQ(ok("browser_extension_offline_install", bj::object()).at("installedVersion"), "2.1.0");
  EXPECT_EQ(testing::read_file(fs::path(folder) / "manifest.json"), manifest);
  // After the removal the answer is a status again, with null in place of 2.1.0.
  EXPECT_EQ(ok("browser_extension_offline_remove", bj::object()).at("installedVersion"), nullptr);
  EXPECT_FALSE(fs::exists(folder));
  // Without stored runs the listing is an empty array and the latest run null; neither command is
  // refused.
  EXPECT_EQ(ok("list_browser_extension_runs", bj::object()), bj::array());
  EXPECT_EQ(ok("get_latest_browser_extension_run", bj::object()), nullptr);
}

// Stored runs through the channel: the listing's summaries (newest start first, a file that does
// not read skipped), the latest run the state names, and a state whose latest run is no summary
// read as the default document.
TEST_F(BrowserExtensionSettingsTest, StoredRunsAndTheLatestRunAnswerOnTheChannel) {
  const fs::path runs = data_dir() / "state" / "extension" / "runs";
  // A complete run record of 26 keys. The id fills three places, the run, the artifact and the
  // one-shot grant, and the start time serves as the finish time too. Eight of the keys, projectId
  // and metadataJson among them, do not belong to a summary.
  const auto run = [](std::string id, std::string started) {
    return fmt::format(
        R"({{"schemaVersion":1,"runId":"{}","capabilityId":"browser.observe",)"
        R"("providerId":"nuvra-chrome-extension","trigger":"user_pushed","status":"succeeded",)"
        R"("publicStatus":"completed","artifactId":"snap-{}","artifactKind":"browser_page_snapshot",)"
        R"("url":"https://a.example/","title":null,"tabId":7,"startedAt":"{}","finishedAt":"{}",)"
        R"("organizationId":null,"roleId":null,"projectId":"p","flowRunId":null,)"
        R"("permissionDecision":"user_pushed_one_shot","permissionCategory":"current_page_read",)"
        R"("permissionGrantId":"one-shot:snap-{}","sensitiveHints":[],"summary":"s",)"
        R"("outputJson":null,"provenanceJson":{{"from":"x"}},"metadataJson":[1]}})",
        id, id, started, started, id);
  };
  testing::write_file(runs / "bcr-1.json", run("bcr-1", "2026-12-01T10:00:00Z"));
  testing::write_file(runs / "bcr-2.json", run("bcr-2", "2026-12-02T10:00:00Z"));
  // Without its metadata the record does not read: the listing leaves it out.
  std::string cut = run("bcr-3", "2026-12-03T10:00:00Z");
  // Cuts just before the last key and closes the object again. The text stays valid JSON, so it is
  // the missing key that makes the record unreadable. With the newest start it would otherwise
  // head the listing.
  cut = cut.substr(0, cut.find(R"(,"metadataJson")")) + "}";
  testing::write_file(runs / "bcr-3.json", cut);
  // The expected summary is spelled out by hand, not derived from the record, so a key that is
  // added, lost or moved in the listing shows up.
  const std::string summary_two =
      R"({"schemaVersion":1,"runId":"bcr-2","capabilityId":"browser.observe",)"
      R"("providerId":"nuvra-chrome-extension","trigger":"user_pushed","status":"succeeded",)"
      R"("publicStatus":"completed","artifactId":"snap-bcr-2",)"
      R"("artifactKind":"browser_page_snapshot","url":"https://a.example/","title":null,)"
      R"("tabId":7,"startedAt":"2026-12-02T10:00:00Z","finishedAt":"2026-12-02T10:00:00Z",)"
      R"("organizationId":null,"roleId":null,"permissionDecision":"user_pushed_one_shot",)"
      R"("permissionCategory":"current_page_read"})";
  // The lambda is called at once with the summary, so this is the finished text of a state file
  // whose latestRun is bcr-2.
  const std::string state_with = [&](std::string latest) {
    return R"({"schemaVersion":1,"extensionInstalled":true,"paired":false,"grants":[],)"
           R"("latestSnapshot":null,"snapshotCount":0,"latestRun":)" +
           latest + "}";
  }(summary_two);
  testing::write_file(data_dir() / "state" / "extension" / "state.json", state_with);
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());

  const bj::value listed = ok("list_browser_extension_runs", bj::object());
  ASSERT_TRUE(listed.is_array()) << listed;
  // Two of the three files are listed; bcr-3 is skipped without an error.
  ASSERT_EQ(listed.as_array().size(), 2u) << listed;
  // Exactly the summary's eighteen keys and values, in the summary's own order.
  EXPECT_EQ(json::write(listed.as_array()[0]), json::write(*json::parse(summary_two)));
  std::vector<std::string> listed_keys;
  for (const auto& m : listed.as_array()[0].as_object()) listed_keys.emplace_back(m.key());
  const bj::value summary = *json::parse(summary_two);
  std::vector<std::string> summary_keys;
  for (const auto& m : summary.as_object()) summary_keys.emplace_back(m.key());
  EXPECT_EQ(listed_keys, summary_keys);
  EXPECT_EQ(listed.as_array()[1].at("runId"), "bcr-1");
  const bj::value latest = ok("get_latest_browser_extension_run", bj::object());
  // The state holds only the 18-key summary of bcr-2, yet the answer is the complete record. The
  // summary thus names the run, and the rest comes from its file in the runs folder.
  EXPECT_EQ(json::write(latest), json::write(*json::parse(run("bcr-2", "2026-12-02T10:00:00Z"))));
  // The runs name snapshots as their artifacts, but the state's latestSnapshot is null, and that
  // decides the answer.
  EXPECT_EQ(ok("get_latest_browser_extension_snapshot", bj::object()), nullptr);

  // A latest run without its status is no summary: the whole state reads as the default.
  std::string no_status = summary_two;
  // The erased text, with its quotes and trailing comma, has 21 characters. Its opening quote
  // keeps the search from stopping inside "publicStatus".
  no_status.erase(no_status.find(R"("status":"succeeded",)"), 21);
  testing::write_file(data_dir() / "state" / "extension" / "state.json", [&] {
    return R"({"schemaVersion":1,"extensionInstalled":true,"paired":false,"grants":[],)"
           R"("latestSnapshot":null,"snapshotCount":0,"latestRun":)" +
           no_status + "}";
  }());
  // The file of bcr-2 is still in the runs folder, but with the state read as the default nothing
  // points to it, so there is no latest run.
  EXPECT_EQ(ok("get_latest_browser_extension_run", bj::object()), nullptr);
  EXPECT_EQ(ok("get_browser_extension_desktop_overview", bj::object{}).at("status"), "not-ready");
}

// The desktop adds blocked domains while tavrel records the extension's own grants: each
// program holds its own in-process lock, and the lock file keeps every change.
TEST_F(BrowserExtensionSettingsTest, TheDesktopAndTavrelChangeTheStateAtOnceAndLoseNothing) {
  // The number of changes on either side. Every change adds a distinct domain, so the final counts
  // show directly how many were lost.
  constexpr int kEach = 100;
  const int port = start_tavrel();
  ASSERT_GT(port, 0);
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value paired =
      extension_post(port, "/extension/pair", R"({"pairingToken":"pair-secret"})");
  ASSERT_TRUE(paired.is_object() && paired.at("sessionId").is_string()) << bj::serialize(paired);
  // The session id from the pairing is the bearer for the grant requests that follow.
  const std::string session(paired.at("sessionId").as_string());

  // A plain int is enough: only the extension thread writes it, and it is read after join().
  int tavrel_failures = 0;
  std::thread extension([&] {
    for (int i = 0; i < kEach; ++i) {
      const bj::value answer = extension_post(
          port, "/extension/grants",
          fmt::format(R"({{"domain":"g{}.example","permissionCategory":"current_page_read"}})", i),
          session);
      // is_object() comes first because a request that got no usable answer yields null, which has
      // no "ok" to read.
      if (!answer.is_object() || !answer.at("ok").as_bool()) ++tavrel_failures;
    }
  });
  for (int i = 0; i < kEach; ++i) {
    ok("add_browser_extension_blocked_domain", bj::object{{"domain", fmt::format("b{}.com", i)}});
    ASSERT_TRUE(json::parse(state_text())) << "a reader saw a partial file at " << i;
  }
  extension.join();
  EXPECT_EQ(tavrel_failures, 0);

  auto state = bx::parse_extension_bridge_state(state_text());
  ASSERT_TRUE(state) << state.error().text();
  // Both programs read the file, change it and write it back. If one had overwritten a state it
  // had not seen, fewer than 100 grants or fewer than 100 domains would be left.
  EXPECT_EQ(state->grants.size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(bx::blocked_domains(*state).size(), static_cast<std::size_t>(kEach));
  // The pairing was stored before the desktop's first change, so it must have survived a hundred
  // rewrites by a program that did not set it.
  EXPECT_TRUE(state->paired);
}

// The desktop overview: the readiness of a paired extension with a fresh heartbeat, and the
// stored settings as every reader sees them, normalised.
TEST_F(BrowserExtensionSettingsTest, DesktopOverviewAnswersOnTheChannel) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // No state file has been written at this point, so this shows the defaults.
  const bj::value fresh = ok("get_browser_extension_desktop_overview", bj::object{});
  ASSERT_TRUE(fresh.is_object()) << fresh;
  EXPECT_EQ(fresh.at("status"), "not-ready");
  EXPECT_EQ(fresh.at("ready"), false);
  EXPECT_EQ(fresh.at("providerId"), "nuvra-chrome-extension");
  // One grant is active although none was stored, so the overview adds it by itself.
  EXPECT_EQ(fresh.at("activeGrants").as_array().size(), 1u);
  EXPECT_EQ(fresh.at("blockedDomains"), bj::array{});
  EXPECT_EQ(fresh.at("downloadBlockedDomains"), bj::array{});
  // The defaults differ: uploads are handed off while the other three policies ask.
  EXPECT_EQ(
      fresh.at("desktopSettings"),
      bj::parse(R"({"approvalPolicy":"ask","historyPolicy":"ask","downloadPolicy":"ask",)"
                R"("uploadPolicy":"handoff","blockedDomains":[],"downloadBlockedDomains":[]})"));

  // The heartbeat is the current time because readiness depends on a fresh one; a fixed date would
  // make the test fail later. Doubled braces are fmt's escape, and its only argument is that time.
  testing::write_file(
      data_dir() / "state" / "extension" / "state.json",
      fmt::format(R"({{"schemaVersion":1,"extensionInstalled":true,"paired":true,)"
                  R"("grants":[],"snapshotCount":0,"lastHeartbeatAt":"{}",)"
                  R"("desktopSettings":{{"approvalPolicy":" ALLOW","historyPolicy":"block",)"
                  R"("blockedDomains":["WWW.B.com","a.com","docs.nuvra.app","bad one"],)"
                  R"("downloadBlockedDomains":["*.d.com","d.com"]}}}})",
                  format_rfc3339(now())));
  const bj::value paired = ok("get_browser_extension_desktop_overview", bj::object{});
  ASSERT_TRUE(paired.is_object()) << paired;
  EXPECT_EQ(paired.at("status"), "ready");
  EXPECT_EQ(paired.at("ready"), true);
  EXPECT_EQ(paired.at("desktopSettings"),
            bj::parse(R"({"approvalPolicy":"allow","historyPolicy":"block",)"
                      R"("downloadPolicy":"ask","uploadPolicy":"handoff",)"
                      R"("blockedDomains":["a.com","b.com"],"downloadBlockedDomains":["d.com"]})"));
  // The top-level lists must agree with those inside desktopSettings, so both places show
  // normalised values.
  EXPECT_EQ(paired.at("blockedDomains"), (bj::array{"a.com", "b.com"}));
  EXPECT_EQ(paired.at("downloadBlockedDomains"), (bj::array{"d.com"}));
  std::vector<std::string> demos;
  for (const bj::value& d : paired.at("workPackDemos").as_array()) {
    demos.emplace_back(d.at("id").as_string());
  }
  EXPECT_EQ(demos,
            (std::vector<std::string>{"browser-demo-competitor-monitor",
                                      "browser-demo-report-downloader", "browser-demo-crm-entry"}));
  EXPECT_EQ(paired.at("capabilityContracts").as_array().size(), 9u);
  EXPECT_EQ(paired.at("actionReceiptArtifactContract").at("productCopy"),
            "Every external browser action leaves a receipt.");
  // The readiness keys beside the added domain lists.
  std::vector<std::string> keys;
  for (const auto& member : paired.as_object()) keys.emplace_back(member.key());
  // Sorted because only the set of keys matters here, not their order. A new key in the overview
  // has to be added to the expected list at its alphabetical place.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"actionReceiptArtifactContract",
                                            "activeBrowserSessions",
                                            "activeGrants",
                                            "activeTabBindings",
                                            "blockedDomains",
                                            "bridgeApiVersion",
                                            "bridgeReachable",
                                            "browserRuntimeContractVersion",
                                            "browserSessionCount",
                                            "browserTargetDescriptor",
                                            "capabilityContracts",
                                            "capabilityUsage",
                                            "checkedOnAppStartup",
                                            "confirmationPolicy",
                                            "currentBrowserFamily",
                                            "currentTabEligible",
                                            "deferredCapabilities",
                                            "deniedPermissionCategories",
                                            "desktopSettings",
                                            "domainGrantStatus",
                                            "downloadBlockedDomains",
                                            "elementTargetDescriptorContract",
                                            "extensionInstalled",
                                            "extensionVersion",
                                            "failurePolicy",
                                            "fileTransferCount",
                                            "lastError",
                                            "lastHeartbeat",
                                            "latestBrowserSession",
                                            "latestFileTransfer",
                                            "latestInvocation",
                                            "latestRun",
                                            "latestSnapshot",
                                            "latestTabBinding",
                                            "paired",
                                            "pairedAt",
                                            "pendingInvocationCount",
                                            "permissionCategories",
                                            "permissionCenterContract",
                                            "providerId",
                                            "readinessMode",
                                            "ready",
                                            "recentFileTransfers",
                                            "recentTimelineEvents",
                                            "riskLevels",
                                            "runCount",
                                            "runTimelineContract",
                                            "snapshotCount",
                                            "startupBlocking",
                                            "status",
                                            "supportedCapabilities",
                                            "tabBindingCount",
                                            "workPackDemos"}));
}

// The capture permission of a browser paired with session "abc" whose extension asked just now:
// the waiting request, its dismissal, a stale and a good confirmation, and the revocation, each
// answered whole; the capture grant and the capture state as they are left behind.
TEST_F(BrowserExtensionSettingsTest, CapturePermissionAnswersOnTheChannel) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // The generation ties a permission to one pairing: it is the digest of the session id, here
  // "abc", behind the prefix "paired:". The sessionId in the state file below must be the same
  // text, or the capture state would belong to another pairing.
  const std::string generation = "paired:" + sha256_hex_of_bytes("abc");
  const fs::path folder = data_dir() / "state" / "extension";
  testing::write_file(
      folder / "state.json",
      R"({"schemaVersion":1,"extensionInstalled":true,"grants":[],"snapshotCount":0,)"
      R"("paired":true,"sessionId":"abc","currentBrowserFamily":"chrome",)"
      R"("extensionVersion":"1.4.0","pairedAt":"2026-12-01T10:00:00Z"})");
  // A fragment put into the capture state by ask(). Its single braces are harmless there, since
  // fmt does not interpret the arguments it inserts.
  const std::string pairing =
      fmt::format(R"({{"generation":"{}","extensionId":"jogpnhpnadmfncgfniphjkaniahihbpl",)"
                  R"("verifiedAt":"2026-12-01T10:00:01Z","browserKey":"key-1"}})",
                  generation);
  // Stands for the extension asking at this moment. It replaces the whole file, so it also wipes a
  // declined generation left by an earlier dismissal.
  auto ask = [&] {
    testing::write_file(folder / "capture_state.json",
                        fmt::format(R"({{"schemaVersion":1,"verifiedPairing":{},)"
                                    R"("ask":{{"generation":"{}","askedAt":"{}"}}}})",
                                    pairing, generation, format_rfc3339(now())));
  };
  // The expected status as exact text, so the order of the keys counts. fmt writes the bool as
  // true or false, which is already JSON.
  const auto status = [](bool granted) {
    return fmt::format(
        R"({{"paired":true,"verified":true,"granted":{},"replacesOtherBrowser":false,)"
        R"("channel":"offline","browserFamily":"chrome","extensionVersion":"1.4.0",)"
        R"("pairedAt":"2026-12-01T10:00:00Z","verifiedAt":"2026-12-01T10:00:01Z"}})",
        granted);
  };
  // The request's id is the generation itself, so an answer to it names the pairing it was meant
  // for.
  const std::string request =
      fmt::format(R"({{"requestId":"{}","browserFamily":"chrome","replacesOtherBrowser":false,)"
                  R"("willRemember":true}})",
                  generation);

  ask();
  EXPECT_EQ(bj::serialize(ok("browser_capture_permission_status", bj::object{})), status(false));
  EXPECT_EQ(bj::serialize(ok("browser_capture_pending_request", bj::object{})), request);
  EXPECT_EQ(ok("browser_capture_permission_dismiss", bj::object{{"requestId", generation}}),
            nullptr);
  // The dismissal takes the request away without granting anything.
  EXPECT_EQ(ok("browser_capture_pending_request", bj::object{}), nullptr);
  // Asking again brings the request back, because the new file no longer holds the declined
  // generation.
  ask();
  EXPECT_EQ(bj::serialize(ok("browser_capture_pending_request", bj::object{})), request);
  // The id is well formed but made from another session id, as if the browser had been paired anew
  // since the request was shown. The refusal says that the connection has changed, and the good
  // confirmation after it still works.
  EXPECT_EQ(refused("browser_capture_permission_confirm",
                    bj::object{{"requestId", "paired:" + sha256_hex_of_bytes("before")}}),
            "浏览器连接已经变化，请按最新的确认操作");
  EXPECT_EQ(bj::serialize(
                ok("browser_capture_permission_confirm", bj::object{{"requestId", generation}})),
            status(true));
  EXPECT_EQ(ok("browser_capture_pending_request", bj::object{}), nullptr);
  // A query by instance, capability and kind of scope but not by status, so the revoked grant is
  // still found by it further down.
  const bj::object capture_grants{{"instanceId", "app:browser_automation"},
                                  {"capabilityId", "browser.capture.library"},
                                  {"scopeKind", "browser_pairing"}};
  const bj::value granted = ok("connection_list_grants", bj::object{{"query", capture_grants}});
  ASSERT_TRUE(granted.is_array() && granted.as_array().size() == 1) << granted;
  // "paired:" has seven characters, so substr(7) leaves the bare digest for the grant's id, while
  // scopeId below keeps the full generation.
  EXPECT_EQ(granted.at(0).at("id"), bj::value("grant-browser-capture-" + generation.substr(7)));
  EXPECT_EQ(granted.at(0).at("scopeId"), bj::value(generation));
  EXPECT_EQ(granted.at(0).at("granteeLabel"), "当前浏览器 · 保存网页内容");
  EXPECT_EQ(granted.at(0).at("status"), "active");

  // Only "granted" goes back to false. The browser stays paired and verified, so the permission
  // can be asked for again without a new pairing.
  EXPECT_EQ(bj::serialize(ok("browser_capture_permission_revoke", bj::object{})), status(false));
  const bj::value revoked = ok("connection_list_grants", bj::object{{"query", capture_grants}});
  ASSERT_TRUE(revoked.is_array() && revoked.as_array().size() == 1) << revoked;
  // The grant is still a single record; revoking disables it and does not delete it.
  EXPECT_EQ(revoked.at(0).at("status"), "disabled");
  // The exact text left behind, indented by two spaces and without a final newline. Empty parts
  // are written as null. The declined generation was written after the second ask(), which had
  // wiped the one from the dismissal.
  const std::string left = fmt::format(R"({{
  "schemaVersion": 1,
  "verifiedPairing": {{
    "generation": "{}",
    "extensionId": "jogpnhpnadmfncgfniphjkaniahihbpl",
    "verifiedAt": "2026-12-01T10:00:01Z",
    "browserKey": "key-1"
  }},
  "appearance": null,
  "rememberedBrowser": null,
  "ask": null,
  "declinedGeneration": "{}"
}})",
                                       generation, generation);
  EXPECT_EQ(testing::read_file(folder / "capture_state.json"), left);
}

// The capture state may be stored positionally, the pairing too: it still verifies, and an
// appearance change keeps the pairing and the declined generation, writing the six keys only.
TEST_F(BrowserExtensionSettingsTest, APositionalCaptureStateKeepsItsPairing) {
  // The pairing in these documents has no browserKey, unlike the one in the test above, and must
  // verify all the same.
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const std::string generation = "paired:" + sha256_hex_of_bytes("abc");
  const fs::path folder = data_dir() / "state" / "extension";
  testing::write_file(
      folder / "state.json",
      R"({"schemaVersion":1,"extensionInstalled":true,"grants":[],"snapshotCount":0,)"
      R"("paired":true,"sessionId":"abc","currentBrowserFamily":"chrome",)"
      R"("extensionVersion":"1.4.0","pairedAt":"2026-12-01T10:00:00Z"})");
  const std::string keyed =
      fmt::format(R"({{"generation":"{}","extensionId":"jogpnhpnadmfncgfniphjkaniahihbpl",)"
                  R"("verifiedAt":"2026-12-01T10:00:01Z"}})",
                  generation);
  // The positional pairing lists its values in the order of the keyed one: generation, extension
  // id, time of verification.
  const std::string three = fmt::format(
      R"(["{}","jogpnhpnadmfncgfniphjkaniahihbpl","2026-12-01T10:00:01Z"])", generation);
  // Three accepted shapes: a full array of six places, an array that stops after the pairing, and
  // an object whose pairing is positional and which has an unknown key. In the array the places
  // follow the order of the written keys, so the three nulls are appearance, remembered browser
  // and ask.
  const std::string documents[] = {
      "[1," + keyed + R"(,null,null,null,"g-declined"])",
      "[1," + keyed + "]",
      R"({"schemaVersion":1,"verifiedPairing":)" + three +
          R"(,"declinedGeneration":"g-declined","zz":1})",
  };
  // Verified but not granted: reading an older shape must not hand out the permission.
  const std::string verified =
      R"({"paired":true,"verified":true,"granted":false,"replacesOtherBrowser":false,)"
      R"("channel":"offline","browserFamily":"chrome","extensionVersion":"1.4.0",)"
      R"("pairedAt":"2026-12-01T10:00:00Z","verifiedAt":"2026-12-01T10:00:01Z"})";
  const bj::object appearance{{"theme", "dark"},
                              {"presetId", "aurora-2"},
                              {"density", "compact"},
                              {"typography", "sans"},
                              {"translucency", "glass-30"}};
  for (const std::string& document : documents) {
    // The desktop keeps running while the document changes, so the status has to come from the
    // file just written.
    testing::write_file(folder / "capture_state.json", document);
    EXPECT_EQ(bj::serialize(ok("browser_capture_permission_status", bj::object{})), verified)
        << document;
    EXPECT_EQ(ok("browser_capture_set_appearance", bj::object{{"appearance", appearance}}),
              nullptr);
    const bj::value saved = bj::parse(testing::read_file(folder / "capture_state.json"));
    // Whatever the shape was, the file is now an object with the six known keys; "zz" from the
    // third document would make it seven.
    EXPECT_EQ(saved.as_object().size(), 6u) << saved;
    EXPECT_EQ(saved.at("verifiedPairing").at("generation"), bj::value(generation)) << document;
    // The first and third documents name a declined generation and must keep it. The second has no
    // such place, so null is written.
    EXPECT_EQ(saved.at("declinedGeneration"), document.find("g-declined") == std::string::npos
                                                  ? bj::value(nullptr)
                                                  : bj::value("g-declined"))
        << document;
    // The appearance is stored as it was sent, with no key added or left out.
    EXPECT_EQ(saved.at("appearance"), appearance) << document;
  }
}

}  // namespace
}  // namespace nuvra
