#include "domain/channel_runtime/tencent_senders.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/json.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "domain/shared_helpers/wechat_account_rows.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_helpers.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::string_view kUserAgent = "NuvraChannelRuntime/2.9.30";
constexpr std::chrono::milliseconds kRequestTimeout{15000};

struct SendError {
  std::string kind;
  std::string message;
};

// One POST whose reply body is read whole, but never past the limit: a huge answer ends as a
// read failure instead of filling memory.
struct PostOutcome {
  enum class Stage { kDone, kRequestFailed, kReadFailed } stage = Stage::kDone;
  bool timed_out = false;
  std::string error;
  long status = 0;
  std::string body;
};

PostOutcome post_capped(const std::string& url,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string body) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = kRequestTimeout;
  PostOutcome out;
  http::HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    out.stage = PostOutcome::Stage::kRequestFailed;
    out.timed_out = started.error().kind == http::HttpFailure::Kind::kTimedOut;
    out.error = started.error().message;
    return out;
  }
  out.status = exchange.status();
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) {
      out.stage = PostOutcome::Stage::kReadFailed;
      out.error = piece.error().message;
      return out;
    }
    if (!*piece) break;
    out.body += **piece;
    if (out.body.size() > kSenderReplyLimit) {
      out.stage = PostOutcome::Stage::kReadFailed;
      out.error = "response body exceeds " + std::to_string(kSenderReplyLimit) + " bytes";
      out.body.clear();
      return out;
    }
  }
  return out;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

const bj::value* object_member(const bj::value* v, std::string_view key) { return member(v, key); }

std::optional<std::string> trimmed_member(const bj::value* v, std::string_view key) {
  if (v == nullptr) return std::nullopt;
  return json_object_trimmed_string(*v, key);
}

// --- QQ -------------------------------------------------------------------------------------

ChannelSendResult qq_blocked(const SendError& e) {
  return blocked_send_result("qqbot", e.kind, e.message);
}

std::variant<std::string, SendError> fetch_qq_token(const QqBotAccount& account) {
  const std::string body =
      json::write(bj::object{{"appId", account.app_id}, {"clientSecret", account.app_secret}});
  PostOutcome reply = post_capped(
      account.token_url,
      {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}}, body);
  if (reply.stage == PostOutcome::Stage::kRequestFailed) {
    return SendError{reply.timed_out ? "timeout" : "transport_error",
                     "QQ access token request failed: " + reply.error};
  }
  if (reply.stage == PostOutcome::Stage::kReadFailed) {
    return SendError{reply.body.empty() && reply.error.starts_with("response body exceeds")
                         ? "response_read_failed"
                         : "protocol_error",
                     "Read QQ access token response failed: " + reply.error};
  }
  if (!success_status(reply.status)) {
    return SendError{"transport_error",
                     "QQ access token HTTP status " + std::to_string(reply.status)};
  }
  auto parsed = parse_provider_answer(reply.body);
  if (!parsed) {
    return SendError{"protocol_error",
                     "Parse QQ access token response failed: " + parsed.error().text()};
  }
  std::optional<std::string> token;
  if (const bj::value* t = object_member(&*parsed, "access_token"); t && t->is_string()) {
    token = std::string(trim(t->get_string()));
  }
  if (!token || token->empty()) {
    return SendError{"credential_missing",
                     "QQ access token response did not include access_token."};
  }
  return *token;
}

}  // namespace


std::optional<QqConversationRef> parse_qq_conversation_ref(std::string_view ref) {
  const std::string_view text = trim(ref);
  const std::vector<std::string_view> parts = split_slash_segments(text);
  if (parts.size() == 5 && parts[0] == "qqbot" && parts[1] == "account") {
    if (parts[3] != "dm" && parts[3] != "c2c" && parts[3] != "group" && parts[3] != "channel") {
      return std::nullopt;
    }
    return QqConversationRef{std::string(parts[2]), std::string(parts[3]), std::string(parts[4])};
  }
  std::string_view rest = text;
  if (rest.starts_with("qqbot:")) rest.remove_prefix(6);
  std::string kind = "c2c";
  for (std::string_view prefix : {"c2c:", "group:", "channel:", "dm:"}) {
    if (rest.starts_with(prefix)) {
      kind = std::string(prefix.substr(0, prefix.size() - 1));
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  const std::string_view target = trim(rest);
  if (target.empty()) return std::nullopt;
  return QqConversationRef{"default", std::move(kind), std::string(target)};
}

std::string qq_bot_api_base_url() {
  return connectors::catalog::endpoint_setting("NUVRA_ENDPOINT_QQ_BOT_API",
                                               "https://api.sgroup.qq.com");
}

std::string qq_bot_token_url() {
  return connectors::catalog::trim_trailing_slashes(connectors::catalog::endpoint_setting(
             "NUVRA_ENDPOINT_QQ_BOT_TOKEN", "https://bots.qq.com")) +
         "/app/getAppAccessToken";
}

std::optional<QqBotAccount> resolve_qq_bot_account(const std::optional<bj::value>& config,
                                                   std::string_view account_id) {
  if (!config) return std::nullopt;
  const bj::value* channel = nullptr;
  for (std::string_view p :
       {"/appConnections/qqbot", "/channels/qqbot", "/channels/openclaw-qqbot"}) {
    if ((channel = pointer(&*config, p))) break;
  }
  if (channel == nullptr) return std::nullopt;
  const bj::value* account =
      pointer(channel, account_id == "default" ? std::string("/accounts/default")
                                               : "/accounts/" + json_pointer_token(account_id));
  if (account == nullptr) account = channel;
  auto first = [&](std::initializer_list<std::pair<const bj::value*, std::string_view>> lookups)
      -> std::optional<std::string> {
    for (const auto& [node, key] : lookups) {
      if (auto found = trimmed_member(node, key)) return found;
    }
    return std::nullopt;
  };
  auto app_id = first({{account, "appId"}, {channel, "appId"}});
  auto secret = first({{account, "clientSecret"},
                       {account, "appSecret"},
                       {channel, "clientSecret"},
                       {channel, "appSecret"}});
  if (!app_id || !secret) return std::nullopt;
  QqBotAccount out;
  out.account_id = std::string(account_id);
  out.app_id = std::move(*app_id);
  out.app_secret = std::move(*secret);
  out.api_base_url =
      first({{account, "baseUrl"}, {channel, "baseUrl"}}).value_or(qq_bot_api_base_url());
  out.token_url =
      first({{account, "tokenUrl"}, {channel, "tokenUrl"}}).value_or(qq_bot_token_url());
  const bj::value* markdown = object_member(account, "markdownSupport");
  if (markdown == nullptr) markdown = object_member(channel, "markdownSupport");
  out.markdown_support = markdown && markdown->is_bool() && markdown->get_bool();
  return out;
}

std::variant<QqSendRequest, std::string> build_qq_send_request(const QqConversationRef& ref,
                                                               std::string_view text,
                                                               bool markdown_support) {
  if (is_blank(ref.target_id) || ref.target_id.find('/') != std::string::npos) {
    return std::string("QQ conversationRef target id is invalid.");
  }
  const bj::value rich =
      markdown_support
          ? bj::value(bj::object{{"markdown", bj::object{{"content", text}}}, {"msg_type", 2}})
          : bj::value(bj::object{{"content", text}, {"msg_type", 0}});
  if (ref.target_kind == "c2c")
    return QqSendRequest{"/v2/users/" + ref.target_id + "/messages", rich};
  if (ref.target_kind == "group") {
    return QqSendRequest{"/v2/groups/" + ref.target_id + "/messages", rich};
  }
  if (ref.target_kind == "channel") {
    return QqSendRequest{"/channels/" + ref.target_id + "/messages", bj::object{{"content", text}}};
  }
  if (ref.target_kind == "dm") {
    return QqSendRequest{"/dms/" + ref.target_id + "/messages", bj::object{{"content", text}}};
  }
  return std::string("QQ conversationRef target kind is unsupported.");
}

std::optional<std::int64_t> provider_integer(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    if (value->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value->get_uint64());
  }
  if (value->is_string()) {
    const std::string_view s = value->get_string();
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t out = 0;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string qq_message_id_or_generated(const std::optional<std::string>& id) {
  if (id) return *id;
  return "nuvra-qqbot-" + new_uuid_v4();
}

ChannelSendResult send_qq_channel_message(const std::optional<bj::value>& config,
                                          std::string_view conversation_ref,
                                          std::string_view text) {
  const auto ref = parse_qq_conversation_ref(conversation_ref);
  if (!ref) {
    return qq_blocked({"target_missing",
                       "QQ channel.message.send requires conversationRef like "
                       "qqbot/account/{account}/c2c/{openid}, "
                       "qqbot/account/{account}/group/{group_openid}, or qqbot:c2c:{openid}."});
  }
  const auto account = resolve_qq_bot_account(config, ref->account_id);
  if (!account) {
    return qq_blocked({"configuration_missing", "QQ Bot account " + ref->account_id +
                                                    " is not configured with appId/clientSecret."});
  }
  auto token = fetch_qq_token(*account);
  if (auto* e = std::get_if<SendError>(&token)) return qq_blocked(*e);
  const std::string access_token = std::get<std::string>(std::move(token));

  auto built = build_qq_send_request(*ref, text, account->markdown_support);
  if (auto* refusal = std::get_if<std::string>(&built)) {
    return qq_blocked({"target_missing", *refusal});
  }
  const QqSendRequest& send = std::get<QqSendRequest>(built);
  PostOutcome reply =
      post_capped(connectors::catalog::trim_trailing_slashes(account->api_base_url) + send.path,
                  {{"Content-Type", "application/json"},
                   {"Authorization", "QQBot " + access_token},
                   {"User-Agent", std::string(kUserAgent)}},
                  json::write(send.body));
  if (reply.stage == PostOutcome::Stage::kRequestFailed) {
    return qq_blocked({reply.timed_out ? "timeout" : "transport_error",
                       "QQ send message request failed: " + reply.error});
  }
  if (reply.stage == PostOutcome::Stage::kReadFailed) {
    return qq_blocked({reply.error.starts_with("response body exceeds") ? "response_read_failed"
                                                                        : "protocol_error",
                       "Read QQ send message response failed: " + reply.error});
  }
  if (!success_status(reply.status)) {
    return qq_blocked(
        {"transport_error", "QQ send message HTTP status " + std::to_string(reply.status)});
  }
  bj::value parsed = parse_provider_answer(reply.body).value_or(bj::value(bj::object()));
  std::optional<std::string> provider_id;
  if (parsed.is_object()) {
    const bj::object& o = parsed.get_object();
    const bj::value* code = o.if_contains("code");
    if (code == nullptr) code = o.if_contains("err_code");
    if (auto n = provider_integer(code); n && *n != 0) {
      return qq_blocked({"protocol_error", "QQ send message failed: code=" + std::to_string(*n)});
    }
    const bj::value* id = o.if_contains("id");
    if (id == nullptr) id = o.if_contains("message_id");
    if (id && id->is_string()) provider_id = std::string(id->get_string());
  }
  const std::string message_id = qq_message_id_or_generated(provider_id);

  ChannelSendResult r;
  r.channel_id = "qqbot";
  r.status = "sent";
  r.message = "QQ message sent through Nuvra Channel Runtime.";
  r.delivery_receipt = bj::object{{"channelId", "qqbot"},
                                  {"conversationRef", conversation_ref},
                                  {"messageId", message_id},
                                  {"source", "nuvra_channel_runtime"},
                                  {"targetKind", ref->target_kind}};
  r.audit_ref = bj::object{{"accountId", ref->account_id},
                           {"channelId", "qqbot"},
                           {"externalRef", message_id},
                           {"source", "channel.message.send"},
                           {"status", "sent"}};
  r.redacted_provider_detail = bj::object{{"channelRuntime", "qqbot"},
                                          {"providerPayload", "redacted"},
                                          {"runner", "channel.message.send"}};
  r.detail_json =
      bj::object{{"channelId", "qqbot"},
                 {"harnessHeartbeat", channel_harness_heartbeat("qqbot", "sent", std::nullopt)},
                 {"mode", "nuvra_channel_runtime"},
                 {"runner", "channel.message.send"},
                 {"targetKind", ref->target_kind},
                 {"targetRef", ref->target_id}};
  return r;
}

// --- WeChat ---------------------------------------------------------------------------------

namespace {

std::string_view wechat_delivery_outcome(std::string_view kind) {
  if (kind == "provider_rejected") return "rejected";
  if (kind == "timeout" || kind == "transport_error" || kind == "response_read_failed" ||
      kind == "response_invalid") {
    return "unknown";
  }
  return "not_attempted";
}

ChannelSendResult wechat_blocked(const SendError& e) {
  ChannelSendResult r = blocked_send_result("wechat", e.kind, e.message);
  r.detail_json.as_object()["deliveryOutcome"] = wechat_delivery_outcome(e.kind);
  return r;
}

}  // namespace

std::optional<WechatConversationRef> parse_wechat_conversation_ref(std::string_view ref) {
  const std::vector<std::string_view> parts = split_slash_segments(trim(ref));
  if (parts.size() != 5 || parts[0] != "wechat" || parts[1] != "account") return std::nullopt;
  if (parts[3] != "user" && parts[3] != "group" && parts[3] != "session") return std::nullopt;
  return WechatConversationRef{std::string(parts[2]), std::string(parts[4])};
}

std::optional<std::string> load_wechat_context_token(std::string_view account_id,
                                                     std::string_view user_id) {
  auto doc = read_json_file_value(wechat_accounts_dir() /
                                  (safe_file_stem(account_id) + ".context-tokens.json"));
  if (!doc) return std::nullopt;
  return json_object_trimmed_string(*doc, user_id);
}

std::string wechat_uin_header() {
  std::random_device device;
  const std::uint32_t n = static_cast<std::uint32_t>(device());
  return base64_encode(std::to_string(n));
}

std::optional<std::string> wechat_route_tag(const std::optional<bj::value>& config) {
  if (!config) return std::nullopt;
  for (std::string_view p :
       {"/appConnections/wechat/routeTag", "/appConnections/openclaw-weixin/routeTag",
        "/channels/wechat/routeTag", "/channels/openclaw-weixin/routeTag"}) {
    if (auto tag = trimmed_text(pointer(&*config, p))) return tag;
  }
  return std::nullopt;
}

std::string wechat_ilink_base_url() {
  return connectors::catalog::endpoint_setting("NUVRA_ENDPOINT_WECHAT_ILINK",
                                               "https://ilinkai.weixin.qq.com");
}

Result<bj::value> parse_provider_answer(std::string_view body) {
  NUVRA_TRY_LET(bj::value parsed, json::parse(body));
  if (std::optional<std::string> doubled = json::key_named_twice(body)) {
    return fail("duplicate field `{}`", *doubled);
  }
  return parsed;
}

std::string wechat_client_message_id(const std::optional<std::string>& idempotency_key) {
  if (idempotency_key) return "nuvra-loop-" + sha256_hex_of_bytes(*idempotency_key).substr(0, 32);
  return "nuvra-wechat-" + new_uuid_v4();
}

WechatSendAck interpret_wechat_send_ack(std::string_view body, std::string_view client_id) {
  if (is_blank(body)) return WechatAckSent{std::string(client_id)};
  auto parsed = parse_provider_answer(body);
  if (!parsed) return WechatAckInvalid{};
  if (!parsed->is_object()) return WechatAckInvalid{};
  const bj::object& o = parsed->get_object();
  if (o.empty()) return WechatAckSent{std::string(client_id)};
  const bj::value* ret_v = o.if_contains("ret");
  const bj::value* err_v = o.if_contains("errcode");
  const auto ret = provider_integer(ret_v);
  const auto err = provider_integer(err_v);
  if ((ret_v && !ret) || (err_v && !err)) return WechatAckInvalid{};
  if (ret && *ret != 0) return WechatAckRejected{*ret, err.value_or(0)};
  if (err && *err != 0) return WechatAckRejected{0, *err};
  if (!ret_v && !err_v) return WechatAckInvalid{};
  for (std::string_view key : {"message_id", "messageId", "client_id", "clientId"}) {
    const bj::value* id = o.if_contains(key);
    if (id == nullptr) continue;
    if (id->is_string() && !is_blank(id->get_string())) {
      return WechatAckSent{std::string(id->get_string())};
    }
    if (id->is_int64()) return WechatAckSent{std::to_string(id->get_int64())};
    if (id->is_uint64()) return WechatAckSent{std::to_string(id->get_uint64())};
    break;
  }
  return WechatAckSent{std::string(client_id)};
}

ChannelSendResult send_wechat_channel_message(const std::optional<bj::value>& config,
                                              std::string_view conversation_ref,
                                              std::string_view text,
                                              const std::optional<std::string>& resource_id,
                                              const std::optional<std::string>& idempotency_key) {
  const auto ref = parse_wechat_conversation_ref(conversation_ref);
  if (!ref) {
    return wechat_blocked({"target_missing",
                           "WeChat channel.message.send requires conversationRef like "
                           "wechat/account/{account}/user/{user}."});
  }
  const auto account = read_wechat_account_record(ref->account_id);
  if (!account) {
    return wechat_blocked(
        {"configuration_missing", "WeChat account " + ref->account_id + " is not logged in."});
  }
  const std::optional<std::string> token = wechat_bot_token(ref->account_id, account);
  if (!token) {
    return wechat_blocked(
        {"credential_missing", "WeChat account " + ref->account_id + " has no bot token."});
  }
  const std::string base =
      (account->is_object() ? json_object_trimmed_string(*account, "baseUrl") : std::nullopt)
          .value_or(wechat_ilink_base_url());
  const std::string client_id = wechat_client_message_id(idempotency_key);
  const std::string url =
      connectors::catalog::trim_trailing_slashes(base) + "/ilink/bot/sendmessage";
  const auto context_token = load_wechat_context_token(ref->account_id, ref->target_id);
  bj::object msg{
      {"client_id", client_id},
      {"from_user_id", ""},
      {"item_list", bj::array{bj::object{{"text_item", bj::object{{"text", text}}}, {"type", 1}}}},
      {"message_state", 2},
      {"message_type", 2},
      {"to_user_id", ref->target_id}};
  if (context_token) msg["context_token"] = *context_token;
  const std::string body = json::write(
      bj::object{{"base_info", bj::object{{"channel_version", "nuvra-channel-runtime/2.9.30"}}},
                 {"msg", std::move(msg)}});
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(body.size())},
      {"AuthorizationType", "ilink_bot_token"},
      {"Authorization", "Bearer " + *token},
      {"X-WECHAT-UIN", wechat_uin_header()}};
  if (auto tag = wechat_route_tag(config)) headers.emplace_back("SKRouteTag", *tag);
  PostOutcome reply = post_capped(url, std::move(headers), body);
  if (reply.stage == PostOutcome::Stage::kRequestFailed) {
    return wechat_blocked({reply.timed_out ? "timeout" : "transport_error",
                           "WeChat sendmessage request failed: " + reply.error});
  }
  if (reply.stage == PostOutcome::Stage::kReadFailed) {
    return wechat_blocked(
        {"response_read_failed", "Read WeChat sendmessage response failed: " + reply.error});
  }
  if (!success_status(reply.status)) {
    return wechat_blocked(
        {"provider_rejected", "WeChat sendmessage HTTP status " + std::to_string(reply.status)});
  }
  const WechatSendAck ack = interpret_wechat_send_ack(reply.body, client_id);
  if (const auto* rejected = std::get_if<WechatAckRejected>(&ack)) {
    return wechat_blocked(
        {"provider_rejected", "WeChat sendmessage rejected: ret=" + std::to_string(rejected->ret) +
                                  " errcode=" + std::to_string(rejected->errcode)});
  }
  if (std::holds_alternative<WechatAckInvalid>(ack)) {
    return wechat_blocked(
        {"response_invalid", "WeChat sendmessage returned an invalid acknowledgment."});
  }
  const std::string message_id = std::get<WechatAckSent>(ack).message_id;
  ChannelSendResult r;
  r.channel_id = "wechat";
  r.status = "sent";
  r.message = "WeChat message sent through Nuvra Channel Runtime.";
  r.delivery_receipt = build_delivery_receipt("nuvra_channel_runtime", "wechat", resource_id,
                                              conversation_ref, message_id, ref->target_id);
  r.audit_ref = bj::object{{"accountId", ref->account_id},
                           {"channelId", "wechat"},
                           {"externalRef", message_id},
                           {"source", "channel.message.send"},
                           {"status", "sent"}};
  r.redacted_provider_detail = bj::object{{"channelRuntime", "wechat"},
                                          {"providerPayload", "redacted"},
                                          {"runner", "channel.message.send"}};
  r.detail_json =
      bj::object{{"channelId", "wechat"},
                 {"deliveryOutcome", "sent"},
                 {"harnessHeartbeat", channel_harness_heartbeat("wechat", "sent", std::nullopt)},
                 {"mode", "nuvra_channel_runtime"},
                 {"runner", "channel.message.send"},
                 {"targetRef", ref->target_id}};
  return r;
}

Result<std::vector<WechatAccountStatus>> channel_runtime_wechat_account_status() {
  const std::optional<std::vector<std::string>> ids = read_wechat_account_index();
  std::vector<WechatAccountStatus> out;
  if (!ids || ids->empty()) {
    out.push_back({"wechat", "default", "not_configured", std::nullopt, false, false, std::nullopt,
                   ChannelRuntimeDiagnostic{"configuration_missing",
                                            "No WeChat account is logged in.", std::nullopt,
                                            std::nullopt, std::nullopt}});
    return out;
  }
  // The token is looked up here and handed to the row builder in memory only.
  const auto rows = shared_helpers::wechat_account_status_rows(
      *ids, [](const std::string& id) -> std::optional<bj::value> {
        std::optional<bj::value> record = read_wechat_account_record(id);
        if (!record || !record->is_object()) return record;
        bj::object copy = record->get_object();
        copy.erase("token");
        if (auto token = wechat_bot_token(id, record)) copy["token"] = *token;
        return bj::value(std::move(copy));
      });
  for (const auto& row : rows) {
    out.push_back({"wechat", row.account_id, row.state, row.user_id, row.base_url_present,
                   row.token_present, row.saved_at, std::nullopt});
  }
  return out;
}

}  // namespace nuvra::domain::channel_runtime
