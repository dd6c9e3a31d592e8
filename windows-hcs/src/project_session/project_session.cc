/*
 * Takes one project session from disk preparation to VM shutdown and returns its result. A worker
 * thread runs the guest command and puts events into a channel, while the session's own thread
 * relays them to the helper's pipe and watches for a cancel byte or the stop signal. Whatever ends
 * the relay, the channel's receiving side is closed, the stop flag set and the VM terminated
 * before the worker is joined. The scratch disk's grant is given back last.
 */
#include "project_session/project_session.h"

#include <random>
#include <system_error>
#include <thread>

#include <boost/json/value.hpp>

#include "egress/egress.h"
#include "machines/compute_system.h"
#include "project_runs/event_channel.h"
#include "project_runs/project_runs.h"
#include "proto/sandbox_protocol.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::io_fail;
using platform::io_ok;

namespace {

using RunResult = IoResult<bj::value>;

// The guest session on a thread of its own; its outcome is taken once it has finished.
struct GuestTask {
  // Shared with the thread, so a detached worker still has a place to write its result. Others may
  // read it only after the join.
  struct State {
    std::optional<RunResult> result;
  };
  std::thread thread;
  std::shared_ptr<State> state = std::make_shared<State>();

  RunResult join() {
    thread.join();
    // Empty means that an exception ended the worker before it had a result.
    if (state->result) return std::move(*state->result);
    return refuse("guest session task panicked");
  }
  void detach() { thread.detach(); }
};

// The grant is handed out through the parameter so that the caller can give it back. If the copy
// fails it stays empty and there is nothing to give back.
IoStatus prepare_fresh_disks(const ProjectSessionInputs& in, const fs::path& scratch,
                             std::optional<ScratchGrant>& grant) {
  NUVRA_TRY_LET(fs::path install, service_install_dir());
  std::error_code ec;
  fs::copy_file(install / "scratch.vhdx", scratch, fs::copy_options::overwrite_existing, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  NUVRA_TRY_ASSIGN(grant, grant_scratch_disk_access(in.run_dir, in.run_id, scratch));
  return io_ok();
}

IoStatus prepare_machine_disks(ProjectSessionInputs& in) {
  // The marker is created while impersonating the pipe's client. The lease goes into the caller's
  // slot at once, so the caller has it even when a later step fails.
  NUVRA_TRY_LET(std::string lease, impersonate_pipe_client(*in.connection, [&] {
                  return create_machine_use_marker(*in.machine, in.run_id);
                }));
  *in.lease_slot = std::move(lease);
  // The record is written under a second name and then renamed, so recover_project_run finds
  // either a complete machine-image.json or none. It deletes a leftover pending file without
  // reading it.
  const fs::path pending = in.run_dir / "machine-image.pending";
  {
    NUVRA_TRY_LET(platform::FileHandle file, platform::FileHandle::create_new(pending));
    // Two keys in this order, each copied as the profile holds it.
    std::string record;
    json::Writer w(record);
    w.begin_object();
    for (const char* key : {"store", "volumeImage"}) {
      w.key(key);
      const auto* v = in.volume_profile.if_contains(key);
      w.value(v ? *v : bj::value(nullptr));
    }
    w.end_object();
    NUVRA_TRY(file.write_all(record));
    // The contents are flushed before the rename gives the file the name that recovery trusts.
    NUVRA_TRY(file.flush());
  }
  // This must precede the grant below: if the service stops in between, recovery still knows which
  // disks to look at.
  NUVRA_TRY(rename_write_through(pending, in.run_dir / "machine-image.json"));
  return grant_machine_disk_access(*in.machine, in.run_dir, in.run_id);
}

IoStatus hand_over_egress(const std::string& owner_sid, const std::string& path,
                          const Uuid& runtime_id) {
  auto endpoint = read_egress_endpoint(path);
  if (!endpoint) return refuse("invalid egress endpoint");
  // The listener is bound to the VM's runtime id, so this can run only once the VM exists.
  NUVRA_TRY_LET(
      platform::HvListener listener,
      platform::HvListener::bind_listen({runtime_id.text(), std::string(kGuestEgressService)}, 32));
  NUVRA_TRY_LET(PipeInstance egress_pipe, create_owner_pipe(owner_sid, endpoint->pipe_name));
  // Both are closed when this returns, whatever the outcome.
  return hand_over_egress_listener(egress_pipe, endpoint->process_id, listener,
                                   platform::deadline_after(std::chrono::seconds(10)));
}

// Steps 9 to 15: everything while the VM exists.
RunResult while_vm_runs(ProjectSessionInputs& in, RunningVm& vm, const std::string& owner_sid,
                        const std::string& runner_digest,
                        const std::shared_ptr<std::atomic<bool>>& stopping,
                        std::optional<GuestTask>& task) {
  NUVRA_TRY_LET(Uuid runtime_id, query_compute_system_runtime_id(vm));
  // Handed over before the helper is told that the VM runs and before the guest command starts.
  if (const auto* egress = in.request.if_contains("egress_socket_path");
      egress && egress->is_string())
    NUVRA_TRY(hand_over_egress(owner_sid, std::string(egress->as_string()), runtime_id));

  StreamSocket& pipe = in.connection->client();
  // One byte followed by the 16 bytes of the runtime id, sent as a single message of 17 bytes.
  std::string running(1, static_cast<char>(kVmRunningByte));
  running.append(reinterpret_cast<const char*>(runtime_id.bytes.data()), runtime_id.bytes.size());
  NUVRA_TRY(pipe.write_all(running));
  char ready = 0;
  // No worker exists until the helper has answered, so no event can reach the pipe ahead of this
  // exchange.
  NUVRA_TRY(pipe.read_exact(&ready, 1, platform::deadline_after(std::chrono::seconds(10))));
  if (ready != kHelperReadyByte) return refuse(kGeneralRefusal);

  auto channel = std::make_shared<EventChannel>(8);
  task.emplace();
  // The worker gets copies of the request and the digest, because it may outlive this function
  // and, when detached, the whole session.
  task->thread = std::thread([state = task->state, runtime_id, request = in.request, runner_digest,
                              stopping, sender = EventSender(channel)]() mutable {
    try {
      state->result = run_guest_project_command(runtime_id, request, runner_digest, stopping,
                                                std::move(sender));
    } catch (...) {
      state->result.reset();
    }
  });

  const RelayOutcome relayed = relay_guest_events(*channel, pipe, in.stop->handle());
  RunResult result = refuse(kGeneralRefusal);
  switch (relayed.end) {
    case RelayEnd::kChannelClosed:
      // The channel can close before the worker has stored its result, so the result is read only
      // after the join. The reset then tells run_project_session that no thread is left.
      result = task->join();
      task.reset();
      break;
    case RelayEnd::kCancelled:
      result = cancelled_result(in.run_ref);
      break;
    case RelayEnd::kInterrupted:
      result = io_fail(IoError::of_kind(IoErrorKind::kInterrupted));
      break;
    case RelayEnd::kFailed:
      result = io_fail(*relayed.error);
      break;
  }
  // Wakes a worker that waits on a full queue and makes its later sends fail; without this the
  // caller's join could wait forever.
  channel->close_receiver();
  return result;
}

}  // namespace

RelayOutcome relay_guest_events(EventChannel& channel, StreamSocket& pipe,
                                platform::NativeHandle stop) {
  std::minstd_rand random(std::random_device{}());
  const auto failed = [](IoError e) { return RelayOutcome{RelayEnd::kFailed, std::move(e)}; };
  for (;;) {
    const platform::NativeHandle sources[3] = {channel.ready_handle(), pipe.handle(), stop};
    auto ready_source = platform::wait_any(sources, std::nullopt, random() % 3);
    if (*ready_source == 0) {
      bool closed = false;
      auto event = channel.try_receive(closed);
      if (event) {
        auto frame = proto::encode_helper_event_frame(*event);
        if (!frame) return failed(IoError::other(std::string(frame.error().text())));
        // A helper that stops reading holds the relay for at most five seconds per frame.
        auto written =
            write_event_frame(pipe, *frame, platform::deadline_after(std::chrono::seconds(5)));
        if (!written) return failed(written.error());
        // Goes back to the wait after each event and does not drain the queue, so a cancel or stop
        // is noticed between events.
        continue;
      }
      if (!closed) continue;
      return {RelayEnd::kChannelClosed, std::nullopt};
    }
    if (*ready_source == 1) {
      // A byte is taken from the helper only when it is the source that is ready.
      char byte = 0;
      auto got = pipe.read_some(&byte, 1);
      if (!got) return failed(got.error());
      // The helper has closed its end without asking to cancel, which counts as a failure and not
      // as a cancellation.
      if (*got == 0) return failed(IoError::of_kind(IoErrorKind::kUnexpectedEof));
      if (byte == kCancelByte) return {RelayEnd::kCancelled, std::nullopt};
      return failed(IoError::other(std::string(kGeneralRefusal)));
    }
    return {RelayEnd::kInterrupted, std::nullopt};
  }
}

// Both output strings are empty even when output was relayed before the cancellation. Unlike a
// finished run's result, it has no timedOut or truncated key.
bj::value cancelled_result(const std::string& run_ref) {
  return bj::object{
      {"cancelled", true}, {"exit", 130}, {"run", run_ref}, {"stderr", ""}, {"stdout", ""}};
}

RunResult run_project_session(ProjectSessionInputs in) {
  const fs::path scratch = in.run_dir / "scratch.vhdx";
  std::optional<ScratchGrant> grant;
  RunResult result = refuse(kGeneralRefusal);
  IoStatus disks = in.machine ? prepare_machine_disks(in) : prepare_fresh_disks(in, scratch, grant);
  if (!disks) {
    result = std::unexpected(disks.error());
  } else {
    // Copied now, because the image is moved into create_and_start_vm below.
    const std::string runner_digest = in.image.runner_sha256;
    auto owner = required_string(in.capabilities, "sid");
    if (!owner) {
      result = std::unexpected(owner.error());
    } else {
      std::optional<PersistentMachineBoot> persistent;
      if (in.machine) persistent = in.machine->machine_boot();
      auto vm = create_and_start_vm(
          std::move(in.image), in.run_id, *owner, in.machine ? in.machine->system_disk : scratch,
          in.request.contains("egress_socket_path"), in.desktop_store, persistent);
      if (!vm) {
        result = std::unexpected(vm.error());
      } else {
        auto stopping = std::make_shared<std::atomic<bool>>(false);
        std::optional<GuestTask> task;
        result = while_vm_runs(in, *vm, *owner, runner_digest, stopping, task);
        // The flag and the end of the VM come before the join, so a worker still waiting on the
        // guest can finish.
        stopping->store(true);
        auto terminated = terminate_compute_system(std::move(*vm));
        if (!terminated) {
          result = std::unexpected(terminated.error());
          // The VM may still be alive and the worker blocked on it, so a join could hang. The
          // thread is left to itself with the state it shares.
          if (task) task->detach();
        } else if (task) {
          // The relay's ending has already decided the result, so the worker's own is dropped.
          [[maybe_unused]] auto discarded = task->join();
        }
      }
    }
  }
  // All paths above fall through to here; an early return would leave the grant in place. A
  // failure to give it back replaces even a successful result. With a machine the grant is empty
  // and this is skipped.
  if (grant) {
    auto recovered = recover_scratch_grant(std::move(*grant));
    if (!recovered) result = std::unexpected(recovered.error());
  }
  return result;
}

}  // namespace nuvra::sandbox_vm
