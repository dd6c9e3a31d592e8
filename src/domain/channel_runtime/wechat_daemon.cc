// The WeChat long poll and the daemon start. Each poll runs on the blocking pool; the pause
// between polls is a runtime timer, so no event-loop thread waits out a 40 s long poll.
#include "domain/channel_runtime/wechat_daemon.h"

#include <atomic>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "domain/channel_runtime/channel_plugins.h"
#include "domain/personal_agents/channel_links.h"
#include "domain/channel_runtime/tencent_senders.h"
#include "domain/channel_runtime/wechat_accounts.h"
#include "storage/app_database.h"
#include "utils/blocking.h"
#include "utils/http_client/http_client.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/redaction.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::string_view kChannelVersion = "nuvra-channel-runtime/2.9.30";
constexpr std::chrono::seconds kPollTimeout{40};

struct DaemonState {
  std::mutex mutex;
  ChannelDaemonServices services;
  // Accounts whose loop is alive. Held across the start's record-and-spawn and the loop's
  // decision to end, so a start never counts on a loop that is about to end.
  std::mutex tasks_mutex;
  std::set<std::string, std::less<>> tasks;
};

DaemonState& state() {
  static DaemonState s;
  return s;
}

ChannelDaemonServices services() {
  std::lock_guard lock(state().mutex);
  return state().services;
}

std::optional<bj::value> load_config() {
  auto s = services();
  if (!s.load_config) return std::nullopt;
  return s.load_config();
}

ChannelRuntimeDiagnostic diagnostic(std::string classification, std::string message,
                                    std::optional<std::string> preview = std::nullopt) {
  return {std::move(classification), std::move(message), std::nullopt, std::nullopt,
          std::move(preview)};
}

// A start refused for missing settings: recorded, not running.
void refuse_start(ChannelRuntimeDaemonStatus& status, std::string message) {
  status.running = false;
  status.readiness = "not_configured";
  status.failure_classification = "configuration_missing";
  status.diagnostic = diagnostic("spawn_failed", std::move(message));
}

// "ret" and "errcode" of an object reply; missing or not integers count as 0.
std::pair<std::int64_t, std::int64_t> reply_codes(const bj::value& reply) {
  if (!reply.is_object()) return {0, 0};
  const bj::object& o = reply.get_object();
  return {provider_integer(o.if_contains("ret")).value_or(0),
          provider_integer(o.if_contains("errcode")).value_or(0)};
}

std::string preview_of(std::string_view body) { return redact_secrets_and_truncate(body, 500); }

// The loop's record after a poll, written only while the entry still reads running.
void record_poll(std::string_view account, const std::string& started,
                 const std::expected<std::size_t, WechatPollFailure>& outcome) {
  ChannelRuntimeDaemonStatus status = channel_daemon_status_entry("wechat", std::string(account));
  status.last_poll_at = started;
  if (outcome) {
    status.running = true;
    status.readiness = "running";
    if (*outcome > 0) {
      status.last_message_at = now_rfc3339();
    } else if (auto current = get_daemon_status("wechat", std::string(account))) {
      status.last_message_at = current->last_message_at;
    }
    status.diagnostic = diagnostic("clean_exit", "WeChat daemon poll completed; processed " +
                                                     std::to_string(*outcome) + " message(s).");
  } else {
    status.running = false;
    status.readiness =
        outcome.error().classification == "session_expired" ? "session_expired" : "failed";
    status.failure_classification = outcome.error().classification;
    status.diagnostic = diagnostic(outcome.error().classification, outcome.error().message,
                                   outcome.error().preview);
  }
  (void)record_daemon_status(status);
}

void schedule_poll(std::string account);

// Runs on the blocking pool: decides, polls, records. True to poll again after the pause.
bool poll_step(const std::string& account) {
  {
    std::lock_guard lock(state().tasks_mutex);
    if (!wechat_daemon_running(account)) {
      state().tasks.erase(account);
      return false;
    }
  }
  const std::string started = now_rfc3339();
  const auto outcome = poll_wechat_updates_once(account);
  std::lock_guard lock(state().tasks_mutex);
  if (!wechat_daemon_running(account)) {
    state().tasks.erase(account);
    return false;
  }
  record_poll(account, started, outcome);
  if (!outcome) {
    state().tasks.erase(account);
    return false;
  }
  return true;
}

void schedule_poll(std::string account) {
  (void)run_blocking(
      "wechat_longpoll", [account] { return poll_step(account); },
      [account](Result<bool> again) {
        if (!again) {
          log::log(log::Level::kWarn, "nuvra::commands::channel_runtime::wechat_daemon",
                   "WeChat daemon stopped: {}", again.error().text());
          std::lock_guard lock(state().tasks_mutex);
          state().tasks.erase(account);
          return;
        }
        if (!*again) return;
        runtime::Runtime::shared().run_after(services().pause,
                                             [account] { schedule_poll(account); });
      });
}

bool credentials_present(const bj::value* node) {
  if (node == nullptr || !node->is_object()) return false;
  const bj::object& o = node->get_object();
  auto text = [&](std::string_view key) -> bool {
    const bj::value* v = o.if_contains(key);
    return v && v->is_string() && !is_blank(v->get_string());
  };
  if (!text("appId")) return false;
  return text("clientSecret") || text("appSecret");
}

const bj::value* find_pointer(const bj::value& doc, std::string_view ptr) {
  boost::system::error_code ec;
  const bj::value* v = doc.find_pointer(ptr, ec);
  return ec ? nullptr : v;
}

}  // namespace

void install_channel_daemon_services(ChannelDaemonServices s) {
  note_hook_installed("channel_daemon_services");
  std::lock_guard lock(state().mutex);
  state().services = std::move(s);
}

std::filesystem::path wechat_sync_cursor_path(std::string_view account_id) {
  return wechat_accounts_dir() / (safe_file_stem(account_id) + ".sync.json");
}

std::optional<std::string> read_wechat_sync_cursor(std::string_view account_id) {
  auto doc = read_json_file_value(wechat_sync_cursor_path(account_id));
  if (!doc || !doc->is_object()) return std::nullopt;
  const bj::object& o = doc->get_object();
  const bj::value* v = o.if_contains("getUpdatesBuf");
  if (v == nullptr) v = o.if_contains("get_updates_buf");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

Result<std::size_t> process_wechat_updates(std::string_view account_id, const bj::value& reply) {
  const auto [ret, errcode] = reply_codes(reply);
  if (ret == -14 || errcode == -14) return fail("WeChat session expired.");
  if (ret != 0 || errcode != 0) {
    return fail("WeChat getupdates failed: ret={} errcode={}", ret, errcode);
  }
  if (!reply.is_object()) return std::size_t{0};
  const bj::object& o = reply.get_object();
  std::size_t count = 0;
  if (const bj::value* msgs = o.if_contains("msgs"); msgs && msgs->is_array()) {
    const auto s = services();
    if (!s.dispatch_inbound) return fail("WeChat inbound processing is not available.");
    for (const bj::value& msg : msgs->get_array()) {
      NUVRA_TRY_LET(
          bj::value routed,
          s.dispatch_inbound("wechat", bj::object{{"accountId", account_id}, {"msg", msg}}));
      (void)routed;
    }
    count = msgs->get_array().size();
  }
  const bj::value* cursor = o.if_contains("get_updates_buf");
  if (cursor == nullptr) cursor = o.if_contains("sync_buf");
  if (cursor != nullptr && cursor->is_string()) {
    const bj::object file{{"accountId", account_id},
                          {"getUpdatesBuf", cursor->get_string()},
                          {"schemaVersion", 1},
                          {"updatedAt", now_rfc3339()}};
    if (auto written = write_wechat_file(wechat_sync_cursor_path(account_id),
                                         json::write(file, json::Style::kPretty));
        !written) {
      return fail("Write WeChat sync cursor failed: {}", written.error().text());
    }
  }
  return count;
}

std::expected<std::size_t, WechatPollFailure> poll_wechat_updates_once(
    std::string_view account_id) {
  using Failure = std::unexpected<WechatPollFailure>;
  const std::string account(account_id);
  const std::optional<bj::value> record = read_wechat_account_record(account);
  if (!record) {
    return Failure({"configuration_missing", "WeChat account " + account + " is not logged in.",
                    std::nullopt});
  }
  std::string base = wechat_ilink_base_url();
  if (record->is_object()) {
    const bj::value* b = record->get_object().if_contains("baseUrl");
    if (b && b->is_string() && !is_blank(b->get_string())) {
      base = std::string(trim(std::string_view(b->get_string())));
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::optional<std::string> token = wechat_bot_token(account, record);
  if (!token) {
    return Failure(
        {"credential_missing", "WeChat account " + account + " has no bot token.", std::nullopt});
  }
  const std::string cursor = read_wechat_sync_cursor(account).value_or("");
  const std::string body =
      json::write(bj::object{{"base_info", bj::object{{"channel_version", kChannelVersion}}},
                             {"get_updates_buf", cursor}});
  http::HttpRequest request;
  request.method = "POST";
  request.url = base + "/ilink/bot/getupdates";
  request.headers = {{"Content-Type", "application/json"},
                     {"AuthorizationType", "ilink_bot_token"},
                     {"Authorization", "Bearer " + *token}};
  if (auto tag = wechat_route_tag(load_config())) request.headers.emplace_back("SKRouteTag", *tag);
  request.body = body;
  request.timeout = kPollTimeout;
  const http::HttpReply reply = http::fetch(request, kSenderReplyLimit + 1);
  if (reply.failure) {
    if (reply.status == 0) {
      const bool timed_out = reply.failure->kind == http::HttpFailure::Kind::kTimedOut;
      return Failure({timed_out ? "timeout" : "transport_error",
                      "WeChat getupdates request failed: " + reply.failure->message, std::nullopt});
    }
    return Failure({"protocol_error",
                    "Read WeChat getupdates response failed: " + reply.failure->message,
                    std::nullopt});
  }
  if (reply.body_truncated || reply.body.size() > kSenderReplyLimit) {
    return Failure({"protocol_error",
                    "Read WeChat getupdates response failed: response body exceeds " +
                        std::to_string(kSenderReplyLimit) + " bytes",
                    std::nullopt});
  }
  if (reply.status < 200 || reply.status > 299) {
    return Failure({"transport_error",
                    "WeChat getupdates HTTP status " + std::to_string(reply.status),
                    preview_of(reply.body)});
  }
  auto parsed = parse_provider_answer(reply.body);
  if (!parsed) {
    return Failure({"protocol_error",
                    "Parse WeChat getupdates response failed: " + parsed.error().text(),
                    preview_of(reply.body)});
  }
  const auto [ret, errcode] = reply_codes(*parsed);
  if (ret == -14 || errcode == -14) {
    return Failure(
        {"session_expired", "WeChat session expired; QR login must be refreshed.", std::nullopt});
  }
  if (ret != 0 || errcode != 0) {
    return Failure({"protocol_error",
                    "WeChat getupdates failed: ret=" + std::to_string(ret) +
                        " errcode=" + std::to_string(errcode),
                    preview_of(reply.body)});
  }
  auto processed = process_wechat_updates(account, *parsed);
  if (!processed) return Failure({"protocol_error", processed.error().text(), std::nullopt});
  return *processed;
}

void spawn_wechat_daemon(std::string_view account_id) {
  {
    std::lock_guard lock(state().tasks_mutex);
    if (!state().tasks.insert(std::string(account_id)).second) return;
  }
  schedule_poll(std::string(account_id));
}

void restart_channel_daemons_at_startup() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  (void)run_blocking(
      "personal_wechat_in_use",
      []() -> Result<bool> {
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        return personal_agents::channel_has_active_link(c, "wechat");
      },
      [](Result<bool> in_use) {
        if (!in_use || !*in_use) return;
        (void)run_blocking(
            "personal_wechat_restart",
            [] {
              auto accounts = channel_runtime_wechat_account_status();
              if (!accounts) return;
              for (const WechatAccountStatus& a : *accounts) {
                if (a.readiness != "ready") continue;
                if (auto restarted = start_wechat_daemon(a.account_id, std::nullopt); !restarted) {
                  const std::string text = restarted.error().text();
                  const std::string_view cut = truncate_chars(text, 160);
                  log::log(log::Level::kWarn, "nuvra::commands::channel_runtime::personal_route",
                           "[PersonalAgent] WeChat runtime did not restart: {}{}", cut,
                           cut.size() < text.size() ? "…" : "");
                }
              }
            },
            [](auto) {});
      });
}

bool wechat_daemon_task_alive(std::string_view account_id) {
  std::lock_guard lock(state().tasks_mutex);
  return state().tasks.contains(account_id);
}

Result<ChannelRuntimeDaemonStatus> start_wechat_daemon(const std::optional<std::string>& account_id,
                                                       const std::optional<bj::value>& fixture) {
  const std::string account = account_id.value_or("default");
  if (!fixture) {
    if (auto entry = get_daemon_status("wechat", account); entry && entry->running) {
      return std::move(*entry);
    }
  }
  ChannelRuntimeDaemonStatus status = channel_daemon_status_entry("wechat", account);
  status.running = true;
  status.readiness = "running";
  status.last_poll_at = now_rfc3339();
  status.diagnostic =
      diagnostic("clean_exit", "WeChat daemon started under Nuvra Channel Runtime.");
  if (fixture) {
    NUVRA_TRY_LET(std::size_t processed, process_wechat_updates(account, *fixture));
    if (processed > 0) status.last_message_at = now_rfc3339();
    NUVRA_TRY(record_daemon_status(status));
    return status;
  }
  if (!read_wechat_account_record(account)) {
    refuse_start(status, "WeChat account " + account + " is not logged in.");
    NUVRA_TRY(record_daemon_status(status));
    return status;
  }
  {
    // Recorded under the task lock, so a loop deciding to end sees this start.
    std::lock_guard lock(state().tasks_mutex);
    NUVRA_TRY(record_daemon_status(status));
  }
  spawn_wechat_daemon(account);
  return status;
}

bool qqbot_account_configured(const std::optional<bj::value>& config, std::string_view account_id) {
  const bj::value doc = config.value_or(bj::object{});
  const bj::value* node = nullptr;
  for (std::string_view p :
       {"/appConnections/qqbot", "/channels/qqbot", "/channels/openclaw-qqbot"}) {
    if ((node = find_pointer(doc, p)) != nullptr) break;
  }
  if (node == nullptr) return false;
  if (account_id == "default") {
    if (credentials_present(node) ||
        credentials_present(find_pointer(*node, "/accounts/default"))) {
      return true;
    }
  }
  return credentials_present(find_pointer(*node, "/accounts/" + json_pointer_token(account_id)));
}

Result<ChannelRuntimeDaemonStatus> start_channel_daemon(
    const ChannelRuntimeDaemonControlInput& input) {
  const std::string kind = normalize_channel_id(input.channel_id);
  if (kind == "wechat") return start_wechat_daemon(input.account_id, input.fixture);
  if (kind != "qqbot") return fail("Unsupported Channel Runtime daemon: {}", kind);
  const std::string account = input.account_id.value_or("default");
  ChannelRuntimeDaemonStatus status = channel_daemon_status_entry("qqbot", account);
  status.running = true;
  status.readiness = "running";
  status.last_poll_at = now_rfc3339();
  status.diagnostic =
      diagnostic("clean_exit", "QQ WebSocket supervisor started under Nuvra Channel Runtime.");
  if (input.fixture) {
    const auto s = services();
    if (!s.dispatch_inbound) return fail("QQ inbound processing is not available.");
    NUVRA_TRY_LET(bj::value routed, s.dispatch_inbound("qqbot", *input.fixture));
    const bj::value* accepted =
        routed.is_object() ? routed.get_object().if_contains("accepted") : nullptr;
    if (accepted && accepted->is_bool() && accepted->get_bool()) {
      status.last_message_at = now_rfc3339();
    }
  } else if (!qqbot_account_configured(load_config(), account)) {
    refuse_start(status, "QQ Bot account " + account + " is not configured.");
  }
  NUVRA_TRY(record_daemon_status(status));
  return status;
}

}  // namespace nuvra::domain::channel_runtime
