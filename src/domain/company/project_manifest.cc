// Project manifest inspection, writing and publication.
#include "domain/company/project_manifest.h"

#include <system_error>

#include "domain/company/default_workspace.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> trimmed_root(const Project& project) {
  if (!project.workspace_root) return std::nullopt;
  const std::string_view root = trim(*project.workspace_root);
  if (root.empty()) return std::nullopt;
  return std::string(root);
}

// The reason the file in the folder gives, before ownership is taken into account.
std::string inspect_manifest_file(const Project& project, const fs::path& manifest_path) {
  auto bytes = read_regular_file_capped(manifest_path);
  if (!bytes) {
    const std::string& code = bytes.error().text();
    if (code == "unsafe_path") return "unsafe_path";
    if (code == "too_large") return "malformed";
    return "io";
  }
  if (!*bytes) return "missing";
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return "malformed";
  const boost::json::object& doc = parsed->as_object();
  const boost::json::value* id = doc.if_contains("projectId");
  if (id == nullptr || !id->is_string()) return "malformed";
  if (id->as_string() != project.id) return "conflict";
  return "healthy";
}

ProjectManifestHealthEntry health_entry(const Project& project, const fs::path& manifest_path,
                                        std::string reason, RootVerdict verdict) {
  ProjectManifestHealthEntry entry;
  entry.project_id = project.id;
  entry.project_name = project.name;
  entry.manifest_path = manifest_path.string();
  entry.can_repair = verdict == RootVerdict::kOwnedAlone &&
                     (reason == "missing" || reason == "malformed" || reason == "io");
  entry.reason = std::move(reason);
  return entry;
}

// Keeps a copy of the damaged bytes; the manifest itself stays until the new one replaces it
// atomically, so a crash between the two steps never leaves the folder without a manifest.
Status set_aside(const fs::path& manifest_path, ProjectManifestHealthEntry& entry) {
  const fs::path aside = manifest_path.parent_path() /
                         (std::string(kPreviousManifestPrefix) + new_uuid_v4() + ".json");
  auto bytes = read_regular_file_capped(manifest_path);
  if (!bytes || !*bytes) return fail("io");
  if (!storage::write_file_atomic(aside, **bytes)) return fail("io");
  entry.backup_path = aside.string();
  return ok();
}

}  // namespace

boost::json::object build_project_manifest(const Project& project) {
  boost::json::object doc;
  // Inserted in ascending key order, the order the writer keeps.
  doc["companyId"] = project.company_id;
  doc["kind"] = "project";
  doc["name"] = project.name;
  doc["product"] = "Nuvra";
  doc["projectId"] = project.id;
  doc["schemaVersion"] = 1;
  doc["slug"] = project.slug;
  doc["storage_mode"] = project.workspace_mode == "external" ? "user_owned" : "nuvra_managed";
  doc["tenantId"] = project.tenant_id;
  doc["workspaceRoot"] = project.workspace_root ? boost::json::value(*project.workspace_root)
                                                : boost::json::value(nullptr);
  doc["workspace_mode"] = project.workspace_mode;
  return doc;
}

Result<std::string> serialize_manifest_pretty(const boost::json::value& value) {
  std::string text = json::write(value, json::Style::kPretty);
  if (text.size() <= kManifestByteCap) return text;
  text = json::write(value);
  if (text.size() <= kManifestByteCap) return text;
  return fail("too_large");
}

fs::path project_manifest_snapshot_path(std::string_view project_id) {
  return storage_plane::state_dir() / "project-manifests" / (std::string(project_id) + ".json");
}

Result<ManifestOutcome> write_project_manifest(const Project& project, RootVerdict verdict,
                                               ManifestPublicationReason reason) {
  const std::optional<std::string> root = trimmed_root(project);
  if (!root) return fail("unsafe_path");
  const fs::path manifest_path = fs::path(*root) / kManifestFileName;

  std::string file_reason = inspect_manifest_file(project, manifest_path);
  if (verdict != RootVerdict::kOwnedAlone &&
      (file_reason == "healthy" || file_reason == "missing" || file_reason == "malformed")) {
    file_reason = "ambiguous";
  }
  ManifestOutcome outcome;
  outcome.health = health_entry(project, manifest_path, file_reason, verdict);
  outcome.status = file_reason;
  outcome.publishable = file_reason == "healthy" || file_reason == "missing";
  outcome.details = boost::json::object();
  if (reason == kInspectOnly) return outcome;

  if (file_reason == "malformed" && reason == kPublishRepair) {
    NUVRA_TRY(set_aside(manifest_path, outcome.health));
  } else if (file_reason == "malformed") {
    // Never overwrite a file that cannot be shown to be ours.
    return fail("conflict");
  } else if (file_reason != "healthy" && file_reason != "missing") {
    return fail(file_reason);
  }

  // The project id names the kept copy's file; only a plain segment may do that.
  if (!is_valid_path_segment(project.id)) return fail("unsafe_path");
  NUVRA_TRY_LET(std::string text,
                serialize_manifest_pretty(boost::json::value(build_project_manifest(project))));
  // An unchanged manifest is not rewritten, so a consistent project causes no file write.
  auto same_content = [&](const fs::path& path) {
    auto current = read_regular_file_capped(path);
    return current && *current && **current == text;
  };
  if (!same_content(manifest_path) && !storage::write_file_atomic(manifest_path, text)) {
    return fail("io");
  }
  const fs::path snapshot = project_manifest_snapshot_path(project.id);
  if (!same_content(snapshot)) {
    std::error_code ec;
    fs::create_directories(snapshot.parent_path(), ec);
    if (ec || !storage::write_file_atomic(snapshot, text)) return fail("snapshot_pending");
  }

  outcome.status = "healthy";
  outcome.publishable = true;
  outcome.health.reason = "healthy";
  outcome.health.can_repair = false;
  return outcome;
}

Status publish_project_manifest(storage::Connection& connection, const Project& project,
                                bool managed_same_root, ManifestPublicationReason reason) {
  const std::optional<std::string> root = trimmed_root(project);
  if (!root) return ok();
  const fs::path root_path(*root);
  if (check_workspace_directory_safe(root_path, storage_plane::work_root())) {
    return fail("workspace_project_manifest_invalid");
  }
  NUVRA_TRY_LET(WorkspaceRootIndex index, build_workspace_root_index(connection));
  if (!workspace_root_owned_by(index, project.id, *root)) {
    return fail("workspace_project_duplicate_owners");
  }
  const bool pending_reason = reason == 1 || reason == 2;
  std::error_code ec;
  const bool exists = fs::is_directory(root_path, ec);
  if (!exists) {
    if (project.workspace_mode == "external" && pending_reason) return fail("publication_pending");
    NUVRA_TRY(storage::guard_read_only_write("opc.project.workspace_create"));
    fs::create_directories(root_path, ec);
    if (ec) return fail("Failed to create project workspace: {}", ec.message());
  }
  if (project.workspace_mode == "managed" && pending_reason) {
    NUVRA_TRY(ensure_default_project_folders(root_path));
  }
  // A managed project staying in its place may have an unreadable manifest replaced: the
  // folder is the system's, and the old file is kept aside.
  const ManifestPublicationReason write_reason =
      managed_same_root && project.workspace_mode == "managed" ? kPublishRepair : reason;
  // One lock for every publication of every process, so no two writers interleave their
  // inspection and replacement of a manifest or its kept copy.
  NUVRA_TRY_LET(storage::FileLock lock,
                storage::wait_lock_file(storage_plane::state_dir() / "project-manifests" /
                                        "projection.lock"));
  auto written = write_project_manifest(project, index.verdict(project.id, *root), write_reason);
  if (!written) return fail(written.error());
  return ok();
}

Status verify_project_workspace_claim(storage::Connection& connection, const Project& stored,
                                      const std::optional<std::string>& requested_root) {
  NUVRA_TRY_LET(WorkspaceRootIndex index, build_workspace_root_index(connection));
  std::vector<std::string> roots;
  const std::optional<std::string> current = trimmed_root(stored);
  if (current) roots.push_back(*current);
  if (requested_root && !is_blank(*requested_root)) {
    const std::string requested(trim(*requested_root));
    if (!current || requested != *current) roots.push_back(requested);
  }
  const fs::path work = storage_plane::work_root();
  for (const std::string& root : roots) {
    if (index.claimed_by_other(stored.id, root)) return fail("workspace_project_duplicate_owners");
    if (check_workspace_directory_safe(fs::path(root), work)) {
      return fail("workspace_project_manifest_invalid");
    }
    const std::string reason = inspect_manifest_file(stored, fs::path(root) / kManifestFileName);
    if (reason == "conflict") return fail("workspace_project_manifest_conflict");
    if (reason != "healthy" && reason != "missing" && reason != "recovered") {
      return fail("workspace_project_manifest_invalid");
    }
  }
  return ok();
}

}  // namespace nuvra::domain::company
