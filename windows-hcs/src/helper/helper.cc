/*
 * Takes one framed setup request from standard input through local checks and a session with the
 * owner's service to event frames on standard output. run_sandbox_helper drives it: the checks
 * yield the canonical request and storage profile, the opened workspace goes to the share thread,
 * and the relay returns the service's result. After the request is sent, reads from the service go
 * through one BufferedPipe while writes go straight to the socket. Order matters: the share thread
 * starts before the ready byte goes out, and the result is acknowledged before its text is
 * written.
 */
#include "helper/helper.h"

#include <limits>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "egress/egress.h"
#include "machines/user_share.h"
#include "user_share/share_session.h"
#include "proto/setup_request.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm {

namespace bj = boost::json;
using platform::io_fail;
using platform::io_ok;

namespace {

// The canonical request may hold no member outside this list, so one the frame decoder learns to
// accept stays refused here until it is added.
constexpr std::string_view kAllowedMembers[] = {"kind",
                                                "version",
                                                "run_ref",
                                                "policy_id",
                                                "image_digest",
                                                "architecture",
                                                "guest_command",
                                                "git_trust_bundle",
                                                "machine_cpu_count",
                                                "machine_memory_mib",
                                                "workspace_identity",
                                                "persistent_machine",
                                                "egress_socket_path",
                                                "host_workspace_path",
                                                "sandbox_image_store_root",
                                                "readonly_dependency_roots",
                                                "readonly_hardlinked_files"};

// A missing member and one of another type both answer false, as in the two checks below, so
// callers need no separate test for either.
bool is_string_value(const bj::object& o, std::string_view key, std::string_view want) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && v->as_string() == want;
}

bool is_true(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

bool is_empty_array(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() && v->as_array().empty();
}

// "run-" and 16 hex digits of either case, 20 characters in all.
bool is_run_ref(std::string_view s) {
  if (s.size() != 20 || !s.starts_with("run-")) return false;
  for (char c : s.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Rust-style unsigned parsing, with its texts.
IoResult<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return refuse("cannot parse integer from empty string");
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return refuse("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and d = 6, the limit is 1844674407370955160, and the text is refused;
    // with a final 5 the limit equals v and it passes.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return refuse("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

// Accepts both JSON integer kinds and narrows to 32 bits: 2147483647 passes, 2147483648 is too
// large and -2147483649 too small. A missing or non-integer value gets the general refusal.
IoResult<std::int32_t> exit_code_of(const bj::object& result) {
  const auto* exit = result.if_contains("exit");
  if (!exit) return refuse(kGeneralRefusal);
  if (exit->is_uint64()) {
    const std::uint64_t v = exit->as_uint64();
    if (v >= (std::uint64_t{1} << 63)) return refuse(kGeneralRefusal);
    if (v > 2'147'483'647u) return refuse("number too large to fit in target type");
    return static_cast<std::int32_t>(v);
  }
  if (exit->is_int64()) {
    const std::int64_t v = exit->as_int64();
    if (v > 2'147'483'647) return refuse("number too large to fit in target type");
    if (v < -2'147'483'648LL) return refuse("number too small to fit in target type");
    return static_cast<std::int32_t>(v);
  }
  return refuse(kGeneralRefusal);
}

}  // namespace

// The setup check reads the two flags, and run_sandbox_helper uses the SID to find the service
// pipe.
IoResult<bj::object> service_capabilities() {
  NUVRA_TRY_LET(std::string sid, read_owner_sid());
  return bj::object{{"sid", sid}, {"machine", true}, {"chatEgress", true}};
}

// The frame includes its 4-byte length header. The checks work on the canonical form rebuilt from
// the decoded request, and that form is what later steps receive.
IoResult<ProjectSetupCheck> check_project_setup_request(std::string_view frame,
                                                        const bj::object& capabilities) {
  auto parsed = proto::decode_setup_frame(frame, proto::kMaxGuestCommandTimeoutMs,
                                          proto::kMaxGuestOutputBudgetBytes);
  if (!parsed) return refuse(parsed.error().text());
  bj::value canonical = proto::setup_request_value(*parsed, true);
  auto received = json::parse(frame.substr(4));
  // Both sides are written by the same writer, so spacing does not matter but content does. A
  // member the decoder drops or normalizes, such as an optional one sent as null, makes the texts
  // differ and is refused.
  if (!received || json::write(canonical) != json::write(*received)) return refuse(kGeneralRefusal);
  const bj::object& request = canonical.as_object();
  NUVRA_TRY_LET(std::string run_ref, required_string(request, "run_ref"));
  if (!is_run_ref(run_ref)) return refuse(kGeneralRefusal);
  if (!is_string_value(request, "kind", "setup") ||
      !is_string_value(request, "architecture", "x86_64"))
    return refuse(kGeneralRefusal);
  NUVRA_TRY_LET(std::string policy, required_string(request, "policy_id"));
  const bool chat_shell = policy == "chat-shell-v1";
  if (!chat_shell && policy != "project-command-v1") return refuse(kGeneralRefusal);
  for (const auto& member : request) {
    bool allowed = false;
    for (std::string_view name : kAllowedMembers) allowed = allowed || member.key() == name;
    if (!allowed) return refuse(kGeneralRefusal);
  }
  if (!is_empty_array(request, "readonly_dependency_roots") ||
      !is_empty_array(request, "readonly_hardlinked_files"))
    return refuse(kGeneralRefusal);
  if (is_string_value(request.at("guest_command").as_object(), "executable",
                      "native_harness_containment_fixture"))
    return refuse(kGeneralRefusal);
  // An egress path needs the capability, the chat policy and a readable endpoint together; leaving
  // the member out is accepted.
  if (const auto* egress = request.if_contains("egress_socket_path")) {
    if (!is_true(capabilities, "chatEgress") || !chat_shell || !egress->is_string() ||
        !read_egress_endpoint(egress->as_string()))
      return refuse(kGeneralRefusal);
  }
  // Built before the machine check, which needs to know whether the request names the desktop
  // store.
  NUVRA_TRY_LET(VolumeProfile profile, build_storage_profile(canonical));
  if (const auto* machine = request.if_contains("persistent_machine")) {
    if (!machine->is_string() || machine->as_string() != "my-computer" ||
        !is_true(capabilities, "machine") || !profile.desktop_store || !chat_shell)
      return refuse(kGeneralRefusal);
  }
  return ProjectSetupCheck{request, std::move(profile.profile), profile.desktop_store};
}

IoResult<std::shared_ptr<WorkspaceRoot>> open_project_workspace(const bj::object& request) {
  NUVRA_TRY_LET(std::string path, required_string(request, "host_workspace_path"));
  NUVRA_TRY_LET(auto root, open_workspace_root(path));
  NUVRA_TRY_LET(std::string identity, required_string(request, "workspace_identity"));
  // A path can come to name another directory, so the identity of the root actually opened has to
  // equal the one requested.
  if (identity != root->identity) return refuse(kGeneralRefusal);
  return root;
}

IoResult<BootAttachments> open_boot_image(const bj::object& profile,
                                          std::uint64_t minimum_release_sequence,
                                          bool desktop_store) {
  NUVRA_TRY_LET(std::string folder, required_string(profile, "volumeImage"));
  NUVRA_TRY_LET(BootAttachments image, load_boot_attachments(folder, minimum_release_sequence));
  // Loading proves nothing about which image was asked for: the folder of another valid image
  // loads too, so digest and role are compared with the profile afterwards.
  if (!is_string_value(profile, "identity", image.manifest_digest) ||
      image.desktop_role != desktop_store)
    return refuse(kGeneralRefusal);
  return image;
}

// Does not take the output lock; the caller holds it. The frame is encoded whole first, so an
// event that cannot be encoded writes no bytes.
IoStatus write_helper_event(HelperOutput& out, const proto::SandboxVmHelperEvent& event) {
  auto frame = proto::encode_helper_event_frame(event);
  if (!frame) return refuse(frame.error().text());
  return out.handle().write_all(*frame);
}

// Returns the count of unread bytes and reads the pipe only when none are left; 0 means the end of
// the stream. Both indexes are reset before the read, so a failed read leaves the buffer empty and
// at_ never passes end_.
IoResult<std::size_t> BufferedPipe::fill() {
  if (at_ < end_) return end_ - at_;
  at_ = end_ = 0;
  NUVRA_TRY_LET(std::size_t n, pipe_.read_some(buffer_.get(), kBufferSize));
  end_ = n;
  return n;
}

IoResult<std::size_t> BufferedPipe::available() {
  // Bytes already buffered answer without asking the pipe.
  if (at_ < end_) return end_ - at_;
  return pipe_.available();
}

// Drains the buffer and refills it as often as needed, so a value may span several pipe reads. An
// end of stream before `size` bytes is an error, even when part of `out` is already filled.
IoStatus BufferedPipe::read_exact(char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    NUVRA_TRY_LET(std::size_t there, fill());
    if (there == 0) {
      return io_fail(
          IoError::with_message(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    const std::size_t take = std::min(there, size - done);
    std::copy_n(buffer_.get() + at_, take, out + done);
    at_ += take;
    done += take;
  }
  return io_ok();
}

IoResult<std::optional<char>> BufferedPipe::read_byte() {
  NUVRA_TRY_LET(std::size_t there, fill());
  if (there == 0) return std::optional<char>();
  return std::optional<char>(buffer_[at_++]);
}

void BufferedPipe::wait_readable(std::chrono::milliseconds limit) {
  // Waiting on the handle with bytes still buffered could sleep although a frame is ready to be
  // parsed.
  if (at_ < end_) return;
  const platform::NativeHandle handle[1] = {pipe_.handle()};
  platform::wait_any(handle, platform::deadline_after(limit));
}

IoResult<bj::value> relay_service_events(BufferedPipe& pipe, HelperOutput& out,
                                         const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Tells the service the helper is ready, so the caller must have the share thread running before
  // it calls the relay.
  NUVRA_TRY(write_control_byte(pipe.socket(), kHelperReadyByte));
  bool cancel_sent = false;
  // One payload buffer for every frame; it only grows.
  std::string payload;
  for (;;) {
    // Looked at on each pass, ahead of any wait. Sending the byte does not end the loop; the
    // service still has to deliver its result frame.
    if (!cancel_sent && cancel->load()) {
      NUVRA_TRY(write_control_byte(pipe.socket(), kCancelByte));
      cancel_sent = true;
    }
    NUVRA_TRY_LET(std::size_t waiting, pipe.available());
    if (waiting == 0) {
      // At most 10 ms before the cancel flag is looked at again.
      pipe.wait_readable(std::chrono::milliseconds(10));
      // A closed pipe would otherwise report zero bytes forever. The one-byte read turns the end
      // into the "failed to fill whole buffer" error and leaves the loop.
      if (pipe.socket().at_end()) {
        char none;
        NUVRA_TRY(pipe.read_exact(&none, 1));
      }
      continue;
    }
    char kind = 0;
    NUVRA_TRY(pipe.read_exact(&kind, 1));
    unsigned char header[4];
    if (kind == kEventByte) {
      NUVRA_TRY(pipe.read_exact(reinterpret_cast<char*>(header), 4));
      const std::uint32_t length = proto::read_be32(header);
      // Checked before the buffer is sized, so a 32-bit length field cannot ask for up to 4 GiB.
      if (length < 1 || length > proto::kMaxFramePayload) return refuse(kGeneralRefusal);
      payload.resize(length);
      NUVRA_TRY(pipe.read_exact(payload.data(), length));
      auto event = proto::decode_helper_event(payload);
      if (!event) return refuse(event.error().text());
      const auto kind_name = proto::event_kind(*event);
      // The other lifecycle events are written by run_sandbox_helper itself; passing them on from
      // the service could put a second exit or result into the output.
      if (kind_name != "guest_ready" && kind_name != "stdout" && kind_name != "stderr")
        return refuse(kGeneralRefusal);
      NUVRA_TRY(write_helper_event(out, *event));
      continue;
    }
    if (kind == kResultByte) {
      NUVRA_TRY(pipe.read_exact(reinterpret_cast<char*>(header), 4));
      const std::uint32_t length = proto::read_be32(header);
      if (length < 1 || length > kMaxResultPayload) return refuse(kGeneralRefusal);
      std::string payload(length, '\0');
      NUVRA_TRY(pipe.read_exact(payload.data(), length));
      auto result = json::parse(payload);
      if (!result) return refuse(result.error().text());
      return std::move(*result);
    }
    return refuse(kGeneralRefusal);
  }
}

std::vector<std::string_view> output_chunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  while (!text.empty()) {
    std::size_t cut = std::min(text.size(), kOutputChunkBytes);
    // Steps back while the byte after the cut is a UTF-8 continuation byte. With 16,383 letters
    // and then a two-byte character, the cut moves from 16,384 to 16,383 and the character opens
    // the next chunk.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    // Nothing but continuation bytes up to the limit brings the cut to 0; cutting at full size
    // keeps the outer loop moving.
    if (cut == 0) cut = std::min(text.size(), kOutputChunkBytes);
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return chunks;
}

// The first occurrence decides and later ones are not read: "+7" followed by a second option with
// "9" gives 7. A missing option, a missing value and 0 are refused.
IoResult<std::uint64_t> minimum_release_sequence(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--minimum-release-sequence") continue;
    if (i + 1 >= args.size()) return refuse(kGeneralRefusal);
    NUVRA_TRY_LET(std::uint64_t value, parse_u64(args[i + 1]));
    if (value == 0) return refuse(kGeneralRefusal);
    return value;
  }
  return refuse(kGeneralRefusal);
}

IoStatus run_sandbox_helper(const std::vector<std::string>& args) {
  NUVRA_TRY(require_ordinary_token());
  NUVRA_TRY_LET(bj::object capabilities, service_capabilities());
  NUVRA_TRY_LET(std::uint64_t minimum, minimum_release_sequence(args));

  NUVRA_TRY_LET(platform::FileHandle input, platform::FileHandle::standard_stream(0));
  unsigned char header[4];
  NUVRA_TRY(input.read_exact(reinterpret_cast<char*>(header), 4));
  const std::uint32_t length = proto::read_be32(header);
  if (length == 0 || length > proto::kMaxFramePayload) return refuse(kGeneralRefusal);
  // The header stays in front of the payload because the checks and the service both take the
  // complete frame: a length of 256 makes 260 bytes.
  std::string frame(4 + std::size_t{length}, '\0');
  std::copy(header, header + 4, frame.begin());
  NUVRA_TRY(input.read_exact(frame.data() + 4, length));
  input.close();

  // Request, workspace and image are checked before the service is contacted, so a request refused
  // here never reaches it.
  NUVRA_TRY_LET(ProjectSetupCheck check, check_project_setup_request(frame, capabilities));
  NUVRA_TRY_LET(auto workspace, open_project_workspace(check.request));
  NUVRA_TRY_LET(BootAttachments image,
                open_boot_image(check.profile, minimum, check.desktop_store));

  NUVRA_TRY_LET(std::string sid, required_string(capabilities, "sid"));
  NUVRA_TRY_LET(StreamSocket socket, connect_service_pipe(sid));
  NUVRA_TRY(client_handshake(socket));
  NUVRA_TRY(socket.write_all(frame));

  // One buffer serves the rest of the session. A read may take in bytes of the following message,
  // and a second BufferedPipe on this socket would miss them.
  BufferedPipe pipe(socket);
  char first = 0;
  NUVRA_TRY(pipe.read_exact(&first, 1));
  if (first != kVmRunningByte) return refuse(kGeneralRefusal);
  Uuid runtime_id;
  // The 16 bytes after the running byte identify the VM, and the share listener is opened for that
  // id.
  NUVRA_TRY(pipe.read_exact(reinterpret_cast<char*>(runtime_id.bytes.data()), 16));
  NUVRA_TRY_LET(platform::HvListener listener, open_share_listener(runtime_id));

  const auto* timeout = check.request.at("guest_command").as_object().if_contains("timeout_ms");
  // The number may be held as either integer kind; a negative one is refused before the cast,
  // which would turn it into a huge timeout.
  if (!timeout || !(timeout->is_uint64() || (timeout->is_int64() && timeout->as_int64() >= 0)))
    return refuse(kGeneralRefusal);
  const std::uint64_t timeout_ms =
      timeout->is_uint64() ? timeout->as_uint64() : static_cast<std::uint64_t>(timeout->as_int64());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  UserShareThread share = spawn_user_share_thread(std::move(listener), workspace, stop,
                                                  std::chrono::milliseconds(timeout_ms));

  NUVRA_TRY_LET(platform::FileHandle stdout_handle, platform::FileHandle::standard_stream(1));
  HelperOutput out(std::move(stdout_handle));
  // Held until the function returns, so the run's events leave as one unbroken sequence.
  std::lock_guard output_lock(out.lock());
  NUVRA_TRY(write_helper_event(out, proto::EventPreparing{}));
  NUVRA_TRY(write_helper_event(out, proto::EventVmStarted{}));

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  spawn_stdin_cancel_watcher(cancel);
  NUVRA_TRY_LET(bj::value result_value, relay_service_events(pipe, out, cancel));
  // Raised before the join, which waits for the share thread to finish.
  stop->store(true);
  NUVRA_TRY(share.join());
  if (!result_value.is_object()) return refuse(kGeneralRefusal);
  const bj::object& result = result_value.as_object();
  const auto* run = result.if_contains("run");
  // A result for another run is refused before it is acknowledged.
  if (!run || *run != check.request.at("run_ref")) return refuse(kGeneralRefusal);

  NUVRA_TRY(write_control_byte(socket, kResultReceivedByte));
  char answer = 0;
  NUVRA_TRY(pipe.read_exact(&answer, 1));
  if (answer != kResultAckByte) return refuse(kGeneralRefusal);
  NUVRA_TRY(write_control_byte(socket, kFinalAckByte));
  auto last = pipe.read_byte();
  // Success here is the end of the stream, reported either as no byte or as one of two pipe
  // errors. A further byte or a different error means the session did not close as agreed.
  const bool disconnected = last ? !last->has_value()
                                 : (last.error().is_os(platform::win32::kBrokenPipe) ||
                                    last.error().is_os(platform::win32::kPipeNotConnected));
  if (!disconnected) return refuse("service session did not disconnect");

  const bool timed_out = is_true(result, "timedOut");
  const bool cancelled = is_true(result, "cancelled");
  std::int32_t exit_code = 124;
  // On a timeout "exit" is not read and 124 stands; otherwise a missing or out-of-range value ends
  // the helper with an error.
  if (!timed_out) NUVRA_TRY_ASSIGN(exit_code, exit_code_of(result));
  NUVRA_TRY_LET(std::string out_text, required_string(result, "stdout"));
  for (std::string_view chunk : output_chunks(out_text))
    NUVRA_TRY(write_helper_event(out, proto::EventStdout{std::string(chunk)}));
  NUVRA_TRY_LET(std::string err_text, required_string(result, "stderr"));
  for (std::string_view chunk : output_chunks(err_text))
    NUVRA_TRY(write_helper_event(out, proto::EventStderr{std::string(chunk)}));
  NUVRA_TRY(write_helper_event(out, proto::EventCommandExited{exit_code}));
  NUVRA_TRY(write_helper_event(out, proto::EventVmStopping{}));
  NUVRA_TRY(write_helper_event(out, proto::EventVmStopped{}));
  // These runs close with an error event in place of the result, and a result marked both
  // cancelled and timed out is reported as cancelled.
  if (timed_out || cancelled) {
    return write_helper_event(
        out, proto::EventError{cancelled ? proto::SandboxVmErrorCode::kSandboxCommandCancelled
                                         : proto::SandboxVmErrorCode::kSandboxCommandTimeout});
  }
  proto::EventResult final_result{exit_code, std::nullopt};
  const auto* truncated = result.if_contains("truncated");
  // Truncation is passed on for the chat policy alone, and a value that is not a boolean leaves it
  // unset.
  if (is_string_value(check.request, "policy_id", "chat-shell-v1") && truncated &&
      truncated->is_bool())
    final_result.output_truncated = truncated->as_bool();
  return write_helper_event(out, final_result);
}

}  // namespace nuvra::sandbox_vm
