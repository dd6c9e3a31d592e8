// Feishu / Lark event deliveries: decrypted with the app's encrypt key when they come
// encrypted, checked against the verification token, and read as one received message.
// Keys, tokens and settings come from the configuration document given on each call.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

struct FeishuSecurityCheck {
  bool encrypted = false;
  std::optional<std::string> verification_token_source;
  bool verification_token_configured = false;
  bool verification_token_presented = false;
};

struct FeishuPlainPayload {
  boost::json::value payload;
  bool encrypted = false;
};

// The first trimmed text of the verification token's settings, or none.
std::optional<std::string> feishu_verification_token(const boost::json::value& config);
Result<FeishuPlainPayload> decrypt_feishu_payload(const boost::json::value& payload,
                                                  const boost::json::value& config);
// The supplied token (trimmed, not blank) first, else the payload's; compared in constant time.
Result<FeishuSecurityCheck> verify_feishu_token(const boost::json::value& plain,
                                                const std::optional<std::string>& supplied,
                                                const boost::json::value& config);
Result<ChannelInboundMessage> parse_feishu_event(const boost::json::value& plain,
                                                 const FeishuSecurityCheck& security,
                                                 const boost::json::value& config);
// Decrypt, verify, parse: the message to route, or the first failure's text.
Result<ChannelInboundMessage> read_feishu_delivery(const boost::json::value& payload,
                                                   const std::optional<std::string>& supplied,
                                                   const boost::json::value& config);
// The URL verification reply, or none (also for any failure on the way).
std::optional<boost::json::value> feishu_challenge_reply(const boost::json::value& payload,
                                                         const boost::json::value& config);

}  // namespace nuvra::domain::channel_runtime
