// App capsule project binding: an existing capsule attached to a project by moving its folder
// into the project's capsule area ("<project root>/Artifacts/app-capsules/<capsule id>") and
// re-deriving what depends on the project. The capsule store itself (its records, loader,
// classifiers and writers) is reached through a port; this build has none, so binding refuses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::execution {

struct AppCapsuleDeliveryRecord {
  std::optional<std::string> local_path;
  std::optional<std::string> preview_path;
  boost::json::value rest;
};

// The members of a capsule record the binding reads and writes.
struct AppCapsuleRecord {
  std::string capsule_id;
  std::optional<std::string> project_id;
  std::string source_ownership;  // "external" or "managed"
  std::optional<std::string> capsule_template;
  boost::json::value project_signals;
  std::string capsule_kind;
  std::string project_workspace_mode;  // "user_codebase" or "nuvra_managed"
  boost::json::value readiness;
  std::string updated_at;
  std::string manifest_path;
  std::optional<std::string> html_source_path;
  std::optional<std::string> local_preview_path;
  std::vector<AppCapsuleDeliveryRecord> delivery_records;
};

class AppCapsuleStore {
 public:
  virtual ~AppCapsuleStore() = default;
  virtual Result<AppCapsuleRecord> load_app_capsule(std::string_view workspace_id,
                                                    std::string_view capsule_id) = 0;
  virtual boost::json::value detect_project_signals(const AppCapsuleRecord& capsule) = 0;
  virtual boost::json::value plan_static_preview(const AppCapsuleRecord& capsule) = 0;
  virtual std::string classify_kind(std::string_view ownership,
                                    const std::optional<std::string>& capsule_template,
                                    const boost::json::value& signals) = 0;
  virtual boost::json::value compute_readiness(const AppCapsuleRecord& capsule,
                                               const boost::json::value& preview_plan) = 0;
  virtual Status write_manifest(const std::filesystem::path& path,
                                const AppCapsuleRecord& capsule) = 0;
  virtual Status write_delivery_records(const std::filesystem::path& path,
                                        const std::vector<AppCapsuleDeliveryRecord>& records) = 0;
  // The root folder of a project, or of the default project.
  virtual Result<std::filesystem::path> resolve_project_root(
      const std::optional<std::string>& project_id) = 0;
};

// The store of a build without app capsules: every capsule read is refused.
AppCapsuleStore& unavailable_app_capsule_store();

struct AppCapsuleBindProjectInput {
  std::string capsule_id;
  std::optional<std::string> project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> source_ownership;
};
NUVRA_RECORD(AppCapsuleBindProjectInput, "AppCapsuleBindProjectInput",
             field("capsuleId", &T::capsule_id), field("projectId", &T::project_id),
             field("workspaceId", &T::workspace_id), field("sourceOwnership", &T::source_ownership))

// 1 to 160 characters of ASCII letters, digits, "-", ".", ":" and "_" after trimming:
// "{field} is required", "{field} is too long", "{field} contains unsupported characters".
Result<std::string> check_app_capsule_identifier(std::string_view field, std::string_view value);

Result<std::filesystem::path> app_capsule_area(AppCapsuleStore& store,
                                               const std::optional<std::string>& project_id);
Result<std::filesystem::path> app_capsule_folder(AppCapsuleStore& store,
                                                 const std::optional<std::string>& project_id,
                                                 std::string_view capsule_id);

// Nothing is rolled back: a folder that was moved stays moved when a later write fails.
Result<AppCapsuleRecord> app_capsule_bind_project(AppCapsuleStore& store,
                                                  const AppCapsuleBindProjectInput& input);

}  // namespace nuvra::domain::execution
