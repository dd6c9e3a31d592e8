#include "domain/toolchain/node_runtime.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/file_system.h"
#include "runtime_payload/extract.h"
#include "runtime_payload/paths.h"
#include "storage/file_lock.h"
#include "storage/folder_copy.h"
#include "tool_launch/tool_runners.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

namespace fs = std::filesystem;
namespace rp = runtime_payload;
using openclaw_install::InstallResult;

namespace {

std::optional<std::string> version_of(const fs::path& node, std::vector<std::string> args) {
  auto out = tool_launch::run_tool_capture_output(node.string(), args);
  if (!out) return std::nullopt;
  return std::string(trim(*out));
}

bool holds_runtime(const fs::path& dir) {
  return rp::path_exists(dir / "node.exe") &&
         rp::path_exists(dir / "node_modules/npm/bin/npm-cli.js");
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Staging folders of imports cut short are named after the runtime folder; the lock makes
// sure none of them belongs to a running import.
void remove_stale_staging(const fs::path& target) {
  std::error_code ec;
  const std::string prefix = target.filename().string() + ".import-";
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) remove_quietly(it->path());
  }
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Safe: relative, no "..", no drive prefix.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.starts_with('\\')) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  const fs::path path{std::string(name)};
  for (const fs::path& part : path) {
    if (part == ".." || part.string().find('\\') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> detect_runtime_npm_version() {
  const fs::path node = rp::bundled_node_executable();
  const fs::path npm = rp::bundled_npm_cli();
  if (!rp::path_exists(node) || !rp::path_exists(npm)) return std::nullopt;
  return version_of(node, {npm.string(), "--version"});
}

EmbeddedNodeRuntimeStatus embedded_node_runtime_status() {
  EmbeddedNodeRuntimeStatus status;
  const fs::path node = rp::bundled_node_executable();
  const fs::path npm = rp::bundled_npm_cli();
  status.node_path = node.string();
  status.npm_cli_path = npm.string();
  if (rp::path_exists(node)) status.node_version = version_of(node, {"--version"});
  if (rp::path_exists(node) && rp::path_exists(npm)) {
    status.npm_version = detect_runtime_npm_version();
    status.installed = true;
  }
  return status;
}

std::optional<fs::path> find_node_runtime_root(const fs::path& dir) {
  if (holds_runtime(dir)) return dir;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    if (auto found = find_node_runtime_root(it->path())) return found;
  }
  return std::nullopt;
}

Result<InstallResult> import_node_runtime_from_dir(const fs::path& source) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    return InstallResult{
        .success = false, .message = "导入失败：源目录不存在", .error = source.string()};
  }
  const auto root = find_node_runtime_root(source);
  if (!root) return fail("导入失败：未在目录中找到有效的 Node Runtime（node + npm-cli.js）");

  const fs::path target = rp::node_runtime_dir();
  fs::create_directories(target.parent_path(), ec);
  NUVRA_TRY_LET(auto lock_path, storage::lock_path_in_locks_dir("node-runtime-import.lock"));
  NUVRA_TRY_LET(auto lock, storage::wait_lock_file(lock_path));
  remove_stale_staging(target);
  const fs::path staging = target.string() + fmt::format(".import-{}-{}", ::getpid(), now_ms());
  if (Status copied = storage::copy_dir_recursive(*root, staging); !copied) {
    remove_quietly(staging);
    return std::unexpected(copied.error());
  }
  if (!holds_runtime(staging)) {
    remove_quietly(staging);
    return InstallResult{
        .success = false, .message = "导入后校验失败", .error = "未检测到可用的内置 node/npm"};
  }
  // One exchange: node-runtime is the old runtime or the new one, never missing or half.
  if (rp::path_exists(target) || fs::is_symlink(fs::symlink_status(target, ec))) {
    if (Status swapped = platform::exchange_entries(staging, target); !swapped) {
      remove_quietly(staging);
      return fail("清理旧运行时失败: {}", swapped.error().text());
    }
    remove_quietly(staging);
  } else {
    fs::rename(staging, target, ec);
    if (ec) {
      remove_quietly(staging);
      return fail("清理旧运行时失败: {}", ec.message());
    }
  }
  const std::string node_version =
      version_of(rp::bundled_node_executable(), {"--version"}).value_or("unknown");
  const std::string npm_version = detect_runtime_npm_version().value_or("unknown");
  return InstallResult{.success = true,
                       .message = fmt::format("内置 Node Runtime 导入成功（Node: {} / npm: {}）",
                                              node_version, npm_version)};
}

Status extract_zip_archive(const fs::path& archive_path, const fs::path& target) {
  // Every name is checked before anything is written, so a refused archive leaves nothing.
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  archive_read_support_format_zip_seekable(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const std::string cause = archive_error_string(in.get()) ? archive_error_string(in.get()) : "";
    if (!fs::exists(archive_path)) return fail("打开 ZIP 失败: {}", cause);
    return fail("解析 ZIP 失败: {}", cause);
  }
  archive_entry* entry = nullptr;
  for (int r; (r = archive_read_next_header(in.get(), &entry)) != ARCHIVE_EOF;) {
    if (r < ARCHIVE_WARN) {
      return fail("读取 ZIP 条目失败: {}",
                  archive_error_string(in.get()) ? archive_error_string(in.get()) : "");
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || !is_safe_entry_name(name) || archive_entry_filetype(entry) == AE_IFLNK ||
        archive_entry_hardlink(entry) != nullptr) {
      return fail("ZIP 包含非法路径");
    }
  }
  in.reset();
  if (Status unpacked = rp::extract_runtime_payload_archive(archive_path, "zip", target);
      !unpacked) {
    return fail("写入文件失败: {}", unpacked.error().text());
  }
  return ok();
}

Status extract_tar_archive(const fs::path& archive_path, const fs::path& target, bool gzip) {
  std::error_code ec;
  if (!fs::is_regular_file(archive_path, ec)) {
    return fail("打开 TAR 失败: {}", ec ? ec.message() : std::string("not a file"));
  }
  // The payload unpacker reads plain and gzip tar alike and keeps every member inside.
  if (Status unpacked = rp::extract_runtime_payload_archive(archive_path, "tar.gz", target);
      !unpacked) {
    return fail("{}: {}", gzip ? "解压 tar.gz 失败" : "解压 tar 失败", unpacked.error().text());
  }
  return ok();
}

Result<InstallResult> import_node_runtime_from_archive(const fs::path& archive_path) {
  std::error_code ec;
  if (!fs::is_regular_file(archive_path, ec)) {
    return InstallResult{
        .success = false, .message = "导入失败：压缩包不存在", .error = archive_path.string()};
  }
  const std::string name = ascii_lowercase(archive_path.filename().string());
  const fs::path work =
      fs::temp_directory_path(ec) / fmt::format("openclaw-runtime-import-{}", now_ms());
  fs::create_directories(work, ec);
  if (ec) return fail("创建临时目录失败: {}", ec.message());

  Status unpacked = ok();
  if (name.ends_with(".zip")) {
    unpacked = extract_zip_archive(archive_path, work);
  } else if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
    unpacked = extract_tar_archive(archive_path, work, true);
  } else if (name.ends_with(".tar")) {
    unpacked = extract_tar_archive(archive_path, work, false);
  } else {
    unpacked = fail("不支持的压缩包格式，仅支持 .zip / .tar.gz / .tgz / .tar");
  }
  if (!unpacked) {
    remove_quietly(work);
    return InstallResult{
        .success = false, .message = "导入失败：解压错误", .error = unpacked.error().text()};
  }
  Result<InstallResult> imported = import_node_runtime_from_dir(work);
  remove_quietly(work);
  return imported;
}

}  // namespace nuvra::domain::toolchain
