// Reading the OpenClaw command line's output in the channel and system tests: escape sequences
// removed, the JSON block among log lines, a channel's status line, the channel ids and test
// targets, and the clean-up of an empty WhatsApp credential folder before a sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::tool_launch {

// ESC "[" ... up to the first ASCII letter dropped; a lone ESC dropped; an unended sequence
// drops the rest.
std::string strip_ansi_sequences(std::string_view text);

// From the first line opening an object (or an array of strings, arrays, objects or numbers)
// to the last closing line, untrimmed and joined with "\n"; nothing when there is none.
std::optional<std::string> extract_cli_json_block(std::string_view output);

struct ChannelStatusLine {
  bool enabled = false;
  bool configured = false;
  bool linked = false;
  std::string detail;
  friend bool operator==(const ChannelStatusLine&, const ChannelStatusLine&) = default;
};
// The first "- " line that names the channel (case ignored).
std::optional<ChannelStatusLine> parse_channel_status_line(std::string_view output,
                                                           std::string_view channel);

// Lower-cased; "wechat" is OpenClaw's "openclaw-weixin".
std::string openclaw_channel_id(std::string_view channel);
// Slack, Feishu and Discord need a configured chat to send the test to.
bool is_test_target_channel(std::string_view channel);
// The channel's test chat from the OpenClaw environment file; nothing when unset.
std::optional<std::string> channel_test_target(std::string_view channel);

// Removes "<state>/credentials/whatsapp/default" when it holds no credentials (nothing, or only
// ".DS_Store"); outcomes are only logged.
void clean_empty_whatsapp_credentials();

std::string text_or_none(const std::optional<std::string>& text);

}  // namespace nuvra::tool_launch
