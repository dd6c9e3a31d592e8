// Installs from real package folders into a real lockfile: the fresh record and its audit
// events, the refusals that write nothing, updates that keep or lose the review (and freeze an
// enabled plugin), review decisions, and the update delta's rules.
#include "domain/plugins/plugin_install.h"

#include <algorithm>

#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/package_test_zip.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The id stays "acme.notes" whatever the version, so each install after the first meets a stored
// record and runs the update path instead of creating a second plugin.
std::string manifest_text(std::string_view version) {
  // The first raw string ends just after the opening quote of the version value and the second
  // begins with its closing quote, so "1.0.0" lands between them as a JSON string. The version is
  // not escaped, so callers must pass plain text without quotes or backslashes.
  return R"({"schemaVersion":1,"id":"acme.notes","displayName":"Notes","version":")" +
         std::string(version) + R"(","publisher":{"id":"acme","displayName":"Acme"}})";
}

// Shared base for the tests that install from folders. A test writes a package with `package`,
// installs it, then reads the outcome back through `stored` and `audit_actions`, so it checks what
// was persisted and not only what the call returned.
class PluginInstallTest : public testing::TestEnvironment {
 protected:
  // The base class sets up the test's environment first; only then are the storage caches dropped,
  // so that state cached by an earlier test in the same process is not read by this one.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  // Each name gets its own folder, so "v1", "v2" and "v3" can stand side by side as successive
  // versions of one plugin. permissions.json is written only when text is given; with the default
  // the file is absent, not empty, and the package declares no permissions.
  fs::path package(std::string_view name, std::string_view version,
                   std::string_view permissions = "") {
    const fs::path folder = temp_path() / name;
    fs::create_directories(folder);
    testing::write_file(folder / "manifest.json", manifest_text(version));
    if (!permissions.empty()) testing::write_file(folder / "permissions.json", permissions);
    return folder;
  }
  // Keeps the log's own order and any repeats, so a comparison with a whole list also fails on an
  // extra, missing or swapped event.
  static std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    for (const auto& e : operations::read_operations_audit_log()) out.push_back(e.action);
    return out;
  }
  // Loads the lockfile anew on each call and returns a copy, so a record held from an earlier call
  // does not change with a later install. With no "acme.notes" entry, `at` throws and the test
  // fails there.
  static bj::object stored() {
    auto lockfile = load_strict_plugin_lockfile();
    EXPECT_TRUE(lockfile) << lockfile.error().text();
    return lockfile->plugins.at("acme.notes");
  }
};

// The domain has blanks around it and mixed case on purpose: the update delta must report it as
// "example.test", which shows that it is trimmed and lower-cased before it is compared or listed.
// Adding this permission is what makes an update "wider" in the tests below.
constexpr std::string_view kNetPermission =
    R"([{"id":"net","kind":"network","displayName":"Net","description":"Calls",)"
    R"("allowedDomains":[" Example.TEST "]}])";

// Follows one first-time install from the folder to the lockfile, the audit log and the JSON
// answer. The package has only a manifest, so the signature is "missing" and the validation ends
// as a warning, which does not stop an install.
TEST_F(PluginInstallTest, AFreshInstallNeedsReviewAndIsAudited) {
  auto installed = install_plugin_from_source(package("v1", "1.0.0").string(), "local_directory");
  ASSERT_TRUE(installed) << installed.error().text();
  const bj::object record = stored();
  // The returned record must be the stored one, member for member; a field stamped or changed
  // after the write would show up here.
  EXPECT_EQ(record, installed->record);
  EXPECT_EQ(record.at("lifecycleState"), "needs-review");
  EXPECT_EQ(record.at("trustLevel"), "community-unreviewed");
  EXPECT_EQ(record.at("signatureStatus"), "missing");
  EXPECT_EQ(record.at("publisherDisplayName"), "Acme");
  EXPECT_EQ(record.at("review"), (bj::object{{"status", "pending"},
                                             {"reviewedAt", nullptr},
                                             {"reviewerId", nullptr},
                                             {"notes", nullptr}}));
  // A new gate starts as "installed_disabled", so "review_required" proves the gate was evaluated
  // against the pending review before the record was stored.
  EXPECT_EQ(record.at("lifecycleGate").at("status"), "review_required");
  // Both stamps come from the single time of the install. Taking the clock twice could make them
  // differ.
  EXPECT_EQ(record.at("installedAt"), record.at("updatedAt"));
  EXPECT_TRUE(record.at("updateDeltaReview").is_null());
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"plugin.installed", "plugin.audit.completed",
                                                       "plugin.quality.completed"}));
  // The keys are collected in the order they are iterated, because comparing objects would not
  // notice "validationReport" coming before "record".
  const bj::value written = plugin_install_result_json(*installed);
  EXPECT_EQ(written.at("validationReport").at("status"), "warning");  // no envelope
  std::vector<std::string> keys;
  for (const auto& kv : written.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"record", "validationReport"}));
}

// Reaches the three refusals in turn: a report that is invalid, a valid one without a native
// manifest, and one without a candidate lock record. The final checks cover all of them together,
// since a single stray write from any case would leave a lockfile or an event behind.
TEST_F(PluginInstallTest, RefusalsWriteNothing) {
  const fs::path invalid = temp_path() / "invalid";
  fs::create_directories(invalid);
  testing::write_file(invalid / "manifest.json", R"({"id":"x"})");
  const fs::path codex = temp_path() / "codex";
  fs::create_directories(codex / ".codex-plugin");
  testing::write_file(codex / ".codex-plugin" / "plugin.json", R"({"name":"tool"})");
  const fs::path envelope = temp_path() / "envelope.json";
  testing::write_file(envelope, R"({"packageDigest":"x"})");
  struct Case {
    fs::path source;
    std::string error;
  };
  // The first folder has a manifest that lacks required members, so validation itself fails. The
  // second holds only .codex-plugin/plugin.json: it is recognised as a plugin of another format
  // and gets past the validity check, then stops because an install needs manifest.json.
  for (const Case& c : std::vector<Case>{
           {invalid, "plugin install refused because validation report is invalid"},
           {codex, "plugin install requires manifest.json"},
       }) {
    auto refused = install_plugin_from_source(c.source.string(), "auto");
    ASSERT_FALSE(refused) << c.source;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  // Built by hand because the last refusal is reached only when the earlier two pass: the plugin
  // member is set so that the manifest check succeeds, and the lock record is left empty.
  PluginValidationReport no_candidate;
  no_candidate.plugin = bj::object{{"id", "x"}};
  EXPECT_EQ(install_validated_plugin(no_candidate).error().text(),
            "plugin install requires a candidate lock record");
  // Looks at the disk itself, so even an empty lockfile created by a refused install counts as a
  // write.
  EXPECT_FALSE(fs::exists(data_dir() / "state" / "plugins" / "lockfile.json"));
  EXPECT_TRUE(audit_actions().empty());
}

// Takes one plugin through 1.0.0, 1.1.0 and 1.2.0. The step to 1.1.0 changes only the version and
// keeps the approval; the step to 1.2.0 adds a network permission and loses it. Both start from an
// enabled plugin, so the two resulting lifecycle states can be compared.
TEST_F(PluginInstallTest, UpdatesKeepTheReviewUnlessTheyAddSurface) {
  ASSERT_TRUE(install_plugin_from_source(package("v1", "1.0.0").string(), "local_directory"));
  // An approved, enabled plugin.
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    // The state is written straight into the lockfile, which spares the test the review and enable
    // calls and their conditions. The old installedAt differs from any time this run can produce,
    // so finding it again after the update proves that it was carried over and not stamped anew.
    bj::object& r = lockfile.plugins.at("acme.notes");
    r["review"] = bj::object{{"status", "approved"}, {"reviewerId", "me"}};
    r["lifecycleState"] = "registered-enabled";
    r["installedAt"] = "2020-01-01T00:00:00+00:00";
    return ok();
  }));

  auto same = install_plugin_from_source(package("v2", "1.1.0").string(), "local_directory");
  ASSERT_TRUE(same) << same.error().text();
  bj::object record = stored();
  // 1.0.0 to 1.1.0 adds no permission, domain, route or connector, so the delta is a change
  // without new risk and the approval survives.
  EXPECT_EQ(record.at("updateDeltaReview").at("status"), "changed-no-new-risk");
  EXPECT_EQ(record.at("review").at("status"), "approved");
  // Even a harmless update does not leave the plugin enabled: the state is derived again from the
  // kept approval, which gives "installed-disabled", and the plugin has to be enabled again.
  EXPECT_EQ(record.at("lifecycleState"), "installed-disabled");
  EXPECT_EQ(record.at("installedAt"), "2020-01-01T00:00:00+00:00");
  // The earlier record is kept only for an update that needs a review, as the step to 1.2.0 shows.
  EXPECT_TRUE(record.at("previousRecord").is_null());

  // Enabled once more, because the freeze applies to a plugin that was enabled when the update
  // arrived; the update before had put it back to "installed-disabled".
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    lockfile.plugins.at("acme.notes")["lifecycleState"] = "registered-enabled";
    return ok();
  }));
  auto wider = install_plugin_from_source(package("v3", "1.2.0", kNetPermission).string(),
                                          "local_directory");
  ASSERT_TRUE(wider) << wider.error().text();
  record = stored();
  const bj::value& delta = record.at("updateDeltaReview");
  EXPECT_EQ(delta.at("status"), "requires-review");
  EXPECT_EQ(delta.at("addedPermissions"), (bj::array{"net"}));
  EXPECT_EQ(delta.at("addedDomains"), (bj::array{"example.test"}));
  EXPECT_EQ(record.at("review").at("status"), "pending");
  // The same starting state gave "installed-disabled" for 1.1.0; here the delta requires a review,
  // so the plugin is frozen and its approval goes back to "pending".
  EXPECT_EQ(record.at("lifecycleState"), "frozen-during-update");
  ASSERT_TRUE(record.at("previousRecord").is_object());
  // The kept record is the one directly replaced, 1.1.0, and not the first install.
  EXPECT_EQ(record.at("previousRecord").at("version"), "1.1.0");
  EXPECT_TRUE(record.at("previousRecord").at("previousRecord").is_null());
  // The earlier record is kept without the delta it had been updated by.
  EXPECT_TRUE(record.at("previousRecord").at("updateDeltaReview").is_null());
  EXPECT_EQ(record.at("review").at("notes"),
            "Plugin update introduced permission, connector, route, domain, digest, or signature "
            "changes.");
}

// Runs the decisions in sequence on one plugin: refusals, an approval, a wider update with its own
// approval, and a rejection. The steps build on each other, and the event counts at the end depend
// on all of them.
TEST_F(PluginInstallTest, ReviewDecisions) {
  ASSERT_TRUE(install_plugin_from_source(package("v1", "1.0.0").string(), "local_directory"));
  // A plain folder without an install envelope yields no digests, so the test puts known ones in
  // the record for the identity checks to compare with.
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    bj::object& r = lockfile.plugins.at("acme.notes");
    r["manifestDigest"] = "sha256:m";
    r["packageDigest"] = "sha256:p";
    return ok();
  }));
  struct Refusal {
    std::optional<PluginExpectedDigests> expected;
    bool required;
    std::string plugin;
    std::string error;
  };
  // The first case leaves out digests that are required. The second passes them although they are
  // not required, and only the package digest differs: digests that are given are compared
  // regardless of the flag, and both must match. The third names a plugin that is not in the
  // lockfile.
  for (const Refusal& r : std::vector<Refusal>{
           {std::nullopt, true, "acme.notes", "plugin_review_identity_required"},
           {PluginExpectedDigests{"sha256:m", "sha256:other"}, false, "acme.notes",
            "plugin_review_identity_mismatch"},
           {std::nullopt, false, "nobody", "plugin not installed: nobody"},
       }) {
    auto refused = apply_plugin_review_decision({r.plugin, true, {}, {}}, r.expected, r.required);
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error().text(), r.error);
  }
  // Each refused call asked for an approval, so a review still "pending" shows that none of them
  // changed the record before failing.
  EXPECT_EQ(stored().at("review").at("status"), "pending");

  auto approved = apply_plugin_review_decision(
      {"acme.notes", true, "me", "fine"}, PluginExpectedDigests{"sha256:m", "sha256:p"}, false);
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(approved->at("review").at("reviewerId"), "me");
  EXPECT_EQ(approved->at("trustLevel"), "nuvra-reviewed");
  // An approval does not enable anything. It moves the state from "needs-review" to
  // "installed-disabled" and the gate with it; enabling is a separate call.
  EXPECT_EQ(approved->at("lifecycleState"), "installed-disabled");
  EXPECT_EQ(approved->at("lifecycleGate").at("status"), "installed_disabled");
  EXPECT_EQ(*approved, stored());

  // A wider update goes back to review; approving it marks its delta reviewed.
  ASSERT_TRUE(install_plugin_from_source(package("v2", "2.0.0", kNetPermission).string(),
                                         "local_directory"));
  // Version 2.0.0 adds the "net" permission, so the approval given to 1.0.0 does not carry over to
  // it.
  EXPECT_EQ(stored().at("review").at("status"), "pending");
  auto again = apply_plugin_review_decision({"acme.notes", true, {}, {}}, std::nullopt, false);
  ASSERT_TRUE(again) << again.error().text();
  const bj::value& delta = again->at("updateDeltaReview");
  // The delta stays in the record after the approval, with its status changed and its notes
  // extended; `back()` finds the new note because it is appended after those from the comparison.
  EXPECT_EQ(delta.at("status"), "reviewed");
  EXPECT_EQ(delta.at("requiresReview"), false);
  EXPECT_EQ(delta.at("notes").as_array().back(),
            "Update permission delta was reviewed by the user.");

  // A rejection resets what was activated.
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    // Gives the record an active capability and a matching activation record, since an install
    // alone leaves nothing activated and the reset would have nothing to undo.
    bj::object& r = lockfile.plugins.at("acme.notes");
    r["runtimeCapabilities"] = bj::array{bj::object{
        {"capabilityId", "run"}, {"capabilityKind", "command"}, {"activationState", "active"}}};
    r["runtimeActivationRecords"] =
        bj::array{bj::object{{"capabilityId", "run"}, {"capabilityKind", "command"}}};
    return ok();
  }));
  auto rejected = apply_plugin_review_decision({"acme.notes", false, {}, {}}, std::nullopt, false);
  ASSERT_TRUE(rejected) << rejected.error().text();
  EXPECT_EQ(rejected->at("trustLevel"), "community-unreviewed");
  // The two lists are reset differently: the activation records are emptied, while the capability
  // stays declared and only its state falls back to "needs_runtime_activation".
  EXPECT_TRUE(rejected->at("runtimeActivationRecords").as_array().empty());
  EXPECT_EQ(rejected->at("runtimeCapabilities").at(0).at("activationState"),
            "needs_runtime_activation");
  const auto actions = audit_actions();
  // Two approvals but one "plugin.update.approve": the first approval was for a fresh install
  // without a delta. The refused calls at the start add nothing to these counts.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "plugin.review.approve"), 2);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "plugin.update.approve"), 1);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "plugin.review.reject"), 1);
}

// What the log keeps of installs and reviews: the gate's states and the decision, never the
// reviewer's notes.
TEST_F(PluginInstallTest, InstallAndReviewEventsSummariseTheGate) {
  // Five calls make ten events: the install writes 0 to 2, the approval 3, the wider install 4 to
  // 6, its approval 7 and 8 (the second for the reviewed delta), and the rejection 9. The payload
  // checks further down rely on these positions.
  ASSERT_TRUE(install_plugin_from_source(package("v1", "1.0.0").string(), "local_directory"));
  ASSERT_TRUE(apply_plugin_review_decision({"acme.notes", true, "me", "secret note"},
                                           std::nullopt, false));
  ASSERT_TRUE(install_plugin_from_source(package("v2", "2.0.0", kNetPermission).string(),
                                         "local_directory"));
  ASSERT_TRUE(apply_plugin_review_decision({"acme.notes", true, {}, {}}, std::nullopt, false));
  ASSERT_TRUE(apply_plugin_review_decision({"acme.notes", false, {}, {}}, std::nullopt, false));
  const std::vector<operations::OperationsAuditEvent> events =
      operations::read_operations_audit_log();
  struct Expected {
    std::string action, summary, detail;
    operations::OperationsAuditLevel level;
  };
  using L = operations::OperationsAuditLevel;
  const std::string gate_v1 = "acme.notes / version=1.0.0 / gate=review_required / audit=passed / quality=ready";
  // The rejection is the one event at warning level. Its detail still says InstalledDisabled,
  // because an approved and a rejected review both lead to the state "installed-disabled"; only
  // the action, the level and the payload tell them apart.
  const std::vector<Expected> expected = {
      {"plugin.installed", "Plugin lifecycle gate review_required: acme.notes 1.0.0.", gate_v1, L::kInfo},
      {"plugin.audit.completed", "Plugin lifecycle gate review_required: acme.notes 1.0.0.", gate_v1, L::kInfo},
      {"plugin.quality.completed", "Plugin lifecycle gate review_required: acme.notes 1.0.0.", gate_v1, L::kInfo},
      {"plugin.review.approve", "Plugin review approved: acme.notes 1.0.0.",
       "acme.notes / version=1.0.0 / lifecycle=InstalledDisabled", L::kInfo},
      {"plugin.installed", "Plugin lifecycle gate review_required: acme.notes 2.0.0.",
       "acme.notes / version=2.0.0 / gate=review_required / audit=passed / quality=ready", L::kInfo},
      {"plugin.audit.completed", "Plugin lifecycle gate review_required: acme.notes 2.0.0.",
       "acme.notes / version=2.0.0 / gate=review_required / audit=passed / quality=ready", L::kInfo},
      {"plugin.quality.completed", "Plugin lifecycle gate review_required: acme.notes 2.0.0.",
       "acme.notes / version=2.0.0 / gate=review_required / audit=passed / quality=ready", L::kInfo},
      {"plugin.review.approve", "Plugin review approved: acme.notes 2.0.0.",
       "acme.notes / version=2.0.0 / lifecycle=InstalledDisabled", L::kInfo},
      {"plugin.update.approve", "Plugin update approved: acme.notes 1.0.0 -> 2.0.0.",
       "acme.notes / previous=unknown / next=unknown", L::kInfo},
      {"plugin.review.reject", "Plugin review rejected: acme.notes 2.0.0.",
       "acme.notes / version=2.0.0 / lifecycle=InstalledDisabled", L::kWarning},
  };
  // An ASSERT, because the loop indexes both lists by the same position and would read past the
  // end of a shorter log.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].action, expected[i].action) << i;
    EXPECT_EQ(events[i].summary, expected[i].summary) << i;
    EXPECT_EQ(events[i].detail, expected[i].detail) << i;
    EXPECT_EQ(events[i].level, expected[i].level) << i;
    EXPECT_EQ(events[i].related_resource_id, "acme.notes") << i;
    // The payload is searched as serialized text, so the reviewer's note is found at whatever
    // depth and under whatever key it might be stored.
    EXPECT_EQ(bj::serialize(*events[i].payload_json).find("secret note"), std::string::npos) << i;
  }
  std::vector<std::string> keys;
  for (const auto& kv : events[0].payload_json->as_object()) keys.emplace_back(kv.key());
  // A free-form payload: its keys come back in byte order.
  EXPECT_EQ(keys, (std::vector<std::string>{"domainPacks", "lifecycleGate", "lifecycleState",
                                            "manifestDigest", "packageDigest", "pluginId",
                                            "publisherId", "redaction", "version"}));
  // The comparison is with the whole object, so a further gate member in the payload fails the
  // test: the log gets the three states and not the full gate.
  EXPECT_EQ(events[0].payload_json->at("lifecycleGate"),
            (bj::object{{"status", "review_required"},
                        {"auditStatus", "passed"},
                        {"qualityStatus", "ready"}}));
  // Event 3 is the first approval, 9 the rejection and 8 the approved update, which lists what the
  // reviewer accepted: the "net" permission.
  EXPECT_EQ(events[3].payload_json->at("nextLifecycleState"), "installed-disabled");
  EXPECT_EQ(events[9].payload_json->at("approved"), false);
  EXPECT_EQ(events[8].payload_json->at("addedPermissions"), bj::array{"net"});
}

// Compares one earlier record with variants that each differ in one respect, without installing
// anything, so a wrong result points at a single rule.
TEST_F(PluginInstallTest, UpdateDeltaRules) {
  const auto record = [](std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed->as_object();
  };
  // The members stand without their outer braces so that a case can append more. A case that
  // repeats a key, such as "version" or "permissions", replaces the earlier value, because the
  // parser has to keep the last of two equal keys for these cases to hold.
  const std::string base =
      R"("version":"1","signatureStatus":"missing","manifestDigest":"sha256:m",)"
      R"("permissions":[{"id":"a"}],"localConnectorProjections":[{"id":"c",)"
      R"("baseUrl":"http://LocalHost:4000","resourceGrants":[{"id":"g"}],)"
      R"("capabilities":[{"capabilityId":"x","action":{"id":"act","method":"POST","path":"/p",)"
      R"("effectType":"read","idempotencyRequired":false}}]}])";
  struct Case {
    std::string name;
    std::string next;
    std::string status;
    std::string list;  // the one list that must hold `item`
    std::string item;
    // The exact number of notes expected, not a minimum; zero unless the case gives one.
    std::size_t notes = 0;
  };
  // Action entries read connector:capability:action, as "c:x:act", and route entries
  // id:capability:backend, as "r:x:b". A host differing only in case is no change, and dropping a
  // permission is "unchanged" because only additions count there. A local action is stricter:
  // setting a timeout or removing its connector also requires a review. A digest that disappears
  // gives a note but no review for this plugin, which has no native contribution.
  const std::vector<Case> cases = {
      {"identical", "{" + base + "}", "unchanged", "", ""},
      {"version only", "{" + base + R"(,"version":"2"})", "changed-no-new-risk", "", ""},
      {"digest gone", "{" + base + R"(,"manifestDigest":null})", "changed-no-new-risk", "", "", 1},
      {"signature", "{" + base + R"(,"signatureStatus":"present_unverified"})", "requires-review",
       "", "", 1},
      {"host case only",
       "{" + base +
           R"(,"localConnectorProjections":[{"id":"c","baseUrl":"http://localhost:4000",)"
           R"("resourceGrants":[{"id":"g"}],"capabilities":[{"capabilityId":"x","action":{"id":"act",)"
           R"("method":"POST","path":"/p","effectType":"read","idempotencyRequired":false}}]}]})",
       "unchanged", "", ""},
      {"timeout set",
       "{" + base +
           R"(,"localConnectorProjections":[{"id":"c","baseUrl":"http://localhost:4000",)"
           R"("resourceGrants":[{"id":"g"}],"capabilities":[{"capabilityId":"x","action":{"id":"act",)"
           R"("method":"POST","path":"/p","effectType":"read","timeoutMs":30000,)"
           R"("idempotencyRequired":false}}]}]})",
       "requires-review", "changedActions", "c:x:act", 2},
      {"connector removed", "{" + base + R"(,"localConnectorProjections":[]})", "requires-review",
       "removedActions", "c:x:act", 2},
      {"permission removed", "{" + base + R"(,"permissions":[]})", "unchanged", "", ""},
      {"route added", "{" + base + R"(,"routes":[{"id":"r","capabilityId":"x","backendId":"b"}]})",
       "requires-review", "addedRoutes", "r:x:b", 1},
  };
  const bj::object earlier = record("{" + base + "}");
  for (const Case& c : cases) {
    const bj::object delta = compute_update_delta_review(earlier, record(c.next));
    EXPECT_EQ(delta.at("status"), c.status.c_str()) << c.name;
    EXPECT_EQ(delta.at("requiresReview").as_bool(), c.status == "requires-review") << c.name;
    // The cases with an empty list name check the status and the number of notes alone.
    if (!c.list.empty()) {
      const bj::array& list = delta.at(c.list).as_array();
      EXPECT_NE(std::find(list.begin(), list.end(), bj::value(c.item)), list.end()) << c.name;
    }
    EXPECT_EQ(delta.at("notes").as_array().size(), c.notes) << c.name;
  }
  // A changed digest on a plugin with native contributions needs a review.
  const bj::object native = record(
      R"({"version":"1","manifestDigest":"sha256:a","runtimeCapabilities":[{"capabilityId":"k",)"
      R"("metadataJson":{"nativeContribution":true}}]})");
  // Only the digest differs, from "sha256:a" to "sha256:b", with the version left the same. The
  // nativeContribution flag in the capability's metadata is what raises this from a change without
  // new risk to one that needs a review.
  bj::object changed = native;
  changed["manifestDigest"] = "sha256:b";
  EXPECT_EQ(compute_update_delta_review(native, changed).at("status"), "requires-review");
}

}  // namespace
}  // namespace nuvra::domain::plugins

namespace nuvra::domain::plugins {
namespace {

// A signed package file whose envelope names the manifest's digest and `package_digest`.
class DigestBoundInstallTest : public PluginInstallTest {
 protected:
  // The caller chooses the package digest written into the envelope. The call also records the
  // archive's size in `size_`, so it must run before a test uses that member.
  std::string package_file(const std::string& package_digest) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"manifest.json", std::string(kManifest)}};
    const bj::object envelope{{"schemaVersion", 1},          {"pluginId", "acme.notes"},
                              {"version", "1.0.0"},          {"publisherId", "acme"},
                              {"manifestDigest", digest(kManifest)},
                              {"packageDigest", package_digest}};
    // The envelope is added to a copy after the digest has been settled. It carries the package
    // digest, so it cannot itself be among the members that digest is taken over.
    std::vector<std::pair<std::string, std::string>> with_envelope = members;
    with_envelope.emplace_back("install-envelope.json", bj::serialize(envelope));
    const std::string bytes = zip_bytes(with_envelope);
    const fs::path file = temp_path() / "signed.nuvra-plugin";
    testing::write_file(file, bytes);
    size_ = bytes.size();
    return file.string();
  }
  // Takes the digest over the canonical bytes of manifest.json alone, which is every member of the
  // archive except the envelope. Adding a member to `package_file` means adding it here too, or
  // the right digest stops matching.
  std::string right_package_digest() const {
    return digest(package_canonical_bytes({{"manifest.json", std::string(kManifest)}}));
  }
  // The four lists stay empty, and since a claim's lists must match exactly, this passes only for
  // a package that declares no capabilities, connectors, permissions or effects. Another plugin id
  // makes a claim that differs in that one point.
  static PluginHubInstallExpectation hub(std::string plugin_id = "acme.notes") {
    PluginHubInstallExpectation h;
    h.release_id = "rel-1";
    h.plugin_id = std::move(plugin_id);
    h.version = "1.0.0";
    h.publisher_id = "acme";
    h.publisher_key_fingerprint = "fp";
    h.descriptor_digest = "d";
    return h;
  }
  // Also false when the lockfile cannot be loaded, so it serves to show that a refusal stored
  // nothing; tests of a successful install load the lockfile and check it themselves.
  static bool stored_any() {
    auto lockfile = load_strict_plugin_lockfile();
    return lockfile && !lockfile->plugins.empty();
  }
  // Byte length of the last archive written by `package_file`, zero before the first.
  std::uint64_t size_ = 0;
};

// Six keys are required and the four lists may be left out. Lists missing from the input are still
// written, as empty arrays, so the written text is longer than the minimal one, and from then on
// reading and writing give the same text.
TEST(PluginHubInstallExpectationTest, ReadsAndWritesItsTenKeys) {
  const std::string minimal =
      R"({"releaseId":"r","pluginId":"p","version":"1.0.0","publisherId":"q",)"
      R"("publisherKeyFingerprint":"f","descriptorDigest":"d"})";
  auto read = from_json_text<PluginHubInstallExpectation>(minimal);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->capability_ids.empty());
  const std::string written = to_json_text(*read);
  EXPECT_EQ(written,
            R"({"releaseId":"r","pluginId":"p","version":"1.0.0","publisherId":"q",)"
            R"("publisherKeyFingerprint":"f","descriptorDigest":"d","capabilityIds":[],)"
            R"("connectorIds":[],"permissionSummary":[],"effectSummary":[]})");
  auto again = from_json_text<PluginHubInstallExpectation>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json_text(*again), written);
  // The duplicate and the unknown key are reported although those inputs also lack required keys,
  // so such errors come up while reading and missing keys are looked for at the end. Only the
  // start of each message is compared, because the unknown-field one goes on to list the accepted
  // names.
  struct Case {
    std::string text;
    const char* error_start;
  } cases[] = {
      {R"({"releaseId":"r","releaseId":"s"})", "duplicate field `releaseId`"},
      {R"({"releaseId":"r","pluginId":"p","version":"1","publisherId":"q",)"
       R"("publisherKeyFingerprint":"f"})",
       "missing field `descriptorDigest`"},
      {R"({"releaseId":"r","extra":1})", "unknown field `extra`, expected one of `releaseId`"},
  };
  for (const Case& c : cases) {
    auto r = from_json_text<PluginHubInstallExpectation>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
}

// A report as validation leaves it, with one of each item the claim's lists are built from.
PluginValidationReport claimed_report() {
  PluginValidationReport r;
  // Each capability source supplies a different id: "notes.read" here, "notes.search" from the
  // overlay and "notes.list" from the connector. The overlay's own id "o1" and the connector
  // capability's "c1" must not end up in the claim; the capabilityId beside them counts.
  r.plugin = bj::parse(R"({"id":"acme.notes","version":"1.0.0","publisher":{"id":"acme"},)"
                       R"("capabilities":["notes.read"]})");
  r.candidate_lock_record =
      bj::parse(R"({"pluginId":"acme.notes","version":"1.0.0","publisherId":"acme"})");
  r.capability_overlays = {bj::parse(R"({"id":"o1","capabilityId":"notes.search"})")};
  r.permissions = {bj::parse(R"({"id":"net.local","kind":"network"})")};
  r.local_connector_projections = {bj::parse(
      R"({"id":"notes-local","capabilities":[{"id":"c1","capabilityId":"notes.list",)"
      R"("action":{"id":"list","effectType":"read"}}]})")};
  return r;
}

// Matches `claimed_report` exactly, so each case below can spoil one thing. The effects come from
// two places: "network" is the permission's kind and "read" the effect type of the connector's
// action.
PluginHubInstallExpectation full_claim() {
  PluginHubInstallExpectation h;
  h.release_id = "rel-1";
  h.plugin_id = "acme.notes";
  h.version = "1.0.0";
  h.publisher_id = "acme";
  h.capability_ids = {"notes.list", "notes.read", "notes.search"};
  h.connector_ids = {"notes-local"};
  h.permission_summary = {"net.local"};
  h.effect_summary = {"network", "read"};
  return h;
}

// Starts each case from a report and a claim that agree and edits one of them. Since all failures
// share one error text, a case proves its rule only if nothing else in it is wrong.
TEST(HubInstallClaim, EveryPartOfTheClaimMustMatchTheReport) {
  const std::string good = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* what;
    // Gets the report, the claim and the package digest by reference and changes them in place.
    // The manifest digest is not among them, so it stays well formed in each case.
    std::function<void(PluginValidationReport&, PluginHubInstallExpectation&, std::string&)> edit;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"as validated", [](auto&, auto&, auto&) {}, true},
      {"lists in another order",
       [](auto&, auto& c, auto&) {
         // The same three ids in another order still pass: the lists are compared by content. An
         // id given twice is refused all the same, as the case with "notes-local" repeated shows.
         c.capability_ids = {"notes.search", "notes.list", "notes.read"};
       },
       true},
      {"upper-case digest", [](auto&, auto&, auto& d) { d = "sha256:" + std::string(64, 'A'); },
       false},
      {"short digest", [](auto&, auto&, auto& d) { d = "sha256:abc"; }, false},
      {"blank release", [](auto&, auto& c, auto&) { c.release_id = "  "; }, false},
      {"no lock record", [](auto& r, auto&, auto&) { r.candidate_lock_record.reset(); }, false},
      {"lock of another version",
       [](auto& r, auto&, auto&) { r.candidate_lock_record->as_object()["version"] = "1.0.1"; },
       false},
      {"another publisher", [](auto&, auto& c, auto&) { c.publisher_id = "acme2"; }, false},
      {"an entry twice",
       [](auto&, auto& c, auto&) { c.connector_ids = {"notes-local", "notes-local"}; }, false},
      {"a blank entry",
       [](auto&, auto& c, auto&) { c.permission_summary = {"net.local", ""}; }, false},
      {"an effect missing", [](auto&, auto& c, auto&) { c.effect_summary = {"read"}; }, false},
      {"an extra capability",
       [](auto&, auto& c, auto&) { c.capability_ids.emplace_back("notes.write"); }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so an edit such as a removed lock record does not leak into the
    // next one.
    PluginValidationReport report = claimed_report();
    PluginHubInstallExpectation claim = full_claim();
    std::string package_digest = good;
    c.edit(report, claim, package_digest);
    const Status checked = check_hub_install_claim(report, claim, package_digest, good);
    EXPECT_EQ(bool(checked), c.passes) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "plugin_hub_install_claim_mismatch") << c.what;
    }
  }
}

// Offers one correctly built package under five wrong expectations and then under the right one,
// so the refusals come from the expectation and not from a fault in the package.
TEST_F(DigestBoundInstallTest, OnlyThePackageTheCallerExpectsIsInstalled) {
  const std::string right = right_package_digest();
  // Must come before the cases are built: they read `size_`, which this call sets. Otherwise
  // `size_ + 1` would be 1 and the two hub cases would not test what they name.
  const std::string source = package_file(right);
  struct Case {
    const char* what;
    std::string manifest_digest;
    std::string package_digest;
    std::optional<std::uint64_t> size;
    std::optional<PluginHubInstallExpectation> hub;
    const char* error;
  } cases[] = {
      {"wrong package digest", digest(kManifest), digest("other"), std::nullopt, std::nullopt,
       "plugin_install_digest_mismatch"},
      {"wrong manifest digest", digest("other"), right, std::nullopt, std::nullopt,
       "plugin_install_digest_mismatch"},
      {"wrong size", digest(kManifest), right, size_ + 1, std::nullopt,
       "plugin_install_size_mismatch"},
      {"hub release of another plugin", digest(kManifest), right, size_, hub("acme.else"),
       "plugin_hub_install_claim_mismatch"},
      {"hub release without a size", digest(kManifest), right, std::nullopt, hub(),
       "plugin_hub_install_expected_size_required"},
  };
  // Nothing is cleaned up between cases, so the check for an empty lockfile after each one also
  // shows that the next case starts without a stored plugin.
  for (const Case& c : cases) {
    auto r = install_plugin_digest_bound(
        {source, "local_file", c.manifest_digest, c.package_digest, c.size, c.hub});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_FALSE(stored_any()) << c.what;
  }
  auto installed =
      install_plugin_digest_bound({source, "local_file", digest(kManifest), right, size_, {}});
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(text_member(stored(), "packageDigest"), right);
}

// A hub install keeps the release's claim beside the record it stores, with the release as the
// record's source; a folder has no size to hold against the release. A later install that is
// not from the hub, and an uninstall, take the evidence away with the claim it no longer backs.
TEST_F(DigestBoundInstallTest, AHubInstallKeepsTheReleaseClaimBesideItsRecord) {
  const std::string right = right_package_digest();
  const std::string source = package_file(right);
  PluginHubInstallExpectation claim = hub();
  // The blanks around the id must be gone both from the record's source, "hub:rel-7", and from the
  // stored evidence; trimming in one place only would leave the two disagreeing.
  claim.release_id = "  rel-7 ";

  const fs::path folder = temp_path() / "unpacked";
  testing::write_file(folder / "manifest.json", std::string(kManifest));
  const bj::object envelope{{"schemaVersion", 1},          {"pluginId", "acme.notes"},
                            {"version", "1.0.0"},          {"publisherId", "acme"},
                            {"manifestDigest", digest(kManifest)},
                            {"packageDigest", right}};
  testing::write_file(folder / "install-envelope.json", bj::serialize(envelope));
  // The expected size of 0 is still a given size, not an absent one, so the folder is refused for
  // its source kind. Leaving the size out does not help a hub install either, as that has its own
  // refusal.
  auto unpacked = install_plugin_digest_bound(
      {folder.string(), "local_directory", digest(kManifest), right, 0, claim});
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().text(), "plugin_install_expected_size_unsupported_source_kind");
  EXPECT_FALSE(stored_any());

  auto installed =
      install_plugin_digest_bound({source, "local_file", digest(kManifest), right, size_, claim});
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(text_member(installed->record, "source"), "hub:rel-7");
  auto lockfile = load_strict_plugin_lockfile();
  ASSERT_TRUE(lockfile) << lockfile.error().text();
  EXPECT_EQ(text_member(lockfile->plugins.at("acme.notes"), "source"), "hub:rel-7");
  // The last two values are the package digest and then the manifest digest, the reverse of the
  // order in which the install call takes them.
  const PluginHubReleaseEvidence expected{"rel-7", "acme.notes",     "1.0.0",
                                          "acme",  right, digest(kManifest)};
  ASSERT_EQ(lockfile->hub_release_evidence.size(), 1u);
  EXPECT_EQ(lockfile->hub_release_evidence.at("acme.notes"), expected);
  // The file on disk carries it beside the plugins and reads back whole.
  const std::string text = testing::read_file(runtime::nuvra_runtime::plugin_lockfile_path());
  // Searches the raw text, because the loader would hide a different key name or layout. The blank
  // after the colon in the next check ties it to the indented form in which the lockfile is
  // written.
  EXPECT_NE(text.find("\"hubReleaseEvidence\""), std::string::npos);
  EXPECT_NE(text.find("\"releaseId\": \"rel-7\""), std::string::npos);

  // The same archive and digests, only without the hub claim, so the missing expectation is the
  // sole reason for the evidence to go.
  auto plain =
      install_plugin_digest_bound({source, "local_file", digest(kManifest), right, size_, {}});
  ASSERT_TRUE(plain) << plain.error().text();
  lockfile = load_strict_plugin_lockfile();
  ASSERT_TRUE(lockfile) << lockfile.error().text();
  EXPECT_TRUE(lockfile->hub_release_evidence.empty());
  // With no evidence left, the key itself is absent from the file rather than written as an empty
  // object.
  EXPECT_EQ(testing::read_file(runtime::nuvra_runtime::plugin_lockfile_path()).find("hubReleaseEvidence"),
            std::string::npos);

  // Puts the evidence back, since the plain install has just removed it and the uninstall would
  // otherwise have none to take away.
  ASSERT_TRUE(
      install_plugin_digest_bound({source, "local_file", digest(kManifest), right, size_, claim}));
  // The version must equal the stored one and the confirmation be true. The plugin was never
  // enabled, so no disable call is needed first.
  auto removed = uninstall_installed_plugin("acme.notes", "1.0.0", true);
  ASSERT_TRUE(removed) << removed.error().text();
  lockfile = load_strict_plugin_lockfile();
  ASSERT_TRUE(lockfile) << lockfile.error().text();
  EXPECT_TRUE(lockfile->plugins.empty());
  EXPECT_TRUE(lockfile->hub_release_evidence.empty());
}

// The candidate lock record gets its digests from the envelope, and this folder has none. A
// missing digest counts as a mismatch, so whatever digests the caller expects, nothing is
// installed. No size is given, which keeps the folder from being refused for its source kind
// before the digests are compared.
TEST_F(DigestBoundInstallTest, APackageWithoutAnEnvelopeHasNoDigestsToMatch) {
  const fs::path folder = package("plain", "1.0.0");
  auto r = install_plugin_digest_bound(
      {folder.string(), "local_directory", digest(kManifest), digest("x"), {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin_install_digest_mismatch");
  EXPECT_FALSE(stored_any());
}

}  // namespace
}  // namespace nuvra::domain::plugins
