// The plugin commands' arguments as callers get them wrong: missing and ill-shaped records, the
// evidence lists' limits, the two forms of a frozen-update recovery, and the run guard
// diagnostics read back from the manager audit log.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/plugins/plugin_commands.h"
#include "domain/plugins/diagnostics_evidence.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::plugins {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;

// Sends raw JSON to the plugin commands by name and checks how each reads its arguments, for the
// most part by comparing the exact error text. The tables name plugins that are not installed, so
// an accepted argument shows itself by a later refusal such as "plugin not installed: p": the text
// tells how far the call got. The last two tests turn to the run guard diagnostics, first parsing
// single audit lines directly, then writing lines to the log and reading them back through the
// command.
class PluginCommandInputsTest : public testing::CommandTest {
 protected:
  // For tests that compare refusals. Where success is expected, the tests use call directly and
  // look at ok first.
  std::string error(const std::string& command, const std::string& args) {
    return call(command, args).error();
  }
  // Builds the frame shared by argument errors. The key is the name of the whole argument, such as
  // input, query or limit; a field inside it is named in the reason.
  static std::string invalid(std::string_view key, std::string_view command,
                             std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
  }
};

// Covers the commands whose one record is required. The refusal has to come from the argument
// reader, before the body can look up or store anything.
TEST_F(PluginCommandInputsTest, EveryRecordCommandRefusesAMissingInputBeforeItsWork) {
  // Commands that accept an empty payload, such as the contribution and evidence lists tested
  // below, do not belong in this list.
  for (const char* command :
       {"plugin_enable_reference_disabled", "plugin_enable", "plugin_disable", "plugin_uninstall",
        "plugin_review", "plugin_review_disabled", "plugin_resource_grant_disabled",
        "plugin_rollback_frozen_update_disabled", "plugin_discard_frozen_update_disabled",
        "plugin_local_action_catalog_readonly", "plugin_reconcile_runtime_effects",
        "plugin_dispatch_runtime_lifecycle_event", "plugin_validate_install_source",
        "plugin_install", "plugin_install_disabled", "plugin_managed_package_fetch",
        "plugin_managed_package_discard", "plugin_runtime_usage_projection_list_disabled",
        "plugin_install_digest_bound_disabled", "plugin_imported_skills_list",
        "plugin_import_codex_bundle", "plugin_import_claude_bundle",
        "plugin_import_codex_projected_skill", "plugin_import_claude_projected_skill",
        "plugin_runtime_capability_activation_plan_disabled"}) {
    // The command's name appears twice in the expected text, once in the frame and once in the
    // reason.
    EXPECT_EQ(
        error(command, "{}"),
        invalid("input", command, fmt::format("command {} missing required key input", command)));
    // A JSON payload that is not an object holds no key either.
    EXPECT_EQ(
        error(command, "[1]"),
        invalid("input", command, fmt::format("command {} missing required key input", command)));
  }
  // Checked once after the loop: the install and import commands in the list have left no plugin
  // behind.
  EXPECT_FALSE(dp::load_strict_plugin_lockfile()->plugins.size());
}

TEST_F(PluginCommandInputsTest, Cases) {
  // The folder comes from a macro that the build has to define for this test. Cases kept in that
  // data file can be changed without touching this code.
  run_cases(std::filesystem::path(NUVRA_PLUGINS_TESTDATA) / "plugin_inputs.cases");
}

// A record may come as an object or as an array of its fields in order, and some commands take a
// bare string for a record with one required field. The table pins down how the forms differ: an
// object may leave out its optional fields, while an array may be cut short only where the record
// allows it.
TEST_F(PluginCommandInputsTest, RecordShapesAndTheirTexts) {
  // The input is raw JSON text and not an object, so that arrays, strings and wrongly typed values
  // can be sent as well. The error is a std::string because many are built by invalid.
  struct Case {
    const char* command;
    const char* input;
    std::string error;
  };
  // Array lengths show which trailing fields may be left off. The review record has 4 fields and
  // refuses 2, even though the object form needs just two. The local JSON action has 7: one is too
  // few, two are enough, eight are too many. The preflight has 13: ten are refused, eleven pass,
  // fourteen are too many. The artifact template has 9 and refuses 8, because its last field is
  // optional but not defaulted. Unknown fields are ignored by most records here, but the
  // digest-bound install refuses them, also inside its hubExpectation.
  const Case cases[] = {
      {"plugin_uninstall", R"(["p","1.0"])",
       invalid("input", "plugin_uninstall",
               "invalid length 2, expected struct PluginUninstallInput with 3 elements")},
      {"plugin_uninstall", R"(["p","1.0",true,4])",
       invalid("input", "plugin_uninstall", "invalid length 4, expected fewer elements in array")},
      {"plugin_review_disabled", R"(["p",true])",
       invalid("input", "plugin_review_disabled",
               "invalid length 2, expected struct PluginReviewInput with 4 elements")},
      // Two nulls complete it: the review then runs and meets the missing plugin.
      {"plugin_review_disabled", R"(["p",true,null,null])", "plugin not installed: p"},
      {"plugin_review_disabled", R"({"pluginId":"p","approved":true})", "plugin not installed: p"},
      {"plugin_resource_grant_disabled", R"({"pluginId":"p","resourceGrantId":"g"})",
       invalid("input", "plugin_resource_grant_disabled", "missing field `connectorId`")},
      {"plugin_enable", R"("p")",
       invalid("input", "plugin_enable",
               R"(invalid type: string "p", expected struct PluginLifecycleInput)")},
      {"plugin_enable", R"({"pluginId":7})",
       invalid("input", "plugin_enable", "invalid type: integer `7`, expected a string")},
      {"plugin_enable", R"({"pluginId":"p","extra":1})", "plugin not installed: p"},
      {"plugin_dispatch_runtime_lifecycle_event", R"({"event":"   "})",
       "lifecycle event is required"},
      {"plugin_enable_reference_disabled", R"({"pluginId":"nuvra.reference.local-echo "})",
       "reference enable is limited to nuvra.reference.local-echo or "
       "nuvra.reference.local-dev-api"},
      {"plugin_rollback_frozen_update_disabled", R"({})",
       invalid("input", "plugin_rollback_frozen_update_disabled", "missing field `pluginId`")},
      {"plugin_rollback_frozen_update_disabled", R"({"pluginId":"nobody"})",
       "plugin not installed: nobody"},
      {"plugin_discard_frozen_update_disabled", R"(["nobody"])", "plugin not installed: nobody"},
      {"plugin_discard_frozen_update_disabled", R"("nobody")", "plugin not installed: nobody"},
      {"plugin_install_digest_bound_disabled",
       R"({"source":"x","expectedManifestDigest":"a","expectedPackageDigest":"b","extra":1})",
       invalid("input", "plugin_install_digest_bound_disabled",
               "unknown field `extra`, expected one of `source`, `sourceKind`, "
               "`expectedManifestDigest`, `expectedPackageDigest`, `expectedSizeBytes`, "
               "`hubExpectation`")},
      {"plugin_install_digest_bound_disabled",
       R"({"source":"x","sourceKind":"zip","expectedManifestDigest":"a","expectedPackageDigest":"b"})",
       invalid("input", "plugin_install_digest_bound_disabled",
               "unknown variant `zip`, expected one of `auto`, `url`, `local_file`, "
               "`local_directory`")},
      {"plugin_install_digest_bound_disabled",
       R"({"source":"x","expectedManifestDigest":"a","expectedPackageDigest":"b","expectedSizeBytes":-1})",
       invalid("input", "plugin_install_digest_bound_disabled",
               "invalid value: integer `-1`, expected u64")},
      {"plugin_install_digest_bound_disabled",
       R"({"source":"x","expectedManifestDigest":"a"})",
       invalid("input", "plugin_install_digest_bound_disabled",
               "missing field `expectedPackageDigest`")},
      {"plugin_install_digest_bound_disabled",
       R"({"source":"x","expectedManifestDigest":"a","expectedPackageDigest":"b","hubExpectation":{"releaseId":"r","pluginId":"p","version":"1","publisherId":"q","publisherKeyFingerprint":"f","descriptorDigest":"d","stars":1}})",
       invalid("input", "plugin_install_digest_bound_disabled",
               "unknown field `stars`, expected one of `releaseId`, `pluginId`, `version`, "
               "`publisherId`, `publisherKeyFingerprint`, `descriptorDigest`, `capabilityIds`, "
               "`connectorIds`, `permissionSummary`, `effectSummary`")},
      {"plugin_install_digest_bound_disabled",
       R"({"source":"x","expectedManifestDigest":"a","expectedPackageDigest":"b","hubExpectation":{"releaseId":"r","pluginId":"p","version":"1","publisherId":"q","publisherKeyFingerprint":"f","descriptorDigest":"d","capabilityIds":null}})",
       invalid("input", "plugin_install_digest_bound_disabled",
               "invalid type: null, expected a sequence")},
      {"plugin_imported_skills_list", R"({"pluginId":"nobody"})", "plugin not installed: nobody"},
      {"plugin_runtime_capability_activation_plan_disabled", R"({"pluginId":"nobody"})",
       "plugin not installed: nobody"},
      {"plugin_runtime_capability_activation_plan_disabled", R"(["nobody"])",
       "plugin not installed: nobody"},
      {"plugin_imported_skills_list", R"({})",
       invalid("input", "plugin_imported_skills_list", "missing field `pluginId`")},
      // A local JSON action needs its plugin and capability; the rest may be left out or null.
      {"plugin_execute_local_json_action_v1", R"(["p"])",
       invalid("input", "plugin_execute_local_json_action_v1",
               "invalid length 1, expected struct PluginLocalJsonActionInput with 7 elements")},
      {"plugin_execute_local_json_action_v1", R"(["p","c"])", "plugin not installed: p"},
      {"plugin_execute_local_json_action_v1", R"(["p","c",null,null,{"a":1},"k",300])",
       "plugin not installed: p"},
      {"plugin_execute_local_json_action_v1", R"(["p","c",null,null,null,null,null,8])",
       invalid("input", "plugin_execute_local_json_action_v1",
               "invalid length 8, expected fewer elements in array")},
      {"plugin_execute_local_json_action_v1",
       R"({"pluginId":"p","capabilityId":"c","inputJson":null,"timeoutMs":null,"extra":1})",
       "plugin not installed: p"},
      {"plugin_execute_local_json_action_v1", R"({"pluginId":"p","connectorId":"x"})",
       invalid("input", "plugin_execute_local_json_action_v1", "missing field `capabilityId`")},
      {"plugin_execute_local_json_action_v1",
       R"({"pluginId":"p","capabilityId":"c","timeoutMs":"5"})",
       invalid("input", "plugin_execute_local_json_action_v1",
               R"(invalid type: string "5", expected u64)")},
      // A provider tool call names eleven things; the approval and key may be left out.
      {"plugin_provider_tool_preflight", R"({"extra":1})",
       invalid("input", "plugin_provider_tool_preflight", "missing field `requestId`")},
      {"plugin_provider_tool_preflight", R"({"requestId":"r","runId":null})",
       invalid("input", "plugin_provider_tool_preflight",
               "invalid type: null, expected a string")},
      {"plugin_provider_tool_preflight", R"(["r","u","p","1","d","c","b","g","t","s"])",
       invalid("input", "plugin_provider_tool_preflight",
               "invalid length 10, expected struct PluginProviderToolPreflightInput with 13 "
               "elements")},
      {"plugin_provider_tool_preflight", R"(["r","u","p","1","d","c","b","g","t","s","x"])",
       "provider_unavailable"},
      {"plugin_provider_tool_preflight",
       R"(["r","u","p","1","d","c","b","g","t","s","x",null,"k",1])",
       invalid("input", "plugin_provider_tool_preflight",
               "invalid length 14, expected fewer elements in array")},
      {"plugin_provider_tool_preflight",
       R"({"requestId":"r","runId":"u","pluginId":"p","pluginVersion":"1","packageDigest":"d",)"
       R"("capabilityId":"c","bindingId":"b","catalogDigest":"g","toolId":"t",)"
       R"("toolSchemaDigest":"s","resourceGrantId":"x","approvalId":null,"note":"n"})",
       "provider_unavailable"},
      {"plugin_artifact_template_host_execute", R"({"displayName":"d"})",
       invalid("input", "plugin_artifact_template_host_execute", "missing field `preflight`")},
      {"plugin_artifact_template_host_execute",
       R"({"preflight":{"runId":"u"},"displayName":"d","description":"e","kind":"image",)"
       R"("referenceFileName":"a.png","referenceBase64":"","previewPngBase64":""})",
       invalid("input", "plugin_artifact_template_host_execute", "missing field `requestId`")},
      {"plugin_artifact_template_host_execute",
       R"([["r","u","p","1","d","c","b","g","t","s","x"],"d","e","image",null,"a.png","",""])",
       invalid("input", "plugin_artifact_template_host_execute",
               "invalid length 8, expected struct PluginArtifactTemplateHostExecuteInput with 9 "
               "elements")},
      {"plugin_artifact_template_host_execute",
       R"([["r","u","p","1","d","c","b","g","t","s","x"],"d","e","image",null,"a.png","","",null])",
       "provider_unavailable"},
  };
  // The cases do not depend on one another, since none of them gets far enough to install a
  // plugin.
  for (const Case& c : cases) {
    // Doubled braces are literal braces to the formatter, so the input ["p"] is sent as
    // {"input":["p"]}.
    EXPECT_EQ(error(c.command, fmt::format(R"({{"input":{}}})", c.input)), c.error)
        << c.command << " " << c.input;
  }
}

// Unlike the required records above, the query may be absent or null. Its trust level is read as
// an enum, which may be written as a plain string or as a map with one key.
TEST_F(PluginCommandInputsTest, ContributionQueryEnumsAndAnOptionalQuery) {
  // The same variant is given in both spellings, "blocked" and {"blocked":null}. The last payload
  // is an array, which holds no key and so counts as a call without a query.
  for (const char* args : {"{}", R"({"query":null})", R"({"query":{"trustLevel":"blocked"}})",
                           R"({"query":{"trustLevel":{"blocked":null}}})", "[]"}) {
    // Both command names take the same query argument and have to accept the same forms of it.
    for (const char* command :
         {"plugin_contribution_list", "connector_list_plugin_contributions"}) {
      auto listed = call(command, args);
      EXPECT_TRUE(listed.ok) << command << " " << args << ": " << listed.error();
    }
  }
  // An empty map names no variant, so it is refused for its shape before any name is compared.
  EXPECT_EQ(error("plugin_contribution_list", R"({"query":{"trustLevel":{}}})"),
            invalid("query", "plugin_contribution_list",
                    "invalid value: map, expected map with a single key"));
  // Variant names are matched with their case: "blocked" passes above, "Blocked" does not.
  EXPECT_EQ(error("plugin_contribution_list", R"({"query":{"trustLevel":"Blocked"}})"),
            invalid("query", "plugin_contribution_list",
                    "unknown variant `Blocked`, expected one of `trusted-builtin`, "
                    "`nuvra-reviewed`, `community-unreviewed`, `blocked`"));
}

// Both evidence lists must read the limit in the same way: an optional whole number that is not
// negative.
TEST_F(PluginCommandInputsTest, EvidenceLimits) {
  for (const char* command :
       {"plugin_action_execution_evidence_list", "plugin_diagnostics_evidence_list"}) {
    // Zero and 500 are accepted without an error. The log has no evidence yet, so the count is 0
    // for every limit, and this test says nothing about how many entries a limit lets through.
    for (const char* args : {"{}", R"({"limit":null})", R"({"limit":0})", R"({"limit":500})"}) {
      auto listed = call(command, args);
      // Stops the test on a refusal, because the lines below parse the answer and read members
      // from it.
      ASSERT_TRUE(listed.ok) << command << " " << args << ": " << listed.error();
      auto v = json::parse(listed.json);
      EXPECT_EQ(v->at("lifecycleState"), "read-only");
      EXPECT_EQ(v->at("evidenceCount"), 0);
    }
    // A negative number, a fraction and a number written as text: three ways to miss an unsigned
    // integer.
    for (const char* bad : {R"({"limit":-1})", R"({"limit":1.5})", R"({"limit":"5"})"}) {
      // Compares just the start of the text, since the words after "invalid" depend on the kind of
      // bad value. In the table above, -1 is an invalid value while "5" is an invalid type.
      EXPECT_TRUE(
          error(command, bad)
              .starts_with(fmt::format("invalid args `limit` for command `{}`: invalid ", command)))
          << command << " " << bad << ": " << error(command, bad);
    }
  }
}

// Needs no fixture, because the parser works on the text of one line and touches no stored data.
TEST(PluginPreflightAuditLine, WhatIsReadAndWhatIsSkipped) {
  // The line is built to trip a careless parser: blanks around the workflow id, a closing bracket
  // inside the block reason, a flag given as text, and a member that is not meant to be passed on.
  const std::string good =
      R"([2025-03-01 09:15:00] [workflow.plugin_preflight_blocked] {"code":"plugin_preflight_blocked","workflowId":" wf-1 ","runtimeRunEligible":true,"executionAllowed":"true","blockReason":"needs ] review","secret":"s"})";
  auto e = dp::parse_plugin_preflight_audit_line(good);
  // The parser answers with an empty optional for a line it skips, so this must hold before the
  // fields are read.
  ASSERT_TRUE(e);
  // The blank between date and time becomes a T: "2025-03-01 09:15:00" turns into
  // "2025-03-01T09:15:00".
  EXPECT_EQ(e->occurred_at, "2025-03-01T09:15:00");
  EXPECT_EQ(e->workflow_id, "wf-1");
  // The text survives whole, so the line is not split at its last closing bracket.
  EXPECT_EQ(e->block_reason, "needs ] review");
  EXPECT_TRUE(e->runtime_run_eligible);
  // The line says "true" as a string. Just a JSON boolean counts as true, so a mistyped flag reads
  // as not allowed.
  EXPECT_FALSE(e->execution_allowed);
  // Looks for the secret member's value with its quotes. Its absence shows that the output is
  // built from known fields and not copied from the line.
  EXPECT_EQ(to_json_text(*e).find("\"s\""), std::string::npos);
  // In order: a longer event name, a capital letter in it, a blank after the code, no code at all,
  // an array in place of the object, text that is not JSON, and a character before the first
  // bracket. The event name and the code are thus compared exactly, without trimming.
  for (const std::string& bad : std::vector<std::string>{
           R"([t] [workflow.plugin_preflight_blockedX] {"code":"plugin_preflight_blocked"})",
           R"([t] [Workflow.plugin_preflight_blocked] {"code":"plugin_preflight_blocked"})",
           R"([t] [workflow.plugin_preflight_blocked] {"code":"plugin_preflight_blocked "})",
           R"([t] [workflow.plugin_preflight_blocked] {})",
           R"([t] [workflow.plugin_preflight_blocked] ["code"])",
           R"([t] [workflow.plugin_preflight_blocked] not json)",
           R"(x[t] [workflow.plugin_preflight_blocked] {"code":"plugin_preflight_blocked"})"}) {
    EXPECT_FALSE(dp::parse_plugin_preflight_audit_line(bad)) << bad;
  }
}

// Shows that the limit counts the audit lines read and not the events found. Asking for two may
// therefore give fewer than two events although more exist further back.
TEST_F(PluginCommandInputsTest, DiagnosticsEvidenceComesFromTheNewestAuditLines) {
  // Written in the order wf-0, wf-1, wf-2, which makes wf-2 the newest of the three.
  for (int i = 0; i < 3; ++i) {
    storage::append_manager_audit_line(
        "workflow.plugin_preflight_blocked",
        fmt::format(R"({{"code":"plugin_preflight_blocked","workflowId":"wf-{}"}})", i));
  }
  // Written last on purpose: it takes up one of the newest places without being evidence itself.
  storage::append_manager_audit_line("plugin.other", "{}");
  auto two = json::parse(call("plugin_diagnostics_evidence_list", R"({"limit":2})").json);
  ASSERT_TRUE(two);
  // The newest two lines: the foreign one and wf-2.
  EXPECT_EQ(two->at("evidenceCount"), 1);
  EXPECT_EQ(two->at("events").as_array()[0].at("workflowId"), "wf-2");
  // Without arguments the default limit applies. It has to reach back over the four lines written
  // here, and the foreign one is left out, which makes 3.
  auto all = json::parse(call("plugin_diagnostics_evidence_list").json);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("evidenceCount"), 3);
  std::vector<std::string> keys;
  // Boost.JSON objects are walked in the order of insertion, so the comparison below fixes the
  // order of the members as well as their names.
  for (const auto& kv : all->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "lifecycleState", "evidenceCount",
                                            "redacted", "events", "notes"}));
  // The array is compared as a whole, so a change in the wording, the number or the order of the
  // notes has to be made here too.
  EXPECT_EQ(all->at("notes"),
            bj::parse(R"(["Only workflow plugin run guard diagnostics are included.",
                "Evidence is derived from manager audit events and remains read-only."])"));
}

}  // namespace
}  // namespace nuvra::commands::plugins
