// The serving state's work: helpers served one after the other on the service's one pipe
// instance, each checked (its executable, the handshake, its setup frame, the helper's checks
// again under its own identity), run, logged in "project-sessions.jsonl" and answered with the
// result frame; a failed connection gets one "project-errors.log" line, the failure byte and a
// recovery of every run folder.
#pragma once

#include <boost/json/object.hpp>

#include "helper/helper.h"
#include "machine_disks/machine_disks.h"
#include "machines/machine_store.h"
#include "machines/signed_image.h"
#include "platform/service_manager.h"
#include "session_transport/stop_signal.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

inline constexpr std::string_view kSessionLog = "project-sessions.jsonl";
inline constexpr std::string_view kErrorLog = "project-errors.log";

// Running, accepting stop and shutdown.
IoStatus report_service_running(const platform::ServiceStatusHandle& status);

// The helper's setup checks, run while impersonating the pipe's client (minimum release
// sequence 1).
struct ClientSetup {
  ProjectSetupCheck check;
  std::shared_ptr<WorkspaceRoot> workspace;
  BootAttachments image;
};
IoResult<ClientSetup> check_project_setup_as_client(const PipeInstance& pipe,
                                                    std::string_view frame,
                                                    const boost::json::object& capabilities);
IoResult<std::unique_ptr<PersistentMachine>> open_machine_store_as_client(
    const PipeInstance& pipe, const boost::json::object& volume_profile);

// Serves until the stop signal (success) or a failure that ends the loop.
IoStatus drive_service_connection(PipeInstance& pipe, const StopSignal& stop);

}  // namespace nuvra::sandbox_vm
