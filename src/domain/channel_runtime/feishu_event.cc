/*
 * Turns a Feishu webhook payload into a channel inbound message, or into the reply to a URL
 * verification challenge. Both paths first open an encrypted payload and then, when a token is
 * configured, compare the presented one with it. This order matters because the token may sit
 * inside the encrypted text. A message delivery then goes on to the event parser, which reads ids,
 * content and settings and builds the body, metadata and details. The functions share no state:
 * configuration is passed in, and the outcome of the token check travels along as a value.
 */
#include "domain/channel_runtime/feishu_event.h"

#include <openssl/evp.h>

#include <memory>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// The order of the pointers is their priority. A place without usable text does not end the
// search; the next one is tried.
std::optional<std::string> first_trimmed_text(const bj::value& config,
                                              std::initializer_list<std::string_view> pointers) {
  for (std::string_view p : pointers) {
    if (auto text = trimmed_text(pointer(&config, p))) return text;
  }
  return std::nullopt;
}

// AES-256-CBC without the library's padding; the caller checks PKCS#7 itself.
std::optional<std::string> aes256_cbc_decrypt(const Sha256Digest& key, std::string_view iv,
                                              std::string_view data) {
  // The smart pointer frees the cipher context on every return path, including the failures.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // The library reads 32 key bytes and 16 IV bytes through bare pointers, so the caller must pass
  // an IV of full length.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(),
                                 reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return std::nullopt;
  }
  // With padding off, the final step only rejects data that is not a whole number of blocks and
  // removes nothing, so the pad bytes are still in the result.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The extra block gives the room the library may ask for beyond the input length.
  std::string out(data.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &tail) != 1) {
    return std::nullopt;
  }
  // Shrinks the buffer to the bytes really written, so the spare zero bytes are not taken for
  // padding by the caller.
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

std::optional<std::string> guess_mime(std::string_view kind,
                                      const std::optional<std::string>& name) {
  if (kind == "image") return std::string("image/*");
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = ascii_lowercase(std::string_view(*name).substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return std::nullopt;
}

// What one message yields: text stays empty when there is none to show, and media holds one
// placeholder for each attachment found.
struct Content {
  std::optional<std::string> text;
  std::vector<ChannelRuntimeMediaPlaceholder> media;
};

// The key only proves that there is an attachment. Without a usable key nothing is added, and the
// key itself is not put into the placeholder. A name is kept for files only.
void add_media(Content& c, const std::string& message_id, const std::string& kind,
               const bj::value* key, const std::optional<std::string>& name) {
  if (!trimmed_text(key)) return;
  c.media.push_back({"feishu", message_id, kind, kind == "file" ? name : std::nullopt,
                     guess_mime(kind, name), std::nullopt});
}

// Arrays are walked at any depth, so a list of paragraphs and a single paragraph are handled
// alike. Each text element becomes a line of its own: two elements in one paragraph give two
// lines.
void walk_post_element(const bj::value& e, std::vector<std::string>& lines, Content& c,
                       const std::string& message_id) {
  if (const bj::array* a = e.if_array()) {
    for (const bj::value& inner : *a) walk_post_element(inner, lines, c, message_id);
    return;
  }
  const bj::value* tag = member(&e, "tag");
  // An element without a string tag is skipped and does not spoil the rest of the post.
  if (tag == nullptr || !tag->is_string()) return;
  const std::string_view t = tag->as_string();
  if (t == "text" || t == "a" || t == "at" || t == "md") {
    if (auto text = trimmed_text(first_present(&e, {"text", "content"}))) lines.push_back(*text);
  } else if (t == "img") {
    add_media(c, message_id, "image", member(&e, "image_key"), std::nullopt);
  } else if (t == "file") {
    add_media(c, message_id, "file", member(&e, "file_key"), trimmed_text(member(&e, "file_name")));
  }
}

// The first place found wins, so a and b go before the plain key. Title and content are looked up
// separately and may therefore come from different places.
const bj::value* first_pointer(const bj::value* v, std::string_view a, std::string_view b,
                               std::string_view key) {
  if (const bj::value* found = pointer(v, a)) return found;
  if (const bj::value* found = pointer(v, b)) return found;
  return member(v, key);
}

// Content arrives either as a string holding JSON or as an object. Anything unreadable gives an
// empty result rather than an error, so the message is still delivered with the substitute text.
Content extract_feishu_content(const bj::value* raw, std::string_view kind,
                               const std::string& message_id) {
  Content c;
  // Holds the parsed document for the whole function, because content and the pointers taken from
  // it point into it.
  bj::value parsed;
  const bj::value* content = nullptr;
  if (raw != nullptr && raw->is_string()) {
    auto read = json::parse(raw->as_string());
    if (!read) return c;
    parsed = std::move(*read);
    content = &parsed;
  } else if (raw != nullptr && raw->is_object()) {
    content = raw;
  } else {
    return c;
  }
  if (kind == "text") {
    c.text = trimmed_text(member(content, "text"));
  } else if (kind == "post") {
    std::vector<std::string> lines;
    if (auto title = trimmed_text(first_pointer(content, "/zh_cn/title", "/en_us/title", "title")))
      lines.push_back(*title);
    const bj::value* paragraphs =
        first_pointer(content, "/zh_cn/content", "/en_us/content", "content");
    if (paragraphs != nullptr && paragraphs->is_array()) {
      walk_post_element(*paragraphs, lines, c, message_id);
    }
    // With no lines the text stays unset, which later selects the substitute text instead of an
    // empty body.
    if (!lines.empty()) c.text = join_body_lines(lines);
  } else if (kind == "image") {
    add_media(c, message_id, "image", member(content, "image_key"), std::nullopt);
  } else if (kind == "file" || kind == "file_archive") {
    add_media(c, message_id, "file", member(content, "file_key"),
              trimmed_text(member(content, "file_name")));
  } else {
    // Other kinds have no reader of their own, so a text is used if there is one, else a title.
    c.text = trimmed_text(member(content, "text"));
    if (!c.text) c.text = trimmed_text(member(content, "title"));
  }
  return c;
}

// The header's member when the header has the key, else the payload's own.
const bj::value* header_or_top(const bj::value* header, const bj::value& plain,
                               std::string_view key) {
  // The choice is made for each key by itself: a header that lacks one key still supplies the
  // others.
  if (member(header, key) != nullptr) return member(header, key);
  return member(&plain, key);
}

}  // namespace

// Places under appConnections are searched before those under channels, so a token set in both is
// taken from appConnections.
std::optional<std::string> feishu_verification_token(const bj::value& config) {
  return first_trimmed_text(
      config, {"/appConnections/feishu/webhookSecret", "/appConnections/feishu/webhookSecretToken",
               "/appConnections/feishu/verificationToken", "/appConnections/feishu/webhook/secret",
               "/appConnections/feishu/webhook/secretToken",
               "/appConnections/feishu/webhook/verificationToken", "/channels/feishu/webhookSecret",
               "/channels/feishu/webhookSecretToken", "/channels/feishu/verificationToken"});
}

Result<FeishuPlainPayload> decrypt_feishu_payload(const bj::value& payload,
                                                  const bj::value& config) {
  const bj::value* encrypt = member(&payload, "encrypt");
  // A payload without "encrypt" passes through unchanged and needs no key in the configuration.
  if (encrypt == nullptr) return FeishuPlainPayload{payload, false};
  auto sealed = trimmed_text(encrypt);
  if (!sealed) return fail("Feishu webhook encrypted payload is empty.");
  auto key = first_trimmed_text(
      config, {"/appConnections/feishu/encryptKey", "/appConnections/feishu/webhook/encryptKey",
               "/appConnections/feishu/webhook/encryptionKey", "/channels/feishu/encryptKey",
               "/channels/feishu/webhook/encryptKey", "/channels/feishu/webhook/encryptionKey",
               "/connectors/feishu/encryptKey", "/connectors/feishu/webhook/encryptKey"});
  if (!key) {
    return fail(
        "Feishu encrypted webhook payload requires appConnections.feishu.webhook.encryptKey or "
        "channels.feishu.encryptKey.");
  }
  auto decoded = base64_decode(*sealed);
  if (!decoded) {
    return fail("Feishu encrypted webhook payload is not valid base64: {}", decoded.error().text());
  }
  // Wrong length, failed cipher and bad padding share this one text, so the answer does not tell
  // which step failed.
  constexpr std::string_view kDecryptFailed = "Feishu encrypted webhook payload decrypt failed.";
  // The smallest input is a 16-byte IV plus one 16-byte block. The cipher works on whole blocks,
  // so 48 bytes pass and 40 do not.
  if (decoded->size() < 32 || decoded->size() % 16 != 0) return fail(std::string(kDecryptFailed));
  // This is only a view, so decoded has to stay alive until the decryption is done.
  const std::string_view bytes = *decoded;
  // Hashing the configured text yields exactly the 32 bytes AES-256 needs, whatever the length of
  // that text. The first 16 bytes are the IV and the rest is the cipher text.
  auto plain = aes256_cbc_decrypt(sha256_digest(*key), bytes.substr(0, 16), bytes.substr(16));
  if (!plain || plain->empty()) return fail(std::string(kDecryptFailed));
  // The last byte tells how many pad bytes there are. It is read as unsigned because a plain char
  // may be negative. A 16-byte text ending in five bytes of value 5 keeps 11 bytes.
  const auto n = static_cast<unsigned char>(plain->back());
  if (n < 1 || n > 16 || n > plain->size()) return fail(std::string(kDecryptFailed));
  // Each pad byte must hold the count, not just the last one; this also catches most texts
  // decrypted with a wrong key.
  for (std::size_t i = plain->size() - n; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != n) return fail(std::string(kDecryptFailed));
  }
  plain->resize(plain->size() - n);
  auto document = json::parse(*plain);
  if (!document) {
    return fail("Feishu encrypted webhook payload JSON is invalid: {}", document.error().text());
  }
  return FeishuPlainPayload{std::move(*document), true};
}

Result<FeishuSecurityCheck> verify_feishu_token(const bj::value& plain,
                                                const std::optional<std::string>& supplied,
                                                const bj::value& config) {
  FeishuSecurityCheck check;
  const auto configured = feishu_verification_token(config);
  if (!configured) return check;
  std::optional<std::string> presented;
  // A supplied token that is not blank settles the matter: if it is wrong, the payload's token is
  // not tried. A blank one counts as not supplied.
  if (supplied && !is_blank(*supplied)) {
    presented = std::string(trim(*supplied));
    check.verification_token_source = "x-nuvra-channel-secret-token";
  } else {
    // Payloads carry the token either in the header or at the top level, and the header goes
    // first.
    const bj::value* token = pointer(&plain, "/header/token");
    if (token == nullptr) token = member(&plain, "token");
    presented = trimmed_text(token);
    check.verification_token_source = "payload";
  }
  if (!presented) return fail("Feishu webhook verification token is missing.");
  // The comparison takes no less time for an early mismatch, so timing does not show how much of
  // the token was right.
  if (!constant_time_equal(*presented, *configured)) {
    return fail("Feishu webhook verification token is invalid.");
  }
  // Both flags are set only after a match, so they are either true together or false together.
  check.verification_token_configured = true;
  check.verification_token_presented = true;
  return check;
}

// Event object, message object, message id and chat id are required, and the event type must be
// the supported one. Everything else has a substitute or is written as null.
Result<ChannelInboundMessage> parse_feishu_event(const bj::value& plain,
                                                 const FeishuSecurityCheck& security,
                                                 const bj::value& config) {
  const bj::value* event = member(&plain, "event");
  if (event == nullptr || !event->is_object()) return fail("Feishu webhook event is missing.");
  const bj::value* header_value = member(&plain, "header");
  // A header that is not an object is treated as absent, and its keys are then read from the
  // payload itself.
  const bj::value* header = header_value && header_value->is_object() ? header_value : nullptr;
  const bj::value* type_value = header_or_top(header, plain, "event_type");
  // A type that is missing or not a string is taken as a received message. A blank string is not:
  // it trims to nothing and is refused below.
  const std::string event_type(trim(type_value && type_value->is_string()
                                        ? std::string_view(type_value->as_string())
                                        : std::string_view("im.message.receive_v1")));
  if (event_type != "im.message.receive_v1") {
    return fail("Feishu webhook event is not supported by Nuvra Channel Runtime v1: {}",
                event_type);
  }
  const bj::value* message = member(event, "message");
  if (message == nullptr || !message->is_object()) return fail("Feishu event message is missing.");
  auto message_id = json_value_id_text(member(message, "message_id"));
  if (!message_id) return fail("Feishu message_id is missing.");
  auto chat_id = json_value_id_text(member(message, "chat_id"));
  if (!chat_id) return fail("Feishu chat_id is missing.");
  const bj::value* chat_type_value = member(message, "chat_type");
  const std::optional<std::string> chat_type =
      chat_type_value && chat_type_value->is_string()
          ? std::optional<std::string>(chat_type_value->as_string())
          : std::nullopt;
  // The message's own thread comes first, then the root and the parent it replies to, so a reply
  // can still be tied to a thread.
  auto thread = json_value_id_text(first_present(message, {"thread_id", "root_id", "parent_id"}));
  const bj::value* sender_object = member(event, "sender");
  std::optional<std::string> sender_id;
  if (sender_object != nullptr && sender_object->is_object()) {
    // The choice goes by presence: user_id and union_id are looked at only when the id before them
    // is absent.
    const bj::value* id = pointer(sender_object, "/sender_id/open_id");
    if (id == nullptr) id = pointer(sender_object, "/sender_id/user_id");
    if (id == nullptr) id = pointer(sender_object, "/sender_id/union_id");
    sender_id = json_value_id_text(id);
  }
  const std::string sender = sender_id ? "Feishu user " + *sender_id : std::string("Feishu user");
  const bj::value* kind_value = member(message, "message_type");
  const std::string kind = kind_value && kind_value->is_string()
                               ? std::string(trim(kind_value->as_string()))
                               : std::string("message");
  Content content = extract_feishu_content(member(message, "content"), kind, *message_id);
  // The cut comes before the count, so textLength describes the text that is kept, not the one
  // that arrived.
  if (content.text) content.text = cut_message_text(*content.text);
  const std::int64_t text_length =
      content.text ? static_cast<std::int64_t>(char_count(*content.text)) : 0;
  // Chat c1 with thread t1 gives "feishu/chat/c1/thread/t1", so each thread is a conversation
  // apart from its chat.
  std::string conversation = "feishu/chat/" + *chat_id;
  if (thread) conversation += "/thread/" + *thread;
  auto event_id = json_value_id_text(header_or_top(header, plain, "event_id"));
  // Event e1 with message m1 gives "feishu/event/e1/message/m1". Without an event id the message
  // id alone makes the key.
  const std::string message_key = event_id ? "feishu/event/" + *event_id + "/message/" + *message_id
                                           : "feishu/message/" + *message_id;
  // The settings: the first present of three places, whatever it holds.
  const bj::value* settings = pointer(&config, "/appConnections/feishu");
  if (settings == nullptr) settings = pointer(&config, "/channels/feishu");
  if (settings == nullptr) settings = pointer(&config, "/connectors/feishu");
  const std::string domain = trimmed_text(member(settings, "domain")).value_or("feishu");
  const std::string mode = trimmed_text(member(settings, "connectionMode")).value_or("webhook");
  const auto dm_policy = trimmed_text(member(settings, "dmPolicy"));
  const auto group_policy = trimmed_text(member(settings, "groupPolicy"));
  const bj::value* mention_value = member(settings, "requireMention");
  // The setting only counts as a JSON boolean.
  const bool mention_set = mention_value && mention_value->is_bool();
  const bool require_mention = mention_set && mention_value->as_bool();
  // The header's tenant goes before the sender's, again chosen by presence.
  const bj::value* tenant_value = member(header, "tenant_key") != nullptr
                                      ? member(header, "tenant_key")
                                      : member(sender_object, "tenant_key");
  const auto tenant_key = json_value_id_text(tenant_value);
  const auto app_id = json_value_id_text(header_or_top(header, plain, "app_id"));

  std::vector<std::string> lines = {
      "Channel: Feishu / Lark",
      "From: " + sender,
      "Chat: " + *chat_id + " (" + chat_type.value_or("unknown") + ")",
      "Thread: " + thread.value_or("none"),
      "Message type: " + kind,
      "Domain: " + domain,
      "Connection mode: " + mode};
  // Policy lines appear only when they are set, while the lines above always appear with a
  // substitute such as "none" or "unknown".
  if (dm_policy) lines.push_back("DM policy: " + *dm_policy);
  if (group_policy) lines.push_back("Group policy: " + *group_policy);
  if (mention_set)
    lines.push_back(std::string("Require mention: ") + (require_mention ? "true" : "false"));
  // The empty line separates the description from the message text.
  lines.emplace_back();
  lines.push_back(content.text.value_or("Feishu/Lark message received without text content."));
  media_placeholder_lines(lines, content.media);

  // The conversation groups messages and the message key names this one; both are repeated in the
  // details below.
  ChannelInboundMessage m = channel_inbound_message(
      "feishu", "feishu-webhook", "commands/channel_runtime/feishu", conversation, message_key);
  m.actor_id = "feishu:" + sender_id.value_or("unknown");
  m.title = "Feishu message from " + sender;
  m.body = join_body_lines(lines);
  // Records how the delivery was checked as flags and labels. Neither the token nor the encryption
  // key is copied in.
  const bj::object security_json{
      {"encrypted", security.encrypted},
      {"encryption", security.encrypted ? bj::value("aes-256-cbc-sha256-key") : bj::value(nullptr)},
      {"verificationTokenConfigured", security.verification_token_configured},
      {"verificationTokenPresented", security.verification_token_presented},
      {"verificationTokenSource", text_or_null(security.verification_token_source)},
      {"redacted", true}};
  // Metadata and details carry the same facts, so a field added here appears in both. The fields
  // set after the loop belong to one of them only.
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["security"] = security_json;
    (*o)["appId"] = text_or_null(app_id);
    (*o)["tenantKey"] = text_or_null(tenant_key);
    (*o)["eventId"] = text_or_null(event_id);
    (*o)["eventType"] = event_type;
    (*o)["messageId"] = *message_id;
    (*o)["chatId"] = *chat_id;
    (*o)["chatType"] = text_or_null(chat_type);
    (*o)["threadId"] = text_or_null(thread);
    (*o)["messageKind"] = kind;
    (*o)["textLength"] = text_length;
    (*o)["mediaPlaceholderCount"] = static_cast<std::int64_t>(content.media.size());
  }
  // Metadata only says whether a sender id was found; the id itself is in actor_id and in the
  // body.
  m.metadata["senderPresent"] = sender_id.has_value();
  m.metadata["mediaPlaceholders"] = media_placeholders_json(content.media);
  // A null requireMention means not configured, which differs from a configured false.
  m.metadata["policy"] =
      bj::object{{"domain", domain},
                 {"connectionMode", mode},
                 {"dmPolicy", text_or_null(dm_policy)},
                 {"groupPolicy", text_or_null(group_policy)},
                 {"requireMention", mention_set ? bj::value(require_mention) : bj::value(nullptr)}};
  m.details["sourceSessionKey"] = conversation;
  m.details["sourceMessageId"] = message_key;
  return m;
}

Result<ChannelInboundMessage> read_feishu_delivery(const bj::value& payload,
                                                   const std::optional<std::string>& supplied,
                                                   const bj::value& config) {
  NUVRA_TRY_LET(FeishuPlainPayload plain, decrypt_feishu_payload(payload, config));
  NUVRA_TRY_LET(FeishuSecurityCheck security, verify_feishu_token(plain.payload, supplied, config));
  // The token check starts from a fresh record and knows nothing of decryption, so the flag has to
  // be copied in after it and before the parser writes it out.
  security.encrypted = plain.encrypted;
  return parse_feishu_event(plain.payload, security, config);
}

// Any failure gives no reply instead of an error, so the caller cannot tell a bad token from a
// payload that is no challenge.
std::optional<bj::value> feishu_challenge_reply(const bj::value& payload, const bj::value& config) {
  auto plain = decrypt_feishu_payload(payload, config);
  if (!plain) return std::nullopt;
  // No separately supplied token is passed, so a configured token must be matched by the one
  // inside the payload.
  if (!verify_feishu_token(plain->payload, std::nullopt, config)) return std::nullopt;
  const bj::value* type = member(&plain->payload, "type");
  const bj::value* challenge = member(&plain->payload, "challenge");
  if (type == nullptr || !type->is_string() || type->as_string() != "url_verification" ||
      challenge == nullptr || !challenge->is_string()) {
    return std::nullopt;
  }
  // The challenge goes back exactly as it was received, since the platform compares it with the
  // one it sent.
  return bj::value(bj::object{{"ok", true},
                              {"type", "url_verification"},
                              {"channelId", "feishu"},
                              {"appConnection", bj::object{{"connectorId", "feishu"},
                                                           {"instanceId", "channel:feishu"},
                                                           {"resourceKind", "conversation"},
                                                           {"resourceId", nullptr}}},
                              {"challenge", *challenge},
                              {"redacted", true}});
}

}  // namespace nuvra::domain::channel_runtime
