/*
 * Validates and applies whole-file patches below one workspace root. apply_code_patch works in two
 * passes: it first resolves each path and compares the disk with what the operation expects,
 * collecting a verdict per operation and a list of planned writes, and it runs those writes only
 * if no verdict is blocked. The require_ helpers share one convention, where an empty optional
 * means the check passed and a value is the refusal to report. Refusals travel back as ordinary
 * results with a reason code, while a failed write comes back as an error. The registered command
 * puts a read-only guard in front of all this.
 */
#include "commands/code_mode/code_patch.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/paths.h"

namespace nuvra::commands::code_mode {
namespace fs = std::filesystem;

namespace {

// Used for each refusal of op.path, invalid_path included, so an empty path gets this text too and
// only the reason code tells the cases apart.
constexpr std::string_view kPathOutside = "Patch path is outside the bound workspace.";
constexpr std::string_view kPreviousOutside = "Previous patch path is outside the bound workspace.";
constexpr std::string_view kValidSummary =
    "Patch file operation is workspace-bound and content-checked.";

// The path is passed separately because op.path is the raw text; callers hand in the normalised
// form whenever there is one.
CodePatchFileValidation patch_issue(const CodePatchFileOperation& op, std::string path,
                            std::string_view code, std::string_view summary) {
  return CodePatchFileValidation{.path = std::move(path),
                             .previous_path = op.previous_path,
                             .change_type = op.change_type,
                             .status = "blocked",
                             .reason_code = std::string(code),
                             .summary = std::string(summary)};
}

// Matches on any platform, so "c:x.txt" is refused on Linux too, as is a relative name that merely
// starts with one letter and a colon.
bool has_drive_prefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}


// Starts every answer as blocked with no changed files; the success path in apply_code_patch
// overwrites the status, the changed files and the diff reference afterwards.
CodePatchApplyResult answer(const CodePatchApplyRequest& request, CodePatchValidation validation) {
  return CodePatchApplyResult{.status = "blocked",
                              .patch_id = request.patch_id,
                              .project_id = request.project_id,
                              .changed_files = {},
                              .validation = std::move(validation),
                              .reviewable_diff_ref = std::nullopt};
}

// Leaves files empty, which is right for refusals made before any operation was looked at; the
// caller that does have verdicts adds them itself.
CodePatchValidation whole_patch_blocked(std::string_view code, std::string_view summary) {
  return CodePatchValidation{.status = "blocked",
                             .reason_code = std::string(code),
                             .summary = std::string(summary)};
}

// One operation that passed its checks, with its paths already resolved, so the write pass does
// not parse path text again.
struct PlannedWrite {
  std::string relative;
  fs::path target;
  // Empty unless the operation named a previous path; only a rename reads it.
  fs::path previous_target;
  CodePatchChangeType change_type;
  // Points into the request's own operation, so the request must outlive the plan. Null when the
  // operation carries no new content, which the checks allow only for deletions.
  const std::string* new_content = nullptr;
};

// Runs only in the write pass, so a blocked patch leaves no empty directories behind. A parent
// that already exists is not an error for create_directories.
Status make_parent(const PlannedWrite& w) {
  std::error_code ec;
  fs::create_directories(w.target.parent_path(), ec);
  if (ec) return fail("failed to create parent directory for {}: {}", w.relative, ec.message());
  return ok();
}

// Dereferences new_content without a null test: the checks refuse an add, modify or rename without
// it before a PlannedWrite is built.
Status write_planned(const PlannedWrite& w) {
  std::error_code ec;
  switch (w.change_type) {
    case CodePatchChangeType::kAdded:
    case CodePatchChangeType::kModified: {
      NUVRA_TRY(make_parent(w));
      if (auto s = storage::write_file_atomic(w.target, *w.new_content); !s) {
        return fail("failed to write patch file {}: {}", w.relative, s.error().text());
      }
      return ok();
    }
    case CodePatchChangeType::kDeleted:
      // fs::remove returns false with no error code when nothing was there, so both outcomes are
      // tested and the vanished file gets its own wording.
      if (!fs::remove(w.target, ec) || ec) {
        return fail("failed to delete patch file {}: {}", w.relative,
                    ec ? ec.message() : std::string("file vanished"));
      }
      return ok();
    case CodePatchChangeType::kRenamed: {
      NUVRA_TRY(make_parent(w));
      // The new file is written before the old one is removed, so a failure between the two steps
      // leaves both files rather than neither.
      if (auto s = storage::write_file_atomic(w.target, *w.new_content); !s) {
        return fail("failed to write renamed file {}: {}", w.relative, s.error().text());
      }
      if (!fs::remove(w.previous_target, ec) || ec) {
        return fail("failed to remove previous file for {}: {}", w.relative,
                    ec ? ec.message() : std::string("file vanished"));
      }
      return ok();
    }
  }
  return ok();
}

}  // namespace

// Works on text alone and never touches the disk. Both slashes count as separators on every
// platform, so "./src//a.txt" and "src\a.txt" both become the parts src and a.txt.
std::variant<fs::path, std::string> normalize_patch_path(std::string_view text) {
  const std::string_view trimmed = nuvra::trim(text);
  if (trimmed.empty()) return std::string("invalid_path");
  // Must come before the split: a leading separator would only yield an empty part there, which is
  // skipped, and "/etc/passwd" would pass as the relative path etc/passwd.
  if (trimmed.front() == '/' || trimmed.front() == '\\' || has_drive_prefix(trimmed)) {
    return std::string("path_outside_workspace");
  }
  fs::path relative;
  std::size_t start = 0;
  // Running i up to and including size() makes the end of the text act as a separator. For
  // "src/a", i = 3 yields "src" and sets start to 4, then i = 5 yields "a".
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == '/' || trimmed[i] == '\\') {
      std::string_view part = trimmed.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      // Refused wherever it stands, even if the path would stay inside: "src/../a.txt" is not
      // folded to "a.txt".
      if (part == "..") return std::string("path_outside_workspace");
      relative /= std::string(part);
    }
  }
  // Input such as "." or "./" has no named part and would otherwise resolve to the root itself.
  if (relative.empty()) return std::string("invalid_path");
  return relative;
}

// Uses "/" whatever the platform's own separator is, so reported paths look the same everywhere.
std::string patch_display_path(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    if (!out.empty()) out += '/';
    out += part.string();
  }
  return out;
}

// The root must already be canonical, because it is compared with a canonical path below;
// apply_code_patch sees to that.
std::variant<PatchPath, PatchPathRefusal> resolve_patch_target(const fs::path& root,
                                                               std::string_view text) {
  auto normalized = normalize_patch_path(text);
  if (auto* code = std::get_if<std::string>(&normalized)) {
    return PatchPathRefusal{std::move(*code), std::nullopt};
  }
  const fs::path& relative_path = std::get<fs::path>(normalized);
  std::string relative = patch_display_path(relative_path);
  fs::path target = root / relative_path;
  // The nearest existing ancestor, links followed, must stay under the root: a link inside
  // the root can point anywhere.
  std::error_code ec;
  // Climbs until something exists, since an added file may lie in folders not created yet. With
  // only the root present, new/deep/file.txt climbs through new/deep and new and stops at the
  // root. symlink_status does not follow links, so a dangling link also ends the climb.
  fs::path probe = target;
  while (true) {
    const auto st = fs::symlink_status(probe, ec);
    if (!ec && st.type() != fs::file_type::not_found) break;
    // Reached when the climb can go no higher; without it the loop would not end, as the parent of
    // a filesystem root is that root.
    if (!probe.has_relative_path() || probe == probe.parent_path()) {
      return PatchPathRefusal{"path_outside_workspace", relative};
    }
    probe = probe.parent_path();
  }
  // Follows the links that the climb did not: for escape/new.txt, with escape linking to a folder
  // elsewhere, the probe stops at escape and resolves outside the root. A dangling link makes
  // canonical fail and is refused as well.
  const fs::path resolved = fs::canonical(probe, ec);
  if (ec || !path_is_under(root, resolved)) {
    return PatchPathRefusal{"path_outside_workspace", relative};
  }
  // Hands back the unresolved target, so a link in the last position stays visible as a link to
  // the file checks that follow.
  return PatchPath{std::move(relative), std::move(target)};
}

std::optional<CodePatchFileValidation> require_new_content(const CodePatchFileOperation& op,
                                                           const std::string& path) {
  // Tests presence, not length: an empty string is valid new content and produces an empty file.
  if (op.new_content) return std::nullopt;
  return patch_issue(op, path, "missing_new_content", "Patch operation requires newContent.");
}

std::optional<CodePatchFileValidation> require_expected_content(const CodePatchFileOperation& op,
                                                                const std::string& path) {
  // An empty string counts as present here and later matches only an empty file.
  if (op.expected_content) return std::nullopt;
  return patch_issue(op, path, "missing_expected_content", "Patch operation requires expectedContent.");
}

std::optional<CodePatchFileValidation> require_contents(const CodePatchFileOperation& op,
                                                        const std::string& path) {
  if (auto missing = require_expected_content(op, path)) return missing;
  return require_new_content(op, path);
}

std::optional<CodePatchFileValidation> require_free_target(const CodePatchFileOperation& op,
                                                             const std::string& path,
                                                             const fs::path& target) {
  std::error_code ec;
  // Looks at the entry itself, so even a link whose destination does not exist blocks the target.
  const auto st = fs::symlink_status(target, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  return patch_issue(op, path, "file_exists", "Patch add target already exists.");
}

std::optional<CodePatchFileValidation> require_current_file(const CodePatchFileOperation& op,
                                                               const std::string& path,
                                                               const fs::path& target) {
  std::error_code ec;
  // A link is not the file it names: the write would land wherever it points.
  const auto st = fs::symlink_status(target, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return patch_issue(op, path, "file_missing", "Patch target file is missing.");
  }
  if (st.type() != fs::file_type::regular) {
    return patch_issue(op, path, "not_a_file", "Patch target is not a file.");
  }
  // Binary mode keeps line endings untranslated, so a file holding "\r\n" does not match an
  // expected "\n".
  std::ifstream in(target, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit, so it is caught here.
  if (!in.good() && !in.eof()) {
    return patch_issue(op, path, "read_failed", "Patch target could not be read as text.");
  }
  // Comes before the comparison, so a binary file is reported as unreadable and not as changed
  // content.
  if (!in.is_open() || !is_valid_utf8(content)) {
    return patch_issue(op, path, "read_failed", "Patch target could not be read as text.");
  }
  // Absent expected content counts as a mismatch, which matters for direct callers;
  // apply_code_patch has already refused that case under its own code.
  if (!op.expected_content || *op.expected_content != content) {
    return patch_issue(op, path, "expected_content_changed",
                   "Patch expectedContent does not match the current file content.");
  }
  return std::nullopt;
}

Result<CodePatchApplyResult> apply_code_patch(const CodePatchApplyRequest& request) {
  // Checked before the file system is consulted, so an unapproved request learns nothing about
  // whether its root exists.
  if (std::holds_alternative<CodeApprovalMissing>(request.approval)) {
    return answer(request,
                  CodePatchValidation{.status = "needsApproval",
                                      .approval_required = true,
                                      .reason_code = "approval_required",
                                      .summary = "Patch writes require Nuvra approval before "
                                                 "execution."});
  }
  std::error_code ec;
  // Resolves links in the root itself; otherwise a root reached through a link would not match the
  // resolved targets below it.
  const fs::path root = fs::canonical(request.workspace_root, ec);
  if (ec) {
    return answer(request, whole_patch_blocked("workspace_root_missing",
                                               "Patch workspace root is not usable."));
  }
  if (!fs::is_directory(root, ec)) {
    return answer(request, whole_patch_blocked("workspace_root_not_directory",
                                               "Patch workspace root is not usable."));
  }
  // Without this an empty patch would pass the blocked scan below and be reported as applied.
  if (request.files.empty()) {
    return answer(request,
                  whole_patch_blocked("no_files", "Patch contains no file operations."));
  }

  // One verdict per operation in request order, whereas plan receives only those that passed; the
  // two line up exactly when nothing was blocked.
  std::vector<CodePatchFileValidation> results;
  std::vector<PlannedWrite> plan;
  // Goes on after a refusal, so the answer covers every operation. Each check sees the disk as it
  // was before the patch: adding n.txt and modifying it in the same patch is refused with
  // file_missing.
  for (const CodePatchFileOperation& op : request.files) {
    // Called on the spot, so that a return inside ends the checks of this operation only and the
    // loop carries on.
    auto checked = [&]() -> std::variant<PlannedWrite, CodePatchFileValidation> {
      auto resolved = resolve_patch_target(root, op.path);
      if (auto* refusal = std::get_if<PatchPathRefusal>(&resolved)) {
        // A path that could not be normalised has no cleaned form to show, so its trimmed original
        // text is reported.
        return patch_issue(op, refusal->normalized.value_or(std::string(trim(op.path))),
                       refusal->code, kPathOutside);
      }
      auto& target = std::get<PatchPath>(resolved);
      const std::string& path = target.relative;
      fs::path previous_target;
      // Resolved whenever it is given, whatever the change type, so a bad previous path also
      // blocks a modify. The verdict still carries the new path.
      if (op.previous_path) {
        auto previous = resolve_patch_target(root, *op.previous_path);
        if (auto* refusal = std::get_if<PatchPathRefusal>(&previous)) {
          return patch_issue(op, path, refusal->code, kPreviousOutside);
        }
        previous_target = std::get<PatchPath>(previous).target;
      }
      std::optional<CodePatchFileValidation> failed;
      switch (op.change_type) {
        case CodePatchChangeType::kAdded:
          if ((failed = require_new_content(op, path))) return *failed;
          if ((failed = require_free_target(op, path, target.target))) return *failed;
          break;
        case CodePatchChangeType::kModified:
          if ((failed = require_contents(op, path))) return *failed;
          if ((failed = require_current_file(op, path, target.target))) return *failed;
          break;
        case CodePatchChangeType::kDeleted: {
          if ((failed = require_expected_content(op, path))) return *failed;
          if ((failed = require_current_file(op, path, target.target))) return *failed;
          // Looked at again after the read: what is deleted must still be a plain file.
          std::error_code st_ec;
          if (fs::symlink_status(target.target, st_ec).type() != fs::file_type::regular) {
            return patch_issue(op, path, "not_a_file", "Patch delete target is not a file.");
          }
          break;
        }
        case CodePatchChangeType::kRenamed:
          if ((failed = require_contents(op, path))) return *failed;
          // Has to precede the file check below, as previous_target is empty without a previous
          // path.
          if (!op.previous_path) {
            return patch_issue(op, path, "missing_previous_path", "Patch rename requires previousPath.");
          }
          // The expected content belongs to the old file, while the new path must be free;
          // renaming a file to its own path is therefore refused with file_exists.
          if ((failed = require_current_file(op, path, previous_target))) return *failed;
          if ((failed = require_free_target(op, path, target.target))) return *failed;
          break;
      }
      return PlannedWrite{.relative = path,
                          .target = target.target,
                          .previous_target = previous_target,
                          .change_type = op.change_type,
                          .new_content = op.new_content ? &*op.new_content : nullptr};
    }();
    if (auto* result = std::get_if<CodePatchFileValidation>(&checked)) {
      results.push_back(std::move(*result));
      continue;
    }
    auto& planned = std::get<PlannedWrite>(checked);
    results.push_back(CodePatchFileValidation{.path = planned.relative,
                                          .previous_path = op.previous_path,
                                          .change_type = op.change_type,
                                          .status = "valid",
                                          .reason_code = std::nullopt,
                                          .summary = std::string(kValidSummary)});
    plan.push_back(std::move(planned));
  }

  for (const CodePatchFileValidation& r : results) {
    if (r.status != "blocked") continue;
    // The first blocked operation supplies the reason code for the whole patch. It is always set,
    // because blocked verdicts come from patch_issue.
    CodePatchValidation v = whole_patch_blocked(*r.reason_code,
                                                "Patch failed workspace or content validation.");
    // r refers into results, so its code is copied out before this move, and the loop is left
    // right after it.
    v.files = std::move(results);
    return answer(request, std::move(v));
  }

  std::vector<std::string> changed;
  std::uint64_t byte_length = 0;
  for (const PlannedWrite& w : plan) {
    NUVRA_TRY(write_planned(w));
    // A computed figure, not the size of any diff text: a patch of just a.txt gives 5 + 24 here
    // plus the 60 characters of its summary, 89 in all.
    byte_length += w.relative.size() + 24;
    changed.push_back(w.relative);
  }
  for (const CodePatchFileValidation& r : results) byte_length += r.summary.size();
  // Taken before results is moved into the answer below. It also serves as line_count, so three
  // operations give 3 however long their contents are.
  const std::size_t count = results.size();
  CodeModeOutputRef diff{
      .id = "diff:" + request.patch_id,
      .kind = "reviewable_diff",
      .byte_length = byte_length,
      .line_count = std::max<std::uint64_t>(count, 1),
      .preview = fmt::format("Applied {} validated {}.", count, count == 1 ? "file" : "files"),
      .storage = "timeline_attachment"};
  CodePatchApplyResult result = answer(
      request, CodePatchValidation{.status = "allowed",
                                   .summary = "Patch is approved, workspace-bound, and ready to "
                                              "apply.",
                                   .files = std::move(results)});
  result.status = "applied";
  result.changed_files = std::move(changed);
  result.reviewable_diff_ref = std::move(diff);
  return result;
}

Status register_code_patch_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "code_mode_apply_patch", "code_mode_apply_patch",
      [](CodePatchApplyRequest request) -> Result<CodePatchApplyResult> {
        // Runs before the patch is examined, so a refusal here ends the command as an error and
        // not as a blocked result.
        NUVRA_TRY(storage::guard_read_only_write("code_mode.apply_patch"));
        return apply_code_patch(request);
      },
      invoke::json_arg<CodePatchApplyRequest>("input"));
}

}  // namespace nuvra::commands::code_mode
