#include "domain/toolchain/installer_report.h"

#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/install_settings/install_settings.h"
#include "domain/openclaw_install/install_failure_report.h"
#include "domain/toolchain/environment_check.h"
#include "domain/toolchain/install_network.h"
#include "domain/toolchain/installer_doctor.h"
#include "domain/toolchain/node_runtime.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::toolchain {

namespace fs = std::filesystem;
namespace oi = openclaw_install;

Result<fs::path> export_installer_report(std::optional<std::string> note) {
  const EnvironmentStatus environment = check_environment();
  install_settings::InstallSettings settings = install_settings::load_install_settings();
  const InstallNetworkCheck network = test_install_network();
  const EmbeddedNodeRuntimeStatus runtime = embedded_node_runtime_status();
  // The doctor judges the findings gathered above rather than probing everything again.
  const auto doctor = installer_doctor_checks(environment, settings, network, runtime);

  for (std::optional<std::string>* proxy : {&settings.proxy, &settings.https_proxy}) {
    if (*proxy) **proxy = oi::redact_url_user_info(**proxy);
  }
  boost::json::array checks;
  for (const auto& check : doctor) checks.push_back(to_json_value(check));
  const Timestamp now = nuvra::now();
  const boost::json::value report = boost::json::object{
      {"embeddedRuntime", to_json_value(runtime)}, {"environment", to_json_value(environment)},
      {"generatedAt", format_rfc3339(now)},        {"installSettings", to_json_value(settings)},
      {"installerDoctor", std::move(checks)},      {"network", to_json_value(network)},
      {"note", note.value_or("manual-export")},
  };

  const fs::path folder = oi::reports_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建报告目录失败: {}", ec.message());
  const std::string bytes = json::write(report, json::Style::kPretty);
  auto written = oi::create_report_file(
      folder, fmt::format("installer-report-{}", oi::compact_utc_stamp(now)), bytes);
  if (!written) return fail("写入报告失败: {}", written.error().text());
  return *written;
}

}  // namespace nuvra::domain::toolchain
