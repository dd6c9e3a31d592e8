// The managed OpenClaw install: candidates, npm runs, the error map and the verification.
#include "domain/openclaw_install/managed_install.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/manager_audit_log.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::openclaw_install {

namespace fs = std::filesystem;
using install_settings::InstallSettings;
using install_settings::kLogTarget;
using install_settings::kPinnedPackageSpec;

namespace {

// Order in which registry_candidates falls back once the user's own registry has been queued;
// npmjs comes last.
constexpr std::string_view kPresetOrder[] = {"npmmirror", "tencent", "tsinghua", "npmjs"};

struct ErrorRow {
  std::vector<std::string_view> needles;
  std::string_view message;  // "{}": the candidate's registry URL
};

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// An empty text is no path, and the error_code overload turns a failed check into false instead of
// an exception. The install uses this to tell a local package from a registry spec.
bool names_existing_path(std::string_view path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(std::string(path)), ec);
}

// npm writes a POSIX launcher "openclaw" into .bin; the rest of the program looks for the
// Windows form beside it, so the install places one that starts the same script.
void place_managed_launcher(const fs::path& command_file) {
  const fs::path npm_launcher = command_file.parent_path() / "openclaw";
  std::error_code ec;
  // An existing command file is left as it is, and without npm's launcher there would be nothing
  // to start. Both cases return silently, because the caller checks for the command file itself
  // afterwards.
  if (fs::exists(command_file, ec) || !fs::exists(npm_launcher, ec)) return;
  // The script is written under a temporary name in the same directory and then renamed, so the
  // command file never appears half written and the rename stays within one directory.
  const fs::path temporary = storage::unused_temporary_beside(command_file);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // `$0` leads back to the directory of this script, so the pair can move together. exec hands
    // the process over, so exit code and signals are those of the real launcher, and "$@" keeps
    // arguments with spaces whole.
    out << "#!/bin/sh\nexec \"$(dirname \"$0\")/openclaw\" \"$@\"\n";
    if (!out.flush()) {
      fs::remove(temporary, ec);
      return;
    }
  }
  // The mode becomes 0744, since a freshly written file has no execute bit. It is set before the
  // rename so that the command file is not seen under its final name without it.
  fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
                  ec);
  fs::rename(temporary, command_file, ec);
  if (ec) fs::remove(temporary, ec);
}

}  // namespace

std::vector<std::string> append_npm_network_args(std::vector<std::string> args,
                                                 const InstallSettings& settings) {
  // The registry goes in as two arguments and the other values as one "--flag=value" each. With a
  // blank URL no --registry is passed, and npm falls back to its own configuration.
  if (std::string url = trimmed(settings.registry_url); !url.empty()) {
    args.emplace_back("--registry");
    args.push_back(std::move(url));
  }
  const auto add = [&](const std::optional<std::string>& value, std::string_view flag) {
    if (value && !is_blank(*value)) args.push_back(fmt::format("{}{}", flag, trim(*value)));
  };
  add(settings.proxy, "--proxy=");
  add(settings.https_proxy, "--https-proxy=");
  add(settings.no_proxy, "--noproxy=");
  // Passed only to switch the check off, since npm verifies certificates by default.
  if (!settings.strict_ssl) args.emplace_back("--strict-ssl=false");
  return args;
}

void push_registry_candidate(std::vector<InstallSettings>& candidates, const InstallSettings& base,
                             std::string_view preset, std::string_view registry_url) {
  for (const InstallSettings& candidate : candidates) {
    // The comparison is byte for byte, so a different letter case or a trailing slash makes a
    // second candidate. The first entry keeps its preset name.
    if (candidate.registry_url == registry_url) return;
  }
  // Starting from a full copy carries the proxy and SSL settings over to every registry tried.
  InstallSettings candidate = base;
  candidate.registry_preset = std::string(preset);
  candidate.registry_url = std::string(registry_url);
  candidates.push_back(std::move(candidate));
}

// Tests the groups of needles from top to bottom and answers with the first hit, so the order of
// the checks is part of the result. Text that matches nothing comes back unchanged, in its
// original letter case.
std::string map_npm_install_error(std::string_view error, const InstallSettings& candidate) {
  // Only the text is lowercased, so a needle must be written in lower case or it can never match.
  const std::string lower = ascii_lowercase(error);
  const auto has_any = [&](std::initializer_list<std::string_view> needles) {
    for (std::string_view needle : needles) {
      if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  const std::string& source = candidate.registry_url;
  if (has_any({"spawn git", "syscall spawn git", "git error occurred"})) {
    return "安装依赖时缺少 Git。请先安装 Git（Windows 可在一键检测里点“安装 Git”）后重试。";
  }
  if (has_any({"e404", "404 not found", "npm error 404"})) {
    // On the official registry the advice to switch to it would make no sense, so a 404 there
    // points at the package name or release instead.
    if (source.find("npmjs.org") != std::string::npos) {
      return "官方 npm 源中也未找到 openclaw 包。请检查包名是否正确，或确认该版本是否已发布。";
    }
    return fmt::format(
        "当前镜像源未收录 openclaw 包。当前源: {}。建议切换到官方 npm 源 {} 后重试。", source,
        install_settings::preset_registry_url("npmjs"));
  }
  // Stands before the "network" check: an error holding both "ENOTFOUND" and "network" should be
  // told as a name lookup problem.
  if (has_any({"enotfound", "getaddrinfo"})) {
    return fmt::format("无法解析 npm 源域名。当前源: {}。建议切换到 npmmirror 或配置代理。",
                       source);
  }
  // "network" is a broad needle and wins over the certificate and permission checks below;
  // "Network down; EACCES too" yields the network message.
  if (has_any({"etimedout", "network"})) {
    return fmt::format("网络连接 npm 源超时或失败。当前源: {}。建议检查网络/代理后重试。", source);
  }
  if (has_any({"self_signed_cert", "unable to get local issuer certificate"})) {
    return "证书校验失败。可在安装设置中关闭严格 SSL（仅在可信网络下）或导入企业证书。";
  }
  if (has_any({"eacces", "eperm"})) {
    return "权限不足，无法写入运行时目录。请检查当前用户目录权限。";
  }
  return std::string(error);
}

std::vector<InstallSettings> registry_candidates(const InstallSettings& settings) {
  std::vector<InstallSettings> candidates;
  // The first push meets an empty list and so always lands, which means that there is at least one
  // candidate. If the user's URL equals a preset's, that preset is dropped in the loop and the
  // user's entry stays in front.
  push_registry_candidate(candidates, settings, settings.registry_preset, settings.registry_url);
  for (std::string_view preset : kPresetOrder) {
    push_registry_candidate(candidates, settings, preset,
                            install_settings::preset_registry_url(preset));
  }
  return candidates;
}

// Finds out by really writing a file instead of reading permission bits. Missing directories are
// created on the way and stay there.
bool is_dir_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const fs::path probe = dir / ".write-test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "ok";
    // Buffered output may fail only when it reaches the disk, so the flush brings a full disk or a
    // write error to light here.
    if (!out.flush()) return false;
  }
  // The block above has closed the stream by now. A failed removal does not change the answer,
  // since the write itself worked.
  fs::remove(probe, ec);
  return true;
}

std::optional<std::string> detect_npm_version() {
  auto version = tool_launch::run_npm_command({"--version"});
  if (!version) return std::nullopt;
  return trimmed(*version);
}

// The two seconds bound how long a hanging command can hold up the caller. A failed run gives
// nullopt, which the install shows as "unknown".
std::optional<std::string> detect_openclaw_version() {
  auto version = tool_launch::run_openclaw_with_args({"--version"}, std::chrono::seconds(2));
  if (!version) return std::nullopt;
  return trimmed(*version);
}

// Checks npm and the directory, takes the lock, picks the package, then tries the candidates in
// order until one npm run succeeds. Every failing exit goes through `finish`, so each one leaves a
// report.
InstallResult install_openclaw_managed() {
  const fs::path runtime_dir = runtime_payload::gateway_runtime_dir();
  const fs::path command_file = runtime_payload::bundled_openclaw_cmd();
  const InstallSettings settings = install_settings::load_install_settings();
  std::vector<InstallAttemptLog> attempts;
  // Captures by reference, so a report holds the attempts recorded up to that moment: none for the
  // early exits. The settings in it are the user's own, not those of the candidate that failed.
  const auto finish = [&](std::string headline, std::string detail, std::string package_spec,
                          bool offline) {
    return write_install_failure_report(InstallFailure{
        .headline = std::move(headline),
        .detail = std::move(detail),
        .settings = settings,
        .package_spec = std::move(package_spec),
        .using_offline_package = offline,
        .runtime_dir = runtime_dir,
        .managed_path = command_file,
        .attempts = attempts,
    });
  };
  const std::string pinned(kPinnedPackageSpec);

  // Comes before any directory is created, so a machine without npm is left untouched.
  if (!detect_npm_version()) {
    return finish("OpenClaw 安装失败：未检测到 npm", "请先安装或修复 Node.js / npm 后重试", pinned,
                  false);
  }
  std::error_code ec;
  fs::create_directories(runtime_dir, ec);
  if (ec) return finish("创建运行时目录失败", ec.message(), pinned, false);
  if (!is_dir_writable(runtime_dir)) {
    return finish("OpenClaw 安装失败：运行时目录不可写", runtime_dir.string(), pinned, false);
  }
  // Installs, updates and agent CLI installs share this prefix; one npm run at a time.
  auto lock = storage::wait_lock_file(storage::lock_path_beside(runtime_dir));
  // `lock` lives until the function returns, so placing the launcher and reading the version fall
  // under it as well as the npm runs.
  if (!lock) {
    return finish("OpenClaw 安装失败：运行时目录不可写", lock.error().text(), pinned, false);
  }

  std::string package_spec = trimmed(settings.package_name);
  // An offline package wins over the package name only if its path exists; a path that has gone
  // missing falls back to the name and the registries.
  if (settings.offline_package_path && names_existing_path(trim(*settings.offline_package_path))) {
    NUVRA_LOG_INFO(kLogTarget, "[安装OpenClaw] 使用离线包安装: {}", *settings.offline_package_path);
    package_spec = *settings.offline_package_path;
  }
  // Tested on the final spec, so a package name that is itself an existing path also counts as
  // offline.
  const bool offline = names_existing_path(trim(package_spec));
  std::vector<InstallSettings> candidates;
  if (offline) {
    // A local package needs no search through mirrors, so there is a single run. It still gets the
    // user's registry and proxy arguments, which npm can use for dependencies.
    candidates.push_back(settings);
  } else {
    candidates = registry_candidates(settings);
  }

  std::string last_error;
  for (const InstallSettings& candidate : candidates) {
    std::vector<std::string> args =
        append_npm_network_args({"install", "--prefix", runtime_dir.string(), package_spec,
                                 "--unsafe-perm", "--no-audit", "--no-fund"},
                                candidate);
    NUVRA_LOG_INFO(kLogTarget, "[安装OpenClaw] 尝试安装 package={} registry={}", package_spec,
                   candidate.registry_url);
    auto run = tool_launch::run_npm_command(args);
    if (run) {
      attempts.push_back(InstallAttemptLog{.registry_preset = candidate.registry_preset,
                                           .registry_url = candidate.registry_url,
                                           .npm_args = std::move(args),
                                           .success = true,
                                           .raw_output = *run});
      place_managed_launcher(command_file);
      // A successful npm run is not enough: without the command file the install counts as failed.
      // The remaining registries are not tried then, and the report lists this attempt as a
      // success with its output.
      if (!fs::exists(command_file, ec)) {
        return finish("OpenClaw 安装失败：可执行文件未生成", *run, package_spec, offline);
      }
      // The version serves the message only; failing to read it does not undo the success.
      const std::string version = detect_openclaw_version().value_or("unknown");
      return InstallResult{.success = true,
                           .message = fmt::format("OpenClaw 安装成功（应用内）: {}", version)};
    }
    const std::string raw = run.error().text();
    std::string mapped = map_npm_install_error(raw, candidate);
    attempts.push_back(InstallAttemptLog{.registry_preset = candidate.registry_preset,
                                         .registry_url = candidate.registry_url,
                                         .npm_args = std::move(args),
                                         .success = false,
                                         .mapped_error = mapped,
                                         .raw_error = raw});
    // Moved only after the attempt has taken its copy. Each failure overwrites the last, so the
    // report leads with the error of the final candidate.
    last_error = std::move(mapped);
  }

  std::string summary;
  for (const InstallAttemptLog& attempt : attempts) {
    if (!summary.empty()) summary += " | ";
    summary += attempt.success ? fmt::format("{}: success", attempt.registry_url)
                               : fmt::format("{}: {}", attempt.registry_url,
                                             attempt.mapped_error.value_or("failed"));
  }
  return finish("OpenClaw 安装失败", fmt::format("{}\n已尝试: {}", last_error, summary),
                package_spec, offline);
}

InstallResult run_install_openclaw_task() {
  const std::string os = runtime_payload::platform_os_name();
  NUVRA_LOG_INFO(kLogTarget, "[安装OpenClaw] 检测到操作系统: {}", os);
  // The system changes only this log line; the install below is the same for both branches.
  if (os == "windows") {
    NUVRA_LOG_INFO(kLogTarget, "[安装OpenClaw] 使用 Windows 安装方式...");
  } else {
    NUVRA_LOG_INFO(kLogTarget, "[安装OpenClaw] 使用 Unix 安装方式 (npm)...");
  }
  InstallResult result = install_openclaw_managed();
  if (result.success) {
    NUVRA_LOG_INFO(kLogTarget, "[安装OpenClaw] ✓ 安装成功");
    // The category matters to the operations timeline: parse_manager_audit_line accepts the
    // "installer." prefix and turns a ".failed" ending into an error event. The details of a
    // failure go to the log, not to the audit line.
    storage::append_manager_audit_line("installer.install_openclaw.success", result.message);
  } else {
    NUVRA_LOG_WARN(kLogTarget, "[安装OpenClaw] ✗ 安装失败: {} | details={}", result.message,
                   result.error.value_or("none"));
    storage::append_manager_audit_line("installer.install_openclaw.failed", result.message);
  }
  return result;
}

}  // namespace nuvra::domain::openclaw_install
