// The skills of a chat or agent session, made readable for the agent that runs it: the visible,
// enabled skills laid out in a projection folder under <data>/components/runtime with a
// manifest, and the paths, environment and instruction the agent runtime is handed. The
// system's own runtime reads the skills where they are installed (a cache keyed by the
// registry revision, with the computer-use tools beside it); other agents get copies rebuilt
// at every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/skills/skill_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills {

inline constexpr std::string_view kProjectionsFolderName = "agent-skill-projections";

struct AgentSkillProjectionResult {
  std::uint32_t schema_version = 1;
  std::string source;
  std::string session_key;
  std::string projection_root;
  std::string skills_dir;
  std::string manifest_path;
  std::uint32_t skill_count = 0;
  std::optional<std::string> tools_dir;
  std::optional<std::string> tool_manifest_path;
  std::uint32_t tool_count = 0;
  std::map<std::string, std::string> env;
  std::string instruction;
  friend bool operator==(const AgentSkillProjectionResult&,
                         const AgentSkillProjectionResult&) = default;
};
NUVRA_RECORD(AgentSkillProjectionResult, "AgentSkillProjectionResult",
             field("schemaVersion", &T::schema_version), field("source", &T::source),
             field("sessionKey", &T::session_key), field("projectionRoot", &T::projection_root),
             field("skillsDir", &T::skills_dir), field("manifestPath", &T::manifest_path),
             field("skillCount", &T::skill_count), field("toolsDir", &T::tools_dir).omissible(),
             field("toolManifestPath", &T::tool_manifest_path).omissible(),
             field("toolCount", &T::tool_count), field("env", &T::env),
             field("instruction", &T::instruction));

// "nuvra_native" or "nuvra_runtime" once trimmed, case-sensitive.
bool is_nuvra_runtime_source(std::string_view source);

// The text trimmed, with every character but ASCII letters, digits, '-', '.' and '_' made
// '-', and '-' stripped at both ends; the fallback when that leaves nothing or only dots.
std::string projection_path_segment(std::string_view text, std::string_view fallback);

// <data>/components/runtime/agent-skill-projections/<source>/<key>: the session key's segment
// in copy mode, the registry revision as it is ("registry-unknown" without one) in runtime mode.
std::filesystem::path agent_skill_projection_root(std::string_view source,
                                                  std::string_view session_key,
                                                  const std::optional<std::string>& revision);

// "registry-" + 16 hex digits of SHA-256 over [registry, resolution] as compact JSON.
std::string skills_registry_revision(const SkillsRegistry& registry,
                                     const SkillVisibilityResolution& resolution);

// The revision a runtime-mode projection made without a visibility scope is filed under.
Result<std::string> unscoped_skills_registry_revision();

// The answer for a projection laid out at `root`, with its environment and instruction.
AgentSkillProjectionResult build_agent_skill_projection_result(
    std::string_view source, std::string_view session_key, const std::filesystem::path& root,
    const std::filesystem::path& skills_dir, const std::filesystem::path& manifest_path,
    std::uint32_t skill_count, const std::optional<std::filesystem::path>& tool_manifest_path,
    std::uint32_t tool_count);

// The whole projection for one session. Two calls for one root wait for each other, in this
// process and across processes.
Result<AgentSkillProjectionResult> project_agent_session_skills(
    std::string_view source, std::string_view session_key,
    const std::optional<SkillVisibilityScope>& scope);

// The command body: the read-only guard ("skills.prepare_agent_projection"), then the
// projection.
Result<AgentSkillProjectionResult> prepare_agent_skill_projection(
    std::string_view source, std::string_view session_key,
    const std::optional<SkillVisibilityScope>& scope);

}  // namespace nuvra::commands::skills
