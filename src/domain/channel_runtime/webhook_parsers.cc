#include "domain/channel_runtime/webhook_parsers.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

const bj::value* member(const bj::value* v, std::string_view key) {
  const bj::object* o = v ? v->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

// The first of the keys that is there decides, whatever its value.
const bj::value* first_present(const bj::value* v, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const bj::value* found = member(v, key)) return found;
  }
  return nullptr;
}

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

std::optional<std::string> message_text(const bj::value* v) {
  return trimmed_text(v).transform([](const std::string& t) { return cut_message_text(t); });
}

std::int64_t text_length(const std::optional<std::string>& text) {
  return text ? static_cast<std::int64_t>(char_count(*text)) : 0;
}

}  // namespace

Result<ChannelInboundMessage> parse_slack_webhook(const bj::value& update) {
  const bj::value* type = member(&update, "type");
  if (type == nullptr || !type->is_string() || type->as_string() != "event_callback") {
    return fail("Slack webhook is not an event_callback payload.");
  }
  const bj::value* event = member(&update, "event");
  if (event == nullptr || !event->is_object()) return fail("Slack event payload is missing.");
  const bj::value* kind_value = member(event, "type");
  const std::string kind = kind_value && kind_value->is_string()
                               ? std::string(trim(kind_value->as_string()))
                               : std::string("event");
  auto channel = json_value_id_text(member(event, "channel"));
  if (!channel) return fail("Slack event channel is missing.");
  auto ts = json_value_id_text(first_present(event, {"ts", "event_ts"}));
  if (!ts) return fail("Slack event ts is missing.");
  auto team = json_value_id_text(member(&update, "team_id"));
  if (member(&update, "team_id") == nullptr) team = json_value_id_text(member(event, "team"));
  auto event_id = json_value_id_text(member(&update, "event_id"));
  auto sender_id = json_value_id_text(first_present(event, {"user", "bot_id"}));
  auto text = message_text(member(event, "text"));
  const std::string sender = sender_id ? "Slack user " + *sender_id : std::string("Slack user");
  const std::string conversation = "slack/channel/" + *channel;
  const std::string message_key = event_id ? "slack/event/" + *event_id + "/message/" + *ts
                                           : "slack/channel/" + *channel + "/message/" + *ts;
  ChannelInboundMessage m = channel_inbound_message(
      "slack", "slack-events-api", "commands/channel_runtime/slack", conversation, message_key);
  m.actor_id = "slack:" + sender_id.value_or("unknown");
  m.title = "Slack message from " + sender;
  m.body =
      join_body_lines({"Channel: Slack", "From: " + sender, "Team: " + team.value_or("unknown"),
                       "Slack channel: " + *channel, "Message type: " + kind, "",
                       text.value_or("Slack event received without text content.")});
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["teamId"] = text_or_null(team);
    (*o)["eventId"] = text_or_null(event_id);
    (*o)["slackChannelId"] = *channel;
    (*o)["eventTs"] = *ts;
  }
  m.metadata["senderPresent"] = sender_id.has_value();
  m.details["sourceSessionKey"] = conversation;
  m.details["sourceMessageId"] = message_key;
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["messageKind"] = kind;
    (*o)["textLength"] = text_length(text);
  }
  return m;
}

Result<ChannelInboundMessage> parse_discord_webhook(const bj::value& update) {
  const bj::value* type_value = first_present(&update, {"t", "event_type", "type"});
  const std::string event_type = json_value_id_text(type_value).value_or("MESSAGE_CREATE");
  if (ascii_lowercase(event_type) != "message_create") {
    return fail("Discord webhook is not a MESSAGE_CREATE payload.");
  }
  const bj::value* d = member(&update, "d");
  const bj::value* data = d && d->is_object() ? d : &update;
  auto message_id = json_value_id_text(member(data, "id"));
  if (!message_id) return fail("Discord message id is missing.");
  auto channel = json_value_id_text(first_present(data, {"channel_id", "channelId"}));
  if (!channel) return fail("Discord channel id is missing.");
  auto guild = json_value_id_text(first_present(data, {"guild_id", "guildId"}));
  std::optional<std::string> sender_id;
  std::optional<std::string> name;
  const bj::value* author = member(data, "author");
  if (author != nullptr && author->is_object()) {
    sender_id = member(author, "id") != nullptr
                    ? json_value_id_text(member(author, "id"))
                    : json_value_id_text(first_present(data, {"user_id", "userId"}));
    name = trimmed_text(first_present(author, {"global_name", "username"}));
  } else {
    sender_id = json_value_id_text(first_present(data, {"user_id", "userId"}));
  }
  const std::string sender =
      name.value_or(sender_id ? "Discord user " + *sender_id : std::string("Discord user"));
  auto text = message_text(first_present(data, {"content", "text"}));
  const std::string conversation = "discord/channel/" + *channel;
  const std::string message_key = "discord/message/" + *message_id;
  ChannelInboundMessage m = channel_inbound_message(
      "discord", "discord-webhook", "commands/channel_runtime/discord", conversation, message_key);
  m.actor_id = "discord:" + sender_id.value_or("unknown");
  m.title = "Discord message from " + sender;
  m.body =
      join_body_lines({"Channel: Discord", "From: " + sender, "Guild: " + guild.value_or("unknown"),
                       "Discord channel: " + *channel, "Message type: " + event_type, "",
                       text.value_or("Discord message received without text content.")});
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["messageId"] = *message_id;
    (*o)["discordChannelId"] = *channel;
    (*o)["guildId"] = text_or_null(guild);
  }
  m.metadata["senderPresent"] = sender_id.has_value();
  m.details["sourceSessionKey"] = conversation;
  m.details["sourceMessageId"] = message_key;
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["messageKind"] = event_type;
    (*o)["textLength"] = text_length(text);
  }
  return m;
}

}  // namespace nuvra::domain::channel_runtime
