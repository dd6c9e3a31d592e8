// The app capsule records as stored and handed around: the manifest, the delivery records
// beside it, the runtime detection kept in the manifest's metadata, and the pretty writer of
// the two capsule files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

// Starts out as "nothing found": all flags false, no names, no warnings. An unset framework and an
// empty one are different values, and the comparison below treats them so.
struct AppCapsuleProjectSignals {
  bool has_git = false;
  bool has_package_manifest = false;
  bool has_runtime_recipe = false;
  bool has_provider_config = false;
  bool has_local_preview = false;
  std::optional<std::string> framework;
  std::optional<std::string> package_manager;
  std::vector<std::string> warnings;
  friend bool operator==(const AppCapsuleProjectSignals&,
                         const AppCapsuleProjectSignals&) = default;
};
// Binds each member to its JSON key. The quoted keys are what stored files hold, so a member can
// be renamed freely, while a changed key no longer matches files already written. A member without
// a line here is not stored.
NUVRA_RECORD(AppCapsuleProjectSignals, "AppCapsuleProjectSignals", field("hasGit", &T::has_git),
             field("hasPackageManifest", &T::has_package_manifest),
             field("hasRuntimeRecipe", &T::has_runtime_recipe),
             field("hasProviderConfig", &T::has_provider_config),
             field("hasLocalPreview", &T::has_local_preview), field("framework", &T::framework),
             field("packageManager", &T::package_manager), field("warnings", &T::warnings))

struct AppCapsuleServiceRequirement {
  std::string service_id;
  std::string label;
  // The one flag here that starts true: a requirement counts as required but not yet configured
  // until someone says otherwise.
  bool required = true;
  bool configured = false;
  friend bool operator==(const AppCapsuleServiceRequirement&,
                         const AppCapsuleServiceRequirement&) = default;
};
NUVRA_RECORD(AppCapsuleServiceRequirement, "AppCapsuleServiceRequirement",
             field("serviceId", &T::service_id), field("label", &T::label),
             field("required", &T::required), field("configured", &T::configured))

struct AppCapsuleReadiness {
  // The flags are independent: nothing in this type derives one from another, so code that changes
  // one has to bring the others up to date itself.
  bool source_detected = false;
  bool preview_ready = false;
  bool manifest_ready = false;
  bool local_preview_ready = false;
  bool provider_ready = false;
  friend bool operator==(const AppCapsuleReadiness&, const AppCapsuleReadiness&) = default;
};
NUVRA_RECORD(AppCapsuleReadiness, "AppCapsuleReadiness",
             field("sourceDetected", &T::source_detected), field("previewReady", &T::preview_ready),
             field("manifestReady", &T::manifest_ready),
             field("localPreviewReady", &T::local_preview_ready),
             field("providerReady", &T::provider_ready))

struct AppCapsuleManifest {
  std::int64_t schema_version = 1;
  std::string capsule_id;
  std::string workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_workspace_mode;
  std::optional<std::string> capsule_project_route;
  std::optional<std::string> source_ownership;
  AppCapsuleProjectSignals project_signals;
  std::string title;
  std::string capsule_kind;
  std::string status;
  std::string source_kind;
  std::optional<std::string> source_artifact_id;
  // May name a file or a folder; the Railway publish takes both and packs the folder around a
  // file. It can also be unset, in which case a publish that needs the source has nothing to pack.
  std::optional<std::string> source_path;
  std::optional<std::string> source_html_path;
  std::optional<std::string> local_preview_path;
  std::vector<AppCapsuleServiceRequirement> service_requirements;
  std::vector<std::string> recommended_targets;
  std::vector<std::string> recommended_execution_targets;
  AppCapsuleReadiness readiness;
  boost::json::value provenance_json;
  // Free JSON of any kind. Only when it is an object can it hold a "runtimeDetection"; with null,
  // an array or text here the lookup finds none. The keys "projectId" and "serviceName" read by a
  // Railway publish come from its input's metadata, not from this one.
  boost::json::value metadata_json;
  std::string manifest_path;
  std::string created_at;
  std::string updated_at;
  // Not stored: set by the read of a manifest whose stored runtime detection names a key twice,
  // which the free metadata keeps with its last value but the detection's record refuses.
  bool runtime_detection_unreadable = false;
};
// The flag runtime_detection_unreadable is left out on purpose of storage: it describes the text
// that was read, not the capsule. Four members carry the defaulted() mark, from
// projectWorkspaceMode to projectSignals; keep it when moving these lines.
NUVRA_RECORD(AppCapsuleManifest, "AppCapsuleManifest", field("schemaVersion", &T::schema_version),
             field("capsuleId", &T::capsule_id), field("workspaceId", &T::workspace_id),
             field("projectId", &T::project_id),
             field("projectWorkspaceMode", &T::project_workspace_mode).defaulted(),
             field("capsuleProjectRoute", &T::capsule_project_route).defaulted(),
             field("sourceOwnership", &T::source_ownership).defaulted(),
             field("projectSignals", &T::project_signals).defaulted(), field("title", &T::title),
             field("capsuleKind", &T::capsule_kind), field("status", &T::status),
             field("sourceKind", &T::source_kind),
             field("sourceArtifactId", &T::source_artifact_id),
             field("sourcePath", &T::source_path), field("sourceHtmlPath", &T::source_html_path),
             field("localPreviewPath", &T::local_preview_path),
             field("serviceRequirements", &T::service_requirements),
             field("recommendedTargets", &T::recommended_targets),
             field("recommendedExecutionTargets", &T::recommended_execution_targets),
             field("readiness", &T::readiness), field("provenanceJson", &T::provenance_json),
             field("metadataJson", &T::metadata_json), field("manifestPath", &T::manifest_path),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct DeliveryRecord {
  std::string delivery_id;
  std::string capsule_id;
  // Tells whose target repository_ref describes; the records of a Railway publish carry "railway"
  // here.
  std::string provider_id;
  std::string execution_target;
  std::string capability_id;
  std::string source_kind;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_package_id;
  // Free JSON whose shape depends on the provider. For Railway it holds "projectId",
  // "environmentId" and "serviceId", which a later publish uses to reach the same target again,
  // and "dryRun": true marks an entry that is not reused. Losing these ids would make the next
  // publish create a new project.
  std::optional<boost::json::value> repository_ref;
  std::optional<std::string> url;
  std::optional<std::string> local_preview_path;
  std::string status;
  std::int64_t version = 1;
  std::optional<std::string> provenance_ref;
  std::optional<std::string> workflow_run_id;
  bool revoke_supported = false;
  std::string created_at;
  std::string updated_at;
};
// repositoryRef is bound like the other members although its content is free JSON, so keys inside
// it are not checked by this record; a provider that reads them has to cope with a missing one.
NUVRA_RECORD(DeliveryRecord, "DeliveryRecord", field("deliveryId", &T::delivery_id),
             field("capsuleId", &T::capsule_id), field("providerId", &T::provider_id),
             field("executionTarget", &T::execution_target),
             field("capabilityId", &T::capability_id), field("sourceKind", &T::source_kind),
             field("sourceArtifactId", &T::source_artifact_id),
             field("sourcePackageId", &T::source_package_id),
             field("repositoryRef", &T::repository_ref), field("url", &T::url),
             field("localPreviewPath", &T::local_preview_path), field("status", &T::status),
             field("version", &T::version), field("provenanceRef", &T::provenance_ref),
             field("workflowRunId", &T::workflow_run_id),
             field("revokeSupported", &T::revoke_supported), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

struct AppCapsuleRuntimeRecipe {
  std::string recipe_id;
  std::string label;
  std::string source_kind;
  std::string language;
  // The optional members keep "not known" apart from an empty text: a recipe with no build command
  // and one with "" compare as different.
  std::optional<std::string> framework;
  std::optional<std::string> package_manager;
  std::optional<std::string> build_command;
  std::optional<std::string> start_command;
  std::optional<std::string> output_dir;
  // Compared exactly by the operator below, so two recipes whose values differ in the last bit are
  // unequal, and a NaN makes a recipe unequal even to itself.
  double confidence = 0;
  std::string local_execution_policy;
  bool requires_terminal = false;
  bool requires_provider_account = false;
  std::vector<std::string> detection_reasons;
  friend bool operator==(const AppCapsuleRuntimeRecipe&, const AppCapsuleRuntimeRecipe&) = default;
};
NUVRA_RECORD(AppCapsuleRuntimeRecipe, "AppCapsuleRuntimeRecipe", field("recipeId", &T::recipe_id),
             field("label", &T::label), field("sourceKind", &T::source_kind),
             field("language", &T::language), field("framework", &T::framework),
             field("packageManager", &T::package_manager), field("buildCommand", &T::build_command),
             field("startCommand", &T::start_command), field("outputDir", &T::output_dir),
             field("confidence", &T::confidence),
             field("localExecutionPolicy", &T::local_execution_policy),
             field("requiresTerminal", &T::requires_terminal),
             field("requiresProviderAccount", &T::requires_provider_account),
             field("detectionReasons", &T::detection_reasons))

struct AppCapsuleExecutionTargetPlan {
  std::string target;
  std::string label;
  // A plain number with no check on its range. Plans start at 1, so entries that must be ranked
  // need their own values.
  std::int64_t priority = 1;
  bool requires_credential = false;
  bool requires_local_command = false;
  bool uses_browser = false;
  std::string reason;
  friend bool operator==(const AppCapsuleExecutionTargetPlan&,
                         const AppCapsuleExecutionTargetPlan&) = default;
};
NUVRA_RECORD(AppCapsuleExecutionTargetPlan, "AppCapsuleExecutionTargetPlan",
             field("target", &T::target), field("label", &T::label),
             field("priority", &T::priority), field("requiresCredential", &T::requires_credential),
             field("requiresLocalCommand", &T::requires_local_command),
             field("usesBrowser", &T::uses_browser), field("reason", &T::reason))

struct AppCapsuleRuntimeDetection {
  // The recipe has a source kind of its own, and nothing in this type keeps the two equal; whoever
  // fills in a detection sets both.
  std::string source_kind;
  AppCapsuleRuntimeRecipe recipe;
  // Held beside execution_plan, whose entries name their targets as well. The two lists are stored
  // separately, so a change to one has to be carried over to the other by hand.
  std::vector<std::string> recommended_execution_targets;
  std::vector<AppCapsuleExecutionTargetPlan> execution_plan;
  std::vector<std::string> warnings;
  // Defaulted, so it rests on the comparisons of the recipe and of the plan entries; if one of
  // those lost its operator, this one would be deleted. The order of lists counts.
  friend bool operator==(const AppCapsuleRuntimeDetection&,
                         const AppCapsuleRuntimeDetection&) = default;
};
// Also the shape that the manifest's "runtimeDetection" must fit: text that this record refuses is
// answered as no detection, not as an error.
NUVRA_RECORD(AppCapsuleRuntimeDetection, "AppCapsuleRuntimeDetection",
             field("sourceKind", &T::source_kind), field("recipe", &T::recipe),
             field("recommendedExecutionTargets", &T::recommended_execution_targets),
             field("executionPlan", &T::execution_plan), field("warnings", &T::warnings))

struct AppCapsuleProviderOption {
  // The values here are plain text, not enumerations, so a misspelt availability or mode compiles
  // and is stored as it stands.
  std::string provider_id;
  std::string label;
  std::string availability;
  std::string publish_mode;
  std::vector<std::string> supported_source_kinds;
};
NUVRA_RECORD(AppCapsuleProviderOption, "AppCapsuleProviderOption",
             field("providerId", &T::provider_id), field("label", &T::label),
             field("availability", &T::availability), field("publishMode", &T::publish_mode),
             field("supportedSourceKinds", &T::supported_source_kinds))

// A manifest paired with its delivery records, as the commands answer one capsule.
struct AppCapsuleRecord {
  // The two halves live in separate files and are written by separate calls; there is no writer
  // for the pair.
  AppCapsuleManifest manifest;
  std::vector<DeliveryRecord> delivery_records;
};
NUVRA_RECORD(AppCapsuleRecord, "AppCapsuleRecord", field("manifest", &T::manifest),
             field("deliveryRecords", &T::delivery_records))

// Pretty text (two spaces) written through a temporary file renamed over the old one, so a
// killed write never leaves a cut-off manifest or record list behind.
Status write_json_file_pretty(const std::filesystem::path& path, const AppCapsuleManifest& record);
// Replaces the whole file, so pass the complete list and not just the new record. It is separate
// from the manifest's write: a stop between the two leaves one file new and the other old.
Status write_json_file_pretty(const std::filesystem::path& path,
                              const std::vector<DeliveryRecord>& records);

// "read {path} failed: {system text}" (a missing file too) / "parse {path} failed: …".
Result<AppCapsuleManifest> read_app_capsule_json_document(const std::filesystem::path& path);

// The capsule folder's "delivery-records.json"; no file is no records.
Result<std::vector<DeliveryRecord>> read_delivery_records(const std::filesystem::path& folder);

// The runtime detection stored under "runtimeDetection" in an object "metadataJson".
std::optional<AppCapsuleRuntimeDetection> stored_runtime_detection(
    const AppCapsuleManifest& manifest);

}  // namespace nuvra::domain::app_capsules
