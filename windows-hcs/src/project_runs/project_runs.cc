/*
 * Carries out one guest command over the control socket and cleans up run folders left on disk.
 * The exchange runs in a fixed order: initialize, command, output frames, result, acknowledgement.
 * Frames in both directions pass validate_guest_frame with the same session object, and the state
 * it leaves there decides how the next step reads the reply. The sweep checks each entry under the
 * runs folder and passes it to recover_project_run, which gives back disk grants before it deletes
 * the files they concern.
 */
#include "project_runs/project_runs.h"

#include <system_error>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "machine_disks/machine_disks.h"
#include "machines/machine_store.h"
#include "proto/sandbox_protocol.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;
namespace bj = boost::json;
using platform::io_fail;
using platform::io_ok;

IoStatus write_guest_frame(GuestControlSession& session, std::string_view payload,
                           StreamSocket& socket) {
  // Checked before anything is written, so a refused frame puts no bytes on the socket.
  if (auto code = validate_guest_frame(session, GuestFrameDirection::kOutbound, payload))
    return refuse(*code);
  return socket.write_all(proto::frame_bytes(payload));
}

IoResult<std::string> read_guest_frame(GuestControlSession& session, StreamSocket& socket) {
  // The state is checked before the read, so a call made when no guest frame is due fails at once
  // and does not wait on the socket.
  const auto state = session.state;
  if (state != GuestControlState::kInitializeSent && state != GuestControlState::kCommandSent &&
      state != GuestControlState::kCommandAccepted && state != GuestControlState::kCommandRejected)
    return io_fail(IoError::with_message(IoErrorKind::kInvalidData, "unexpected guest frame"));
  unsigned char header[4];
  NUVRA_TRY(socket.read_exact(reinterpret_cast<char*>(header), 4));
  // The length is big-endian: the header bytes 00 00 01 00 announce 256 bytes of payload.
  const std::uint32_t length = proto::read_be32(header);
  // Must come before the allocation below, as four header bytes could otherwise ask for almost 4
  // GiB. An empty payload is refused too.
  if (length < 1 || length > kMaxGuestFramePayload)
    return io_fail(IoError::with_message(IoErrorKind::kInvalidData, "invalid frame length"));
  std::string payload(length, '\0');
  NUVRA_TRY(socket.read_exact(payload.data(), length));
  if (auto code = validate_guest_frame(session, GuestFrameDirection::kInbound, payload))
    return refuse(*code);
  return payload;
}

// Every step returns on its first failure. The sender is held by value, so leaving this function
// by any path closes the channel, which is how the relay learns that the stream has ended.
IoResult<bj::value> run_guest_project_command(const Uuid& runtime_id, const bj::object& request,
                                              std::string runner_digest,
                                              std::shared_ptr<std::atomic<bool>> stopping,
                                              EventSender sender) {
  NUVRA_TRY_LET(std::string run_ref, required_string(request, "run_ref"));
  const auto* policy = request.if_contains("policy_id");
  // A missing or non-string policy_id counts as an ordinary run. The flag shapes the session, the
  // initialize frame and, at the end, where the output is taken from.
  const bool chat_shell = policy && policy->is_string() && policy->as_string() == "chat-shell-v1";
  NUVRA_TRY_LET(GuestControlSession session,
                new_guest_control_session(run_ref, std::string(kProjectCommandRef), chat_shell));
  NUVRA_TRY_LET(StreamSocket socket, connect_guest_control(runtime_id, *stopping));

  bj::object initialize{{"guest_control_version", 1},
                        {"type", "initialize_v1"},
                        {"run_ref", run_ref},
                        {"runner_sha256", runner_digest},
                        {"mount_plan", bj::object{{"workspace_entries", 0},
                                                  {"exact_files", bj::array()},
                                                  {"dependency_roots", bj::array()}}}};
  if (chat_shell) {
    initialize["profile"] = "chat_shell_v1";
    initialize["egress"] = request.contains("egress_socket_path");
    if (const auto* bundle = request.if_contains("git_trust_bundle"))
      initialize["git_trust_bundle"] = *bundle;
  }
  socket.set_receive_timeout(std::chrono::seconds(30));
  NUVRA_TRY(write_guest_frame(session, json::write(initialize), socket));
  // The reply's text is dropped; the call matters because it validates the frame and moves the
  // session on to where a command may follow.
  NUVRA_TRY(read_guest_frame(session, socket));

  const auto* guest_command = request.if_contains("guest_command");
  if (!guest_command || !guest_command->is_object()) return refuse(kGeneralRefusal);
  // A copy, so the protocol fields added below do not change the caller's request.
  bj::object command = guest_command->as_object();
  const auto* timeout = command.if_contains("timeout_ms");
  // The JSON library keeps an integer as int64 when it fits and as uint64 only above that, so
  // 60000 arrives as int64 and both kinds must be accepted. A missing, negative or fractional
  // timeout is refused.
  if (!timeout || !timeout->is_uint64()) {
    if (!(timeout && timeout->is_int64() && timeout->as_int64() >= 0))
      return refuse(kGeneralRefusal);
  }
  const std::uint64_t timeout_ms =
      timeout->is_uint64() ? timeout->as_uint64() : static_cast<std::uint64_t>(timeout->as_int64());
  command["type"] = "command_v1";
  command["run_ref"] = run_ref;
  command["guest_control_version"] = 1;
  command["command_ref"] = std::string(kProjectCommandRef);
  // The socket waits five seconds longer than the command's own timeout: 60000 gives 65000 ms. The
  // cap is applied before the addition, since the largest uint64 plus 5000 would wrap round to
  // 4999 ms.
  socket.set_receive_timeout(
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1'000'000'000'000ull) + 5'000));
  NUVRA_TRY(write_guest_frame(session, json::write(command), socket));
  NUVRA_TRY(read_guest_frame(session, socket));
  // A rejection is also a valid frame here, so the read succeeds and only the state tells the two
  // replies apart.
  if (session.state != GuestControlState::kCommandAccepted) return refuse("guest rejected command");
  if (!sender.send(proto::EventGuestReady{})) return refuse("channel closed");

  bj::value result;
  for (;;) {
    NUVRA_TRY_LET(std::string payload, read_guest_frame(session, socket));
    auto parsed = json::parse(payload);
    if (!parsed) return refuse(parsed.error().text());
    // The state was updated by the read just above, so it describes this payload: either the final
    // result or one more piece of output.
    if (session.state == GuestControlState::kResultReceived) {
      result = std::move(*parsed);
      break;
    }
    NUVRA_TRY_LET(std::string text, required_string(*parsed, "text"));
    NUVRA_TRY_LET(std::string stream, required_string(*parsed, "stream"));
    proto::SandboxVmHelperEvent event;
    if (stream == "stdout") {
      event = proto::EventStdout{std::move(text)};
    } else if (stream == "stderr") {
      event = proto::EventStderr{std::move(text)};
    } else {
      return refuse(kGeneralRefusal);
    }
    // While the queue is full this waits, and no further frames are read from the guest. It fails
    // once the relay has closed its end, which gets this thread out of the loop after a
    // cancellation.
    if (!sender.send(std::move(event))) return refuse("channel closed");
  }
  // Sent before the result's fields are looked at, so a result refused below has been acknowledged
  // as well.
  bj::object ack{{"guest_control_version", 1},
                 {"type", "result_ack_v1"},
                 {"run_ref", run_ref},
                 {"command_ref", std::string(kProjectCommandRef)}};
  NUVRA_TRY(write_guest_frame(session, json::write(ack), socket));
  std::string out;
  std::string err;
  // A chat shell run returns both strings empty; its output has gone out as events only.
  if (!chat_shell) {
    NUVRA_TRY_ASSIGN(out, required_string(result, "stdout"));
    NUVRA_TRY_ASSIGN(err, required_string(result, "stderr"));
  }
  const auto* outcome = result.as_object().if_contains("outcome");
  if (!outcome || !outcome->is_string() || outcome->as_string() != "exited")
    return refuse("guest command did not exit normally");
  // A key the guest left out becomes null in the returned object and does not fail the run.
  const auto member = [&](const char* key) -> bj::value {
    const auto* v = result.as_object().if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  return bj::value(bj::object{{"stdout", out},
                              {"stderr", err},
                              {"timedOut", member("timed_out")},
                              {"exit", member("exit_code")},
                              {"truncated", member("output_truncated")},
                              {"run", run_ref}});
}

IoResult<fs::path> project_runs_dir() {
  NUVRA_TRY_LET(fs::path install, service_install_dir());
  return install / "project-runs";
}

// The folder itself goes last, so a failure on the way leaves it in place for a later sweep. Files
// that are already gone are no error.
IoStatus recover_project_run(const fs::path& run_dir, const bj::object& capabilities) {
  NUVRA_TRY_LET(auto attributes, platform::entry_attributes_no_follow(run_dir));
  if (!attributes.is_directory || attributes.is_reparse_point) return refuse(kGeneralRefusal);
  NUVRA_TRY(recover_run_scratch_grant(run_dir, run_dir / "scratch.vhdx"));
  const fs::path image_record = run_dir / "machine-image.json";
  std::error_code ec;
  // An entry whose status cannot be read counts as present, so the open below reports the failure
  // and the capabilities are not used in its place.
  if (fs::symlink_status(image_record, ec).type() != fs::file_type::not_found) {
    NUVRA_TRY_LET(platform::FileHandle file, platform::FileHandle::open_read(image_record));
    NUVRA_TRY_LET(std::string text, file.read_all(1'048'576));
    auto parsed = json::parse(text);
    if (!parsed) {
      return io_fail(IoError::with_message(IoErrorKind::kInvalidData, parsed.error().text()));
    }
    // The record names the disks this run was given, so it stands in for the current capabilities.
    // It is deleted only after the grants are given back; a failed attempt can then be repeated
    // from it.
    NUVRA_TRY(recover_machine_disk_grants(run_dir, bj::object{{"desktopImage", *parsed}}));
    if (!fs::remove(image_record, ec) && ec) return platform::io_fail_errno(ec.value());
  } else {
    NUVRA_TRY(recover_machine_disk_grants(run_dir, capabilities));
  }
  fs::remove(run_dir / "machine-image.pending", ec);
  if (ec) return platform::io_fail_errno(ec.value());
  fs::remove(run_dir / "scratch.vhdx", ec);
  if (ec) return platform::io_fail_errno(ec.value());
  // Not recursive: a file nobody expected makes this fail and is kept.
  fs::remove(run_dir, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  return io_ok();
}

IoStatus recover_project_runs(const bj::object& capabilities) {
  NUVRA_TRY_LET(fs::path runs, project_runs_dir());
  std::error_code ec;
  fs::create_directory(runs, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  // create_directory also succeeds when a link to a folder is already there, so the entry itself
  // is examined without following it.
  NUVRA_TRY_LET(auto attributes, platform::entry_attributes_no_follow(runs));
  if (!attributes.is_directory || attributes.is_reparse_point) return refuse(kGeneralRefusal);
  fs::directory_iterator it(runs, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  // A failed increment turns the iterator into the end iterator, so the loop simply stops and the
  // error is picked up after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    NUVRA_TRY_LET(auto entry_attributes, platform::entry_attributes_no_follow(entry));
    // The surrogate bit marks reparse points that stand for another path, such as symbolic links.
    // Other reparse points pass this check but are refused in recover_project_run.
    const bool surrogate = entry_attributes.is_reparse_point &&
                           (entry_attributes.reparse_tag & platform::kReparseTagNameSurrogate) != 0;
    if ((!entry_attributes.is_directory && !entry_attributes.is_reparse_point) || surrogate ||
        !Uuid::parse(entry.filename().string()))
      return refuse(kGeneralRefusal);
    // The first folder that fails ends the sweep, and the remaining ones stay untouched.
    NUVRA_TRY(recover_project_run(entry, capabilities));
  }
  if (ec) return platform::io_fail_errno(ec.value());
  return io_ok();
}

IoResult<platform::FileHandle> open_service_log(std::string_view name) {
  NUVRA_TRY_LET(fs::path install, service_install_dir());
  NUVRA_TRY_LET(platform::FileHandle file, platform::FileHandle::open_append(install / name));
  NUVRA_TRY_LET(std::uint64_t size, file.size());
  // The size is tested only on opening, so a log can grow past the limit while it is open. At
  // 4194303 bytes it is kept, at 4194304 it is emptied.
  if (size >= kServiceLogLimit) NUVRA_TRY(file.set_length(0));
  return file;
}

}  // namespace nuvra::sandbox_vm
