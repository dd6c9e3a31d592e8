/*
 * Chooses by the first argument between two probes, the helper and the service, which is also the
 * fallback for any other argument. The service registers its control handler, does its start-up
 * steps and serves or refuses clients until stopped. The handler and that work share just the
 * StopSignal: a control sets it, the work returns, and the final status is then reported.
 */
#include "service/service_entry.h"

#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "admission/admission.h"
#include "helper/helper.h"
#include "platform/file_handle.h"
#include "platform/host_compute.h"
#include "platform/security.h"
#include "project_runs/project_runs.h"
#include "service/connection_driver.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;
using platform::io_fail;
using platform::io_ok;

namespace {

constexpr std::string_view kUninstallRefusal =
    "Service removal requires all VM disk grants to be recovered first.";

// The lambda gathers the failure of any step into one printed error and exit status 1; the
// protocol line appears only after a completed handshake.
int check_service() {
  auto checked = [&]() -> IoStatus {
    NUVRA_TRY(require_ordinary_token());
    NUVRA_TRY_LET(std::string sid, read_owner_sid());
    NUVRA_TRY_LET(StreamSocket pipe, connect_service_pipe(sid));
    return client_handshake(pipe);
  }();
  if (!checked) {
    fmt::print(stderr, "{}\n", checked.error().display());
    return 1;
  }
  fmt::print("service-protocol-v1\n");
  return 0;
}

int check_uninstall() {
  auto install = service_install_dir();
  if (install) {
    std::error_code ec;
    fs::directory_iterator it(*install / "project-runs", ec);
    // Success needs a folder that could be opened and is empty. A missing or unreadable folder
    // sets ec and is refused like one that still holds runs.
    if (!ec && it == fs::directory_iterator()) return 0;
  }
  fmt::print(stderr, "{}\n", kUninstallRefusal);
  return 1;
}

}  // namespace

std::uint32_t handle_service_control(std::uint32_t control, StopSignal& stop) {
  switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown:
      stop.set();
      return 0;
    case platform::kControlInterrogate:
      return 0;
    default:
      return platform::win32::kCallNotImplemented;
  }
}

IoStatus secure_service_journals(std::string_view owner_sid) {
  // The SID is pasted into the SDDL text below, so anything else must be turned away before it
  // could change the access list.
  if (!is_account_sid(owner_sid)) {
    return io_fail(
        IoError::with_message(IoErrorKind::kInvalidInput, "the owner SID is not an account SID"));
  }
  NUVRA_TRY_LET(fs::path install, service_install_dir());
  const struct {
    const char* name;
    bool folder;
  } entries[] = {
      {"project-sessions.jsonl", false}, {"project-errors.log", false}, {"project-runs", true}};
  for (const auto& entry : entries) {
    // System and administrators get full access and the owner only reads. On the folder the first
    // two entries are inherited by its contents, while the owner's applies to the folder alone.
    const std::string sddl =
        entry.folder ? fmt::format("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;GRGX;;;{})", owner_sid)
                     : fmt::format("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;{})", owner_sid);
    NUVRA_TRY_LET(platform::FileHandle handle,
                  platform::FileHandle::open_entry_no_follow(install / entry.name));
    NUVRA_TRY_LET(platform::EntryAttributes attributes, handle.attributes());
    // Checked on the same handle that receives the access list, so the entry examined is the entry
    // changed; a reparse point or the wrong kind is refused.
    if (attributes.is_reparse_point || attributes.is_directory != entry.folder)
      return platform::io_fail_kind(IoErrorKind::kPermissionDenied);
    NUVRA_TRY_LET(platform::SecurityDescriptor descriptor,
                  platform::security_descriptor_from_sddl(sddl));
    NUVRA_TRY(platform::set_protected_dacl(handle.handle(), descriptor, entry.folder));
  }
  return io_ok();
}

IoStatus accept_service_connections(std::string_view owner_sid, bool serving,
                                    const platform::ServiceStatusHandle& status,
                                    const StopSignal& stop) {
  NUVRA_TRY_LET(PipeInstance pipe, create_owner_pipe(owner_sid, service_pipe_name(owner_sid)));
  const auto hr = platform::hcs::get_service_properties("", nullptr);
  if (platform::hcs::failed(hr))
    return refuse(fmt::format("HCS unavailable ({})", platform::hcs::hresult_text(hr)));
  // This state reports running and refuses clients without touching the journals or run folders.
  if (!serving) {
    NUVRA_TRY(report_service_running(status));
    return run_refusing_state(pipe, stop);
  }
  NUVRA_TRY_LET(std::string registered, read_owner_sid());
  // The SID from the service's arguments must match the registered one before any journal is
  // opened to that account.
  if (registered != owner_sid) return platform::io_fail_kind(IoErrorKind::kPermissionDenied);
  NUVRA_TRY(secure_service_journals(owner_sid));
  // Earlier runs are recovered before running is reported and the first client is served; a
  // failure here ends the start-up instead.
  NUVRA_TRY(recover_project_runs(boost::json::object{
      {"sid", std::string(owner_sid)}, {"machine", true}, {"chatEgress", true}}));
  NUVRA_TRY(report_service_running(status));
  return drive_service_connection(pipe, stop);
}

void run_sandbox_service(const std::vector<std::string>& args) {
  // Shared with the control handler: a stop control can still be in its handler on the
  // dispatcher's thread while this returns, so the signal lives as long as either.
  const auto stop = std::make_shared<StopSignal>();
  auto status = platform::register_service_control_handler(
      kServiceName,
      [stop](std::uint32_t control) { return handle_service_control(control, *stop); });
  if (!status) return;
  // Collected in a lambda so that every outcome, a bad argument included, reaches the stopped
  // report below, with exit code 0 or 1.
  IoStatus work = [&]() -> IoStatus {
    if (args.size() < 2 || !is_account_sid(args[1]))
      return refuse("missing installer-configured user SID");
    const bool serving = args.size() >= 3 && args[2] == "--service-v1";
    return accept_service_connections(args[1], serving, *status, *stop);
  }();
  platform::ServiceStatus stopped;
  stopped.current_state = platform::kServiceStopped;
  stopped.win32_exit_code = work ? 0 : 1;
  [[maybe_unused]] auto reported = platform::set_service_status(*status, stopped);
}

int sandbox_service_entry(const std::vector<std::string>& args) {
  const std::string first = args.size() > 1 ? args[1] : std::string();
  if (first == "--check-service") return check_service();
  if (first == "--check-uninstall") return check_uninstall();
  if (first == "--max-timeout-ms") {
    // Drops the program path, so the helper sees the option itself as its first argument.
    auto helper = run_sandbox_helper(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!helper) {
      fmt::print(stderr, "{}\n", helper.error().display());
      return 1;
    }
    return 0;
  }
  // The service main is given this process's own arguments, which is where it finds the SID and
  // the serving flag.
  auto dispatched =
      platform::run_service_dispatcher(kServiceName, [&] { run_sandbox_service(args); });
  if (!dispatched) {
    fmt::print(stderr, "Error: {}\n", dispatched.error().display());
    return 1;
  }
  return 0;
}

}  // namespace nuvra::sandbox_vm
