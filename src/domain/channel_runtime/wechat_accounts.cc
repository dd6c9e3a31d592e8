// WeChat account files and the bot token's credential entry.
#include "domain/channel_runtime/wechat_accounts.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "platform/credential_store.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bool ascii_word_char(char32_t c) {
  return c < 0x80 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
}

fs::path allow_from_path(std::string_view account_id) {
  return wechat_channel_dir() / "allow-from" / (safe_file_stem(account_id) + ".json");
}

std::string write_error(std::string_view prefix, std::string_view detail) {
  return std::string(prefix) + std::string(detail);
}

}  // namespace

std::string safe_file_stem(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(name, i);
    if (i == start) ++i;
    out += (ascii_word_char(c) || c == '.') ? static_cast<char>(c) : '-';
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "item";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (out.size() > 96) out.resize(96);
  return out.empty() ? "item" : out;
}

std::string normalize_wechat_account_id(std::string_view bot_id) {
  const std::string_view trimmed = trim(bot_id);
  if (trimmed.empty()) return "default";
  const std::string lowered = lowercase_unicode(trimmed);
  bool plain = lowered.size() <= 64;
  for (std::size_t k = 0; plain && k < lowered.size(); ++k) {
    const char c = lowered[k];
    const bool alnum =
        static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c));
    plain = alnum || (k > 0 && (c == '-' || c == '_'));
  }
  if (plain) return lowered;
  std::string out;
  bool in_run = false;
  std::size_t i = 0;
  while (i < lowered.size() && out.size() < 64) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(lowered, i);
    if (i == start) ++i;
    if (ascii_word_char(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "default";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

fs::path wechat_channel_dir() { return storage_plane::state_path("channel-runtime") / "wechat"; }

fs::path wechat_accounts_dir() { return wechat_channel_dir() / "accounts"; }

std::optional<bj::value> read_json_file_value(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  auto parsed = json::parse(text.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Status write_wechat_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("{}", ec.message());
  return storage::write_file_atomic(path, bytes);
}

Status write_wechat_account_record(std::string_view account_id, std::string_view bot_token,
                                   const std::optional<std::string>& base_url,
                                   const std::optional<std::string>& user_id) {
  bj::object record{
      {"baseUrl", base_url ? bj::value(*base_url) : bj::value("https://ilinkai.weixin.qq.com")},
      {"savedAt", now_rfc3339()},
      {"userId", user_id ? bj::value(*user_id) : bj::value(nullptr)}};
  const std::string text = json::write(record, json::Style::kPretty);
  auto entry = platform::CredentialEntry::open(kWechatCredentialService, account_id);
  if (!entry) return fail("保存微信 bot token 失败: 凭据名称无效");
  if (auto stored = entry->set_secret_text(bot_token); !stored) {
    return fail("保存微信 bot token 失败: 凭据存储不可用");
  }
  if (auto written =
          write_wechat_file(wechat_accounts_dir() / (safe_file_stem(account_id) + ".json"), text);
      !written) {
    return fail("{}", write_error("写入微信账号数据失败: ", written.error().text()));
  }
  return ok();
}

std::optional<std::vector<std::string>> read_wechat_account_index() {
  auto doc = read_json_file_value(wechat_channel_dir() / "accounts.json");
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const bj::value& v : doc->get_array()) {
    if (!v.is_string()) return std::nullopt;
    ids.emplace_back(v.get_string());
  }
  return ids;
}

Status register_wechat_account(std::string_view account_id) {
  std::vector<std::string> ids = read_wechat_account_index().value_or(std::vector<std::string>{});
  for (const std::string& id : ids) {
    if (id == account_id) return ok();
  }
  ids.emplace_back(account_id);
  bj::array list;
  for (const std::string& id : ids) list.emplace_back(id);
  if (auto written = write_wechat_file(wechat_channel_dir() / "accounts.json",
                                       json::write(list, json::Style::kPretty));
      !written) {
    return fail("{}", write_error("写入微信账号索引失败: ", written.error().text()));
  }
  return ok();
}

Status add_wechat_allow_from(std::string_view account_id, std::string_view user_id) {
  if (is_blank(user_id)) return ok();
  bj::array list;
  if (auto doc = read_json_file_value(allow_from_path(account_id)); doc && doc->is_object()) {
    if (const bj::value* allow = doc->get_object().if_contains("allowFrom");
        allow && allow->is_array()) {
      for (const bj::value& v : allow->get_array()) {
        if (v.is_string()) list.push_back(v);
      }
    }
  }
  bool present = false;
  for (const bj::value& v : list) present = present || v.get_string() == user_id;
  if (!present) list.emplace_back(user_id);
  const bj::object file{{"allowFrom", std::move(list)}, {"version", 1}};
  if (auto written =
          write_wechat_file(allow_from_path(account_id), json::write(file, json::Style::kPretty));
      !written) {
    return fail("{}", write_error("写入微信授权用户失败: ", written.error().text()));
  }
  return ok();
}

std::optional<bj::value> read_wechat_account_record(std::string_view account_id) {
  return read_json_file_value(wechat_accounts_dir() / (safe_file_stem(account_id) + ".json"));
}

std::optional<std::string> wechat_bot_token(std::string_view account_id,
                                            const std::optional<bj::value>& record) {
  if (auto entry = platform::CredentialEntry::open(kWechatCredentialService, account_id)) {
    if (auto secret = entry->get_secret_text()) {
      if (!is_blank(*secret)) return std::string(trim(*secret));
      return std::nullopt;
    }
  }
  if (!record || !record->is_object()) return std::nullopt;
  const bj::value* token = record->get_object().if_contains("token");
  if (token == nullptr || !token->is_string() || is_blank(token->get_string())) return std::nullopt;
  return std::string(trim(std::string_view(token->get_string())));
}

}  // namespace nuvra::domain::channel_runtime
