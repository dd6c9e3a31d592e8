// `nuvra doctor`, `nuvra status` and `nuvra info`: the read-only health checks, the host's
// runtime workers beside the desktop's own observation, and the installation's identity and
// paths. Nothing here calls a model or writes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"
#include "utils/error.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct DoctorCheck {
  std::string name;
  bool passed = false;
  std::string message;
  std::optional<std::string> suggestion;
  std::uint32_t schema_version = 1;
  std::string severity;
  bool required = false;
  std::string code;
  boost::json::object json() const;
};

struct DoctorClassification {
  std::string readiness_code;
  bool config_valid = false;
  std::filesystem::path config_path;
  bool crash_loop = false;
  boost::json::value observation;
};

std::vector<DoctorCheck> classify_doctor_checks(std::vector<DoctorCheck> checks,
                                                const DoctorClassification& context);
bool is_runtime_worker_process(const std::optional<std::filesystem::path>& executable,
                               const std::vector<std::string>& args);
// Whether this program can route a text-model request with the stored configuration; never
// opens a connection, and reads the configuration file without repairing it.
boost::json::object model_configuration_readiness();
Result<std::vector<DoctorCheck>> run_cli_doctor(bool compatibility);

boost::json::object runtime_descriptor();
Result<boost::json::object> runtime_status_report(bool compatibility);
boost::json::object cli_installation_channel(const std::optional<std::filesystem::path>& exe,
                                             bool packaged);
boost::json::object cli_info_report(bool compatibility);

struct DiagnosticsArgs {
  bool strict = false;
  bool compatibility = false;
};
void add_doctor_command(CLI::App& root, DiagnosticsArgs& doctor);
void add_status_command(CLI::App& root, DiagnosticsArgs& status);
void add_info_command(CLI::App& root, DiagnosticsArgs& info);
int run_doctor_command(const DiagnosticsArgs& args, const OutputContext& ctx);
int run_status_command(const DiagnosticsArgs& args, const OutputContext& ctx);
int run_info_command(const DiagnosticsArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
