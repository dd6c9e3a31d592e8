// The two runtime channels with a sender of their own: the QQ Bot OpenAPI (token, then the
// message) and the WeChat iLink bot API (one sendmessage with the signed-in account's token).
// Senders never fail the call and never retry: every failure is a blocked send result whose
// reason is a snake_case kind. Tokens and reply bodies never reach a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include <vector>

#include "domain/channel_runtime/daemon_registry.h"
#include "domain/channel_runtime/send_results.h"
#include "domain/channel_runtime/wechat_accounts.h"
#include "utils/error.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::channel_runtime {

// A reply body longer than this is not read further: the send ends as a read failure.
inline constexpr std::size_t kSenderReplyLimit = 1024 * 1024;

using nuvra::json_pointer_token;

struct QqConversationRef {
  std::string account_id;
  std::string target_kind;  // "c2c", "group", "channel" or "dm"
  std::string target_id;
};
std::optional<QqConversationRef> parse_qq_conversation_ref(std::string_view ref);

struct QqBotAccount {
  std::string account_id;
  std::string app_id;
  std::string app_secret;
  std::string api_base_url;
  std::string token_url;
  bool markdown_support = false;
};
// From the configuration (none when it could not be read): the channel settings of the first
// present pointer, the account's own settings before them.
std::optional<QqBotAccount> resolve_qq_bot_account(const std::optional<boost::json::value>& config,
                                                   std::string_view account_id);
// The defaults, overridable by NUVRA_ENDPOINT_QQ_BOT_API and NUVRA_ENDPOINT_QQ_BOT_TOKEN.
std::string qq_bot_api_base_url();
std::string qq_bot_token_url();

struct QqSendRequest {
  std::string path;
  boost::json::value body;
};
// The refusal text for a target that cannot form a path.
std::variant<QqSendRequest, std::string> build_qq_send_request(const QqConversationRef& ref,
                                                               std::string_view text,
                                                               bool markdown_support);
// A JSON integer in the signed 64-bit range, or a string that is wholly a signed decimal.
std::optional<std::int64_t> provider_integer(const boost::json::value* value);
std::string qq_message_id_or_generated(const std::optional<std::string>& id);

ChannelSendResult send_qq_channel_message(const std::optional<boost::json::value>& config,
                                          std::string_view conversation_ref, std::string_view text);

struct WechatConversationRef {
  std::string account_id;
  std::string target_id;
};
std::optional<WechatConversationRef> parse_wechat_conversation_ref(std::string_view ref);
std::optional<std::string> load_wechat_context_token(std::string_view account_id,
                                                     std::string_view user_id);
std::string wechat_uin_header();
std::optional<std::string> wechat_route_tag(const std::optional<boost::json::value>& config);
// The default, overridable by NUVRA_ENDPOINT_WECHAT_ILINK.
std::string wechat_ilink_base_url();
// A QQ or iLink answer as JSON: one that names a key twice is refused as a malformed answer
// ("duplicate field `<key>`"), since its members are read by hand and a parse keeps only the
// last of the two.
Result<boost::json::value> parse_provider_answer(std::string_view body);
// "nuvra-loop-" + 32 hex digits of the key's digest, else "nuvra-wechat-" + a fresh UUID.
std::string wechat_client_message_id(const std::optional<std::string>& idempotency_key);

struct WechatAckSent {
  std::string message_id;
};
struct WechatAckRejected {
  std::int64_t ret = 0;
  std::int64_t errcode = 0;
};
struct WechatAckInvalid {};
using WechatSendAck = std::variant<WechatAckSent, WechatAckRejected, WechatAckInvalid>;
WechatSendAck interpret_wechat_send_ack(std::string_view body, std::string_view client_id);

ChannelSendResult send_wechat_channel_message(const std::optional<boost::json::value>& config,
                                              std::string_view conversation_ref,
                                              std::string_view text,
                                              const std::optional<std::string>& resource_id,
                                              const std::optional<std::string>& idempotency_key);

// One account status record of the WeChat sign-in's stored accounts.
struct WechatAccountStatus {
  std::string channel_id;
  std::string account_id;
  std::string readiness;
  std::optional<std::string> user_id;
  bool base_url_configured = false;
  bool token_present = false;
  std::optional<std::string> last_seen_at;
  std::optional<ChannelRuntimeDiagnostic> diagnostic;
};
NUVRA_RECORD(WechatAccountStatus, "WechatAccountStatus", field("channelId", &T::channel_id),
             field("accountId", &T::account_id), field("readiness", &T::readiness),
             field("userId", &T::user_id), field("baseUrlConfigured", &T::base_url_configured),
             field("tokenPresent", &T::token_present), field("lastSeenAt", &T::last_seen_at),
             field("diagnostic", &T::diagnostic))
// The indexed accounts in index order, or the one default "not_configured" record when none is
// stored.
Result<std::vector<WechatAccountStatus>> channel_runtime_wechat_account_status();

}  // namespace nuvra::domain::channel_runtime
