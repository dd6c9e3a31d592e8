// The work pack registry's files, lock and command bodies.
#include "commands/work_pack/registry.h"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "commands/cloud_account/cloud_account.h"
#include "commands/work_pack/instance_packages.h"
#include "domain/chat_store/helpers.h"
#include "domain/plugin_hub/hub_client.h"
#include "domain/workflow/workflow_shared_pieces.h"
#include "invoke/handler_frame.h"
#include "invoke/literal_kind_arg.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::work_pack {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The trust level of every install that does not come from "cloud". Only the result of a Hub
// receipt check replaces it.
constexpr std::string_view kLocalTrust = "local_unverified";

fs::path registry_path() { return domain::workflow::work_pack_registry_file(); }

// The path is relative to the work pack root and is also what a record stores, for example
// "packages/demo/1.0.0/package.json". Both parts must already have passed
// validate_package_path_segment, because nothing is checked or escaped here.
std::string package_path_text(std::string_view package_id, std::string_view version) {
  return fmt::format("packages/{}/{}/package.json", package_id, version);
}

// Null means either that the key is absent or that its value is not a string, so callers treat
// `"id":7` the same as a missing id. The pointer refers into the object and lives no longer than
// it does.
const bj::string* text_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  return v == nullptr ? nullptr : v->if_string();
}

// Blank text counts as absent, so a receipt id of two spaces is refused like a missing one.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A package names the version it carries.
Result<std::string_view> require_work_pack_version(const bj::string* version) {
  if (version == nullptr) return fail("Work Pack 包缺少 version");
  return std::string_view(*version);
}

// What the package itself says about the version it carries.
struct PackageIdentity {
  // The id and version are held trimmed and checked as path segments, so they can be used to build
  // the package path.
  std::string package_id;
  std::string version;
  std::string title;
  std::string publisher;
  // Copied from the manifest's integrity object as it stands; it is recorded and not compared with
  // the digest computed here.
  std::optional<std::string> manifest_digest;
};

// Checks run from the outside in: JSON object, format, id, version, title, then manifest. The
// first failure decides the message. Nothing is written, so a refused package leaves no trace on
// disk.
Result<PackageIdentity> read_package_identity(const bj::value& package) {
  const bj::object* object = package.if_object();
  if (object == nullptr) return fail("Work Pack 包必须是 JSON 对象");
  const bj::string* schema = text_member(*object, "schemaVersion");
  const bj::string* kind = text_member(*object, "kind");
  if (schema == nullptr || *schema != "nuvra.workpack.package.v1" || kind == nullptr ||
      *kind != "workpack_package") {
    return fail("不支持的 Work Pack 包格式");
  }
  PackageIdentity out;
  const bj::string* id = text_member(*object, "id");
  if (id == nullptr) return fail("Work Pack 包缺少 id");
  NUVRA_TRY_ASSIGN(out.package_id, validate_package_path_segment(*id, "packageId"));
  NUVRA_TRY_LET(std::string_view version,
                require_work_pack_version(text_member(*object, "version")));
  NUVRA_TRY_ASSIGN(out.version, validate_package_path_segment(version, "version"));
  const bj::string* title = text_member(*object, "title");
  // A title that is absent or not a string falls back to the package id, but one that is present
  // and blank becomes empty and is refused on the next line.
  out.title = title != nullptr ? std::string(trim(*title)) : out.package_id;
  if (out.title.empty()) return fail("Work Pack 包缺少 title");
  const bj::string* publisher = text_member(*object, "publisher");
  out.publisher = publisher != nullptr ? std::string(trim(*publisher)) : std::string("local");
  // A manifest is optional, and one that is not an object is ignored. When it is an object it must
  // name the same package and version. Its raw strings are compared with the trimmed values, so a
  // manifest id with outer spaces does not match.
  if (const bj::value* manifest = object->if_contains("manifest");
      manifest != nullptr && manifest->is_object()) {
    const bj::object& m = manifest->as_object();
    const bj::string* m_id = text_member(m, "packageId");
    const bj::string* m_version = text_member(m, "version");
    if (m_id == nullptr || *m_id != out.package_id || m_version == nullptr ||
        *m_version != out.version) {
      return fail("Work Pack manifest 与包版本不一致");
    }
    if (const bj::value* integrity = m.if_contains("integrity");
        integrity != nullptr && integrity->is_object()) {
      if (const bj::string* d = text_member(integrity->as_object(), "manifestDigest")) {
        out.manifest_digest = std::string(*d);
      }
    }
  }
  return out;
}

// The receipt the Hub package fetch wrote, checked for the signed-in account of this call.
struct HubReceiptCheck {
  std::string trust;
  std::optional<std::string> source_ref;
  std::optional<std::string> hub_release_id;
};
Result<HubReceiptCheck> verify_hub_install_receipt(std::string_view receipt_id,
                                                   const bj::value& package) {
  // The account settings are loaded anew for each check, so the receipt is judged against the
  // account as it is at this call. The workflow domain does the checking; this function passes on
  // the trust, source reference and release id it returns.
  const cloud_account::CloudAccountSettings s = cloud_account::load_cloud_account_with_migration();
  const domain::plugin_hub::HubAccount account{s.api_key, s.verified, s.device_id, s.cloud_base_url,
                                               s.portal_base_url};
  NUVRA_TRY_LET(domain::workflow::HubReceiptCheck check,
                domain::workflow::verify_hub_install_receipt(account, receipt_id, package));
  return HubReceiptCheck{check.trust, check.source_ref, check.release_id};
}

// The unarchived work pack instances bound to this version. No store creates the package
// bindings yet: an absent table means no instance.
Result<std::int64_t> count_instances_using(std::string_view package_id, std::string_view version) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  {
    // The query below joins both tables, and preparing it would fail if either were absent. The
    // probe therefore counts the two names in the schema table, and any count below 2 answers zero
    // instances.
    auto probe = c.prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('work_pack_instance_packages', 'work_pack_instances')");
    if (!probe) return fail("Failed to prepare Work Pack package usage: {}", probe.error());
    auto row = probe->step();
    if (!row) return fail("Failed to query Work Pack package usage: {}", row.error());
    if (*row != storage::StepResult::kRow || probe->column_int64(0) < 2) return 0;
  }
  // An instance counts only if its binding matches both package and version and its archived_at is
  // null. Bindings to another version of the same package do not count.
  auto prepared = c.prepare(
      "SELECT p.instance_id FROM work_pack_instance_packages p JOIN work_pack_instances i ON "
      "i.id = p.instance_id WHERE p.package_id = ?1 AND p.package_version = ?2 AND "
      "i.archived_at IS NULL ORDER BY p.instance_id");
  if (!prepared) return fail("Failed to prepare Work Pack package usage: {}", prepared.error());
  NUVRA_TRY(prepared->bind_text(1, package_id));
  NUVRA_TRY(prepared->bind_text(2, version));
  std::int64_t count = 0;
  // Only kDone ends the count normally. A failed step returns an error instead of a partial count,
  // which could let an uninstall through while instances still use the version.
  while (true) {
    auto row = prepared->step();
    if (!row) return fail("Failed to query Work Pack package usage: {}", row.error());
    if (*row == storage::StepResult::kDone) break;
    ++count;
  }
  return count;
}

// Matches both id and version exactly, so callers pass the trimmed forms. The pointer refers into
// file.records: changes through it alter the file to be written, and adding a record may leave it
// dangling.
WorkPackPackageRegistryRecord* find_record(WorkPackPackageRegistryFile& file,
                                           std::string_view package_id, std::string_view version) {
  for (auto& r : file.records) {
    if (r.package_id == package_id && r.version == version) return &r;
  }
  return nullptr;
}

}  // namespace

// The root is wherever the registry file lies, so package files and the registry always share one
// directory tree.
fs::path work_pack_root() { return registry_path().parent_path(); }

// The trimmed result becomes a directory name, so separators and the names "." and ".." must never
// pass. The length is measured after trimming: 160 bytes pass and 161 do not.
Result<std::string> validate_package_path_segment(std::string_view text, std::string_view label) {
  const std::string_view t = trim(text);
  bool good = !t.empty() && t.size() <= 160 && t != "." && t != "..";
  // Works byte by byte, so each byte of a non-ASCII UTF-8 character falls outside the ranges and
  // refuses the whole text. Dots are allowed inside a name, as in "demo-pack_1.0".
  for (char ch : t) {
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    good = good && allowed;
  }
  if (!good) return fail("{} 包含不安全字符", label);
  return std::string(t);
}

// Takes no lock itself. A caller that means to write the result back must hold the registry lock
// from before this read, or another writer's record could be lost.
Result<WorkPackPackageRegistryFile> read_work_pack_registry() {
  auto text = storage::read_file_if_exists(registry_path());
  if (!text) return fail("读取 Work Pack 注册表失败: {}", text.error());
  // Only an absent file reads as an empty registry. An unreadable or malformed one is an error, so
  // an install cannot mistake it for empty and replace its records.
  if (!*text) return WorkPackPackageRegistryFile{};
  auto parsed = from_json_text<WorkPackPackageRegistryFile>(**text);
  if (!parsed) return fail("解析 Work Pack 注册表失败: {}", parsed.error());
  return std::move(*parsed);
}

Status write_work_pack_file_atomically(const fs::path& target, std::string_view bytes) {
  // A unique temporary name: two writers never share one half-written file.
  storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
  // The step argument reports how far the write got. A failure at the commit gets its own message;
  // a failure at an earlier step is reported as a temporary file error.
  if (Status s = storage::write_file_atomic_stepwise(target, bytes, step); !s) {
    if (step == storage::AtomicWriteStep::kCommit) {
      return fail("提交 Work Pack 注册表失败: {}", s.error());
    }
    return fail("写入 Work Pack 临时文件失败: {}", s.error());
  }
  return ok();
}

// Replaces the whole registry, so the caller must pass the full set of records, read under the
// same lock. The directory is created first because the very first install finds none.
Status write_work_pack_registry(const WorkPackPackageRegistryFile& file) {
  std::error_code ec;
  fs::create_directories(work_pack_root(), ec);
  if (ec) return fail("创建 Work Pack 注册表目录失败: {}", ec.message());
  return write_work_pack_file_atomically(registry_path(), to_json_text(file, json::Style::kPretty));
}

// The digest is taken over the value written out again, not over the bytes received. Two files
// that differ only in spacing or key order therefore have the same digest, while any change of a
// value gives another one.
Result<std::string> work_pack_package_digest(const bj::value& package) {
  return "sha256:" + sha256_hex_of_bytes(json::write(package, json::Style::kCompact));
}

// The lock lasts as long as the returned object, so callers keep it in a local variable until they
// return. It is taken on a separate file beside the registry because each write puts a new file in
// the registry's place, and a lock on the old one would no longer keep others out.
Result<storage::FileLock> lock_work_pack_registry() {
  auto lock = storage::wait_lock_file(storage::lock_path_beside(registry_path()));
  if (!lock) return fail("Work Pack 注册表写锁异常");
  return std::move(*lock);
}

// Reads without the lock, which works because writers replace the file as a whole. Uninstalled
// records are listed too; their status tells them apart.
Result<std::vector<WorkPackPackageRegistryRecord>> list_work_packs() {
  NUVRA_TRY_LET(WorkPackPackageRegistryFile file, read_work_pack_registry());
  // Versions are compared by number, so "1.9.0" comes before "1.10.0", where plain text order
  // would reverse them. Versions that compare equal keep their order from the registry file.
  std::stable_sort(
      file.records.begin(), file.records.end(),
      [](const WorkPackPackageRegistryRecord& a, const WorkPackPackageRegistryRecord& b) {
        if (a.package_id != b.package_id) return a.package_id < b.package_id;
        return compare_version_text(a.version, b.version) < 0;
      });
  return std::move(file.records);
}

// The record must exist, but its status is not looked at, so the package of an uninstalled version
// can still be read.
Result<bj::value> get_work_pack(std::string_view package_id, std::string_view version) {
  NUVRA_TRY_LET(std::string id, validate_package_path_segment(package_id, "packageId"));
  NUVRA_TRY_LET(std::string ver, validate_package_path_segment(version, "version"));
  NUVRA_TRY_LET(WorkPackPackageRegistryFile file, read_work_pack_registry());
  const WorkPackPackageRegistryRecord* record = find_record(file, id, ver);
  if (record == nullptr) return fail("找不到已安装的 Work Pack 版本");
  // The stored path is the registry's own; it is rebuilt from the checked segments so a
  // hand-edited registry cannot point the read outside the work pack root.
  auto text = storage::read_file_if_exists(work_pack_root() / package_path_text(id, ver));
  if (!text) return fail("读取已安装 Work Pack 失败: {}", text.error());
  // A record whose package file is gone is an error here, unlike an absent registry, which simply
  // means that nothing is installed.
  if (!*text) return fail("读取已安装 Work Pack 失败: {}", "No such file or directory");
  auto parsed = json::parse(**text);
  if (!parsed) return fail("解析已安装 Work Pack 失败: {}", parsed.error());
  return std::move(*parsed);
}

// Installs in two phases. The package, its source and any Hub receipt are checked first without
// the lock, so bad input is refused before anything is written and other writers do not wait on
// the receipt check. Then, under the lock, the version is either matched to its record or stored
// as a new one, package file first and registry last.
Result<WorkPackInstallResult> install_work_pack(const WorkPackPackageInstallInput& input) {
  NUVRA_TRY_LET(PackageIdentity identity, read_package_identity(input.package));
  NUVRA_TRY_LET(std::string digest, work_pack_package_digest(input.package));
  // Source names are compared exactly, so "LOCAL_JSON" is refused. An absent source means
  // "local_json".
  const std::string source = input.source.value_or("local_json");
  std::string trust(kLocalTrust);
  std::optional<std::string> source_ref = non_empty_trimmed(input.source_ref);
  std::optional<std::string> hub_release_id;
  if (source == "cloud") {
    const std::optional<std::string> receipt = non_empty_trimmed(input.hub_receipt_id);
    if (!receipt) return fail("云端 Work Pack 必须使用 Hub fetch receipt 安装");
    NUVRA_TRY_LET(HubReceiptCheck check, verify_hub_install_receipt(*receipt, input.package));
    trust = check.trust;
    // For a cloud install the receipt decides where the package came from; the source reference
    // given by the caller is replaced, even when the receipt has none.
    source_ref = non_empty_trimmed(check.source_ref);
    hub_release_id = check.hub_release_id;
  } else if (source != "local_json" && source != "local_zip" && source != "deep_link") {
    return fail("不支持的 Work Pack 来源");
  }

  // Held until the function returns, so the read, the comparison and the write below act as one
  // step for the other writers that take this lock.
  NUVRA_TRY_LET(storage::FileLock lock, lock_work_pack_registry());
  NUVRA_TRY_LET(WorkPackPackageRegistryFile file, read_work_pack_registry());
  // A known version has three outcomes. Another digest is refused, whatever the status, so
  // uninstalling does not free a version for new content. The same digest on an installed record
  // answers idempotent without writing. The same digest on an uninstalled record makes it
  // installed again with a new installed_at.
  if (WorkPackPackageRegistryRecord* existing =
          find_record(file, identity.package_id, identity.version)) {
    if (existing->digest != digest) return fail("同一 Work Pack 版本已安装，版本不可覆盖");
    if (existing->status != "uninstalled") {
      return WorkPackInstallResult{*existing, false, true};
    }
    existing->status = "installed";
    existing->installed_at = format_rfc3339(now());
    WorkPackInstallResult result{*existing, true, false};
    NUVRA_TRY(write_work_pack_registry(file));
    return result;
  }

  const std::string relative = package_path_text(identity.package_id, identity.version);
  const fs::path package_file = work_pack_root() / relative;
  NUVRA_TRY_LET(const fs::path package_dir,
                domain::chat_store::require_work_pack_path_parent(package_file));
  std::error_code ec;
  fs::create_directories(package_dir, ec);
  if (ec) return fail("创建 Work Pack 包目录失败: {}", ec.message());
  // Stored in the pretty form although the digest uses the compact one; the two agree because a
  // digest is always computed from the parsed value.
  const std::string text = json::write(input.package, json::Style::kPretty);
  auto present = storage::read_file_if_exists(package_file);
  if (!present) return fail("读取已有 Work Pack 失败: {}", present.error());
  // With no record in the registry, a file at this path is kept only if its value has the digest
  // of the new package. Different or unparsable content is refused and left untouched.
  if (*present) {
    // Left by an install whose registry write failed, or put there from outside.
    auto parsed = json::parse(**present);
    if (!parsed) return fail("解析已有 Work Pack 失败: {}", parsed.error());
    NUVRA_TRY_LET(std::string found, work_pack_package_digest(*parsed));
    if (found != digest) return fail("同一 Work Pack 版本已存在不同内容，拒绝覆盖");
  } else {
    // The package file must be complete before the registry names it. In the other order, a stop
    // between the two writes would leave a record without its package.
    NUVRA_TRY(write_work_pack_file_atomically(package_file, text));
  }

  // One clock reading serves both installed_at and updated_at, so they are equal in a new record.
  const std::string installed_at = format_rfc3339(now());
  WorkPackPackageRegistryRecord record;
  record.package_id = identity.package_id;
  record.version = identity.version;
  record.title = identity.title;
  record.publisher = identity.publisher;
  record.digest = digest;
  record.manifest_digest = identity.manifest_digest;
  record.source = source;
  record.source_ref = source_ref;
  record.trust = trust;
  record.status = "installed";
  record.installed_at = installed_at;
  record.package_path = relative;
  record.updated_at = installed_at;
  record.hub_release_id = hub_release_id;
  file.schema_version = 1;
  file.records.push_back(record);
  // If this write fails, the package file stays behind without a record. Repeating the install
  // with the same content finds it, accepts it by its digest and adds the record.
  NUVRA_TRY(write_work_pack_registry(file));
  return WorkPackInstallResult{std::move(record), true, false};
}

// Only marks the record. The package file and the digest stay, so the version can still be read,
// and it can be installed again only with the same content.
Result<WorkPackPackageRegistryRecord> uninstall_work_pack(std::string_view package_id,
                                                          std::string_view version, bool force) {
  NUVRA_TRY_LET(std::string id, validate_package_path_segment(package_id, "packageId"));
  NUVRA_TRY_LET(std::string ver, validate_package_path_segment(version, "version"));
  // With force the usage count is skipped altogether, so the database is not opened and its errors
  // cannot stop the uninstall.
  if (!force) {
    NUVRA_TRY_LET(std::int64_t in_use, count_instances_using(id, ver));
    if (in_use > 0) {
      return fail("work_pack_package_in_use: {} 个工作包实例仍在使用这个版本，请先归档或升级它们",
                  in_use);
    }
  }
  NUVRA_TRY_LET(storage::FileLock lock, lock_work_pack_registry());
  NUVRA_TRY_LET(WorkPackPackageRegistryFile file, read_work_pack_registry());
  WorkPackPackageRegistryRecord* record = find_record(file, id, ver);
  if (record == nullptr) return fail("找不到要卸载的 Work Pack 版本");
  record->status = "uninstalled";
  // The answer is copied from the record after the change, so it carries the new status.
  WorkPackPackageRegistryRecord out = *record;
  NUVRA_TRY(write_work_pack_registry(file));
  return out;
}

// Registration stops at the first command that fails to register and returns that error. The
// instance commands are added last, as part of the same family.
Status register_work_pack_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(table, "work_pack_registry_list",
                                         "work_pack_registry_list",
                                         [] { return list_work_packs(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "work_pack_registry_get", "work_pack_registry_get",
      [](std::string package_id, std::string version) {
        return get_work_pack(package_id, version);
      },
      json_arg<std::string>("packageId"), json_arg<std::string>("version")));
  // The package argument goes through a helper of its own because its digest depends on how each
  // value is written out again, numbers included.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "work_pack_registry_install", "work_pack_registry_install",
      [](WorkPackPackageInstallInput input) { return install_work_pack(input); },
      invoke::record_arg_keeping_integer_kind("input", "package",
                                              &WorkPackPackageInstallInput::package)));
  // An absent force counts as false, so the usage check applies unless the caller turns it off.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "work_pack_registry_uninstall", "work_pack_registry_uninstall",
      [](std::string package_id, std::string version, std::optional<bool> force) {
        return uninstall_work_pack(package_id, version, force.value_or(false));
      },
      json_arg<std::string>("packageId"), json_arg<std::string>("version"),
      json_arg<std::optional<bool>>("force")));
  return register_work_pack_instance_commands(table);
}

invoke::CommandFamily work_pack_command_family() {
  return invoke::CommandFamily{.name = "work_pack",
                               .register_commands = register_work_pack_commands};
}

}  // namespace nuvra::commands::work_pack
