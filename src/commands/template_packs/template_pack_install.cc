/*
 * Installs one template pack in one locale and records how the attempt went. install_template_pack
 * finds the release in the cached registry, saves an "installing" record, runs install_files and
 * then saves "installed" or "failed". The files pass from an archive in the downloads folder to a
 * staging folder, then to a prepared folder beside the target, and last to the target itself.
 * Checksum and manifest are checked before the installed folder is touched, and the pointer to the
 * version is written last. That order must hold, so that an early failure leaves the previous
 * installation in place.
 */
#include "commands/template_packs/template_pack_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/toolchain/node_runtime.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/folder_copy.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::template_packs {

namespace fs = std::filesystem;
namespace http = utils::http_client;
namespace oauth = domain::connectors::oauth;
using domain::company::OpcTemplatePackManifest;
using State = OpcTemplatePackInstallationStatus;

namespace {

constexpr std::string_view kLog = "nuvra::commands::opc_templates";

// The error_code overload makes a missing or unreadable path count as false instead of throwing;
// is_file works the same way.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Registry names that become folder and file names: one plain segment each.
bool is_plain_name(std::string_view name) {
  // The names are joined into paths below the pack root, so a separator or ".." would lead out of
  // it. "1.2.0" passes, while "a/b", "C:x" and ".." are refused. install_template_pack applies
  // this before it builds a path or saves a record.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status fetch_archive(const OpcTemplatePackLocaleRelease& release, const fs::path& archive) {
  std::error_code ec;
  const fs::path local(release.url);
  // A url that names an existing local path is copied instead of downloaded. An empty url is not
  // tried as a path, and an error from exists() counts as "not there", so both go on to the HTTP
  // request.
  if (!release.url.empty() && fs::exists(local, ec)) {
    fs::copy_file(local, archive, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("复制模板包归档失败({}): {}", release.url, ec.message()));
    return ok();
  }
  auto client = oauth::OAuthHttpClient::build(oauth::kMarketClientTexts);
  if (!client) return fail(client.error());
  http::HttpRequest request = client->request("GET", std::string(trim(release.url)));
  request.user_agent = std::string(oauth::kUserAgent);
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(20);
  http::HttpReply reply = http::fetch(request);
  // Failures are told apart in three steps. Status 0 with a failure means that no HTTP answer
  // came; next, a status outside 200 to 299 is reported as such; and a failure that remains beside
  // a good status means the body broke off. Only after all three is the body written, so a partial
  // download does not become the archive.
  if (reply.failure && reply.status == 0) {
    return fail(fmt::format("下载模板包失败: {}", reply.failure->message));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail(fmt::format("下载模板包失败: HTTP {}", http::http_status_text(reply.status)));
  }
  if (reply.failure) return fail(fmt::format("读取模板包响应内容失败: {}", reply.failure->message));
  return storage::write_file_atomic(archive, reply.body);
}

Status unpack(const fs::path& archive, const fs::path& extracted) {
  // The kind is chosen by file name alone, ignoring case, and the endings must match those that
  // template_pack_archive_file_name can produce. The last argument of the tar extractor is true
  // for the compressed endings and false for plain ".tar".
  const std::string name = ascii_lowercase(archive.filename().string());
  if (name.ends_with(".zip")) return domain::toolchain::extract_zip_archive(archive, extracted);
  if ((name.size() > 6 && name.ends_with(".tar.gz")) || name.ends_with(".tgz")) {
    return domain::toolchain::extract_tar_archive(archive, extracted, true);
  }
  if (name.ends_with(".tar")) return domain::toolchain::extract_tar_archive(archive, extracted, false);
  return fail(fmt::format("不支持的模板包归档: {}", archive.filename().string()));
}

// Moves the prepared directory onto `target` (already cleared by the caller), copying when a
// rename cannot cross devices.
Status move_path_with_fallback(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) return ok();
  // The rename's reason is kept for the warning, which is logged only once both the copy and the
  // removal of the source have succeeded. On success the source is gone either way.
  const std::string reason = ec.message();
  NUVRA_TRY(storage::copy_dir_recursive(source, target));
  std::error_code rm;
  fs::remove_all(source, rm);
  if (rm) return fail(fmt::format("清理临时目录失败({}): {}", source.string(), rm.message()));
  NUVRA_LOG_WARN(kLog, "[opc-template-packs] rename fallback: {} -> {}, reason: {}",
                 source.string(), target.string(), reason);
  return ok();
}

// Steps that run once the attempt is recorded; any failure is recorded as "failed".
Status install_files(const OpcTemplatePackRegistryEntry& entry,
                     const OpcTemplatePackLocaleRelease& release) {
  const fs::path packs_root = template_pack_root();
  const fs::path downloads = packs_root.parent_path() / "downloads";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return fail(fmt::format("创建模板包下载目录失败({}): {}", downloads.string(), ec.message()));
  // Pack, locale and version are all part of the name, so a new version gets its own file and does
  // not meet the archive of an older one.
  const fs::path archive =
      downloads /
      template_pack_archive_file_name(entry.id, release.locale, release.version, release.url);
  // An archive from an earlier attempt is used again when its checksum still fits, which saves the
  // download. After a fetch the check is repeated, and a mismatch stops the install before
  // unpacking. The mismatching file may stay: the next attempt fails this test and overwrites it.
  if (!is_file(archive) || !verify_template_pack_archive(archive, release.sha256)) {
    NUVRA_TRY(fetch_archive(release, archive));
    NUVRA_TRY(verify_template_pack_archive(archive, release.sha256));
  }

  const fs::path staging =
      fs::temp_directory_path(ec) /
      fmt::format("nuvra-template-pack-{}-{}", normalize_template_pack_locale(release.locale),
                  now_epoch_millis());
  std::error_code ignored;
  // A folder of the same name, possible only within the same millisecond, is cleared first. Its
  // error goes into a separate code, because the create call that follows decides whether the
  // folder can be used.
  fs::remove_all(staging, ignored);
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("创建模板包解压目录失败({}): {}", staging.string(), ec.message()));
  const fs::path extracted = staging / "extracted";
  fs::create_directories(extracted, ec);
  if (ec) {
    return fail(fmt::format("创建模板包解压目标失败({}): {}", extracted.string(), ec.message()));
  }
  NUVRA_TRY(unpack(archive, extracted));

  const fs::path root = resolve_template_pack_root(extracted);
  // A manifest that was built from the registry passes through the same check as one that came in
  // the archive, so both meet the same rules before anything is copied.
  NUVRA_TRY_LET(OpcTemplatePackManifest manifest, read_template_pack_manifest(root, entry, release));
  NUVRA_TRY(check_template_pack_manifest(root, manifest, entry.id, release));

  const fs::path target = packs_root / entry.id / release.locale / release.version;
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("创建模板包安装目录失败({}): {}", parent.string(), ec.message()));
  // The prepared folder lies in the target's own parent, so the final rename normally stays within
  // one file system. Copying straight from staging to the target would leave the target half
  // filled if the copy broke off.
  const fs::path prepared =
      parent / fmt::format(".tmp-{}-{}", release.version, now_epoch_millis());
  fs::remove_all(prepared, ignored);
  NUVRA_TRY(storage::copy_dir_recursive(root, prepared));
  // The manifest is written out again from the parsed struct. This gives a pack without a manifest
  // its file, and replaces a shipped one with the form that was checked.
  NUVRA_TRY(storage::write_file_atomic(prepared / "manifest.json",
                                       to_json_text(manifest, json::Style::kPretty)));
  // The old folder of this version goes only now, when its replacement is complete. An error in an
  // earlier step therefore leaves it as it was.
  if (fs::exists(target, ignored)) {
    fs::remove_all(target, ec);
    if (ec) return fail(fmt::format("替换旧模板包目录失败({}): {}", target.string(), ec.message()));
  }
  NUVRA_TRY(move_path_with_fallback(prepared, target));
  // The pointer is written after the move, so that it does not name a version whose files are not
  // yet in place.
  return write_template_pack_pointer(entry.id, release.locale, release.version);
}

}  // namespace

// macOS archives carry "__MACOSX" folders and "._" companion files. The folder name counts at any
// depth, the prefix only on the last component. Pass a path relative to the pack, since a
// "__MACOSX" folder above it would otherwise mark everything as junk.
bool is_template_pack_junk_path(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "__MACOSX") return true;
  }
  return path.filename().string().starts_with("._");
}

// Turns the manifest's templateRoot into an existing folder of the pack. Empty or blank text means
// ".", the pack root itself. Text rules are checked before the disk is asked, so a refused path is
// never looked up.
Result<fs::path> resolve_template_root(const fs::path& pack_root, std::string_view template_root) {
  std::string text(trim(template_root));
  if (text.empty()) text = ".";
  if (text == ".") {
    if (is_dir(pack_root)) return pack_root;
    return fail("模板根目录不存在: {}", pack_root.string());
  }
  const bool drive =
      text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  // Joining an absolute path with the / operator would discard pack_root, hence the refusal.
  // front() is valid because empty text has already become ".".
  if (drive || text.front() == '/' || text.front() == '\\') {
    return fail("templateRoot 不允许绝对路径: {}", template_root);
  }
  // Splits at both kinds of slash and compares whole segments. "a/../b" gives "a" and then "..",
  // and is refused; "a..b" is one segment and passes. After a trailing slash, start equals the
  // length, for which substr still yields an empty segment.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find_first_of("/\\", start);
    if (std::string_view(text).substr(start, end == std::string::npos ? end : end - start) ==
        "..") {
      return fail("templateRoot 不允许包含 .. : {}", template_root);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const fs::path candidate = pack_root / text;
  if (is_dir(candidate)) return candidate;
  // A pack that keeps its templates at the top level.
  if (text == "templates" && is_dir(pack_root)) {
    // The fallback needs at least one Markdown file below the pack root. A counting error is
    // treated like a count of 0 and ends in the "does not exist" failure.
    auto count = count_markdown_templates(pack_root);
    if (count && *count > 0) return pack_root;
  }
  return fail("模板根目录不存在: {}", candidate.string());
}

// Only the ending of the url is looked at, ignoring case; anything unknown gets ".zip" and is
// later unpacked as such. For pack "basic", locale "en", version "1.2.0" and a url ending in
// "Pack.TGZ" the name is "basic-en-1.2.0.tgz".
std::string template_pack_archive_file_name(std::string_view pack_id, std::string_view locale,
                                            std::string_view version, std::string_view url) {
  const std::string address = ascii_lowercase(url);
  std::string_view ext = ".zip";
  if (address.size() > 6 && address.ends_with(".tar.gz")) {
    ext = ".tar.gz";
  } else if (address.ends_with(".tgz")) {
    ext = ".tgz";
  } else if (address.ends_with(".tar")) {
    ext = ".tar";
  }
  return fmt::format("{}-{}-{}{}", pack_id, locale, version, ext);
}

Status verify_template_pack_archive(const fs::path& archive, std::string_view expected) {
  // The expected hash is trimmed and lowercased before the comparison, so stray spaces or capitals
  // in the registry do not matter. When it is empty there is nothing to compare, and the result is
  // ok without reading the file.
  const std::string want = ascii_lowercase(trim(expected));
  if (want.empty()) return ok();
  auto actual = sha256_hex_of_file(archive.string());
  if (!actual) return fail(fmt::format("读取归档失败: {}", actual.error().text()));
  if (*actual != want) return fail(fmt::format("归档校验失败: 期望 {}, 实际 {}", want, *actual));
  return ok();
}

// Many archives wrap their content in one folder, which this steps into. Junk folders are not
// counted: "basic" beside "__MACOSX" gives "basic", while "templates" beside "assets" gives the
// extracted folder itself, as does an archive without folders.
fs::path resolve_template_pack_root(const fs::path& extracted) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type;
    if (it->is_directory(type) && !is_template_pack_junk_path(it->path().lexically_relative(extracted))) {
      folders.push_back(it->path());
    }
  }
  return folders.size() == 1 ? folders.front() : extracted;
}

Result<std::uint32_t> count_markdown_templates(const fs::path& folder) {
  std::uint64_t count = 0;
  // Folders wait in a list instead of being visited by recursion, so deep nesting does not use up
  // the call stack. The order of visits has no effect on the count.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = pending.back();
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return fail(fmt::format("读取模板目录失败({}): {}", current.string(), ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // A skipped junk folder is not queued, so everything below it is left out too.
      if (is_template_pack_junk_path(it->path().lexically_relative(folder))) continue;
      std::error_code type;
      if (it->is_directory(type)) {
        pending.push_back(it->path());
      } else if (ascii_lowercase(it->path().extension().string()) == ".md") {
        ++count;
      }
    }
    // On an error increment() turns the iterator into the end iterator, which would look like a
    // finished folder. This check tells the two apart, so an incomplete count is not returned.
    if (ec) return fail(fmt::format("读取模板目录项失败({}): {}", current.string(), ec.message()));
  }
  // A count beyond the 32-bit range is held at its maximum instead of wrapping to a small number.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

Result<OpcTemplatePackManifest> read_template_pack_manifest(
    const fs::path& root, const OpcTemplatePackRegistryEntry& entry,
    const OpcTemplatePackLocaleRelease& release) {
  const fs::path path = root / "manifest.json";
  // A manifest that is present must be readable and valid; a broken one fails the install and is
  // not replaced by a built one. Only a pack without the file gets a manifest made from the
  // registry data.
  if (is_file(path)) {
    auto text = storage::read_file_if_exists(path);
    // The read gives a result holding an optional, so there are two ways to fail: a read error, or
    // a file that vanished after the is_file test, reported as "not found".
    if (!text || !*text) {
      return fail(fmt::format("读取模板包 manifest 失败({}): {}", path.string(),
                              text ? "not found" : text.error().text()));
    }
    auto manifest = from_json_text<OpcTemplatePackManifest>(**text);
    if (!manifest) {
      return fail(
          fmt::format("解析模板包 manifest 失败({}): {}", path.string(), manifest.error().text()));
    }
    return std::move(*manifest);
  }
  OpcTemplatePackManifest built;
  built.schema_version = 1;
  built.pack_id = entry.id;
  built.locale = release.locale;
  built.version = release.version;
  built.title = entry.title;
  built.summary = entry.summary;
  built.default_locale = entry.default_locale;
  // Prefers a "templates" folder and otherwise takes the pack root, so the resolve call below is
  // given a folder that was just seen or the root itself.
  built.template_root = is_dir(root / "templates") ? "templates" : ".";
  built.template_format = "markdown-directory";
  NUVRA_TRY_LET(fs::path templates, resolve_template_root(root, built.template_root));
  NUVRA_TRY_ASSIGN(built.template_count, count_markdown_templates(templates));
  if (is_file(root / "README.md")) built.readme_path = "README.md";
  return built;
}

Status check_template_pack_manifest(const fs::path& root, const OpcTemplatePackManifest& manifest,
                                    std::string_view pack_id,
                                    const OpcTemplatePackLocaleRelease& release) {
  if (manifest.schema_version != 1) {
    return fail(fmt::format("模板包 manifest schemaVersion 不受支持: {}", manifest.schema_version));
  }
  if (manifest.pack_id != pack_id) {
    return fail(fmt::format("模板包 manifest.packId 与 registry 不一致: {} != {}",
                            manifest.pack_id, pack_id));
  }
  // Locales are compared in normalized form, so two spellings that normalize alike are accepted.
  // Pack id and version must match exactly.
  if (normalize_template_pack_locale(manifest.locale) !=
      normalize_template_pack_locale(release.locale)) {
    return fail(fmt::format("模板包 manifest.locale 与 registry 不一致: {} != {}",
                            manifest.locale, release.locale));
  }
  if (manifest.version != release.version) {
    return fail(fmt::format("模板包 manifest.version 与 registry 不一致: {} != {}",
                            manifest.version, release.version));
  }
  if (trim(manifest.template_format) != "markdown-directory") {
    return fail(fmt::format("模板包 templateFormat 不受支持: {}", manifest.template_format));
  }
  // Called only for its checks, and the resulting path is dropped: an absolute, ".." or missing
  // template root fails here, before the copy.
  NUVRA_TRY(resolve_template_root(root, manifest.template_root));
  return ok();
}

Result<OpcTemplatePackOperationResult> install_template_pack(std::string_view pack_id,
                                                             std::string_view locale) {
  // The read-only guard comes before everything else, so a refused install neither saves a record
  // nor creates a folder.
  NUVRA_TRY(storage::guard_read_only_write("opc.template_pack.install"));
  NUVRA_TRY_LET(OpcTemplatePackRegistryView view, load_template_pack_registry_view());
  // The install works from the cached registry and does not refresh it itself; without a cache the
  // user is told to refresh first.
  if (!view.registry) return fail("官方模板 registry 还没有缓存，请先刷新");
  // Entry and release are pointers looked up in the registry held by `view`, so `view` must stay
  // alive for as long as they are used.
  NUVRA_TRY_LET(const OpcTemplatePackRegistryEntry* entry,
                find_template_pack_registry_entry(*view.registry, pack_id));
  NUVRA_TRY_LET(const OpcTemplatePackLocaleRelease* release,
                find_template_pack_locale_release(*entry, locale));
  if (!is_plain_name(entry->id) || !is_plain_name(release->locale) ||
      !is_plain_name(release->version)) {
    return fail(fmt::format("模板包 registry 名称无效: {} / {} / {}", entry->id, release->locale,
                            release->version));
  }

  NUVRA_TRY_LET(OpcTemplatePackInstallation before,
                find_listed_template_pack_installation(pack_id, locale));
  // The attempt carries over what was installed before, so that a failed update does not hide the
  // working version. With 1.0 installed and 1.1 failing, the record shows installed version 1.0,
  // latest version 1.1 and the state failed.
  OpcTemplatePackInstallation attempt;
  attempt.pack_id = std::string(pack_id);
  attempt.locale = std::string(locale);
  attempt.installed_version = before.installed_version;
  attempt.installed_at = before.installed_at;
  attempt.current = before.current;
  attempt.latest_version = release->version;
  attempt.state = State::kInstalling;
  // Saved before any file work, so the attempt is on record while it runs. If this save fails, the
  // install does not start.
  NUVRA_TRY(save_template_pack_installation(attempt));

  if (Status installed = install_files(*entry, *release); !installed) {
    // The result of saving the failed state is dropped on purpose: the caller should get the error
    // that stopped the install, not one from the bookkeeping.
    attempt.state = State::kFailed;
    attempt.last_error = installed.error().text();
    (void)save_template_pack_installation(attempt);
    return fail(installed.error().text());
  }

  OpcTemplatePackInstallation done = attempt;
  done.installed_version = release->version;
  done.installed_at = format_rfc3339(now());
  done.current = true;
  done.state = State::kInstalled;
  NUVRA_TRY(save_template_pack_installation(done));

  OpcTemplatePackOperationResult out;
  out.pack_id = std::string(pack_id);
  out.locale = std::string(locale);
  out.installed_version = release->version;
  // Taken from `before`, because `done` already holds the new version. Installing the same version
  // again reports it as both installed and replaced.
  out.replaced_version = before.installed_version;
  out.state = State::kInstalled;
  out.message = fmt::format("已安装官方模板包 {} / {}", entry->title, release->label);
  return out;
}

// Both arguments are strings, so the compiler would not notice a swap: "packId" and "locale" must
// stay in the order of the handler's parameters.
Status register_template_pack_install_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "opc_template_pack_install", "opc_template_pack_install",
      [](std::string pack_id, std::string locale) { return install_template_pack(pack_id, locale); },
      invoke::json_arg<std::string>("packId"), invoke::json_arg<std::string>("locale"));
}

}  // namespace nuvra::commands::template_packs
