/*
 * Backs four commands that tell the interface about the local runtime: the shown model variables,
 * the readiness report, the data folder and the support bundle. The registration function at the
 * end wraps the functions above it as blocking commands, and a failed step comes back as an error
 * Result. For readiness, the stored provider registry is read first, route health is looked up
 * only if the provider counts as connected, and a separate function without I/O turns both into a
 * stage. The bundle is checked and assembled in memory before its file is written. Nothing is
 * cached here between calls.
 */
#include "commands/diagnostics/runtime_status.h"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "commands/config/runtime_model_env.h"
#include "domain/chat_office/ooxml_package.h"
#include "domain/shared_helpers/local_paths.h"
#include "invoke/handler_frame.h"
#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/json_writer.h"
#include "utils/product_version.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace rt = runtime::nuvra_runtime;

// An allow-list: a variable not named here is dropped from the answer, so a new one stays hidden
// until it is added. The array size has to grow with the list.
constexpr std::array<std::string_view, 9> kShownModelVariables = {
    "NUVRA_RUNTIME_TEXT_MODEL_MODEL",
    "NUVRA_RUNTIME_TEXT_MODEL_PROTOCOL",
    "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL",
    "NUVRA_RUNTIME_TEXT_MODEL_RESOURCE_ID",
    "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID",
    "NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID",
    "NUVRA_RUNTIME_TEXT_MODEL_CONTEXT_WINDOW",
    "NUVRA_RUNTIME_TEXT_MODEL_REQUESTED_MODEL",
    "NUVRA_RUNTIME_TEXT_MODEL_SUPPORTS_REASONING",
};

// The route repeats this id and the model resource repeats the route, each as its own literal, so
// a change to one has to be made in all three or the health lookup will ask for a different route.
constexpr std::string_view kDeepseekProvider = "deepseek-official";
constexpr std::string_view kDeepseekRoute = "ai-provider:deepseek-official";
constexpr std::string_view kDeepseekModelResource =
    "ai-provider:deepseek-official:model:deepseek-v4-flash";

// Only copied into the manifest as text. The payload is written as it is received, so what this
// says must already hold for the value passed in.
constexpr std::string_view kBundleRedaction =
    "Frontend chat doctor export only. Artifact manifests include metadata/provenance, not "
    "artifact bytes; remote artifact URI query strings are redacted. Native CLI transcripts "
    "remain authoritative for Codex/Claude lanes. No raw config files, env files, OAuth "
    "secrets, API keys, or gateway tokens are included.";
constexpr std::string_view kManifestEntry = "manifest.json";
constexpr std::string_view kPayloadEntry = "chat-doctor-export.json";

// The bundle's own description, its first entry.
struct ChatDoctorManifest {
  std::string product = "Nuvra";
  std::string kind = "chat_doctor_bundle";
  std::uint8_t schema_version = 1;
  std::string generated_at;
  std::string version{kProductVersion};
  // Braces are needed because std::string converts from a string_view only explicitly.
  std::string redaction{kBundleRedaction};
  std::vector<std::string> entries;
};
NUVRA_RECORD(ChatDoctorManifest, "ChatDoctorManifest", field("product", &T::product),
             field("kind", &T::kind), field("schemaVersion", &T::schema_version),
             field("generatedAt", &T::generated_at), field("version", &T::version),
             field("redaction", &T::redaction), field("entries", &T::entries))

std::string without_trailing_slash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Connected means more than having an entry: the mode must be API key, the state connected, and
// the base URL the official one. A key kept for another endpoint therefore counts as not
// connected.
bool deepseek_connected(const rt::ProviderAuthRegistry& registry) {
  auto it = registry.providers.find(std::string(kDeepseekProvider));
  if (it == registry.providers.end()) return false;
  const rt::ProviderCapabilityState& state = it->second;
  // The order matters: auth and base_url are tested before they are dereferenced. Whitespace is
  // trimmed before slashes, since a trailing blank would otherwise hide the slash from the
  // stripping loop.
  return state.auth_mode == rt::ProviderAuthMode::kApiKey &&
         state.lifecycle_state == rt::ProviderLifecycleState::kConnected && state.auth &&
         state.auth->base_url &&
         without_trailing_slash(trim(*state.auth->base_url)) == rt::kDeepseekOfficialApiBase;
}

// A failed read of the registry or of route health is returned as an error, which fails the whole
// report instead of showing as a blocked stage.
Result<LiveModelReadinessStage> provider_auth_stage() {
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path()));
  if (!deepseek_connected(registry)) return deepseek_provider_auth_item(false, nullptr);
  NUVRA_TRY_LET(auto rows, config::list_route_health_or_default(rt::RouteHealthListFilter{
                               .instance_id = std::string(kDeepseekRoute),
                               .resource_id = std::string(kDeepseekModelResource),
                               .connector_id = std::nullopt,
                               .state = std::nullopt}));
  // Only the first row decides, and no row at all reads as ready. The pointer into rows is good
  // only for this call; the stage it returns holds its own strings.
  return deepseek_provider_auth_item(true, rows.empty() ? nullptr : &rows.front());
}

// "%Y%m%d%H%M%S" of the instant in UTC.
std::string compact_utc_stamp(Timestamp at) {
  // The first 19 characters are the ten of the date, the "T" and the eight of the time. Keeping
  // the digits leaves 14, and the cut keeps digits of a fraction or offset out of the stamp.
  std::string out;
  for (char c : format_rfc3339(at).substr(0, 19)) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

}  // namespace

// Only the first environment is shown. No environment gives nullopt, while one that holds none of
// the listed names gives an empty map; the command turns these into null and {}.
Result<std::optional<std::map<std::string, std::string>>> runtime_model_env_for_display() {
  NUVRA_TRY_LET(auto environments, config::worker_model_environments());
  if (environments.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> shown;
  for (std::string_view name : kShownModelVariables) {
    auto it = environments.front().find(std::string(name));
    // Absent names are left out, not shown as blank. The map sorts by name, so the order of the
    // array does not reach the output.
    if (it != environments.front().end()) shown.emplace(it->first, it->second);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(shown));
}

// The checks run from the most basic: health is ignored when not connected, and may be null when
// connected.
LiveModelReadinessStage deepseek_provider_auth_item(bool connected,
                                                    const rt::RouteHealthRecord* health) {
  if (!connected) {
    return LiveModelReadinessStage{"provider_auth", "blocked", "provider_auth_not_connected",
                                   "DeepSeek Official 尚未以受管 API Key 连接"};
  }
  // Unknown counts as ready, like a missing record, so a connection whose route has not been
  // judged yet is not blocked.
  if (!health || health->state == rt::RouteHealthState::kUnknown ||
      health->state == rt::RouteHealthState::kHealthy) {
    return LiveModelReadinessStage{"provider_auth", "ready", std::nullopt,
                                   "DeepSeek Official 已通过 Nuvra Provider Auth 连接"};
  }
  // Billing is only what a route needing action says; a cooling route is just unavailable.
  if (health->state == rt::RouteHealthState::kRequiresAction &&
      (health->error_kind == "billing" || health->http_status == 402)) {
    // Either sign is enough, but only together with the requires-action state: a 402 on a route in
    // another unhealthy state falls through to the general answer below.
    return LiveModelReadinessStage{"provider_auth", "blocked", "provider_billing_required",
                                   "DeepSeek Official 已连接，但最近真实请求返回 HTTP "
                                   "402；请补充额度并在模型设置中重新测试连接"};
  }
  // Catches the remaining states, so a state newly added to the enum would read as blocked until
  // it is handled above.
  return LiveModelReadinessStage{
      "provider_auth", "blocked", "provider_route_unavailable",
      "DeepSeek Official 已连接，但模型路由暂不可用；请在模型设置中重新测试连接"};
}

Result<LiveModelReadinessReport> build_live_model_readiness() {
  NUVRA_TRY_LET(LiveModelReadinessStage provider, provider_auth_stage());
  LiveModelReadinessReport report;
  // Only the first element is computed. The report's own status keeps its default "blocked", even
  // when the provider stage is ready.
  report.stages = {
      std::move(provider),
      {"image", "blocked", "workspace_sandbox_unavailable",
       "当前平台尚未通过此隔离执行路径的准入；macOS arm64 镜像不能授权其他平台"},
      {"h2_readiness", "blocked", "readiness_missing", "尚无可信、签名的 H2 containment readiness"},
      {"bridge", "waiting", "readiness_required", "等待可信 H2 readiness 后才检查 Provider Bridge"},
      {"actual_request", "not_run", "readiness_required", "尚未发送真实 DeepSeek 请求"},
      {"five_pass_streak", "not_run", "no_terminal_receipts", "0 / 5 次通过"},
      {"admission", "blocked", "five_pass_required",
       "尚未签发 macOS arm64 admission；release 始终独立且不可用"},
  };
  return report;
}

Result<std::string> reveal_local_system_dir() {
  NUVRA_TRY_LET(fs::path dir, storage_plane::resolve_data_dir());
  std::error_code ec;
  // The return value is also false when the folder already exists, so success is judged by the
  // error code alone.
  fs::create_directories(dir, ec);
  if (ec) return fail("创建 Nuvra 本地目录失败({}): {}", dir.string(), ec.message());
  NUVRA_TRY(domain::shared_helpers::reveal_path_in_file_manager(dir));
  return dir.string();
}

// The one instant gives both the manifest's time and the default file name, so the two agree.
Result<ChatDoctorBundleSummary> write_chat_doctor_bundle(const bj::value& payload,
                                                         const std::optional<std::string>& output,
                                                         Timestamp at) {
  const bj::object* object = payload.if_object();
  const bj::value* kind = object ? object->if_contains("kind") : nullptr;
  // A payload that is not an object, or has no kind, leaves the pointer null. Comparing as JSON
  // values makes a kind of another type simply unequal, and this happens before any folder is
  // created.
  if (!kind || *kind != bj::value("chat_doctor_export")) {
    return fail("Invalid chat doctor export payload: kind must be chat_doctor_export");
  }
  const std::string generated_at = format_rfc3339(at);
  // A given path is used as it stands. The default name is exact to the second, so two bundles
  // made within the same second share a name and the later replaces the earlier.
  const fs::path path = output ? fs::path(*output)
                               : storage_plane::data_dir() / "support" /
                                     ("nuvra-chat-doctor-" + compact_utc_stamp(at) + ".zip");
  // A bare file name has no parent, and create_directories would report an error for an empty
  // path.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail("Failed to create chat doctor export directory ({}): {}",
                  path.parent_path().string(), ec.message());
    }
  }
  // The fields not named keep their defaults. The entries must list the same names, in the same
  // order, as the loop below adds them.
  const ChatDoctorManifest manifest{
      .generated_at = generated_at,
      .entries = {std::string(kManifestEntry), std::string(kPayloadEntry)}};
  domain::chat_office::OoxmlPackage archive("chat doctor bundle");
  std::vector<std::string> files;
  // The manifest is a record, written in its own order; the export is the page's free value.
  for (const auto& [name, text] :
       {std::pair<std::string_view, std::string>{kManifestEntry,
                                                 to_json_text(manifest, json::Style::kPretty)},
        {kPayloadEntry, json::write(payload, json::Style::kPretty)}}) {
    if (Status added = archive.add(name, text); !added) {
      return fail("Failed to write chat doctor bundle entry ({}): {}", name, added.error().text());
    }
    // Recorded only after the entry was added, so the summary lists what the archive really holds.
    files.emplace_back(name);
  }
  auto bytes = archive.finish();
  if (!bytes) return fail("Failed to finish chat doctor export bundle: {}", bytes.error().text());
  // Written beside and renamed over: a crash leaves no cut zip under the final name.
  if (Status written = storage::write_file_atomic(path, *bytes); !written) {
    return fail("Failed to create chat doctor export bundle ({}): {}", path.string(),
                written.error().text());
  }
  return ChatDoctorBundleSummary{
      .path = path.string(), .files = std::move(files), .generated_at = generated_at};
}

// The first registration that fails ends the function with its error, and the later commands are
// not added.
Status register_runtime_status_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "get_nuvra_runtime_model_env",
                                         "get_nuvra_runtime_model_env", []() -> Result<bj::value> {
                                           NUVRA_TRY_LET(auto env, runtime_model_env_for_display());
                                           if (!env) return bj::value(nullptr);
                                           bj::object out;
                                           for (auto& [name, value] : *env) out[name] = value;
                                           return bj::value(std::move(out));
                                         }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_live_model_readiness", "live_model_readiness",
                                         [] { return build_live_model_readiness(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "reveal_nuvra_local_system_dir",
                                         "reveal_nuvra_local_system_dir",
                                         [] { return reveal_local_system_dir(); }));
  // The argument names are the JSON keys the caller sends, matched by position to the lambda's
  // parameters. The time is taken when the command runs, not at registration.
  return invoke::add_blocking_command(
      table, "write_chat_doctor_export_bundle", "write_chat_doctor_export_bundle",
      [](bj::value payload, std::optional<std::string> output) {
        return write_chat_doctor_bundle(payload, output, now());
      },
      invoke::json_arg<bj::value>("chatDoctorExport"),
      invoke::json_arg<std::optional<std::string>>("output"));
}

}  // namespace nuvra::commands::diagnostics
