/*
 * Serves one pipe client after another, and each connection fills a fresh ConnectionRecord as it
 * goes. serve_connection takes a client from its checks through the run to a closing exchange of
 * bytes. When it fails, drive_service_connection first empties the record and then hands the error
 * to handle_failed_connection, which logs it, tells the client and recovers the run folders. A
 * failed run therefore costs one connection, while a failure of that handling ends the loop.
 */
#include "service/connection_driver.h"

#include <random>
#include <system_error>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "project_runs/project_runs.h"
#include "project_session/project_session.h"
#include "service/machine_resources.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::io_fail;
using platform::io_ok;

namespace {

// Everything one connection holds, released as a whole when it is over.
struct ConnectionRecord {
  bj::object capabilities;
  std::string frame;
  std::optional<ClientSetup> setup;
  std::unique_ptr<PersistentMachine> machine;
  std::string run_ref;
  Uuid run_id;
  fs::path run_dir;
  std::optional<platform::FileHandle> session_log;
  // Filled through inputs.lease_slot during the run; a value here afterwards names a path still to
  // be removed from the machine's node.
  std::optional<std::string> lease;
};

// A line with a flush to the disk before the next step.
IoStatus append_synced(platform::FileHandle& file, std::string_view line) {
  NUVRA_TRY(file.write_all(line));
  return file.flush();
}

// Gives a pair only if both members are non-negative integers. With one missing, negative or of
// another type the result is nullopt, so a request naming only 4 processors gets the defaults for
// both values. Both integer kinds are accepted because Boost.JSON parses numbers that fit as int64
// and only larger ones as uint64.
std::optional<std::pair<std::uint64_t, std::uint64_t>> requested_pair(const bj::object& request) {
  const auto* cpu = request.if_contains("machine_cpu_count");
  const auto* memory = request.if_contains("machine_memory_mib");
  const auto non_negative = [](const bj::value* v) {
    return v && (v->is_uint64() || (v->is_int64() && v->as_int64() >= 0));
  };
  if (!non_negative(cpu) || !non_negative(memory)) return std::nullopt;
  const auto as_u64 = [](const bj::value* v) {
    return v->is_uint64() ? v->as_uint64() : static_cast<std::uint64_t>(v->as_int64());
  };
  return std::pair{as_u64(cpu), as_u64(memory)};
}

// kQuiet is a client that sent no frame after the handshake. The loop treats it like kDone:
// nothing is logged and no recovery is run.
enum class Served { kDone, kQuiet };

// B: one connection. A failure goes to C.
IoResult<Served> serve_connection(PipeInstance& pipe, const StopSignal& stop,
                                  ConnectionRecord& record) {
  // Stored before the other steps because the loop takes the capabilities out of the record to
  // recover run folders after a failure.
  NUVRA_TRY_ASSIGN(record.capabilities, service_capabilities());
  NUVRA_TRY(check_peer_executable(pipe));
  StreamSocket& client = pipe.client();
  NUVRA_TRY(server_handshake(client, platform::deadline_after(std::chrono::seconds(5))));
  NUVRA_TRY_LET(auto frame,
                read_pipe_frame(client, platform::deadline_after(std::chrono::seconds(5))));
  if (!frame) return Served::kQuiet;
  record.frame = std::move(*frame);
  // Repeated because the first check was made before the handshake and the wait for the frame;
  // this one comes just before the frame is acted on.
  NUVRA_TRY(check_peer_executable(pipe));
  NUVRA_TRY_LET(ClientSetup setup,
                check_project_setup_as_client(pipe, record.frame, record.capabilities));
  record.setup = std::move(setup);
  // Refers into record.setup, which must stay in place until the function ends; only its image is
  // moved out below.
  const bj::object& request = record.setup->check.request;
  if (request.contains("persistent_machine")) {
    NUVRA_TRY_LET(HostFacts host, read_host_facts());
    // Resolved before the store is opened, so a refused size leaves the machine's store untouched.
    NUVRA_TRY_LET(proto::MachinePerformance pair,
                  resolve_machine_performance(requested_pair(request), host));
    NUVRA_TRY_ASSIGN(record.machine,
                     open_machine_store_as_client(pipe, record.setup->check.profile));
    record.machine->cpu_count = pair.cpu_count;
    record.machine->memory_mib = pair.memory_mib;
  }
  NUVRA_TRY_ASSIGN(record.run_ref, required_string(request, "run_ref"));
  record.run_id = Uuid::random_v4();
  NUVRA_TRY_LET(fs::path runs, project_runs_dir());
  record.run_dir = runs / record.run_id.text();
  // Opened before the run folder exists, so a log that cannot be opened stops the connection
  // before there is anything to recover.
  NUVRA_TRY_ASSIGN(record.session_log, open_service_log(kSessionLog));
  std::error_code ec;
  // create_directory returns false without an error code when the folder is already there. That is
  // turned into kAlreadyExists, so a run never starts in a folder it did not make.
  if (!fs::create_directory(record.run_dir, ec)) {
    return io_fail(ec ? IoError::from_errno(ec.value())
                      : IoError::os(platform::win32::kAlreadyExists));
  }

  ProjectSessionInputs inputs;
  inputs.run_id = record.run_id;
  inputs.run_dir = record.run_dir;
  inputs.connection = &pipe;
  inputs.image = std::move(record.setup->image);
  inputs.request = request;
  inputs.capabilities = record.capabilities;
  inputs.volume_profile = record.setup->check.profile;
  inputs.desktop_store = record.setup->check.desktop_store;
  inputs.machine = record.machine.get();
  inputs.lease_slot = &record.lease;
  inputs.run_ref = record.run_ref;
  inputs.stop = &stop;
  // The result is kept rather than returned on error, so that the recovery, the path removal and
  // the log line below also happen for a failed run.
  auto run = run_project_session(std::move(inputs));

  // An error here is returned in place of the run's own result, and no session line is written.
  NUVRA_TRY(recover_project_run(record.run_dir, record.capabilities));
  // Best effort under the client's identity: if impersonation fails the removal is skipped, and
  // its own result does not affect the run.
  if (record.machine && record.lease) {
    auto scope = platform::impersonate_named_pipe_client(pipe);
    if (scope) [[maybe_unused]]
      auto removed = remove_machine_path(record.machine->node, *record.lease);
  }
  // A good run logs a null failure and guestResult true; a failed one logs the error's kind and
  // false. "released" can be a constant because this point is reached only after the recovery
  // succeeded.
  const bj::object run_record{
      {"failure",
       run ? bj::value(nullptr) : bj::value(std::string(run.error().kind_description()))},
      {"guestResult", run.has_value()},
      {"released", true},
      {"run", record.run_ref},
      {"vm", record.run_id.text()}};
  NUVRA_TRY(append_synced(*record.session_log, json::write(run_record) + "\n"));
  if (!run) return std::unexpected(run.error());

  const std::string payload = json::write(*run);
  std::string result(1, static_cast<char>(kResultByte));
  result.append(proto::frame_bytes(payload));
  NUVRA_TRY(client.write_all(result));
  NUVRA_TRY(await_result_ack(client, platform::deadline_after(std::chrono::seconds(10))));
  // Flushed to disk after the client's acknowledgement and before the service sends its own, so a
  // client that receives that byte knows the closing line is stored.
  const bj::object close_record{
      {"run", record.run_ref}, {"sessionClosed", true}, {"vm", record.run_id.text()}};
  NUVRA_TRY(append_synced(*record.session_log, json::write(close_record) + "\n"));
  NUVRA_TRY(write_control_byte(client, kResultAckByte));
  char last = 0;
  NUVRA_TRY(client.read_exact(&last, 1, platform::deadline_after(std::chrono::seconds(5))));
  if (last != kFinalAckByte) return refuse(kGeneralRefusal);
  return Served::kDone;
}

// C: a failed connection. An error here ends the loop.
IoStatus handle_failed_connection(PipeInstance& pipe, const IoError& failure,
                                  const bj::object& capabilities) {
  NUVRA_TRY_LET(platform::FileHandle log, open_service_log(kErrorLog));
  NUVRA_TRY(append_synced(log, std::string(failure.kind_description()) + "\n"));
  if (pipe.connected()) {
    StreamSocket& client = pipe.client();
    // The read waits up to 3 seconds for the client to react before the caller disconnects the
    // pipe; what it returns does not matter.
    if (write_control_byte(client, kFailureByte)) {
      char discarded;
      [[maybe_unused]] auto read =
          client.read_some(&discarded, 1, platform::deadline_after(std::chrono::seconds(3)));
    }
  }
  return recover_project_runs(capabilities);
}

}  // namespace

IoStatus report_service_running(const platform::ServiceStatusHandle& status) {
  platform::ServiceStatus running;
  running.current_state = platform::kServiceRunning;
  running.controls_accepted = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
  auto reported = platform::set_service_status(status, running);
  if (!reported) return refuse(reported.error().display());
  return io_ok();
}

IoResult<ClientSetup> check_project_setup_as_client(const PipeInstance& pipe,
                                                    std::string_view frame,
                                                    const bj::object& capabilities) {
  // All three steps run under the client's identity, and the first failure returns without a
  // partly filled ClientSetup.
  return impersonate_pipe_client(pipe, [&]() -> IoResult<ClientSetup> {
    NUVRA_TRY_LET(ProjectSetupCheck check, check_project_setup_request(frame, capabilities));
    NUVRA_TRY_LET(auto workspace, open_project_workspace(check.request));
    NUVRA_TRY_LET(BootAttachments image, open_boot_image(check.profile, 1, check.desktop_store));
    return ClientSetup{std::move(check), std::move(workspace), std::move(image)};
  });
}

IoResult<std::unique_ptr<PersistentMachine>> open_machine_store_as_client(
    const PipeInstance& pipe, const bj::object& volume_profile) {
  return impersonate_pipe_client(pipe, [&] { return open_persistent_machine(volume_profile); });
}

IoStatus drive_service_connection(PipeInstance& pipe, const StopSignal& stop) {
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    const platform::NativeHandle sources[2] = {pipe.listen_handle(), stop.handle()};
    // Waits without a time limit, starting at index 0 or 1 at random so that neither source is
    // always preferred when both are ready.
    auto ready = platform::wait_any(sources, std::nullopt, random() % 2);
    if (*ready == 1) return io_ok();
    NUVRA_TRY_LET(bool connected, pipe.connect(stop.handle()));
    if (!connected) return io_ok();
    {
      ConnectionRecord record;
      auto served = serve_connection(pipe, stop, record);
      if (!served) {
        // Moved out first, because the next line empties the record. That releases the machine,
        // the setup and the session log before recovery works on the run folders.
        const bj::object capabilities = std::move(record.capabilities);
        record = ConnectionRecord{};
        NUVRA_TRY(handle_failed_connection(pipe, served.error(), capabilities));
      }
    }
    auto disconnected = pipe.disconnect();
    // A client that has already gone is no error; any other disconnect failure ends the loop.
    if (!disconnected && !disconnected.error().is_os(platform::win32::kPipeNotConnected))
      return disconnected;
    if (stop.is_set()) return io_ok();
  }
}

}  // namespace nuvra::sandbox_vm
