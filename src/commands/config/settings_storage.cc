// Identity settings and workspace preferences.
#include "commands/config/settings_storage.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

#include "commands/config/app_config.h"
#include "commands/config/config_files.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Reads, normalises and stores the identity settings and the workspace preferences, each in a JSON
// file with a version envelope. Both savers run in the same order: read-only guard, normalisation,
// directory creation, atomic replacement, audit line. Readers normalise as well, so a file edited
// by hand still comes out within the rules. The identity also has an older home in the
// configuration document, used as a fallback and emptied by the migration, and its bot name is
// copied into a markdown file. Raising this version makes envelopes with the old number unreadable
// until they are saved again.
constexpr std::uint32_t kSettingsVersion = 1;

// Matches the bare name or the name followed by a space, in any ASCII case: "OpenClaw Bot"
// matches, "OpenClawX" does not. It does not trim, so the caller has to.
bool is_openclaw_name(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  return lower == "openclaw" || lower.starts_with("openclaw ");
}

// Returns a fresh string, so the result may be assigned to the very string that was passed in.
std::string trimmed_or(std::string_view text, std::string_view fallback) {
  const std::string_view t = trim(text);
  return std::string(t.empty() ? fallback : t);
}

// Gives Some("start_chat_now") or None. The value is written as a JSON string, so quotes and line
// breaks in it come out escaped in the audit line.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + json::string_text(*value) + ")" : "None";
}

}  // namespace

IdentitySettings default_identity_settings() { return IdentitySettings{}; }

IdentitySettings normalize_identity_settings(IdentitySettings s) {
  s.bot_name = trimmed_or(s.bot_name, default_assistant_name());
  // Must follow the trimming above: " OpenClaw " is recognised only once its blanks are gone.
  if (is_openclaw_name(s.bot_name)) s.bot_name = std::string(default_assistant_name());
  // The form of address and the time zone keep their blanks: only a blank value is replaced.
  if (is_blank(s.user_name)) s.user_name = std::string(default_identity_master());
  if (is_blank(s.timezone)) s.timezone = std::string(default_identity_timezone());
  s.city = trimmed_or(s.city, default_identity_city());
  s.country = trimmed_or(s.country, default_identity_country());
  if (s.avatar_data_url) {
    // The view points into the old avatar text, which stays alive until the new optional has been
    // built. Only a data:image/ URL is kept, so a web address or a blank value clears the avatar
    // without an error.
    const std::string_view url = trim(*s.avatar_data_url);
    s.avatar_data_url =
        url.starts_with("data:image/") ? std::optional<std::string>(url) : std::nullopt;
  }
  return s;
}

WorkspacePreferences normalize_workspace_preferences(WorkspacePreferences p) {
  static constexpr std::array<std::string_view, 4> kIntents = {
      "start_chat_now", "run_sample_flow", "build_first_org_role", "client_research_brief"};
  p.workspace_profile = normalize_workspace_profile(p.workspace_profile);
  // The match is exact, without trimming or case folding; an unknown intent is dropped, not
  // refused.
  if (p.last_intent &&
      std::find(kIntents.begin(), kIntents.end(), *p.last_intent) == kIntents.end()) {
    p.last_intent.reset();
  }
  // An absent recommendation stays absent. One that is present but unknown becomes "full" through
  // the profile rule.
  if (p.last_recommended_profile) {
    p.last_recommended_profile = normalize_workspace_profile(*p.last_recommended_profile);
  }
  return p;
}

fs::path identity_settings_path() { return storage_plane::state_dir() / "identity.json"; }
fs::path workspace_preferences_path() {
  return storage_plane::state_path("workspace-preferences.json");
}

IdentitySettings read_identity_settings() {
  // The outer check covers a failed read, the inner one a missing file. Either of them, or text
  // that does not parse or has another version, falls through to the configuration document.
  if (Result<std::optional<std::string>> text =
          storage::read_file_if_exists(identity_settings_path());
      text && *text) {
    if (auto settings = read_versioned_storage<IdentitySettings>(**text, "identity settings",
                                                                 kSettingsVersion)) {
      return normalize_identity_settings(std::move(*settings));
    }
  }
  if (Result<bj::value> document = load_app_config(true)) {
    boost::system::error_code ec;
    if (const bj::value* stored = document->find_pointer("/manager/identity", ec)) {
      // A record that names a key twice is read from its original text, so the duplicate is
      // refused just as it would be in a file of its own.
      const std::optional<std::string> doubled =
          stored_config_member_text_if_doubled(*stored, "manager", {"identity"});
      if (Result<IdentitySettings> settings =
              from_json_value_or_doubled_text<IdentitySettings>(*stored, doubled)) {
        return normalize_identity_settings(std::move(*settings));
      }
    }
  }
  return default_identity_settings();
}

IdentitySettings get_identity_settings() {
  NUVRA_LOG_INFO(kSettingsLogTarget, "[身份配置] 读取身份配置...");
  return read_identity_settings();
}

Result<std::string> save_identity_settings(IdentitySettings settings) {
  // The guard comes before the directory is created, so a refused save leaves nothing on disk.
  NUVRA_TRY(storage::guard_read_only_write("config.identity.save"));
  NUVRA_LOG_INFO(kSettingsLogTarget, "[身份配置] 保存身份配置...");
  const IdentitySettings normalized = normalize_identity_settings(std::move(settings));
  const fs::path path = identity_settings_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // An existing directory is no error: create_directories then returns false with ec clear, which
  // is why ec is tested and not the return value.
  if (ec) return fail("创建 Nuvra state 目录失败: {}", ec.message());
  // Replaced whole: a crash mid-write must not leave a torn file that reads as the defaults.
  if (Status written = write_file_replacing_atomically(
          path, write_versioned_storage(normalized, kSettingsVersion));
      !written) {
    return fail("保存身份配置文件失败: {}", written.error());
  }
  // Only the bot name goes into the markdown, so a save that changes just the city leaves that
  // file as it is.
  NUVRA_TRY(write_identity_markdown(normalized.bot_name));
  storage::append_manager_audit_line(
      "config.identity.save", "bot=" + normalized.bot_name + ", user=" + normalized.user_name +
                                  ", timezone=" + normalized.timezone);
  NUVRA_LOG_INFO(kSettingsLogTarget, "[身份配置] ✓ 保存成功");
  return std::string("身份配置已保存");
}

// Unlike the identity reader, this one reports a file that exists but cannot be read. A missing
// file, unparsable text and an unsupported version give the defaults.
Result<WorkspacePreferences> get_workspace_preferences() {
  NUVRA_LOG_INFO(kSettingsLogTarget, "[工作台偏好] 读取工作台偏好...");
  Result<std::optional<std::string>> text =
      storage::read_file_if_exists(workspace_preferences_path());
  if (!text) return fail("读取工作台偏好文件失败: {}", text.error());
  if (!*text) return WorkspacePreferences{};
  std::optional<WorkspacePreferences> stored = read_versioned_storage<WorkspacePreferences>(
      **text, "workspace preferences", kSettingsVersion);
  return normalize_workspace_preferences(stored.value_or(WorkspacePreferences{}));
}

Result<std::string> save_workspace_preferences(WorkspacePreferences preferences) {
  // As with the identity, the guard has to precede the directory creation below.
  NUVRA_TRY(storage::guard_read_only_write("config.workspace_preferences.save"));
  NUVRA_LOG_INFO(kSettingsLogTarget, "[工作台偏好] 保存工作台偏好...");
  const WorkspacePreferences p = normalize_workspace_preferences(std::move(preferences));
  std::error_code ec;
  fs::create_directories(storage_plane::data_dir(), ec);
  if (ec) return fail("创建 Nuvra 数据目录失败: {}", ec.message());
  if (Status written = write_file_replacing_atomically(
          workspace_preferences_path(), write_versioned_storage(p, kSettingsVersion));
      !written) {
    return fail("保存工作台偏好文件失败: {}", written.error());
  }
  storage::append_manager_audit_line(
      "config.workspace_preferences.save",
      "profile=" + p.workspace_profile +
          ", onboarding_completed=" + (p.onboarding_completed ? "true" : "false") +
          ", last_intent=" + optional_debug(p.last_intent) +
          ", last_recommended_profile=" + optional_debug(p.last_recommended_profile));
  NUVRA_LOG_INFO(kSettingsLogTarget, "[工作台偏好] ✓ 保存成功");
  return std::string("工作台偏好已保存");
}

void migrate_identity_settings() {
  const fs::path path = identity_settings_path();
  std::error_code ec;
  // Taken before anything is written, because it decides whether the document's record is moved or
  // merely dropped in favour of the existing file.
  const bool existed = fs::exists(path, ec);
  if (Result<bj::value> document = load_app_config(true)) {
    boost::system::error_code pointer_ec;
    const bj::value* stored = document->find_pointer("/manager/identity", pointer_ec);
    // An identity that is not an object is neither moved nor removed, so "manager" stays in the
    // document.
    if (stored != nullptr && stored->is_object()) {
      // True once identity.json is known to be there. The document's copy is erased only then, so
      // a failed write does not lose the only record.
      bool present = existed;
      if (!existed) {
        fs::create_directories(path.parent_path(), ec);
        // The legacy branch of the reader takes the bare record on the next read. A record
        // naming a key twice moves as it was written, so it stays one that does not read.
        const std::optional<std::string> doubled =
            stored_config_member_text_if_doubled(*stored, "manager", {"identity"});
        if (write_file_replacing_atomically(
                path, doubled ? *doubled : json::write(*stored, json::Style::kPretty))) {
          NUVRA_LOG_INFO(kSettingsLogTarget, "[迁移] 身份配置已迁移到 {}", path.string());
          present = true;
        }
      }
      if (present && document->is_object()) {
        // The whole "manager" member goes, including any siblings of the identity.
        document->as_object().erase("manager");
        if (save_app_config(*document)) {
          NUVRA_LOG_INFO(kSettingsLogTarget, "[迁移] 已清理 openclaw.json 中的 manager key");
        }
      }
    }
  }
  // Runs whether or not anything was moved. Reading again picks up the name from the file just
  // written, or the default when no source is usable.
  if (Status synced = write_identity_markdown(read_identity_settings().bot_name); !synced) {
    NUVRA_LOG_WARN(kSettingsLogTarget, "[迁移] 同步系统身份文件失败: {}", synced.error());
  }
}

}  // namespace nuvra::commands::config
