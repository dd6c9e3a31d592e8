// The extension bridge records: round trips that write every record whole, the writers' refusal to
// replace an unreadable file, session roles, bootstrap codes, pairing and tab bindings.
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/browser_sessions.h"
#include "domain/browser_extension/domain_grants.h"
#include "domain/browser_extension/file_transfers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/json.hpp>

#include "storage/file_lock.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks the stored records of the browser extension bridge, from planted JSON text through the
// parser, the normaliser, the locked change and the atomic write, back to the bytes on disk.
// Fixture tests plant a document, call one public operation, then reload the state or read the raw
// file to see what was kept. Domain operations are expected to go through one lock, so their
// effects add up across calls and threads, and a refused change leaves the bytes alone. The later
// plain tests need no files: they feed single records as keyed objects or positional arrays and
// compare the error texts, which callers see word for word.
class BridgeStateTest : public nuvra::testing::TestEnvironment {
 protected:
  // Plants the text directly, without the lock, the parser or the atomic write, so a test can put
  // broken or outdated content where the loader will look. The folder has to be made first,
  // because a load does not create it.
  void write_state(std::string_view text) {
    fs::create_directories(extension_state_dir());
    nuvra::testing::write_file(extension_state_file_path(), std::string(text));
  }
  // Raw bytes rather than a loaded state: a load normalises and fills in defaults, which would
  // hide what was really stored.
  std::string state_text() { return nuvra::testing::read_file(extension_state_file_path()); }
  // Seeds an instance document that waits for its bootstrap code. The plain code is passed as
  // digest_of, but the file holds just its SHA-256 hex. The site grant and the unknown futureKey
  // are there so that a redemption can be shown to carry both over.
  void write_instance(const fs::path& path, std::string_view digest_of, std::string expires) {
    fs::create_directories(path.parent_path());
    bj::object o{{"instance", nullptr},
                 {"bootstrapDigest", sha256_hex_of_bytes(digest_of)},
                 {"bootstrapExpiresAt", std::move(expires)},
                 {"lastActivityAt", nullptr},
                 {"siteGrants", bj::array{bj::object{{"id", "asg-1"},
                                                     {"domain", "a.com"},
                                                     {"grantType", "allow-domain"},
                                                     {"permissionCategory", "current_page_read"},
                                                     {"grantedAt", "g"}}}},
                 {"handoffs", bj::array()},
                 {"futureKey", 7}};
    nuvra::testing::write_file(path, bj::serialize(o));
  }
};

// Keys no record names are skipped, at the top, in the settings and in the lists' records;
// every record is written back whole, in its own key order.
TEST_F(BridgeStateTest, WritersSkipUnknownMembersAndWriteEveryRecordWhole) {
  // The stored members are out of order, many are absent, and unknown ones sit at three depths:
  // zFuture on top, zz and aa in the settings, junk in a session and a transfer. The lease is
  // active and an epoch is set, so the reset has something to change.
  write_state(
      R"({"zFuture":{"b":1,"a":2},"schemaVersion":1,"sessionId":"s",)"
      R"("extensionInstalled":true,"paired":true,"snapshotCount":0,)"
      R"("desktopSettings":{"zz":1,"blockedDomains":["x.com"],"aa":2},)"
      R"("grants":[{"id":"g1","domain":"a.com","grantType":"allow-domain",)"
      R"("permissionCategory":"current_domain_read","grantedAt":"2026-01-01T00:00:00+00:00"}],)"
      R"("browserSessions":[{"junk":[1],"updatedAt":"u","createdAt":"c","status":"claimed",)"
      R"("url":"https://a.com/","browserTabId":3,"browserSessionId":"bws-1"}],)"
      R"("fileTransfers":[{"junk":true,"updatedAt":"u","createdAt":"c","policyDecision":"p",)"
      R"("status":"pending","direction":"download","fileTransferId":"bft-1"}],)"
      R"("taskLeases":[{"leaseId":"l","taskId":"t","runId":"r","bridgeSessionId":"b",)"
      R"("epoch":"e","active":true}],)"
      R"("taskLeaseEpoch":"e"})");
  // Resetting leases touches just the lease fields, so whatever else differs between the planted
  // text and the saved text comes from the load and write path itself.
  auto saved = reset_browser_task_leases();
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string text = state_text();
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  const bj::object& o = parsed->as_object();
  // Boost.JSON objects iterate in insertion order, so the collected names show the order in the
  // file. Comparing them as vectors checks both the set of keys and their sequence.
  const auto keys_of = [](const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.emplace_back(m.key());
    return keys;
  };
  // Twenty-four keys come out although ten known ones went in. This order is also the order of the
  // positional form, so moving a key here changes how array documents are read.
  EXPECT_EQ(keys_of(*parsed), (std::vector<std::string>{"schemaVersion",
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
                                                        "taskLeases"}));
  EXPECT_EQ(keys_of(o.at("desktopSettings")),
            (std::vector<std::string>{"approvalPolicy", "historyPolicy", "downloadPolicy",
                                      "uploadPolicy", "blockedDomains", "downloadBlockedDomains"}));
  // The settings went through normalisation on the way, and a valid entry comes out of it
  // unchanged.
  EXPECT_EQ(o.at("desktopSettings").at("blockedDomains"), (bj::array{"x.com"}));
  const bj::value& session = o.at("browserSessions").at(0);
  EXPECT_EQ(keys_of(session), (std::vector<std::string>{"browserSessionId",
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
                                                        "timeline"}));
  // The stored session has no disposition and no timeline. The first gets a real default and the
  // second an empty list, while a plain optional member such as title is written as null.
  EXPECT_EQ(session.at("disposition"), "intermediate");
  EXPECT_EQ(session.at("timeline"), bj::array());
  EXPECT_TRUE(session.at("title").is_null());
  const bj::value& transfer = o.at("fileTransfers").at(0);
  EXPECT_EQ(keys_of(transfer),
            (std::vector<std::string>{"fileTransferId", "direction", "providerSessionId",
                                      "browserDownloadId", "url", "filename", "mimeType",
                                      "artifactId", "status", "policyDecision", "createdAt",
                                      "updatedAt", "completedAt", "metadataJson"}));
  EXPECT_TRUE(transfer.at("metadataJson").is_null());
  // Searching the whole text catches an unknown key at whatever depth it might have survived,
  // which checks on single objects could miss.
  EXPECT_EQ(text.find("junk"), std::string::npos);
  EXPECT_EQ(text.find("zFuture"), std::string::npos);
  // A reset drops the epoch and turns the lease off, but leaves the lease record in the list:
  // "epoch":"e" with active true becomes a null epoch with active false.
  EXPECT_TRUE(o.at("taskLeaseEpoch").is_null());
  EXPECT_FALSE(o.at("taskLeases").at(0).at("active").as_bool());
  // Every grant member is written, absent ones as null.
  EXPECT_EQ(o.at("grants").at(0).as_object().size(), 11u);
  EXPECT_TRUE(o.at("grants").at(0).at("revokedAt").is_null());
  EXPECT_EQ(blocked_domains(load_extension_bridge_state()), std::vector<std::string>{"x.com"});
  // Written once, the file loads and writes to the same bytes.
  auto again = parse_extension_bridge_state(text);
  ASSERT_TRUE(again) << again.error().text();
  normalize_extension_bridge_state(*again);
  // Parsing, normalising and serialising must be a fixed point. If it were not, a document would
  // differ from its own file after a mere load.
  EXPECT_EQ(serialize_extension_bridge_state(*again), text);
}

// A damaged document reads as the defaults; the next change keeps it beside under a name of
// its own before writing a fresh one, instead of failing every change from then on.
TEST_F(BridgeStateTest, UnparsableStateReadsAsDefaultsAndIsMovedAsideByTheNextChange) {
  // Well-formed JSON with good top-level members, whose one grant has no domain. One bad nested
  // record makes the whole document unreadable; the grant is not simply dropped.
  const std::string grant_without_domain =
      R"({"schemaVersion":1,"extensionInstalled":true,"paired":true,"snapshotCount":0,)"
      R"("grants":[{"id":"g","scope":"s","grantedAt":"t"}]})";
  // Four kinds of damage: text that is no JSON, JSON of the wrong shape, a member of the wrong
  // type, and a nested record without a required key.
  for (std::string_view bad :
       {std::string_view("{not json"), std::string_view("[1,2]"),
        std::string_view(R"({"paired":"yes"})"), std::string_view(grant_without_domain)}) {
    SCOPED_TRACE(bad);
    // Each pass starts from an empty folder, otherwise files set aside by earlier passes would
    // break the count of one below.
    std::filesystem::remove_all(extension_state_dir());
    write_state(bad);
    const ExtensionBridgeState s = load_extension_bridge_state();
    // The last planted text says paired is true, so false here shows that nothing of a damaged
    // document is taken over, not even its readable members.
    EXPECT_FALSE(s.paired);
    EXPECT_EQ(s.grants, std::vector<DomainGrant>{system_domain_grant()}) << "the fixed grant alone";
    // Start-up's reset leaves such a file to its owner instead of failing.
    EXPECT_TRUE(reset_browser_task_leases());
    // Success with unchanged bytes: the reset neither rewrites the file nor moves it aside. That
    // is left to the first real change, the pairing below.
    EXPECT_EQ(state_text(), bad);

    auto paired = record_extension_pairing({"tok", {}, {}, "2026-01-01T00:00:00+00:00", {}});
    ASSERT_TRUE(paired) << paired.error().text();
    EXPECT_TRUE(load_extension_bridge_state().paired) << "a fresh document was written";
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(extension_state_dir())) {
      if (e.path().filename().string().starts_with("state.json.corrupt-")) aside.push_back(e);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(nuvra::testing::read_file(aside[0]), bad) << "the damaged bytes are kept";
    // The prefix "state.json.corrupt-" is 19 characters long, 10 for the file name and 9 for the
    // rest, so what is left is the suffix. Here it must be digits alone.
    const std::string millis = aside[0].filename().string().substr(19);
    EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << millis;
  }
}

// A change that leaves the document as it is does not write it again: the file keeps its
// inode (an atomic write renames a new file into place) and is still the user's alone.
TEST_F(BridgeStateTest, AChangeThatChangesNothingLeavesTheFileInPlace) {
  namespace fs = std::filesystem;
  auto paired = record_extension_pairing({"tok", {}, {}, "2026-01-01T00:00:00+00:00", {}});
  ASSERT_TRUE(paired) << paired.error().text();
  const fs::path file = extension_state_dir() / "state.json";
  // Taken before the permissions are widened. Only the inode of this reading is compared later,
  // and a change of mode does not alter an inode.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Widening the mode to 0640 makes the later 0600 check meaningful: it shows that a locked change
  // restores the owner-only mode even when it has nothing to write.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string text = state_text();
  // The mutation succeeds without touching the state. Success alone must not cause a write; the
  // content has to differ.
  auto same = with_extension_state_lock([](ExtensionBridgeState&) { return ok(); });
  ASSERT_TRUE(same) << same.error().text();
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(state_text(), text);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // The counterpart: paired goes from true to false, a real difference, so the file must be
  // replaced.
  auto changed = with_extension_state_lock([](ExtensionBridgeState& s) {
    s.paired = false;
    return ok();
  });
  ASSERT_TRUE(changed);
  struct stat rewritten {};
  ASSERT_EQ(::stat(file.c_str(), &rewritten), 0);
  // The old file still holds its inode while its replacement is being created, so the two numbers
  // cannot be the same. Equal numbers would mean the file had been overwritten in place.
  EXPECT_NE(rewritten.st_ino, before.st_ino);
}

TEST_F(BridgeStateTest, PositionalFormsAndMembersReadAsTheirRecords) {
  // Positional form, left open so that cases can add to it. The twelve values run from
  // schemaVersion to snapshotCount, here 5, the last one without a default. Stopping there is
  // therefore enough, and the other twelve may be left out.
  const std::string twelve = R"([1,"s",true,"1.0",null,true,null,null,null,[],null,5)";
  // The five required keys; a case adds one more member after them.
  const std::string required =
      R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"grants":[])";
  // The count is kept out of the shorter prefix so that cases can supply their own. It is an
  // unsigned 32-bit number: 4294967295 is the largest that reads, 4294967296 is refused, and 1.0
  // is refused as floating point although its value is whole.
  const std::string base = required + R"(,"snapshotCount":0)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The array cases mark both ends of the length rule. Eleven values stop before snapshotCount and
  // fail, twelve and twenty-four read, and a twenty-fifth is reported as trailing characters
  // rather than as a wrong length. In the keyed cases, leaving out desktopSettings is fine but a
  // null is not, because the member has a default without being nullable.
  for (const Case& c : std::vector<Case>{
           {twelve + "]", ""},
           {twelve + R"(,null,3,[],0,[],0,null,[],0,{},"e1",[]])", ""},
           {R"([1,"s",true,"1.0",null,true,null,null,null,[],null])",
            "invalid length 11, expected struct ExtensionBridgeState with 24 elements"},
           {twelve + R"(,null,3,[],0,[],0,null,[],0,{},"e1",[],7])", "trailing characters"},
           {R"([1,"s",true,"1.0",null,true,null,null,null,[],null,-1])",
            "invalid value: integer `-1`, expected u32"},
           {base + "}", ""},
           {required + R"(,"snapshotCount":4294967295})", ""},
           {R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"grants":[]})",
            "missing field `snapshotCount`"},
           {R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"snapshotCount":0})",
            "missing field `grants`"},
           {R"({"extensionInstalled":false,"paired":false,"grants":[],"snapshotCount":0})",
            "missing field `schemaVersion`"},
           {R"({"schemaVersion":null,"extensionInstalled":false,"paired":false,"grants":[],)"
            R"("snapshotCount":0})",
            "invalid type: null, expected u32"},
           {R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"grants":null,)"
            R"("snapshotCount":0})",
            "invalid type: null, expected a sequence"},
           {required + R"(,"snapshotCount":4294967296})", "invalid value: integer `4294967296`"},
           {required + R"(,"snapshotCount":1.0})", "invalid type: floating point `1.0`"},
           {base + R"(,"paired":true})", "duplicate field `paired`"},
           {base + "} x", "trailing characters"},
           {base + R"(,"desktopSettings":{}})", ""},
           {base + R"(,"desktopSettings":null})",
            "invalid type: null, expected struct BrowserExtensionDesktopSettings"},
           {base + R"(,"desktopSettings":{"blockedDomains":[1]}})",
            "invalid type: integer `1`, expected a string"},
           {base + R"(,"fileTransfers":[{"fileTransferId":"f","direction":"download",)"
                   R"("policyDecision":"p","createdAt":"c","updatedAt":"u"}]})",
            "missing field `status`"},
           {base + R"(,"browserSessions":[{"browserSessionId":"b","browserTabId":1,)"
                   R"("url":"u","status":"claimed","createdAt":"c","updatedAt":"u",)"
                   R"("targetDescriptor":{}}]})",
            "missing field `targetId`"},
           {base + R"(,"latestRun":{"schemaVersion":1}})", "missing field `runId`"},
           {base + R"(,"latestSnapshot":{"artifactId":"a"}})", "missing field `capturedAt`"},
           {base + R"(,"taskLeases":[{"leaseId":"l","taskId":"t","runId":"r",)"
                   R"("bridgeSessionId":"b","epoch":"e","tabId":-1,"active":true}]})",
            "invalid value: integer `-1`"},
       }) {
    auto read = parse_extension_bridge_state(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only the start is compared, so a case may give the cause alone and leave out whatever the
      // reader adds after it.
      EXPECT_TRUE(read.error().text().starts_with(c.error))
          << c.text << ": " << read.error().text();
    }
  }
  // Stored grants for the product's own domain (by id, domain or subdomain) are dropped.
  const std::string grant_rest =
      R"("grantType":"allow-domain","permissionCategory":"current_domain_read","grantedAt":"g")";
  // Four grants, each hitting or missing the filter in one way: by its id despite a foreign
  // domain, by a subdomain with a trailing dot, by the exact domain, and a near miss. The last
  // ends in the same letters with no dot before them, so a bare suffix comparison would drop it
  // wrongly.
  auto with_product = parse_extension_bridge_state(
      R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"snapshotCount":0,)"
      R"("grants":[{"id":"nuvra-system-domain-nuvra-app","domain":"x.org",)" +
      grant_rest + R"(},{"id":"a","domain":"docs.nuvra.app.",)" + grant_rest +
      R"(},{"id":"b","domain":"nuvra.app",)" + grant_rest +
      R"(},{"id":"c","domain":"notnuvra.app",)" + grant_rest + "}]}");
  ASSERT_TRUE(with_product) << with_product.error().text();
  ASSERT_EQ(with_product->grants.size(), 1u);
  EXPECT_EQ(with_product->grants[0].id, "c");

  // Reads the short form again to check where the values land: the second becomes the session id,
  // the sixth paired and the twelfth the count of 5. The run count lies beyond the end and falls
  // back to 0.
  auto positional = parse_extension_bridge_state(twelve + "]").value();
  EXPECT_EQ(positional.session_id, "s");
  EXPECT_TRUE(positional.paired);
  EXPECT_EQ(positional.snapshot_count, 5u);
  EXPECT_EQ(positional.run_count, 0u);
  EXPECT_FALSE(positional.task_lease_epoch);
  // With all twenty-four values present, the epoch is read from the second to last place.
  EXPECT_EQ(parse_extension_bridge_state(twelve + R"(,null,3,[],0,[],0,null,[],0,{},"e1",[]])")
                .value()
                .task_lease_epoch,
            "e1");

  // The default document carries its version; settings that are no settings make the file read
  // as the default.
  EXPECT_NE(serialize_extension_bridge_state(ExtensionBridgeState{}).find(R"("schemaVersion": 1,)"),
            std::string::npos);
  write_state(R"({"schemaVersion":1,"extensionInstalled":true,"paired":true,"grants":[],)"
              R"("snapshotCount":0,"desktopSettings":{"uploadPolicy":false}})");
  // The planted document says paired is true, so false shows that one setting of the wrong type
  // discards the document as a whole.
  EXPECT_FALSE(load_extension_bridge_state().paired);
}

TEST_F(BridgeStateTest, DamagedDocumentsMovedAsideInOneMillisecondKeepTheirOwnNames) {
  // The value is 2026-01-01T00:00:00Z in milliseconds. With the clock held there, the three moves
  // below get the same time, so the time alone cannot tell their names apart.
  ManualClock clock(Timestamp(std::chrono::milliseconds(1767225600000)));
  ScopedClockForTesting frozen(clock);
  // Each pass overwrites the fresh document left by the previous heartbeat, so the next heartbeat
  // again finds a damaged file and has to set it aside. The heartbeat succeeds on the resulting
  // default state, with no pairing needed first.
  for (int i = 0; i < 3; ++i) {
    write_state("{broken " + std::to_string(i));
    ASSERT_TRUE(
        record_extension_heartbeat_state("2026-01-01T00:00:00+00:00", bj::object{}, std::nullopt));
  }
  // Contents are collected, not names. Had a later move reused an earlier name, the rename would
  // have replaced those bytes and the set would hold fewer than three entries.
  std::set<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(extension_state_dir())) {
    if (e.path().filename().string().starts_with("state.json.corrupt-")) {
      kept.insert(nuvra::testing::read_file(e.path()));
    }
  }
  EXPECT_EQ(kept, (std::set<std::string>{"{broken 0", "{broken 1", "{broken 2"}));
}

TEST_F(BridgeStateTest, PairingHeartbeatUnpairingAndRoles) {
  write_state(
      R"({"tabBindings":[{"tabBindingId":"b","browserTabId":4,"url":"https://a","disposition":"intermediate",)"
      R"("boundAt":"2026-01-01T00:00:00+00:00","lastObservedAt":"2026-01-01T00:00:00+00:00"}],"lastError":"e"})");
  // Just the browser family is filled in, so the rest of the descriptor seen below was completed
  // by the pairing.
  BrowserTargetDescriptor descriptor;
  descriptor.browser_family = "chrome";
  auto paired = record_extension_pairing(
      {"nxs-token", "1.2", "chrome", "2026-01-01T00:00:00+00:00", descriptor});
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->schema_version, 1u);
  EXPECT_TRUE(paired->extension_installed && paired->paired);
  EXPECT_EQ(paired->last_heartbeat_at, "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(paired->last_error);
  ASSERT_TRUE(paired->browser_target_descriptor);
  // Completed though unresolved: connected and seen now, never marked resolved.
  EXPECT_FALSE(paired->browser_target_descriptor->profile_resolved);
  EXPECT_FALSE(paired->browser_target_descriptor->resolved_at);
  EXPECT_TRUE(paired->browser_target_descriptor->last_seen_at);
  EXPECT_TRUE(paired->browser_target_descriptor->connected);
  // Nobody named a source for the profile, so the pairing records "unresolved" instead of leaving
  // the member empty.
  EXPECT_EQ(paired->browser_target_descriptor->profile_resolution_source, "unresolved");

  // The family in the heartbeat's payload replaces the one given at pairing, chrome becoming edge,
  // and the heartbeat time moves on by a day.
  auto beat = record_extension_heartbeat_state("2026-01-02T00:00:00+00:00",
                                               *json::parse(R"({"browserFamily":"edge"})"), {});
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->current_browser_family, "edge");
  EXPECT_EQ(beat->last_heartbeat_at, "2026-01-02T00:00:00+00:00");

  struct Case {
    std::string token;
    std::optional<std::string> role;
  };
  // Surrounding white space is trimmed before the comparison, but a token one character short gets
  // no role, so a matching prefix is not enough. Empty and blank tokens resolve to nothing, even
  // while a pairing exists.
  const Case cases[] = {{"nxs-token", "user_browser"},
                        {" nxs-token\n", "user_browser"},
                        {"nxs-toke", std::nullopt},
                        {"", std::nullopt},
                        {"   ", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(resolve_extension_session_role(c.token), c.role) << c.token;

  // Unpairing clears what belongs to the pairing, namely the flag, the session id, the pairing
  // time and the tab bindings. The extension version is kept, since it does not depend on being
  // paired.
  auto unpaired = record_extension_unpairing();
  ASSERT_TRUE(unpaired);
  EXPECT_FALSE(unpaired->paired || unpaired->session_id || unpaired->paired_at);
  EXPECT_TRUE(unpaired->tab_bindings.empty());
  EXPECT_EQ(unpaired->extension_version, "1.2");
  // The very token that had the user_browser role a moment ago must stop working as soon as the
  // unpairing is stored.
  EXPECT_EQ(resolve_extension_session_role("nxs-token"), std::nullopt);
}

TEST_F(BridgeStateTest, BootstrapCodesAreSingleUseAndChecked) {
  // An hour on either side of now keeps both cases clear of the deadline however slowly the test
  // runs.
  const std::string later = format_rfc3339(now() + std::chrono::hours(1));
  const std::string earlier = format_rfc3339(now() - std::chrono::hours(1));
  write_instance(vm_instance_path(), "code-1", later);
  // The code is trimmed before it is hashed; otherwise the added spaces would give another digest.
  // Checking does not use the code up, as the redemption further down still succeeds.
  EXPECT_TRUE(is_vm_bootstrap_code(" code-1 "));
  EXPECT_FALSE(is_vm_bootstrap_code("code-2"));
  // A wrong code is refused without spending the right one, which is redeemed next.
  EXPECT_EQ(redeem_vm_bootstrap_code({"code-2", {}, {}, {}}).error().text(),
            "vm_bootstrap_code_invalid");
  // The fourth value, a browser family, has no effect for the virtual machine's browser: the
  // stored instance says "chromium-vm" whatever the caller sends.
  auto token = redeem_vm_bootstrap_code({" code-1 ", "inst", "3.0", "ignored"});
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_TRUE(token->starts_with("nxv-"));
  // The token handed out is found again through the same lookup that serves the user's browser,
  // but it yields a role of its own.
  EXPECT_EQ(resolve_extension_session_role(*token), "vm_browser");
  const AgentBrowserState vm = load_vm_browser_instance_record();
  ASSERT_TRUE(vm.instance);
  EXPECT_EQ(vm.instance->browser_family, "chromium-vm");
  // Clearing the digest is what makes the code single-use. With nothing left to compare against,
  // the second attempt below fails with the same text as a wrong code.
  EXPECT_FALSE(vm.bootstrap_digest);
  EXPECT_EQ(vm.site_grants.as_array().size(), 1u);
  // Unlike the bridge state, whose writers skip unknown keys, the instance document carries them
  // along in extra, so the planted 7 survives the redemption.
  EXPECT_EQ(vm.extra.at("futureKey"), bj::value(7));
  EXPECT_EQ(redeem_vm_bootstrap_code({"code-1", {}, {}, {}}).error().text(),
            "vm_bootstrap_code_invalid");

  // The code is right but its hour is over, so the failure has a text of its own. The unchanged
  // bytes show that an expired attempt neither clears the digest nor creates an instance.
  write_instance(agent_instance_path(), "code-a", earlier);
  const std::string before = nuvra::testing::read_file(agent_instance_path());
  EXPECT_EQ(redeem_agent_bootstrap_code({"code-a", {}, {}, "chrome"}).error().text(),
            "agent_bootstrap_code_expired");
  EXPECT_EQ(nuvra::testing::read_file(agent_instance_path()), before);
  // The failed redemption left no instance, and an instance heartbeat does not create one. The
  // bridge heartbeat differs here: it succeeds on an unpaired state.
  EXPECT_EQ(record_agent_instance_heartbeat("1").error().text(), "agent browser is not paired");

  auto beat = record_vm_instance_heartbeat("3.1");
  ASSERT_TRUE(beat);
  // The version goes from the 3.0 given at redemption to 3.1, so a heartbeat also records an
  // upgraded extension.
  EXPECT_EQ(load_vm_browser_instance_record().instance->extension_version, "3.1");
  // Removing the instance ends its token's role and makes later heartbeats fail, just as before
  // the redemption.
  ASSERT_TRUE(unpair_vm_browser_instance());
  EXPECT_EQ(resolve_extension_session_role(*token), std::nullopt);
  EXPECT_EQ(record_vm_instance_heartbeat({}).error().text(), "vm browser is not paired");
}

TEST_F(BridgeStateTest, AnUnnamedBindingReusesTheTabsLiveBindingOfTheSameSession) {
  // Leaves the binding id empty on purpose, so the upsert has to decide between an existing
  // binding and a new one. On failure it returns an empty id, and the expectation inside reports
  // the error.
  const auto bind = [](std::uint64_t tab, std::optional<std::string> session) {
    BrowserTabBinding b;
    b.url = "https://a.test";
    b.browser_tab_id = tab;
    b.provider_session_id = std::move(session);
    auto stored = upsert_browser_tab_binding(b);
    EXPECT_TRUE(stored) << stored.error().text();
    return stored ? stored->tab_binding_id : std::string();
  };
  const std::string first = bind(3, "s1");
  // Tab 3 with session s1 already has a live binding, so the same id comes back rather than a
  // second record.
  EXPECT_EQ(bind(3, "s1"), first);
  // Another tab, another browser session or no session at all: a binding of its own.
  const std::string other_tab = bind(4, "s1");
  const std::string other_session = bind(3, "s2");
  const std::string no_session = bind(3, std::nullopt);
  for (const std::string& id : {other_tab, other_session, no_session}) EXPECT_NE(id, first);
  // No session is a value of its own in the match: it pairs with another binding without a
  // session, not with s1 or s2 on the same tab.
  EXPECT_EQ(bind(3, std::nullopt), no_session);
  // A revoked binding is not taken up again.
  ASSERT_TRUE(with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    // Sets the revocation directly in the stored record, through the locked change, so that
    // nothing else about the binding differs from the one matched before.
    for (auto& b : s.tab_bindings) {
      if (b.tab_binding_id == first) b.revoked_at = "2020-01-01T00:00:00+00:00";
    }
    return ok();
  }));
  const std::string fresh = bind(3, "s1");
  EXPECT_NE(fresh, first);
  const ExtensionBridgeState s = load_extension_bridge_state();
  // Five records: the first, the other tab, the other session, the one without a session, and the
  // fresh one. The revoked binding stays in the list and is counted, although it is no longer
  // reused.
  EXPECT_EQ(s.tab_bindings.size(), 5u);
  EXPECT_EQ(s.tab_binding_count, 5u);
}

TEST_F(BridgeStateTest, TabBindingsAndGrants) {
  BrowserTabBinding blank;
  // Spaces alone count as no URL, because the value is trimmed before it is checked. The valid URL
  // below is stored in its trimmed form too.
  blank.url = "  ";
  EXPECT_EQ(upsert_browser_tab_binding(blank).error().text(), "tab binding url is required");
  BrowserTabBinding binding;
  binding.url = " https://a.com/x ";
  binding.browser_tab_id = 9;
  auto stored = upsert_browser_tab_binding(binding);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->tab_binding_id.starts_with("btb-"));
  EXPECT_EQ(stored->disposition, "intermediate");
  EXPECT_EQ(stored->url, "https://a.com/x");
  // This copy carries the id it was given, so the upsert replaces the record with that id. The
  // title changes while both the list and its stored count stay at 1.
  BrowserTabBinding again = *stored;
  again.title = "T";
  ASSERT_TRUE(upsert_browser_tab_binding(again));
  const ExtensionBridgeState s = load_extension_bridge_state();
  ASSERT_EQ(s.tab_bindings.size(), 1u);
  EXPECT_EQ(s.tab_bindings[0].title, "T");
  EXPECT_EQ(s.tab_binding_count, 1u);

  const std::string later = format_rfc3339(now() + std::chrono::hours(1));
  const std::string earlier = format_rfc3339(now() - std::chrono::hours(1));
  struct Case {
    std::optional<std::string> expires;
    std::optional<std::string> revoked;
    bool active;
  };
  // A grant without an expiry does not lapse. An expiry that cannot be parsed makes it inactive,
  // so a damaged time does not leave it open for good. A revocation time ends the grant without a
  // full timestamp being required.
  const Case cases[] = {{{}, {}, true},
                        {later, {}, true},
                        {earlier, {}, false},
                        {"not a time", {}, false},
                        {{}, "2026-01-01", false}};
  for (const Case& c : cases) {
    DomainGrant g;
    g.expires_at = c.expires;
    g.revoked_at = c.revoked;
    EXPECT_EQ(domain_grant_is_active(g), c.active) << c.expires.value_or("-");
  }
  DomainGrant g;
  g.id = "g";
  g.domain = "a.com";
  // Appending the same grant twice stores it twice. Ids are not checked for duplicates, so callers
  // that need them unique must see to it themselves.
  ASSERT_TRUE(append_extension_grant(g));
  ASSERT_TRUE(append_extension_grant(g));
  const std::vector<DomainGrant> grants = load_extension_bridge_state().grants;
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0].id, "g");
  EXPECT_EQ(grants[1].id, "g");
  EXPECT_EQ(grants[2], system_domain_grant()) << "the fixed grant comes last after a load";
}

TEST_F(BridgeStateTest, DomainNormalizationAndRevocation) {
  struct Norm {
    std::string in;
    std::string out;  // or the failure text
    bool ok;
  };
  const Norm norms[] = {
      {" WWW.Example.COM. ", "example.com", true},
      {"*.a.b", "a.b", true},
      {"https://User@Sub.Example.com:8443/path", "sub.example.com", true},
      {"", "domain is required", false},
      {"a.com/path", "domain is invalid", false},
      {"a b", "domain is invalid", false},
      {"x@y", "domain is invalid", false},
      {"host:80", "domain is invalid", false},
      // Trailing slashes go first, so a bare scheme is no URL at all.
      {"http://", "domain is invalid", false},
      {"http:///path", "domain url is invalid", false},
  };
  for (const Norm& n : norms) {
    auto got = normalize_extension_domain(n.in);
    // Has to be an ASSERT, because the next line dereferences the result or asks it for its error
    // depending on this flag.
    ASSERT_EQ(got.has_value(), n.ok) << n.in;
    EXPECT_EQ(n.ok ? *got : got.error().text(), n.out) << n.in;
  }

  // The domains are appended as written. g1 keeps its capital letter and g4 a path, which decides
  // below what a normalised filter can match.
  for (auto [id, domain, category] : {std::tuple{"g1", "Ex.com", "current_page_read"},
                                      std::tuple{"g2", "ex.com", "current_page_read"},
                                      std::tuple{"g3", "ex.com", "file_transfer"},
                                      std::tuple{"g4", "a.com/x", "current_page_read"}}) {
    DomainGrant g;
    g.id = id;
    g.domain = domain;
    g.permission_category = category;
    ASSERT_TRUE(append_extension_grant(g));
  }
  struct Case {
    GrantRevocation filters;
    std::vector<std::string> revoked;  // ids, or the one failure text
    bool ok;
  };
  // The cases build on each other, so their order matters. The filter " ex.com " with a category
  // is normalised and matches g2, but not g1, stored as "Ex.com". Without a category it then finds
  // g3 alone, as g2 is already revoked. Repeating it succeeds with an empty list, and g1 is
  // reached by its id.
  const Case cases[] = {
      {{{}, {}, {}}, {"grantId or domain is required"}, false},
      {{"  ", " ", {}}, {"grantId or domain is required"}, false},
      {{std::string(kFixedDomainGrantId), {}, {}}, {}, false},
      {{{}, "www.NUVRA.app", {}}, {}, false},
      {{{}, "a.com/x", {}}, {"domain is invalid"}, false},
      {{{}, " ex.com ", "current_page_read"}, {"g2"}, true},
      {{{}, "ex.com", {}}, {"g3"}, true},
      {{{}, "ex.com", {}}, {}, true},
      {{"g1", {}, {}}, {"g1"}, true},
  };
  for (const Case& c : cases) {
    auto got = revoke_browser_extension_allowed_domain(c.filters);
    ASSERT_EQ(got.has_value(), c.ok) << c.filters.domain.value_or("-");
    if (!c.ok) {
      // An empty list in a failing case stands for the refusal to revoke the fixed grant, asked
      // for by id or by domain. Its text is checked by prefix only.
      if (!c.revoked.empty()) {
        EXPECT_EQ(got.error().text(), c.revoked[0]);
      } else {
        EXPECT_TRUE(got.error().text().starts_with("fixed_domain: ")) << got.error().text();
      }
      continue;
    }
    std::vector<std::string> ids;
    for (const DomainGrant& g : *got) ids.push_back(g.id);
    EXPECT_EQ(ids, c.revoked) << c.filters.domain.value_or("-");
  }
  const ExtensionBridgeState s = load_extension_bridge_state();
  ASSERT_EQ(s.grants.size(), 5u);  // and the fixed grant, last
  // Revoked grants remain in the list with a time set. g4 is untouched: the filter "a.com/x" was
  // refused as invalid before it could match the same text in the record.
  EXPECT_TRUE(s.grants[0].revoked_at && s.grants[1].revoked_at && s.grants[2].revoked_at);
  EXPECT_FALSE(s.grants[3].revoked_at);
  EXPECT_EQ(s.grants[4], system_domain_grant());
}

// What a claim, its refresh and the hand-off words write into a work session.
TEST_F(BridgeStateTest, ClaimsRefreshesAndHandoffWordsSetTheSessionStatus) {
  // Status and disposition are deliberately unhelpful. A claim replaces the caller's "active" with
  // "claimed", and a blank disposition counts as absent and becomes "intermediate".
  BrowserWorkSession claim;
  claim.browser_tab_id = 9;
  claim.url = "https://shop.example.com/";
  claim.status = "active";
  claim.disposition = " ";
  auto first = claim_browser_session(claim);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->browser_session_id.starts_with("bws-"));
  // Four characters of prefix and 36 more, the length of a UUID in text form.
  EXPECT_EQ(first->browser_session_id.size(), 4u + 36u);
  EXPECT_EQ(first->status, "claimed");
  EXPECT_EQ(first->disposition, "intermediate");
  ASSERT_EQ(first->timeline.size(), 1u);
  EXPECT_EQ(first->timeline[0].event_type, "claim");
  struct Step {
    const char* word;
    const char* status;
  };
  // The status is derived from the word, while the word itself is kept in handoff_status:
  // "requested" gives "handoff_requested", but "resumed" and "paused" stay as they are. Each step
  // also adds an event to the timeline.
  for (const Step& step :
       {Step{"requested", "handoff_requested"}, Step{"completed", "handoff_completed"},
        Step{"resumed", "resumed"}, Step{"paused", "paused"}}) {
    auto changed = update_browser_session_handoff(first->browser_session_id, step.word,
                                                  std::string("m"), bj::object());
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->status, step.status) << step.word;
    EXPECT_EQ(changed->handoff_status, step.word);
    EXPECT_EQ(changed->timeline.back().event_type, "handoff");
  }
  // The same tab and provider session again: the open session is refreshed, its hand-off cleared.
  auto again = claim_browser_session(claim);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->browser_session_id, first->browser_session_id);
  EXPECT_EQ(again->status, "claimed");
  EXPECT_FALSE(again->handoff_status);
  EXPECT_FALSE(again->handoff_message);
  // One event for the first claim, four for the hand-off steps and one for the refresh. A refresh
  // resets the hand-off fields but extends the history.
  EXPECT_EQ(again->timeline.size(), 6u);
  EXPECT_EQ(browser_work_sessions(load_extension_bridge_state()).size(), 1u);
}

TEST_F(BridgeStateTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  // Four threads append ten grants each, which makes 40. An append loads, changes and writes the
  // whole document, so without one lock around all three, two threads could start from the same
  // state and the later write would drop the other's grant.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        DomainGrant g;
        g.id = "g" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(append_extension_grant(g));
      }
    });
  }
  // The threads are joined before the load, so the count is taken when no append is still under
  // way.
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_extension_bridge_state().grants.size(), 41u);  // and the fixed grant
}

// Each step of the atomic replace fails with its own text; the target and the folder are left
// as they were, without a temporary file.
TEST_F(BridgeStateTest, AtomicReplaceFailuresNameTheirStep) {
  const fs::path dir = extension_state_dir();
  fs::create_directories(dir);
  struct Case {
    std::string name;
    fs::path target;
    std::string error_start;  // empty: written
  };
  // A file cannot be renamed over a directory, so this target lets the temporary file be written
  // and then fails at the last step. That is the case in which a leftover could remain.
  fs::create_directories(dir / "busy" / "inside");
  // Each case stops one step later than the one before: no parent folder in the path, a folder
  // that does not exist and is not created, a rename that is refused, and finally success.
  const std::vector<Case> cases = {
      {"bare name", "state.json", "extension state path has no parent"},
      {"missing folder", dir / "missing" / "state.json",
       "create temporary extension state failed: "},
      {"a folder in the way", dir / "busy", "replace extension state failed: "},
      {"written", dir / "plain.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status written = write_extension_state_atomic(c.target, "{\"a\": 1}");
    if (c.error_start.empty()) {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(nuvra::testing::read_file(c.target), "{\"a\": 1}");
      struct stat st {};
      ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
      // The new file is readable and writable for its owner alone, whichever target name was used.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().text().starts_with(c.error_start)) << written.error().text();
      // The check for a parent fails before any system call, so its text is complete. The other
      // failures end with a colon, and something must follow it.
      if (c.error_start != "extension state path has no parent") {
        EXPECT_GT(written.error().text().size(), c.error_start.size()) << "the system's text";
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  // Two names are left: the directory made beforehand and the one successful file. A temporary
  // file from the refused rename would appear as a third.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "plain.json"}));
}

// Every load hands out the settings normalised, and the next change stores them so; keys the
// settings do not name are skipped.
TEST_F(BridgeStateTest, LoadsNormaliseTheDesktopSettings) {
  struct Case {
    std::string name;
    std::string settings;  // the stored "desktopSettings" member, or empty for none
    std::string loaded;
  };
  // Uploads default to "handoff" while the other policies default to "ask", so the upload value
  // shows whether a stored choice was taken or replaced.
  const std::string defaults =
      R"({"approvalPolicy":"ask","historyPolicy":"ask","downloadPolicy":"ask",)"
      R"("uploadPolicy":"handoff","blockedDomains":[],"downloadBlockedDomains":[]})";
  // Policies are trimmed and lowercased, then checked against their set: "ASK " becomes "ask" and
  // " Allow" becomes "allow", but "block" is not accepted as an approval policy and falls back to
  // "ask". Domain lists are normalised, sorted and freed of duplicates and invalid entries, so
  // "B.com", "b.com", "a.com", "not a domain" ends as a.com, b.com.
  const std::vector<Case> cases = {
      {"none stored", "", defaults},
      {"empty object", "{}", defaults},
      {"policies out of their sets",
       R"({"uploadPolicy":"ASK ","approvalPolicy":"block","historyPolicy":" Allow"})",
       R"({"approvalPolicy":"ask","historyPolicy":"allow","downloadPolicy":"ask",)"
       R"("uploadPolicy":"ask","blockedDomains":[],"downloadBlockedDomains":[]})"},
      {"lists",
       R"({"zz":1,"blockedDomains":["B.com","b.com","a.com","not a domain"],)"
       R"("downloadBlockedDomains":["*.X.org"]})",
       R"({"approvalPolicy":"ask","historyPolicy":"ask","downloadPolicy":"ask",)"
       R"("uploadPolicy":"handoff","blockedDomains":["a.com","b.com"],)"
       R"("downloadBlockedDomains":["x.org"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text =
        R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"grants":[],)"
        R"("snapshotCount":0)";
    if (!c.settings.empty()) text += R"(,"desktopSettings":)" + c.settings;
    write_state(text + "}");
    auto expected = json::parse(c.loaded);
    ASSERT_TRUE(expected);
    const bj::value loaded = to_json_value(load_extension_bridge_state().desktop_settings);
    EXPECT_EQ(loaded, *expected);
    // Boost.JSON compares objects without regard to key order, so the sequence needs a check of
    // its own.
    std::vector<std::string> order;
    for (const auto& m : loaded.as_object()) order.emplace_back(m.key());
    EXPECT_EQ(order.front(), "approvalPolicy");
    EXPECT_EQ(order[5], "downloadBlockedDomains");
    // Some field has to differ, as a change that alters nothing might not be written. Setting
    // last_error leaves the settings alone, so their stored form comes from the normalisation.
    auto changed = with_extension_state_lock([](ExtensionBridgeState& s) -> Status {
      s.last_error = "x";
      return ok();
    });
    ASSERT_TRUE(changed) << changed.error().text();
    auto stored = json::parse(state_text());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("desktopSettings"), *expected);
  }
}

TEST_F(BridgeStateTest, ALockedChangeGivesTheSavedStateWithItsResultOrSavesNothing) {
  // Loading without a file gives the default state with the fixed grant and has no side effect:
  // not even the folder is created.
  EXPECT_EQ(load_extension_bridge_state().grants, std::vector<DomainGrant>{system_domain_grant()});
  EXPECT_FALSE(fs::exists(extension_state_dir()));
  // The callback returns a value of its own type. The caller gets it as result, next to the state
  // as saved, and so needs no second load that could already see another writer's change.
  auto added = with_extension_state_lock([](ExtensionBridgeState& s) -> Result<std::string> {
    s.last_error = "seen";
    return std::string("done");
  });
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->result, "done");
  EXPECT_EQ(added->state.last_error, "seen");
  // The lock is a file of its own. The state file is replaced by rename, so a lock held on it
  // would stay with the old inode.
  EXPECT_TRUE(fs::exists(extension_state_dir() / "state.lock"));
  EXPECT_EQ(added->state.grants.back(), system_domain_grant());
  const std::string before = state_text();
  // The state is altered before the callback fails. The error is passed on unchanged and the
  // altered copy is thrown away, so a callback may fail halfway without undoing its edits.
  auto refused = with_extension_state_lock([](ExtensionBridgeState& s) -> Result<int> {
    s.last_error = "lost";
    return fail("mutation refused");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "mutation refused");
  EXPECT_EQ(state_text(), before);
}

// A lock file that cannot be opened fails the change with the system's text alone, and nothing
// is written.
TEST_F(BridgeStateTest, ALockFileThatCannotBeOpenedGivesTheSystemTextAlone) {
  // A directory in the place of the lock file cannot be opened for writing and gives EISDIR.
  // Unlike a missing file, it cannot be cured by creating one.
  fs::create_directories(extension_state_dir() / "state.lock");
  auto refused = with_extension_state_lock([](ExtensionBridgeState& s) -> Status {
    s.last_error = "lost";
    return ok();
  });
  ASSERT_FALSE(refused);
  // The expected text is built from the error code, so it follows the system's own wording. No
  // step is named in front of it, in contrast to the failures of the atomic replace.
  EXPECT_EQ(refused.error().text(), std::error_code(EISDIR, std::system_category()).message());
  EXPECT_FALSE(fs::exists(extension_state_file_path()));
}

// Another program holding "state.lock" makes a change wait, not give up; it lands once the
// holder lets go.
TEST_F(BridgeStateTest, AChangeWaitsForAnotherHolderOfTheLockFile) {
  fs::create_directories(extension_state_dir());
  // Taken through the storage layer directly, as another process would. The folder has to exist
  // first, because the lock file is created inside it.
  auto held = storage::wait_lock_file(extension_state_dir() / "state.lock");
  ASSERT_TRUE(held) << held.error().text();
  std::atomic<bool> done{false};
  // Started only after the ASSERT on the lock has passed: leaving the test with a thread not yet
  // joined would end the whole program. The checks made while it runs are EXPECTs for the same
  // reason.
  std::thread writer([&] {
    DomainGrant g;
    g.id = "waited";
    EXPECT_TRUE(append_extension_grant(g));
    done = true;
  });
  // Gives the writer time to get past a lock it does not respect. If it did, done would be true
  // and the state file would exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the change went past a held lock";
  EXPECT_FALSE(fs::exists(extension_state_file_path()));
  // The release has to come before the join; the other way round, the writer would wait for the
  // lock and this thread for the writer.
  held->release();
  writer.join();
  const auto grants = load_extension_bridge_state().grants;
  EXPECT_TRUE(std::ranges::any_of(grants, [](const DomainGrant& g) { return g.id == "waited"; }));
}

TEST(BrowserRecordReadTest, TabBindingsAndTargetDescriptors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The tab id is 2^64 - 1, the largest unsigned 64-bit value. The last-seen time is left out so
  // that the cases can add it or show its absence.
  const std::string binding_keys =
      R"("tabBindingId":"b","browserTabId":18446744073709551615,"url":"https://a/","disposition":"intermediate","boundAt":"t0")";
  // In the array form the nullable members need a place too: twelve values fail although only
  // revokedAt is absent, while a keyed object may leave it out.
  const std::vector<Case> bindings = {
      {"{" + binding_keys +
           R"(,"lastObservedAt":"t1","revokedAt":null,"Title":"x","extra":{"a":[1]}})",
       ""},
      {R"(["b",null,7,"https://a/",null,null,null,null,null,"intermediate","t0","t1",null])", ""},
      {R"(["b",null,7,"https://a/",null,null,null,null,null,"intermediate","t0","t1"])",
       "invalid length 12, expected struct BrowserTabBinding with 13 elements"},
      {"{}", "missing field `tabBindingId`"},
      {R"({"tabBindingId":"b"})", "missing field `browserTabId`"},
      {"{" + binding_keys + "}", "missing field `lastObservedAt`"},
      {R"({"tabBindingId":"b","browserTabId":1,"url":null,"disposition":"d","boundAt":"t","lastObservedAt":"t"})",
       "invalid type: null, expected a string"},
      {R"({"tabBindingId":"b","browserTabId":-1,"url":"u","disposition":"d","boundAt":"t","lastObservedAt":"t"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"tabBindingId":"b","browserTabId":1.5,"url":"u","disposition":"d","boundAt":"t","lastObservedAt":"t"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"("b")", "invalid type: string \"b\", expected struct BrowserTabBinding"},
  };
  for (const Case& c : bindings)
    ::nuvra::testing::expect_record_case<BrowserTabBinding>(c.text, c.error);
  // Reading and writing must give back the largest tab id digit for digit; passing it through a
  // double would round it. The absent members come out as null, in the fixed key order.
  EXPECT_EQ(
      to_json_text(
          from_json_text<BrowserTabBinding>(
              R"({"tabBindingId":"b","browserTabId":18446744073709551615,"url":"u","disposition":"d","boundAt":"t","lastObservedAt":"t"})")
              .value()),
      R"({"tabBindingId":"b","providerSessionId":null,"browserTabId":18446744073709551615,"url":"u","title":null,"organizationId":null,"roleId":null,"flowRunId":null,"capabilityRunId":null,"disposition":"d","boundAt":"t","lastObservedAt":"t","revokedAt":null})");

  // Only targetId is required, so a one-element array reads. Providers and flags have defaults
  // that are not null: leaving them out is accepted, writing null is not. Window ids are signed,
  // so -1 reads and 2^63 is one too many, while tab ids are unsigned and refuse -1.
  const std::vector<Case> descriptors = {
      {R"({"targetId":"t"})", ""},
      {R"(["t"])", ""},
      {R"({"targetId":"t","windowId":-1,"tabId":18446744073709551615,"connected":true})", ""},
      {"[]", "invalid length 0, expected struct BrowserTargetDescriptor with 19 elements"},
      {"{}", "missing field `targetId`"},
      {R"({"targetId":"t","providerId":null})", "invalid type: null, expected a string"},
      {R"({"targetId":"t","connected":null})", "invalid type: null, expected a boolean"},
      {R"({"targetId":"t","tabId":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"targetId":"t","windowId":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const Case& c : descriptors) {
    ::nuvra::testing::expect_record_case<BrowserTargetDescriptor>(c.text, c.error);
  }
  const auto only_id = from_json_text<BrowserTargetDescriptor>(R"(["t"])").value();
  EXPECT_EQ(only_id.provider_id, "nuvra-chrome-extension");
  EXPECT_EQ(
      to_json_text(only_id),
      R"({"targetId":"t","providerId":"nuvra-chrome-extension","browserFamily":null,"browserDisplayName":null,"profileDirectory":null,"profileDisplayName":null,"extensionId":null,"extensionInstanceId":null,"windowId":null,"tabId":null,"url":null,"title":null,"domain":null,"connected":false,"profileResolved":false,"profileResolutionSource":null,"profileResolutionError":null,"resolvedAt":null,"lastSeenAt":null})");
  // The text is cut to 21 characters, the length of the expected message, so anything after it is
  // ignored. A repeated key is refused even when both values are equal.
  EXPECT_EQ(
      from_json_text<BrowserTabBinding>(
          R"({"url":"a","url":"a","tabBindingId":"b","browserTabId":1,"disposition":"d","boundAt":"t","lastObservedAt":"t"})")
          .error()
          .text()
          .substr(0, 21),
      "duplicate field `url`");
}

TEST(BrowserRecordReadTest, WorkSessionsTimelineEventsAndFileTransfers) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string session_keys =
      R"("browserSessionId":"bs","browserTabId":3,"url":"https://a/","status":"active","createdAt":"t0")";
  // Twenty of the twenty-one values, up to finalizedAt. The timeline comes last and has a default,
  // so closing the array here is enough.
  const std::string twenty =
      R"(["bs",null,null,3,"u",null,null,null,null,null,"active","final",7,"group",null,null,null,"t0","t1",null)";
  // The length in an error is the first place that has no default, not the number of values given.
  // Twelve values are reported as 15: places 12 to 14, the tab group's id and title and the target
  // descriptor, may be absent, and place 15, handoffStatus, may not. With three values the next
  // place, browserTabId, fails at once, hence 3.
  const std::vector<Case> sessions = {
      {"{" + session_keys + R"(,"updatedAt":"t1","targetDescriptor":null})", ""},
      {twenty + "]", ""},
      {twenty +
           R"(,[{"eventId":"e","eventType":"claimed","status":"s","message":"m","createdAt":"t"}]])",
       ""},
      {R"(["bs",null,null,3,"u",null,null,null,null,null,"active","final"])",
       "invalid length 15, expected struct BrowserWorkSession with 21 elements"},
      {R"(["bs",null,null])",
       "invalid length 3, expected struct BrowserWorkSession with 21 elements"},
      {"{}", "missing field `browserSessionId`"},
      {"{" + session_keys + "}", "missing field `updatedAt`"},
      {"{" + session_keys + R"(,"updatedAt":"t1","targetDescriptor":{"url":"u"}})",
       "missing field `targetId`"},
  };
  for (const Case& c : sessions) {
    ::nuvra::testing::expect_record_case<BrowserWorkSession>(c.text, c.error);
  }
  const auto read =
      from_json_text<BrowserWorkSession>("{" + session_keys + R"(,"updatedAt":"t1"})");
  ASSERT_TRUE(read);
  // The keyed form leaves out the disposition, and the reader itself fills in the default, before
  // any normalisation.
  EXPECT_EQ(read->disposition, "intermediate");

  // Five values are enough for an event of ten, as the fifth, createdAt, is the last one required.
  // The risk level is an unsigned byte, so 255 reads and 256 does not, and dataJson takes JSON of
  // whatever shape, here an array.
  const std::vector<Case> events = {
      {R"(["e","claimed","s","m","t"])", ""},
      {R"({"eventId":"e","eventType":"x","status":"s","message":"m","createdAt":"t","riskLevel":255,"dataJson":[1,"a"]})",
       ""},
      {R"(["e","claimed","s","m"])",
       "invalid length 4, expected struct BrowserSessionTimelineEvent with 10 elements"},
      {R"({"eventId":"e","eventType":"x","status":"s","message":"m","createdAt":"t","riskLevel":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"eventId":"e","eventType":"x","status":"s","message":"m"})",
       "missing field `createdAt`"},
  };
  for (const Case& c : events) {
    ::nuvra::testing::expect_record_case<BrowserSessionTimelineEvent>(c.text, c.error);
  }

  // Stops after completedAt. Only metadataJson may be left off the end: with twelve values
  // completedAt itself is absent, which the array form refuses although a keyed record may omit
  // it.
  const std::string thirteen =
      R"(["ft","download",null,9,null,"a.pdf",null,null,"completed","allowed","t0","t1",null)";
  const std::vector<Case> transfers = {
      {thirteen + "]", ""},
      {thirteen + R"(,{"k":1}])", ""},
      {R"(["ft","download",null,9,null,"a.pdf",null,null,"completed","allowed","t0","t1"])",
       "invalid length 12, expected struct BrowserFileTransfer with 14 elements"},
      {R"({"fileTransferId":"ft","direction":"download","status":"s","policyDecision":"p","createdAt":"t"})",
       "missing field `updatedAt`"},
      {R"({"fileTransferId":"ft","status":"s","policyDecision":"p","createdAt":"t","updatedAt":"t"})",
       "missing field `direction`"},
  };
  for (const Case& c : transfers) {
    ::nuvra::testing::expect_record_case<BrowserFileTransfer>(c.text, c.error);
  }

  const std::string grant_keys =
      R"("id":"g","domain":"a.com","grantType":"allow-domain","permissionCategory":"file_transfer")";
  // Ten of eleven values read because the last, the provider id, has a default. Nine fail, since
  // the place for revokedAt has to be filled, if only with null. The provider id itself refuses
  // null.
  const std::vector<Case> grants = {
      {"{" + grant_keys + R"(,"grantedAt":"t"})", ""},
      {R"(["g",null,null,"p","a.com","allow-once","file_transfer","t",null,null])", ""},
      {R"(["g",null,null,"p","a.com","allow-once","file_transfer","t",null])",
       "invalid length 9, expected struct DomainGrant with 11 elements"},
      {"{" + grant_keys + "}", "missing field `grantedAt`"},
      {R"({"id":"g","domain":"a.com","permissionCategory":"c","grantedAt":"t"})",
       "missing field `grantType`"},
      {"{" + grant_keys + R"(,"grantedAt":"t","providerId":null})",
       "invalid type: null, expected a string"},
  };
  for (const Case& c : grants) ::nuvra::testing::expect_record_case<DomainGrant>(c.text, c.error);
  EXPECT_EQ(from_json_text<DomainGrant>("{" + grant_keys + R"(,"grantedAt":"t"})")->provider_id,
            "nuvra-chrome-extension");
}

// Task leases: six required keys, no defaults, all eight values in the array form; the tab an
// unsigned integer or null.
TEST(BrowserRecordReadTest, TaskLeases) {
  // The keys sessionId and tabId are left out here; a keyed lease may do so. In the array form
  // both still take a place, which is why the reading case has eight values with a null in the
  // fourth.
  const std::string six =
      R"("leaseId":"l","taskId":"t","runId":"r","bridgeSessionId":"b","epoch":"e","active":true)";
  ::nuvra::testing::expect_record_cases<BrowserTaskLease>({
      {"{" + six + "}", ""},
      {"{" + six + R"(,"sessionId":null,"tabId":null,"more":{"x":[1]}})", ""},
      {"{" + six + R"(,"tabId":18446744073709551615})", ""},
      {R"(["l","t","r",null,"b","e",7,false])", ""},
      {R"(["l","t","r",null,"b","e",7])",
       "invalid length 7, expected struct BrowserTaskLease with 8 elements"},
      {R"({"leaseId":"l","runId":"r","bridgeSessionId":"b","epoch":"e"})",
       "missing field `taskId`"},
      {R"({"leaseId":"l","taskId":"t","runId":"r","bridgeSessionId":"b","epoch":3,"active":true})",
       "invalid type: integer `3`, expected a string"},
      {"{" + six + R"(,"tabId":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + six + R"(,"tabId":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"leaseId":"l","taskId":"t","runId":"r","bridgeSessionId":"b","epoch":"e",)"
       R"("active":"true"})",
       "invalid type: string \"true\", expected a boolean"},
  });
  // The second runId has the same value as the first. Duplicates are refused by name, whatever the
  // values are.
  auto twice = from_json_text<BrowserTaskLease>("{" + six + R"(,"runId":"r"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("duplicate field `runId`")) << twice.error().text();
  // Aggregate initialisation follows the order of the struct's members, the same order in which
  // the keys are written below. Swapping two text members would still compile and show up only in
  // this comparison.
  BrowserTaskLease lease{"l", "t", "r", std::nullopt, "b", "e", std::nullopt, true};
  EXPECT_EQ(to_json_text(lease),
            R"({"leaseId":"l","taskId":"t","runId":"r","sessionId":null,"bridgeSessionId":"b",)"
            R"("epoch":"e","tabId":null,"active":true})");
}

// The instance documents: an empty state in both forms, a required digest and pairing time in
// the instance, nine hand-off keys of which only the tab may be null, lists that refuse null.
TEST(BrowserRecordReadTest, InstanceDocumentsAndHandoffs) {
  ::nuvra::testing::expect_record_cases<AgentBrowserInstance>({
      {R"({"sessionDigest":"d","pairedAt":"p"})", ""},
      {R"([null,"d",null,null,"p"])", ""},
      {R"([null,"d",null,null])",
       "invalid length 4, expected struct AgentBrowserInstance with 6 elements"},
      {R"([])", "invalid length 1, expected struct AgentBrowserInstance with 6 elements"},
      {R"({"sessionDigest":"d"})", "missing field `pairedAt`"},
  });
  // Eight of the nine keys; the tab id is the one left out. In the array form it takes the fourth
  // place, between the run and the URL.
  const std::string handoff =
      R"("handoffId":"h","roleId":"r","runId":"u","url":"https://a/","host":"a","reason":"login",)"
      R"("message":"m","requestedAt":"t")";
  ::nuvra::testing::expect_record_cases<AssistantHandoff>({
      {"{" + handoff + "}", ""},
      {"{" + handoff + R"(,"tabId":null})", ""},
      {R"(["h","r","u",4,"https://a/","a","login","m","t"])", ""},
      {R"(["h","r","u",4,"https://a/","a","login","m"])",
       "invalid length 8, expected struct AssistantHandoff with 9 elements"},
      {R"({"handoffId":"h","roleId":"r","runId":"u","host":"a","reason":"x","requestedAt":"t"})",
       "missing field `url`"},
      {"{" + handoff + R"(,"tabId":-5})", "invalid value: integer `-5`, expected u64"},
  });
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The empty object and the empty array both read, since no top-level member is required. Nested
  // records are still held to their own rules: the second hand-off, with nothing but an id, makes
  // the document fail although the first is complete.
  for (const Case& c : std::vector<Case>{
           {"{}", ""},
           {"[]", ""},
           {R"({"instance":null,"later":{"a":1}})", ""},
           {R"({"siteGrants":null})", "invalid type: null, expected a sequence"},
           {R"({"handoffs":null})", "invalid type: null, expected a sequence"},
           {R"({"instance":{"sessionDigest":"d"}})", "missing field `pairedAt`"},
           {R"({"handoffs":[{)" + handoff + R"(},{"handoffId":"h2"}]})", "missing field `roleId`"},
           {R"({"handoffs":[],"handoffs":[]})", "duplicate field `handoffs`"},
           {R"({"siteGrants":[{"id":"g"}]})", "missing field `domain`"},
       }) {
    auto read = parse_agent_browser_state(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().text().starts_with(c.error))
          << c.text << ": " << read.error().text();
    }
  }
  // The empty state writes every key, the lists as [].
  auto empty = parse_agent_browser_state("[]");
  ASSERT_TRUE(empty);
  // The stored form is indented by two spaces, unlike the compact text of single records. An empty
  // list stays [] rather than null, which the reader would refuse.
  EXPECT_EQ(serialize_agent_browser_state(*empty),
            "{\n  \"instance\": null,\n  \"bootstrapDigest\": null,\n  \"bootstrapExpiresAt\": "
            "null,\n  \"lastActivityAt\": null,\n  \"siteGrants\": [],\n  \"handoffs\": []\n}");
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
