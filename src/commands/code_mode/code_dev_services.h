// Development services asked of a code session: a start is always refused in favour of the
// named command policy, a stop is acknowledged; no process is started or kept here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/code_mode/code_patch.h"
#include "invoke/command_table.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

struct CodeDevServiceStartRequest {
  std::string service_id;
  std::string session_id;
  std::string project_id;
  std::filesystem::path workspace_root;
  std::filesystem::path cwd;
  std::string program;
  std::vector<std::string> args;
  // Sixteen bits bound the port to 0 through 65535.
  std::uint16_t port = 0;
  std::string health_path;
  // A variant. The start and stop functions test it for CodeApprovalMissing alone and treat every
  // other alternative as an approval that was given.
  CodeDevServiceApproval approval;
  std::uint64_t startup_timeout_ms = 0;
};
// T stands for the record type in the member pointers. The camelCase names are the JSON keys, so
// renaming one changes what callers must send, while renaming a C++ member does not. Only args is
// marked defaulted().
NUVRA_RECORD(CodeDevServiceStartRequest, "CodeDevServiceStartRequest",
             field("serviceId", &T::service_id), field("sessionId", &T::session_id),
             field("projectId", &T::project_id), field("workspaceRoot", &T::workspace_root),
             field("cwd", &T::cwd), field("program", &T::program),
             field("args", &T::args).defaulted(), field("port", &T::port),
             field("healthPath", &T::health_path), field("approval", &T::approval),
             field("startupTimeoutMs", &T::startup_timeout_ms))

struct CodeDevServiceStopRequest {
  std::string service_id;
  CodeDevServiceApproval approval;
};
NUVRA_RECORD(CodeDevServiceStopRequest, "CodeDevServiceStopRequest",
             field("serviceId", &T::service_id), field("approval", &T::approval))

struct CodeDevServiceResult {
  // Either "blocked" or "stopped" in the answers built by the two functions below.
  std::string status;
  std::string service_id;
  // Start copies both ids from its request; stop leaves them empty.
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  // Stays empty, as does local_url, because neither function creates a process that could be
  // reported.
  std::optional<std::uint32_t> pid;
  std::string local_url;
  // Present on each "blocked" answer and empty on "stopped".
  std::optional<std::string> reason_code;
  std::string summary;
  bool raw_logs_included = false;
  bool owns_delivery_truth = false;
};
NUVRA_RECORD(CodeDevServiceResult, "CodeDevServiceResult", field("status", &T::status),
             field("serviceId", &T::service_id), field("sessionId", &T::session_id),
             field("projectId", &T::project_id), field("pid", &T::pid),
             field("localUrl", &T::local_url), field("reasonCode", &T::reason_code),
             field("summary", &T::summary), field("rawLogsIncluded", &T::raw_logs_included),
             field("ownsDeliveryTruth", &T::owns_delivery_truth))

CodeDevServiceResult start_code_dev_service(const CodeDevServiceStartRequest& request);
CodeDevServiceResult stop_code_dev_service(const CodeDevServiceStopRequest& request);

// Adds code_mode_start_dev_service and code_mode_stop_dev_service; each reads its record from the
// argument named "input".
Status register_code_dev_service_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
