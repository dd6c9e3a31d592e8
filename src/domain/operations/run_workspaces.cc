/*
 * Turns a run id into a view of its workspace and derives from that view what callers list,
 * restore or export. Stored rows come first and take their disk facts from measure_path; the
 * worktrees folder is scanned when the store has nothing for the request. The cleanup candidate is
 * computed from the view alone, while the restore descriptor also reads the manifest file inside
 * the workspace. Both exports start from that descriptor and write JSON into a folder named after
 * the run id and the generation time. No state is kept between calls, so disk facts are as old as
 * the view that carries them.
 */
#include "domain/operations/run_workspaces.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <boost/json.hpp>

#include "domain/operations/migration_report.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Read from the workspace folder by the restore descriptor and reused as the file name of the
// manifest export, so both sides change together.
constexpr std::string_view kManifestFile = "workspace.binding.json";

// is_directory follows symbolic links, so a link to a folder passes the first test and needs the
// second to be turned away. An entry whose type cannot be read counts as no folder.
bool is_real_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// Latest `lastModifiedAt` first, views without one last.
void sort_latest_first(std::vector<RunWorkspaceBindingView>& views) {
  // Views with equal times keep the order in which the scan found them.
  std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) {
    // Two views without a time compare as equal, which keeps the ordering valid for the sort.
    if (!a.last_modified_at || !b.last_modified_at)
      return a.last_modified_at.has_value() && !b.last_modified_at;
    // The times are compared as text, so this is a time order only while they share one format and
    // offset.
    return *a.last_modified_at > *b.last_modified_at;
  });
}

// `text` is the rendered pretty JSON: a record keeps its declared key order, a free value its
// keys sorted.
Status write_export_json(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // Folders that already exist are no error here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建 diagnostics export 目录失败: " + ec.message());
  // Mode "wb" empties an existing file, so a second export to the same path replaces the first.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return fail("写入 diagnostics export 失败: " + std::generic_category().message(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Taken before fclose, which may change errno.
  const int error = errno;
  // fclose writes out what is still buffered, so a full disk may show up only here; it also runs
  // after a short write, so the handle is released either way.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed)
    return fail("写入 diagnostics export 内容失败: " + std::generic_category().message(error));
  return ok();
}

// The size as the file system reports it, or 0 when the file cannot be examined; callers get no
// error.
std::uint64_t length_or_zero(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

// Copies the stored row and measures its path at the time of the call. A row whose folder has gone
// still gives a view, with exists false.
RunWorkspaceBindingView run_workspace_binding_view(
    const execution_ledger::RunWorkspaceBinding& row) {
  RunWorkspaceBindingView view;
  view.run_id = row.run_id;
  view.project_id = row.project_id;
  view.workspace_kind = row.workspace_kind;
  view.path = row.path;
  view.storage_mode = row.storage_mode;
  view.cleanup_policy = row.cleanup_policy;
  view.created_by = row.created_by;
  view.redaction = row.redaction;
  const PathFootprint footprint = measure_path(row.path);
  view.exists = footprint.exists;
  view.size_bytes = footprint.size_bytes;
  view.size_scan_truncated = footprint.size_scan_truncated;
  view.last_modified_at = footprint.last_modified_at;
  // An external reference that exists is shown as existing but neither restorable nor exportable.
  view.restorable = view.exists && row.storage_mode != RunWorkspaceStorageMode::kExternalReference;
  view.exportable = view.restorable;
  return view;
}

// Both paths must exist, because fs::canonical fails otherwise. It also resolves links, so a link
// under the root that leads elsewhere is rejected. The root itself passes.
Status validate_run_workspace_path(const fs::path& root, const fs::path& path) {
  // Checked on the path as given, since canonicalizing removes the ".." parts.
  for (const fs::path& part : path)
    if (part == "..") return fail("run workspace path must not contain parent traversal");
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("canonicalize workspace root failed: " + ec.message());
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("canonicalize workspace path failed: " + ec.message());
  auto r = canonical_root.begin();
  auto p = canonical.begin();
  // Compares whole components, not characters: with root /d/worktrees, the path
  // /d/worktrees-old/p/r fails at "worktrees-old", though a plain text prefix test would accept
  // it. The end test covers a path shorter than the root.
  for (; r != canonical_root.end(); ++r, ++p)
    if (p == canonical.end() || *p != *r)
      return fail("run workspace path must stay under Nuvra worktrees root");
  return ok();
}

// A folder worktrees/p1/r1 becomes project "p1" and run "r1". A root that is missing or cannot be
// opened gives an empty list, not an error.
std::vector<RunWorkspaceBindingView> scan_run_worktrees() {
  const fs::path root = storage_plane::data_dir() / "worktrees";
  std::vector<RunWorkspaceBindingView> out;
  std::error_code ec;
  fs::directory_iterator projects(root, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; projects != end; projects.increment(ec)) {
    if (ec) break;
    if (!is_real_folder(*projects)) continue;
    const std::string project = utf8_lossy(projects->path().filename().string());
    // Kept apart from the outer code so that one unreadable project folder does not end the walk
    // over the others.
    std::error_code run_ec;
    fs::directory_iterator runs(projects->path(), run_ec);
    if (run_ec) continue;
    for (; runs != end; runs.increment(run_ec)) {
      if (run_ec) break;
      if (!is_real_folder(*runs)) continue;
      if (!validate_run_workspace_path(root, runs->path())) continue;
      RunWorkspaceBindingView view;
      // The ids pass through utf8_lossy, while path keeps the folder's own name for later file
      // access.
      view.run_id = utf8_lossy(runs->path().filename().string());
      view.project_id = project;
      view.workspace_kind = RunWorkspaceKind::kRunWorktree;
      view.path = runs->path().string();
      view.storage_mode = RunWorkspaceStorageMode::kNuvraManaged;
      view.cleanup_policy = RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
      view.created_by = "nuvra_runtime_layer";
      view.redaction = RunWorkspaceRedaction::kMetadataOnly;
      const FolderSizeScan scan = scan_folder_size(runs->path());
      view.exists = true;
      view.size_bytes = scan.total;
      view.size_scan_truncated = scan.truncated;
      view.last_modified_at = path_modified_at_text(runs->path());
      // Same rule as in run_workspace_binding_view: the folder exists and its storage mode is not
      // an external reference.
      view.restorable = true;
      view.exportable = true;
      out.push_back(std::move(view));
    }
  }
  sort_latest_first(out);
  return out;
}

// Only labels the workspace; eligible stays false except in the branch for an existing managed
// one.
RunWorkspaceCleanupCandidate run_workspace_cleanup_candidate(const RunWorkspaceBindingView& view) {
  RunWorkspaceCleanupCandidate c;
  c.run_id = view.run_id;
  c.project_id = view.project_id;
  c.path = view.path;
  c.workspace_kind = view.workspace_kind;
  c.storage_mode = view.storage_mode;
  c.cleanup_policy = view.cleanup_policy;
  c.size_bytes = view.size_bytes;
  c.size_scan_truncated = view.size_scan_truncated;
  c.last_modified_at = view.last_modified_at;
  c.restorable = view.restorable;
  c.exportable = view.exportable;
  // Tested before existence, so a missing external reference is reported as "protected", not
  // "missing".
  if (view.cleanup_policy == RunWorkspaceCleanupPolicy::kKeep ||
      view.cleanup_policy == RunWorkspaceCleanupPolicy::kUserOwnedDoNotDelete ||
      view.storage_mode != RunWorkspaceStorageMode::kNuvraManaged) {
    c.risk = "protected";
    c.reason = "Storage mode or cleanup policy protects this workspace from cleanup.";
  } else if (view.exists) {
    c.eligible = true;
    c.risk = "low";
    c.reason = "Nuvra-managed workspace with cleanup policy marked reviewable by policy-only "
               "dry-run.";
  } else {
    c.risk = "missing";
    c.reason = "Workspace path is missing; dry-run will not propose deleting anything.";
  }
  return c;
}

RunWorkspaceRestoreDescriptor run_workspace_restore_descriptor(
    const RunWorkspaceBindingView& view) {
  RunWorkspaceRestoreDescriptor d;
  d.run_id = view.run_id;
  d.project_id = view.project_id;
  d.path = view.path;
  d.exists = view.exists;
  d.restorable = view.restorable;
  d.exportable = view.exportable;
  const fs::path manifest = fs::path(view.path) / kManifestFile;
  d.manifest_path = manifest.string();
  struct stat st {};
  // Tells only that something is at that path; the content may still be unreadable, which leaves
  // manifest_json absent.
  d.manifest_exists = ::stat(manifest.c_str(), &st) == 0;
  if (d.manifest_exists) {
    std::string text;
    if (std::FILE* file = std::fopen(manifest.c_str(), "rb")) {
      char buffer[8192];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
      // fread returns 0 both at the end of the file and on an error, so this must be asked before
      // the file is closed.
      const bool failed = std::ferror(file) != 0;
      std::fclose(file);
      // A partly read or wrongly encoded manifest is dropped without failing the descriptor.
      if (!failed && is_valid_utf8(text))
        if (auto parsed = json::parse(text)) d.manifest_json = std::move(*parsed);
    }
  }
  d.actions = {"copy_path", "copy_ids"};
  // An existing workspace offers four actions, a missing one three. The manifest export stays on
  // offer because it can be built from the binding.
  if (view.exists) d.actions.push_back("reveal_workspace");
  d.actions.push_back("export_manifest");
  d.redaction = view.redaction;
  return d;
}

// Works byte by byte, so a non-ASCII character becomes several "-". For example "--run/7 a--"
// turns into "--run-7-a--" and is then cut to "run-7-a".
std::string safe_path_segment(std::string_view text, std::string_view fallback) {
  std::string out;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(keep ? c : '-');
  }
  const auto first = out.find_first_not_of('-');
  // Covers empty input as well as text made up only of replaced characters.
  if (first == std::string::npos) return std::string(fallback);
  // Cutting comes before the dots test, so "-..-" is reduced to ".." and then caught.
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // A segment of dots alone would climb out of the export folder.
  if (out.find_first_not_of('.') == std::string::npos) return std::string(fallback);
  return out;
}

// Makes the folder as well as its name. The colons of a time become "-", so 10:20:30 is stored as
// 10-20-30.
Result<fs::path> run_workspace_export_dir(std::string_view run_id, std::string_view export_id) {
  const fs::path dir = storage_plane::observability_dir() / "diagnostics" /
                       "run-workspace-exports" / safe_path_segment(run_id, "run") /
                       safe_path_segment(export_id, "export");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建 run workspace diagnostics export 目录失败: " + ec.message());
  return dir;
}

Result<RunWorkspaceManifestExport> build_run_workspace_manifest_export(
    const RunWorkspaceBindingView& binding) {
  const RunWorkspaceRestoreDescriptor descriptor = run_workspace_restore_descriptor(binding);
  // One time serves as folder name, generatedAt in a built manifest and field of the result, so
  // the three agree.
  const std::string generated_at = format_rfc3339(now());
  bj::value manifest;
  // A manifest that holds JSON null still counts as found and is exported as null.
  if (descriptor.manifest_json) {
    manifest = *descriptor.manifest_json;
  } else {
    // Without a readable manifest, one is built around the view.
    manifest = bj::object{{"binding", to_json_value(binding)},
                          {"canonicalSource", "run_workspace_bindings"},
                          {"generatedAt", generated_at},
                          {"redaction", "metadata_only"},
                          {"schemaVersion", 1}};
  }
  NUVRA_TRY_LET(const fs::path dir, run_workspace_export_dir(binding.run_id, generated_at));
  const fs::path file = dir / kManifestFile;
  NUVRA_TRY(write_export_json(file, json::write(manifest, json::Style::kPretty)));
  RunWorkspaceManifestExport out;
  out.run_id = binding.run_id;
  out.generated_at = generated_at;
  out.export_path = file.string();
  // Measured after the write, so it is the length on disk.
  out.size_bytes = length_or_zero(file);
  out.redaction = "metadata_only_no_raw_payload";
  // Moved last, once the value has been written.
  out.manifest_json = std::move(manifest);
  return out;
}

Result<RunWorkspaceEvidenceBundle> build_run_workspace_evidence_bundle(
    const RunWorkspaceBindingView& binding) {
  RunWorkspaceEvidenceBundle bundle;
  // Candidate and descriptor come first because the summary below reads from both.
  bundle.cleanup_candidate = run_workspace_cleanup_candidate(binding);
  bundle.restore_descriptor = run_workspace_restore_descriptor(binding);
  bundle.generated_at = format_rfc3339(now());
  NUVRA_TRY_LET(const fs::path dir, run_workspace_export_dir(binding.run_id, bundle.generated_at));
  const fs::path file = dir / "bundle.json";
  bundle.run_id = binding.run_id;
  bundle.export_path = file.string();
  bundle.redaction = "binding_manifest_run_evidence_refs_only_raw_payloads_omitted";
  bundle.binding = binding;
  bundle.diagnostic_summary =
      bj::object{{"cleanupEligible", bundle.cleanup_candidate.eligible},
                 {"cleanupPolicy", to_json_value(binding.cleanup_policy)},
                 {"cleanupRisk", bundle.cleanup_candidate.risk},
                 {"manifestExists", bundle.restore_descriptor.manifest_exists},
                 {"source", "operations_run_workspace_diagnostics"},
                 {"storageMode", to_json_value(binding.storage_mode)},
                 {"workspaceExists", binding.exists}};
  // size_bytes is still 0 in this write. If the file comes to 2048 bytes, the second write records
  // 2048 and is itself 3 bytes longer.
  NUVRA_TRY(write_export_json(file, to_json_text(bundle, json::Style::kPretty)));
  // The size recorded is the first version's; the second differs only by its digits.
  bundle.size_bytes = length_or_zero(file);
  NUVRA_TRY(write_export_json(file, to_json_text(bundle, json::Style::kPretty)));
  return bundle;
}

Result<std::vector<RunWorkspaceBindingView>> list_run_workspace_bindings() {
  NUVRA_TRY_LET(auto rows, execution_ledger::query_run_workspace_bindings());
  // A single stored row is enough to leave the disk scan out, so the two sources are never mixed
  // in one list.
  if (rows.empty()) return scan_run_worktrees();
  std::vector<RunWorkspaceBindingView> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(run_workspace_binding_view(row));
  return out;
}

// Falls back to the disk whenever this id has no row, even if other runs are stored, so it can
// find a run the list leaves out.
Result<RunWorkspaceBindingView> resolve_run_workspace_binding(std::string_view run_id) {
  const std::string id(trim(run_id));
  if (id.empty()) return fail("run_id is required");
  NUVRA_TRY_LET(auto row, execution_ledger::load_run_workspace_binding(id));
  if (row) return run_workspace_binding_view(*row);
  // The scan is sorted, so when two projects hold a run folder of the same name, the one changed
  // last wins.
  for (RunWorkspaceBindingView& view : scan_run_worktrees())
    if (view.run_id == id) return std::move(view);
  return fail("run workspace binding not found: " + id);
}

// Protected and missing workspaces stay in the result, one candidate per listed view in the same
// order.
Result<std::vector<RunWorkspaceCleanupCandidate>> list_run_workspace_cleanup_candidates() {
  NUVRA_TRY_LET(auto views, list_run_workspace_bindings());
  std::vector<RunWorkspaceCleanupCandidate> out;
  for (const auto& view : views) out.push_back(run_workspace_cleanup_candidate(view));
  return out;
}

Result<RunWorkspaceManifestExport> export_run_workspace_manifest(std::string_view run_id) {
  NUVRA_TRY_LET(auto binding, resolve_run_workspace_binding(run_id));
  return build_run_workspace_manifest_export(binding);
}

Result<RunWorkspaceEvidenceBundle> export_run_workspace_evidence_bundle(std::string_view run_id) {
  NUVRA_TRY_LET(auto binding, resolve_run_workspace_binding(run_id));
  return build_run_workspace_evidence_bundle(binding);
}

Result<RunWorkspaceRestoreDescriptor> get_run_workspace_restore_descriptor(
    std::string_view run_id) {
  NUVRA_TRY_LET(auto binding, resolve_run_workspace_binding(run_id));
  return run_workspace_restore_descriptor(binding);
}

}  // namespace nuvra::domain::operations
