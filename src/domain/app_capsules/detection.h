// What a capsule's source is: the one-level scan of its folder, the identifier rules and
// normalizers of the manifest fields, the project route, and the runtime recipe catalog with
// its execution plans. Only the scan touches the disk, and it only reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/app_capsules/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

struct AppCapsuleRuntimeDetectInput {
  std::optional<std::string> source_path;
  std::optional<std::string> source_html;
  std::optional<std::string> content_kind;
};
NUVRA_RECORD(AppCapsuleRuntimeDetectInput, "AppCapsuleRuntimeDetectInput",
             field("sourcePath", &T::source_path), field("sourceHtml", &T::source_html),
             field("contentKind", &T::content_kind))

struct AppCapsuleSourceScan {
  std::vector<std::string> scripts;
  std::vector<std::string> dependencies;
  std::optional<std::string> package_manager;
  bool has_package_json = false;
  bool has_next_config = false;
  bool has_vite_config = false;
  bool has_astro_config = false;
  bool has_pyproject = false;
  bool has_requirements = false;
  bool has_go_mod = false;
  bool has_dockerfile = false;
  bool has_index_html = false;
  bool has_build_output = false;
};

// The folder a chosen path stands for: a folder itself, an existing file's parent, a missing
// name with a dot its parent, any other missing path itself.
std::optional<std::filesystem::path> resolve_source_directory(
    const std::optional<std::string>& path);
// The manifest's "sourcePath" as a folder; a missing path is kept whatever its name.
std::optional<std::filesystem::path> capsule_source_directory(const AppCapsuleManifest& manifest);
bool any_file_exists(const std::filesystem::path& folder, std::string_view a, std::string_view b,
                     std::string_view c);
AppCapsuleSourceScan scan_app_capsule_source(const std::optional<std::string>& path);
AppCapsuleProjectSignals code_project_signals(const std::optional<std::string>& source_path,
                                              const AppCapsuleSourceScan& scan,
                                              const AppCapsuleRuntimeDetection& detection,
                                              std::string_view route, bool has_local_preview);

// Trimmed; "{name} is required", "{name} is too long" (over 160 bytes), "{name} contains
// unsupported characters" (anything but ASCII letters, digits, "-", ".", ":", "_").
Result<std::string> validate_app_capsule_identifier(std::string_view value, std::string_view name);
// Absent or blank is "local".
Result<std::string> normalize_app_capsule_workspace_id(const std::optional<std::string>& value);
std::optional<std::string> normalize_project_workspace_mode(
    const std::optional<std::string>& value);
std::string normalize_app_capsule_kind(const std::optional<std::string>& value);
std::string app_capsule_project_route(const std::optional<std::string>& workspace_mode,
                                      std::string_view source_kind,
                                      const AppCapsuleSourceScan& scan);
std::string app_capsule_source_ownership(std::string_view route);
std::vector<AppCapsuleServiceRequirement> app_capsule_service_requirements(
    std::string_view capsule_kind);
std::string new_app_capsule_id();
std::string new_delivery_id();
boost::json::value default_app_capsule_provenance(const std::optional<std::string>& artifact_id);
bool has_dependency(const AppCapsuleSourceScan& scan, std::string_view name);
// "{pm} run {script}" when package.json has that script.
std::optional<std::string> package_script_command(const AppCapsuleSourceScan& scan,
                                                  std::string_view pm, std::string_view script);
AppCapsuleRuntimeDetection build_app_capsule_runtime_detection(
    const AppCapsuleRuntimeDetectInput& input, const AppCapsuleSourceScan& scan);
// The scan of the input's source, then the detection; nothing is stored.
AppCapsuleRuntimeDetection detect_app_capsule_runtime_recipe(
    const AppCapsuleRuntimeDetectInput& input);

struct AppCapsuleSourceDetection {
  std::string source_kind;
  double confidence = 0;
  std::string reason;
  bool local_preview_optional = false;
  std::vector<std::string> recommended_targets;
  std::vector<std::string> recommended_execution_targets;
};
NUVRA_RECORD(AppCapsuleSourceDetection, "AppCapsuleSourceDetection",
             field("sourceKind", &T::source_kind), field("confidence", &T::confidence),
             field("reason", &T::reason), field("localPreviewOptional", &T::local_preview_optional),
             field("recommendedTargets", &T::recommended_targets),
             field("recommendedExecutionTargets", &T::recommended_execution_targets))

// The source classification of a path, HTML text and content kind; reads no file.
AppCapsuleSourceDetection describe_project_source_preview(
    const std::optional<std::string>& source_path, const std::optional<std::string>& source_html,
    const std::optional<std::string>& content_kind);

// The built-in hosting providers a capsule can be published to.
struct PublishProvider {
  std::string provider_id;
  std::string label;
  std::string connector_id;
  std::string api_adapter_id;
  std::string cli_adapter_id;
  std::string browser_adapter_id;
  std::string auth_kind;
  std::string capability_id;
  std::string resource_kind;
  std::vector<std::string> supported_source_kinds;
};
std::vector<PublishProvider> publish_provider_registry();
// By provider, connector or adapter id, trimmed, case kept.
std::optional<PublishProvider> find_publish_provider(std::string_view id);
std::vector<AppCapsuleProviderOption> list_publish_provider_options();

}  // namespace nuvra::domain::app_capsules
