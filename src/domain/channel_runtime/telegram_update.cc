#include "domain/channel_runtime/telegram_update.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

std::string text_member(const bj::value* v, std::string_view key) {
  const bj::value* found = member(v, key);
  return found && found->is_string() ? std::string(trim(found->as_string())) : std::string();
}

constexpr std::string_view kKinds[] = {"text",  "caption", "photo",   "document", "video",
                                       "audio", "voice",   "sticker", "location", "contact"};

}  // namespace

Result<ChannelInboundMessage> parse_telegram_update(const bj::value& update) {
  auto update_id = json_value_id_text(member(&update, "update_id"));
  if (!update_id) return fail("Telegram update_id is missing.");
  const bj::value* message = member(&update, "message");
  if (message == nullptr) message = member(&update, "edited_message");
  if (message == nullptr) return fail("Telegram update does not contain a message.");
  auto message_id = json_value_id_text(member(message, "message_id"));
  if (!message_id) return fail("Telegram message_id is missing.");
  const bj::value* chat = member(message, "chat");
  if (chat == nullptr || !chat->is_object()) return fail("Telegram chat is missing.");
  auto chat_id = json_value_id_text(member(chat, "id"));
  if (!chat_id) return fail("Telegram chat id is missing.");
  const bj::value* type = member(chat, "type");
  const std::optional<std::string> chat_type =
      type && type->is_string() ? std::optional<std::string>(type->as_string()) : std::nullopt;

  std::optional<std::string> sender_id;
  std::string sender;
  const bj::value* from = member(message, "from");
  if (from != nullptr && from->is_object()) {
    sender_id = json_value_id_text(member(from, "id"));
    sender =
        std::string(trim(text_member(from, "first_name") + " " + text_member(from, "last_name")));
    if (sender.empty()) {
      if (auto username = trimmed_text(member(from, "username"))) sender = "@" + *username;
    }
  }
  if (sender.empty()) {
    const bj::value* username = member(chat, "username");
    sender = username && username->is_string() ? std::string(username->as_string())
                                               : std::string("Telegram user");
  }
  // The first of the two keys that is there decides, even when its text is blank.
  const std::optional<std::string> text = message_text(first_present(message, {"text", "caption"}));
  std::string kind = "message";
  for (std::string_view k : kKinds) {
    if (member(message, k) != nullptr) {
      kind = std::string(k);
      break;
    }
  }

  const std::string conversation = "telegram/chat/" + *chat_id;
  const std::string message_key = "telegram/update/" + *update_id + "/message/" + *message_id;
  ChannelInboundMessage m =
      channel_inbound_message("telegram", "telegram-bot-webhook",
                              "commands/channel_runtime/telegram", conversation, message_key);
  m.actor_id = "telegram:" + sender_id.value_or("unknown");
  m.title = "Telegram message from " + sender;
  m.body = join_body_lines({"Channel: Telegram", "From: " + sender,
                            "Chat: " + *chat_id + " (" + chat_type.value_or("unknown") + ")",
                            "Message type: " + kind, "",
                            text.value_or("Telegram message received without text content.")});
  const bj::value chat_type_value = chat_type ? bj::value(*chat_type) : bj::value(nullptr);
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["updateId"] = *update_id;
    (*o)["messageId"] = *message_id;
    (*o)["chatId"] = *chat_id;
    (*o)["chatType"] = chat_type_value;
  }
  m.metadata["senderPresent"] = sender_id.has_value();
  add_message_tail(m, kind, text_length(text));
  return m;
}

}  // namespace nuvra::domain::channel_runtime
