// OpenClaw output readers.
#include "tool_launch/openclaw_output.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tool_launch/openclaw.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::tool_launch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvra::commands::diagnostics";

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t at = text.find('\n');
    lines.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

bool starts_block(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return false;
  if (t.front() == '{') return true;
  if (t.front() != '[' || t.size() < 2) return false;
  const char next = t[1];
  return next == '"' || next == '[' || next == '{' || ascii_digit(next);
}

bool ends_block(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.size() == 1) return t == "}" || t == "]";
  if (t.size() == 2) return t == "}," || t == "]," || t.back() == '}';
  return t.size() > 2 && t.back() == '}';
}

std::string strip_quotes(std::string_view value, char quote) {
  while (!value.empty() && value.front() == quote) value.remove_prefix(1);
  while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::string strip_ansi_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && !ascii_letter(text[end])) ++end;
      i = end;  // the letter itself is dropped too; past the end drops the rest
    }
  }
  return out;
}

std::optional<std::string> extract_cli_json_block(std::string_view output) {
  const std::string clean = strip_ansi_sequences(output);
  const std::vector<std::string_view> lines = split_lines(clean);
  std::optional<std::size_t> start, end;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!start && starts_block(lines[i])) start = i;
    if (ends_block(lines[i])) end = i;
  }
  if (!start || !end || *end < *start) return std::nullopt;
  std::string block;
  for (std::size_t i = *start; i <= *end; ++i) {
    if (i > *start) block.push_back('\n');
    block.append(lines[i]);
  }
  return block;
}

std::optional<ChannelStatusLine> parse_channel_status_line(std::string_view output,
                                                           std::string_view channel) {
  const std::string wanted = lowercase_unicode(channel);
  for (std::string_view raw : split_lines(output)) {
    const std::string_view line = trim(raw);
    if (!line.starts_with("- ") || lowercase_unicode(line).find(wanted) == std::string::npos) {
      continue;
    }
    ChannelStatusLine status;
    const auto has = [&](std::string_view word) {
      return line.find(word) != std::string_view::npos;
    };
    status.enabled = has("enabled");
    status.configured = has("configured") && !has("not configured");
    status.linked = has("linked");
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      status.detail = std::string(trim(line.substr(colon + 1)));
    }
    return status;
  }
  return std::nullopt;
}

std::string openclaw_channel_id(std::string_view channel) {
  std::string id = lowercase_unicode(channel);
  return id == "wechat" ? std::string("openclaw-weixin") : id;
}

bool is_test_target_channel(std::string_view channel) {
  const std::string id = lowercase_unicode(channel);
  return id == "slack" || id == "feishu" || id == "discord";
}

std::optional<std::string> channel_test_target(std::string_view channel) {
  const std::string id = lowercase_unicode(channel);
  std::string key;
  if (id == "slack") key = "OPENCLAW_SLACK_TESTCHANNELID";
  if (id == "feishu") key = "OPENCLAW_FEISHU_TESTCHATID";
  if (id == "discord") key = "OPENCLAW_DISCORD_TESTCHANNELID";
  if (key.empty()) return std::nullopt;
  std::ifstream in(openclaw_env_file(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string prefix = key + "=";
  // The lines are views: the text must outlive the loop.
  const std::string content = text.str();
  for (std::string_view raw : split_lines(content)) {
    std::string_view line = trim(raw);
    // The program saves its own values in the "export " form.
    if (line.starts_with("export ")) line.remove_prefix(7);
    if (!line.starts_with(prefix)) continue;
    return strip_quotes(strip_quotes(line.substr(prefix.size()), '"'), '\'');
  }
  return std::nullopt;
}

void clean_empty_whatsapp_credentials() {
  const fs::path folder =
      openclaw_state_dir() / "credentials" / "whatsapp" / "default";
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || fs::exists(folder / "creds.json", ec)) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (is_valid_utf8(name) && name != ".DS_Store") return;
  }
  fs::remove_all(folder, ec);
  if (ec) {
    NUVRA_LOG_WARN(kLogTarget, "[渠道登录] 清理损坏的 WhatsApp 凭证目录失败 {}: {}",
                   folder.string(), ec.message());
  } else {
    NUVRA_LOG_INFO(kLogTarget, "[渠道登录] 已清理空的 WhatsApp 凭证目录: {}", folder.string());
  }
}

std::string text_or_none(const std::optional<std::string>& text) { return text.value_or("none"); }

}  // namespace nuvra::tool_launch
