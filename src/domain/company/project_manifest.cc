// Project manifest inspection, writing and publication.
#include "domain/company/project_manifest.h"

#include <system_error>

#include "domain/company/default_workspace.h"
#include "domain/company/manifest_protocol.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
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

// What a damaged or foreign file in a folder the project is about to claim means.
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

// The error a publication's state code becomes, by mode.
std::string manifest_error_code(ManifestPublicationReason reason, const std::string& code) {
  if (reason == 1 || reason == 2) return code;
  if (reason == 4) return "project_manifest_repair_" + code;
  if (code == "io") return "project_manifest_reconciliation_required";
  if (code == "ambiguous") return "workspace_project_duplicate_owners";
  if (code == "conflict") return "workspace_project_manifest_conflict";
  return "workspace_project_manifest_invalid";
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

fs::path project_manifest_publication_root() {
  return storage_plane::state_dir() / "project-manifests";
}

ManifestContext project_manifest_context(const Project& project, WorkspaceRootOwner proof) {
  ManifestContext context;
  context.workspace = fs::path(trimmed_root(project).value_or(std::string()));
  context.managed_dir = default_project_workspace_dir(project.slug);
  context.recovery_root = project_manifest_publication_root();
  context.manifest = build_project_manifest(project);
  context.duplicate_owners = proof != WorkspaceRootOwner::kRegisteredOwner;
  context.read_only = storage::system_mode_is_read_only();
  return context;
}

void add_git_exclude_entry(const fs::path& folder, std::string_view file_name,
                           std::string_view comment) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return;
  fs::path repository = canonical;
  while (true) {
    const fs::file_status git = fs::status(repository / ".git", ec);
    if (fs::is_directory(git)) break;
    // A work-tree or submodule link file: its exclude file lives elsewhere.
    if (fs::exists(git)) return;
    if (!repository.has_relative_path()) return;
    repository = repository.parent_path();
  }
  std::string entry = "/";
  for (const fs::path& part : canonical.lexically_relative(repository)) {
    if (part == ".") continue;
    entry += part.string() + "/";
  }
  entry += file_name;
  const fs::path exclude = repository / ".git" / "info" / "exclude";
  std::string text;
  if (auto bytes = read_regular_file_capped(exclude); bytes && *bytes) text = std::move(**bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (trim(rest.substr(0, end)) == entry) return;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  fs::create_directories(exclude.parent_path(), ec);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += fmt::format("# {}\n{}\n", comment, entry);
  if (Status written = storage::write_file_atomic(exclude, text); !written) {
    log::log(log::Level::kWarn, "nuvra::domain::opc::project_manifest",
             "[ProjectManifest] git exclude skipped: {}", written.error());
  }
}

Result<ManifestOutcome> write_project_manifest(const Project& project, WorkspaceRootOwner proof,
                                               ManifestPublicationReason reason) {
  if (!trimmed_root(project)) return fail("workspace_project_manifest_invalid");
  const ManifestContext context = project_manifest_context(project, proof);
  ManifestOutcome outcome;
  outcome.details = boost::json::object();
  if (reason == kInspectOnly) {
    outcome.health = inspect_project_manifest(context);
  } else {
    if (reason > 4) return fail("workspace_project_manifest_invalid");
    auto published = publish_project_manifest(context, static_cast<ManifestMode>(reason));
    if (!published) return fail(manifest_error_code(reason, published.error().text()));
    outcome.health = std::move(*published);
  }
  outcome.status = outcome.health.reason;
  outcome.publishable = outcome.status == "healthy" || outcome.status == "recovered";
  // A manifest in a user's repository stays out of its changes.
  if (reason <= kPublishPendingRepair && project.workspace_mode == "external" &&
      !context.read_only) {
    add_git_exclude_entry(context.workspace, kManifestFileName, "Nuvra project manifest");
  }
  return outcome;
}

Status publish_project_workspace(storage::Connection& connection, const Project& project,
                                 bool owner_claim_allowed, ManifestPublicationReason reason) {
  const std::optional<std::string> root = trimmed_root(project);
  if (!root) return ok();
  const fs::path root_path(*root);
  if (check_workspace_directory_safe(root_path, storage_plane::work_root())) {
    return fail("workspace_project_manifest_invalid");
  }
  NUVRA_TRY_LET(WorkspaceOwnershipIndex index, build_workspace_ownership_index(connection));
  const WorkspaceRootOwner owner = classify_workspace_root_owner(index, project.id, root_path);
  if (owner == WorkspaceRootOwner::kDuplicateOwners) {
    return fail("workspace_project_duplicate_owners");
  }
  const bool pending_reason = reason == 1 || reason == 2;
  std::error_code ec;
  const fs::file_status status = fs::status(root_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  if (!fs::exists(status)) {
    // Missing: external folders are the user's to make; modes 3 and above leave it alone.
    if (reason >= 3 || (project.workspace_mode == "external" && reason == 0)) return ok();
    if (project.workspace_mode == "external") return fail("publication_pending");
    if (owner != WorkspaceRootOwner::kRegisteredOwner) {
      return fail("workspace_project_duplicate_owners");
    }
    NUVRA_TRY(storage::guard_read_only_write("opc.project.workspace_create"));
    fs::create_directories(root_path, ec);
    if (ec) return fail(ec.message());
  }
  if (project.workspace_mode == "managed" && pending_reason) {
    NUVRA_TRY(ensure_default_project_folders(root_path));
  }
  // The index's classification is the proof; the caller's flag allows the repair below.
  const WorkspaceRootOwner proof = owner;
  // A pending publication that stays in its managed place may repair an unreadable manifest:
  // the folder is the system's, and the damaged bytes are quarantined first.
  const ManifestPublicationReason write_reason =
      owner_claim_allowed && project.workspace_mode == "managed" && reason == kPublishPending
          ? kPublishPendingRepair
          : reason;
  auto written = write_project_manifest(project, proof, write_reason);
  if (!written) return fail(written.error());
  return ok();
}

Status verify_project_workspace_roots(storage::Connection& connection, const Project& stored,
                                     const std::optional<std::string>& requested_root) {
  NUVRA_TRY_LET(WorkspaceOwnershipIndex index, build_workspace_ownership_index(connection));
  std::vector<std::string> roots;
  const std::optional<std::string> current = trimmed_root(stored);
  if (current) roots.push_back(*current);
  if (requested_root && !is_blank(*requested_root)) {
    const std::string requested(trim(*requested_root));
    if (!current || requested != *current) roots.push_back(requested);
  }
  const fs::path work = storage_plane::work_root();
  for (const std::string& root : roots) {
    if (!may_claim_workspace_root(index, stored.id, fs::path(root))) {
      return fail("workspace_project_duplicate_owners");
    }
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
