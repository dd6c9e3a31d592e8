// A provider's staged skill output committed: the skill installed with a receipt of the write
// and the operation's folder removed; the refusals before the install, the provenance refusals
// after it, and the target skill check.
#include "commands/plugins/skill_output_commit.h"

#include <functional>

#include <gtest/gtest.h>

#include "domain/operations/audit_log.h"
#include "domain/plugins/provider_contract/provider_test_fixture.h"
#include "storage/read_only_guard.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::commands::plugins {
namespace {

namespace fs = std::filesystem;
namespace dp = domain::plugins;
using Input = PluginCommitStagedSkillOutputInput;

// Runs staged skill commits against a fixture plugin whose binding is extended with a write tool,
// "draft". The usual path is `stage` to write the folder, `input` to build a matching request, one
// change for the case at hand, then `error_of` for the outcome. Results are checked in the answer,
// on disk and in the audit log, because a refusal can come before or after the install and leaves
// different traces. The last test covers the target skill lookup on its own.
class SkillOutputCommitTest : public dp::ProviderFixture {
 public:
  void SetUp() override {
    ProviderFixture::SetUp();
    dp::PluginProviderBindingUpsertInput in = fixture_input();
    // The same digest has to appear in the binding, in the tool's policy and in the request that
    // `input` builds; changing one means changing the others.
    in.tool_schema_digests["draft"] = dp::digest_of('e');
    in.tool_policies["draft"] = policy(dp::digest_of('e'), "write", "none", "required");
    auto bound = dp::upsert_plugin_provider_binding(in);
    ASSERT_TRUE(bound) << bound.error().text();
    // The upsert assigns the binding id, so it is read back from the stored record for use in the
    // requests.
    binding_id_ = std::string(bound->at("providerBindings").at(0).at("bindingId").as_string());
    change_plugin([](boost::json::object& r) { r["lifecycleState"] = "registered-enabled"; });
  }
  static fs::path staging() { return storage_plane::plugin_execution_staging_dir(); }
  static void stage(const std::string& op) {
    // "Drafted" in the front matter becomes the skill's name, while its id and folder come from
    // the request's target_skill_id.
    testing::write_file(staging() / op / "skill" / "SKILL.md",
                        "---\nname: Drafted\ndescription: Made by a tool\n---\nBody\n");
  }
  // Builds a request that commits once `stage(op)` has run. `op` fills both the operation id and
  // the idempotency key, since the two must agree; cases that change one must change the other or
  // expect a refusal.
  Input input(const std::string& op = "op-1") const {
    Input in;
    in.preflight.request_id = "req-1";
    in.preflight.run_id = "run-1";
    in.preflight.plugin_id = kPlugin;
    in.preflight.plugin_version = "1.0.0";
    in.preflight.package_digest = dp::digest_of('b');
    in.preflight.capability_id = "fixture.echo";
    in.preflight.binding_id = binding_id_;
    in.preflight.catalog_digest = dp::digest_of('c');
    in.preflight.tool_id = "draft";
    in.preflight.tool_schema_digest = dp::digest_of('e');
    in.preflight.resource_grant_id = "res-1";
    in.preflight.idempotency_key = op;
    in.operation_id = op;
    in.output_contract = "nuvra_skill_v1";
    in.target_skill_id = "drafted";
    return in;
  }
  // Success is mapped to the word "committed", so a single comparison covers both outcomes and a
  // wrong one shows its error text.
  static std::string error_of(const Input& in) {
    auto r = plugin_commit_staged_skill_output(in);
    return r ? "committed" : r.error().text();
  }
  // Counts receipts in the audit log and not in the answers, which also reveals a receipt written
  // for a commit that was refused.
  static std::size_t receipt_lines() {
    std::size_t n = 0;
    for (const auto& e : domain::operations::read_operations_audit_log()) {
      if (e.action == "plugin.provider_tool.receipt") ++n;
    }
    return n;
  }
  // The folder follows the "drafted" target set in `input`.
  static fs::path installed() { return storage_plane::skills_component_dir() / "drafted"; }

  std::string binding_id_;
};

TEST_F(SkillOutputCommitTest, TheStagedSkillIsInstalledWithAReceiptOfTheWrite) {
  stage("op-1");
  Input in = input();
  // Blanks around both ids must disappear: the idempotency key is the plain "op-1", and the
  // receipt and skill are expected with the trimmed forms.
  in.operation_id = "  op-1 ";
  in.target_skill_id = " drafted ";
  const std::string package_ref = "plugin-package:" + dp::digest_of('b');
  // Of these four references two survive: the second equals a generated one and the third repeats
  // the first after trimming. With the four generated ones the receipt lists six, and none for an
  // approval, as this ticket carries none.
  in.provider_provenance_refs = {" host-contract:skill.v1 ", package_ref, "host-contract:skill.v1",
                                 "plugin-source-tree:sha256:" + std::string(64, '7')};
  auto result = plugin_commit_staged_skill_output(in);
  ASSERT_TRUE(result) << result.error().text();
  // Repeating the preflight with the same request must give the same ticket id; the comparisons
  // below depend on that.
  auto ticket = dp::preflight_provider_tool(in.preflight);
  ASSERT_TRUE(ticket);

  EXPECT_EQ(result->schema_version, 1u);
  EXPECT_EQ(result->skill.id, "drafted");
  EXPECT_EQ(result->skill.name, "Drafted");
  EXPECT_EQ(result->skill.source, "plugin_provider");
  EXPECT_EQ(result->skill.source_url, "plugin-provider://output/" + ticket->ticket_id);
  EXPECT_TRUE(fs::is_regular_file(installed() / "SKILL.md"));
  EXPECT_TRUE(result->staging_cleaned);
  EXPECT_FALSE(fs::exists(staging() / "op-1"));

  const dp::ProviderToolReceipt& receipt = result->receipt.receipt;
  EXPECT_EQ(receipt.ticket_id, ticket->ticket_id);
  EXPECT_EQ(receipt.status, "succeeded");
  EXPECT_EQ(receipt.effect_state, "executed");
  EXPECT_EQ(receipt.operation_id, "op-1");
  EXPECT_EQ(receipt.output_summary, "Plugin provider skill output committed to Nuvra.");
  EXPECT_EQ(receipt.output_ref, "nuvra-skill://drafted");
  EXPECT_EQ(receipt.artifact_ids,
            (std::vector<std::string>{"plugin-skill-" +
                                      sha256_hex_of_bytes(ticket->ticket_id + "\ndrafted")}));
  // Generated references first; repeats written once at their first place.
  EXPECT_EQ(receipt.provenance_refs,
            (std::vector<std::string>{package_ref, "provider-catalog:" + dp::digest_of('c'),
                                      "provider-tool-schema:" + dp::digest_of('e'),
                                      "resource-grant:res-1", "host-contract:skill.v1",
                                      "plugin-source-tree:sha256:" + std::string(64, '7')}));
  // The artifact event is expected last in the receipt's event list.
  const auto& created = result->receipt.canonical_events.back();
  EXPECT_EQ(created.at("type"), "artifact.created");
  EXPECT_EQ(created.at("artifact").at("kind"), "skill");
  EXPECT_EQ(created.at("artifact").at("title"), "Plugin-generated Nuvra skill");
  EXPECT_EQ(receipt_lines(), 1u);

  // The same operation again: its staging folder is gone.
  EXPECT_EQ(error_of(input()), "plugin_skill_staging_invalid");
}

TEST_F(SkillOutputCommitTest, RefusalsBeforeTheSkillIsInstalled) {
  // The outside folder holds a SKILL.md, so the link case is refused for where it leads and not
  // for what it lacks.
  const fs::path outside = temp_path() / "outside";
  testing::write_file(outside / "SKILL.md", "# Outside\n");
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    std::string expected;
  };
  const std::string long_op(129, 'o');
  const std::vector<Case> cases{
      {"another contract", [](Input& in) { in.output_contract = "nuvra_skill_v2"; },
       "plugin_output_contract_unsupported"},
      {"an operation id of 129 bytes",
       [&](Input& in) {
         // The folder is staged under the long name, which leaves the length, one byte over the
         // limit of 128, as the reason for refusal.
         stage(long_op);
         in.operation_id = long_op;
         in.preflight.idempotency_key = long_op;
       },
       "plugin_skill_staging_invalid"},
      {"an operation id with a slash",
       [](Input& in) {
         in.operation_id = "op/1";
         in.preflight.idempotency_key = "op/1";
       },
       "plugin_skill_staging_invalid"},
      {"no idempotency key", [](Input& in) { in.preflight.idempotency_key.reset(); },
       "plugin_skill_staging_invalid"},
      {"another idempotency key", [](Input& in) { in.preflight.idempotency_key = "op-2"; },
       "plugin_skill_staging_invalid"},
      {"nothing staged",
       [](Input& in) {
         in.operation_id = "op-9";
         in.preflight.idempotency_key = "op-9";
       },
       "plugin_skill_staging_invalid"},
      {"a staged link out of the staging area",
       [&](Input& in) {
         // op-5 itself is a real folder inside the staging area; only its "skill" entry is a link
         // leading out.
         fs::create_directories(staging() / "op-5");
         fs::create_directory_symlink(outside, staging() / "op-5" / "skill");
         in.operation_id = "op-5";
         in.preflight.idempotency_key = "op-5";
       },
       "plugin_skill_staging_invalid"},
      {"a staged file",
       [](Input& in) {
         // Here "skill" exists in the right place but is a file, so the path checks pass and the
         // folder check refuses it.
         testing::write_file(staging() / "op-6" / "skill", "x");
         in.operation_id = "op-6";
         in.preflight.idempotency_key = "op-6";
       },
       "plugin_skill_staging_invalid"},
      {"a read tool",
       [](Input& in) {
         // Tool and digest change together so that the preflight still succeeds. The refusal then
         // comes from the ticket's effect, with the same code as the wrong contract in the first
         // case.
         in.preflight.tool_id = "search";
         in.preflight.tool_schema_digest = dp::digest_of('d');
       },
       "plugin_output_contract_unsupported"},
      {"a refused preflight", [](Input& in) { in.preflight.binding_id = "provider-binding-x"; },
       "provider_unavailable"},
  };
  // Staged once for the whole loop. Cases that keep "op-1" would fail for a missing folder if an
  // earlier one had removed it, so refusals must leave staging alone.
  stage("op-1");
  for (const Case& c : cases) {
    Input in = input();
    c.change(in);
    EXPECT_EQ(error_of(in), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(installed())) << c.name;
  }
  // 128 bytes is an identifier still.
  const std::string op(128, 'o');
  stage(op);
  EXPECT_EQ(error_of(input(op)), "committed");

  // Read-only mode comes last because later commits would be refused as well. "op-1" is still
  // staged and the request is valid, so only the guard can refuse it. The single receipt belongs
  // to the 128-byte commit.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  EXPECT_EQ(error_of(input()),
            std::string(storage::kReadOnlyRefusal) + "plugins.commit_staged_skill_output");
  EXPECT_EQ(receipt_lines(), 1u);
}

TEST_F(SkillOutputCommitTest, ABadProviderReferenceLeavesTheSkillButNoReceipt) {
  // The first two break on a slash, then come a line break, an unlisted prefix and a blank that
  // trims to nothing. The last has 21 valid entries, one more than allowed, although they are all
  // the same.
  const std::vector<std::vector<std::string>> cases{
      {"plugin-package:https://example.com"},
      {"plugin-package:a/b"},
      {"provider-catalog:x\ny"},
      {"nuvra-skill:drafted"},
      {" "},
      std::vector<std::string>(21, "host-contract:x"),
  };
  for (const auto& refs : cases) {
    // The previous case left the skill installed. Removing it first makes the check below prove
    // that this case installed it again.
    fs::remove_all(installed());
    stage("op-1");
    Input in = input();
    in.provider_provenance_refs = refs;
    EXPECT_EQ(error_of(in), "provider_redaction_failed") << refs.front();
    EXPECT_TRUE(fs::exists(installed() / "SKILL.md")) << refs.front();
    EXPECT_TRUE(fs::exists(staging() / "op-1" / "skill")) << refs.front();
  }
  EXPECT_EQ(receipt_lines(), 0u);
  // The last refused case left both the staged folder and the installed skill behind, so this also
  // shows that a retry with acceptable references succeeds over an existing skill.
  Input twenty = input();
  twenty.provider_provenance_refs = std::vector<std::string>(20, "host-contract:x");
  EXPECT_EQ(error_of(twenty), "committed");
}

TEST_F(SkillOutputCommitTest, ATargetSkillIsAnInstalledSkillFolder) {
  const fs::path skills = storage_plane::skills_component_dir();
  testing::write_file(skills / "drafted" / "SKILL.md", "# Drafted\n");
  testing::write_file(skills / "empty" / "notes.md", "x");
  // A folder named SKILL.md must not pass for the file.
  fs::create_directories(skills / "folded" / "SKILL.md");
  testing::write_file(temp_path() / "elsewhere" / "SKILL.md", "# Elsewhere\n");
  // The link's destination has a proper SKILL.md, so the refusal of "linked" rests on its location
  // alone.
  fs::create_directory_symlink(temp_path() / "elsewhere", skills / "linked");
  auto found = resolve_provider_target_skill_dir(" drafted ");
  ASSERT_TRUE(found) << found.error().text();
  // The expectation is canonical too, since the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(*found, fs::canonical(skills / "drafted"));
  // The slash, the backslash, the empty id and the 65 bytes break the identifier rule. "." and
  // ".." satisfy it and are refused by the parent comparison instead.
  const std::vector<std::string> ids{
      "..",    ".",      "drafted/x", "a\\b",    "",
      "empty", "folded", "linked",    "missing", std::string(65, 'a')};
  for (const std::string& id : ids) {
    auto refused = resolve_provider_target_skill_dir(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "provider_target_skill_required") << id;
  }
}

}  // namespace
}  // namespace nuvra::commands::plugins
