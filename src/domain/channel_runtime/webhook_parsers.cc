/*
 * Turns inbound payloads of seven chat channels into one common ChannelInboundMessage. Each parser
 * first finds the message object inside its envelope, then reads ids under several key spellings
 * and fails with a text of its own when a required one is missing. From those ids it builds a
 * conversation reference and a message key, renders a readable body of header lines plus text, and
 * writes the shared fields to both metadata and details. The WeChat and QQ parsers also read
 * policy settings from the configuration. The parsers keep no state between calls and hold plain
 * pointers into the given JSON, which must stay unchanged until they return.
 */
#include "domain/channel_runtime/webhook_parsers.h"

#include <algorithm>

#include <boost/json.hpp>

#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// Null, a value that is no array, an empty array and a first element that is no object all give
// null, so lookups can be chained without checks in between. Later elements are not looked at.
const bj::value* first_element(const bj::value* v) {
  const bj::array* a = v ? v->if_array() : nullptr;
  return a && !a->empty() && (*a)[0].is_object() ? &(*a)[0] : nullptr;
}

// A string as it stands, a boolean or a number as text; nothing for the rest.
std::optional<std::string> json_value_text(const bj::value* v) {
  // An absent key and a JSON null both end as nothing. Strings are not trimmed here, so callers
  // that care about blanks must do it themselves.
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return std::string(v->as_bool() ? "true" : "false");
  if (v->is_number()) return json::write(*v);
  return std::nullopt;
}

// The first key whose value gives a text decides, even when that text is blank.
std::optional<std::string> first_text_of_keys(const bj::value* v,
                                              std::initializer_list<std::string_view> keys) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto text = json_value_text(member(v, key));
    // A key holding null, an array or an object does not count, and the next spelling is tried.
    if (!text) continue;
    std::string_view trimmed = trim(*text);
    // Blank text ends the search: {"conversationId":"  ","chatId":"c1"} gives nothing, not "c1".
    // Spellings are therefore ranked, and their order in the caller's list matters.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// One item of a WeChat message's item list as a line of text; quotes are read three deep.
std::optional<std::string> wechat_item_text(const bj::value& item, int depth) {
  // The caller starts at depth 0, so the item itself and two levels of quotes are read. A third
  // level gives nothing, which also bounds the recursion on deeply nested input.
  if (depth >= 3) return std::nullopt;
  const auto type = json_value_integer(member(&item, "type"));
  std::optional<std::string> text;
  // Only type 1 (text_item) and type 3 (voice_item) can give text. An item with another type, or
  // with none, stays silent here; its media is picked up separately by parse_wechat_update.
  if (type == 1) text = trimmed_text(pointer(&item, "/text_item/text"));
  if (type == 3) text = trimmed_text(pointer(&item, "/voice_item/text"));
  // Quotes are added to text items only. A voice item returns its text as it is even with a
  // ref_msg, and a text item without text of its own drops the quote too.
  if (!text || type != 1 || member(&item, "ref_msg") == nullptr) return text;
  std::vector<std::string> parts;
  const bj::value* ref = member(&item, "ref_msg");
  if (ref->is_object()) {
    if (auto title = trimmed_text(member(ref, "title"))) parts.push_back(*title);
    if (const bj::value* quoted = member(ref, "message_item")) {
      auto inner = wechat_item_text(*quoted, depth + 1);
      // The quoted text is left out when it equals the title, so a title "hi" over a message "hi"
      // is shown once.
      if (inner && std::ranges::find(parts, *inner) == parts.end()) parts.push_back(*inner);
    }
  }
  // A ref_msg that is no object, or has neither title nor readable text, leaves the item's own
  // text unchanged.
  if (parts.empty()) return text;
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : " | ") + part;
  // Title "A", quoted text "B" and own text "ok" give "[引用: A | B]" on one line and "ok" on the
  // next. A nested quote brings its own bracket inside this one.
  return "[引用: " + joined + "]\n" + *text;
}

}  // namespace

// Fails only when there is no message object, no message id or no sender. Other fields have
// fallbacks or end as null. One call gives one message, so of a msgs array just the first element
// is read.
Result<ChannelInboundMessage> parse_wechat_update(const bj::value& update,
                                                  const bj::value& config) {
  constexpr std::string_view kNoMessage = "WeChat update does not contain a message.";
  if (!update.is_object()) return fail(std::string(kNoMessage));
  const bj::value* msg = nullptr;
  // The first of the two keys that holds an object wins. One with another type is passed over, so
  // a string under "msg" does not hide an object under "message".
  for (std::string_view key : {"msg", "message"}) {
    const bj::value* v = member(&update, key);
    if (msg == nullptr && v != nullptr && v->is_object()) msg = v;
  }
  if (msg == nullptr) {
    const bj::value* msgs = member(&update, "msgs");
    if (msgs && msgs->is_array() && !msgs->as_array().empty() && msgs->as_array()[0].is_object())
      msg = &msgs->as_array()[0];
  }
  // The update itself passes as the message only if it has message_id or messageId. A plain "id"
  // is too weak a sign here, although it is accepted below once the message object is known.
  if (msg == nullptr && first_present(&update, {"message_id", "messageId"}) != nullptr) {
    msg = &update;
  }
  if (msg == nullptr) return fail(std::string(kNoMessage));
  const bj::value* account_value = first_present(&update, {"accountId", "account_id"});
  // The message's own account is consulted only when the update has none. An update value that
  // gives no id text leads to "default", not to the message's account.
  if (account_value == nullptr) account_value = first_present(msg, {"accountId", "account_id"});
  const std::string account = json_value_id_text(account_value).value_or("default");
  auto message_id = json_value_id_text(first_present(msg, {"message_id", "messageId", "id"}));
  if (!message_id) return fail("WeChat message_id is missing.");
  auto sender = json_value_id_text(first_present(msg, {"from_user_id", "fromUserId", "from"}));
  if (!sender) return fail("WeChat from_user_id is missing.");
  auto to = json_value_id_text(first_present(msg, {"to_user_id", "toUserId", "to"}));
  auto session = json_value_id_text(first_present(msg, {"session_id", "sessionId"}));
  auto group = json_value_id_text(first_present(msg, {"group_id", "groupId"}));
  std::string kind = json_value_id_text(first_present(msg, {"message_type", "messageType", "type"}))
                         .value_or("message");
  // Numeric types become names, so 3 reads "voice" in the body. Any other value is kept as it
  // came, and a missing one is "message".
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"1", "text"}, {"2", "image"}, {"3", "voice"}, {"4", "file"}, {"5", "video"}};
  for (const auto& [digit, name] : kKinds) {
    if (kind == digit) kind = std::string(name);
  }
  std::optional<std::string> text = trimmed_text(first_present(msg, {"text", "body", "content"}));
  const bj::value* items = member(msg, "item_list");
  // The item list is a fallback for the text: if text, body or content gave something, item texts
  // are not appended to it.
  if (!text && items != nullptr && items->is_array()) {
    std::vector<std::string> lines;
    for (const bj::value& item : items->as_array()) {
      if (auto line = wechat_item_text(item, 0)) lines.push_back(*line);
    }
    const std::string joined(trim(join_body_lines(lines)));
    if (!joined.empty()) text = joined;
  }
  // Cutting follows the joining of the items, so it acts on the complete text, and the length
  // recorded at the end is that of the cut text.
  if (text) text = cut_message_text(*text);
  std::string conversation = "wechat/account/" + account;
  // Session comes before group and group before sender: session "s1" with group "g1" gives
  // "wechat/account/default/session/s1". The sender tests use the same three shapes as
  // conversationRef, so a change here has to be matched there.
  if (session) {
    conversation += "/session/" + *session;
  } else if (group) {
    conversation += "/group/" + *group;
  } else {
    conversation += "/user/" + *sender;
  }
  // The key depends on account and message id alone, so a message keeps its key even if a repeat
  // of it carries a different session or group.
  const std::string message_key = "wechat/account/" + account + "/message/" + *message_id;
  const bj::value* settings = nullptr;
  for (std::string_view p :
       {"/appConnections/wechat", "/appConnections/openclaw-weixin", "/channels/wechat",
        "/channels/openclaw-weixin", "/connectors/wechat"}) {
    // The first section found is used whole. Settings are not merged, so a dmPolicy in a later
    // section is ignored even when the first one lacks it.
    if (settings == nullptr) settings = pointer(&config, p);
  }
  const auto dm_policy = trimmed_text(member(settings, "dmPolicy"));
  const auto group_policy = trimmed_text(member(settings, "groupPolicy"));
  // Only whether a context token came with the message is recorded; its value is not written to
  // the fields below.
  const bool context_token =
      trimmed_text(first_present(msg, {"context_token", "contextToken"})).has_value();
  std::vector<ChannelRuntimeMediaPlaceholder> media;
  // This second pass runs wherever the text came from, so media is listed even for a message with
  // its own text. A voice item can give both a line of text and a placeholder.
  if (items != nullptr && items->is_array()) {
    for (const bj::value& item : items->as_array()) {
      if (!item.is_object()) continue;
      const auto type = json_value_integer(member(&item, "type"));
      // The type is used directly as the index: slots 0 and 1 are padding, 3 gives "voice". The
      // range check from 2 to 5 keeps the index inside the array and must change along with it.
      static constexpr std::string_view kHints[] = {"", "", "image", "voice", "file", "video"};
      if (type && *type >= 2 && *type <= 5) {
        collect_media_placeholders("wechat", *message_id, kHints[*type], item, media);
      }
    }
  }
  ChannelInboundMessage m =
      channel_inbound_message("wechat", "wechat-bridge-webhook", "commands/channel_runtime/wechat",
                              conversation, message_key);
  m.actor_id = "wechat:" + *sender;
  m.title = "WeChat message from " + *sender;
  std::vector<std::string> lines = {"Channel: WeChat",
                                    "From: " + *sender,
                                    "Account: " + account,
                                    "To: " + to.value_or("unknown"),
                                    "Session: " + session.value_or("none"),
                                    "Group: " + group.value_or("none"),
                                    "Message type: " + kind};
  if (dm_policy) lines.push_back("DM policy: " + *dm_policy);
  if (group_policy) lines.push_back("Group policy: " + *group_policy);
  // The empty line parts the header from the message text.
  lines.emplace_back();
  lines.push_back(text.value_or("WeChat message received without text content."));
  media_placeholder_lines(lines, media);
  m.body = join_body_lines(lines);
  // Both objects get the same fields. Absent ids are written as null rather than left out, so the
  // set of keys does not depend on the payload.
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["accountId"] = account;
    (*o)["messageId"] = *message_id;
    (*o)["fromUserId"] = *sender;
    (*o)["sessionId"] = text_or_null(session);
    (*o)["groupId"] = text_or_null(group);
    (*o)["contextTokenPresent"] = context_token;
    (*o)["mediaPlaceholderCount"] = static_cast<std::int64_t>(media.size());
  }
  // Metadata says only whether a recipient was named; the id itself goes to details below.
  m.metadata["toUserPresent"] = to.has_value();
  m.metadata["mediaPlaceholders"] = media_placeholders_json(media);
  // For the base URL and route tag just a flag is stored, so the configured values do not travel
  // with the message. The two policies are stored as text.
  m.metadata["policy"] =
      bj::object{{"baseUrlConfigured", trimmed_text(member(settings, "baseUrl")).has_value()},
                 {"routeTagConfigured", trimmed_text(member(settings, "routeTag")).has_value()},
                 {"dmPolicy", text_or_null(dm_policy)},
                 {"groupPolicy", text_or_null(group_policy)}};
  m.details["toUserId"] = text_or_null(to);
  add_message_tail(m, kind, text_length(text));
  return m;
}

// Needs a message id and a conversation target; sender, name and text may be missing. An update
// without an event type is taken as MESSAGE_CREATE.
Result<ChannelInboundMessage> parse_qqbot_webhook(const bj::value& update,
                                                  const bj::value& config) {
  const std::string event_type =
      json_value_id_text(first_present(&update, {"t", "type", "eventType"}))
          .value_or("MESSAGE_CREATE");
  const bj::value* inner = first_present(&update, {"d", "data", "message"});
  // If the value found under d, data or message is no object, the update itself is read as the
  // message.
  const bj::value* d = inner && inner->is_object() ? inner : &update;
  auto message_id = json_value_id_text(first_present(d, {"id", "message_id", "msg_id"}));
  if (!message_id) return fail("QQ Bot message id is missing.");
  auto event_id = json_value_id_text(first_present(&update, {"id", "event_id", "eventId"}));
  // In a flat payload both lookups read the same "id", which is then no separate event. Dropping
  // it makes the key "qqbot/message/7" instead of "qqbot/event/7/message/7".
  if (event_id == message_id) event_id.reset();
  const bj::value* account_value = first_present(&update, {"accountId", "account_id"});
  if (account_value == nullptr) account_value = first_present(d, {"accountId", "account_id"});
  const std::string account = json_value_id_text(account_value).value_or("default");
  std::string kind;
  std::optional<std::string> target;
  // Tries one kind of target and does nothing once an earlier call has found one, so the order of
  // the calls below is the priority. The kind ends in a slash because it is put directly before
  // the target when the conversation is built.
  const auto rule = [&](std::string_view k, std::initializer_list<std::string_view> keys) {
    if (target) return;
    target = json_value_id_text(first_present(d, keys));
    if (target) kind = std::string(k);
  };
  rule("group/", {"group_openid", "group_id", "groupId"});
  // Channel has to come before guild: a payload with both channel_id and guild_id belongs to the
  // channel, and only one with a guild alone becomes "dm/".
  rule("channel/", {"channel_id", "channelId"});
  rule("dm/", {"guild_id", "guildId"});
  // A user id makes this a direct chat only after group, channel and guild have failed, since
  // group messages have an author as well. Ids on the message itself go before those of the
  // author.
  if (!target) {
    const bj::value* found = first_present(d, {"user_openid", "openid"});
    for (std::string_view p : {"/author/user_openid", "/author/openid", "/author/id"}) {
      if (found == nullptr) found = pointer(d, p);
    }
    target = json_value_id_text(found);
    if (target) kind = "c2c/";
  }
  if (!target) return fail("QQ Bot conversation target is missing.");
  // The sender is looked up apart from the target. In a group the member's id is preferred, and a
  // message without a sender still passes, with "unknown" as its actor.
  const bj::value* sender_value = nullptr;
  for (std::string_view p : {"/author/member_openid", "/author/user_openid", "/author/union_openid",
                             "/author/openid", "/author/id"}) {
    if (sender_value == nullptr) sender_value = pointer(d, p);
  }
  // The ids on the message itself are read only if none of the author paths exists.
  if (sender_value == nullptr)
    sender_value = first_present(d, {"member_openid", "user_openid", "openid"});
  auto sender_id = json_value_id_text(sender_value);
  const bj::value* name_value = nullptr;
  for (std::string_view p : {"/author/username", "/author/nick", "/author/nickname"}) {
    if (name_value == nullptr) name_value = pointer(d, p);
  }
  const std::string sender =
      trimmed_text(name_value)
          .value_or(sender_id ? "QQ user " + *sender_id : std::string("QQ user"));
  // Mentions of the bot are dropped from the text.
  std::optional<std::string> text =
      trimmed_text(first_present(d, {"content", "text", "plain_text"}));
  // Splits the text at whitespace and leaves out words that start with "<@" and end with ">".
  // "<@42> hello" becomes "hello", whereas "<@42>hello" is one word without the closing mark at
  // its end and stays.
  if (text) {
    std::vector<std::string> kept;
    bool dropped = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = rest.find_first_of(" \t\n\r\f\v");
      // Without further whitespace, end is npos and substr takes all that is left as the last
      // word.
      const std::string_view word = rest.substr(0, end);
      if (word.starts_with("<@") && word.ends_with(">")) {
        dropped = true;
      } else {
        // The words are copied, not kept as views, because the text they point into is replaced
        // after the loop.
        kept.emplace_back(word);
      }
      // remove_prefix must not be given npos, so the last word removes exactly what remains, which
      // also ends the loop.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (dropped) {
      std::string joined;
      for (const std::string& w : kept) joined += (joined.empty() ? "" : " ") + w;
      text = joined.empty() ? std::nullopt : std::optional<std::string>(joined);
    }
    if (text) text = cut_message_text(*text);
  }
  std::vector<ChannelRuntimeMediaPlaceholder> media;
  // Each key that is present adds to the list, so one message may bring media from several of
  // them. The key name is passed on as the hint.
  for (std::string_view key : {"attachments", "media", "file", "image", "video", "voice"}) {
    if (const bj::value* v = member(d, key)) {
      collect_media_placeholders("qqbot", *message_id, key, *v, media);
    }
  }
  const bj::value* settings = nullptr;
  for (std::string_view p : {"/appConnections/qqbot", "/channels/qqbot", "/channels/openclaw-qqbot",
                             "/connectors/qqbot"}) {
    if (settings == nullptr) settings = pointer(&config, p);
  }
  const auto dm_policy = trimmed_text(member(settings, "dmPolicy"));
  const auto group_policy = trimmed_text(member(settings, "groupPolicy"));
  const bj::value* accounts = member(settings, "accounts");
  const bool multi_account = accounts && (accounts->is_array() || accounts->is_object());

  // A group "abc" on the default account gives "qqbot/account/default/group/abc", and a user "u1"
  // gives "qqbot/account/default/c2c/u1", a form the QQ sender takes as a reference.
  const std::string conversation = "qqbot/account/" + account + "/" + kind + *target;
  const std::string message_key = event_id ? "qqbot/event/" + *event_id + "/message/" + *message_id
                                           : "qqbot/message/" + *message_id;
  ChannelInboundMessage m = channel_inbound_message(
      "qqbot", "qqbot-bridge-webhook", "commands/channel_runtime/qqbot", conversation, message_key);
  m.actor_id = "qqbot:" + sender_id.value_or("unknown");
  m.title = "QQ message from " + sender;
  std::vector<std::string> lines = {"Channel: QQ", "From: " + sender, "Account: " + account,
                                    "Conversation: " + kind + *target,
                                    "Message type: " + event_type};
  if (dm_policy) lines.push_back("DM policy: " + *dm_policy);
  if (group_policy) lines.push_back("Group policy: " + *group_policy);
  lines.emplace_back();
  lines.push_back(text.value_or("QQ message received without text content."));
  media_placeholder_lines(lines, media);
  m.body = join_body_lines(lines);
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["eventId"] = text_or_null(event_id);
    (*o)["eventType"] = event_type;
    (*o)["accountId"] = account;
    (*o)["messageId"] = *message_id;
    (*o)["conversationKind"] = kind;
    (*o)["conversationId"] = *target;
    (*o)["textLength"] = text_length(text);
    (*o)["mediaPlaceholderCount"] = static_cast<std::int64_t>(media.size());
  }
  m.metadata["senderPresent"] = sender_id.has_value();
  m.metadata["mediaPlaceholders"] = media_placeholders_json(media);
  m.metadata["policy"] = bj::object{{"dmPolicy", text_or_null(dm_policy)},
                                    {"groupPolicy", text_or_null(group_policy)},
                                    {"multiAccountConfigured", multi_account}};
  // textLength and these two keys are written here directly; the other parsers finish with
  // add_message_tail instead.
  m.details["sourceSessionKey"] = conversation;
  m.details["sourceMessageId"] = message_key;
  return m;
}

Result<ChannelInboundMessage> parse_imessage_local_update(const bj::value& update) {
  const bj::value* inner = member(&update, "message");
  const bj::value* msg = inner && inner->is_object() ? inner : &update;
  const bj::value* account_value = first_present(&update, {"accountId", "account_id"});
  if (account_value == nullptr) account_value = first_present(msg, {"accountId", "account_id"});
  const std::string account = json_value_id_text(account_value).value_or("local-mac");
  // The order ranks the spellings: a guid is preferred to a rowid when both are there, and the
  // message key is built from whichever is found.
  auto message_id = json_value_id_text(
      first_present(msg, {"guid", "messageGuid", "message_id", "messageId", "rowid", "id"}));
  if (!message_id) return fail("iMessage local message id is missing.");
  const std::string chat =
      json_value_id_text(first_present(msg, {"chatGuid", "chat_guid", "chatId", "chat_id"}))
          .value_or("unknown-chat");
  auto sender = json_value_id_text(first_present(msg, {"handleId", "handle_id", "sender", "from"}));
  auto service = trimmed_text(member(msg, "service"));
  // Accepts the flag as boolean, number or text: 1, true and " Yes " all mean own message. Null, a
  // fraction or any other text leaves it false, and so does an unsigned value above the signed
  // 64-bit range.
  bool from_me = false;
  if (const bj::value* flag = first_present(msg, {"isFromMe", "is_from_me"})) {
    if (flag->is_bool()) from_me = flag->as_bool();
    if (flag->is_int64()) from_me = flag->as_int64() != 0;
    if (flag->is_uint64()) from_me = flag->as_uint64() != 0 && flag->as_uint64() <= INT64_MAX;
    if (flag->is_string()) {
      const std::string t = ascii_lowercase(trim(flag->as_string()));
      from_me = t == "true" || t == "yes" || t == "1";
    }
  }
  auto text = message_text(first_present(msg, {"text", "body", "attributedBodyText"}));
  const bj::value* attachments = member(msg, "attachments");
  const std::int64_t attachment_count =
      attachments && attachments->is_array()
          ? static_cast<std::int64_t>(attachments->as_array().size())
          : 0;
  // For an own message the label is "me", but actor_id below still uses the handle, so the two can
  // name different parties.
  const std::string label = from_me ? std::string("me") : sender.value_or("iMessage contact");
  // One attachment is enough to make the kind "attachment", even with text next to it. The Apple
  // Messages for Business parser decides the other way round and lets text win.
  const std::string kind = attachment_count > 0 ? "attachment" : "text";
  const std::string conversation = "imessage_local/account/" + account + "/chat/" + chat;
  const std::string message_key = "imessage_local/account/" + account + "/message/" + *message_id;
  ChannelInboundMessage m =
      channel_inbound_message("imessage_local", "macos-messages-local-bridge",
                              "commands/channel_runtime/imessage", conversation, message_key);
  // The channel's kind is "imessage" while its connector is the local bridge.
  m.channel_kind = "imessage";
  // These values replace what was set up under "imessage_local", so they have to follow
  // channel_inbound_message. The conversation and message keys keep the "imessage_local" prefix.
  m.metadata["channelId"] = "imessage";
  m.details["channelId"] = "imessage";
  m.actor_id = "imessage:" + sender.value_or("unknown");
  m.title = "iMessage from " + label;
  std::vector<std::string> lines = {"Channel: iMessage Local",
                                    "From: " + label,
                                    "Account: " + account,
                                    "Chat: " + chat,
                                    "Service: " + service.value_or("unknown"),
                                    "Message type: " + kind};
  // Only the number of attachments is shown; their names and paths do not enter the body.
  if (attachment_count > 0) {
    lines.push_back("Attachments: " + std::to_string(attachment_count) +
                    " redacted placeholder(s)");
  }
  if (text) {
    lines.emplace_back();
    lines.push_back(*text);
  }
  m.body = join_body_lines(lines);
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["accountId"] = account;
    (*o)["messageId"] = *message_id;
    (*o)["chatId"] = chat;
    (*o)["handlePresent"] = sender.has_value();
    (*o)["service"] = text_or_null(service);
    (*o)["isFromMe"] = from_me;
    (*o)["attachmentCount"] = attachment_count;
  }
  m.metadata["redacted"] = true;
  add_message_tail(m, kind, text_length(text));
  return m;
}

// Needs an event object, a channel and a timestamp. Team, event id, sender and text are optional.
Result<ChannelInboundMessage> parse_slack_webhook(const bj::value& update) {
  const bj::value* type = member(&update, "type");
  // The type is compared exactly, with no trimming or change of case. Other Slack callbacks, such
  // as the url_verification handshake, fail here and have to be answered elsewhere.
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
  // The timestamp serves as the message id, so without one no key could be built.
  auto ts = json_value_id_text(first_present(event, {"ts", "event_ts"}));
  if (!ts) return fail("Slack event ts is missing.");
  auto team = json_value_id_text(member(&update, "team_id"));
  // The event's team is used only if team_id is absent. A team_id that is present but gives no id
  // text leaves the team unknown.
  if (member(&update, "team_id") == nullptr) team = json_value_id_text(member(event, "team"));
  auto event_id = json_value_id_text(member(&update, "event_id"));
  // Messages posted by bots may carry bot_id in place of user, and they are then attributed to
  // that id.
  auto sender_id = json_value_id_text(first_present(event, {"user", "bot_id"}));
  auto text = message_text(member(event, "text"));
  const std::string sender = sender_id ? "Slack user " + *sender_id : std::string("Slack user");
  const std::string conversation = "slack/channel/" + *channel;
  // Event "Ev1" at "1.2" gives "slack/event/Ev1/message/1.2". Without an event id the channel goes
  // into the key, as a Slack timestamp identifies a message only within its channel.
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
  add_message_tail(m, kind, text_length(text));
  return m;
}

Result<ChannelInboundMessage> parse_discord_webhook(const bj::value& update) {
  // The outer "t" goes first and a missing type counts as MESSAGE_CREATE, so a bare message object
  // can pass. Case is ignored in the check, but the body shows the type as it was received.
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
    // An id inside the author settles the matter even when it gives no id text; user_id on the
    // message is read only if the author has no id key or is no object.
    sender_id = member(author, "id") != nullptr
                    ? json_value_id_text(member(author, "id"))
                    : json_value_id_text(first_present(data, {"user_id", "userId"}));
    name = trimmed_text(first_present(author, {"global_name", "username"}));
  } else {
    sender_id = json_value_id_text(first_present(data, {"user_id", "userId"}));
  }
  // The shown name falls back from global_name or username to "Discord user" with the id, and then
  // to the bare words.
  const std::string sender =
      name.value_or(sender_id ? "Discord user " + *sender_id : std::string("Discord user"));
  auto text = message_text(first_present(data, {"content", "text"}));
  const std::string conversation = "discord/channel/" + *channel;
  // Discord ids are unique across the service, so the key needs no channel.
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
  add_message_tail(m, event_type, text_length(text));
  return m;
}

// Reads the first message of the first change of the first entry. A delivery that batches several
// gives just that one.
Result<ChannelInboundMessage> parse_whatsapp_webhook(const bj::value& update) {
  const bj::value* value = nullptr;
  // A payload with "messages" at the top is taken to be the inner value object already, which
  // spares the walk through entry and changes.
  if (member(&update, "messages") != nullptr) {
    value = &update;
  } else {
    const bj::value* change =
        first_element(member(first_element(member(&update, "entry")), "changes"));
    const bj::value* v = member(change, "value");
    if (v != nullptr && v->is_object()) value = v;
  }
  if (value == nullptr) return fail("WhatsApp webhook value is missing.");
  const bj::value* message = first_element(member(value, "messages"));
  // Kept apart from the error above: here the envelope was understood but holds no message, as
  // with WhatsApp's delivery status callbacks.
  if (message == nullptr) return fail("WhatsApp webhook does not contain a message.");
  auto message_id = json_value_id_text(member(message, "id"));
  if (!message_id) return fail("WhatsApp message id is missing.");
  const bj::value* contacts = member(value, "contacts");
  const bj::value* contact = contacts && contacts->is_array() && !contacts->as_array().empty()
                                 ? &contacts->as_array()[0]
                                 : nullptr;
  auto contact_id = json_value_id_text(member(message, "from"));
  // The contact list is only a fallback for the sender's number; the message's own "from" wins
  // when both exist.
  if (!contact_id) contact_id = json_value_id_text(member(contact, "wa_id"));
  if (!contact_id) return fail("WhatsApp contact id is missing.");
  auto phone = json_value_id_text(pointer(value, "/metadata/phone_number_id"));
  const std::string name =
      trimmed_text(contact && contact->is_object() ? pointer(contact, "/profile/name") : nullptr)
          .value_or("WhatsApp contact " + *contact_id);
  const bj::value* kind_value = member(message, "type");
  const std::string kind = kind_value && kind_value->is_string()
                               ? std::string(trim(kind_value->as_string()))
                               : std::string("message");
  const bj::value* text_value = pointer(message, "/text/body");
  // The caption is used only when there is no text body at all; a body that is present but blank
  // does not lead to it.
  if (text_value == nullptr) text_value = member(message, "caption");
  auto text = message_text(text_value);
  // The business phone number id is part of the reference, so one contact writing to two numbers
  // has two conversations, such as "whatsapp/phone/p1/contact/c1" and
  // "whatsapp/phone/p2/contact/c1".
  const std::string conversation = phone ? "whatsapp/phone/" + *phone + "/contact/" + *contact_id
                                         : "whatsapp/contact/" + *contact_id;
  const std::string message_key = "whatsapp/message/" + *message_id;
  ChannelInboundMessage m =
      channel_inbound_message("whatsapp", "whatsapp-business-webhook",
                              "commands/channel_runtime/whatsapp", conversation, message_key);
  m.actor_id = "whatsapp:" + *contact_id;
  m.title = "WhatsApp message from " + name;
  m.body =
      join_body_lines({"Channel: WhatsApp", "From: " + name, "Contact: " + *contact_id,
                       "Phone number id: " + phone.value_or("unknown"), "Message type: " + kind, "",
                       text.value_or("WhatsApp message received without text content.")});
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["messageId"] = *message_id;
    (*o)["phoneNumberId"] = text_or_null(phone);
    (*o)["contactId"] = *contact_id;
  }
  add_message_tail(m, kind, text_length(text));
  return m;
}

// Needs a conversation id and a message id. Lookups use first_text_of_keys, where a blank value
// ends the search in that object; for the ids a second search in the envelope may still find one.
Result<ChannelInboundMessage> parse_apple_messages_webhook(const bj::value& update) {
  const bj::value* inner = first_present(&update, {"message", "event", "data"});
  // When the value found is no object, e and update are the same object, and the envelope lookups
  // below search it a second time with their own key lists.
  const bj::value* e = inner && inner->is_object() ? inner : &update;
  auto conversation_id =
      first_text_of_keys(e, {"conversationId", "conversation_id", "chatId", "chat_id", "threadId",
                             "thread_id", "customerId", "customer_id"});
  if (!conversation_id) {
    conversation_id = first_text_of_keys(&update, {"conversationId", "conversation_id"});
  }
  if (!conversation_id) return fail("Apple Messages for Business conversation id is missing.");
  auto message_id = first_text_of_keys(
      e, {"messageId", "message_id", "id", "guid", "eventMessageId", "sourceMessageId"});
  if (!message_id) {
    // The envelope's eventId is accepted as the last resort, so an event without any message id
    // still gets a stable key.
    message_id = first_text_of_keys(&update, {"messageId", "message_id", "id", "eventId"});
  }
  if (!message_id) return fail("Apple Messages for Business message id is missing.");
  auto event_id = first_text_of_keys(&update, {"eventId", "event_id", "id"});
  // Kept in a named list because both lookups use it. The envelope is asked first here and the
  // message second, the reverse of the order for the ids and the sender.
  const std::initializer_list<std::string_view> business_keys = {
      "businessId", "business_id", "brandId", "brand_id", "accountId", "account_id"};
  auto business = first_text_of_keys(&update, business_keys);
  if (!business) business = first_text_of_keys(e, business_keys);
  // customerId also appears among the conversation keys, so a payload with nothing but customerId
  // "c1" has "c1" as both conversation and sender.
  auto sender_id = first_text_of_keys(
      e, {"senderId", "sender_id", "from", "customerId", "customer_id", "handle"});
  if (!sender_id) sender_id = first_text_of_keys(&update, {"senderId", "sender_id", "from"});
  auto text = first_text_of_keys(e, {"text", "body", "messageText", "message_text"});
  if (!text) {
    if (const bj::value* content = member(e, "content")) {
      text = content->is_object() ? first_text_of_keys(content, {"text", "body", "value"})
                                  : json_value_text(content).transform(
                                        [](const std::string& t) { return std::string(trim(t)); });
      if (text && text->empty()) text.reset();
    }
  }
  // The limit counts characters, with the ellipsis included: 4000 stay as they are, while 4001 are
  // cut to 3999 plus "…", 4000 in all.
  if (text && char_count(*text) > 4000) text = std::string(truncate_chars(*text, 3999)) + "…";
  const bj::value* attachments = first_present(e, {"attachments", "media"});
  const std::int64_t attachment_count =
      attachments && attachments->is_array()
          ? static_cast<std::int64_t>(attachments->as_array().size())
          : 0;
  // Attachments without text override any type given in the payload. With text present the
  // declared type is used, or "message" if there is none.
  const std::string kind =
      !text && attachment_count > 0
          ? std::string("attachment")
          : first_text_of_keys(e, {"type", "messageType", "message_type"}).value_or("message");
  const std::string sender = sender_id ? "Apple Messages for Business user " + *sender_id
                                       : std::string("Apple Messages for Business user");
  const std::string conversation = "apple_messages_business/conversation/" + *conversation_id;
  // The key is built on the conversation, so equal message ids in two conversations stay distinct.
  const std::string message_key = conversation + "/message/" + *message_id;
  ChannelInboundMessage m = channel_inbound_message(
      "apple_messages_business", "apple-messages-business-webhook",
      "commands/channel_runtime/apple_messages_business", conversation, message_key);
  m.actor_id = "apple_messages_business:" + sender_id.value_or("unknown");
  m.title = "Apple Messages for Business message from " + sender;
  std::vector<std::string> lines = {"Channel: Apple Messages for Business", "From: " + sender,
                                    "Business: " + business.value_or("unknown"),
                                    "Conversation: " + *conversation_id, "Message type: " + kind};
  if (attachment_count > 0) lines.push_back("Attachments: " + std::to_string(attachment_count));
  lines.push_back("");
  lines.push_back(
      text.value_or("Apple Messages for Business event received without text content."));
  m.body = join_body_lines(lines);
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["businessId"] = text_or_null(business);
    (*o)["conversationId"] = *conversation_id;
    (*o)["messageId"] = *message_id;
    (*o)["eventId"] = text_or_null(event_id);
  }
  add_message_tail(m, kind, text_length(text));
  // Written after add_message_tail, so for these two keys the values set here are final.
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["senderPresent"] = sender_id.has_value();
    (*o)["attachmentCount"] = attachment_count;
  }
  return m;
}

}  // namespace nuvra::domain::channel_runtime
