// The assistant's permission policy: its record, the file "assistant-policy.json" in the data
// directory, the two commands that read and save it, and the reader of the audit log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// One line of the manager audit log, as written, without its line break.
struct AssistantAuditLogLine {
  std::string line;
  friend bool operator==(const AssistantAuditLogLine&, const AssistantAuditLogLine&) = default;
};
NUVRA_RECORD(AssistantAuditLogLine, "AssistantAuditLogLine", field("line", &T::line))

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

// The newest lines of the whole manager audit log, newest first: 50 without a limit, else the
// limit held to 1..200.
std::vector<AssistantAuditLogLine> read_recent_assistant_audit_lines(
    std::optional<std::uint32_t> limit);

Status register_assistant_policy_commands(invoke::CommandTable& table);
// The family "assistant_policy": `get_assistant_control_policy`,
// `save_assistant_control_policy` and `get_assistant_audit_logs`; no managed state.
invoke::CommandFamily assistant_policy_command_family();

}  // namespace nuvra::commands::assistant_policy
