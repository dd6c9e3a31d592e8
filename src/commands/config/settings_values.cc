// Settings values and the agent's identity file.
#include "commands/config/settings_values.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

// Most of this code only builds values: fixed defaults, a profile check, backup folder names and a
// variable-name lookup, none of which touch the disk. The exception is write_identity_markdown,
// which gets its target and content from the path and text functions just before it and compares
// that content with the stored file. A changed template or bot name therefore reaches the disk on
// the next call, while a repeated call with the same name writes nothing.
std::string_view default_assistant_name() { return "Nuvra"; }
std::string_view default_identity_master() { return "master"; }
std::string_view default_identity_timezone() { return "America/New_York"; }
std::string_view default_identity_city() { return "New York"; }
std::string_view default_identity_country() { return "United States"; }
std::string_view default_workspace_profile() { return "full"; }

std::string normalize_workspace_profile(std::string_view profile) {
  // The match is on the raw text with no trimming, so "focused " with a trailing space also falls
  // back to the default.
  if (profile == "full" || profile == "focused") return std::string(profile);
  return std::string(default_workspace_profile());
}

BackupPreferences backup_layout(const fs::path& root) {
  BackupPreferences layout;
  layout.backup_root_dir = root.string();
  layout.config_snapshot_dir = (root / "config").string();
  layout.database_backup_dir = (root / "app-db").string();
  return layout;
}

bool is_runtime_model_env_key(std::string_view key) {
  // The size is written out, so removing a name means lowering it too. A spare slot would hold an
  // empty view, and a blank key would then match.
  static constexpr std::array<std::string_view, 16> kNames = {
      "NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID",
      "NUVRA_RUNTIME_TEXT_MODEL_RESOURCE_ID",
      "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID",
      "NUVRA_RUNTIME_TEXT_MODEL_PROTOCOL",
      "NUVRA_RUNTIME_TEXT_MODEL_ACCOUNT_ID",
      "NUVRA_RUNTIME_TEXT_MODEL_API_KEY",
      "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL",
      "NUVRA_RUNTIME_TEXT_MODEL_MODEL",
      "NUVRA_RUNTIME_TEXT_MODEL_REQUESTED_MODEL",
      "NUVRA_RUNTIME_TEXT_MODEL_ROUTE_FINGERPRINT",
      "NUVRA_RUNTIME_TEXT_MODEL_ROUTE_ORDER",
      "NUVRA_RUNTIME_TEXT_MODEL_SUPPORTS_REASONING",
      "NUVRA_RUNTIME_TEXT_MODEL_CONTEXT_WINDOW",
      "OPENAI_API_KEY",
      "OPENAI_BASE_URL",
      "OLLAMA_BASE_URL"};
  // Works on a copy, changing ASCII letters only: " openai_base_url " becomes "OPENAI_BASE_URL"
  // and matches, while a longer name that merely starts with a listed one does not.
  std::string upper(trim(key));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kNames.begin(), kNames.end(), upper) != kNames.end();
}

fs::path identity_markdown_path() {
  return storage_plane::state_dir() / "identity" / "IDENTITY.md";
}

std::string identity_markdown_text(std::string_view bot_name) {
  // Trimmed once because the name appears twice in the text. A padded name gives the same document
  // as a plain one and so causes no rewrite.
  const std::string name(trim(bot_name));
  return "# IDENTITY.md - Who Am I?\n\n- **Name:** " + name +
         "\n- **Creature:** AI助手\n- **Vibe:** 专业、直接、清楚\n- **Emoji:** \n- **Avatar:** "
         "\n\n---\n\n我是 " +
         name + "，负责帮助处理任务、回答问题，并保持表达清楚直接。\n";
}

Status write_identity_markdown(std::string_view bot_name) {
  const fs::path path = identity_markdown_path();
  const std::string text = identity_markdown_text(bot_name);
  Result<std::optional<std::string>> current = storage::read_file_if_exists(path);
  // Only a successful read of an existing, identical file ends here. A missing file or a failed
  // read goes on to the write, which reports its own error.
  if (current && *current && **current == text) return ok();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建目录失败({}): {}", path.parent_path().string(), ec.message());
  // Replaced whole: a crash in the middle must not leave the agent a torn identity.
  if (Status written = storage::write_file_atomic(path, text); !written) {
    return fail("写入文件失败({}): {}", path.string(), written.error());
  }
  return ok();
}

}  // namespace nuvra::commands::config
