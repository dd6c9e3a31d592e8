// The application's side of link v2.
#include "commands/nuvra_link/link_host.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "commands/nuvra_link/link_v2_server.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_link/pairing.h"
#include "domain/nuvra_link/stop_requests.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/personal_agents/residents.h"
#include "storage/app_database.h"
#include "utils/blocking.h"
#include "utils/http_client/http_client.h"
#include "utils/json_members.h"
#include "utils/logging.h"
#include "utils/product_version.h"
#include "utils/text.h"

namespace nuvra::commands::nuvra_link {

namespace {

namespace link = domain::nuvra_link;
namespace pa = domain::personal_agents;
namespace ca = commands::cloud_account;
namespace http = utils::http_client;

// Ties the link server to the rest of the program through one process-wide host.
// include_phone_link builds that host, installs it and only then starts the listener, because
// link_host() throws until an install has happened. Most host methods pass straight to a store or
// domain call; those that need the running application reach it through a weak handle and cope
// with its absence. Both cloud methods go through post_to_cloud, which tells three outcomes apart:
// an error, no signed-in account, and a reply body.
constexpr std::string_view kCommandsTarget = "nuvra::commands::nuvra_link_v2";

// Written once: readers see nothing or the first host.
std::atomic<const std::shared_ptr<const LinkHost>*> g_host{nullptr};

// The application is held weakly because the installed host is never freed and would otherwise
// keep it alive for good. Both members are set in the constructor and not changed afterwards, so
// the const methods need no lock of their own to read them.
class AppLinkHost final : public LinkHost {
 public:
  AppLinkHost(std::weak_ptr<invoke::AppHandle> app,
              std::function<Result<boost::json::value>()> personal_overview)
      : app_(std::move(app)), personal_overview_(std::move(personal_overview)) {}

  std::string app_version() const override { return std::string(kProductVersion); }

  // An identity that can't be loaded or created becomes "no name"; the reason for the failure is
  // not passed on.
  std::optional<std::string> desktop_name() const override {
    auto identity = link::load_or_create_desktop_identity();
    if (!identity) return std::nullopt;
    return identity->desktop_name;
  }

  std::filesystem::path link_dir() const override { return link::link_files_dir(); }

  std::optional<std::uint32_t> lan_address() const override { return link::detect_lan_ipv4(); }

  Result<std::string> qr_svg(std::string_view text) const override {
    return link::render_pairing_qr(text);
  }

  // The locked pointer keeps the application alive while the event is emitted. Once the
  // application is gone the event is dropped without a trace.
  void emit_event(std::string_view name, const boost::json::value& payload) const override {
    if (auto app = app_.lock()) (void)app->emit(name, boost::json::serialize(payload));
  }

  Result<storage::Connection> open_database() const override {
    return storage::open_app_database();
  }

  Result<boost::json::value> resident_roles() const override { return pa::list_resident_roles(); }

  Result<boost::json::value> personal_overview() const override {
    // Calling an empty std::function would throw, so a host built without this callback answers
    // with an error instead.
    if (!personal_overview_) return fail("personal_overview_unavailable");
    return personal_overview_();
  }

  // An absent or blank id leaves `role` unset and leaves the choice to the resolver; otherwise the
  // trimmed id is looked up, so " r1 " asks for "r1". The session is then fetched by the resolved
  // project and role, not by the text the caller sent.
  Result<std::string> assistant_thread(const std::optional<std::string>& id) const override {
    std::optional<std::string> role;
    if (id && !trim(*id).empty()) role = std::string(trim(*id));
    NUVRA_TRY_LET(auto scope, pa::resolve_personal_agent_role(role));
    return domain::company::get_personal_agent_session(scope.project.id, scope.role.id);
  }

  Result<std::string> enqueue_assistant_job(const AssistantJobRequest& request) const override {
    pa::PersonalAgentJobRequest job;
    // role_id is set only for a non-blank assistant id, and it takes the resolved role's id. An id
    // that does not resolve returns here, before anything is queued.
    if (request.assistant_id && !trim(*request.assistant_id).empty()) {
      NUVRA_TRY_LET(auto scope, pa::resolve_personal_agent_role(request.assistant_id));
      job.role_id = scope.role.id;
    }
    job.source = request.source;
    // The job keeps who sent it (the phone's id) as its source reference.
    if (!request.metadata.empty()) job.source_ref = request.metadata;
    job.idempotency_key = request.dedupe_key;
    job.request_text = request.text;
    NUVRA_TRY_LET(auto queued, pa::enqueue_personal_agent_job(job));
    // `queued.id` is a member, not a local variable, so a plain return would copy it; the explicit
    // move avoids that.
    return std::move(queued.id);
  }

  void mark_assistant_seen(const std::string& id) const override {
    run_blocking(
        "resident_role_mark_seen", [id] { return pa::mark_resident_role_seen(id); },
        [](Status done) {
          if (!done) {
            NUVRA_LOG_DEBUG(kCommandsTarget, "[NuvraLinkV2] mark seen: {}", done.error().text());
          }
        });
  }

  Status request_run_stop(const std::string& thread_id,
                          const std::string& request_id) const override {
    // Without the application there is no state to record in, so the call fails with
    // "nuvra_link_not_installed" and nothing is written.
    NUVRA_TRY_LET(auto state, link_state());
    return link::record_mobile_chat_stop_request(*state, thread_id, request_id);
  }

  Status record_permission_decision(const std::string& phone_id, const std::string& request_id,
                                    const std::string& thread_id,
                                    const std::string& permission_id,
                                    const std::string& decision) const override {
    NUVRA_TRY_LET(auto state, link_state());
    return link::record_mobile_permission_decision(*state, phone_id, request_id, thread_id,
                                                   permission_id, decision);
  }

  Result<bool> cloud_post(std::string_view path, const boost::json::value& body) const override {
    NUVRA_TRY_LET(auto reply, post_to_cloud(path, body));
    // Only the presence of a reply counts: a 204 with an empty body is still true, and the body
    // itself is discarded.
    return reply.has_value();
  }

  Result<std::optional<boost::json::value>> cloud_post_json(
      std::string_view path, const boost::json::value& body,
      std::optional<std::string>* doubled_key_text) const override {
    NUVRA_TRY_LET(auto reply, post_to_cloud(path, body));
    if (!reply) return std::optional<boost::json::value>();
    // With an error code passed in, malformed text is reported through `ec` instead of an
    // exception. An empty body is malformed too, so a 204 that satisfies cloud_post is an error
    // here.
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*reply, ec);
    if (ec) return fail("cloud reply unreadable: {}", ec.message());
    // The parsed value keeps just one entry per key, so a repeated key can be seen only in the raw
    // text. The text may be moved out because `parsed` holds its own data; without a repeat the
    // caller's variable is left as it was.
    if (doubled_key_text && json::names_a_key_twice(*reply)) *doubled_key_text = std::move(*reply);
    return std::optional<boost::json::value>(std::move(parsed));
  }

 private:
  Result<std::shared_ptr<link::NuvraLinkState>> link_state() const {
    auto app = app_.lock();
    // A vanished application and a missing state both end as a null pointer, and so as the same
    // error. The returned shared pointer keeps the state alive for the caller after `app` is
    // released.
    auto state = app ? app->state<link::NuvraLinkState>() : nullptr;
    if (!state) return fail("nuvra_link_not_installed");
    return state;
  }

  std::weak_ptr<invoke::AppHandle> app_;
  std::function<Result<boost::json::value>()> personal_overview_;
};

}  // namespace

void install(std::shared_ptr<const LinkHost> host) {
  static std::mutex once;
  // The lock stops two installers from both seeing an empty slot; readers don't take it and rely
  // on the atomic pointer alone. A null host is ignored, which leaves the slot open for a real one
  // later.
  std::lock_guard<std::mutex> lock(once);
  if (g_host.load() != nullptr || !host) return;
  // Never freed: the host serves the whole process.
  g_host.store(new std::shared_ptr<const LinkHost>(std::move(host)));
}

// The reference may be kept for the life of the process, since the slot is never replaced or freed
// once filled.
const LinkHost& link_host() {
  const auto* host = g_host.load();
  if (host == nullptr) throw std::logic_error("nuvra-link-desktop: install() was not called");
  return **host;
}

Status ensure_link_host_installed() {
  if (g_host.load() == nullptr) return fail("nuvra_link_not_installed");
  return {};
}

std::shared_ptr<const LinkHost> make_app_link_host(
    std::weak_ptr<invoke::AppHandle> app,
    std::function<Result<boost::json::value>()> personal_overview) {
  return std::make_shared<AppLinkHost>(std::move(app), std::move(personal_overview));
}

void include_phone_link(invoke::AppHandle& app,
                        std::function<Result<boost::json::value>()> personal_overview) {
  std::weak_ptr<invoke::AppHandle> weak;
  // shared_from_this throws when no shared_ptr owns the application. The handle then stays empty:
  // the host is installed all the same, but events are dropped and stop or decision records fail.
  try {
    weak = app.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
  }
  install(make_app_link_host(weak, std::move(personal_overview)));
  NUVRA_LOG_INFO(kCommandsTarget, "[NuvraLinkV2] phone link included");
  start_link_v2_listener();
}

// Reads the account, checks the origin, then builds and sends one request. The origin is validated
// before the token is put in a header, so a rejected origin never receives it. The call blocks
// until the reply is in, so it belongs on a blocking job.
Result<std::optional<std::string>> post_to_cloud(std::string_view path,
                                                 const boost::json::value& body) {
  NUVRA_TRY_LET(ca::CloudAccountSettings account, ca::with_cloud_device_refresh_lock_g());
  const std::string token(trim(account.api_key));
  // An unverified account or a blank key counts as not signed in: the result is a success holding
  // nothing, and no request is made.
  if (!account.verified || token.empty()) return std::optional<std::string>();
  NUVRA_TRY_LET(std::string origin,
                ca::validate_cloud_origin(
                    ca::resolve_cloud_base_url(account.cloud_base_url, account.portal_base_url)));
  while (origin.ends_with('/')) origin.pop_back();
  NUVRA_TRY_LET(http::HttpRequest request, ca::build_cloud_http_client());
  request.method = "POST";
  request.url = origin + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = boost::json::serialize(body);
  const http::HttpReply reply = http::fetch(request, 8u << 20);
  // The transport failure is tested first, because the status means something only when a reply
  // arrived. After that only 200 to 299 pass: 204 gives an empty string, while 304 or 401 becomes
  // an error carrying the number.
  if (reply.failure) return fail("cloud request failed: {}", reply.failure->message);
  if (reply.status < 200 || reply.status > 299) return fail("cloud returned HTTP {}", reply.status);
  return std::optional<std::string>(reply.body);
}

}  // namespace nuvra::commands::nuvra_link
