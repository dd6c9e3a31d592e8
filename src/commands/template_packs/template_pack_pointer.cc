// The template pack pointer file, and the commands of the template packs.
#include "commands/template_packs/template_pack_pointer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "commands/template_packs/template_pack_install.h"
#include "commands/template_packs/template_pack_registry.h"
#include "domain/company/builtin_template_catalog.h"
#include "domain/company/template_packs.h"
#include "domain/nuvra_link/readiness_words.h"
#include "invoke/handler_frame.h"
#include "platform/locked_file.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::template_packs {

namespace fs = std::filesystem;

namespace {

// Names from the caller become folder names: one plain segment each, so that no argument can
// point the check or the write outside the pack tree.
bool is_plain_segment(std::string_view name) {
  // A blank name, "." or "..", or one holding a slash, a backslash or a NUL byte is refused:
  // "zh-CN" passes while "a/b" and ".." do not. Joining an absolute name to a path would replace
  // the root on its left, so this test has to come before the join.
  return !is_blank(name) && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_version_folder(std::string_view pack_id, std::string_view locale,
                       std::string_view version) {
  // A folder whose name begins with "." is a staging or hidden folder, never a version.
  if (!is_plain_segment(pack_id) || !is_plain_segment(locale) || !is_plain_segment(version) ||
      version.starts_with('.')) {
    return false;
  }
  // The error_code overload makes a missing or unreadable folder come back as false instead of an
  // exception, so callers treat both as "no such version".
  std::error_code ec;
  return fs::is_directory(template_pack_root() / pack_id / locale / version, ec);
}

}  // namespace

fs::path template_pack_root() { return domain::company::template_pack_install_root(); }

// The lock file sits beside the packs folder, next to installed.json, and not inside a pack, so
// removing pack folders leaves it in place while it is held.
fs::path template_pack_index_lock_path() {
  return template_pack_root().parent_path() / "template-packs.lock";
}

// The data folder may not exist yet on a first run, so it is made before the lock file is opened
// in it. Callers keep the returned LockedFile in a local for the whole read-change-write; the
// functions ending in _locked rely on that and take no lock themselves.
Result<platform::LockedFile> lock_template_pack_index() {
  const fs::path path = template_pack_index_lock_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("创建 {} 失败: {}", path.parent_path().string(), ec.message()));
  auto lock = platform::LockedFile::open_exclusive(path);
  if (!lock) return fail(fmt::format("锁定 {} 失败: {}", path.string(), lock.error().text()));
  return lock;
}

// The locale is used as spelled, not normalised: "zh_CN" and "zh-cn" lead to two different files.
// A caller that starts from a record must therefore pass the spelling of the folder on disk, as
// the listing does.
fs::path template_pack_pointer_path(std::string_view pack_id, std::string_view locale) {
  return template_pack_root() / pack_id / locale / "current.json";
}

Status write_template_pack_file(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent, and the temporary file needs a folder to stand in.
  if (parent.empty()) return fail(fmt::format("目标路径缺少父目录: {}", path.string()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("创建目录失败({}): {}", parent.string(), ec.message()));
  std::string name = path.filename().string();
  // The substitute name goes into the temporary file's name alone; the result still lands at the
  // path that was asked for.
  if (!is_valid_utf8(name)) name = "data.json";
  // Keeping the temporary file in the target's own folder keeps the rename within one file system.
  // For current.json the name is like ".tmp-current.json-1700000000000", and its leading dot sets
  // it apart from pack content.
  const fs::path temporary = parent / fmt::format(".tmp-{}-{}", name, now_epoch_millis());
  if (Status written = storage::write_file_atomic_via(temporary, path, bytes); !written) {
    return fail(fmt::format("写入临时文件失败({}): {}", temporary.string(), written.error().text()));
  }
  return ok();
}

namespace {

// The caller holds the index lock.
Status write_pointer_locked(std::string_view pack_id, std::string_view locale,
                            std::string_view version) {
  // The fields are filled by position, version first and then the update time, so reordering the
  // struct would swap them here without a compile error.
  const OpcTemplatePackCurrentPointer pointer{std::string(version), format_rfc3339(now())};
  return write_template_pack_file(template_pack_pointer_path(pack_id, locale),
                                  to_json_text(pointer, json::Style::kPretty));
}

}  // namespace

Status write_template_pack_pointer(std::string_view pack_id, std::string_view locale,
                                   std::string_view version) {
  // The lock lives until this function returns, which covers the write below. Code that already
  // holds the lock calls write_pointer_locked directly, so that it does not ask for the lock a
  // second time.
  NUVRA_TRY_LET(platform::LockedFile lock, lock_template_pack_index());
  return write_pointer_locked(pack_id, locale, version);
}

Result<std::optional<OpcTemplatePackCurrentPointer>> read_template_pack_pointer(
    std::string_view pack_id, std::string_view locale) {
  return read_json_file_optional<OpcTemplatePackCurrentPointer>(
      template_pack_pointer_path(pack_id, locale));
}

Result<std::optional<std::string>> pointed_template_pack_version(std::string_view pack_id,
                                                                 std::string_view locale) {
  NUVRA_TRY_LET(auto pointer, read_template_pack_pointer(pack_id, locale));
  // The version text comes from a file, so it passes the same segment check as a caller's argument
  // before it becomes part of a path. A missing pointer, an unfit name and a deleted version
  // folder all give none, while a pointer that cannot be read is returned as an error.
  if (!pointer || !is_version_folder(pack_id, locale, pointer->version)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(pointer->version);
}

std::string normalize_template_pack_locale(std::string_view locale) {
  std::string out(trim(locale));
  // Single bytes are changed, and just "_" and A to Z, so multi-byte UTF-8 text passes through
  // unharmed: "PT_br" becomes "pt-br".
  for (char& c : out) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

OpcTemplatePackInstallationStatus template_pack_installation_status(
    const std::optional<std::string>& installed_version,
    const std::optional<std::string>& latest_version, const std::optional<std::string>& last_error) {
  auto present = [](const std::optional<std::string>& text) { return text && !is_blank(*text); };
  // The last error matters just in this branch. Once a version is installed, an error left by a
  // failed update no longer shows as "failed", though the record still carries it in last_error.
  if (!present(installed_version)) {
    return present(last_error) ? OpcTemplatePackInstallationStatus::kFailed
                               : OpcTemplatePackInstallationStatus::kNotInstalled;
  }
  if (!latest_version) return OpcTemplatePackInstallationStatus::kInstalled;
  // This is text equality after trimming, not an ordering of versions: installed "1.2.0" against
  // latest "1.3.0" gives update_available, and " 1.3.0" against "1.3.0" gives installed.
  return trim(*installed_version) == trim(*latest_version)
             ? OpcTemplatePackInstallationStatus::kInstalled
             : OpcTemplatePackInstallationStatus::kUpdateAvailable;
}

// The caller opens the iterator and handles a failure to open it. It arrives by value, so the walk
// here uses it up.
std::vector<std::string> visible_subfolder_names(fs::directory_iterator listing) {
  std::vector<std::string> names;
  std::error_code ec;
  // An entry or a step of the listing that cannot be read is skipped, never thrown.
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) break;
    // A separate error code per entry keeps one unreadable entry from being taken for a failed
    // step of the listing.
    std::error_code entry_ec;
    if (!listing->is_directory(entry_ec) || entry_ec) continue;
    std::string name = listing->path().filename().string();
    if (name.starts_with('.') || !is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::vector<std::string>> list_template_pack_versions(std::string_view pack_id,
                                                             std::string_view locale) {
  const fs::path folder = template_pack_root() / pack_id / locale;
  std::vector<std::string> versions;
  std::error_code ec;
  // A pack locale without a folder simply has no versions; that is an empty list and not an error.
  // A folder that exists but cannot be opened fails below.
  if (!fs::is_directory(folder, ec)) return versions;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("读取模板包目录失败({}): {}", folder.string(), ec.message()));
  versions = visible_subfolder_names(std::move(it));
  // The order is by the bytes of the names, descending: "1.0.0" and "1.2.0" come out as "1.2.0",
  // "1.0.0". The listing takes the front one when neither the pointer nor the record names an
  // installed version.
  std::sort(versions.begin(), versions.end(), std::greater<>());
  return versions;
}

namespace {

// The sub-folders of `folder` with UTF-8 names; none when it is no folder.
Result<std::vector<std::string>> sub_folders(const fs::path& folder, std::string_view what,
                                             std::string_view entry_what) {
  // Stricter than visible_subfolder_names: an entry that cannot be read fails the whole call
  // instead of being skipped, and names beginning with "." are kept. The first message prefix is
  // for a folder that cannot be opened, the second for trouble with its entries.
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("{}({}): {}", what, folder.string(), ec.message()));
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail(fmt::format("{}: {}", entry_what, ec.message()));
    std::error_code entry_ec;
    const bool is_dir = it->is_directory(entry_ec);
    if (entry_ec) return fail(fmt::format("{}: {}", entry_what, entry_ec.message()));
    std::string name = it->path().filename().string();
    if (is_dir && is_valid_utf8(name)) out.push_back(std::move(name));
  }
  // A step that fails turns the iterator into the end iterator, so the loop stops before its own
  // check runs. Without this test a listing cut short would pass for a complete one.
  if (ec) return fail(fmt::format("{}: {}", entry_what, ec.message()));
  return out;
}

Result<std::vector<OpcTemplatePackInstallation>> load_template_pack_installations() {
  const fs::path path = template_pack_root().parent_path() / "installed.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::vector<OpcTemplatePackInstallation>();
  // A missing file or an empty result means no records, but a read error is passed on. The writers
  // load through here too, so they stop at that error instead of saving a shortened list over the
  // file.
  NUVRA_TRY_LET(auto records,
                domain::nuvra_link::read_optional_json_file<
                    std::vector<OpcTemplatePackInstallation>>(path));
  return records ? std::move(*records) : std::vector<OpcTemplatePackInstallation>();
}

}  // namespace

Result<std::vector<OpcTemplatePackInstallation>> list_template_pack_installations() {
  NUVRA_TRY_LET(auto stored, load_template_pack_installations());
  using Key = std::pair<std::string, std::string>;  // pack id, normalised locale
  // Records are gathered first from installed.json and then from the folders on disk, under one
  // key per pack locale. The second half recomputes version, current flag, latest version and
  // state for each of them, so the stored values of those fields serve at most as hints.
  std::map<Key, OpcTemplatePackInstallation> records;
  for (auto& record : stored) {
    // The key copies its texts before the record is moved from in the next statement. Of two
    // stored records with the same key the later one stays, the same choice
    // save_installations_locked makes.
    Key key{record.pack_id, normalize_template_pack_locale(record.locale)};
    records.insert_or_assign(std::move(key), std::move(record));
  }
  NUVRA_TRY_LET(OpcTemplatePackRegistryView view, load_template_pack_registry_view());
  // The locale folder as written on disk, which a record's own locale text may only match by key.
  std::map<Key, std::string> folder_of;
  NUVRA_TRY_LET(auto packs, sub_folders(template_pack_root(), "读取模板包安装根目录失败",
                                        "读取模板包安装目录项失败"));
  for (const std::string& pack : packs) {
    NUVRA_TRY_LET(auto locales, sub_folders(template_pack_root() / pack,
                                            "读取模板包 locale 目录失败",
                                            "读取模板包 locale 目录项失败"));
    for (const std::string& locale : locales) {
      Key key{pack, normalize_template_pack_locale(locale)};
      // Noted even when a record exists: a record with locale "zh-CN" and a folder "zh_CN" share
      // the key "zh-cn", and versions and pointer must be read from "zh_CN".
      folder_of.insert_or_assign(key, locale);
      // A stored record keeps its last error and install time; a bare one is made just for a
      // folder that installed.json does not mention.
      if (records.contains(key)) continue;
      OpcTemplatePackInstallation fresh;
      fresh.pack_id = pack;
      fresh.locale = locale;
      records.emplace(std::move(key), std::move(fresh));
    }
  }
  std::vector<OpcTemplatePackInstallation> out;
  for (auto& [key, record] : records) {
    auto folder = folder_of.find(key);
    // Without a folder the record's own spelling is used. The version list then comes back empty,
    // and the record is listed as failed or not installed.
    const std::string& on_disk = folder != folder_of.end() ? folder->second : record.locale;
    NUVRA_TRY_LET(auto versions, list_template_pack_versions(record.pack_id, on_disk));
    NUVRA_TRY_LET(auto pointer, read_template_pack_pointer(record.pack_id, on_disk));
    // A version counts as installed just when its folder is in the list, so a pointer or record
    // left over from a deleted folder is passed over.
    auto installed = [&](const std::optional<std::string>& v) {
      return v && std::find(versions.begin(), versions.end(), *v) != versions.end();
    };
    std::optional<std::string> chosen;
    // The pointer is asked first, then the stored record, then the greatest folder name. With
    // folders "1.2.0" and "1.1.0", a pointer to "1.1.0" gives "1.1.0"; if the pointer names a
    // deleted "1.0.0" and the record has no version, the answer is "1.2.0".
    if (pointer && installed(pointer->version)) {
      chosen = pointer->version;
    } else if (installed(record.installed_version)) {
      chosen = record.installed_version;
    } else if (!versions.empty()) {
      chosen = versions.front();
    }
    record.installed_version = chosen;
    record.current = chosen.has_value();
    record.latest_version =
        template_pack_latest_version(view.registry, record.pack_id, record.locale);
    // The state is worked out from the values just refreshed, so this has to follow both the
    // choice of version and the registry lookup.
    record.state =
        template_pack_installation_status(chosen, record.latest_version, record.last_error);
    out.push_back(std::move(record));
  }
  // The map is ordered by normalised locale, while the result is ordered by the locale as written,
  // where capitals sort before small letters; hence a second sort.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.pack_id, a.locale) < std::tie(b.pack_id, b.locale);
  });
  return out;
}

namespace {

// The caller passes its locale already normalised; here just the record's side is. Handing over a
// raw "zh_CN" would match nothing. Pack ids are compared exactly.
bool same_pack_locale(const OpcTemplatePackInstallation& record, std::string_view pack_id,
                      std::string_view normalized_locale) {
  return record.pack_id == pack_id &&
         normalize_template_pack_locale(record.locale) == normalized_locale;
}

// One record per pack locale, a later one replacing an earlier one, sorted by pack id and
// locale. The caller holds the index lock.
Status save_installations_locked(const std::vector<OpcTemplatePackInstallation>& records) {
  std::vector<OpcTemplatePackInstallation> kept;
  // Walking from the back meets the latest record of a pack locale first, and earlier ones are
  // then found in `kept` and dropped. From "zh-CN" followed by "zh_cn" of one pack, the second is
  // saved. The sort below undoes the reversed order.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::string key = normalize_template_pack_locale(it->locale);
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const auto& k) { return same_pack_locale(k, it->pack_id, key); })) {
      kept.push_back(*it);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::tie(a.pack_id, a.locale) < std::tie(b.pack_id, b.locale);
  });
  return write_template_pack_file(template_pack_root().parent_path() / "installed.json",
                                  to_json_text(kept, json::Style::kPretty));
}

// Replaces the first record of the same pack locale, else appends. The caller holds the lock.
Status upsert_installation_locked(const OpcTemplatePackInstallation& record) {
  // The file is read again here, under the caller's lock, so a change another program saved before
  // the lock was taken is kept.
  NUVRA_TRY_LET(auto stored, load_template_pack_installations());
  const std::string wanted = normalize_template_pack_locale(record.locale);
  auto same = std::find_if(stored.begin(), stored.end(), [&](const auto& r) {
    return same_pack_locale(r, record.pack_id, wanted);
  });
  if (same != stored.end()) {
    *same = record;
    // A later duplicate of the same pack locale would win the save over the one just given.
    std::erase_if(stored, [&](const auto& r) {
      // `same` is the first match, so nothing ahead of it is erased and it stays at its address
      // throughout the pass; that is what lets the address tell it from its duplicates.
      return &r != &*same && same_pack_locale(r, record.pack_id, wanted);
    });
  } else {
    stored.push_back(record);
  }
  return save_installations_locked(stored);
}

}  // namespace

Status save_template_pack_installation(const OpcTemplatePackInstallation& record) {
  // Reading, changing and writing the list all happen under this one lock. Code that already holds
  // it calls upsert_installation_locked instead.
  NUVRA_TRY_LET(platform::LockedFile lock, lock_template_pack_index());
  return upsert_installation_locked(record);
}

OpcTemplatePackInstallation default_template_pack_installation(std::string_view pack_id,
                                                               std::string_view locale) {
  OpcTemplatePackInstallation none;
  none.pack_id = std::string(pack_id);
  none.locale = std::string(locale);
  return none;
}

Result<OpcTemplatePackInstallation> find_listed_template_pack_installation(
    std::string_view pack_id, std::string_view locale) {
  NUVRA_TRY_LET(auto installations, list_template_pack_installations());
  const std::string wanted = normalize_template_pack_locale(locale);
  for (OpcTemplatePackInstallation& record : installations) {
    // The list is a local about to be destroyed, so the record can be moved out of it.
    if (same_pack_locale(record, pack_id, wanted)) return std::move(record);
  }
  return default_template_pack_installation(pack_id, locale);
}

Result<OpcTemplatePackInstallation> get_template_pack_installation(std::string_view pack_id,
                                                                   std::string_view locale) {
  NUVRA_TRY_LET(auto installations, list_template_pack_installations());
  for (OpcTemplatePackInstallation& record : installations) {
    // No normalising here, unlike the function above: asking for "zh_CN" when the entry says
    // "zh-CN" gives the default record.
    if (record.pack_id == pack_id && record.locale == locale) return std::move(record);
  }
  return default_template_pack_installation(pack_id, locale);
}

Result<OpcTemplatePackInstallation> set_current_template_pack_version(std::string_view pack_id,
                                                                      std::string_view locale,
                                                                      std::string_view version) {
  NUVRA_TRY(storage::guard_read_only_write("opc.template_pack.set_current"));
  // Checked before the lock is taken, so a wrong version is refused without writing anything. The
  // check also proves the three names are plain segments, which the pointer path below depends on.
  if (!is_version_folder(pack_id, locale, version)) {
    return fail(fmt::format("目标模板包版本不存在: {} / {} / {}", pack_id, locale, version));
  }
  // The pointer and the record change together against any other change of the index.
  NUVRA_TRY_LET(platform::LockedFile lock, lock_template_pack_index());
  // The pointer goes first, and the listing prefers it to the record's version. If a later step
  // fails, the pointer stays written and the error is returned.
  NUVRA_TRY(write_pointer_locked(pack_id, locale, version));
  NUVRA_TRY_LET(OpcTemplatePackRegistryView view, load_template_pack_registry_view());
  // The listing takes no lock, so it can be called while this function holds it. It supplies just
  // the last error and the install time to carry over.
  NUVRA_TRY_LET(OpcTemplatePackInstallation listed,
                find_listed_template_pack_installation(pack_id, locale));
  // Built afresh with the locale as the caller spelled it; the upsert matches by normalised
  // locale, so this spelling replaces the stored one.
  OpcTemplatePackInstallation record = default_template_pack_installation(pack_id, locale);
  record.installed_version = std::string(version);
  record.latest_version = template_pack_latest_version(view.registry, pack_id, locale);
  record.state = template_pack_installation_status(record.installed_version,
                                                   record.latest_version, listed.last_error);
  record.last_error = listed.last_error;
  record.installed_at = listed.installed_at;
  record.current = true;
  NUVRA_TRY(upsert_installation_locked(record));
  return record;
}

Result<OpcTemplatePackOperationResult> remove_template_pack(std::string_view pack_id,
                                                            std::string_view locale) {
  NUVRA_TRY(storage::guard_read_only_write("opc.template_pack.remove"));
  // These names lead to a recursive delete. With ".." as the locale the path would climb to the
  // folder holding all packs, so the test must stay ahead of any path built from them.
  if (!is_plain_segment(pack_id) || !is_plain_segment(locale)) {
    return fail("模板包 ID 或 locale 无效");
  }
  NUVRA_TRY_LET(platform::LockedFile lock, lock_template_pack_index());
  // Read before anything is deleted, because the version being replaced is known from the folders
  // and pointer that are about to go. An error here also ends the call with the disk untouched.
  NUVRA_TRY_LET(OpcTemplatePackInstallation before,
                find_listed_template_pack_installation(pack_id, locale));
  const std::string wanted = normalize_template_pack_locale(locale);
  const fs::path pack_folder = template_pack_root() / pack_id;
  // Every folder of the pack locale goes, whatever spelling of the locale it was written with,
  // so no version of it is listed again after its record is gone.
  NUVRA_TRY_LET(auto locales, sub_folders(pack_folder, "读取模板包 locale 目录失败",
                                          "读取模板包 locale 目录项失败"));
  for (const std::string& folder_name : locales) {
    if (normalize_template_pack_locale(folder_name) != wanted) continue;
    const fs::path folder = pack_folder / folder_name;
    std::error_code ec;
    fs::remove_all(folder, ec);
    // The record is erased only after the folders are gone, so a failed delete leaves the entry in
    // installed.json and the removal can be asked for again.
    if (ec) return fail(fmt::format("删除模板包目录失败({}): {}", folder.string(), ec.message()));
  }
  {
    std::error_code ec;
    // Another locale's folder keeps the pack folder alive. is_empty runs only on an existing
    // directory, and an error from it, seen through the last test, skips the removal.
    if (fs::is_directory(pack_folder, ec) && fs::is_empty(pack_folder, ec) && !ec) {
      fs::remove(pack_folder, ec);  // a pack folder left in place is harmless
    }
  }
  // The stored file is loaded rather than the listing reused: the listing also holds records made
  // up from folders, and those would otherwise be written to installed.json.
  NUVRA_TRY_LET(auto stored, load_template_pack_installations());
  std::erase_if(stored, [&](const OpcTemplatePackInstallation& r) {
    return same_pack_locale(r, pack_id, wanted);
  });
  NUVRA_TRY(save_installations_locked(stored));
  // installed_version stays unset and state keeps its default, not_installed, which is the outcome
  // of a removal. replaced_version is empty when no version had been installed.
  OpcTemplatePackOperationResult out;
  out.pack_id = std::string(pack_id);
  out.locale = std::string(locale);
  out.replaced_version = before.installed_version;
  out.message = "已移除官方模板包";
  return out;
}

Status register_template_pack_commands(invoke::CommandTable& table) {
  // The first registration that fails ends the function with its error, and the commands after it
  // are not added.
  NUVRA_TRY(register_template_pack_registry_commands(table));
  NUVRA_TRY(register_template_pack_install_command(table));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_pack_installation_get",
      [](std::string pack_id, std::string locale) {
        // The callee takes string views; they look into the lambda's own string parameters, which
        // live until the call returns.
        return get_template_pack_installation(pack_id, locale);
      },
      invoke::json_arg<std::string>("packId"), invoke::json_arg<std::string>("locale")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_template_pack_remove",
      [](std::string pack_id, std::string locale) { return remove_template_pack(pack_id, locale); },
      invoke::json_arg<std::string>("packId"), invoke::json_arg<std::string>("locale")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_builtin_template_catalog_list", "builtin_template_catalog",
      [](std::optional<domain::company::OpcTemplateListQuery> query,
         std::optional<std::string> locale) {
        // Both arguments are optional and handed on as they came, so the catalog function decides
        // what a missing query or locale means.
        return domain::company::list_builtin_template_catalog(
            domain::company::template_catalog_services(), query, locale);
      },
      invoke::json_arg<std::optional<domain::company::OpcTemplateListQuery>>("query"),
      invoke::json_arg<std::optional<std::string>>("locale")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_template_pack_set_current", "opc_template_pack_set_current",
      [](std::string pack_id, std::string locale, std::string version) {
        return set_current_template_pack_version(pack_id, locale, version);
      },
      invoke::json_arg<std::string>("packId"), invoke::json_arg<std::string>("locale"),
      invoke::json_arg<std::string>("version")));
  return invoke::add_blocking_command(table, "opc_template_pack_installation_list",
                                      "opc_template_pack_installation_list",
                                      [] { return list_template_pack_installations(); });
}

invoke::CommandFamily template_pack_command_family() {
  return invoke::CommandFamily{.name = "template_packs",
                               .register_commands = register_template_pack_commands};
}

}  // namespace nuvra::commands::template_packs
