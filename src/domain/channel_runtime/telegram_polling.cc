// Telegram personal polling. A round runs whole on the blocking pool (the state read, the
// long poll, the ingestion); the pause between rounds is a runtime timer.
#include "domain/channel_runtime/telegram_polling.h"

#include <atomic>
#include <charconv>

#include <boost/json.hpp>

#include "domain/channel_runtime/channel_router.h"
#include "domain/personal_agents/channel_links.h"
#include "domain/channel_runtime/telegram_update.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "storage/app_database.h"
#include "utils/blocking.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "nuvra::commands::channel_runtime::telegram_polling";
constexpr std::chrono::seconds kRequestTimeout{40};

void warn(const std::string& text) { log::log(log::Level::kWarn, kLogTarget, "{}", text); }

struct Fetched {
  bj::array updates;
};

Result<Fetched> fetch_updates(const TelegramPollingServices& s,
                              std::optional<std::int64_t> offset) {
  if (!s.load_config) return fail("telegram_disabled");
  NUVRA_TRY_LET(bj::value config, s.load_config());
  const bj::value* settings = connectors::catalog::find_telegram_config(config);
  if (!connectors::catalog::messaging_channel_enabled(settings)) return fail("telegram_disabled");
  NUVRA_TRY_LET(connectors::catalog::BotSettings bot,
                connectors::catalog::read_telegram_bot_settings(settings));
  std::string base = bot.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::HttpRequest request;
  request.url = base + "/bot" + bot.token +
                "/getUpdates?timeout=25&allowed_updates=" + form_encode(R"(["message"])");
  if (offset) request.url += "&offset=" + std::to_string(*offset);
  request.timeout = kRequestTimeout;
  const http::HttpReply reply = http::fetch(request);
  if (reply.failure && reply.status == 0) {
    return fail("telegram_request_failed: {}",
                connectors::service::branches::http_error_reason_text(*reply.failure));
  }
  if (reply.status == 409) return fail("telegram_webhook_active");
  if (reply.failure) {
    return fail("telegram_request_failed: {}",
                connectors::service::branches::http_error_reason_text(*reply.failure));
  }
  auto parsed = json::parse(reply.body);
  if (!parsed) return fail("telegram_response_invalid");
  const bj::object* o = parsed->if_object();
  const bj::value* ok_member = o ? o->if_contains("ok") : nullptr;
  if (ok_member == nullptr || !ok_member->is_bool() || !ok_member->get_bool()) {
    return fail("telegram_request_rejected");
  }
  Fetched out;
  if (const bj::value* result = o->if_contains("result"); result && result->is_array()) {
    out.updates = result->get_array();
  }
  return out;
}

std::optional<std::int64_t> update_id_of(const bj::value& update) {
  if (!update.is_object()) return std::nullopt;
  const bj::value* id = update.get_object().if_contains("update_id");
  if (id == nullptr) return std::nullopt;
  if (id->is_int64()) return id->get_int64();
  if (id->is_uint64() && id->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(id->get_uint64());
  }
  return std::nullopt;
}

std::atomic<bool> g_started{false};

void schedule_round(std::shared_ptr<TelegramPollingServices> services) {
  (void)run_blocking(
      "telegram_personal_polling_state",
      [services] { return run_telegram_polling_round(*services); },
      [services](Result<milliseconds> pause) {
        // A round the quit cancelled is no polling failure, and no next round follows it.
        if (runtime::Runtime::shared().stopping()) return;
        milliseconds wait = services->failure_pause;
        if (pause) {
          wait = *pause;
        } else {
          warn("[PersonalAgent] Telegram polling failed: " + pause.error().text());
        }
        if (wait.count() == 0) {
          runtime::Runtime::shared().spawn("telegram_personal_polling",
                                           [services] { schedule_round(services); });
          return;
        }
        runtime::Runtime::shared().run_after(wait, [services] { schedule_round(services); });
      });
}

}  // namespace

Result<bj::value> ingest_telegram_polled_update(const bj::value& update) {
  NUVRA_TRY_LET(ChannelInboundMessage message, parse_telegram_update(update));
  message.metadata["transport"] = "telegram-bot-polling";
  message.details["transport"] = "telegram-bot-polling";
  return route_channel_message(std::move(message));
}

Result<TelegramPollingState> read_telegram_polling_state() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(bool linked, personal_agents::channel_has_active_link(c, "telegram"));
  if (!linked) return TelegramPollingState{};
  NUVRA_TRY_LET(std::optional<std::string> cursor,
                personal_agents::get_personal_agent_channel_cursor(c, "telegram"));
  return TelegramPollingState{true, std::move(cursor)};
}

std::optional<std::int64_t> telegram_offset_of(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return std::nullopt;
  std::string_view text = *cursor;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Status ingest_telegram_polled_updates(const TelegramPollingServices& s, const bj::array& updates) {
  for (const bj::value& update : updates) {
    const std::optional<std::int64_t> id = update_id_of(update);
    if (!id) continue;
    if (auto ingested = s.ingest(update); !ingested) {
      warn("[PersonalAgent] Telegram update " + std::to_string(*id) +
           " was not ingested: " + ingested.error().text());
    }
    // The offset moves past a refused update too, so it is not fetched again.
    NUVRA_TRY(s.write_cursor(std::to_string(*id + 1)));
  }
  return ok();
}

milliseconds run_telegram_polling_round(const TelegramPollingServices& s) {
  auto failed = [&](const std::string& text) {
    if (text == "telegram_webhook_active") {
      warn("[PersonalAgent] Telegram polling paused: the bot has a webhook set");
      return s.webhook_pause;
    }
    warn("[PersonalAgent] Telegram polling failed: " + text);
    return s.failure_pause;
  };
  if (!s.read_state) return failed("telegram_polling_state_unavailable");
  auto state = s.read_state();
  if (!state) return failed(state.error().text());
  if (!state->linked) return s.not_linked_pause;
  auto fetched = fetch_updates(s, telegram_offset_of(state->cursor));
  if (!fetched) return failed(fetched.error().text());
  if (fetched->updates.empty()) return milliseconds{0};
  if (auto ingested = ingest_telegram_polled_updates(s, fetched->updates); !ingested) {
    return failed(ingested.error().text());
  }
  return milliseconds{0};
}

void start_telegram_personal_polling(TelegramPollingServices services) {
  if (g_started.exchange(true)) return;
  schedule_round(std::make_shared<TelegramPollingServices>(std::move(services)));
}

}  // namespace nuvra::domain::channel_runtime
