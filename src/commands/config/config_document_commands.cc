// Configuration document, environment value and gateway access commands.
#include "commands/config/config_document_commands.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "commands/config/ai_provider_change.h"
#include "commands/config/app_config.h"
#include "commands/config/config_files.h"
#include "commands/config/config_json.h"
#include "commands/config/provider_policy.h"
#include "commands/config/settings_values.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "tool_launch/openclaw.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// Backs the settings screen's work on openclaw.json and the environment file beside it.
// save_config and token creation load the document through the shared configuration helpers and
// save it the same way, while add_gateway_origin reads and writes the file directly. save_config,
// save_env_value and add_gateway_origin ask the read-only guard before they write. save_config
// holds the configuration lock from load to save, and token creation holds the gateway token mutex
// instead. get_dashboard_url builds on the token command, so asking for the address can itself
// create and store a token.
constexpr std::string_view kRedacted = "[redacted-secret]";

// The key is lowercased and loses "_" and "-" before the search, so "API_KEY", "api-key" and
// "apiKey" all become "apikey". The words match anywhere in the key, which means "maxTokens"
// counts as secret too because "maxtokens" contains "token".
bool is_secret_key(std::string_view key) {
  std::string k = ascii_lowercase(key);
  std::erase_if(k, [](char c) { return c == '_' || c == '-'; });
  for (std::string_view word : {"apikey", "token", "secret", "password", "passwd", "privatekey",
                                "authorization", "cookie"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

void redact(bj::value& value) {
  if (bj::object* object = value.if_object()) {
    for (auto& [key, member] : *object) {
      // A null stays null, so the output still tells an unset secret from a set one. Objects and
      // arrays are walked instead, and the keys inside them are judged by their own names:
      // {"auth":{"token":"x"}} is entered at "auth" and redacted at "token".
      if (is_secret_key(key) && !member.is_null() && !member.is_object() && !member.is_array()) {
        member = kRedacted;
      } else {
        redact(member);
      }
    }
  } else if (bj::array* array = value.if_array()) {
    for (bj::value& element : *array) redact(element);
  }
}

// An empty token counts as no token, which makes get_or_create_gateway_token replace it. The text
// is copied out because the view from text_value points into `document`.
std::optional<std::string> stored_token(const bj::value& document) {
  auto token = text_value(find_path(document, {"gateway", "auth", "token"}));
  if (!token || token->empty()) return std::nullopt;
  return std::string(*token);
}

}  // namespace

Result<bj::value> get_config() {
  NUVRA_LOG_INFO(kSettingsLogTarget, "[获取配置] 读取 openclaw.json 配置...");
  Result<bj::value> document = load_app_config(false);
  if (!document) {
    NUVRA_LOG_ERROR(kSettingsLogTarget, "[获取配置] ✗ 配置读取失败: {}", document.error());
    return document;
  }
  // object_at gives nullptr when a step of the path is missing or is not an object, and such a
  // document is returned as loaded. The erasures touch this local document only; nothing is
  // written back here.
  if (bj::object* velkora = object_at(*document, {"models", "providers", "velkora"})) {
    velkora->erase("apiKey");
    velkora->erase("credentialRef");
  }
  NUVRA_LOG_INFO(kSettingsLogTarget, "[获取配置] ✓ 配置读取成功");
  return document;
}

std::string redacted_config_text(const bj::value& config) {
  // Redaction overwrites values in place, so it works on a copy and the caller's document keeps
  // its secrets.
  bj::value copy = config;
  redact(copy);
  return json::write(copy, json::Style::kPretty);
}

Result<std::string> save_config(const bj::value& config) {
  NUVRA_TRY(storage::guard_read_only_write("config.save"));
  // Held until the function returns, so the document that the provider check compares against
  // cannot be replaced by another holder of this lock before the save below.
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  NUVRA_TRY_LET(bj::value current, load_app_config(false));
  // Compares the new providers with the stored ones, so it has to run while the old document is
  // still on disk. A refusal returns here with nothing written.
  NUVRA_TRY(check_config_provider_changes(current, config));
  NUVRA_LOG_INFO(kSettingsLogTarget, "[保存配置] 保存 openclaw.json 配置...");
  // The level is tested first because building the text copies and walks the whole document.
  if (log::enabled(log::Level::kDebug, kSettingsLogTarget)) {
    NUVRA_LOG_DEBUG(kSettingsLogTarget, "[保存配置] 配置内容: {}", redacted_config_text(config));
  }
  if (Status saved = save_app_config(config); !saved) {
    storage::append_manager_audit_line("config.save.failed", saved.error().text());
    NUVRA_LOG_ERROR(kSettingsLogTarget, "[保存配置] ✗ 配置保存失败: {}", saved.error());
    return fail(saved.error());
  }
  storage::append_manager_audit_line("config.save", "save_config");
  // Sent only after the save succeeded, so that whoever is notified does not act on a change that
  // never reached the file.
  notify_ai_provider_change("config-save");
  NUVRA_LOG_INFO(kSettingsLogTarget, "[保存配置] ✓ 配置保存成功");
  return std::string("配置已保存");
}

std::optional<std::string> get_env_value(std::string_view key) {
  NUVRA_LOG_INFO(kSettingsLogTarget, "[获取环境变量] 读取环境变量: {}", key);
  std::optional<std::string> value = read_env_file_value(tool_launch::openclaw_env_file(), key);
  if (!value) {
    NUVRA_LOG_DEBUG(kSettingsLogTarget, "[获取环境变量] {} 不存在", key);
    return std::nullopt;
  }
  // The value itself stays out of the log; only the key is named.
  NUVRA_LOG_DEBUG(kSettingsLogTarget, "[获取环境变量] {}=*** (已脱敏)", key);
  return value;
}

Result<std::string> save_env_value(std::string_view key, std::string_view value) {
  NUVRA_TRY(storage::guard_read_only_write("config.env.save"));
  const std::filesystem::path path = tool_launch::openclaw_env_file();
  NUVRA_LOG_INFO(kSettingsLogTarget, "[保存环境变量] 保存环境变量: {}", key);
  NUVRA_LOG_DEBUG(kSettingsLogTarget, "[保存环境变量] 环境文件路径: {}", path.string());
  if (Status saved = set_env_file_value(path, key, value); !saved) {
    // Audit lines for environment values carry the key and, on failure, the error text, but not
    // the value being saved.
    storage::append_manager_audit_line(
        "config.env.save.failed", "key=" + std::string(key) + ", error=" + saved.error().text());
    NUVRA_LOG_ERROR(kSettingsLogTarget, "[保存环境变量] ✗ 保存失败: {}", saved.error());
    return fail("保存环境变量失败: {}", saved.error());
  }
  storage::append_manager_audit_line("config.env.save", "key=" + std::string(key));
  // Other environment keys are saved without announcing a provider change.
  if (is_runtime_model_env_key(key)) notify_ai_provider_change("env-save");
  NUVRA_LOG_INFO(kSettingsLogTarget, "[保存环境变量] ✓ 环境变量 {} 保存成功", key);
  return std::string("环境变量已保存");
}

Result<std::string> get_or_create_gateway_token() {
  NUVRA_LOG_INFO(kSettingsLogTarget, "[Gateway Token] 获取或创建 Gateway Token...");
  // Runs before the document is loaded, so the loads below see the repaired defaults. If the
  // repair fails, no token is read or created.
  NUVRA_TRY(repair_gateway_default_config());
  {
    // First look without the mutex, so callers do not wait for each other once a token exists. The
    // document is dropped at the end of this block and must not be reused for the write below,
    // since another caller may have saved a token in the meantime.
    NUVRA_TRY_LET(bj::value document, load_app_config(true));
    if (auto token = stored_token(document)) {
      NUVRA_LOG_INFO(kSettingsLogTarget, "[Gateway Token] ✓ 使用现有 Token");
      return *token;
    }
  }
  // Created once: a caller that waited here finds the token of the one before it.
  std::lock_guard lock(tool_launch::gateway_token_mutex());
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  if (auto token = stored_token(document)) {
    NUVRA_LOG_INFO(kSettingsLogTarget, "[Gateway Token] ✓ 使用现有 Token");
    return *token;
  }
  std::string token = tool_launch::new_gateway_token();
  NUVRA_LOG_INFO(kSettingsLogTarget, "[Gateway Token] 生成新 Token: {}...", token.substr(0, 8));
  // A root, "gateway" or "auth" that is not an object is replaced by an empty one; where they are
  // objects, their other members stay.
  bj::object& root = make_object(document);
  bj::object& auth = child_object(child_object(root, "gateway"), "auth");
  auth["token"] = token;
  auth["mode"] = "token";
  // When the save fails the error is returned instead of the token, so a caller never gets a token
  // that was not stored.
  NUVRA_TRY(save_app_config(document));
  NUVRA_LOG_INFO(kSettingsLogTarget, "[Gateway Token] ✓ Token 已保存到配置");
  return token;
}

Result<bool> add_gateway_origin(std::string_view origin) {
  // Trimming serves only this emptiness test. The origin is stored and compared exactly as given,
  // so a trailing slash makes a different entry.
  if (trim(origin).empty()) return fail("origin 不能为空");
  NUVRA_TRY(storage::guard_read_only_write("add_gateway_origin"));
  const std::filesystem::path path = tool_launch::openclaw_config_file();
  // A missing or unparsable document counts as an empty one.
  bj::value document = bj::object();
  std::error_code ec;
  // A missing file gives false without an error code, and the empty document is used. Trouble in
  // looking, such as a denied folder, sets `ec` and is reported instead.
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without the end-of-file bit, so it is
    // refused here rather than treated as empty text.
    if (!in.good() && !in.eof()) return fail("读取 openclaw.json 失败: {}", std::strerror(errno));
    if (auto parsed = json::parse(text)) document = std::move(*parsed);
  } else if (ec) {
    return fail("读取 openclaw.json 失败: {}", ec.message());
  }
  if (!document.is_object()) return fail("config 格式错误");
  // operator[] adds a null member when the key is missing, so the null test covers both a missing
  // and an explicitly null "gateway"; any other type is refused untouched. The references stay
  // valid because each later insertion goes into the value nested inside, not into an object
  // already referred to.
  bj::value& gateway = document.as_object()["gateway"];
  if (gateway.is_null()) gateway = bj::object();
  if (!gateway.is_object()) return fail("gateway 格式错误");
  bj::value& control = gateway.as_object()["controlUi"];
  if (control.is_null()) control = bj::object();
  if (!control.is_object()) return fail("controlUi 格式错误");
  bj::value& allowed = control.as_object()["allowedOrigins"];
  // Unlike the two levels above, a list of the wrong type is replaced by an empty one instead of
  // being refused.
  if (!allowed.is_array()) allowed = bj::array();
  for (const bj::value& present : allowed.as_array()) {
    if (present.is_string() && present.as_string() == origin) return false;
  }
  allowed.as_array().emplace_back(origin);
  // The gateway's configuration carries its token: kept the user's alone.
  if (Status written =
          storage::write_secret_file_atomic(path, json::write(document, json::Style::kPretty));
      !written) {
    return fail("写入失败: {}", written.error());
  }
  return true;
}

Result<std::string> get_dashboard_url() {
  NUVRA_LOG_INFO(kSettingsLogTarget, "[Dashboard URL] 获取 Dashboard URL...");
  NUVRA_TRY_LET(std::string token, get_or_create_gateway_token());
  const std::string base =
      "http://127.0.0.1:" + std::to_string(tool_launch::openclaw_gateway_port()) + "/?token=";
  // Logs the address only up to "token="; the token is joined on in the returned string alone.
  NUVRA_LOG_INFO(kSettingsLogTarget, "[Dashboard URL] ✓ URL: {}***...", base);
  return base + token;
}

}  // namespace nuvra::commands::config
