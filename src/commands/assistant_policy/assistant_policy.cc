// Reading and saving the assistant's permission policy.
#include "commands/assistant_policy/assistant_policy.h"

#include <algorithm>
#include <system_error>

#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "utils/json_writer.h"

namespace nuvra::commands::assistant_policy {

namespace fs = std::filesystem;

AssistantControlPolicy default_assistant_control_policy() {
  return AssistantControlPolicy{.mode = "execute",
                                .allow_terminal = true,
                                .allow_file_read = true,
                                .allow_file_write = true,
                                .require_confirmation = true};
}

fs::path assistant_policy_path() { return storage_plane::data_dir() / "assistant-policy.json"; }

Result<AssistantControlPolicy> load_assistant_control_policy() {
  const fs::path path = assistant_policy_path();
  auto text = storage::read_file_if_exists(path);
  // A file that exists but cannot be read is an error and not the default, which would switch
  // every permission on.
  if (!text) return fail("读取助手策略失败: " + text.error().text());
  // Only a missing file gives the default. An empty file goes on to the parser and fails there.
  if (!*text) return default_assistant_control_policy();
  auto policy = from_json_text<AssistantControlPolicy>(**text);
  if (!policy) return fail("解析助手策略失败: " + policy.error().text());
  return std::move(*policy);
}

// Creates the folder, replaces the file, then writes the audit line. Each failure returns at once,
// so a policy that was not stored is not audited.
Status save_assistant_control_policy(const AssistantControlPolicy& policy) {
  // The record writer has no failing path, so the serialisation text never shows.
  const std::string document = to_json_text(policy, json::Style::kPretty);
  const fs::path path = assistant_policy_path();
  std::error_code ec;
  // A folder that already exists sets no error here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("保存助手策略失败: " + ec.message());
  // A file written in place would be torn by a crash and fail every later read.
  if (Status written = storage::write_file_atomic(path, document); !written) {
    return fail("保存助手策略失败: " + written.error().text());
  }
  // A free value writes its keys sorted.
  storage::append_manager_audit_line(kPolicyAuditCategory, json::write(to_json_value(policy)));
  // The policy is on disk by now, so the audit line has no say in the result.
  return ok();
}

std::vector<AssistantAuditLogLine> read_recent_assistant_audit_lines(
    std::optional<std::uint32_t> limit) {
  // No limit gives 50, 0 becomes 1 and 1000 becomes 200. The value is unsigned, so a negative
  // limit is refused when the arguments are read.
  const std::uint32_t count = !limit ? 50 : std::clamp<std::uint32_t>(*limit, 1, 200);
  std::vector<AssistantAuditLogLine> lines;
  // The lines keep the order of the log reader, and their text is moved, not copied.
  for (std::string& line : storage::read_recent_audit_lines(count)) {
    lines.push_back({std::move(line)});
  }
  return lines;
}

Status register_assistant_policy_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(
      table, "get_assistant_audit_logs",
      [](std::optional<std::uint32_t> limit) { return read_recent_assistant_audit_lines(limit); },
      invoke::json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_assistant_control_policy",
                                         "get_assistant_control_policy",
                                         [] { return load_assistant_control_policy(); }));
  // Answers a fixed text for the user and not the stored policy; a failed save passes its own
  // error on.
  return invoke::add_blocking_command(
      table, "save_assistant_control_policy", "save_assistant_control_policy",
      [](AssistantControlPolicy policy) -> Result<std::string> {
        NUVRA_TRY(save_assistant_control_policy(policy));
        return std::string(kPolicySaved);
      },
      invoke::json_arg<AssistantControlPolicy>("policy"));
}

invoke::CommandFamily assistant_policy_command_family() {
  return invoke::CommandFamily{.name = "assistant_policy",
                               .register_commands = register_assistant_policy_commands};
}

}  // namespace nuvra::commands::assistant_policy
