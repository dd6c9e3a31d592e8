// The personal assistant's Telegram bot fetched by getUpdates while its channel has an active
// link: one loop a process, each update filed through the Telegram ingestion, the offset of the
// next update kept in the application database so a restart continues where polling stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

// A polled update: parsed, marked "telegram-bot-polling", routed; no secret check.
Result<boost::json::value> ingest_telegram_polled_update(const boost::json::value& update);

struct TelegramPollingState {
  bool linked = false;
  std::optional<std::string> cursor;
};

struct TelegramPollingServices {
  // The link and the cursor; the cursor write of one handed-on update.
  std::function<Result<TelegramPollingState>()> read_state;
  std::function<Status(std::string_view cursor)> write_cursor;
  std::function<Result<boost::json::value>()> load_config;
  std::function<Result<boost::json::value>(const boost::json::value& update)> ingest =
      ingest_telegram_polled_update;
  std::chrono::milliseconds not_linked_pause{5000};
  std::chrono::milliseconds failure_pause{30000};
  std::chrono::milliseconds webhook_pause{300000};
};

// The state over the application database: open it, ask for an active "telegram" link, read
// the cursor only when there is one.
Result<TelegramPollingState> read_telegram_polling_state();

// A decimal offset with an optional sign; anything else is no offset.
std::optional<std::int64_t> telegram_offset_of(const std::optional<std::string>& cursor);

// Each update with a usable id is handed on and moves the cursor past it, whether or not its
// ingestion succeeded; a failed cursor write stops the batch.
Status ingest_telegram_polled_updates(const TelegramPollingServices& services,
                                      const boost::json::array& updates);

// One round, from the state read to the ingestion; the pause before the next round.
std::chrono::milliseconds run_telegram_polling_round(const TelegramPollingServices& services);

// Starts the loop once per process.
void start_telegram_personal_polling(TelegramPollingServices services);

}  // namespace nuvra::domain::channel_runtime
