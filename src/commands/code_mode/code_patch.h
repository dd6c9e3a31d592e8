// Whole-file patches of a bound workspace: every operation is checked against the root and the
// current contents, and only an approved patch whose operations all pass writes anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/code_mode/code_mode_values.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

// The approval of a guarded code mode action: "missing", or "approved" with its id. Each kind
// of action has its own type, so that a refusal names the one its caller sent.
struct CodeApprovalMissing {};
#define NUVRA_CODE_APPROVAL(Type)                                                \
  struct Type##Approved {                                                        \
    std::string approval_id;                                                     \
  };                                                                             \
  NUVRA_RECORD(Type##Approved, "Approved", field("approvalId", &T::approval_id)) \
  using Type = std::variant<CodeApprovalMissing, Type##Approved>;                \
  NUVRA_ENUM(Type, #Type, internally_tagged("status"),                           \
             unit_variant<CodeApprovalMissing>("missing"),                       \
             struct_variant<Type##Approved>("approved"));
NUVRA_CODE_APPROVAL(CodePatchApproval)
NUVRA_CODE_APPROVAL(CodeWorktreeApproval)
NUVRA_CODE_APPROVAL(CodeDevServiceApproval)
NUVRA_CODE_APPROVAL(CodeModeCommandApprovalInput)
#undef NUVRA_CODE_APPROVAL

enum class CodePatchChangeType { kAdded, kModified, kDeleted, kRenamed };
NUVRA_STRING_ENUM(CodePatchChangeType, "CodePatchChangeType",
                  value(CodePatchChangeType::kAdded, "added"),
                  value(CodePatchChangeType::kModified, "modified"),
                  value(CodePatchChangeType::kDeleted, "deleted"),
                  value(CodePatchChangeType::kRenamed, "renamed"))

struct CodePatchFileOperation {
  std::string path;
  std::optional<std::string> previous_path;
  CodePatchChangeType change_type = CodePatchChangeType::kAdded;
  std::optional<std::string> expected_content;
  std::optional<std::string> new_content;
};
NUVRA_RECORD(CodePatchFileOperation, "CodePatchFileOperation", field("path", &T::path),
             field("previousPath", &T::previous_path), field("changeType", &T::change_type),
             field("expectedContent", &T::expected_content),
             field("newContent", &T::new_content), optional_tail())

struct CodePatchApplyRequest {
  std::string patch_id;
  std::string project_id;
  std::filesystem::path workspace_root;
  CodePatchApproval approval;
  std::vector<CodePatchFileOperation> files;
};
NUVRA_RECORD(CodePatchApplyRequest, "CodePatchApplyRequest", field("patchId", &T::patch_id),
             field("projectId", &T::project_id), field("workspaceRoot", &T::workspace_root),
             field("approval", &T::approval), field("files", &T::files))

struct CodePatchFileValidation {
  std::string path;
  std::optional<std::string> previous_path;
  CodePatchChangeType change_type = CodePatchChangeType::kAdded;
  std::string status;
  std::optional<std::string> reason_code;
  std::string summary;
};
NUVRA_RECORD(CodePatchFileValidation, "CodePatchFileValidation", field("path", &T::path),
             field("previousPath", &T::previous_path), field("changeType", &T::change_type),
             field("status", &T::status), field("reasonCode", &T::reason_code),
             field("summary", &T::summary))

struct CodePatchValidation {
  std::string status;
  std::string permission_class = "writeProject";
  bool approval_required = false;
  std::optional<std::string> reason_code;
  std::string summary;
  std::vector<CodePatchFileValidation> files;
  bool raw_file_contents_included = false;
};
NUVRA_RECORD(CodePatchValidation, "CodePatchValidation", field("status", &T::status),
             field("permissionClass", &T::permission_class),
             field("approvalRequired", &T::approval_required),
             field("reasonCode", &T::reason_code), field("summary", &T::summary),
             field("files", &T::files),
             field("rawFileContentsIncluded", &T::raw_file_contents_included))

struct CodePatchApplyResult {
  std::string status;
  std::string patch_id;
  std::string project_id;
  std::vector<std::string> changed_files;
  CodePatchValidation validation;
  std::optional<CodeModeOutputRef> reviewable_diff_ref;
  bool raw_file_contents_included = false;
};
NUVRA_RECORD(CodePatchApplyResult, "CodePatchApplyResult", field("status", &T::status),
             field("patchId", &T::patch_id), field("projectId", &T::project_id),
             field("changedFiles", &T::changed_files), field("validation", &T::validation),
             field("reviewableDiffRef", &T::reviewable_diff_ref),
             field("rawFileContentsIncluded", &T::raw_file_contents_included))

// A patch path confined to the canonical root: the named parts joined by "/" and the target.
struct PatchPath {
  std::string relative;
  std::filesystem::path target;
};
// On refusal the code ("invalid_path" or "path_outside_workspace") and, when the text could
// be normalised, its normalised form.
struct PatchPathRefusal {
  std::string code;
  std::optional<std::string> normalized;
};
// The named parts of a relative patch path, or "invalid_path" / "path_outside_workspace".
std::variant<std::filesystem::path, std::string> normalize_patch_path(std::string_view text);
// The parts joined with "/".
std::string patch_display_path(const std::filesystem::path& relative);
std::variant<PatchPath, PatchPathRefusal> resolve_patch_target(const std::filesystem::path& root,
                                                               std::string_view text);

std::optional<CodePatchFileValidation> require_new_content(const CodePatchFileOperation& op,
                                                           const std::string& path);
std::optional<CodePatchFileValidation> require_expected_content(const CodePatchFileOperation& op,
                                                                const std::string& path);
// The expected content first, then the new one.
std::optional<CodePatchFileValidation> require_contents(const CodePatchFileOperation& op,
                                                        const std::string& path);
// Anything at the target (file, folder or link) is in the way.
std::optional<CodePatchFileValidation> require_free_target(const CodePatchFileOperation& op,
                                                           const std::string& path,
                                                           const std::filesystem::path& target);
// A regular file, not a link, read as UTF-8 and equal to the expected content byte for byte.
std::optional<CodePatchFileValidation> require_current_file(
    const CodePatchFileOperation& op, const std::string& path,
    const std::filesystem::path& target);

// A result for every validation outcome; an error only when a write fails, with the
// operations before it left written.
Result<CodePatchApplyResult> apply_code_patch(const CodePatchApplyRequest& request);

Status register_code_patch_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
