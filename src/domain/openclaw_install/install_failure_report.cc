// The install failure report: written once per failed install, never over an earlier one,
// and read back only from inside the reports folder.
#include "domain/openclaw_install/install_failure_report.h"

#include <time.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::openclaw_install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRedacted = "[redacted-secret]";
constexpr std::string_view kProxyFlags[] = {"--proxy=", "--https-proxy="};
// Past this many reports in one second something is wrong; stop looking for a free name.
constexpr int kMaxSameSecondReports = 1000;

}  // namespace

std::string compact_utc_stamp(Timestamp t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm));
}

Result<fs::path> create_report_file(const fs::path& folder, std::string_view stem,
                                    std::string_view bytes) {
  for (int n = 1; n <= kMaxSameSecondReports; ++n) {
    const std::string name =
        n == 1 ? fmt::format("{}.json", stem) : fmt::format("{}-{}.json", stem, n);
    const fs::path target = folder / name;
    NUVRA_TRY_LET(const bool created, storage::create_file_once(target, bytes));
    if (created) return target;
  }
  return fail(fmt::format("{} reports already exist for {}", kMaxSameSecondReports, stem));
}

fs::path reports_dir() { return storage_plane::data_dir() / "reports"; }

std::string redact_url_user_info(std::string_view value) {
  const std::size_t scheme = value.find("://");
  const std::size_t authority_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t authority_end = value.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = value.size();
  const std::string_view authority =
      value.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return fmt::format("{}{}{}", value.substr(0, authority_start), kRedacted,
                     value.substr(authority_start + at));
}

std::string redact_npm_proxy_arg(std::string_view arg) {
  for (std::string_view flag : kProxyFlags) {
    if (!arg.starts_with(flag)) continue;
    return fmt::format("{}{}", flag, redact_url_user_info(arg.substr(flag.size())));
  }
  return std::string(arg);
}

InstallFailureReportSettings report_settings(const install_settings::InstallSettings& settings) {
  return InstallFailureReportSettings{
      .package_name = settings.package_name,
      .registry_preset = settings.registry_preset,
      .registry_url = settings.registry_url,
      .strict_ssl = settings.strict_ssl,
      .offline_package_path = settings.offline_package_path,
  };
}

InstallResult write_install_failure_report(const InstallFailure& failure) {
  Result<std::string> location = [&]() -> Result<std::string> {
    const fs::path folder = reports_dir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("创建报告目录失败: {}", ec.message()));
    const std::string stem =
        fmt::format("install-openclaw-failure-{}", compact_utc_stamp(nuvra::now()));
    InstallFailureReport report{
        .generated_at = format_rfc3339(nuvra::now()),
        .message = failure.headline,
        .os = runtime_payload::platform_os_name(),
        .runtime_dir = failure.runtime_dir.string(),
        .managed_path = failure.managed_path.string(),
        .package_spec = failure.package_spec,
        .using_offline_package = failure.using_offline_package,
        .settings = report_settings(failure.settings),
        .attempts = failure.attempts,
    };
    for (InstallAttemptLog& attempt : report.attempts) {
      for (std::string& arg : attempt.npm_args) arg = redact_npm_proxy_arg(arg);
    }
    const std::string bytes = to_json_text(report, json::Style::kPretty);
    auto written = create_report_file(folder, stem, bytes);
    if (!written) return fail(fmt::format("写入安装日志失败: {}", written.error().text()));
    return written->string();
  }();

  std::string lines;
  if (!is_blank(failure.detail)) lines = failure.detail + "\n";
  lines += location ? fmt::format("诊断日志: {}", *location)
                    : fmt::format("诊断日志写入失败: {}", location.error().text());
  return InstallResult{.success = false, .message = failure.headline, .error = std::move(lines)};
}

Result<InstallFailureReport> read_install_openclaw_failure_report(std::string_view report_path) {
  std::error_code ec;
  fs::path root = fs::canonical(reports_dir(), ec);
  if (ec) {
    fs::create_directories(reports_dir(), ec);
    if (!ec) root = fs::canonical(reports_dir(), ec);
    if (ec) return fail(fmt::format("读取报告目录失败: {}", ec.message()));
  }
  const fs::path path = fs::canonical(fs::path(std::string(report_path)), ec);
  if (ec) return fail(fmt::format("读取失败报告路径失败: {}", ec.message()));
  if (!path_is_under(root, path) || path == root) {
    return fail("失败报告路径不在允许的 reports 目录中");
  }
  auto content = storage::read_file_if_exists(path);
  if (!content) return fail(fmt::format("读取失败报告内容失败: {}", content.error().text()));
  if (!*content) return fail("读取失败报告内容失败: the file is gone");
  const std::string& text = **content;
  if (!is_valid_utf8(text)) {
    return fail("读取失败报告内容失败: stream did not contain valid UTF-8");
  }
  auto report = from_json_text<InstallFailureReport>(text);
  if (!report) return fail(fmt::format("解析失败报告失败: {}", report.error().text()));
  return report;
}

}  // namespace nuvra::domain::openclaw_install
