// The blocking bodies of neighbouring features and the defaults of the services they call.
#include "commands/provider_auth/neighbour_bodies.h"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/config/runtime_model_env.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "commands/skills/practices/personal_agents.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/company/writable_project.h"
#include "platform/override.h"
#include "platform/shell_open.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace rt = runtime::nuvra_runtime;

// Holds the bodies of commands that wait on disk, database or outside services: cloud model
// admission, a DeepSeek readiness report, video frames, page embeds, run dossiers, context memory
// and the assistant browser. Replaceable services are reached through accessor functions, which
// give platform::current_or a constant default object to fall back on. Those defaults do little:
// they answer with an error, a plain value or a log line. Failures travel back to the caller as
// error texts, many of them fixed codes, and the admission code even branches on one such text.
constexpr std::string_view kDeepSeekProvider = "deepseek-official";
constexpr std::string_view kDeepSeekRoute = "ai-provider:deepseek-official";
constexpr std::string_view kDeepSeekModelRoute =
    "ai-provider:deepseek-official:model:deepseek-v4-flash";
// The three limits are 32 MiB for one file, 64 MiB for all files of a request and 12 MiB for an
// image. They are inclusive, so two files of exactly 32 MiB fit together and one more byte does
// not.
constexpr std::uint64_t kEmbedFileLimit = 33'554'432;
constexpr std::uint64_t kEmbedTotalLimit = 67'108'864;
constexpr std::uint64_t kEmbedImageLimit = 12'582'912;

// Flattens a route plan into one entry list, usable routes first and unavailable ones after them.
// Keeping the unavailable ones matters: a managed model that cannot be reached now still counts as
// configured in the admission checks below. A missing provider or model id becomes an empty
// string.
rt::ManagedGatewayConfig gateway_config_of(const config::ModelRoutePlan& plan) {
  rt::ManagedGatewayConfig out;
  for (const rt::OrderedModelRoute& route : plan.routes) {
    const rt::ModelRouteCandidate& c = route.candidate;
    out.entries.push_back(
        {c.provider_id, c.model_id, route.model_ref, c.connection_id, c.resource_id});
  }
  for (const rt::UnavailableModelRoute& route : plan.unavailable) {
    out.entries.push_back({route.provider_id.value_or(""), route.model_id.value_or(""),
                           route.model_ref, route.connection_id, route.resource_id});
  }
  out.default_model_ref = plan.primary_model_ref;
  return out;
}

// The managed admission check of a cloud model step, for the account signed in now.
Result<CloudModelStepAdmission> admit_runtime_step() {
  NUVRA_TRY_LET(rt::CloudAccountSettings account, rt::admit_runtime_step());
  return CloudModelStepAdmission{std::move(account.account_id),
                                 std::move(account.owner_login_generation)};
}

ReadinessCheck check(std::string id, std::string status, std::string message, std::string code) {
  return {std::move(id), std::move(status), std::move(message), std::move(code)};
}

bj::object check_json(const ReadinessCheck& c) {
  return {{"id", c.id}, {"status", c.status}, {"message", c.message}, {"code", c.code}};
}

// Decides the type from the leading bytes and not from the file name, so a renamed text file is
// not taken for an image. An empty or unknown head gives nullopt.
std::optional<std::pair<std::string, std::string>> embed_type_of(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return std::pair("image", "image/png");
  if (head.starts_with("\xff\xd8\xff")) return std::pair("image", "image/jpeg");
  // RIFF is a container shared by other formats, so the form name at bytes 8 to 11 must match too.
  // The length test comes first because substr(8, 4) throws on a view shorter than 8 bytes.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return std::pair("image", "image/webp");
  }
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) {
    return std::pair("image", "image/gif");
  }
  if (head.starts_with("glTF")) return std::pair("model", "model/gltf-binary");
  return std::nullopt;
}

// Compares whole path components, not characters: /work/app2 is not inside /work/app, though the
// text starts the same. A path equal to the root counts as inside. Nothing is resolved here, so
// both paths must already be canonical or a ".." would slip through the comparison.
bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// These live at namespace scope because the accessors below return references; a default made
// inside an accessor would dangle once it returned.
const VideoFrameExtractor kFrameExtractor{};
const RunDossiers kRunDossiers{};
const ContextMemoryAccounts kMemoryAccounts{};
const AgentBrowserHandoff kBrowserHandoff{};

}  // namespace

// ---- Defaults --------------------------------------------------------------------------------

Result<fs::path> VideoFrameExtractor::extract_director_verification_frame(const fs::path& video,
                                                                          double,
                                                                          std::uint32_t) const {
  std::error_code ec;
  // Both outcomes are errors; the test only chooses whether the message blames a missing source or
  // the absent extractor.
  if (!fs::is_regular_file(video, ec)) {
    return fail("Cannot extract Director video verification frame; source is missing: {}",
                video.string());
  }
  return fail("Cannot extract Director video verification frame; no frame extractor is installed");
}

const VideoFrameExtractor& video_frame_extractor() { return platform::current_or(kFrameExtractor); }

Result<RunDossier> RunDossiers::load_run_dossier(std::string_view dossier_id) const {
  return fail("run_dossier_not_found: {}", dossier_id);
}

Result<std::optional<fs::path>> RunDossiers::open_run_dossier_folder(
    const RunDossier& dossier) const {
  return dossier.folder;
}

const RunDossiers& run_dossiers() { return platform::current_or(kRunDossiers); }

Result<std::shared_ptr<ContextMemoryStore>> ContextMemoryAccounts::context_memory_for_account()
    const {
  return fail("context_memory_unavailable: no signed-in account");
}

const ContextMemoryAccounts& context_memory_accounts() {
  return platform::current_or(kMemoryAccounts);
}

Result<std::optional<AgentBrowserSessionRecord>>
AgentBrowserHandoff::release_agent_browser_instance(std::string_view) const {
  // An empty optional means nothing was released, which release_agent_browser_session turns into
  // false and not into an error.
  return std::optional<AgentBrowserSessionRecord>();
}

Result<AgentBrowserSessionRecord> AgentBrowserHandoff::show_agent_browser_instance(
    const bj::value&) const {
  return fail(
      "assistant_browser_target_required: no page is open in the assistant browser for this run");
}

void AgentBrowserHandoff::queue_browser_handoff(const AgentBrowserSessionRecord&,
                                                std::string_view) const {
  NUVRA_LOG_WARN("nuvra::commands::provider_auth",
                 "[AssistantBrowser] handoff overlay was not queued: no assistant browser");
}

const AgentBrowserHandoff& agent_browser_handoff() { return platform::current_or(kBrowserHandoff); }

// ---- Bodies ----------------------------------------------------------------------------------

Result<std::optional<CloudModelStepAdmission>> admit_cloud_model_step_blocking(
    const bj::value& step, bool optional_step) {
  Result<config::ModelRoutePlan> plan = config::repair_provider_projection();
  if (!plan) {
    // With no readable plan, an optional step goes on without an admission, while a required one
    // fails with the fixed admission text in place of the plan's own error.
    if (optional_step) return std::optional<CloudModelStepAdmission>();
    return fail(std::string(rt::kStepAdmissionFailed));
  }
  const rt::ManagedGatewayConfig gateway = gateway_config_of(*plan);
  // Either reason is enough: the step itself targets the managed gateway, or the plan lists a
  // managed entry anywhere. A step aimed at another provider is therefore still admitted through
  // the account when a managed entry is configured.
  const bool managed =
      rt::request_targets_managed_gateway(gateway, step, optional_step) ||
      std::ranges::any_of(gateway.entries, [](const rt::ConfiguredModelEntry& e) {
        return e.provider_id == rt::kManagedProvider && e.connection_id == rt::kManagedConnection;
      });
  if (!managed) return std::optional<CloudModelStepAdmission>();
  Result<CloudModelStepAdmission> admitted = admit_runtime_step();
  if (admitted) return std::optional<CloudModelStepAdmission>(std::move(*admitted));
  // The comparison is on the exact text, so changing that constant's use elsewhere affects this
  // branch. This one failure becomes an empty admission; other errors reach the caller unchanged.
  if (admitted.error().text() == rt::kStepAdmissionFailed) {
    return std::optional<CloudModelStepAdmission>();
  }
  return std::unexpected(admitted.error());
}

Result<runtime::supervisor::CloudModelStepCheck> check_cloud_model_step(
    const bj::value& params, bool direct_environment_route) {
  using Check = runtime::supervisor::CloudModelStepCheck;
  Result<config::ModelRoutePlan> plan = config::repair_provider_projection();
  if (!plan) {
    if (direct_environment_route) return Check{};
    return fail(std::string(rt::kStepAdmissionFailed));
  }
  const rt::ManagedGatewayConfig gateway = gateway_config_of(*plan);
  // Kept apart from gateway_configured, since the result tells the caller whether this step asked
  // for the managed gateway or the gateway is merely configured.
  const bool explicit_step =
      rt::request_targets_managed_gateway(gateway, params, direct_environment_route);
  const bool gateway_configured =
      std::ranges::any_of(gateway.entries, [](const rt::ConfiguredModelEntry& e) {
        return e.provider_id == rt::kManagedProvider && e.connection_id == rt::kManagedConnection;
      });
  if (!explicit_step && !gateway_configured) return Check{};
  Result<CloudModelStepAdmission> admitted = admit_runtime_step();
  if (admitted) return Check{explicit_step, true, std::move(admitted->owner_login_generation)};
  // The refused admission is still reported as a check, with an empty login generation, whereas
  // the success branch above carries the account's generation.
  if (admitted.error().text() == rt::kStepAdmissionFailed) return Check{explicit_step, true, {}};
  return std::unexpected(admitted.error());
}

ReadinessCheck deepseek_provider_auth_check(const ProviderAuthOverview& overview,
                                            const std::optional<rt::RouteHealthRecord>& route) {
  auto row = std::ranges::find(overview.providers, kDeepSeekProvider,
                               &ProviderAuthProviderSummary::provider_id);
  // The end test must come first, because the later conditions read through row. All of connected
  // state, API key mode and a stored secret reference are needed; a provider connected in another
  // mode is blocked.
  if (row == overview.providers.end() || row->lifecycle_state != "connected" ||
      row->auth_mode != "api_key" || !row->has_secret_ref) {
    return check("provider_auth", "blocked", "DeepSeek Official is not connected with an API key",
                 "provider_auth_not_connected");
  }
  // Billing is tested before the general route states so that a 402 record that is also cooling
  // down gets the more exact billing code. With no route record at all, both route tests are
  // skipped and the check passes.
  if (route && route->http_status == 402) {
    return check("provider_auth", "blocked", "DeepSeek Official needs billing before it answers",
                 "provider_billing_required");
  }
  if (route && (route->state == rt::RouteHealthState::kRequiresAction ||
                route->state == rt::RouteHealthState::kCoolingDown)) {
    return check("provider_auth", "blocked", "DeepSeek Official has no usable route right now",
                 "provider_route_unavailable");
  }
  return check("provider_auth", "passed", "DeepSeek Official is connected", "provider_connected");
}

Result<bj::value> build_deepseek_sandbox_readiness_report() {
  NUVRA_TRY_LET(ProviderAuthOverview overview, read_provider_auth_overview());
  std::optional<rt::RouteHealthRecord> route;
  // A failed health listing leaves route empty, the same as having no record, while a failed
  // overview above ends the report. Both ids must match, so trouble with another model of this
  // provider is not counted.
  if (auto rows = config::list_route_health_or_default(std::nullopt)) {
    auto found = std::ranges::find_if(*rows, [](const rt::RouteHealthRecord& r) {
      return r.instance_id == kDeepSeekRoute && r.resource_id == kDeepSeekModelRoute;
    });
    if (found != rows->end()) route = *found;
  }
  // Only the first check is computed from live data. The other six are fixed, and so is the
  // overall status, which stays blocked even when provider_auth passes.
  const std::vector<ReadinessCheck> checks = {
      deepseek_provider_auth_check(overview, route),
      check("image", "blocked",
            "当前平台尚未通过此隔离执行路径的准入；macOS arm64 镜像不能授权其他平台",
            "workspace_sandbox_unavailable"),
      check("h2_readiness", "blocked", "尚无可信、签名的 H2 containment readiness",
            "readiness_missing"),
      check("bridge", "waiting", "等待可信 H2 readiness 后才检查 Provider Bridge",
            "readiness_required"),
      check("actual_request", "not_run", "尚未发送真实 DeepSeek 请求", "readiness_required"),
      check("five_pass_streak", "not_run", "0 / 5 次通过", "no_terminal_receipts"),
      check("admission", "blocked", "尚未签发 macOS arm64 admission；release 始终独立且不可用",
            "five_pass_required"),
  };
  bj::array list;
  for (const ReadinessCheck& c : checks) list.push_back(check_json(c));
  // The release never depends on this report: it only tells what stands.
  return bj::value(bj::object{{"checks", std::move(list)},
                              {"platform", "windows"},
                              {"architecture", "x86_64"},
                              {"overallStatus", "blocked"},
                              {"releaseIndependent", true}});
}

Result<VisualCriticFrame> capture_visual_critic_frame(const fs::path& video, double seconds) {
  NUVRA_TRY_LET(fs::path frame,
                video_frame_extractor().extract_director_verification_frame(video, seconds, 960));
  auto bytes = storage::read_file_if_exists(frame);
  // The first test catches a failed read and the second a file that does not exist; both give the
  // same code.
  if (!bytes || !*bytes) return fail("video_visual_critic_frame_capture_failed");
  if ((*bytes)->size() > kVisualCriticFrameBudget) {
    return fail("video_visual_critic_frame_budget_exceeded");
  }
  VisualCriticFrame out;
  out.path = std::move(frame);
  // The digest has to be taken before the next statement moves the bytes out.
  out.digest = "sha256:" + sha256_hex_of_bytes(**bytes);
  out.bytes = std::move(**bytes);
  return out;
}

Result<std::vector<PageEmbedFile>> resolve_page_embed_paths(const fs::path& root,
                                                            const std::vector<std::string>& paths) {
  std::error_code ec;
  // The root is made canonical once so that it can be compared with the canonical candidates in
  // the loop.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("page_embed_no_project");
  std::vector<PageEmbedFile> out;
  std::uint64_t total = 0;
  for (const std::string& requested : paths) {
    std::string_view text = trim(requested);
    if (text.empty() || text.find('\0') != std::string_view::npos) {
      return fail("page_embed_path_invalid");
    }
    fs::path candidate(text);
    if (candidate.is_relative()) {
      while (text.starts_with("./")) text.remove_prefix(2);
      // The path is joined to the project root and not to the process's working directory. A bare
      // "./" is stripped to nothing, resolves to the root itself and is later refused as not a
      // file.
      candidate = canonical_root / fs::path(text);
    }
    // Resolving links and ".." must come before the inside test: a link in the project that points
    // elsewhere is judged by its target. This also fails when the path does not exist.
    const fs::path path = fs::canonical(candidate, ec);
    if (ec) return fail("page_embed_missing");
    if (!lies_inside(path, canonical_root)) return fail("page_embed_outside_project");
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return fail("page_embed_missing");
    if (!fs::is_regular_file(status)) return fail("page_embed_not_a_file");
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return fail("page_embed_missing");
    // The size is checked before the read, so an oversized file is never loaded. The single-file
    // test comes first, which keeps total + size at 96 MiB at most and rules out overflow.
    if (size > kEmbedFileLimit || total + size > kEmbedTotalLimit) {
      return fail("page_embed_too_large");
    }
    auto bytes = storage::read_file_if_exists(path);
    if (!bytes || !*bytes) return fail("page_embed_missing");
    // Twelve bytes are the longest head embed_type_of looks at, and substr shortens itself for
    // smaller files.
    const auto type = embed_type_of(std::string_view(**bytes).substr(0, 12));
    if (!type) return fail("page_embed_unsupported_type");
    // The tighter image limit has to wait until here, since the type is known only after reading.
    // A 20 MiB model passes, a 20 MiB image does not.
    if (type->first == "image" && size > kEmbedImageLimit) return fail("page_embed_too_large");
    total += size;
    // One bad path fails the whole request, so the returned list has an entry for each requested
    // path in the same order, with the text as it was given.
    out.push_back({requested, path, type->first, type->second, size});
  }
  return out;
}

Result<std::vector<PageEmbedFile>> resolve_page_embed_files(std::string_view thread_id,
                                                            std::string_view run_id,
                                                            const std::vector<std::string>& paths) {
  (void)run_id;  // the run only names the turn; the thread decides the project
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  NUVRA_TRY_LET(std::optional<std::string> project,
                domain::chat_store::query_text(
                    connection, "SELECT project_id FROM chat_threads WHERE thread_id = ?1",
                    {trim(thread_id)}));
  // A thread without a row, a blank project and an unresolved workspace folder all end in the same
  // code, but a database error is passed on as it is.
  if (!project || is_blank(*project)) return fail("page_embed_no_project");
  Result<fs::path> root = domain::company::project_workspace_dir(connection, *project);
  if (!root) return fail("page_embed_no_project");
  return resolve_page_embed_paths(*root, paths);
}

Status open_run_dossier_artifacts(std::string_view dossier_id) {
  NUVRA_TRY_LET(RunDossier dossier, run_dossiers().load_run_dossier(dossier_id));
  NUVRA_TRY_LET(std::optional<fs::path> folder, run_dossiers().open_run_dossier_folder(dossier));
  if (!folder) return fail("run_dossier_project_unavailable");
  const fs::path artifacts = *folder / "artifacts";
  std::error_code ec;
  // The folder is created so that there is something to open for a dossier without artifacts; an
  // existing folder is not an error.
  fs::create_directories(artifacts, ec);
  if (ec) return fail("Create run dossier {} failed: {}", artifacts.string(), ec.message());
  // A folder runs no code, so the file manager is simply asked to open it.
  auto shown = platform::shell_execute_open(artifacts);
  if (!shown) return fail("打开文件失败({}): {}", artifacts.string(), shown.error().text());
  // ShellExecuteW reports success with a value above 32, so 33 passes and 2, file not found,
  // fails.
  if (*shown <= 32) {
    return fail("打开文件失败({}): ShellExecuteW failed ({})", artifacts.string(), *shown);
  }
  return ok();
}

Result<std::uint64_t> tidy_context_memory_items() {
  NUVRA_TRY_LET(std::shared_ptr<ContextMemoryStore> store,
                context_memory_accounts().context_memory_for_account());
  NUVRA_TRY_LET(std::vector<ContextMemoryItem> items, store->list_context_memory_items());
  std::uint64_t pending = 0;
  for (const ContextMemoryItem& item : items) {
    // An error stops the loop and replaces the count, but items handled earlier in it have already
    // been tidied.
    NUVRA_TRY_LET(std::optional<std::string> status, store->tidy_context_memory_item(item));
    // An absent status compares unequal to "pending", so such an item is not counted and may still
    // refresh its role file.
    if (status == "pending") {
      ++pending;
    } else if (item.key.starts_with("role:")) {
      // The 5 is the length of "role:", so the key "role:writer" refreshes "writer". Pending items
      // do not get here, and so leave the role's file as it was.
      store->refresh_role_memory_file(std::string_view(item.key).substr(5));
    }
  }
  return pending;
}

Result<boost::json::value> ContextMemoryStore::put_context_memory_record(const bj::value&) {
  return fail("context_memory_unavailable");
}
Result<boost::json::value> ContextMemoryStore::propose_context_memory_candidate(const bj::value&) {
  return fail("context_memory_unavailable");
}

namespace {

// Missing metadata, a value that is not an object and a member that is not a string all count as
// no match.
bool carries_text(const bj::value* metadata, std::string_view key, std::string_view text) {
  if (metadata == nullptr || !metadata->is_object()) return false;
  const bj::value* v = metadata->as_object().if_contains(key);
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// A missing member and one that is not a string both read as empty text. The view points into the
// object, which must outlive it.
std::string_view text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

Result<boost::json::value> context_memory_put_step(const bj::value& input) {
  NUVRA_TRY_LET(std::shared_ptr<ContextMemoryStore> store,
                context_memory_accounts().context_memory_for_account());
  if (!input.is_object()) return fail("invalid context memory input");
  const bj::object& in = input.as_object();
  const bj::value* metadata = in.if_contains("metadata");
  // Tested on the values as given: no trimming, no change of case.
  const bool to_review = text_member(in, "primaryNamespace").starts_with("user:") &&
                         text_member(in, "recordKind") != "memory_candidate" &&
                         !carries_text(metadata, "management", "explicit_user_managed") &&
                         !carries_text(metadata, "reviewAction", "confirm") &&
                         !carries_text(metadata, "reviewAction", "merge");
  if (!to_review) return store->put_context_memory_record(input);
  bj::object proposal{
      {"targetScope", "user"},
      {"targetRecordKind", in.contains("recordKind") ? in.at("recordKind") : nullptr},
      {"proposalOrigin", "model_inferred"}};
  // Only these six members are copied, so metadata and other extra input do not reach the
  // proposal. Absent members stay absent instead of becoming null.
  for (std::string_view key :
       {"primaryNamespace", "namespaces", "title", "summary", "keywords", "sourceRefs"}) {
    if (const bj::value* v = in.if_contains(key)) proposal[key] = *v;
  }
  return store->propose_context_memory_candidate(proposal);
}

Result<bool> release_agent_browser_session(std::string_view session_id, bool notify) {
  const AgentBrowserHandoff& handoff = agent_browser_handoff();
  NUVRA_TRY_LET(std::optional<AgentBrowserSessionRecord> released,
                handoff.release_agent_browser_instance(session_id));
  // When nothing was released there is no session to describe, so neither the overlay nor the job
  // is queued.
  if (!released) return false;
  handoff.queue_browser_handoff(*released, "release");
  if (notify) {
    skills::practices::PersonalAgentJobRequest job;
    job.role_id = released->owner_role_id.value_or("");
    job.source = "work_bar";
    job.source_ref = "browser-handoff:" + released->session_id;
    // Built from the session id alone, so repeated releases of session "s1" carry the same key,
    // "handoff_resume:s1".
    job.idempotency_key = "handoff_resume:" + released->session_id;
    job.request_text = fmt::format(
        "I've finished on {} ({}). Please continue the task you handed to me, starting from that "
        "page.",
        released->page_title, released->page_url);
    NUVRA_TRY(skills::practices::personal_agent_jobs().enqueue_personal_agent_job(job));
  }
  return true;
}

Result<AgentBrowserSessionRecord> show_agent_browser_session(const bj::value& request) {
  const AgentBrowserHandoff& handoff = agent_browser_handoff();
  NUVRA_TRY_LET(AgentBrowserSessionRecord session, handoff.show_agent_browser_instance(request));
  // The overlay is queued only once the page has been shown, because it needs the session record
  // that the call returns.
  handoff.queue_browser_handoff(session, "show");
  return session;
}

}  // namespace nuvra::commands::provider_auth
