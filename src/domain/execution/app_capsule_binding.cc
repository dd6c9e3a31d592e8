// App capsule project binding.
#include "domain/execution/app_capsule_binding.h"

#include <boost/json.hpp>

#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::execution {

namespace fs = std::filesystem;

namespace {

class UnavailableAppCapsuleStore : public AppCapsuleStore {
 public:
  Result<AppCapsuleRecord> load_app_capsule(std::string_view, std::string_view) override {
    return fail("app capsule store is unavailable in this build");
  }
  boost::json::value detect_project_signals(const AppCapsuleRecord&) override { return nullptr; }
  boost::json::value plan_static_preview(const AppCapsuleRecord&) override { return nullptr; }
  std::string classify_kind(std::string_view, const std::optional<std::string>&,
                            const boost::json::value&) override {
    return "managed_artifact_capsule";
  }
  boost::json::value compute_readiness(const AppCapsuleRecord&,
                                       const boost::json::value&) override {
    return nullptr;
  }
  Status write_manifest(const fs::path&, const AppCapsuleRecord&) override {
    return fail("app capsule store is unavailable in this build");
  }
  Status write_delivery_records(const fs::path&,
                                const std::vector<AppCapsuleDeliveryRecord>&) override {
    return fail("app capsule store is unavailable in this build");
  }
  Result<fs::path> resolve_project_root(const std::optional<std::string>&) override {
    return fail("app capsule store is unavailable in this build");
  }
};

// The same place below `to` when `path` lies below `from`; otherwise unchanged.
std::optional<std::string> moved(const std::optional<std::string>& path, const fs::path& from,
                                 const fs::path& to) {
  if (!path) return path;
  const fs::path p(*path);
  auto [f, q] = std::mismatch(from.begin(), from.end(), p.begin(), p.end());
  if (f != from.end()) return path;
  fs::path out = to;
  for (; q != p.end(); ++q) out /= *q;
  return out.string();
}

Status move_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return ok();
  const std::string rename_error = ec.message();
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return fail("Failed to create target directory: {}", ec.message());
  fs::remove_all(from, ec);
  if (ec) {
    return fail("move app capsule failed (rename: {}; cleanup: {})", rename_error, ec.message());
  }
  return ok();
}

}  // namespace

AppCapsuleStore& unavailable_app_capsule_store() {
  static UnavailableAppCapsuleStore store;
  return store;
}

Result<std::string> check_app_capsule_identifier(std::string_view field, std::string_view value) {
  const std::string_view t = trim(value);
  if (t.empty()) return fail("{} is required", field);
  if (char_count(t) > 160) return fail("{} is too long", field);
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return fail("{} contains unsupported characters", field);
  }
  return std::string(t);
}

Result<fs::path> app_capsule_area(AppCapsuleStore& store,
                                  const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(fs::path root, store.resolve_project_root(project_id));
  return root / "Artifacts" / "app-capsules";
}

Result<fs::path> app_capsule_folder(AppCapsuleStore& store,
                                    const std::optional<std::string>& project_id,
                                    std::string_view capsule_id) {
  NUVRA_TRY_LET(fs::path area, app_capsule_area(store, project_id));
  return area / std::string(capsule_id);
}

Result<AppCapsuleRecord> app_capsule_bind_project(AppCapsuleStore& store,
                                                  const AppCapsuleBindProjectInput& input) {
  const std::optional<std::string> project = trimmed_non_blank_owned(input.project_id);
  if (!project) return fail("projectId is required");
  const std::string workspace_text =
      input.workspace_id && !is_blank(*input.workspace_id) ? *input.workspace_id : "local";
  NUVRA_TRY_LET(std::string workspace, check_app_capsule_identifier("workspaceId", workspace_text));
  NUVRA_TRY_LET(std::string capsule_id,
                check_app_capsule_identifier("capsuleId", input.capsule_id));
  NUVRA_TRY_LET(AppCapsuleRecord capsule, store.load_app_capsule(workspace, capsule_id));

  const std::string ownership = input.source_ownership && (*input.source_ownership == "external" ||
                                                           *input.source_ownership == "managed")
                                    ? *input.source_ownership
                                    : capsule.source_ownership;
  const boost::json::value signals = store.detect_project_signals(capsule);
  const boost::json::value preview = store.plan_static_preview(capsule);
  const std::string kind = store.classify_kind(ownership, capsule.capsule_template, signals);
  const std::string mode = kind == "code_project_capsule" ? "user_codebase" : "nuvra_managed";

  const fs::path manifest(capsule.manifest_path);
  if (!manifest.has_parent_path()) {
    return fail("app capsule {} manifest path is invalid", capsule.capsule_id);
  }
  const fs::path current = manifest.parent_path();
  NUVRA_TRY_LET(fs::path target, app_capsule_folder(store, project, capsule.capsule_id));
  if (target != current) {
    std::error_code ec;
    if (fs::exists(target, ec)) {
      return fail("target app capsule directory already exists: {}", target.string());
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("create app capsule project directory failed: {}", ec.message());
    NUVRA_TRY(move_folder(current, target));
    capsule.html_source_path = moved(capsule.html_source_path, current, target);
    capsule.local_preview_path = moved(capsule.local_preview_path, current, target);
    for (AppCapsuleDeliveryRecord& r : capsule.delivery_records) {
      r.local_path = moved(r.local_path, current, target);
      r.preview_path = moved(r.preview_path, current, target);
    }
    capsule.manifest_path = (target / "manifest.json").string();
  }
  capsule.project_id = project;
  capsule.source_ownership = ownership;
  capsule.project_signals = signals;
  capsule.capsule_kind = kind;
  capsule.project_workspace_mode = mode;
  capsule.readiness = store.compute_readiness(capsule, preview);
  capsule.updated_at = now_rfc3339();
  const fs::path written(capsule.manifest_path);
  NUVRA_TRY(store.write_manifest(written, capsule));
  NUVRA_TRY(store.write_delivery_records(written.parent_path() / "delivery-records.json",
                                         capsule.delivery_records));
  return capsule;
}

}  // namespace nuvra::domain::execution
