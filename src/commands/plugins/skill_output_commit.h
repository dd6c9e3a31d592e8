// A skill a plugin provider tool staged under its operation's folder, committed into the skill
// store with a receipt of the write; and the check that a provider tool's target skill is an
// installed skill folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "domain/plugins/provider_contract/provider_tool_gate.h"
#include "domain/plugins/provider_contract/provider_tool_receipts.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::plugins {

struct PluginCommitStagedSkillOutputInput {
  domain::plugins::PluginProviderToolPreflightInput preflight;
  std::string operation_id;
  std::string output_contract;
  std::string target_skill_id;
  std::vector<std::string> provider_provenance_refs;
};
NUVRA_RECORD(PluginCommitStagedSkillOutputInput, "PluginCommitStagedSkillOutputInput",
             field("preflight", &T::preflight), field("operationId", &T::operation_id),
             field("outputContract", &T::output_contract),
             field("targetSkillId", &T::target_skill_id),
             field("providerProvenanceRefs", &T::provider_provenance_refs).defaulted())

struct PluginCommitStagedSkillOutputResult {
  std::uint32_t schema_version = 1;
  skills::SkillEntry skill;
  domain::plugins::ProviderToolReceiptResult receipt;
  bool staging_cleaned = false;
};
NUVRA_RECORD(PluginCommitStagedSkillOutputResult, "PluginCommitStagedSkillOutputResult",
             field("schemaVersion", &T::schema_version), field("skill", &T::skill),
             field("receipt", &T::receipt), field("stagingCleaned", &T::staging_cleaned))

inline constexpr std::string_view kSkillOutputContract = "nuvra_skill_v1";
inline constexpr std::size_t kMaxProviderProvenanceRefs = 20;

// <execution staging>/<operationId>/skill installed as the target skill, the receipt recorded,
// the operation's folder removed. The skill stays installed when a later step fails.
Result<PluginCommitStagedSkillOutputResult> plugin_commit_staged_skill_output(
    const PluginCommitStagedSkillOutputInput& input);

// The canonical folder of the installed skill `target_skill_id` directly in the skills folder
// and holding a SKILL.md file; else "provider_target_skill_required".
Result<std::filesystem::path> resolve_provider_target_skill_dir(std::string_view target_skill_id);

}  // namespace nuvra::commands::plugins
