// The pure parts of the Slack and Telegram sends: settings, the granted target and what is
// posted, kept apart from the requests so the rules can be checked case by case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/messaging_settings.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service::branches {

using catalog::BotSettings;
using catalog::find_slack_config;
using catalog::find_telegram_config;
using catalog::kSlackPublicApi;
using catalog::kTelegramPublicApi;
using catalog::normalize_slack_channel_id;
using catalog::read_slack_bot_settings;
using catalog::read_telegram_bot_settings;

Result<std::string> resolve_slack_channel_id(const records::ResourceHandle& resource,
                                             const boost::json::value& input);

struct SlackMessageTarget {
  std::string channel;
  std::string text;
  std::optional<boost::json::value> blocks;
  std::optional<std::string> thread_ts;
  std::optional<bool> unfurl_links;
  std::optional<bool> unfurl_media;
};
Result<SlackMessageTarget> slack_message_target(const std::string& granted_channel,
                                                const boost::json::value& input);
boost::json::value slack_post_body(const SlackMessageTarget& target);
boost::json::value slack_post_receipt(const boost::json::value& response,
                                      const SlackMessageTarget& target, std::string sent_at);

Result<std::string> resolve_telegram_chat_id(const records::ResourceHandle& resource,
                                             const boost::json::value& input);

}  // namespace nuvra::domain::connectors::service::branches
