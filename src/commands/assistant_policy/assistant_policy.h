// The assistant's permission policy: its record, the file "assistant-policy.json" in the data
// directory, and the two commands that read and save it.
#pragma once

#include <filesystem>
#include <string>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::assistant_policy {

struct AssistantControlPolicy {
  std::string mode;
  bool allow_terminal = false;
  bool allow_file_read = false;
  bool allow_file_write = false;
  bool require_confirmation = false;
  friend bool operator==(const AssistantControlPolicy&, const AssistantControlPolicy&) = default;
};
NUVRA_RECORD(AssistantControlPolicy, "AssistantControlPolicy", field("mode", &T::mode),
             field("allowTerminal", &T::allow_terminal),
             field("allowFileRead", &T::allow_file_read),
             field("allowFileWrite", &T::allow_file_write),
             field("requireConfirmation", &T::require_confirmation))

inline constexpr std::string_view kPolicySaved = "助手权限策略已保存";
inline constexpr std::string_view kPolicyAuditCategory = "assistant.policy.save";

// Mode "execute" with every switch on: the policy before any save.
AssistantControlPolicy default_assistant_control_policy();
// <data dir>/assistant-policy.json
std::filesystem::path assistant_policy_path();

// The stored policy, or the default one when no file exists; never writes.
Result<AssistantControlPolicy> load_assistant_control_policy();
// Replaces the file through a synced temporary file and a rename, then appends the audit line.
Status save_assistant_control_policy(const AssistantControlPolicy& policy);

Status register_assistant_policy_commands(invoke::CommandTable& table);
// The family "assistant_policy": `get_assistant_control_policy` and
// `save_assistant_control_policy`; no managed state.
invoke::CommandFamily assistant_policy_command_family();

}  // namespace nuvra::commands::assistant_policy
