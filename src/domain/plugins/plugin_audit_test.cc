// The plugin store's audit events as they land in the operations audit log: action, level,
// summary and detail texts, the summary-only payload with its redaction text, and the members
// every plugin event shares.
#include "domain/plugins/plugin_audit.h"

#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// The tests below count events from an empty log, so each one needs its own fresh data directory
// state. The fixture supplies that, and a test that wrote events ahead of its own count would have
// to adjust the expected sizes.
class PluginAuditTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Runs after the base setup, so nothing cached before or during it is still in use when the
    // first event is written.
    storage_plane::reset_caches_for_testing();
  }
};

// Text that does not parse records a test failure and yields an empty object. Text that parses to
// something else, such as `[1]`, yields an empty object without any failure, so an expected
// payload written that way would check nothing.
bj::object object_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed && parsed->is_object() ? parsed->as_object() : bj::object{};
}

// Shared by the tests and const, so a case that needs another state changes a copy. The gate is
// blocked while the lifecycle state is enabled, which shows that the builders read the two
// separately. The null package digest must come through as null, and the two activation records
// give an `activationCount` of 2.
const bj::object kRecord = object_of(R"({"pluginId":"acme.tools","version":"1.2.0",
  "publisherId":"acme","manifestDigest":"sha256:m","packageDigest":null,
  "lifecycleState":"registered-enabled",
  "lifecycleGate":{"status":"quality_blocked","auditStatus":"passed","qualityStatus":"blocked"},
  "runtimeActivationRecords":[{"capabilityId":"a"},{"capabilityId":"b"}],
  "domainPacks":[{"schemaVersion":1,"packId":"p","title":"T","manifestSummaryJson":{"k":1}}]})");

struct EventCase {
  std::string name;
  // Called inside the loop, not while the table is built, so each event is written just before it
  // is checked.
  std::function<Status()> write;
  std::string action;
  std::string level;
  std::string summary;
  std::string detail;
  // Members of the payload that must read exactly so (others are not looked at).
  std::string payload;
  // Compared as a whole text, unlike `payload`, so any change of wording in a builder has to be
  // made here too.
  std::string redaction;
};

// All cases write to the same log without a reset between them. An ASSERT that fails therefore
// ends the whole table, not just its own case.
TEST_F(PluginAuditTest, EachBuilderWritesItsActionTextsAndSummaryOnlyPayload) {
  bj::object gate_ok = kRecord;
  gate_ok["lifecycleGate"] =
      bj::object{{"status", "ready"}, {"auditStatus", "passed"}, {"qualityStatus", "passed"}};
  bj::object restored = kRecord;
  restored["version"] = "1.1.0";
  restored["manifestDigest"] = "sha256:old";
  // Differs from `kRecord` in its lifecycle state only. The version 1.2.0 and digest sha256:m
  // stay, so the rollback case sees them as the current side and `restored` as the recovered one.
  bj::object frozen = kRecord;
  frozen["lifecycleState"] = "frozen-during-update";
  // Names no previous version, previous digest or removed actions. The update case expects
  // "unknown" in its texts, null in the payload and an empty list for `removedActions`.
  const bj::object delta = object_of(
      R"({"nextVersion":"2.0.0","nextManifestDigest":"sha256:n","addedPermissions":["net"]})");
  // The source id "SessionStart:0" differs from the event "SessionStart" passed in, so the payload
  // shows which one lands in `hookEvent` and which in `event`. Without `metadataJson` the matcher
  // is null.
  const bj::object hook = object_of(R"({"capabilityId":"h0","sourceId":"SessionStart:0"})");
  // Expected by the update approval, both grant cases and the frozen update rollback.
  const std::string change =
      "summary-only; no plugin input, secrets, connector payloads, or plugin IO";
  // Expected by both gate cases and by the refused enable, the events whose payload can carry pack
  // summaries.
  const std::string gate =
      "summary-only; no raw plugin manifest, raw Domain Pack manifest, plugin IO, secrets, "
      "connector payloads, or artifact bytes";
  // The lambdas capture the records above by reference, so those locals must stay alive and
  // unchanged until the loop has run the last case.
  const std::vector<EventCase> cases = {
      {"review approved", [&] { return audit_plugin_review(kRecord, true); },
       "plugin.review.approve", "info", "Plugin review approved: acme.tools 1.2.0.",
       "acme.tools / version=1.2.0 / lifecycle=RegisteredEnabled",
       R"({"approved":true,"nextLifecycleState":"registered-enabled","packageDigest":null,
           "manifestDigest":"sha256:m"})",
       "summary-only; no reviewer notes, plugin input, secrets, connector payloads, or plugin IO"},
      {"review rejected", [&] { return audit_plugin_review(frozen, false); },
       "plugin.review.reject", "warning", "Plugin review rejected: acme.tools 1.2.0.",
       "acme.tools / version=1.2.0 / lifecycle=FrozenDuringUpdate",
       R"({"approved":false,"nextLifecycleState":"frozen-during-update"})",
       "summary-only; no reviewer notes, plugin input, secrets, connector payloads, or plugin IO"},
      {"update without a previous version",
       [&] { return audit_plugin_update_approved("acme.tools", delta); }, "plugin.update.approve",
       "info", "Plugin update approved: acme.tools unknown -> 2.0.0.",
       "acme.tools / previous=unknown / next=sha256:n",
       R"({"previousVersion":null,"nextVersion":"2.0.0","previousPackageDigest":null,
           "addedPermissions":["net"],"removedActions":[]})",
       change},
      {"gate held back", [&] { return audit_plugin_lifecycle_gate(kRecord, "plugin.installed"); },
       "plugin.installed", "warning", "Plugin lifecycle gate quality_blocked: acme.tools 1.2.0.",
       "acme.tools / version=1.2.0 / gate=quality_blocked / audit=passed / quality=blocked",
       R"({"publisherId":"acme","lifecycleState":"registered-enabled",
           "domainPacks":[{"packId":"p","title":"T","manifestSummary":{"k":1}}]})",
       gate},
      {"gate passed", [&] { return audit_plugin_lifecycle_gate(gate_ok, "plugin.imported"); },
       "plugin.imported", "info", "Plugin lifecycle gate ready: acme.tools 1.2.0.",
       "acme.tools / version=1.2.0 / gate=ready / audit=passed / quality=passed", "{}", gate},
      {"enable blocked", [&] { return audit_plugin_blocked(kRecord, "needs_review, x"); },
       "plugin.blocked", "warning", "Plugin enable blocked: acme.tools.",
       "acme.tools / version=1.2.0 / blocked=needs_review, x",
       R"({"blockedReason":"needs_review, x","lifecycleGate":{"status":"quality_blocked",
           "auditStatus":"passed","qualityStatus":"blocked"}})",
       gate},
      {"lifecycle", [&] { return audit_plugin_lifecycle(kRecord, "plugin.enabled"); },
       "plugin.enabled", "info", "Plugin lifecycle changed: acme.tools 1.2.0 is RegisteredEnabled.",
       "acme.tools / version=1.2.0 / lifecycle=RegisteredEnabled",
       R"({"lifecycleState":"registered-enabled","activationCount":2})",
       "summary-only; no raw plugin content, plugin IO, secrets, connector payloads, or artifact "
       "bytes"},
      {"grant revoked",
       [&] { return audit_plugin_resource_grant(kRecord, "local-echo", "g1", false); },
       "plugin.resource_grant.revoke", "info",
       "Plugin resource grant revoked: acme.tools local-echo/g1.",
       "acme.tools / connector=local-echo / grant=g1 / granted=false",
       R"({"connectorId":"local-echo","resourceGrantId":"g1","granted":false,
           "nextLifecycleState":"registered-enabled"})",
       change},
      {"grant given", [&] { return audit_plugin_resource_grant(kRecord, "c", "g", true); },
       "plugin.resource_grant.grant", "info", "Plugin resource grant granted: acme.tools c/g.",
       "acme.tools / connector=c / grant=g / granted=true", R"({"granted":true})", change},
      {"frozen update rolled back",
       [&] { return audit_plugin_frozen_update(frozen, restored, "rollback"); },
       "plugin.update.rollback", "warning",
       "Plugin frozen update rollback: acme.tools 1.2.0 -> 1.1.0.",
       "acme.tools / current=1.2.0 / recovered=1.1.0",
       R"({"action":"rollback","currentVersion":"1.2.0","recoveredVersion":"1.1.0",
           "currentManifestDigest":"sha256:m","recoveredManifestDigest":"sha256:old"})",
       change},
      {"hook without payload or matcher",
       [&]() -> Status {
         // The hook builder answers an id where the other builders answer a Status. A failure is
         // passed on and the id is dropped here; the last test of this file checks it.
         NUVRA_TRY(audit_plugin_lifecycle_hook("acme.tools", hook, "SessionStart", false));
         return ok();
       },
       "plugin.lifecycle_hook.handled", "info",
       "Plugin lifecycle hook handled: acme.tools SessionStart.",
       "acme.tools / capability=h0 / event=SessionStart / scriptExecuted=false",
       R"({"capabilityId":"h0","event":"SessionStart","hookEvent":"SessionStart:0",
           "matcher":null,"payloadProvided":false,"scriptExecuted":false,
           "policy":{"approvalRequired":true,"auditRequired":true,"sandboxRequired":true,
                     "timeoutRequired":true}})",
       "summary-only; no raw hook script body, secrets, connector payloads, or adapter private "
       "payload"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EventCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // Stops here on a failed write, since the last event in the log would then belong to the case
    // before.
    ASSERT_TRUE(c.write());
    const auto events = operations::read_operations_audit_log();
    // Exactly one new event per call: the third case, with i = 2, must leave three. This also
    // makes `back()` below valid, as the log then holds at least one event.
    ASSERT_EQ(events.size(), i + 1);
    const operations::OperationsAuditEvent& e = events.back();
    EXPECT_TRUE(e.id.starts_with("audit-")) << e.id;
    // Six characters of "audit-" and the 36 of a UUID in its hyphenated text form make 42.
    EXPECT_EQ(e.id.size(), 42u) << e.id;
    EXPECT_EQ(e.source, operations::OperationsAuditSource::kOperations);
    // The level is compared in its JSON form, because the table holds the written text, such as
    // "warning", and not the enum value.
    EXPECT_EQ(to_json_value(e.level), bj::value(c.level));
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.related_resource_id, "acme.tools");
    ASSERT_TRUE(e.payload_json && e.payload_json->is_object());
    const bj::object& payload = e.payload_json->as_object();
    EXPECT_EQ(payload.at("pluginId"), "acme.tools");
    EXPECT_EQ(payload.at("redaction"), bj::value(c.redaction));
    // Walks the expected members only, so extra payload members pass unnoticed. The "gate passed"
    // case gives `{}` and has just its plugin id and redaction checked.
    for (const auto& expected : object_of(c.payload)) {
      // Must hold before the lookups below, as `at` throws for a missing key and would hide which
      // case lacked it.
      ASSERT_TRUE(payload.contains(expected.key())) << expected.key();
      if (expected.key() == "domainPacks") {
        // The summary drops the record's schema version and renames its manifest summary.
        const bj::object& pack = payload.at("domainPacks").at(0).as_object();
        EXPECT_FALSE(pack.contains("schemaVersion"));
        EXPECT_FALSE(pack.contains("manifestSummaryJson"));
        for (const auto& member : expected.value().at(0).as_object()) {
          EXPECT_EQ(pack.at(member.key()), member.value()) << member.key();
        }
        // The pack was compared member by member above; comparing the whole array below would also
        // fail on any summary member the case does not list.
        continue;
      }
      // Nested values are compared whole: the hook's `policy` must hold exactly its four flags,
      // though their order does not count.
      EXPECT_EQ(payload.at(expected.key()), expected.value()) << expected.key();
    }
  }
}

// The line as written: payload members in ascending byte order, one whole line per event.
TEST_F(PluginAuditTest, PayloadMembersAreWrittenInByteOrder) {
  ASSERT_TRUE(audit_plugin_review(kRecord, true));
  // Read as raw text, since comparing parsed objects does not depend on the order of their
  // members.
  const std::string text = nuvra::testing::read_file(operations::operations_audit_log_path());
  ASSERT_TRUE(text.ends_with("\n"));
  // The first newline is also the last character, so the file holds one line. The check above has
  // already ruled out an empty text, for which `size() - 1` would wrap around.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // Starting at the payload keeps members of the surrounding event that come earlier in the line
  // out of the search.
  const std::size_t payload = text.find(R"("payloadJson":{)");
  ASSERT_NE(payload, std::string::npos);
  std::size_t at = payload;
  for (const char* key : {"approved", "manifestDigest", "nextLifecycleState", "packageDigest",
                          "pluginId", "redaction", "version"}) {
    // Each search starts at the key found before it. If "version" were written ahead of
    // "redaction", the search from "redaction" would not find it and the next check would fail.
    // The quotes and colon keep the match to member names.
    const std::size_t next = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key;
    EXPECT_GT(next, at) << key;
    at = next;
  }
}

// The hook builder answers the id of the line it wrote; a matcher in the descriptor is copied.
TEST_F(PluginAuditTest, TheHookEventAnswersItsIdAndCopiesTheMatcher) {
  // The matcher sits inside `metadataJson` in the descriptor but is expected at the top level of
  // the payload.
  const bj::object hook = object_of(
      R"({"capabilityId":"h1","sourceId":"PreToolUse","metadataJson":{"matcher":["Bash"]}})");
  auto id = audit_plugin_lifecycle_hook("acme", hook, "PreToolUse", true);
  // Dereferencing `id` further down needs a successful result.
  ASSERT_TRUE(id) << id.error().text();
  const auto events = operations::read_operations_audit_log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, *id);
  // The matcher must stay an array; a plain "Bash" text would not compare equal.
  EXPECT_EQ(events[0].payload_json->at("matcher"), (bj::array{"Bash"}));
  EXPECT_EQ(events[0].payload_json->at("payloadProvided"), true);
}

}  // namespace
}  // namespace nuvra::domain::plugins
