// The workflow template and work-pack registry documents and the hub install receipt: their
// records in key order, and the registry files under <data>/components.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct WorkflowTemplateRegistryRecord {
  std::string package_id;
  std::string version;
  std::string title;
  std::string publisher;
  std::string digest;
  std::string source;
  std::optional<std::string> source_ref;
  std::string trust;
  std::string status;
  std::string installed_at;
  std::string updated_at;
  std::string package_path;
  std::optional<std::string> instantiated_workflow_id;
  std::optional<std::string> last_error;
  std::optional<std::string> hub_release_id;
  friend bool operator==(const WorkflowTemplateRegistryRecord&,
                         const WorkflowTemplateRegistryRecord&) = default;
};
NUVRA_RECORD(WorkflowTemplateRegistryRecord, "WorkflowTemplateRegistryRecord",
             field("packageId", &T::package_id), field("version", &T::version),
             field("title", &T::title), field("publisher", &T::publisher),
             field("digest", &T::digest), field("source", &T::source),
             field("sourceRef", &T::source_ref), field("trust", &T::trust),
             field("status", &T::status), field("installedAt", &T::installed_at),
             field("updatedAt", &T::updated_at), field("packagePath", &T::package_path),
             field("instantiatedWorkflowId", &T::instantiated_workflow_id),
             field("lastError", &T::last_error), field("hubReleaseId", &T::hub_release_id))

// "records" may be left out (also of the array form); null is refused.
struct WorkflowTemplateRegistryFile {
  std::uint32_t schema_version = 1;
  std::vector<WorkflowTemplateRegistryRecord> records;
  friend bool operator==(const WorkflowTemplateRegistryFile&,
                         const WorkflowTemplateRegistryFile&) = default;
};
NUVRA_RECORD(WorkflowTemplateRegistryFile, "WorkflowTemplateRegistryFile",
             field("schemaVersion", &T::schema_version), field("records", &T::records).defaulted())

// Beside the template record: "manifestDigest" after "digest", and "updatedAt" optional after
// "packagePath"; the last four may be left out of the array form.
struct WorkPackPackageRegistryRecord {
  std::string package_id;
  std::string version;
  std::string title;
  std::string publisher;
  std::string digest;
  std::optional<std::string> manifest_digest;
  std::string source;
  std::optional<std::string> source_ref;
  std::string trust;
  std::string status;
  std::string installed_at;
  std::string package_path;
  std::optional<std::string> updated_at;
  std::optional<std::string> instantiated_workflow_id;
  std::optional<std::string> last_error;
  std::optional<std::string> hub_release_id;
  friend bool operator==(const WorkPackPackageRegistryRecord&,
                         const WorkPackPackageRegistryRecord&) = default;
};
NUVRA_RECORD(WorkPackPackageRegistryRecord, "WorkPackPackageRegistryRecord",
             field("packageId", &T::package_id), field("version", &T::version),
             field("title", &T::title), field("publisher", &T::publisher),
             field("digest", &T::digest), field("manifestDigest", &T::manifest_digest),
             field("source", &T::source), field("sourceRef", &T::source_ref),
             field("trust", &T::trust), field("status", &T::status),
             field("installedAt", &T::installed_at), field("packagePath", &T::package_path),
             field("updatedAt", &T::updated_at).defaulted(),
             field("instantiatedWorkflowId", &T::instantiated_workflow_id).defaulted(),
             field("lastError", &T::last_error).defaulted(),
             field("hubReleaseId", &T::hub_release_id).defaulted())

struct WorkPackPackageRegistryFile {
  std::uint32_t schema_version = 1;
  std::vector<WorkPackPackageRegistryRecord> records;
  friend bool operator==(const WorkPackPackageRegistryFile&,
                         const WorkPackPackageRegistryFile&) = default;
};
NUVRA_RECORD(WorkPackPackageRegistryFile, "WorkPackPackageRegistryFile",
             field("schemaVersion", &T::schema_version), field("records", &T::records).defaulted())

struct HubInstallReceipt {
  std::uint32_t schema_version = 1;
  std::string receipt_id;
  std::string item_id;
  std::string release_id;
  std::string package_id;
  std::string version;
  std::string digest;
  std::string trust;
  std::string source_ref;
  std::string created_at;
  std::string expires_at;
  friend bool operator==(const HubInstallReceipt&, const HubInstallReceipt&) = default;
};
NUVRA_RECORD(HubInstallReceipt, "HubInstallReceipt", field("schemaVersion", &T::schema_version),
             field("receiptId", &T::receipt_id), field("itemId", &T::item_id),
             field("releaseId", &T::release_id), field("packageId", &T::package_id),
             field("version", &T::version), field("digest", &T::digest), field("trust", &T::trust),
             field("sourceRef", &T::source_ref), field("createdAt", &T::created_at),
             field("expiresAt", &T::expires_at))

// <data>/components/workflows/templates, its "registry.json", and the package file path a
// record names relative to it: "packages/<id>/<version>/package.json".
std::filesystem::path workflow_templates_dir();
std::filesystem::path workflow_template_registry_file();
std::string workflow_template_package_path(std::string_view package_id, std::string_view version);
// <data>/components/work-packs/registry.json.
std::filesystem::path work_pack_registry_file();

// A missing file reads as the empty registry of schema version 1. Errors name the file.
Result<WorkflowTemplateRegistryFile> load_workflow_template_registry();
// Written indented through a temporary file beside it, which then replaces the file.
Status save_workflow_template_registry(const WorkflowTemplateRegistryFile& registry);
// The bytes written and flushed to a temporary file beside `target` named for this write alone,
// then renamed over `target`.
Status write_workflow_template_file_atomic(const std::filesystem::path& target,
                                           std::string_view bytes);
Result<WorkPackPackageRegistryFile> load_work_pack_registry();

// The last instantiation error as stored: its first 500 characters.
std::string clip_template_last_error(std::string_view error);

}  // namespace nuvra::domain::workflow
