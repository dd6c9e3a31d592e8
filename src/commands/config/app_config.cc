// Application configuration document: load and save.
#include "commands/config/app_config.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/config/channel_config.h"
#include "commands/config/config_files.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "commands/config/config_sections.h"
#include "commands/config/config_sidecars.h"
#include "commands/config/managed_gateway.h"
#include "commands/config/media_model_defaults.h"
#include "commands/config/plugin_config.h"
#include "commands/config/plugin_folders.h"
#include "storage/atomic_file.h"
#include "storage/runtime_root.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

Status ensure_skills_component_dir() {
  const fs::path dir = skills_component_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建 Nuvra skills 目录失败({}): {}", dir.string(), ec.message());
  return ok();
}

// Row 2: plugins of an older layout move into the unified folder; never a change.
void migrate_legacy_plugins(const bj::value& document) {
  std::set<std::string> ids = {"feishu", "openclaw-weixin", "openclaw-qqbot"};
  if (const bj::array* allow = array_at(document, {"plugins", "allow"})) {
    for (const bj::value& item : *allow) {
      if (auto id = text_value(&item); id && !is_blank(*id)) ids.emplace(*id);
    }
  }
  // Without the older layout's folder no plugin under it can move: one look instead of one per
  // id. An id that names a rooted path does not lie under that folder and is still looked at.
  std::error_code ec;
  const bool legacy_folder = fs::is_directory(openclaw_package_extensions_dir(), ec);
  for (const std::string& id : ids) {
    if (!legacy_folder) {
      const fs::path name(id);
      if (!name.has_root_directory() && !name.has_root_name()) continue;
    }
    Result<bool> moved = migrate_legacy_runtime_plugin(id);
    if (!moved) {
      NUVRA_LOG_WARN(kConfigLogTarget, "[插件迁移] 跳过插件 {}: {}", id, moved.error());
    } else if (*moved) {
      NUVRA_LOG_INFO(kConfigLogTarget, "[插件迁移] 已迁移 legacy 插件到统一目录: {} -> {}", id,
                     runtime_extension_dir(id).string());
    }
  }
}

// Every repair of the load but the three that look at plugin folders is decided by the stored
// bytes and the folder names below alone (the sidecar moves and the runtime metadata split
// read a sidecar only when they change the document). A load that found nothing to change
// keeps the bytes, the names and the document it repaired; the next load whose bytes and names
// are the same starts from a copy of that document and runs only the folder repairs again.
// Bytes, not a file's size and times: a rewrite within one timestamp tick can keep those.
struct RepairNames {
  fs::path document;
  fs::path gateway_runtime;
  fs::path skills_component;
  fs::path workspace;
  fs::path openclaw_config;
  fs::path user_openclaw;
  bool operator==(const RepairNames&) const = default;
};

RepairNames current_repair_names(const fs::path& document) {
  return RepairNames{document,    gateway_runtime_dir(),  skills_component_dir(),
                     workspace_dir(), openclaw_config_dir(), user_openclaw_dir()};
}

struct RepairMemo {
  RepairNames names;
  std::string bytes;
  bj::value repaired;
};

// Read and written only under the configuration lock.
std::optional<RepairMemo>& repair_memo() {
  static std::optional<RepairMemo> memo;
  return memo;
}

// The repairs that look at plugin folders, in the order of the full pipeline; true when one
// changed the document.
bool repair_plugin_folders(bj::value& document) {
  migrate_legacy_plugins(document);
  return remove_unavailable_plugins(document);
}

// The whole pipeline on a parsed document; true when a repair changed it or moved a section
// into a sidecar.
Result<bool> repair_document(bj::value& document) {
  bool changed = remove_legacy_managed_gateway_entries(document);
  migrate_legacy_plugins(document);
  changed |= repair_gateway_section(document);
  changed |= normalize_plugin_load_paths(document);
  changed |= rename_gemini_api_type(document);
  changed |= rename_legacy_qqbot_channel(document);
  NUVRA_TRY_LET(bool metadata_changed, extract_provider_runtime_metadata(document, true));
  changed |= metadata_changed;
  changed |= clean_model_provider_fields(document);
  changed |= open_dm_policy_allow_all(document);
  changed |= remove_unavailable_plugins(document);
  changed |= prune_legacy_skill_dirs(document);
  changed |= repair_agent_workspace(document);
  changed |= move_telegram_channel_to_app_connections(document);
  NUVRA_TRY_LET(bool moved, move_app_connections_to_sidecar(document));
  return changed || moved;
}

void finish_loaded(bj::value& document, bool allow_managed_refresh) {
  attach_app_connections(document);
  apply_managed_gateway_projection(document, allow_managed_refresh);
}

std::recursive_mutex& config_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
thread_local int config_lock_depth = 0;

}  // namespace

AppConfigLock::~AppConfigLock() {
  if (!owns_) return;
  if (--config_lock_depth == 0) file_.release();
  config_mutex().unlock();
}

Result<AppConfigLock> lock_app_config() {
  config_mutex().lock();
  storage::FileLock file;
  if (config_lock_depth == 0) {
    // In the locks folder, so the document's own folder holds only what the gateway reads.
    Result<std::filesystem::path> path = storage::lock_path_in_locks_dir("app-config.lock");
    Result<storage::FileLock> taken =
        path ? storage::wait_lock_file(*path) : Result<storage::FileLock>(fail(path.error()));
    if (!taken) {
      config_mutex().unlock();
      return fail("锁定配置文件失败: {}", taken.error());
    }
    file = std::move(*taken);
  }
  ++config_lock_depth;
  return AppConfigLock(std::move(file));
}

std::optional<std::string> stored_config_member_text_if_doubled(
    const bj::value& loaded, std::string_view key, std::initializer_list<std::string_view> path) {
  fs::path file = nuvra_runtime_config_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) file = runtime_config_file();
  Result<std::optional<std::string>> text = storage::read_file_if_exists(file);
  if (!text || !*text) return std::nullopt;
  const std::optional<std::string_view> member = json::doubled_member_text(**text, key, path);
  if (!member) return std::nullopt;
  const Result<bj::value> parsed = json::parse(*member);
  if (!parsed || *parsed != loaded) return std::nullopt;
  return std::string(*member);
}

Result<bj::value> read_runtime_config_document() {
  const fs::path path = nuvra_runtime_config_file();
  Result<std::optional<std::string>> read = storage::read_file_if_exists(path);
  if (!read) return fail("config_unreadable: {}", read.error());
  if (!*read) return fail("config_unreadable: {}: No such file or directory", path.string());
  if (!is_valid_utf8(**read)) {
    return fail("config_invalid: {}: stream did not contain valid UTF-8", path.string());
  }
  Result<bj::value> parsed = json::parse(**read);
  if (!parsed) return fail("config_invalid: {}", parsed.error());
  return parsed;
}

Result<bj::value> load_app_config(bool allow_managed_refresh) {
  NUVRA_TRY(ensure_skills_component_dir());
  // Its repairs are written back, so a load is a writer too.
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  // The plugin repairs ask for folders under the runtime root per plugin id: one read of the
  // active runtime record serves them all.
  const storage::RuntimeRootPin runtime_root;
  const fs::path primary = nuvra_runtime_config_file();
  fs::path chosen = primary;
  std::error_code ec;
  // The document's read tells whether it is there; a read that fails is looked at as before,
  // and read again after the narrowing below as the only read was.
  Result<std::optional<std::string>> read = storage::read_file_if_exists(primary);
  const bool read_primary = read && *read;
  const bool primary_exists = read ? read_primary : fs::exists(primary, ec);
  if (!primary_exists && fs::exists(runtime_config_file(), ec)) chosen = runtime_config_file();
  const bool from_legacy = chosen != primary;

  bj::value document = bj::object();
  if (!primary_exists && !from_legacy) {
    NUVRA_TRY(seed_platform_google_client());
    finish_loaded(document, allow_managed_refresh);
    NUVRA_TRY(apply_media_model_defaults(document));
    return document;
  }

  // An older version wrote the document readable by others; it holds the providers' keys.
  // Narrowing changes no byte, so it may follow the read that found the document.
  if (Status narrowed = read_primary ? storage::keep_read_secret_file_private(chosen)
                                     : storage::keep_secret_file_private(chosen);
      !narrowed) {
    NUVRA_LOG_WARN(kConfigLogTarget, "[配置] 无法收紧配置文件权限: {}", narrowed.error());
  }
  if (!read_primary) read = storage::read_file_if_exists(chosen);
  if (!read) return fail("读取配置文件失败: {}", read.error());
  if (!*read) return fail("读取配置文件失败: No such file or directory");
  std::string& bytes = **read;

  std::optional<RepairMemo>& memo = repair_memo();
  RepairNames names = current_repair_names(chosen);
  bool changed = true;
  if (!from_legacy && memo && memo->names == names && memo->bytes == bytes) {
    document = memo->repaired;
    changed = repair_plugin_folders(document);
  }
  if (changed) {
    // No memo, or a plugin folder repair changed the document: the whole pipeline from the
    // stored bytes, as if nothing had been kept.
    memo.reset();
    if (!is_valid_utf8(bytes)) return fail("读取配置文件失败: stream did not contain valid UTF-8");
    Result<bj::value> parsed = json::parse(bytes);
    if (!parsed) return fail("解析配置文件失败: {}", parsed.error());
    document = std::move(*parsed);
    NUVRA_TRY_ASSIGN(changed, repair_document(document));
    if (!changed && !from_legacy) {
      memo = RepairMemo{std::move(names), std::move(bytes), document};
    }
  }
  NUVRA_TRY(seed_platform_google_client());

  // A document whose text names a key twice keeps its text: the repair holds in memory only,
  // as its parsed value kept just the last value of that key, and the records read from the
  // file go on refusing it. (`bytes` is still the text here: it moves to the memo only when
  // nothing changed.)
  if ((changed || from_legacy) && !json::names_a_key_twice(bytes)) {
    bj::value copy = document;
    merge_provider_runtime_metadata(copy);
    NUVRA_TRY(save_app_config(copy));
  }
  NUVRA_TRY(create_plugin_load_dirs(document));
  merge_provider_runtime_metadata(document);
  finish_loaded(document, allow_managed_refresh);
  NUVRA_TRY(apply_media_model_defaults(document));
  return document;
}

Status save_app_config(const bj::value& original) {
  NUVRA_TRY(ensure_skills_component_dir());
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  const storage::RuntimeRootPin runtime_root;
  // Whatever is written next, the kept repair is not taken for it.
  repair_memo().reset();
  bj::value document = original;
  strip_managed_gateway_projection(document);
  NUVRA_TRY(extract_provider_runtime_metadata(document, false));
  NUVRA_TRY(move_app_connections_to_sidecar(document));
  // Change reports do not matter here: the copy is written in any case.
  (void)normalize_plugin_load_paths(document);
  (void)rename_gemini_api_type(document);
  (void)rename_legacy_qqbot_channel(document);
  (void)clean_model_provider_fields(document);
  (void)open_dm_policy_allow_all(document);
  (void)remove_unavailable_plugins(document);
  (void)repair_gateway_section(document);
  (void)prune_legacy_skill_dirs(document);
  (void)repair_agent_workspace(document);
  NUVRA_TRY(create_plugin_load_dirs(document));
  const std::string text = json::write(document, json::Style::kPretty);
  // Replaced whole: `nuvra`, `tavrel` and the gateway read this file while the desktop writes.
  // It holds the providers' keys, so it is the user's alone.
  if (Status written = storage::write_secret_file_atomic(nuvra_runtime_config_file(), text);
      !written) {
    return fail("写入配置文件失败: {}", written.error());
  }
  return ok();
}

Result<bool> repair_gateway_default_config() {
  NUVRA_TRY(ensure_skills_component_dir());
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  if (!repair_gateway_section(document)) return false;
  NUVRA_TRY(save_app_config(document));
  return true;
}

}  // namespace nuvra::commands::config
