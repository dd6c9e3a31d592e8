// run_doctor: the payload status first (an error only drops its check), then the checks, both
// on the blocking pool; the on-device capabilities report the same way.
#include "commands/diagnostics/diagnostics_commands.h"

#include <exception>

#include "commands/diagnostics/ai_connection_tests.h"
#include "commands/diagnostics/component_health.h"
#include "commands/diagnostics/local_service_probe.h"
#include "commands/diagnostics/runtime_status.h"
#include "domain/diagnostics/doctor.h"
#include "domain/diagnostics/system_info.h"
#include "invoke/handler_frame.h"
#include "runtime_payload/status.h"

namespace nuvra::commands::diagnostics {

namespace dg = domain::diagnostics;
namespace rp = runtime_payload;

// Registration stops at the first command that fails and returns its error, so commands registered
// before it stay in the table while later ones are not added. A new group needs its own call here
// before the final return.
Status register_diagnostics_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "run_doctor", "run_doctor_inner", []() -> Result<std::vector<dg::DoctorCheck>> {
        std::optional<rp::RuntimePayloadStatus> payload;
        // The two kinds of failure part ways here: a returned error leaves payload empty and the
        // checks still run, while an exception becomes the command's error. The checks themselves
        // run outside the try block.
        try {
          if (auto status = rp::runtime_payload_status()) payload = std::move(*status);
        } catch (const std::exception& e) {
          return fail("doctor_runtime_payload_status_worker_failed: {}", e.what());
        }
        return dg::run_doctor_inner(payload);
      }));
  // A read: the payload status as it is now (an error counts as none), then the scan.
  NUVRA_TRY(invoke::add_blocking_command(table, "get_on_device_capabilities_report",
                                         "get_on_device_capabilities_report",
                                         []() -> dg::OnDeviceCapabilitiesReport {
                                           std::optional<rp::RuntimePayloadStatus> payload;
                                           // An error leaves the optional empty, and the scan is
                                           // run with it all the same.
                                           if (auto status = rp::runtime_payload_status())
                                             payload = std::move(*status);
                                           return dg::detect_local_model_servers(payload);
                                         }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_system_info", "get_system_info",
                                         [] { return dg::get_system_info(); }));
  NUVRA_TRY(register_ai_connection_test_commands(table));
  NUVRA_TRY(register_component_health_commands(table));
  NUVRA_TRY(register_local_service_probe_commands(table));
  return register_runtime_status_commands(table);
}

// Building the family registers nothing. It only carries the function, and the commands exist once
// that function is called with a table.
invoke::CommandFamily diagnostics_command_family() {
  return invoke::CommandFamily{.name = "diagnostics",
                               .register_commands = register_diagnostics_commands};
}

}  // namespace nuvra::commands::diagnostics
