/*
 * Turns a provider tool's staged folder into an installed skill, and resolves a target skill id to
 * its installed folder. A commit first checks the request and the staging path, then obtains a
 * ticket from the preflight, installs the skill, records a receipt built from that ticket and
 * finally removes the operation's folder. The order matters: nothing is installed without a write
 * ticket, and the staged files are deleted only once the receipt exists. Both entry points trim
 * ids and compare canonical paths, so links are judged by their destination.
 */
#include "commands/plugins/skill_output_commit.h"

#include <algorithm>
#include <system_error>

#include "commands/skills/folder_install.h"
#include "storage/read_only_guard.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::plugins {
namespace {

namespace fs = std::filesystem;
namespace dp = domain::plugins;

// Several different failures share each code, so a caller cannot tell a malformed id from a
// missing folder.
constexpr std::string_view kStagingInvalid = "plugin_skill_staging_invalid";
constexpr std::string_view kTargetRequired = "provider_target_skill_required";

// Non-empty once trimmed, at most `max_bytes`, only ASCII letters, digits, ".", "_" and "-".
bool follows_identifier_rule(std::string_view trimmed, std::size_t max_bytes) {
  // The ranges are spelled out, so the result does not depend on the locale and non-ASCII bytes
  // fail. "." and ".." do pass, and callers have to deal with them.
  return !trimmed.empty() && trimmed.size() <= max_bytes &&
         std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

// "host-contract:skill.v1" passes; "plugin-package:a/b" fails on the slash and
// "nuvra-skill:drafted" on its prefix. "resource-grant:" and "approval:" are not in the list, so
// those references can come only from the ticket.
bool follows_provenance_rule(std::string_view ref) {
  static constexpr std::string_view kPrefixes[] = {"host-contract:",
                                                   "plugin-package:",
                                                   "plugin-source-tree:sha256:",
                                                   "plugin-entrypoint:sha256:",
                                                   "provider-catalog:",
                                                   "provider-tool-schema:"};
  return !ref.empty() && ref.size() <= 512 && ref.find_first_of("\r\n/\\") == std::string::npos &&
         ref.find("://") == std::string::npos &&
         std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view prefix) { return ref.starts_with(prefix); });
}

}  // namespace

Result<PluginCommitStagedSkillOutputResult> plugin_commit_staged_skill_output(
    const PluginCommitStagedSkillOutputInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("plugins.commit_staged_skill_output"));
  if (input.output_contract != kSkillOutputContract) {
    return fail("plugin_output_contract_unsupported");
  }
  // Only the operation id is trimmed: "  op-1 " matches the key "op-1", while a key with blanks
  // around it matches nothing.
  const std::string operation_id(trim(input.operation_id));
  // "." names no folder of its own: its commit would take the staging area itself and remove it
  // with every other operation's output.
  if (!follows_identifier_rule(operation_id, 128) || operation_id == "." ||
      !input.preflight.idempotency_key || *input.preflight.idempotency_key != operation_id) {
    return fail(std::string(kStagingInvalid));
  }
  // Canonical forms, so a link out of the staging area is judged by where it leads.
  const std::optional<fs::path> staging =
      canonical_path(storage_plane::plugin_execution_staging_dir());
  if (!staging) return fail(std::string(kStagingInvalid));
  const std::optional<fs::path> skill_dir = canonical_path(*staging / operation_id / "skill");
  std::error_code ec;
  // An id of ".." passes the character rule and is stopped here, because its path leaves the
  // staging folder. With the error code, is_directory answers false for a missing path instead of
  // throwing; a staged plain file fails as well.
  if (!skill_dir || *skill_dir == *staging || !path_is_under(*staging, *skill_dir) ||
      !fs::is_directory(*skill_dir, ec)) {
    return fail(std::string(kStagingInvalid));
  }

  NUVRA_TRY_LET(dp::PluginProviderToolExecutionTicket ticket,
                dp::preflight_provider_tool(input.preflight));
  // The effect is known only from the ticket, so a read tool is refused after its preflight has
  // succeeded.
  if (ticket.effect != "write") return fail("plugin_output_contract_unsupported");

  NUVRA_TRY_LET(skills::SkillEntry skill, skills::install_plugin_skill_output(
                                              *skill_dir, trim(input.target_skill_id),
                                              "plugin-provider://output/" + ticket.ticket_id));
  const std::string skill_ref = "nuvra-skill://" + skill.id;
  // The same ticket and skill give the same id. The newline keeps the two parts apart: "ab" with
  // "c" and "a" with "bc" hash differently.
  const std::string artifact_id =
      "plugin-skill-" + sha256_hex_of_bytes(ticket.ticket_id + "\n" + skill.id);

  std::vector<std::string> refs{"plugin-package:" + ticket.package_digest,
                                "provider-catalog:" + ticket.catalog_digest,
                                "provider-tool-schema:" + ticket.tool_schema_digest,
                                "resource-grant:" + ticket.resource_grant_id};
  if (ticket.approval_id) refs.push_back("approval:" + *ticket.approval_id);
  // Counts the references as given, before repeats are dropped: 21 equal ones are refused, while
  // 20 equal ones add a single entry.
  if (input.provider_provenance_refs.size() > kMaxProviderProvenanceRefs) {
    return fail("provider_redaction_failed");
  }
  for (const std::string& given : input.provider_provenance_refs) {
    const std::string ref(trim(given));
    if (!follows_provenance_rule(ref)) return fail("provider_redaction_failed");
    // Also compares with the generated references, so a provider repeating the package reference
    // adds nothing.
    if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
  }

  dp::PluginProviderToolReceiptInput receipt_input;
  receipt_input.ticket = ticket;
  receipt_input.status = "succeeded";
  receipt_input.effect_state = "executed";
  receipt_input.operation_id = operation_id;
  receipt_input.output_summary = "Plugin provider skill output committed to Nuvra.";
  receipt_input.output_ref = skill_ref;
  receipt_input.artifact_candidates = {
      {artifact_id, "skill", "Plugin-generated Nuvra skill", skill_ref}};
  receipt_input.provenance_refs = std::move(refs);
  receipt_input.error_code = std::nullopt;
  receipt_input.retryable = false;
  NUVRA_TRY_LET(dp::ProviderToolReceiptResult receipt,
                dp::record_provider_tool_receipt(receipt_input));

  if (!skill_dir->has_parent_path()) return fail(std::string(kStagingInvalid));
  // A failed removal does not fail the commit, since skill and receipt already exist; it is
  // reported as staging_cleaned = false.
  fs::remove_all(*staging / operation_id, ec);
  return PluginCommitStagedSkillOutputResult{1, std::move(skill), std::move(receipt), !ec};
}

Result<fs::path> resolve_provider_target_skill_dir(std::string_view target_skill_id) {
  const std::string id(trim(target_skill_id));
  if (!follows_identifier_rule(id, 64)) return fail(std::string(kTargetRequired));
  const std::optional<fs::path> skills = canonical_path(storage_plane::skills_component_dir());
  if (!skills) return fail(std::string(kTargetRequired));
  const std::optional<fs::path> candidate = canonical_path(*skills / id);
  std::error_code ec;
  // Comparing the parent folder admits direct children only. "." and ".." fail here, and so does a
  // link in the skills folder that leads elsewhere, even to a folder with a SKILL.md.
  if (!candidate || !std::ranges::equal(candidate->parent_path(), *skills) ||
      !fs::is_regular_file(*candidate / "SKILL.md", ec)) {
    return fail(std::string(kTargetRequired));
  }
  return *candidate;
}

}  // namespace nuvra::commands::plugins
