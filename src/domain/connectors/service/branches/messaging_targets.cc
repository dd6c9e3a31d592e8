// Targets, bodies and receipts of the Slack and Telegram sends.
#include "domain/connectors/service/branches/messaging_targets.h"

#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_support.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

std::optional<std::string> trimmed_string_member(const bj::value& value, std::string_view key) {
  auto text = string_member(value, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Trailing slashes go first, so "a/b/" gives "b" rather than an empty segment. Text without a
// slash comes back whole, and text made of slashes alone gives an empty string.
std::string last_segment(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace

// The sources are tried in order: the resource's source_ref, its channelId metadata, then the
// request input. A candidate that does not normalize is passed over without an error, so the call
// fails only when no source yields an id. As the resource comes first, the input cannot replace a
// channel that the resource names.
Result<std::string> resolve_slack_channel_id(const records::ResourceHandle& resource,
                                             const bj::value& input) {
  if (resource.source_ref) {
    std::string_view ref = trim(*resource.source_ref);
    // "default", alone or as the last segment, names no channel, so the search moves on to the
    // metadata.
    if (!ref.empty() && ref != "default" && !ref.ends_with("/default")) {
      constexpr std::string_view kPrefix = "slack/channel/";
      // With the prefix, all that follows it is the candidate; any other ref, such as "team/x/C1",
      // offers its last segment "C1".
      std::string candidate =
          ref.starts_with(kPrefix) ? std::string(ref.substr(kPrefix.size())) : last_segment(ref);
      if (auto id = normalize_slack_channel_id(candidate)) return *id;
    }
  }
  if (auto meta = trimmed_string_member(resource.metadata_json, "channelId")) {
    if (auto id = normalize_slack_channel_id(*meta)) return *id;
  }
  for (std::string_view pointer : {"/channelId", "/channel_id", "/channel"}) {
    const bj::value* v = value_at_pointer(input, pointer);
    if (v == nullptr || !v->is_string()) continue;
    if (auto id = normalize_slack_channel_id(v->as_string())) return *id;
  }
  return fail("message.send 需要明确的 Slack channel id");
}

// granted_channel is compared as it stands with a normalized id, so it must already be normalized,
// as the result of resolve_slack_channel_id is.
Result<SlackMessageTarget> slack_message_target(const std::string& granted_channel,
                                                const bj::value& input) {
  for (std::string_view pointer : {"/channelId", "/channel_id", "/channel"}) {
    const bj::value* v = value_at_pointer(input, pointer);
    if (v == nullptr || !v->is_string()) continue;
    auto named = normalize_slack_channel_id(v->as_string());
    if (!named) continue;
    if (*named != granted_channel) return fail("Slack channel must match the granted resource.");
    // The first name that normalizes settles the check, because the target is built from
    // granted_channel and not from the input.
    break;
  }
  auto text = json_first_string_of_keys(input, {"/text", "/message", "/content"});
  if (!text) return fail("message.send requires non-empty text.");
  SlackMessageTarget target{granted_channel, std::move(*text)};
  // Blocks that are not an array are dropped silently, and blocks do not replace the text, which
  // is required above.
  if (const bj::value* blocks = value_at_pointer(input, "/blocks"); blocks && blocks->is_array()) {
    target.blocks = *blocks;
  }
  target.thread_ts = json_first_string_of_keys(input, {"/threadTs", "/thread_ts"});
  target.unfurl_links = json_first_bool_of_keys(input, {"/unfurlLinks", "/unfurl_links"});
  target.unfurl_media = json_first_bool_of_keys(input, {"/unfurlMedia", "/unfurl_media"});
  return target;
}

// Unset options are left out of the body, so an explicit false stays distinct from no choice.
bj::value slack_post_body(const SlackMessageTarget& target) {
  bj::object body{{"channel", target.channel}, {"text", target.text}};
  if (target.blocks) body["blocks"] = *target.blocks;
  if (target.thread_ts) body["thread_ts"] = *target.thread_ts;
  if (target.unfurl_links) body["unfurl_links"] = *target.unfurl_links;
  if (target.unfurl_media) body["unfurl_media"] = *target.unfurl_media;
  return body;
}

// messageId and channelId come from the response and are absent when it lacks them, while threadTs
// is present as null when no thread was asked for.
bj::value slack_post_receipt(const bj::value& response, const SlackMessageTarget& target,
                             std::string sent_at) {
  bj::object receipt;
  if (auto ts = json_object_trimmed_string(response, "ts")) receipt["messageId"] = *ts;
  if (auto channel = json_object_trimmed_string(response, "channel")) {
    receipt["channelId"] = *channel;
  }
  receipt["sentAt"] = std::move(sent_at);
  receipt["textLength"] = char_count(target.text);
  receipt["previewText"] = preview_text(target.text, 240);
  receipt["threadTs"] = target.thread_ts ? bj::value(*target.thread_ts) : bj::value(nullptr);
  return receipt;
}

// Unlike the Slack lookup, no id format is checked here: any last segment of source_ref other than
// an empty one or "default" wins over the metadata and the input. For example
// "telegram/chat/-100/" gives "-100".
Result<std::string> resolve_telegram_chat_id(const records::ResourceHandle& resource,
                                             const bj::value& input) {
  if (resource.source_ref) {
    std::string segment(trim(last_segment(trim(*resource.source_ref))));
    if (!segment.empty() && segment != "default") return segment;
  }
  if (auto meta = string_member(resource.metadata_json, "chatId")) return *meta;
  if (auto id = json_first_string_of_keys(input, {"/chatId", "/chat_id", "/conversationId"})) {
    return *id;
  }
  return fail("message.send 需要明确的 Telegram chat id");
}

}  // namespace nuvra::domain::connectors::service::branches
