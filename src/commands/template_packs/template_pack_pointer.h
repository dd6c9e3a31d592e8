// The current version of an installed company template pack for one locale: the pointer record
// "current.json" in the pack's locale folder, its writer behind `opc_template_pack_set_current`
// and the read the installation listing makes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::template_packs {

struct OpcTemplatePackCurrentPointer {
  std::string version;
  std::string updated_at;
  friend bool operator==(const OpcTemplatePackCurrentPointer&,
                         const OpcTemplatePackCurrentPointer&) = default;
};
NUVRA_RECORD(OpcTemplatePackCurrentPointer, "OpcTemplatePackCurrentPointer",
             field("version", &T::version), field("updatedAt", &T::updated_at))

// <data dir>/template-packs/packs
std::filesystem::path template_pack_root();
// <data dir>/template-packs/template-packs.lock: every change of "installed.json" or a
// "current.json" holds it exclusively from its read to its write, in every program, so two
// changes made side by side (an install in one program, a remove in another) both stay.
std::filesystem::path template_pack_index_lock_path();
// <root>/<pack id>/<locale>/current.json
std::filesystem::path template_pack_pointer_path(std::string_view pack_id, std::string_view locale);

// Writes `bytes` to ".tmp-{file name}-{millis}" beside `path` (its folder made first) and
// renames it over `path`.
Status write_template_pack_file(const std::filesystem::path& path, std::string_view bytes);

// The pointer written as it is, under the index lock: the install has just put the folder there.
Status write_template_pack_pointer(std::string_view pack_id, std::string_view locale,
                                   std::string_view version);

// The stored pointer; none when no version was picked. "读取 {path} 失败: {error}" and
// "解析 {path} 失败: {error}" fail the listing that asks.
Result<std::optional<OpcTemplatePackCurrentPointer>> read_template_pack_pointer(
    std::string_view pack_id, std::string_view locale);
// The pointer's version when a version folder of exactly that name is installed; none leaves
// the choice to the listing.
Result<std::optional<std::string>> pointed_template_pack_version(std::string_view pack_id,
                                                                 std::string_view locale);

enum class OpcTemplatePackInstallationStatus {
  kNotInstalled,
  kInstalled,
  kUpdateAvailable,
  kInstalling,
  kFailed
};
NUVRA_STRING_ENUM(OpcTemplatePackInstallationStatus, "OpcTemplatePackInstallationStatus",
                  value(OpcTemplatePackInstallationStatus::kNotInstalled, "not_installed"),
                  value(OpcTemplatePackInstallationStatus::kInstalled, "installed"),
                  value(OpcTemplatePackInstallationStatus::kUpdateAvailable, "update_available"),
                  value(OpcTemplatePackInstallationStatus::kInstalling, "installing"),
                  value(OpcTemplatePackInstallationStatus::kFailed, "failed"))

// One pack locale as "installed.json" keeps it and the listing answers it.
struct OpcTemplatePackInstallation {
  std::string pack_id;
  std::string locale;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  OpcTemplatePackInstallationStatus state = OpcTemplatePackInstallationStatus::kNotInstalled;
  std::optional<std::string> last_error;
  std::optional<std::string> installed_at;
  bool current = false;
  friend bool operator==(const OpcTemplatePackInstallation&,
                         const OpcTemplatePackInstallation&) = default;
};
NUVRA_RECORD(OpcTemplatePackInstallation, "OpcTemplatePackInstallation",
             field("packId", &T::pack_id), field("locale", &T::locale),
             field("installedVersion", &T::installed_version),
             field("latestVersion", &T::latest_version), field("state", &T::state),
             field("lastError", &T::last_error), field("installedAt", &T::installed_at),
             field("current", &T::current))

// Trimmed, "_" made "-", ASCII letters lowered: " zh_CN " and "zh-cn" are one locale.
std::string normalize_template_pack_locale(std::string_view locale);
// A text counts only when not blank: no installed version gives "failed" with an error, else
// "not_installed"; no latest version "installed"; else "installed" when the trimmed versions
// are equal and "update_available" when not.
OpcTemplatePackInstallationStatus template_pack_installation_status(
    const std::optional<std::string>& installed_version,
    const std::optional<std::string>& latest_version, const std::optional<std::string>& last_error);
// The names of the listing's sub-folders in listing order: directories (links followed) whose
// names are valid UTF-8 and do not begin with "."; files, hidden names and unreadable entries
// are skipped.
std::vector<std::string> visible_subfolder_names(std::filesystem::directory_iterator listing);
// The version folders of a pack locale (directories not starting with "."), greatest first.
Result<std::vector<std::string>> list_template_pack_versions(std::string_view pack_id,
                                                             std::string_view locale);
// Every pack locale of the cached registry, of "installed.json" and of the pack folders,
// refreshed from its folders and pointer, its latest version the registry's release, sorted by
// pack id and locale. The listing never writes.
Result<std::vector<OpcTemplatePackInstallation>> list_template_pack_installations();

// Replaces the record of the same pack locale in "installed.json" (or adds it) under the index
// lock, keeps one per pack locale and writes the list sorted by pack id and locale.
Status save_template_pack_installation(const OpcTemplatePackInstallation& record);

// {packId, locale as given, not_installed, current false}.
OpcTemplatePackInstallation default_template_pack_installation(std::string_view pack_id,
                                                               std::string_view locale);
// The listing's entry of the pack locale (pack id exact, locales compared normalised), else the
// default record.
Result<OpcTemplatePackInstallation> find_listed_template_pack_installation(
    std::string_view pack_id, std::string_view locale);
// `opc_template_pack_installation_get`: the listing's entry whose pack id and locale are the
// given texts byte for byte, else the default record.
Result<OpcTemplatePackInstallation> get_template_pack_installation(std::string_view pack_id,
                                                                   std::string_view locale);

// Checks the version folder, then, holding the index lock, writes the pointer and records the
// pack locale as current at that version (its latest version from the cached registry, its last
// error and install time kept). Refused in read-only mode under "opc.template_pack.set_current".
Result<OpcTemplatePackInstallation> set_current_template_pack_version(std::string_view pack_id,
                                                                      std::string_view locale,
                                                                      std::string_view version);

struct OpcTemplatePackOperationResult {
  std::string pack_id;
  std::string locale;
  std::optional<std::string> installed_version;
  std::optional<std::string> replaced_version;
  OpcTemplatePackInstallationStatus state = OpcTemplatePackInstallationStatus::kNotInstalled;
  std::string message;
  std::optional<std::string> last_error;
  friend bool operator==(const OpcTemplatePackOperationResult&,
                         const OpcTemplatePackOperationResult&) = default;
};
NUVRA_RECORD(OpcTemplatePackOperationResult, "OpcTemplatePackOperationResult",
             field("packId", &T::pack_id), field("locale", &T::locale),
             field("installedVersion", &T::installed_version),
             field("replacedVersion", &T::replaced_version), field("state", &T::state),
             field("message", &T::message), field("lastError", &T::last_error))

// Deletes the pack's locale folder (and the pack's folder when nothing else is left in it) and
// its entry of "installed.json"; a pack that is not installed is removed the same way. Ids that are not one plain path segment are refused
// ("模板包 ID 或 locale 无效"), so nothing outside the pack root can be deleted. Refused in
// read-only mode under "opc.template_pack.remove".
Result<OpcTemplatePackOperationResult> remove_template_pack(std::string_view pack_id,
                                                            std::string_view locale);

Status register_template_pack_commands(invoke::CommandTable& table);
// The family "template_packs": `opc_builtin_template_catalog_list`,
// `opc_template_pack_registry_get`, `opc_template_pack_registry_source_get`,
// `opc_template_pack_registry_refresh`,
// `opc_template_pack_install`,
// `opc_template_pack_set_current`, `opc_template_pack_installation_list`,
// `opc_template_pack_installation_get` and `opc_template_pack_remove`; no managed state.
invoke::CommandFamily template_pack_command_family();

}  // namespace nuvra::commands::template_packs
