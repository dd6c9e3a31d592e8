// The service control manager as a service and its clients see it. Stand-in: a process runs as
// the service <name> when started with NUVRA_STANDIN_SERVICE=<name>; SIGTERM is the stop
// control, SIGINT the shutdown control (SIGUSR1 pause, SIGUSR2 interrogate, for tests); each
// status report replaces <stand-in root>/services/<name>.json atomically ("processId",
// "currentState", "controlsAccepted", "win32ExitCode"), and each control's answer is appended
// to <name>.controls as "<control> <result>". A service's registration is
// <name>.config.json ("startType", "binaryPathName", "serviceStartName"; "openError" makes
// opening the service fail with that Windows code). The Host Compute Service "vmcompute" is
// registered and running until a test writes its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace nuvra::platform {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 16;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

struct ServiceStatusHandle {
  std::string service_name;
};

// The handler answers a control with a Win32 result code.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// StartServiceCtrlDispatcher for one service: runs `service_main` on a thread of its own,
// delivers controls to the registered handler on the calling thread, and returns once
// `service_main` has returned. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) when the process
// was not started as that service.
IoStatus run_service_dispatcher(std::string_view service_name, std::function<void()> service_main);

// RegisterServiceCtrlHandlerEx.
IoResult<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                               ServiceControlHandler handler);

// SetServiceStatus.
IoStatus set_service_status(const ServiceStatusHandle& handle, const ServiceStatus& status);

struct ServiceProcessStatus {
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t process_id = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
};

// QueryServiceStatusEx with process information: ERROR_SERVICE_DOES_NOT_EXIST (1060) when no
// status was ever reported under that name.
IoResult<ServiceProcessStatus> query_service_status(std::string_view service_name);

std::filesystem::path service_status_file(std::string_view service_name);

inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

struct ServiceConfig {
  std::uint32_t start_type = kServiceAutoStart;
  std::string binary_path_name;
  std::optional<std::string> service_start_name;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// OpenService with SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, then QueryServiceConfigW:
// ERROR_SERVICE_DOES_NOT_EXIST (1060) when the service is not registered. A registered service
// that never reported a status, or whose process is gone, is stopped.
IoResult<ServiceConfig> query_service_config(std::string_view service_name);

// CreateService, or ChangeServiceConfig of a registered one.
IoStatus register_service(std::string_view service_name, const ServiceConfig& config);

// StartService: the registered command line (a quoted program, then arguments split at white
// space) started in the background as the service; its output goes to <name>.log. The
// process id.
IoResult<std::uint32_t> start_service(std::string_view service_name);

std::filesystem::path service_config_file(std::string_view service_name);

}  // namespace nuvra::platform
