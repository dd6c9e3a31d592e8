#include "commands/projects/app_capsule_commands.h"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/execution/app_capsule_binding.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::projects {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ex = domain::execution;
using invoke::json_arg;

// Planning, deploying, drafting, hand-offs and runtime recipes are the capsule store's.
constexpr std::string_view kNoCapsuleService = "app capsule store is unavailable in this build";
constexpr std::string_view kSingleHtmlRefused =
    "Single HTML apps use Nuvra Preview and Share; App Publish is reserved for code projects "
    "and provider-hosted apps.";

fs::path capsule_area(const fs::path& workspace_root) {
  return workspace_root / "Artifacts" / "app-capsules";
}

std::optional<std::string_view> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string_view member_text(const bj::value& object, std::string_view key) {
  const bj::object* o = object.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

Result<bj::value> read_json_file(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail("read {} failed: {}", path.string(), bytes.error().text());
  if (!*bytes) return fail("read {} failed: not found", path.string());
  auto parsed = json::parse(**bytes);
  if (!parsed) return fail("parse {} failed: {}", path.string(), parsed.error().text());
  return std::move(*parsed);
}

// A capsule folder with its manifest and delivery records; none without a "manifest.json".
Result<std::optional<StoredAppCapsule>> read_capsule_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / "manifest.json", ec)) {
    return std::optional<StoredAppCapsule>();
  }
  StoredAppCapsule capsule{.folder = folder};
  NUVRA_TRY_ASSIGN(capsule.manifest, read_json_file(folder / "manifest.json"));
  return std::optional<StoredAppCapsule>(std::move(capsule));
}

Status read_delivery_records(StoredAppCapsule& capsule) {
  std::error_code ec;
  const fs::path path = capsule.folder / "delivery-records.json";
  if (!fs::exists(path, ec)) return ok();
  NUVRA_TRY_LET(bj::value records, read_json_file(path));
  if (!records.is_array()) return fail("parse {} failed: expected an array", path.string());
  capsule.delivery_records = std::move(records.get_array());
  return ok();
}

// Answers null for a capsule that does not exist and refuses one that does: the body that
// would go on is the capsule service's.
template <class Input>
Result<bj::value> service_body(const Input& input) {
  NUVRA_TRY_LET(auto capsule, find_app_capsule(input.workspace_id, input.capsule_id));
  if (!capsule) return bj::value(nullptr);
  return fail(std::string(kNoCapsuleService));
}

Result<bj::value> plan_delivery(const AppCapsuleDeliveryPlanInput& input) {
  return service_body(input);
}

bool single_html(const StoredAppCapsule& capsule) {
  return member_text(capsule.manifest, "sourceKind") == "single_html";
}

// The common start of the publish commands: lookup, the single-HTML refusal, then the plan,
// which no planner of this build can make.
template <class Input>
Result<bj::value> publish_body(const Input& input, std::string_view unsupported_kind,
                               std::initializer_list<std::string_view> providers,
                               std::string_view plan_unavailable) {
  NUVRA_TRY_LET(auto capsule, find_app_capsule(input.workspace_id, input.capsule_id));
  if (!capsule) return bj::value(nullptr);
  if (single_html(*capsule)) return fail(std::string(kSingleHtmlRefused));
  if constexpr (requires { input.provider_id; }) {
    const std::string_view provider = given(input.provider_id).value_or(*providers.begin());
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) {
      return fail("{} provider {} publishing is not implemented yet.", provider, unsupported_kind);
    }
  }
  return fail(std::string(plan_unavailable));
}

Result<bj::value> publish_provider_api(const AppCapsulePublishProviderApiInput& input) {
  return publish_body(input, "API", {"vercel", "railway"},
                      "Provider API delivery plan is unavailable");
}

Result<bj::value> publish_provider_cli(const AppCapsulePublishProviderApiInput& input) {
  return publish_body(input, "CLI", {"railway"}, "Provider CLI delivery plan is unavailable");
}

Result<bj::value> publish_nuvra_cloud(const AppCapsulePublishNuvraCloudInput& input) {
  return publish_body(input, "", {}, "Nuvra Cloud delivery plan is unavailable");
}

Result<bj::value> handoff(const AppCapsuleBrowserHandoffInput& input) {
  return service_body(input);
}

Result<bj::value> create_draft(const AppCapsuleCreateDraftInput& input) {
  NUVRA_TRY(resolve_app_capsule_workspace(input.workspace_id));
  if (auto path = given(input.source_path)) {
    std::error_code ec;
    if (!fs::exists(fs::path(std::string(*path)), ec)) {
      return fail(
          "[source_folder_missing] The folder {} does not exist. Choose the app's folder again.",
          *path);
    }
  }
  return fail(std::string(kNoCapsuleService));
}

Result<bj::value> list_body(const std::optional<AppCapsuleListQuery>& query) {
  NUVRA_TRY_LET(auto capsules, list_app_capsules(query.value_or(AppCapsuleListQuery{})));
  bj::array out;
  for (const StoredAppCapsule& capsule : capsules) out.push_back(app_capsule_record_json(capsule));
  return bj::value(std::move(out));
}

Result<bj::value> automation_body(const AppCapsulePublishAutomationSettingsInput& input) {
  NUVRA_TRY_LET(auto capsule, save_app_capsule_publish_automation(input));
  if (!capsule) return bj::value(nullptr);
  return app_capsule_record_json(*capsule);
}

Result<bj::value> detect_runtime_recipe(const AppCapsuleRuntimeDetectInput&) {
  return fail(std::string(kNoCapsuleService));
}

}  // namespace

Result<std::string> resolve_app_capsule_workspace(const std::optional<std::string>& workspace_id) {
  if (!given(workspace_id)) return std::string("local");
  return ex::check_app_capsule_identifier("workspaceId", *workspace_id);
}

Result<std::optional<StoredAppCapsule>> find_app_capsule(
    const std::optional<std::string>& workspace_id, std::string_view capsule_id) {
  NUVRA_TRY_LET(std::string workspace, resolve_app_capsule_workspace(workspace_id));
  NUVRA_TRY_LET(std::string id, ex::check_app_capsule_identifier("capsuleId", capsule_id));
  NUVRA_TRY_LET(auto projects, domain::company::list_active_projects());
  for (const auto& project : projects) {
    NUVRA_TRY_LET(auto capsule, read_capsule_folder(capsule_area(project.workspace_root) / id));
    if (!capsule || member_text(capsule->manifest, "workspaceId") != workspace) continue;
    NUVRA_TRY(read_delivery_records(*capsule));
    return capsule;
  }
  return std::optional<StoredAppCapsule>();
}

bj::value app_capsule_record_json(const StoredAppCapsule& capsule) {
  return bj::object{{"manifest", capsule.manifest}, {"deliveryRecords", capsule.delivery_records}};
}

Result<std::vector<StoredAppCapsule>> list_app_capsules(const AppCapsuleListQuery& query) {
  NUVRA_TRY_LET(std::string workspace, resolve_app_capsule_workspace(query.workspace_id));
  std::vector<domain::company::ProjectWorkspaceEntry> projects;
  if (auto project = given(query.project_id)) {
    NUVRA_TRY_LET(auto one, domain::company::resolve_project_workspace_root(*project));
    projects.push_back(std::move(one));
  } else {
    NUVRA_TRY_ASSIGN(projects, domain::company::list_active_projects());
  }
  const std::optional<std::string_view> source = given(query.source_artifact_id);
  std::vector<StoredAppCapsule> kept;
  for (const auto& project : projects) {
    const fs::path area = capsule_area(project.workspace_root);
    std::error_code ec;
    if (!fs::is_directory(area, ec)) continue;
    fs::directory_iterator it(area, ec);
    if (ec) return fail("read app capsules directory failed: {}", ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("read app capsule entry failed: {}", ec.message());
      NUVRA_TRY_LET(auto capsule, read_capsule_folder(it->path()));
      if (!capsule || member_text(capsule->manifest, "workspaceId") != workspace) continue;
      if (source && member_text(capsule->manifest, "sourceArtifactId") != *source) continue;
      NUVRA_TRY(read_delivery_records(*capsule));
      kept.push_back(std::move(*capsule));
    }
    if (ec) return fail("read app capsule entry failed: {}", ec.message());
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return member_text(a.manifest, "updatedAt") > member_text(b.manifest, "updatedAt");
  });
  if (query.limit && kept.size() > *query.limit) kept.resize(*query.limit);
  return kept;
}

Result<std::optional<StoredAppCapsule>> save_app_capsule_publish_automation(
    const AppCapsulePublishAutomationSettingsInput& input) {
  NUVRA_TRY_LET(auto capsule, find_app_capsule(input.workspace_id, input.capsule_id));
  if (!capsule) return capsule;
  bj::object* manifest = capsule->manifest.if_object();
  if (manifest == nullptr) {
    return fail("parse {} failed: expected an object",
                (capsule->folder / "manifest.json").string());
  }
  const std::string now = now_rfc3339();
  bj::value& metadata = (*manifest)["metadataJson"];
  if (!metadata.is_object()) metadata = bj::object();
  metadata.get_object()["publishAutomation"] =
      bj::object{{"autoPublishOnSourceChange", input.auto_publish_on_source_change},
                 {"status", input.auto_publish_on_source_change ? "enabled" : "disabled"},
                 {"updatedAt", now}};
  (*manifest)["updatedAt"] = now;
  NUVRA_TRY(storage::write_file_atomic(capsule->folder / "manifest.json",
                                       bj::serialize(capsule->manifest) + "\n"));
  return capsule;
}

AppCapsuleSourceDetection describe_project_source_preview(
    const std::optional<std::string>& source_path, const std::optional<std::string>& source_html,
    const std::optional<std::string>& content_kind) {
  const bool html_content = given(source_html).has_value() || content_kind == "html";
  const std::string path = ascii_lowercase(source_path ? trim(*source_path) : std::string_view());
  if (html_content) {
    return {"single_html",
            0.96,
            "HTML preview content can use Nuvra's existing preview and share path.",
            false,
            {"local_static"},
            {"local_static"}};
  }
  if (path.ends_with(".html") || path.ends_with(".htm")) {
    return {"single_html",
            0.9,
            "Source path points to an HTML file that can be previewed and shared directly.",
            false,
            {"local_static"},
            {"local_static"}};
  }
  if (path.find("next.config.") != std::string::npos) {
    return {"next_app",
            0.78,
            "Next.js config detected; provider build is recommended.",
            true,
            {"vercel", "cloudflare_pages"},
            {"provider_api", "provider_cli", "browser_extension"}};
  }
  return {"existing_project",
          0.45,
          "Source needs runtime recipe detection before publishing.",
          true,
          {"nuvra_cloud", "user_defined"},
          {"provider_api", "provider_cli", "human_guided"}};
}

Status register_app_capsule_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_plan_delivery",
                                         "app_capsule_plan_delivery", plan_delivery,
                                         json_arg<AppCapsuleDeliveryPlanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_provider_api",
                                         "app_capsule_publish_provider_api", publish_provider_api,
                                         json_arg<AppCapsulePublishProviderApiInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_provider_cli",
                                         "app_capsule_publish_provider_cli", publish_provider_cli,
                                         json_arg<AppCapsulePublishProviderApiInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "app_capsule_publish_nuvra_cloud",
                                         "app_capsule_publish_nuvra_cloud", publish_nuvra_cloud,
                                         json_arg<AppCapsulePublishNuvraCloudInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_create_draft", create_draft,
                                     json_arg<AppCapsuleCreateDraftInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_list", list_body,
                                     json_arg<std::optional<AppCapsuleListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_save_publish_automation_settings",
                                     automation_body,
                                     json_arg<AppCapsulePublishAutomationSettingsInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_prepare_browser_handoff", handoff,
                                     json_arg<AppCapsuleBrowserHandoffInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "app_capsule_detect_runtime_recipe",
                                     detect_runtime_recipe,
                                     json_arg<AppCapsuleRuntimeDetectInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::projects
