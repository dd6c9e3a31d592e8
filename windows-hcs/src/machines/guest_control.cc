/*
 * Checks the control frames exchanged for one guest command and tracks how far the exchange has
 * come. validate_guest_frame is the way in: it ties a frame to the session's run, then lets the
 * current state decide which type and direction may come next. The order is initialize,
 * acknowledgement, command, acceptance or rejection, output when streaming, result and its
 * acknowledgement. Frames must be passed in that order, as later checks use the digest, output
 * budget and sequence number that earlier ones stored. A check returns a refusal code, or nothing
 * when the frame is accepted.
 */
#include "machines/guest_control.h"

#include <set>

#include <boost/json/value.hpp>

#include "proto/setup_request.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm {

namespace {

constexpr std::string_view kInvalidFrame = "invalid_frame";
constexpr std::string_view kInvalidSession = "invalid_session";
constexpr std::string_view kUnexpectedFrame = "unexpected_frame";
constexpr std::string_view kInvalidInitialize = "invalid_initialize";
constexpr std::string_view kRunnerMismatch = "runner_mismatch";
constexpr std::string_view kCommandMismatch = "command_mismatch";
constexpr std::string_view kInvalidOutput = "invalid_output";
constexpr std::string_view kInvalidResult = "invalid_result";

// Drops the reader's error, since callers answer any unreadable record with invalid_frame.
template <class T>
std::optional<T> decode(std::string_view payload) {
  auto record = from_json_text<T>(payload);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Duplicates are looked for within each list, so one path may stand in both lists. The byte limit
// covers the two lists together and counts the path text alone.
bool mount_plan_acceptable(const MountPlanV1& plan) {
  // The counts are checked first, which bounds the work of the sets and path checks below.
  if (plan.workspace_entries > 100'000 || plan.exact_files.size() > 2'048 ||
      plan.dependency_roots.size() > 256)
    return false;
  for (const auto* list : {&plan.exact_files, &plan.dependency_roots}) {
    // A set drops repeats, so {"a", "a"} gives 1 against 2 and is refused.
    if (std::set<std::string>(list->begin(), list->end()).size() != list->size()) return false;
  }
  std::size_t bytes = 0;
  for (const auto* list : {&plan.exact_files, &plan.dependency_roots}) {
    for (const auto& e : *list) {
      if (!is_guest_relative_path(e)) return false;
      bytes += e.size();
    }
  }
  return bytes <= 524'288;
}

// A streaming session runs one shell script, and any other session runs a named tool directly;
// each has its own limits. The working directory "." needs its own test because
// is_guest_relative_path refuses it.
bool command_acceptable(const CommandV1& c, bool streaming) {
  if (c.workspace_root != "/workspace") return false;
  if (c.cwd != "." && !is_guest_relative_path(c.cwd)) return false;
  if (streaming) {
    if (c.executable != CommandExecutable::kShell) return false;
    // The count is tested first, so the two elements exist when they are read.
    if (c.argv.size() != 2 || c.argv[0] != "-lc" || c.argv[1].empty() ||
        c.argv[1].size() > 16'384 || has_nul(c.argv[1]))
      return false;
    // Up to 43,200,000 ms, which is 12 hours, against 30 seconds for a command that does not
    // stream.
    if (c.timeout_ms < 1 || c.timeout_ms > 43'200'000) return false;
    if (c.output_budget_bytes < 1 || c.output_budget_bytes > 1'048'576) return false;
    // Limits the command as a whole, on top of the limits on its parts.
    return command_compact_size(c) <= 131'072;
  }
  if (c.executable == CommandExecutable::kShell || c.argv.empty()) return false;
  for (const auto& a : c.argv) {
    if (has_nul(a)) return false;
  }
  if (c.timeout_ms < 1 || c.timeout_ms > 30'000) return false;
  if (c.output_budget_bytes < 1 || c.output_budget_bytes > 4'096) return false;
  return command_compact_size(c) <= 65'536;
}

// Reads the payload twice: the typed record gives the values, and the untyped one shows whether an
// optional member was left out or written as null. Those look alike in the record, and null is
// refused.
std::optional<std::string_view> check_initialize(GuestControlSession& s, std::string_view payload) {
  auto record = decode<InitializeV1>(payload);
  auto untyped = json::parse(payload);
  if (!record || !untyped || !untyped->is_object()) return kInvalidFrame;
  if (!mount_plan_acceptable(record->mount_plan)) return kInvalidFrame;
  if (!proto::is_lower_hex_digest(record->runner_sha256)) return kInvalidInitialize;
  // A profile must be present exactly when the session streams; egress is optional there and
  // refused otherwise.
  if (record->profile.has_value() != s.streaming) return kInvalidInitialize;
  if (record->egress.has_value() && !s.streaming) return kInvalidInitialize;
  for (const char* key : {"profile", "egress", "git_trust_bundle"}) {
    const auto* v = untyped->as_object().if_contains(key);
    if (v && v->is_null()) return kInvalidInitialize;
  }
  if (record->git_trust_bundle) {
    // An absent egress also compares unequal to true, so a trust bundle needs egress to be present
    // and switched on.
    if (record->egress != true || !is_trust_bundle_path(*record->git_trust_bundle))
      return kInvalidInitialize;
  }
  // Kept for the acknowledgement, which must repeat this digest.
  s.runner_digest = record->runner_sha256;
  s.state = GuestControlState::kInitializeSent;
  return std::nullopt;
}

// A frame of this command: read, its command reference compared, the state moved on.
template <class Record>
std::optional<std::string_view> check_bound(GuestControlSession& s, std::string_view payload,
                                            GuestControlState to) {
  auto record = decode<Record>(payload);
  if (!record) return kInvalidFrame;
  if (record->command_ref != s.command_ref) return kCommandMismatch;
  s.state = to;
  return std::nullopt;
}

// A result that breaks the record's own rules is an invalid_frame; one that is sound but does not
// fit this session is an invalid_result. With a budget of 1000, an output of 1500 bytes passes the
// limit of 4096 and is then refused as invalid_result.
std::optional<std::string_view> check_result(GuestControlSession& s, std::string_view payload) {
  auto r = decode<ResultV1>(payload);
  if (!r) return kInvalidFrame;
  if (r->command_ref != s.command_ref) return kCommandMismatch;
  const std::size_t output = r->stdout_text.size() + r->stderr_text.size();
  if (output > 4'096 || r->teardown_failed) return kInvalidFrame;
  // A rejected command never ran, so its result must carry no output, no truncation or timeout,
  // and exit code 126.
  if (r->outcome == CommandOutcome::kRejected &&
      (!r->stdout_text.empty() || !r->stderr_text.empty() || r->exit_code != 126 ||
       r->output_truncated || r->timed_out))
    return kInvalidFrame;
  const bool rejected_state = s.state == GuestControlState::kCommandRejected;
  // Holds both ways: a rejection must be followed by a rejected result, and an accepted command
  // cannot end in one.
  if ((r->outcome == CommandOutcome::kRejected) != rejected_state) return kInvalidResult;
  if (output > s.output_budget) return kInvalidResult;
  // When streaming, the output has already come in command_output_v1 frames, so the result must
  // carry none.
  if (s.streaming && output != 0) return kInvalidResult;
  s.state = GuestControlState::kResultReceived;
  return std::nullopt;
}

}  // namespace

// The enum value is the index, so the names must stay in the order of the enum's values.
std::string_view executable_name(CommandExecutable executable) {
  static constexpr std::string_view kNames[] = {"git",   "node", "npm",    "corepack", "pnpm",
                                                "yarn",  "bun",  "python", "uv",       "cargo",
                                                "rustc", "go",   "shell"};
  return kNames[static_cast<std::size_t>(executable)];
}

// Accepts 1 to 128 ASCII letters, digits and the marks - . : _ and so refuses spaces, slashes and
// control characters.
bool is_control_reference(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_guest_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  // The length 3 is given because the literal contains a NUL, which would otherwise end the set
  // after the backslash.
  if (text.find("//") != std::string_view::npos ||
      text.find_first_of(std::string_view("\\\0\n", 3)) != std::string_view::npos)
    return false;
  std::size_t start = 0;
  // Runs one past the last character so that the final component is checked too; the size test
  // comes first, so nothing is read beyond the end. In "a/../b" the slash at index 4 closes the
  // component from index 2, "..", and the path is refused.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      const std::string_view c = text.substr(start, i - start);
      if (c.empty() || c == "." || c == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Looser than is_guest_relative_path in that backslashes and newlines pass, but limited to 512
// bytes. Empty text and a leading, trailing or doubled slash all yield an empty component and are
// refused.
bool is_trust_bundle_path(std::string_view text) {
  if (text.size() > 512 || has_nul(text)) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      const std::string_view c = text.substr(start, i - start);
      if (c.empty() || c == "." || c == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Both references are checked before they are moved in, because later frames are compared with
// them exactly.
IoResult<GuestControlSession> new_guest_control_session(std::string run_ref,
                                                        std::string command_ref, bool streaming) {
  if (!is_control_reference(run_ref) || !is_control_reference(command_ref)) {
    return platform::io_fail(
        IoError::with_message(IoErrorKind::kInvalidInput, "invalid control references"));
  }
  GuestControlSession s;
  s.run_ref = std::move(run_ref);
  s.command_ref = std::move(command_ref);
  s.streaming = streaming;
  return s;
}

// Writes the command again without spacing and measures that, so the spacing of the received
// payload does not count while the escapes inside strings do. A field added to the command must be
// written here as well to be counted.
std::size_t command_compact_size(const CommandV1& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("guest_control_version");
  w.uint64(c.guest_control_version);
  w.key("type");
  w.string(c.type);
  w.key("run_ref");
  w.string(c.run_ref);
  w.key("command_ref");
  w.string(c.command_ref);
  w.key("workspace_root");
  w.string(c.workspace_root);
  w.key("cwd");
  w.string(c.cwd);
  w.key("executable");
  w.string(executable_name(c.executable));
  w.key("argv");
  w.begin_array();
  for (const auto& a : c.argv) w.string(a);
  w.end_array();
  w.key("timeout_ms");
  w.uint64(c.timeout_ms);
  w.key("output_budget_bytes");
  w.uint64(c.output_budget_bytes);
  w.end_object();
  return out.size();
}

// The session changes only when nothing is returned; after a refusal it stays as it was and still
// waits for the same frame.
std::optional<std::string_view> validate_guest_frame(GuestControlSession& session,
                                                     GuestFrameDirection direction,
                                                     std::string_view payload) {
  // The size is checked before any parsing, which bounds the work spent on a payload.
  if (payload.empty() || payload.size() > kMaxGuestFramePayload) return kInvalidFrame;
  auto header = decode<GuestHeader>(payload);
  if (!header) return kInvalidFrame;
  if (header->guest_control_version != 1 || header->run_ref != session.run_ref)
    return kInvalidSession;
  // Checks work on a copy, so a refused frame changes nothing.
  GuestControlSession next = session;
  const bool inbound = direction == GuestFrameDirection::kInbound;
  const std::string& type = header->type;
  // A frame whose type or direction does not fit the state reaches no check below and keeps this
  // answer.
  std::optional<std::string_view> refusal = kUnexpectedFrame;
  switch (session.state) {
    case GuestControlState::kStart:
      if (!inbound && type == "initialize_v1") refusal = check_initialize(next, payload);
      break;
    case GuestControlState::kInitializeSent:
      if (inbound && type == "initialized_ack_v1") {
        auto ack = decode<InitializedAckV1>(payload);
        if (!ack) {
          refusal = kInvalidFrame;
        } else if (ack->runner_sha256 != next.runner_digest) {
          refusal = kRunnerMismatch;
        } else {
          next.state = GuestControlState::kInitialized;
          refusal = std::nullopt;
        }
      }
      break;
    case GuestControlState::kInitialized:
      if (!inbound && type == "command_v1") {
        auto command = decode<CommandV1>(payload);
        if (!command) {
          refusal = kInvalidFrame;
        } else if (command->command_ref != next.command_ref) {
          refusal = kCommandMismatch;
        } else if (!command_acceptable(*command, next.streaming)) {
          refusal = kInvalidFrame;
        } else {
          // The budget becomes the limit for streamed output and for the result's own text.
          next.output_budget = command->output_budget_bytes;
          next.state = GuestControlState::kCommandSent;
          refusal = std::nullopt;
        }
      }
      break;
    case GuestControlState::kCommandSent:
      if (inbound && type == "command_accepted_v1") {
        refusal = check_bound<CommandBoundV1>(next, payload, GuestControlState::kCommandAccepted);
      } else if (inbound && type == "command_rejected_v1") {
        refusal =
            check_bound<CommandRejectedV1>(next, payload, GuestControlState::kCommandRejected);
      }
      break;
    case GuestControlState::kCommandAccepted:
      if (inbound && type == "command_output_v1") {
        // Leaves the answer at unexpected_frame: without streaming, output may come only in the
        // result.
        if (!next.streaming) break;
        // Chunks must be numbered without gaps, hold some text and fit what is left of the budget.
        // With 100 allowed and 60 used, 40 bytes pass and 41 do not. Used bytes therefore never
        // exceed the budget, and the subtraction cannot wrap. The state stays the same, so more
        // chunks or the result may follow.
        auto output = decode<CommandOutputV1>(payload);
        if (!output) {
          refusal = kInvalidFrame;
        } else if (output->command_ref != next.command_ref) {
          refusal = kCommandMismatch;
        } else if (output->sequence != next.next_output_sequence || output->text.empty() ||
                   output->text.size() > 65'536 ||
                   output->text.size() > next.output_budget - next.output_bytes_used) {
          refusal = kInvalidOutput;
        } else {
          next.output_bytes_used += output->text.size();
          next.next_output_sequence = output->sequence + 1;
          refusal = std::nullopt;
        }
      } else if (inbound && type == "result_v1") {
        refusal = check_result(next, payload);
      }
      break;
    case GuestControlState::kCommandRejected:
      // A rejected command still owes a result, but output frames are no longer accepted.
      if (inbound && type == "result_v1") refusal = check_result(next, payload);
      break;
    case GuestControlState::kResultReceived:
      if (!inbound && type == "result_ack_v1") {
        refusal = check_bound<CommandBoundV1>(next, payload, GuestControlState::kFinished);
      }
      break;
    // Final state: any further frame is refused as unexpected.
    case GuestControlState::kFinished:
      break;
  }
  // The one place where the caller's session is updated, with all changes of the frame at once.
  if (!refusal) session = std::move(next);
  return refusal;
}

}  // namespace nuvra::sandbox_vm
