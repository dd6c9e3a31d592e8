// Project runs inside the service: the guest command exchange with the VM's control agent
// (streaming the guest's output as events, returning the project command result), the host
// side of guest control framing, the run folders under "project-runs" with the recovery of one
// folder and the sweep of all of them, and the opener of the service's log files.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "machines/guest_control.h"
#include "platform/file_handle.h"
#include "project_runs/event_channel.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

inline constexpr std::string_view kProjectCommandRef = "project-command";
inline constexpr std::uint64_t kServiceLogLimit = 4'194'304;

// Runs the request's guest command in the VM and returns the project command result. Blocks;
// it runs on a worker thread, its sends waiting while the channel is full.
IoResult<boost::json::value> run_guest_project_command(const Uuid& runtime_id,
                                                       const boost::json::object& request,
                                                       std::string runner_digest,
                                                       std::shared_ptr<std::atomic<bool>> stopping,
                                                       EventSender sender);

IoStatus write_guest_frame(GuestControlSession& session, std::string_view payload,
                           StreamSocket& socket);
IoResult<std::string> read_guest_frame(GuestControlSession& session, StreamSocket& socket);

IoResult<std::filesystem::path> project_runs_dir();
// Gives back the folder's disk grants and removes it.
IoStatus recover_project_run(const std::filesystem::path& run_dir,
                             const boost::json::object& capabilities);
// Recovers every run folder left under "project-runs".
IoStatus recover_project_runs(const boost::json::object& capabilities);

// The log file of that name in the install folder, created when missing, emptied when it has
// reached 4 MiB, written at its end.
IoResult<platform::FileHandle> open_service_log(std::string_view name);

}  // namespace nuvra::sandbox_vm
