// Route identity, lifecycle poll, poll outcomes, result completion, registration and output
// sync of media jobs.
#include "commands/capability_runtime/media_lifecycle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "commands/capability_runtime/media_comfyui.h"
#include "commands/capability_runtime/media_content.h"
#include "commands/capability_runtime/media_live_projection.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/previs_sequence.h"
#include "commands/capability_runtime/media_runtime_helpers.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "commands/config/app_config.h"
#include "commands/config/media_requests.h"
#include "commands/config/media_route_kinds.h"
#include "commands/config/media_routes.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "platform/file_system.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
namespace mpa = media_provider_adapter;
using config::MediaProviderRoute;
using wc::MediaJobRecord;
using wc::MediaJobRecoveryLease;
using Lease = std::optional<MediaJobRecoveryLease>;

// Bounds the download alone. publish_media_file checks against kMaxMediaResultBytes itself, so a
// lower value set by a test does not change what may be published.
std::atomic<std::uint64_t>& download_limit() {
  static std::atomic<std::uint64_t> limit{kMaxMediaResultBytes};
  return limit;
}
std::atomic<std::int64_t>& backoff_unit_ms() {
  static std::atomic<std::int64_t> ms{1000};
  return ms;
}

// Null outside tests, which makes each reached() call a plain load and compare.
std::atomic<void (*)(std::string_view)>& stage_hook() {
  static std::atomic<void (*)(std::string_view)> hook{nullptr};
  return hook;
}
// Runs the hook on the calling thread, right after a file or a row has changed, so a test can stop
// or interfere between two steps. The stage names are fixed by the callers: "staged", "renamed",
// "marked_running" and "registered".
void reached(std::string_view stage) {
  if (auto* hook = stage_hook().load()) hook(stage);
}

std::atomic<ManagedCredentialRenewal>& renewal_slot() {
  static std::atomic<ManagedCredentialRenewal> renewal{nullptr};
  return renewal;
}
// An installed renewal takes the place of the real one completely. The poll looks only at success
// or failure, not at the returned text.
Result<std::string> renew_managed_credentials() {
  if (ManagedCredentialRenewal renewal = renewal_slot().load()) return renewal();
  // The gateway refused the credential: the device sync brings a new one, then the renewal.
  auto refreshed = cloud_account::refresh_cloud_credentials_and_projection();
  if (!refreshed) return std::unexpected(refreshed.error());
  return std::string("Cloud device credentials refreshed");
}

// The pointer leads into job.metadata, so it must not outlive the record or a change to it. Null
// means the key is missing or the metadata is no object; a stored JSON null still gives a non-null
// pointer.
const bj::value* meta(const MediaJobRecord& job, std::string_view key) {
  return job.metadata.is_object() ? job.metadata.as_object().if_contains(key) : nullptr;
}

// Turns a missing row into an error. Used to fetch the row again after a write, since records
// already in hand do not follow the database.
Result<MediaJobRecord> read_job(storage::Connection& db, std::string_view id) {
  NUVRA_TRY_LET(std::optional<MediaJobRecord> job, wc::get_media_job(db, id));
  if (!job) return fail("media_job_missing");
  return std::move(*job);
}

Result<bool> kind_is_video(std::string_view capability) {
  NUVRA_TRY_LET(config::MediaCapabilityKind kind, config::parse_media_capability_kind(capability));
  return kind == config::MediaCapabilityKind::kVideo;
}

// Keeps three results apart: an error when the checkpoint cannot be loaded, an empty optional when
// the job has none, and the checkpoint. Each caller decides whether having none is a failure.
Result<std::optional<workflow::RecoveryCheckpoint>> checkpoint_of(const MediaJobRecord& job) {
  auto read = workflow::load_recovery_checkpoint(job);
  if (!read) return fail("{}", read.error());
  return std::move(*read);
}

// Trims blanks first, then slashes at both ends: " /v1/images/ " becomes "v1/images". Inner
// slashes stay, so two endpoints that differ only in how they are joined compare equal.
std::string strip_slashes(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Starts an update from the row's present values, so that a caller names only what changes. Pass
// the row as last read: an older record would write its old preview, storage or remote id back.
// The metadata patch stays unset.
wc::MediaJobStateUpdate keep_update(const MediaJobRecord& job, std::string status,
                                    std::string display) {
  wc::MediaJobStateUpdate u{
      .job_id = job.id, .status = std::move(status), .display_state = std::move(display)};
  u.artifact_id = job.artifact_id;
  u.error_message = job.error_message;
  u.remote_id = job.remote_id;
  u.remote_status = job.remote_status;
  u.next_poll_at = job.next_poll_at;
  u.preview = job.preview;
  u.storage = job.storage;
  return u;
}

// Counts from the project's clock and not the system's, so a manual clock in a test governs poll
// times too.
std::string time_in(std::int64_t seconds) {
  return wc::media_job_time_text(nuvra::now() + std::chrono::seconds(seconds));
}

// Six picks from 62 characters. The name need not be unique, because stage_file opens it
// exclusively and tries another on a clash.
std::string random_suffix() {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[device() % kChars.size()];
  return out;
}

// Flushing a file does not flush its directory entry, so after a rename the folder needs an fsync
// of its own. False covers both a failed open and a failed flush.
bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A new file in `folder` holding `bytes`, flushed; its path.
workflow::Recovery<fs::path> stage_file(const fs::path& folder, std::string_view bytes) {
  // Only a name already taken leads to another try; any other open failure ends at once. Staging
  // in the target's own folder keeps the later rename within one file system, and O_EXCL makes
  // sure the file is newly made.
  for (int tries = 0; tries < 8; ++tries) {
    fs::path staged = folder / (".tmp" + random_suffix());
    const int fd =
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::string("media_recovery_stage_unavailable"));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than asked, so the loop goes on from `done`. On failure the
      // partial file is removed before returning.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd);
        ::unlink(staged.c_str());
        return std::unexpected(std::string("media_recovery_stage_write_failed"));
      }
      done += std::size_t(n);
    }
    // Flushed before the rename, so that after a crash the final name cannot stand for contents
    // that never reached the disk.
    if (::fsync(fd) != 0) {
      ::close(fd);
      ::unlink(staged.c_str());
      return std::unexpected(std::string("media_recovery_stage_sync_failed"));
    }
    ::close(fd);
    return staged;
  }
  return std::unexpected(std::string("media_recovery_stage_unavailable"));
}

// Moves a staged file to its name without replacing what is there; the same bytes already
// there count as published.
workflow::Recovery<void> move_into_place(const fs::path& staged, const fs::path& target,
                                         const workflow::MediaFileProof& proof) {
  // The check for an existing file and the rename are one atomic step; a test beforehand would
  // leave a gap in which another writer's file could be overwritten. On every path the staged file
  // is renamed or unlinked here, so callers must not remove it afterwards.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once because the unlink below may set errno again.
    const int err = errno;
    if (err != EEXIST) {
      ::unlink(staged.c_str());
      return std::unexpected(std::string("media_recovery_publish_failed"));
    }
    // The name is taken. Equal bytes there mean an earlier attempt got this far, so a repeated
    // publication succeeds; different bytes are a conflict and stay as they are.
    auto digest = workflow::hash_media_recovery_file(target, proof.size_bytes, proof.mime_type);
    ::unlink(staged.c_str());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != proof.sha256)
      return std::unexpected(std::string("media_recovery_file_conflict"));
    return {};
  }
  // The rename is durable only once the folder that holds the new name is flushed as well.
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // When a flush fails the file stays under its final name. A later attempt then meets it in the
  // branch above and accepts it by its hash.
  const bool file_ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!file_ok || !sync_folder(target.parent_path()))
    return std::unexpected(std::string("media_recovery_file_sync_failed"));
  return {};
}

}  // namespace

// ---- route identity ----

domain::connectors::records::RouteIdentity compute_route_identity(const MediaProviderRoute& r,
                                                                  bool is_video) {
  // Ties the identity to the account or key in use, so a changed credential changes the digest.
  // The "oauth:" prefix keeps an account id from hashing to the same subject as a key with the
  // same text.
  const std::string subject = r.chatgpt_account_id
                                  ? sha256_hex_of_bytes("oauth:" + *r.chatgpt_account_id)
                                  : sha256_hex_of_bytes(r.api_key.value_or(""));
  // The digest is taken over this JSON text, so key names, null handling and the set of fields are
  // all part of it. Changing any of them makes digests stored with existing jobs stop matching,
  // and verify_original_route then refuses those jobs as changed.
  bj::object doc{
      {"adapter", mpa::media_route_protocol_name(mpa::classify_media_route_protocol(is_video, r))},
      {"api", text_or_null(r.api_type)},
      {"base", r.base_url},
      {"binding", r.binding_id},
      {"cancel", text_or_null(r.cancel_endpoint)},
      {"cancelMethod", r.cancel_method},
      {"method", r.poll_method},
      {"model", r.model},
      {"poll", text_or_null(r.poll_endpoint)},
      {"provider", r.provider_id},
      {"route", r.route_id},
      {"subject", subject},
      {"submit", r.endpoint},
      {"target", r.execution_target_id}};
  return {r.provider_id, r.model, sha256_hex_of_bytes(json::write(doc)),
          original_query_supported(is_video, r)};
}

// Tells whether a task can be looked up by its id without touching the submit endpoint. Without a
// poll endpoint, or with a poll method other than GET, the answer is no; the mock video route is
// accepted outright.
bool original_query_supported(bool is_video, const MediaProviderRoute& r) {
  if (is_video && config::route_uses_mock_seedance(true, r)) return true;
  if (!r.poll_endpoint) return false;
  if (r.poll_method != "GET") return false;
  // Builds the task URL with a probe id. If that equals the submit URL, the id has left no trace
  // in it and a poll would hit the submission endpoint.
  const std::string probe =
      mpa::media_route_task_url(r.base_url, *r.poll_endpoint, "nuvra-task-identity");
  if (probe == mpa::join_base_url(r.base_url, r.endpoint)) return false;
  // Catches endpoints that are the same but for outer slashes: "/v1/videos/" and "v1/videos" count
  // as one, so the answer is false.
  return strip_slashes(*r.poll_endpoint) != strip_slashes(r.endpoint);
}

// Reads the configuration again on each call, which is how the poll picks up a renewed credential.
Result<MediaProviderRoute> resolve_media_original_route(const MediaJobRecord& job) {
  NUVRA_TRY_LET(bj::value app_config, config::load_app_config(false));
  return verify_original_route(job, app_config);
}

// Rebuilds the route request from what was stored with the job, resolves it against the given
// configuration, and returns the route only if it can be shown to be the one the job was sent
// over. A differing provider, model or digest is an error, since asking another account or model
// about this task would give a wrong answer.
Result<MediaProviderRoute> verify_original_route(const MediaJobRecord& job,
                                                 const bj::value& app_config) {
  NUVRA_TRY_LET(bool is_video, kind_is_video(job.capability_id));
  const bj::value* request = meta(job, "mediaRequest");
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (!request || !request->is_object()) return std::nullopt;
    const bj::value* v = request->as_object().if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    if (!request || !request->is_object()) return std::nullopt;
    const bj::value* v = request->as_object().if_contains(key);
    return v && v->is_bool() ? std::optional<bool>(v->as_bool()) : std::nullopt;
  };
  config::MediaRouteRequest req;
  // The provider falls back to the job's column when the stored request lacks one. The other
  // fields have no fallback, so a job whose request is missing reaches the model check below
  // without a model and is refused.
  req.provider_id = text("providerId") ? text("providerId") : job.provider_id;
  req.binding_id = text("bindingId");
  req.execution_target_id = text("executionTargetId");
  req.route_id = text("routeId");
  req.model_id = text("modelId");
  req.aspect_ratio = text("requestedAspectRatio");
  req.size = text("requestedSize");
  req.is_video = is_video;
  req.generate_audio = flag("generateAudio");
  req.watermark = flag("watermark");
  req.return_last_frame = flag("returnLastFrame");
  if (request && request->is_object()) {
    if (const bj::value* d = request->as_object().if_contains("durationSeconds");
        d && d->is_number()) {
      boost::system::error_code ec;
      // The conversion must be exact: a negative, fractional or oversized number sets the error
      // code and leaves the duration unset.
      auto n = d->to_number<std::uint32_t>(ec);
      if (!ec) req.duration_seconds = n;
    }
  }
  NUVRA_TRY_LET(MediaProviderRoute route, config::resolve_media_provider_route(app_config, req));
  const auto model = text("modelId");
  // A missing provider or model is treated like a changed one.
  if (!job.provider_id || *job.provider_id != route.provider_id || !model || *model != route.model)
    return fail("media_recovery_route_changed");
  NUVRA_TRY_LET(auto checkpoint, checkpoint_of(job));
  // Without a checkpoint there is no digest to compare. Such a job passes only on the managed
  // cloud provider over https, with the default port, no user info, query or fragment, the path
  // /v1 and the product's own host. Trailing slashes are dropped, so /v1/ passes too. Binding and
  // target must match where the job names them.
  if (!checkpoint) {
    auto url = boost::urls::parse_absolute_uri(route.base_url);
    bool standard = url && route.provider_id == "velkora" && url->scheme() == "https" &&
                    !url->has_userinfo() && !url->has_query() && !url->has_fragment() &&
                    (url->port().empty() || url->port() == "443");
    if (standard) {
      std::string path(url->path());
      while (!path.empty() && path.back() == '/') path.pop_back();
      auto managed =
          boost::urls::parse_absolute_uri(runtime::nuvra_runtime::product_cloud_v1_base());
      standard =
          path == "/v1" && managed && managed->host() == url->host() &&
          (!job.binding_id || *job.binding_id == route.binding_id) &&
          (!job.execution_target_id || *job.execution_target_id == route.execution_target_id);
    }
    if (!standard) return fail("media_recovery_route_identity_missing");
    return route;
  }
  if (!checkpoint->route_identity) return fail("media_recovery_route_identity_missing");
  const std::string& stored = checkpoint->route_identity->digest;
  // The usual case: configuration and credential are as they were at submission. The alternatives
  // further down are for images only.
  if (compute_route_identity(route, is_video).digest == stored) return route;
  if (is_video) return fail("media_recovery_route_changed");
  if (config::is_velkora_cloud_endpoint(route.provider_id, route.base_url)) {
    // A managed image job may carry a digest taken with this poll endpoint. The match only proves
    // identity: the route returned is the current one, not the altered copy.
    MediaProviderRoute changed = route;
    changed.poll_endpoint = "responses/{id}";
    if (compute_route_identity(changed, false).digest == stored) return route;
  } else if (mpa::is_third_party_provider_id(route.provider_id)) {
    // Here the gateway form is what the stored digest describes, so that form is returned for the
    // poll and not the configured one.
    MediaProviderRoute gateway = mpa::third_party_gateway_route(route);
    if (compute_route_identity(gateway, false).digest == stored) return gateway;
  }
  return fail("media_recovery_route_changed");
}

// ---- download ----

std::optional<std::string> media_type_from_url(std::string_view url) {
  // Cuts the query and lowers the case first, so "a/B.PNG?x=.mp4" ends in ".png" and gives
  // image/png. An unknown suffix gives nothing and leaves the choice to the caller.
  const std::string u = ascii_lowercase(url.substr(0, url.find('?')));
  if (u.size() < 4) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},      {".mp4", "video/mp4"},
      {".webm", "video/webm"}, {".mov", "video/quicktime"}};
  for (const auto& [suffix, type] : kTypes) {
    if (u.ends_with(suffix)) return std::string(type);
  }
  return std::nullopt;
}

// Decides whether download_media_result attaches the route's credentials. A text that does not
// parse gives false, and then none are sent.
bool same_url_host(std::string_view a, std::string_view b) {
  auto x = boost::urls::parse_uri_reference(trim(a));
  auto y = boost::urls::parse_uri_reference(trim(b));
  if (!x || !y) return false;
  return x->encoded_host() == y->encoded_host();
}

// Errors arrive as text, so this matches the messages built in download_media_result. Rewording
// one of them there without changing this list would silently end its retries. The status 404 and
// 409 are retried along with 425, 429 and the listed 5xx codes.
bool is_transient_media_download_error(std::string_view e) {
  for (std::string_view s :
       {"error sending request", "读取媒体文件失败", "HTTP 404", "HTTP 409", "HTTP 425", "HTTP 429",
        "HTTP 500", "HTTP 502", "HTTP 503", "HTTP 504"}) {
    if (e.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// Both values are process-wide and stay until set again, so a test that changes them has to
// restore them.
void set_media_download_limits_for_testing(std::uint64_t max_bytes,
                                           std::chrono::milliseconds backoff_unit) {
  download_limit().store(max_bytes);
  backoff_unit_ms().store(backoff_unit.count());
}

// Makes up to three attempts, each with a new request and an empty body, so bytes from a broken
// transfer never mix with the next. An error that is not transient ends the loop at once, and the
// last error's text is what the caller gets.
Result<DownloadedMedia> download_media_result(const std::string& url,
                                              const MediaProviderRoute& route, bool is_video) {
  namespace hc = utils::http_client;
  const std::uint64_t limit = download_limit().load();
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto once = [&]() -> Result<DownloadedMedia> {
      hc::HttpRequest request;
      request.url = url;
      request.timeout = std::chrono::seconds(120);
      // Results often lie on a storage host of their own. The key and account headers go along
      // only when the URL has the same host as the route's base.
      if (same_url_host(route.base_url, url)) {
        if (route.api_key)
          request.headers.emplace_back("Authorization", "Bearer " + *route.api_key);
        if (route.provider_id == "openai-codex") {
          request.headers.emplace_back("OpenAI-Beta", "responses=experimental");
          request.headers.emplace_back("originator", "pi");
          request.headers.emplace_back("User-Agent", "pi (nuvra)");
          if (route.chatgpt_account_id && !is_blank(*route.chatgpt_account_id))
            request.headers.emplace_back("chatgpt-account-id",
                                         std::string(trim(*route.chatgpt_account_id)));
        }
      }
      hc::HttpExchange exchange(request);
      if (auto started = exchange.start(); !started)
        return fail("下载媒体文件失败: error sending request: {}", started.error().message);
      std::optional<std::string> content_type;
      if (auto h = exchange.header("content-type")) {
        // A header with bytes outside tab and printable ASCII is ignored as a whole. Otherwise the
        // parameters are cut off, so "image/png; charset=x" gives "image/png".
        bool visible = true;
        for (char c : *h) visible = visible && (c == '\t' || (c >= 32 && c <= 126));
        if (visible) {
          std::string_view t = trim(h->substr(0, h->find(';')));
          if (!t.empty()) content_type = std::string(t);
        }
      }
      std::string body;
      const long status = exchange.status();
      if (status < 200 || status > 299) {
        // Collects a short excerpt of the error body. The size is checked before each read, so the
        // last piece may go past 4096, and a failed read just ends the excerpt because the status
        // is already the error.
        while (body.size() < 4096) {
          auto piece = exchange.read_some();
          if (!piece || !*piece) break;
          body += **piece;
        }
        const std::string_view t = trim(body);
        return fail("下载媒体文件失败: HTTP {}{}", status,
                    t.empty() ? std::string() : " - " + std::string(t));
      }
      // An early refusal that saves the transfer. A missing or malformed length is no error here,
      // since the count during reading applies in any case.
      if (auto length = exchange.header("content-length")) {
        std::uint64_t declared = 0;
        auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (ec == std::errc() && p == length->data() + length->size() && declared > limit)
          return fail("media_content_too_large");
      }
      while (true) {
        auto piece = exchange.read_some();
        if (!piece) return fail("读取媒体文件失败: {}", piece.error().message);
        if (!*piece) break;
        // Checked before appending, so the body never holds more than the limit; a body of exactly
        // the limit is accepted.
        if (body.size() + (*piece)->size() > limit) return fail("media_content_too_large");
        body += **piece;
      }
      // The header comes first, then the URL's suffix, then a default by job kind.
      std::string type =
          content_type ? *content_type
                       : media_type_from_url(url).value_or(is_video ? "video/mp4" : "image/png");
      return DownloadedMedia{std::move(body), std::move(type)};
    }();
    if (once) return once;
    last_error = once.error().text();
    if (attempt < 2 && is_transient_media_download_error(last_error)) {
      // With the default unit of 1000 ms the waits are (0 + 1) * 2 = 2 s after the first attempt
      // and (1 + 1) * 2 = 4 s after the second. There is none after the third.
      std::this_thread::sleep_for(
          std::chrono::milliseconds((attempt + 1) * 2 * backoff_unit_ms().load()));
      continue;
    }
    break;
  }
  return fail("{}", last_error);
}

// ---- checkpoint and files ----

namespace {

// The platform's canonical form, so that what is written here compares equal to what the
// workspace check finds later.
std::optional<std::string> canonical_text(const fs::path& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return std::nullopt;
  return canonical->string();
}

}  // namespace

// Fixes where a job's files belong before any exist. The first source that gives a root wins: the
// run's binding, then a cwd that is not blank, then the active project's folder; `source` records
// which one it was. The route's identity goes into the same checkpoint.
Result<workflow::RecoveryCheckpoint> build_recovery_checkpoint(
    const config::GenerateMediaArtifactInput& request, const MediaProviderRoute& route,
    bool is_video) {
  workflow::WorkspaceIdentity w;
  std::optional<std::string> root;
  if (request.run_id) {
    NUVRA_TRY_LET(auto binding,
                  domain::execution_ledger::load_run_workspace_binding(*request.run_id));
    if (binding) {
      // A binding that belongs to another project is an error and does not fall through to the
      // next source, which would put the file in a different workspace unnoticed.
      if (binding->project_id != request.project_id)
        return fail("media_recovery_workspace_binding_mismatch");
      root = binding->path;
      w.source = "run_binding";
    }
  }
  if (!root && request.cwd && !is_blank(*request.cwd)) {
    root = *request.cwd;
    w.source = "explicit_cwd";
  }
  if (!root) {
    if (!request.project_id) return fail("media_recovery_project_missing");
    NUVRA_TRY_LET(auto project, domain::company::get_active_project(*request.project_id));
    if (!project.workspace_root) return fail("media_recovery_workspace_missing");
    root = *project.workspace_root;
    w.source = "project";
  }
  const fs::path path(*root);
  // A relative path would change its meaning with the process's working directory, and recovery
  // may happen in a later process.
  if (!path.is_absolute()) return fail("media_recovery_workspace_invalid");
  std::error_code ec;
  // A file in the folder's place means the folder could not be made.
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path, ec)) return fail("media_recovery_workspace_unavailable");
  auto canonical_root = canonical_text(path);
  if (!canonical_root) return fail("media_recovery_workspace_unavailable");
  w.root = std::move(*canonical_root);
  w.project_id = request.project_id;
  w.run_id = request.run_id;
  if (request.output_directory) {
    // Stored in resolved form because sync_media_output later compares the folder with exactly
    // this text and refuses if it leads elsewhere by then.
    auto out = canonical_text(fs::path(*request.output_directory));
    if (!out) return fail("media_recovery_output_unavailable");
    w.output_directory = std::move(*out);
  }
  w.output_file_name = request.output_file_name;
  workflow::RecoveryCheckpoint checkpoint;
  checkpoint.workspace = std::move(w);
  checkpoint.route_identity = compute_route_identity(route, is_video);
  return checkpoint;
}

// Writes the checkpoint as one whole value under its key. A caller must therefore load the current
// one, change it and store it; writing an old copy would lose a file proof or output name recorded
// in between.
Result<MediaJobRecord> store_recovery_checkpoint(const Lease& lease, std::string_view job_id,
                                                 const workflow::RecoveryCheckpoint& checkpoint) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return wc::update_media_job_metadata(
      db, lease, job_id, bj::object{{"recoveryCheckpoint", to_json_value(checkpoint)}});
}

// Notes where a job got stuck, for later runs. A job without a checkpoint has no place for it, and
// that counts as success so the caller can go on to report its own error.
Status record_media_failure_stage(const Lease& lease, std::string_view job_id,
                                  std::string_view stage, std::string_view code) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id));
  NUVRA_TRY_LET(auto checkpoint, checkpoint_of(job));
  if (!checkpoint) return ok();
  checkpoint->failure_stage = std::string(stage);
  checkpoint->last_error_code = std::string(code);
  NUVRA_TRY(store_recovery_checkpoint(lease, job_id, *checkpoint));
  return ok();
}

// Brings the digest, the route columns and the stored request into line with the route really
// used. verify_original_route later reads all three, so leaving one behind would make the job's
// own route look changed.
Status record_media_submission_route(const Lease& lease, std::string_view job_id,
                                     const MediaProviderRoute& route, bool is_video,
                                     const bj::value& media_request) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id));
  NUVRA_TRY_LET(auto checkpoint, checkpoint_of(job));
  if (!checkpoint) return fail("media_recovery_checkpoint_missing");
  // Only the identity is replaced; the workspace and any file already recorded stay as loaded.
  checkpoint->route_identity = compute_route_identity(route, is_video);
  NUVRA_TRY(wc::update_media_job_route(db, lease,
                                       {std::string(job_id), route.provider_id, route.binding_id,
                                        route.execution_target_id, route.route_id}));
  NUVRA_TRY(
      wc::update_media_job_metadata(db, lease, job_id,
                                    bj::object{{"recoveryCheckpoint", to_json_value(*checkpoint)},
                                               {"mediaRequest", media_request},
                                               {"request", media_request}}));
  return ok();
}

// Saves an adapter's own state beside the request it belongs to. The state must be a JSON object,
// the same rule that stored_media_protocol_checkpoint applies when reading, so nothing is written
// that could not be taken up again.
Status write_media_protocol_checkpoint(const Lease& lease, std::string_view job_id,
                                       const mpa::MediaProtocolCheckpoint& checkpoint,
                                       const bj::value& media_request) {
  if (!checkpoint.state.is_object()) return fail("media_protocol_checkpoint_invalid");
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id));
  NUVRA_TRY_LET(auto recovery, checkpoint_of(job));
  if (!recovery) return fail("media_recovery_checkpoint_missing");
  NUVRA_TRY(wc::update_media_job_metadata(
      db, lease, job_id,
      bj::object{{"recoveryCheckpoint", to_json_value(*recovery)},
                 {"protocolCheckpoint", to_json_value(checkpoint)},
                 {"mediaRequest", media_request},
                 {"request", media_request}}));
  return ok();
}

// For callers in the middle of a poll that hold no request: it is taken from the row and written
// back unchanged.
Status record_media_protocol_checkpoint(std::string_view job_id, const Lease& lease,
                                        const mpa::MediaProtocolCheckpoint& checkpoint) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id));
  const bj::value* request = meta(job, "mediaRequest");
  if (request == nullptr) return fail("media_request_missing");
  const bj::value media_request = *request;
  return write_media_protocol_checkpoint(lease, job_id, checkpoint, media_request);
}

// A checkpoint that is missing, unreadable, without an object as its state or made by another
// adapter gives nothing. The poll then asks without earlier state instead of failing.
std::optional<mpa::MediaProtocolCheckpoint> stored_media_protocol_checkpoint(
    const MediaJobRecord& job, std::string_view adapter) {
  const bj::value* stored = meta(job, "protocolCheckpoint");
  if (stored == nullptr) return std::nullopt;
  auto checkpoint =
      wc::stored_metadata_record<mpa::MediaProtocolCheckpoint>(job, *stored, "protocolCheckpoint");
  if (!checkpoint || checkpoint->adapter != adapter || !checkpoint->state.is_object()) {
    return std::nullopt;
  }
  return std::move(*checkpoint);
}

// Publishes the bytes under the workspace and returns the ways to address them: a workspace URI,
// the absolute path and the proof. The root is resolved first, since publish_media_file compares
// it with the verified root of the job's checkpoint.
workflow::Recovery<MediaJobPublication> publish_media_job_output(
    const fs::path& workspace_root, std::string_view bytes, const std::string& content_type,
    const std::string& relative_path, const std::optional<std::string>& job_id, const Lease& lease,
    bool is_video) {
  using R = workflow::Recovery<MediaJobPublication>;
  std::error_code ec;
  const fs::path root = fs::canonical(workspace_root, ec);
  if (ec) return R(std::unexpected("media_recovery_workspace_unavailable"));
  // "image" and "video" are both five characters long. A video type for an image job stops here,
  // before a file is staged.
  if (content_type.size() < 5 || !content_type.starts_with(is_video ? "video" : "image")) {
    return R(std::unexpected("media_recovery_content_kind_mismatch"));
  }
  auto proof = publish_media_file(root, relative_path, bytes, content_type, job_id, lease);
  if (!proof) return R(std::unexpected(std::move(proof.error())));
  return MediaJobPublication{std::move(*proof), "nuvra://workspace/" + relative_path,
                             (root / relative_path).string(), content_type, job_id};
}

// For a job the order is: stage the bytes, verify the workspace, record the proof in the
// checkpoint, open the guarded transaction, rename, commit. With the proof stored first, a crash
// around the rename leaves a row that says which file to expect, and a rerun with the same bytes
// is accepted. Without a job id the file is just staged and moved.
workflow::Recovery<workflow::MediaFileProof> publish_media_file(
    const fs::path& root, const std::string& relative_path, std::string_view bytes,
    const std::string& mime_type, const std::optional<std::string>& job_id, const Lease& lease) {
  using R = workflow::Recovery<workflow::MediaFileProof>;
  auto reason = [](std::string code) { return R(std::unexpected(std::move(code))); };
  if (bytes.empty() || bytes.size() > kMaxMediaResultBytes)
    return reason("media_recovery_content_size_invalid");
  // The first 64 bytes must agree with the claimed type, so an error page delivered as a picture
  // is not published.
  if (!workflow::content_matches_media_type(bytes.substr(0, 64), mime_type))
    return reason("media_recovery_content_format_invalid");
  workflow::MediaFileProof proof{relative_path, sha256_hex_of_bytes(bytes), bytes.size(),
                                 mime_type};
  auto target = workflow::resolve_media_recovery_path(root, relative_path, true);
  if (!target) return reason(target.error());
  if (!target->has_parent_path()) return reason("media_recovery_path_invalid");
  auto staged = stage_file(target->parent_path(), bytes);
  if (!staged) return reason(staged.error());
  if (job_id) reached("staged");
  // Used on each failing exit between staging and the move, where the staged file is still ours to
  // delete. Once move_into_place has been called it has dealt with the file, and exits use
  // `reason` instead.
  auto drop = [&](std::string code) {
    ::unlink(staged->c_str());
    return reason(std::move(code));
  };
  if (!job_id) {
    if (auto moved = move_into_place(*staged, *target, proof); !moved) return reason(moved.error());
    return proof;
  }
  auto db = storage::open_app_database();
  if (!db) return drop(db.error().text());
  auto job = wc::get_media_job(*db, *job_id);
  if (!job) return drop(job.error().text());
  if (!*job) return drop("media_job_missing");
  auto checkpoint = workflow::load_recovery_checkpoint(**job);
  if (!checkpoint) return drop(checkpoint.error());
  if (!*checkpoint) return drop("media_recovery_workspace_identity_missing");
  workflow::RecoveryCheckpoint cp = **checkpoint;
  auto verified_root = workflow::verify_workspace_identity(cp.workspace);
  if (!verified_root) return drop(verified_root.error());
  if (*verified_root != root) return drop("media_recovery_workspace_changed");
  // Once a job has a recorded file, only the same path with the same hash may be published again.
  // A retry that fetched a re-encoded picture ends here as a conflict.
  if (cp.file && (cp.file->relative_path != proof.relative_path || cp.file->sha256 != proof.sha256))
    return drop("media_recovery_file_conflict");
  cp.file = proof;
  // Set in advance and not on failure, so that a process that dies before the rename leaves the
  // stage behind. run_media_original_completion clears it.
  cp.failure_stage = "file_publication";
  cp.last_error_code.reset();
  // Must come before the transaction below: the checkpoint is written through another connection,
  // which would have to wait for a write transaction held open here.
  if (auto stored = store_recovery_checkpoint(lease, *job_id, cp); !stored)
    return drop(stored.error().text());
  auto tx = wc::begin_media_job_guarded_transaction(*db, lease, *job_id);
  if (!tx) return drop(tx.error().text());
  // Resolved a second time because folders along the path may have changed while the checkpoint
  // was being written.
  auto again = workflow::resolve_media_recovery_path(root, relative_path, false);
  if (!again) return drop(again.error());
  if (auto moved = move_into_place(*staged, *again, proof); !moved) return reason(moved.error());
  // After a failed commit the file stays in place. A retry finds the same bytes there and goes on.
  if (Status committed = tx->commit(); !committed) return reason(committed.error().text());
  reached("renamed");
  return proof;
}

// ---- poll outcome and completion ----

namespace {

// `mode` is the kind the preview shows: the video flag while the job runs, the job's kind
// column once it is registered.
bj::object preview_json(std::string mode, bool is_video, const wc::ArtifactStorage& storage,
                        std::optional<std::uint32_t> duration) {
  wc::MediaArtifactPreview p;
  p.mode = std::move(mode);
  p.uri = storage.uri;
  p.absolute_path = storage.absolute_path;
  p.media_type = storage.mime_type;
  p.title = is_video ? "Generate video" : "Generate image";
  p.duration_seconds = duration;
  return to_json_value(p).as_object();
}

// Lets a fixed set of codes through by exact match and folds everything else into one code.
// "下载媒体文件失败: HTTP 403" becomes media_result_materialization_failed, so provider text does not
// reach the checkpoint.
std::string stage_code_of(const std::string& error) {
  for (std::string_view pass :
       {"media_content_too_large", "media_recovery_file_conflict", "media_recovery_symlink_blocked",
        "media_job_operation_busy_or_stale", "media_recovery_content_size_invalid",
        "media_recovery_content_format_invalid"}) {
    if (error == pass) return error;
  }
  return "media_result_materialization_failed";
}

// Turns a completed answer into a stored file and a registered job: fetch or decode, publish, save
// storage and preview, then hand over to run_media_original_completion. `was_ready` marks a job
// that had finished before and only gets its file back; its state is then not touched here, even
// on failure.
Result<MediaJobRecord> complete_media_result(const Lease& lease, const MediaJobRecord& updated,
                                             bool was_ready, const MediaProviderRoute& route,
                                             bool is_video, const mpa::MediaPollOutcome& outcome) {
  if (outcome.payload.kind == mpa::PayloadKind::kNone) {
    NUVRA_TRY(record_media_failure_stage(lease, updated.id, "materialization",
                                         "media_result_content_missing"));
    return fail("media_result_content_missing");
  }
  NUVRA_TRY_LET(auto checkpoint, checkpoint_of(updated));
  if (!checkpoint) return fail("media_recovery_workspace_identity_missing");
  auto root = workflow::verify_workspace_identity(checkpoint->workspace);
  if (!root) return fail("{}", root.error());
  if (!updated.artifact_id) return fail("media_recovery_artifact_identity_missing");

  // Goes into the job's storage so that run_media_original_completion can carry it over; the file
  // proof from which storage is rebuilt there does not hold it.
  const std::optional<std::string> public_url =
      velkora_artifact_url(is_video, route.provider_id,
                           outcome.payload.kind == mpa::PayloadKind::kUrl
                               ? std::optional<std::string_view>(outcome.payload.payload)
                               : std::nullopt);

  auto materialize = [&]() -> Result<wc::ArtifactStorage> {
    DownloadedMedia media;
    // Only a real URL is downloaded. A data: URL and bare base64 are both decoded from the payload
    // itself.
    if (outcome.payload.kind == mpa::PayloadKind::kUrl &&
        !outcome.payload.payload.starts_with("data:")) {
      NUVRA_TRY_ASSIGN(media, download_media_result(outcome.payload.payload, route, is_video));
    } else {
      NUVRA_TRY_LET(
          DecodedMediaContent decoded,
          decode_media_payload(is_video, outcome.payload.mime_type, outcome.payload.payload));
      media = {std::move(decoded.bytes), std::move(decoded.mime_type)};
      // Bare base64 that names no type gets the type its bytes show: providers answer JPEG or
      // WebP as often as PNG, and the default would fail the content check of a good picture.
      if (!is_video && !outcome.payload.mime_type &&
          !trim_start(outcome.payload.payload).starts_with("data:")) {
        if (auto sniffed = comfyui::sniff_image_mime(media.bytes)) media.mime_type = *sniffed;
      }
    }
    std::string ext = workflow::media_recovery_extension(media.mime_type);
    if (ext.empty()) ext = is_video ? "mp4" : "png";
    const std::string relative = workflow::media_recovery_result_path(updated, ext);
    auto published = publish_media_job_output(*root, media.bytes, media.mime_type, relative,
                                              updated.id, lease, is_video);
    if (!published) return fail("{}", published.error());
    wc::ArtifactStorage storage;
    storage.uri = std::move(published->uri);
    storage.absolute_path = std::move(published->absolute_path);
    storage.mime_type = std::move(published->content_type);
    storage.size_bytes = published->proof.size_bytes;
    storage.public_reference_url = public_url;
    return storage;
  };
  auto stored = materialize();
  if (!stored) {
    const std::string code = stage_code_of(stored.error().text());
    NUVRA_TRY(record_media_failure_stage(lease, updated.id, "materialization", code));
    if (!was_ready) {
      // If the route can look the task up and its id is usable, the job stays running and a later
      // poll may fetch the result again. Otherwise there is no second chance, so it is failed for
      // good and its next poll cleared.
      const bool queryable = original_query_supported(is_video, route) && updated.remote_id &&
                             is_valid_path_segment(*updated.remote_id);
      if (!queryable) {
        NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
        // Read again because publishing and the failure stage have written to the row since
        // `updated` was taken.
        NUVRA_TRY_LET(MediaJobRecord job, read_job(db, updated.id));
        wc::MediaJobStateUpdate u = keep_update(job, "failed", "failed");
        u.error_message = "原结果未保存且没有可核验的远端查询来源";
        u.next_poll_at.reset();
        NUVRA_TRY(wc::update_media_job_state(db, lease, u));
      }
    }
    return fail("{}", code);
  }
  if (!was_ready) {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_LET(MediaJobRecord job, read_job(db, updated.id));
    // Storage and preview are saved while the job still counts as running. If the process stops
    // before registration, the row already holds the public URL and the duration that the
    // completion reads from it.
    wc::MediaJobStateUpdate u = keep_update(job, "running", "running");
    u.preview = preview_json(is_video ? "video" : "image", is_video, *stored, route.duration_seconds);
    u.storage = to_json_value(*stored);
    u.error_message.reset();
    NUVRA_TRY(wc::update_media_job_state(db, lease, u));
    reached("marked_running");
  }
  return run_media_original_completion(updated.id, lease, true);
}

}  // namespace

// Writes a provider's answer to the row in one of three ways. A ready job gets metadata only, so a
// late failure cannot take its result away. A failed or cancelled task ends the job. Anything else
// keeps it running, and a completed task then goes on to complete_media_result.
Result<MediaJobRecord> apply_media_poll_outcome(const Lease& lease, const MediaJobRecord& job,
                                                const MediaProviderRoute& route, bool is_video,
                                                const mpa::MediaPollOutcome& outcome) {
  // Merged over what earlier polls stored, so details reported once are not lost; the latest
  // answer on its own goes under providerPollResponse.
  const bj::object provider_response =
      mpa::merge_provider_metadata(meta(job, "providerResponse"), outcome.provider_response);
  std::optional<std::string> remote_status = outcome.remote_status;
  // An answer without a status keeps the last known one, except that a completed task is recorded
  // as "completed".
  if (!remote_status) {
    remote_status = outcome.poll_class == mpa::MediaPollClass::kCompleted
                        ? std::optional<std::string>("completed")
                        : job.remote_status;
  }
  bj::object patch{{"mediaJobId", job.id},
                   {"lastPollAt", wc::media_job_time_text(nuvra::now())},
                   {"pollAdapter", route.poll_method},
                   {"providerPollResponse", outcome.provider_response},
                   {"providerResponse", provider_response},
                   {"remoteStatus", text_or_null(remote_status)}};
  if (outcome.protocol_checkpoint) {
    patch["protocolCheckpoint"] = to_json_value(*outcome.protocol_checkpoint);
  }
  const bool terminal_fail = outcome.poll_class == mpa::MediaPollClass::kFailed ||
                             outcome.poll_class == mpa::MediaPollClass::kCancelled;
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  if (job.status == "ready") {
    // Only metadata is written here, no state. Unless the task is completed, the caller gets an
    // error and the failure stage is noted, while the job remains ready.
    NUVRA_TRY_LET(MediaJobRecord written, wc::update_media_job_metadata(db, lease, job.id, patch));
    if (outcome.poll_class == mpa::MediaPollClass::kCompleted)
      return complete_media_result(lease, written, true, route, is_video, outcome);
    NUVRA_TRY(record_media_failure_stage(lease, job.id, "materialization",
                                         "media_original_result_unavailable"));
    return fail("media_original_result_unavailable");
  }
  if (terminal_fail) {
    bj::object cancel;
    if (const bj::value* stored = meta(job, "remoteCancel"); stored && stored->is_object())
      cancel = stored->as_object();
    // Both endings show that the task is over, but `confirmed` is true only when the provider
    // reports a cancellation. Fields already stored under remoteCancel are kept.
    cancel["terminalObserved"] = true;
    cancel["confirmed"] = outcome.poll_class == mpa::MediaPollClass::kCancelled;
    cancel["observedBy"] = "original_task_query";
    patch["remoteCancel"] = std::move(cancel);
    wc::MediaJobStateUpdate u = keep_update(job, "failed", "failed");
    u.metadata_patch = std::move(patch);
    u.error_message = outcome.error_message.value_or("远端媒体任务失败");
    if (outcome.remote_id) u.remote_id = outcome.remote_id;
    u.remote_status = remote_status;
    u.next_poll_at.reset();
    return wc::update_media_job_state(db, lease, u);
  }
  wc::MediaJobStateUpdate u = keep_update(job, "running", "running");
  u.metadata_patch = std::move(patch);
  // Set even for a completed task: if fetching the result fails afterwards, the job is still
  // scheduled to be asked again. Registration clears it.
  u.next_poll_at = time_in(kMediaJobRunningPollSeconds);
  if (outcome.remote_id) u.remote_id = outcome.remote_id;
  u.remote_status = remote_status;
  u.error_message.reset();
  NUVRA_TRY_LET(MediaJobRecord running, wc::update_media_job_state(db, lease, u));
  if (outcome.poll_class != mpa::MediaPollClass::kCompleted) return running;
  return complete_media_result(lease, running, false, route, is_video, outcome);
}

// Finishes a job from its recorded local file, without asking the provider, so it can be run again
// after an interruption. It verifies the file, marks the job ready unless it already is, projects
// it, clears a failure stage now overcome and, if asked, copies the file to the output folder.
Result<MediaJobRecord> run_media_original_completion(std::string_view job_id, const Lease& lease,
                                                     bool run_output_sync) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(MediaJobRecord job, read_job(db, job_id));
  NUVRA_TRY_LET(auto checkpoint, checkpoint_of(job));
  if (!checkpoint) return fail("media_recovery_checkpoint_missing");
  auto path = workflow::verify_media_recovery_local_file(*checkpoint);
  if (!path) return fail("{}", path.error());
  // Relies on the verification above having succeeded for a recorded file.
  const workflow::MediaFileProof& proof = *checkpoint->file;
  wc::ArtifactStorage storage;
  storage.uri = "nuvra://workspace/" + proof.relative_path;
  storage.absolute_path = path->string();
  storage.mime_type = proof.mime_type;
  storage.size_bytes = proof.size_bytes;
  if (job.storage && job.storage->is_object()) {
    if (const bj::value* u = job.storage->as_object().if_contains("publicReferenceUrl");
        u && u->is_string())
      storage.public_reference_url = std::string(u->as_string());
  }
  NUVRA_TRY_LET(bool is_video, kind_is_video(job.capability_id));
  // No route is at hand here, so the duration comes from the preview saved with the job. An
  // inexact or out-of-range number leaves it unset.
  std::optional<std::uint32_t> duration;
  if (job.preview.is_object()) {
    if (const bj::value* d = job.preview.as_object().if_contains("durationSeconds");
        d && d->is_number()) {
      boost::system::error_code ec;
      auto n = d->to_number<std::uint32_t>(ec);
      if (!ec) duration = n;
    }
  }
  // Skipped for a job that is already ready, so a rerun repeats the later steps without writing
  // this state again.
  if (job.status != "ready") {
    wc::MediaJobStateUpdate u = keep_update(job, "ready", "previewable");
    u.preview = preview_json(job.kind, is_video, storage, duration);
    u.storage = to_json_value(storage);
    u.metadata_patch =
        bj::object{{"mediaJobId", job.id}, {"recoveryCheckpoint", to_json_value(*checkpoint)}};
    u.error_message.reset();
    // A finished job has nothing left to poll.
    u.next_poll_at.reset();
    NUVRA_TRY_ASSIGN(job, wc::update_media_job_state(db, lease, u));
    reached("registered");
  }
  // Comes after the job is marked ready. A failure leaves it ready with the stage "projection",
  // and since run_media_job_poll sends ready jobs back through here, the next run tries the
  // projection again.
  if (Status projected = project_ready_media_job(job, lease); !projected) {
    NUVRA_TRY(record_media_failure_stage(lease, job.id, "projection",
                                         "media_artifact_registration_failed"));
    return fail(projected.error());
  }
  NUVRA_TRY_ASSIGN(job, read_job(db, job_id));
  NUVRA_TRY_LET(auto after, checkpoint_of(job));
  // Clears only stages that the steps above have just got through. "output_sync" is left alone
  // because sync_media_job_output clears its own.
  if (after && after->failure_stage &&
      (*after->failure_stage == "materialization" || *after->failure_stage == "projection" ||
       *after->failure_stage == "file_publication")) {
    after->failure_stage.reset();
    after->last_error_code.reset();
    NUVRA_TRY(store_recovery_checkpoint(lease, job.id, *after));
  }
  if (run_output_sync) {
    // The checkpoint may have been stored a moment ago, so the sync has to start from the row as
    // it is now.
    NUVRA_TRY_ASSIGN(job, read_job(db, job_id));
    NUVRA_TRY(sync_media_job_output(lease, job));
  }
  return read_job(db, job_id);
}

namespace {

// The copy into the output folder; none when the request named no folder.
workflow::Recovery<std::optional<bj::object>> sync_media_output(const Lease& lease,
                                                                const MediaJobRecord& job) {
  using R = workflow::Recovery<std::optional<bj::object>>;
  auto reason = [](std::string code) { return R(std::unexpected(std::move(code))); };
  auto checkpoint = workflow::load_recovery_checkpoint(job);
  if (!checkpoint) return reason(checkpoint.error());
  if (!*checkpoint) return reason("media_recovery_checkpoint_missing");
  workflow::RecoveryCheckpoint cp = **checkpoint;
  if (!cp.workspace.output_directory) return std::optional<bj::object>();
  auto source = workflow::verify_media_recovery_local_file(cp);
  if (!source) return reason(source.error());
  const fs::path out_dir(*cp.workspace.output_directory);
  std::error_code ec;
  // The folder must still resolve to the path stored with the job. If it was removed or replaced
  // by a link to another place, nothing is copied.
  const fs::path canonical = fs::canonical(out_dir, ec);
  if (ec || canonical != out_dir || !fs::is_directory(canonical, ec))
    return reason("media_recovery_output_changed");
  const workflow::MediaFileProof& proof = *cp.file;
  // The name is chosen once and stored before the copy is made. An interrupted or repeated sync
  // therefore aims at the same file instead of leaving a second copy under a new name.
  if (!cp.output_target) {
    const std::string source_name = source->filename().string();
    std::string desired = source_name;
    // A requested name without an extension takes the source's: "shot" with a PNG source becomes
    // "shot.png", while "shot.jpeg" stays as it is. A blank name falls back to the source's own.
    if (cp.workspace.output_file_name && !is_blank(*cp.workspace.output_file_name)) {
      desired = std::string(trim(*cp.workspace.output_file_name));
      if (fs::path(desired).extension().empty()) desired += source->extension().string();
    }
    // The name must be a single path component, so that the copy lands in the output folder
    // itself.
    if (desired.find('/') != std::string::npos || desired == "." || desired == "..")
      return reason("media_recovery_path_invalid");
    // A copy of these very bytes already under the desired name is reused; anything else
    // there keeps its name and the copy takes the next free one.
    auto digest =
        workflow::hash_media_recovery_file(canonical / desired, proof.size_bytes, proof.mime_type);
    cp.output_target = digest && *digest == proof.sha256
                           ? desired
                           : workflow::unique_output_path(canonical, desired).filename().string();
    if (auto stored = store_recovery_checkpoint(lease, job.id, cp); !stored)
      return reason(stored.error().text());
  }
  std::string bytes;
  {
    FILE* f = ::fopen(source->c_str(), "rb");
    if (!f) return reason("media_recovery_file_missing");
    char buffer[1 << 16];
    std::size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, f)) > 0) {
      bytes.append(buffer, n);
      // Stops a file that has grown past the limit from being read to its end; the cut bytes then
      // fail the hash check below.
      if (bytes.size() > kMaxMediaResultBytes) break;
    }
    const bool bad = ::ferror(f);
    ::fclose(f);
    if (bad) return reason("media_recovery_file_unreadable");
  }
  // Hashes the very bytes about to be written, because the file may have changed between its
  // verification and this read.
  if (sha256_hex_of_bytes(bytes) != proof.sha256) return reason("media_recovery_file_changed");
  const fs::path target = canonical / *cp.output_target;
  // Nothing is written when the target already holds these bytes, and the report is the same as
  // for a fresh copy.
  if (auto existing = workflow::hash_media_recovery_file(target, proof.size_bytes, proof.mime_type);
      !existing || *existing != proof.sha256) {
    auto staged = stage_file(canonical, bytes);
    if (!staged) return reason(staged.error());
    // The user's own file of that name is never replaced.
    if (auto moved = move_into_place(*staged, target, proof); !moved) return reason(moved.error());
  }
  return std::optional<bj::object>(bj::object{{"enabled", true},
                                              {"success", true},
                                              {"directory", canonical.string()},
                                              {"absolutePath", target.string()},
                                              {"fileName", *cp.output_target},
                                              {"mimeType", proof.mime_type},
                                              {"sizeBytes", proof.size_bytes}});
}

}  // namespace

// Runs the copy and records how it went. A failed copy becomes metadata and a failure stage, and
// the function still succeeds, because the media job itself is complete without it. Only trouble
// with the database is returned as an error.
Status sync_media_job_output(const Lease& lease, const MediaJobRecord& job) {
  auto report = sync_media_output(lease, job);
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  if (!report) {
    NUVRA_TRY(record_media_failure_stage(lease, job.id, "output_sync", "media_output_sync_failed"));
    NUVRA_TRY(wc::update_media_job_metadata(
        db, lease, job.id,
        bj::object{
            {"outputSync",
             {{"enabled", true}, {"success", false}, {"error", "media_output_sync_failed"}}}}));
    return ok();
  }
  // sync_media_output may just have stored the chosen file name, so the checkpoint is loaded
  // again; storing the caller's older copy would wipe that name.
  NUVRA_TRY_LET(MediaJobRecord again, read_job(db, job.id));
  NUVRA_TRY_LET(auto checkpoint, checkpoint_of(again));
  if (checkpoint && checkpoint->failure_stage == "output_sync") {
    checkpoint->failure_stage.reset();
    checkpoint->last_error_code.reset();
    NUVRA_TRY(store_recovery_checkpoint(lease, job.id, *checkpoint));
  }
  // Null records that no output folder was asked for, as distinct from a copy that failed.
  NUVRA_TRY(wc::update_media_job_metadata(
      db, lease, job.id,
      bj::object{{"outputSync", *report ? bj::value(**report) : bj::value(nullptr)}}));
  return ok();
}

// ---- lifecycle poll ----

void set_media_completion_stage_hook_for_testing(void (*hook)(std::string_view stage)) {
  stage_hook().store(hook);
}

// Null restores the real device refresh.
void set_managed_credential_renewal_for_testing(ManagedCredentialRenewal renewal) {
  renewal_slot().store(renewal);
}

// Tells whether a job without a remote id can still be looked up by its own id, which serves as
// the client request id. For a video or image it is enough that the stored client request id
// equals the job id. An image also qualifies by a raw provider error that says the submission
// awaits verification. The id goes into a query, so it must be a valid path segment.
bool managed_submission_recoverable(const MediaJobRecord& job) {
  if (job.provider_id != "velkora" || !is_valid_path_segment(job.id)) return false;
  boost::system::error_code ec;
  // A path that is missing at any level gives null, so the error code needs no check of its own.
  const bj::value* id = job.metadata.find_pointer("/submissionRecovery/clientRequestId", ec);
  if (id && id->is_string() && id->as_string() == job.id &&
      (job.kind == "video" || job.kind == "image"))
    return true;
  if (job.kind != "image") return false;
  const bj::value* raw = meta(job, "rawProviderError");
  return raw && raw->is_string() &&
         std::string_view(raw->as_string()).find("media_submission_pending_verification") !=
             std::string_view::npos;
}

// One poll of the original task: settle what can be asked, verify the route, ask, then apply the
// answer or put the poll off. Failures come in two forms. A call that fails is returned as an
// error, while an answer that carries an error code is no failure of this function and only moves
// the next poll.
Result<MediaJobRecord> poll_media_job_lifecycle(const Lease& lease, const MediaJobRecord& job) {
  std::optional<std::string> remote_id;
  // A blank id counts as none, and surrounding blanks are dropped before the id is checked and
  // used.
  if (job.remote_id && !is_blank(*job.remote_id)) remote_id = std::string(trim(*job.remote_id));
  if (remote_id && !is_valid_path_segment(*remote_id))
    return fail("media_recovery_remote_id_invalid");
  const bool previs = meta(job, "comfyuiPrevisSequence") != nullptr;
  if (!previs && !remote_id && !managed_submission_recoverable(job)) {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    // Nothing can be asked, but an unconfirmed submission still ends with its receipt window
    // instead of being deferred for ever.
    NUVRA_TRY_LET(auto stopped,
                  wc::stop_polling_after_receipt_window(db, lease, job.id, nuvra::now()));
    if (stopped) return std::move(*stopped);
    return wc::defer_media_job_poll(db, lease, {job.id, "remote_id_missing", 60});
  }
  NUVRA_TRY_LET(bool is_video, kind_is_video(job.capability_id));
  NUVRA_TRY_LET(MediaProviderRoute route, resolve_media_original_route(job));
  // An image job without a remote id can only ask for its submission receipt, and that is
  // supported on the managed cloud endpoint alone.
  if (!remote_id && !is_video &&
      !config::is_velkora_cloud_endpoint(route.provider_id, route.base_url))
    return fail("media_original_query_route_unsupported");
  // Put off for sixty seconds and not failed: the task may well be running, but this route offers
  // no query to find out.
  if (remote_id && !original_query_supported(is_video, route)) {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    return wc::defer_media_job_poll(db, lease, {job.id, "poll_protocol_unverified", 60});
  }
  const mpa::MediaRouteProtocol protocol = mpa::classify_media_route_protocol(is_video, route);
  // Takes the route as a parameter because it may run twice, the second time with a renewed route.
  // The protocol stays the one classified from the first route.
  auto ask = [&](const MediaProviderRoute& r) -> Result<mpa::MediaPollOutcome> {
    if (previs) {
      auto driven = poll_media_job_on_comfyui(lease, job, r);
      if (!driven) return fail("comfyui_previs_poll: {}", driven.error().text());
      return driven;
    }
    // A ComfyUI prompt is looked up in the server's history, its own read-only query.
    if (protocol == mpa::MediaRouteProtocol::kComfyUi)
      return poll_media_job_on_comfyui(lease, job, r);
    // The adapter takes up its own state of the task where it left it.
    return remote_id ? mpa::poll_remote_media_task(
                           protocol, is_video, r, *remote_id,
                           stored_media_protocol_checkpoint(
                               job, mpa::media_route_protocol_name(protocol)))
                     : mpa::query_submission_receipt(protocol, is_video, r, job.id);
  };
  Result<mpa::MediaPollOutcome> outcome = ask(route);
  // A single error text on the managed provider leads to a second attempt; any other failure of
  // the call ends the poll here.
  if (!outcome) {
    if (route.provider_id != "velkora" ||
        outcome.error().text() != "managed_media_poll_auth_expired") {
      // The previs driver's own words reach the caller; a provider's failure detail does not.
      if (previs) return std::unexpected(outcome.error());
      return fail("media_original_query_failed");
    }
    // The managed credential expired: renew once, ask again over the renewed route, which must
    // still be the same provider and model.
    NUVRA_TRY(renew_managed_credentials());
    // Resolving goes through the identity check again, so a renewal that switched the account or
    // the endpoint is refused there.
    NUVRA_TRY_LET(MediaProviderRoute renewed, resolve_media_original_route(job));
    if (renewed.provider_id != route.provider_id || renewed.model != route.model)
      return fail("managed_media_poll_route_changed");
    route = std::move(renewed);
    outcome = ask(route);
    if (!outcome) return fail("media_original_query_failed");
  }
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  const Timestamp now = nuvra::now();
  if (!outcome->error_code) {
    // The previs driver writes the job as it goes: its outcome applies to the row as it is now.
    MediaJobRecord target = job;
    if (previs) {
      NUVRA_TRY_LET(std::optional<MediaJobRecord> current, wc::get_media_job(db, job.id));
      if (!current) return fail("媒体任务不存在");
      target = std::move(*current);
    }
    NUVRA_TRY_LET(MediaJobRecord updated,
                  apply_media_poll_outcome(lease, target, route, is_video, *outcome));
    // The working folder is dropped only once the job is ready; until then the sequence may still
    // need it. A failed removal is ignored and does not spoil the result.
    if (previs && updated.status == "ready") {
      if (auto dir = comfyui::previs_work_dir(job.id)) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
      }
    }
    // Checked after the answer has been applied, so a result that arrives at the last moment is
    // taken before the job can be stopped.
    NUVRA_TRY_LET(auto stopped, wc::stop_polling_after_remote_window(db, lease, updated.id, now));
    return stopped ? std::move(*stopped) : std::move(updated);
  }
  // A poll that is put off still keeps what its adapter learnt of the task.
  if (outcome->protocol_checkpoint) {
    NUVRA_TRY(record_media_protocol_checkpoint(job.id, lease, *outcome->protocol_checkpoint));
  }
  // An unconfirmed receipt has a window of its own, tried before the general one, so that such a
  // job ends with the reason that fits it.
  if (*outcome->error_code == "submission_receipt_unconfirmed") {
    NUVRA_TRY_LET(auto stopped, wc::stop_polling_after_receipt_window(db, lease, job.id, now));
    if (stopped) return std::move(*stopped);
  }
  NUVRA_TRY_LET(auto stopped, wc::stop_polling_after_remote_window(db, lease, job.id, now));
  if (stopped) return std::move(*stopped);
  // Reached only when neither window has closed. The adapter's own wait is used if it gave one,
  // otherwise sixty seconds.
  return wc::defer_media_job_poll(
      db, lease,
      {job.id, *outcome->error_code, std::int64_t(outcome->retry_after_seconds.value_or(60))});
}

// The entry for one step under a lease. A ready job is completed from its local file without
// asking the provider; any other job is polled.
Result<MediaJobRecord> run_media_job_poll(const MediaJobRecord& job, const Lease& lease) {
  if (job.status == "ready") {
    // A job finished before checkpoints existed gets one made from its stored file first.
    auto source = workflow::load_or_adopt_recovery_checkpoint(job);
    if (!source) return fail("{}", source.error());
    // Stored before the next call because the completion loads the checkpoint from the row and
    // takes none as an argument.
    NUVRA_TRY(store_recovery_checkpoint(lease, job.id, *source));
    // The last argument leaves out the copy into the output folder, which complete_media_result
    // does ask for.
    return run_media_original_completion(job.id, lease, false);
  }
  return poll_media_job_lifecycle(lease, job);
}

}  // namespace nuvra::commands::capability_runtime
