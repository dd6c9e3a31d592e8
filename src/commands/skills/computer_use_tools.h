// The computer-use tools a runtime-mode session projection offers the system's own agent
// runtime (the observe-act-verify bridge), the tool projection manifest and instruction file
// that carry them into the projection folder, and the instruction texts of both projection
// modes. All constant data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/skills/skill_records.h"

namespace nuvra::commands::skills {

inline constexpr std::string_view kToolManifestFileName = "nuvra-computer-use-tools.json";
inline constexpr std::string_view kToolInstructionFileName = "NUVRA_COMPUTER_USE.md";

// The eleven tools, in catalogue order.
const std::vector<AgentToolProjection>& computer_use_tool_projections();

// The manifest as a free value (keys sorted when written): owner, rules, schemaVersion,
// surface and the tools.
boost::json::value computer_use_tool_manifest();

// The text of NUVRA_COMPUTER_USE.md: one line ending with a line feed.
std::string_view computer_use_instruction_text();

// What the agent is told about a projection: the copy-mode template, or the runtime-mode
// lines (the last two only with a tool manifest path).
std::string copy_mode_projection_instruction(std::string_view skills_dir,
                                             std::string_view manifest_path);
std::string runtime_mode_projection_instruction(
    std::string_view manifest_path, const std::optional<std::string>& tool_manifest_path);

}  // namespace nuvra::commands::skills
