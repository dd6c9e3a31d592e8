// Channel privacy clean-up upgrade step.
#include "commands/config/channel_privacy.h"

#include <array>
#include <string_view>
#include <system_error>

#include "commands/config/config_files.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "platform/environment.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

// Takes personal messaging channels out of the program's OpenClaw configuration while that file
// still matches the one in the user's own folder. sanitize_migrated_channel_privacy first runs its
// guards, then reads both documents and compares copies without the "gateway" and "manager"
// members. Only on a match does it edit the document, the env file and, last, the marker. The
// marker ends later runs at the guards, so it must come after the edits.
constexpr std::string_view kChannelLogTarget = "nuvra::commands::config";
// Only the presence of this file in the configuration folder is tested; its content is not read
// back.
constexpr std::string_view kMarker = ".channels-privacy-sanitized-v1";
// Ids are compared exactly, case included, both as object keys and as texts of the allow list.
constexpr std::array<std::string_view, 8> kPersonalChannels = {
    "telegram", "discord",  "slack",           "feishu",
    "whatsapp", "imessage", "openclaw-weixin", "dingtalk"};
constexpr std::array<std::string_view, 4> kPersonalEnvKeys = {
    "OPENCLAW_TELEGRAM_USERID", "OPENCLAW_DISCORD_TESTCHANNELID", "OPENCLAW_SLACK_TESTCHANNELID",
    "OPENCLAW_FEISHU_TESTCHATID"};

bool is_personal(std::string_view id) {
  for (std::string_view c : kPersonalChannels) {
    if (c == id) return true;
  }
  return false;
}

// The error_code overload turns a failed lookup into false instead of an exception, so an
// unreadable path counts as no folder.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A file that is absent is an error here, although the caller has already seen it: it can vanish
// between that check and this read. The text in which only tells the two documents apart in
// messages.
Result<bj::value> read_document(const fs::path& path, std::string_view which) {
  Result<std::optional<std::string>> text = storage::read_file_if_exists(path);
  if (!text || !*text) {
    return fail("读取{}渠道配置失败({}): {}", which, path.string(),
                text ? std::string("No such file or directory") : text.error().text());
  }
  Result<bj::value> parsed = json::parse(**text);
  if (!parsed) return fail("解析{}渠道配置失败({}): {}", which, path.string(), parsed.error());
  return parsed;
}

}  // namespace

// The |= on bool does not short-circuit, so a hit under "channels" still lets both plugin lists be
// cleaned. Absent members are skipped, and a document that is not an object is left as it is.
bool remove_personal_channels(bj::value& document) {
  if (!document.is_object()) return false;
  bool removed = false;
  if (bj::object* channels = object_at(document, {"channels"})) {
    removed |= remove_keys_if(*channels, is_personal);
  }
  if (bj::array* allow = array_at(document, {"plugins", "allow"})) {
    removed |= remove_texts_if(*allow, is_personal);
  }
  if (bj::object* entries = object_at(document, {"plugins", "entries"})) {
    removed |= remove_keys_if(*entries, is_personal);
  }
  return removed;
}

// Works on a copy because the caller later writes the full document back, with its "gateway" and
// "manager" members still in place.
bj::value strip_gateway_and_manager(const bj::value& document) {
  bj::value copy = document;
  if (bj::object* root = copy.if_object()) {
    root->erase("gateway");
    root->erase("manager");
  }
  return copy;
}

Result<bool> sanitize_migrated_channel_privacy() {
  if (platform::env_text("OPENCLAW_CONFIG_DIR")) return false;
  if (storage_plane::portable_root()) return false;
  const fs::path ours = openclaw_config_dir();
  const fs::path theirs = user_openclaw_dir();
  if (!is_dir(ours) || !is_dir(theirs)) return false;
  const fs::path marker = ours / kMarker;
  if (path_present(marker)) return false;
  const fs::path our_file = ours / "openclaw.json";
  const fs::path their_file = theirs / "openclaw.json";
  if (!path_present(our_file) || !path_present(their_file)) return false;

  NUVRA_TRY_LET(bj::value document, read_document(our_file, "当前"));
  NUVRA_TRY_LET(bj::value legacy, read_document(their_file, " legacy "));
  // A copy the user or the program has changed since is no longer a plain copy: left alone,
  // and compared again next start.
  if (strip_gateway_and_manager(document) != strip_gateway_and_manager(legacy)) return false;

  bool changed = false;
  if (remove_personal_channels(document)) {
    const std::string text = json::write(document, json::Style::kPretty);
    // On failure the function returns here, before the env file and the marker are touched.
    if (Status written = write_file_creating_parents(our_file, text); !written) {
      return fail("写入渠道隐私清理配置失败: {}", written.error());
    }
    changed = true;
  }
  const fs::path env_file = ours / "env";
  // The env file is gone through even when the document held no personal channel, since either
  // place can hold such data without the other.
  for (std::string_view key : kPersonalEnvKeys) {
    if (read_env_file_value(env_file, key)) {
      (void)remove_env_file_entry(env_file, key);
      changed = true;
    }
  }
  // Written even when nothing was removed, so a matching copy without personal channels is not
  // compared again at each start.
  if (Status written = write_file_creating_parents(marker, "sanitized"); !written) {
    return fail("写入渠道隐私清理标记失败({}): {}", marker.string(), written.error());
  }
  if (changed) {
    storage::append_manager_audit_line("config.channel.privacy_sanitized",
                                       "sanitized migrated legacy channel credentials");
    NUVRA_LOG_INFO(kChannelLogTarget, "[渠道配置] 已清理 legacy 迁移带来的个人渠道信息: {}",
                   ours.string());
  }
  return changed;
}

}  // namespace nuvra::commands::config
