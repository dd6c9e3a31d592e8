#include "domain/channel_runtime/personal_route.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::channel_runtime {

bool is_personal_route_candidate(const ChannelInboundMessage& message) {
  const std::string& kind = message.channel_kind;
  if (kind != "telegram" && kind != "wechat" && kind != "imessage") return false;
  const boost::json::object& summary = message.metadata;
  if (const auto* group = summary.if_contains("groupId");
      group && group->is_string() && !is_blank(group->get_string())) {
    return false;
  }
  if (const auto* type = summary.if_contains("chatType"); type && type->is_string()) {
    return type->get_string() == "private";
  }
  const auto* is_group = summary.if_contains("isGroup");
  return !(is_group && is_group->is_bool() && is_group->get_bool());
}

std::optional<std::string> personal_message_text(std::string_view body) {
  const std::size_t blank = body.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view text = trim(body.substr(blank + 2));
  if (text.empty()) return std::nullopt;
  if (text.size() >= 30 && text.ends_with("received without text content.")) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> pairing_code(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() <= 4 || !t.starts_with("/pair")) return std::nullopt;
  const std::string_view code = trim(t.substr(5));
  if (code.size() != 6) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(code);
}

std::optional<boost::json::value> route_personal_agent_message(const ChannelInboundMessage& message,
                                                               std::string_view) {
  if (!is_personal_route_candidate(message)) return std::nullopt;
  if (!personal_message_text(message.body)) return std::nullopt;
  // Taking a message needs the channel side of pairing, which this build lacks; none is
  // reported as taken.
  return std::nullopt;
}

}  // namespace nuvra::domain::channel_runtime
