// A chat thread's own git worktree: planned, approved, added by git and recorded on the thread;
// archived again (refused while it holds uncommitted changes unless they are to be discarded),
// the branch kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/code_mode/chat_worktree.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

struct CodeSessionWorktreeCreateInput {
  std::string session_id;
  std::optional<std::string> branch_name;
};
NUVRA_RECORD(CodeSessionWorktreeCreateInput, "CodeSessionWorktreeCreateInput",
             field("sessionId", &T::session_id), field("branchName", &T::branch_name),
             optional_tail())

struct CodeSessionWorktreeArchiveInput {
  std::string session_id;
  bool discard_changes = false;
};
NUVRA_RECORD(CodeSessionWorktreeArchiveInput, "CodeSessionWorktreeArchiveInput",
             field("sessionId", &T::session_id),
             field("discardChanges", &T::discard_changes).defaulted())

struct CodeSessionWorktreeResult {
  std::string status;
  std::optional<std::string> reason_code;
  std::optional<domain::code_mode::CodeSessionWorktree> worktree;
  std::uint64_t uncommitted_files = 0;
};
NUVRA_RECORD(CodeSessionWorktreeResult, "CodeSessionWorktreeResult", field("status", &T::status),
             field("reasonCode", &T::reason_code), field("worktree", &T::worktree),
             field("uncommittedFiles", &T::uncommitted_files))

Result<CodeSessionWorktreeResult> create_code_session_worktree(
    const CodeSessionWorktreeCreateInput& input);
Result<CodeSessionWorktreeResult> archive_code_session_worktree(
    const CodeSessionWorktreeArchiveInput& input);

Status register_chat_worktree_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
