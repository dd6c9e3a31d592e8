// Template sources are tried in a fixed order. A failed mirror or archive only moves on to the
// next source; a shipped or local folder that fails to install, and a failed clone, end the
// install, since no other source would hold different files.
#include "commands/skills/blocking_commands/template_install.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "commands/skills/blocking_commands/git_installs.h"
#include "domain/install_settings/install_settings.h"
#include "commands/skills/builtin_sync.h"
#include "commands/skills/folder_install.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_events.h"
#include "commands/skills/skills_registry.h"
#include "runtime_payload/extract.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http_client;

// Turns a template into an installed skill by working through its possible sources until one gives
// a folder that installs. Archives are downloaded or copied into a temporary folder, checked
// against the checksum, unpacked and narrowed to their root before they join the same folder
// install that shipped and local sources use. A git clone is the last resort. Whatever the source,
// the entry then takes the template's category and tags and is stored in the registry, with
// progress events sent along the way.
constexpr std::string_view kLogTarget = "nuvra::commands::skills";
// 512 shifted left by 20 is 536870912 bytes; an archive of exactly that size still passes.
constexpr std::uint64_t kTemplateArchiveLimit = std::uint64_t{512} << 20;

// Errors are dropped on purpose: a folder that is already gone is fine, and a failed cleanup must
// not replace the result being reported.
void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Status extract(const fs::path& archive, const fs::path& to, std::string_view kind) {
  // The unpacker reads gzip when the stream is compressed and plain tar otherwise.
  const std::string_view format = kind == "zip" ? "zip" : "tar.gz";
  // "tar" is unpacked under the format "tar.gz", yet its error still says tar, because the text
  // follows the kind and not the format.
  if (Status done = runtime_payload::extract_runtime_payload_archive(archive, format, to); !done) {
    const std::string_view what = kind == "zip"   ? "解压 ZIP 失败: "
                                  : kind == "tar" ? "解压 tar 失败: "
                                                  : "解压 tar.gz 失败: ";
    return fail("{}{}", what, done.error().text());
  }
  return ok();
}

// The body goes straight to the file, so an archive is never held in memory; one larger than
// the cap is refused rather than filling the disk.
Status stream_download(http::HttpRequest request, const fs::path& file, const fs::path& temporary) {
  http::HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    return fail("归档下载失败：{}", started.error().message);
  }
  // Tested before the file is opened, so the body of an error page is not saved as an archive.
  if (exchange.status() < 200 || exchange.status() > 299) {
    remove_quietly(temporary);
    return fail("归档下载失败：HTTP {}", http::http_status_text(exchange.status()));
  }
  std::ofstream written(file, std::ios::binary | std::ios::trunc);
  if (!written) return fail("归档下载失败：写入模板归档失败: {}", std::strerror(errno));
  std::uint64_t total = 0;
  for (;;) {
    auto piece = exchange.read_some();
    if (!piece) return fail("归档下载失败：读取模板归档内容失败: {}", piece.error().message);
    // A read has three outcomes: an error, an empty optional at the end of the body, or a piece of
    // data. The error has to be tested first, since only a successful read can be looked into.
    if (!*piece) break;
    total += (*piece)->size();
    // Counted before the write, so the piece that crosses the cap does not reach the file.
    if (total > kTemplateArchiveLimit) {
      return fail("归档下载失败：读取模板归档内容失败: 归档超过 {} 字节", kTemplateArchiveLimit);
    }
    written.write((*piece)->data(), static_cast<std::streamsize>((*piece)->size()));
    if (!written) return fail("归档下载失败：写入模板归档失败: {}", std::strerror(errno));
  }
  // Closing flushes what the stream still buffers, so a full disk may show only here; the state is
  // checked again before success is reported.
  written.close();
  if (!written) return fail("归档下载失败：写入模板归档失败: {}", std::strerror(errno));
  return ok();
}

}  // namespace

// Builds a GET request with the install proxy settings, read afresh on each call so that a changed
// setting applies to the next request. Callers add their own headers.
http::HttpRequest market_http_request(std::string url) {
  const domain::install_settings::InstallProxySettings proxy =
      domain::install_settings::load_install_proxy_settings();
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = std::chrono::seconds(15);
  request.timeout = std::chrono::seconds(120);
  if (proxy.proxy) request.http_proxy = proxy.proxy;
  // HTTPS uses its own proxy when one is set and otherwise the general one: with only the general
  // proxy set, both kinds of address go through it.
  request.https_proxy = proxy.https_proxy ? proxy.https_proxy : proxy.proxy;
  if (proxy.no_proxy) request.no_proxy = proxy.no_proxy;
  if (proxy.strict_ssl == false) request.verify_peer = false;
  return request;
}

// Outer slashes are dropped, so "/skills/demo/" is looked up as "skills/demo". The first base that
// resolves it wins, and the error quotes the path as it was given.
Result<fs::path> locate_builtin_template_dir(std::string_view relative) {
  std::string trimmed(relative);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  for (const fs::path& base : builtin_resource_fallback_bases()) {
    if (auto found = resolve_resource_subdir(base, trimmed)) return *found;
  }
  return fail("未找到内置模板目录: {}（CLI 环境）", relative);
}

Status verify_archive_checksum(const fs::path& archive, std::string_view expected) {
  const std::string want = ascii_lowercase(trim(expected));
  // A blank checksum means that none was given, and the archive is accepted without being read.
  if (want.empty()) return ok();
  auto digest = sha256_hex_of_file(archive.string());
  if (!digest) return fail("读取归档失败: {}", digest.error().text());
  const std::string& got = *digest;
  // Only the expected value is trimmed and lowercased; the computed digest is compared as it
  // comes.
  if (got != want) return fail("归档校验失败: 期望 {}, 实际 {}", want, got);
  return ok();
}

// Archives often wrap everything in one folder, such as "demo-main/", and that folder is then the
// root. Loose files beside it do not matter. With no folder or with several, the unpacked folder
// itself is the root: "skills" and "docs" side by side give the parent of both. An unreadable
// folder ends the walk without an error.
fs::path find_extracted_root(const fs::path& extracted) {
  std::optional<fs::path> only;
  std::size_t folders = 0;
  std::error_code ec;
  for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    ++folders;
    only = it->path();
  }
  return folders == 1 ? *only : extracted;
}

// On success the caller owns the temporary folder and must remove it, but only after it has
// finished with the root, which lies inside it.
Result<DownloadedTemplate> download_template_archive(std::string_view address,
                                                     const std::optional<std::string>& sha256) {
  const std::string url(trim(address));
  if (url.empty()) return fail("模板归档地址不能为空");
  DownloadedTemplate out;
  out.temporary =
      fs::temp_directory_path() / fmt::format("openclaw-skill-archive-{}", now_epoch_millis());
  std::error_code ec;
  fs::create_directories(out.temporary, ec);
  if (ec) return fail("创建归档临时目录失败: {}", ec.message());
  const fs::path file = out.temporary / "template-download";
  std::error_code local_ec;
  // An address that exists as a local path is copied instead of fetched. The copy gets the same
  // fixed name as a download, so the steps below need not know which it was.
  if (fs::exists(url, local_ec) && !local_ec) {
    fs::copy_file(url, file, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("复制本地归档失败: {}", ec.message());
  } else {
    http::HttpRequest request = market_http_request(url);
    request.headers = {{"User-Agent", "Nuvra/1.1"}};
    NUVRA_TRY(stream_download(std::move(request), file, out.temporary));
  }
  // Must come before unpacking, so that an archive with the wrong digest never reaches the
  // unpacker.
  if (sha256) NUVRA_TRY(verify_archive_checksum(file, *sha256));
  const fs::path extracted = out.temporary / "extracted";
  fs::create_directories(extracted, ec);
  if (ec) return fail("创建解压目录失败: {}", ec.message());
  // The type is read from the address, since the saved file has no extension. "/tar.gz/" in the
  // middle covers addresses that name the format as a path segment and end in a branch name. An
  // address such as "demo.zip?x=1" matches no ending and is left to the trials below.
  const std::string name = ascii_lowercase(url);
  Status unpacked = ok();
  if (name.ends_with(".zip")) {
    unpacked = extract(file, extracted, "zip");
  } else if (name.ends_with(".tar.gz") || name.ends_with(".tgz") ||
             name.find("/tar.gz/") != std::string::npos) {
    unpacked = extract(file, extracted, "tar.gz");
  } else if (name.ends_with(".tar")) {
    unpacked = extract(file, extracted, "tar");
  } else {
    for (std::string_view kind : {"zip", "tar.gz", "tar"}) {
      // Each trial starts with an empty folder, so files from a failed attempt cannot mix with the
      // next. If all three fail, the error kept is that of the last, tar.
      remove_quietly(extracted);
      fs::create_directories(extracted, ec);
      unpacked = extract(file, extracted, kind);
      if (unpacked) break;
    }
  }
  if (!unpacked) return std::unexpected(unpacked.error());
  out.root = find_extracted_root(extracted);
  return out;
}

// Sends progress for each stage but no "failed" event; a caller that wants one sends it from the
// returned error.
Result<SkillEntry> resolve_skill_template(invoke::AppHandle* app, const SkillTemplate& t,
                                          const std::optional<std::string>& requested_id) {
  const auto progress = [&](std::string_view stage, std::string_view status,
                            std::string_view message) {
    emit_template_install_progress(app, t.id, t.name, stage, status, message);
  };
  progress("resolve_template", "running", "正在解析模板来源");
  const std::string repo_url(trim(t.repo_url));
  const auto from_folder = [&](const fs::path& folder) {
    return install_skill_from_dir(folder, t.repo_subdir, t.repo_url, t.git_ref, requested_id);
  };
  // Empty means that no source has worked yet, and each later source is tried only in that case.
  // An error stored here returns at once, so past the last source it holds an entry.
  std::optional<Result<SkillEntry>> installed;
  bool had_builtin = false;
  const std::string relative(trim(t.builtin_relative_path.value_or("")));
  if (!relative.empty()) {
    had_builtin = true;
    auto folder = locate_builtin_template_dir(relative);
    // Not finding the shipped folder only moves on to the other sources, unlike a failed install
    // from a folder that was found.
    if (!folder) {
      NUVRA_LOG_WARN(kLogTarget,
                     "[Skills] 解析内置模板目录失败，继续尝试镜像/归档/Git: template={}, error={}",
                     t.id, folder.error().text());
      progress("fallback_archive", "fallback", "解析内置模板失败，尝试归档或 Git 安装");
    } else if (!is_folder(*folder)) {
      NUVRA_LOG_WARN(kLogTarget,
                     "[Skills] 内置模板目录不存在，继续尝试镜像/归档/Git: template={}, relative={}",
                     t.id, relative);
      progress("fallback_archive", "fallback", "内置模板不可用，尝试归档或 Git 安装");
    } else {
      progress("write_skill", "running", "正在写入内置技能文件");
      installed = from_folder(*folder);
      if (!*installed) return std::unexpected(installed->error());
    }
  }
  // The repository address may also be a path on this machine; a web address is not a folder and
  // falls through.
  if (!installed && !repo_url.empty() && is_folder(repo_url)) {
    progress("write_skill", "running", "正在从本地仓库写入技能文件");
    installed = from_folder(repo_url);
    if (!*installed) return std::unexpected(installed->error());
  }
  // Returns whether the archive gave an installed skill, and sets the shared result only then.
  // Mirrors and the main archive are held to the same checksum.
  const auto try_archive = [&](std::string_view address, bool mirror) -> bool {
    progress("download_archive", "running",
             fmt::format("{}{}", mirror ? "正在下载镜像归档: " : "正在下载归档: ", address));
    auto downloaded = download_template_archive(address, t.checksum_sha256);
    if (!downloaded) {
      if (mirror) {
        NUVRA_LOG_WARN(kLogTarget,
                       "[Skills] 模板镜像归档下载失败，继续尝试其它来源: template={}, mirror={}, "
                       "error={}",
                       t.id, address, downloaded.error().text());
      } else {
        NUVRA_LOG_WARN(kLogTarget,
                       "[Skills] 模板归档下载失败，回退 git clone: template={}, error={}", t.id,
                       downloaded.error().text());
      }
      return false;
    }
    progress("write_skill", "running",
             mirror ? "镜像归档已下载，正在写入技能文件" : "归档已下载，正在写入技能文件");
    auto entry = from_folder(downloaded->root);
    // Removed before the outcome is examined, so a failed install leaves no unpacked files behind
    // either.
    remove_quietly(downloaded->temporary);
    if (!entry) {
      if (mirror) {
        NUVRA_LOG_WARN(kLogTarget,
                       "[Skills] 模板镜像归档安装失败，继续尝试其它来源: template={}, mirror={}, "
                       "error={}",
                       t.id, address, entry.error().text());
      } else {
        NUVRA_LOG_WARN(kLogTarget,
                       "[Skills] 模板归档安装失败，回退 git clone: template={}, error={}", t.id,
                       entry.error().text());
      }
      return false;
    }
    installed = std::move(entry);
    return true;
  };
  if (!installed) {
    for (const std::string& mirror : t.mirror_archive_urls) {
      if (is_blank(mirror)) continue;
      if (try_archive(mirror, true)) break;
    }
  }
  if (!installed && t.archive_url && !is_blank(*t.archive_url)) {
    try_archive(trim(*t.archive_url), false);
  }
  if (!installed) {
    // The wording depends only on whether the template names a shipped folder; failed mirrors or
    // archives do not change it.
    const std::string_view clone_message =
        had_builtin ? "正在回退到 Git clone 安装" : "正在执行 Git clone 安装";
    NUVRA_LOG_INFO(kLogTarget, "[Skills] {}", clone_message);
    progress("git_clone", "running", clone_message);
    auto cloned = run_blocking_wait("skill_template_git_fallback", [&] {
      return install_skill_from_git_repo(t.repo_url, t.repo_subdir, t.git_ref, requested_id);
    });
    if (!cloned) return std::unexpected(cloned.error());
    installed = std::move(cloned);
  }
  SkillEntry entry = std::move(**installed);
  // Set before the entry is stored, so the template's category and tags replace those from the
  // skill folder in the registry too.
  entry.category = t.category;
  entry.tags = t.tags;
  progress("sync_openclaw", "running", "正在同步技能到 OpenClaw");
  // A failure here returns early, so "completed" is sent only once the registry holds the skill.
  // The name reported and the entry returned are the stored ones.
  NUVRA_TRY_LET(SkillEntry stored, upsert_registry_skill(entry));
  NUVRA_LOG_INFO(kLogTarget, "[Skills] 模板安装完成：{}", stored.name);
  progress("completed", "success", "模板安装完成：" + stored.name);
  return stored;
}

}  // namespace nuvra::commands::skills::blocking_commands
