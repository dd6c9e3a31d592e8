// Encoding and reading of the helper protocol's messages.
#include "proto/sandbox_protocol.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "utils/json_writer.h"

namespace nuvra::proto {

namespace {

// The two spellings of an error code: text goes into messages, name into diagnostics.
struct CodeNames {
  std::string_view text;
  std::string_view name;
};

// Positions are the numeric values of SandboxVmErrorCode, used in both directions: the lookups
// index with the enumerator, and error_code_from_text casts the position back. An entry out of
// place would silently exchange two codes.
constexpr std::array<CodeNames, 16> kCodes{{
    {"workspace_sandbox_unavailable", "WorkspaceSandboxUnavailable"},
    {"workspace_sandbox_resources_unavailable", "WorkspaceSandboxResourcesUnavailable"},
    {"sandbox_image_not_ready", "SandboxImageNotReady"},
    {"sandbox_image_signature_invalid", "SandboxImageSignatureInvalid"},
    {"sandbox_image_incompatible", "SandboxImageIncompatible"},
    {"sandbox_image_architecture_mismatch", "SandboxImageArchitectureMismatch"},
    {"sandbox_image_disk_space_insufficient", "SandboxImageDiskSpaceInsufficient"},
    {"workspace_hardlink_budget_exceeded", "WorkspaceHardlinkBudgetExceeded"},
    {"sandbox_helper_protocol_failed", "SandboxHelperProtocolFailed"},
    {"sandbox_vm_protocol_invalid", "SandboxVmProtocolInvalid"},
    {"sandbox_guest_handshake_failed", "SandboxGuestHandshakeFailed"},
    {"sandbox_command_timeout", "SandboxCommandTimeout"},
    {"sandbox_command_cancelled", "SandboxCommandCancelled"},
    {"sandbox_stop_unconfirmed", "SandboxStopUnconfirmed"},
    {"sandbox_tool_unavailable", "SandboxToolUnavailable"},
    {"archive_mutation_sandbox_required", "ArchiveMutationSandboxRequired"},
}};

// Indexed by the value of GuestExecutable, so the order must follow that enum.
constexpr std::array<std::string_view, 14> kExecutables{"git",
                                                        "node",
                                                        "npm",
                                                        "corepack",
                                                        "pnpm",
                                                        "yarn",
                                                        "bun",
                                                        "python",
                                                        "uv",
                                                        "cargo",
                                                        "rustc",
                                                        "go",
                                                        "native_harness_containment_fixture",
                                                        "shell"};

// Readers of the event records; the unit events carry nothing and ignore other keys.
struct StdoutRecord {
  std::string text;
};
struct StderrRecord {
  std::string text;
};
NUVRA_RECORD(StdoutRecord, "Stdout", field("text", &T::text), deny_unknown_fields())
NUVRA_RECORD(StderrRecord, "Stderr", field("text", &T::text), deny_unknown_fields())
struct CommandExitedRecord {
  // Signed, so a negative exit code can be carried.
  std::int32_t exit_code = 0;
};
NUVRA_RECORD(CommandExitedRecord, "CommandExited", field("exit_code", &T::exit_code),
             deny_unknown_fields())
struct ResultRecord {
  std::int32_t exit_code = 0;
  // Three states: absent, false and true. Absent is kept apart from false all the way through, and
  // the encoder then leaves the key out.
  std::optional<bool> output_truncated;
};
NUVRA_RECORD(ResultRecord, "Result", field("exit_code", &T::exit_code),
             field("output_truncated", &T::output_truncated), deny_unknown_fields())
struct ErrorRecord {
  SandboxVmErrorCode code = SandboxVmErrorCode::kSandboxHelperProtocolFailed;
};

// Empty but distinct types, so that each event without data has its own alternative. The order of
// alternatives in EventReading matters: decode_helper_event switches on the index, 0 for preparing
// up to 9 for error.
struct UnitPreparing {};
struct UnitVmStarted {};
struct UnitGuestReady {};
struct UnitVmStopping {};
struct UnitVmStopped {};
using EventReading =
    std::variant<UnitPreparing, UnitVmStarted, UnitGuestReady, StdoutRecord, StderrRecord,
                 CommandExitedRecord, UnitVmStopping, UnitVmStopped, ResultRecord, ErrorRecord>;

}  // namespace

// Used for reading, while the encoder takes its texts from kCodes. The two lists must agree, or a
// code would be written in a form that cannot be read back. It stands outside the unnamed
// namespace and ahead of the ErrorRecord table that reads this type.
NUVRA_STRING_ENUM(
    SandboxVmErrorCode, "SandboxVmErrorCode",
    value(SandboxVmErrorCode::kWorkspaceSandboxUnavailable, "workspace_sandbox_unavailable"),
    value(SandboxVmErrorCode::kWorkspaceSandboxResourcesUnavailable,
          "workspace_sandbox_resources_unavailable"),
    value(SandboxVmErrorCode::kSandboxImageNotReady, "sandbox_image_not_ready"),
    value(SandboxVmErrorCode::kSandboxImageSignatureInvalid, "sandbox_image_signature_invalid"),
    value(SandboxVmErrorCode::kSandboxImageIncompatible, "sandbox_image_incompatible"),
    value(SandboxVmErrorCode::kSandboxImageArchitectureMismatch,
          "sandbox_image_architecture_mismatch"),
    value(SandboxVmErrorCode::kSandboxImageDiskSpaceInsufficient,
          "sandbox_image_disk_space_insufficient"),
    value(SandboxVmErrorCode::kWorkspaceHardlinkBudgetExceeded,
          "workspace_hardlink_budget_exceeded"),
    value(SandboxVmErrorCode::kSandboxHelperProtocolFailed, "sandbox_helper_protocol_failed"),
    value(SandboxVmErrorCode::kSandboxVmProtocolInvalid, "sandbox_vm_protocol_invalid"),
    value(SandboxVmErrorCode::kSandboxGuestHandshakeFailed, "sandbox_guest_handshake_failed"),
    value(SandboxVmErrorCode::kSandboxCommandTimeout, "sandbox_command_timeout"),
    value(SandboxVmErrorCode::kSandboxCommandCancelled, "sandbox_command_cancelled"),
    value(SandboxVmErrorCode::kSandboxStopUnconfirmed, "sandbox_stop_unconfirmed"),
    value(SandboxVmErrorCode::kSandboxToolUnavailable, "sandbox_tool_unavailable"),
    value(SandboxVmErrorCode::kArchiveMutationSandboxRequired, "archive_mutation_sandbox_required"))

namespace {
// Comes after the names of SandboxVmErrorCode, since the code field is read through them.
NUVRA_RECORD(ErrorRecord, "Error", field("code", &T::code), deny_unknown_fields())
NUVRA_ENUM(EventReading, "SandboxVmHelperEvent", internally_tagged("kind"),
           unit_variant<UnitPreparing>("preparing", "Preparing"),
           unit_variant<UnitVmStarted>("vm_started", "VmStarted"),
           unit_variant<UnitGuestReady>("guest_ready", "GuestReady"),
           struct_variant<StdoutRecord>("stdout"), struct_variant<StderrRecord>("stderr"),
           struct_variant<CommandExitedRecord>("command_exited"),
           unit_variant<UnitVmStopping>("vm_stopping", "VmStopping"),
           unit_variant<UnitVmStopped>("vm_stopped", "VmStopped"),
           struct_variant<ResultRecord>("result"), struct_variant<ErrorRecord>("error"))

constexpr std::array<std::string_view, 10> kEventKinds{
    "preparing",      "vm_started",  "guest_ready", "stdout", "stderr",
    "command_exited", "vm_stopping", "vm_stopped",  "result", "error"};

}  // namespace

// Expects a declared enumerator, as the index is not checked. The view refers to constant text.
std::string_view error_code_text(SandboxVmErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].text;
}

std::string_view error_code_name(SandboxVmErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].name;
}

// A linear search over the sixteen entries, matching the exact text; an unknown text gives nullopt
// and no substitute code.
std::optional<SandboxVmErrorCode> error_code_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].text == text) return static_cast<SandboxVmErrorCode>(i);
  }
  return std::nullopt;
}

// Every value other than kArm64 gives "x86_64", so a further architecture needs a branch of its
// own.
std::string_view architecture_text(SandboxVmArchitecture architecture) {
  return architecture == SandboxVmArchitecture::kArm64 ? "arm64" : "x86_64";
}

std::string_view executable_text(GuestExecutable executable) {
  return kExecutables[static_cast<std::size_t>(executable)];
}

std::string_view access_profile_text(WorkspaceAccessProfile profile) {
  return profile == WorkspaceAccessProfile::kReadOnlyCapsule ? "read_only_capsule"
                                                             : "controlled_mutation";
}

// Uses the name and not the wire text, giving for example "SandboxVmProtocolError { code:
// SandboxStopUnconfirmed }". The doubled braces are fmt's escape for single ones.
std::string SandboxVmProtocolError::diagnostic() const {
  return fmt::format("SandboxVmProtocolError {{ code: {} }}", error_code_name(code));
}

// Relies on kEventKinds having the order of the alternatives of SandboxVmHelperEvent; adding an
// event means extending both at the same position.
std::string_view event_kind(const SandboxVmHelperEvent& event) {
  return kEventKinds[event.index()];
}

ProtoResult<std::string> encode_helper_event_json(const SandboxVmHelperEvent& event) {
  // Written straight in canonical key order: "code" < "exit_code" < "kind" <
  // "output_truncated" < "text".
  std::string out;
  json::Writer w(out);
  w.begin_object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Keys that sort before "kind" are written first. The writer emits as it goes, so the
        // order of these calls is the order in the output.
        if constexpr (std::is_same_v<E, EventError>) {
          w.key("code");
          w.string(error_code_text(e.code));
        } else if constexpr (std::is_same_v<E, EventCommandExited> ||
                             std::is_same_v<E, EventResult>) {
          w.key("exit_code");
          w.int64(e.exit_code);
        }
        w.key("kind");
        w.string(event_kind(event));
        if constexpr (std::is_same_v<E, EventResult>) {
          // An absent flag leaves out the key entirely, so a result with exit code 0 carries just
          // "exit_code" and "kind", while a set flag adds "output_truncated" after them.
          if (e.output_truncated) {
            w.key("output_truncated");
            w.boolean(*e.output_truncated);
          }
        } else if constexpr (std::is_same_v<E, EventStdout> || std::is_same_v<E, EventStderr>) {
          w.key("text");
          w.string(e.text);
        }
      },
      event);
  w.end_object();
  return out;
}

// Turns an event into the bytes to send: the JSON text behind a four-byte length.
ProtoResult<std::string> encode_helper_event_frame(const SandboxVmHelperEvent& event) {
  auto json_text = encode_helper_event_json(event);
  if (!json_text) return std::unexpected(json_text.error());
  // Checked before framing because frame_bytes narrows the size to 32 bits without a check. A
  // payload of exactly kMaxFramePayload bytes is still accepted.
  if (json_text->empty() || json_text->size() > kMaxFramePayload) return protocol_failure();
  return frame_bytes(*json_text);
}

// Takes the JSON without its length prefix. Any reading error becomes the same protocol_failure,
// so the caller learns that the payload was bad but not why. The private reading types are then
// turned into the public events.
ProtoResult<SandboxVmHelperEvent> decode_helper_event(std::string_view payload) {
  auto read = from_json_text<EventReading>(payload);
  if (!read) return protocol_failure();
  // The case numbers are positions in EventReading and must follow its order. The texts can be
  // moved out because the reading is local to this call.
  switch (read->index()) {
    case 0:
      return EventPreparing{};
    case 1:
      return EventVmStarted{};
    case 2:
      return EventGuestReady{};
    case 3:
      return EventStdout{std::move(std::get<3>(*read).text)};
    case 4:
      return EventStderr{std::move(std::get<4>(*read).text)};
    case 5:
      return EventCommandExited{std::get<5>(*read).exit_code};
    case 6:
      return EventVmStopping{};
    case 7:
      return EventVmStopped{};
    case 8:
      return EventResult{std::get<8>(*read).exit_code, std::get<8>(*read).output_truncated};
    // Only index 9, the error event, is left here.
    default:
      return EventError{std::get<9>(*read).code};
  }
}

// Builds the command as a JSON tree, while write_guest_command writes the same six keys directly
// as text. A change to one must be made in the other, or the two forms of a command differ.
boost::json::value guest_command_value(const RawGuestCommandRequest& command) {
  boost::json::object o;
  boost::json::array argv;
  argv.reserve(command.argv.size());
  for (const auto& a : command.argv) argv.emplace_back(a);
  o["argv"] = std::move(argv);
  o["cwd"] = command.cwd;
  o["executable"] = executable_text(command.executable);
  o["output_budget_bytes"] = command.output_budget_bytes;
  o["timeout_ms"] = command.timeout_ms;
  // A fixed value, not taken from the command, so a caller cannot choose another root through the
  // request.
  o["workspace_root"] = "/workspace";
  return o;
}

// The tree form of the policy, with the same ten keys as write_containment_policy; the two must be
// changed together.
boost::json::value containment_policy_value(const SandboxVmContainmentPolicyV1& p) {
  boost::json::object o;
  o["cpu_budget_micros"] = p.cpu_budget_micros;
  o["cpu_count"] = p.cpu_count;
  o["cpu_period_micros"] = p.cpu_period_micros;
  o["cpu_quota_micros"] = p.cpu_quota_micros;
  o["memory_bytes"] = p.memory_bytes;
  o["output_bytes"] = p.output_bytes;
  o["process_count"] = p.process_count;
  o["scratch_bytes"] = p.scratch_bytes;
  o["wall_clock_ms"] = p.wall_clock_ms;
  o["workspace_access_profile"] = access_profile_text(p.workspace_access_profile);
  return o;
}

// Keys are written in ascending order by hand, since the text goes out immediately and is not
// sorted afterwards. A new key must be inserted at its sorted place, not appended.
void write_guest_command(json::Writer& w, const RawGuestCommandRequest& c) {
  w.begin_object();
  w.key("argv");
  w.begin_array();
  for (const auto& a : c.argv) w.string(a);
  w.end_array();
  w.key("cwd");
  w.string(c.cwd);
  w.key("executable");
  w.string(executable_text(c.executable));
  w.key("output_budget_bytes");
  w.uint64(c.output_budget_bytes);
  w.key("timeout_ms");
  w.uint64(c.timeout_ms);
  w.key("workspace_root");
  w.string("/workspace");
  w.end_object();
}

void write_containment_policy(json::Writer& w, const SandboxVmContainmentPolicyV1& p) {
  w.begin_object();
  // Listed in ascending key order, with every count widened to 64 bits so that one loop can write
  // them. "workspace_access_profile" sorts after "wall_clock_ms", which is why the text field can
  // follow the loop.
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"cpu_budget_micros", p.cpu_budget_micros}, {"cpu_count", p.cpu_count},
      {"cpu_period_micros", p.cpu_period_micros}, {"cpu_quota_micros", p.cpu_quota_micros},
      {"memory_bytes", p.memory_bytes},           {"output_bytes", p.output_bytes},
      {"process_count", p.process_count},         {"scratch_bytes", p.scratch_bytes},
      {"wall_clock_ms", p.wall_clock_ms}};
  for (const auto& [key, value] : counts) {
    w.key(key);
    w.uint64(value);
  }
  w.key("workspace_access_profile");
  w.string(access_profile_text(p.workspace_access_profile));
  w.end_object();
}

// Has no failing path of its own and applies no size limit; a caller that frames the text must
// check the length.
ProtoResult<std::string> encode_guest_command_json(const RawGuestCommandRequest& command) {
  std::string out;
  json::Writer w(out);
  write_guest_command(w, command);
  return out;
}

// Rebuilds the value with the keys of every object sorted, at all depths:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Arrays keep their order because it
// carries meaning, and scalars are copied. It recurses once per nesting level.
boost::json::value canonical_json_value(const boost::json::value& value) {
  if (const auto* a = value.if_array()) {
    boost::json::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(canonical_json_value(e));
    return out;
  }
  if (const auto* o = value.if_object()) {
    // Pointers to the entries are sorted so that no value is copied for it; they stay valid
    // because the source object is not changed meanwhile.
    std::vector<const boost::json::key_value_pair*> entries;
    entries.reserve(o->size());
    for (const auto& kv : *o) entries.push_back(&kv);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    // A Boost.JSON object keeps insertion order while nothing is erased, so inserting in sorted
    // order is what makes the result canonical.
    boost::json::object out;
    out.reserve(entries.size());
    for (const auto* kv : entries) out.emplace(kv->key(), canonical_json_value(kv->value()));
    return out;
  }
  return value;
}

std::string canonical_json_text(const boost::json::value& value) {
  // The writer already puts the keys of free values in ascending byte order.
  return json::write(value);
}

// Needs four readable bytes. Each is widened before its shift, since shifting a promoted signed
// int by 24 could reach the sign bit. The bytes 00 00 01 02 give 256 + 2 = 258.
std::uint32_t read_be32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Needs room for four bytes. The casts keep the low eight bits of each shifted value, so 258 is
// stored as 00 00 01 02, which read_be32 turns back into 258.
void write_be32(std::uint32_t v, char* out) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

// The length counts the payload without its own four bytes: "{}" becomes 00 00 00 02 followed by
// the two characters, six bytes in all. The payload's size must fit in 32 bits.
std::string frame_bytes(std::string_view payload) {
  std::string out(4 + payload.size(), '\0');
  write_be32(static_cast<std::uint32_t>(payload.size()), out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// Checks events one at a time against the only permitted order: preparing, vm_started,
// guest_ready, any number of stdout and stderr, command_exited, vm_stopping, vm_stopped, result.
// Call it once for each event, in order of arrival, since an accepted event moves the stage on.
ProtoResult<std::monostate> EventSequence::accept(const SandboxVmHelperEvent& event) {
  // A violation ends the sequence for good, so every later event fails as well, even one that
  // would have fitted.
  auto broken = [this] {
    stage_ = kEnded;
    return protocol_failure();
  };
  if (stage_ == kEnded) return protocol_failure();
  // An error may arrive at any stage and is accepted as the final event. The check for kEnded
  // stands before it, so nothing, not even a second error, is accepted after the end.
  if (std::holds_alternative<EventError>(event)) {
    stage_ = kEnded;
    return std::monostate{};
  }
  // A step is valid from exactly one stage, so both a repeated and a skipped event are refused.
  const auto next = [&](Stage from, Stage to) -> ProtoResult<std::monostate> {
    if (stage_ != from) return broken();
    stage_ = to;
    return std::monostate{};
  };
  switch (event.index()) {
    case 0:
      return next(kStart, kPrepared);
    case 1:
      return next(kPrepared, kVmStarted);
    case 2:
      return next(kVmStarted, kGuestReady);
    case 3:
    case 4: {
      // Output is accepted only between guest_ready and command_exited, and it leaves the stage
      // unchanged.
      if (stage_ != kGuestReady) return broken();
      const std::string& text = event.index() == 3 ? std::get<EventStdout>(event).text
                                                   : std::get<EventStderr>(event).text;
      // Both streams share one budget, counted in bytes of text. Comparing with the remainder
      // avoids the overflow that adding to used_ first could cause, and used_ grows only after
      // passing, so it stays within the budget. With a budget of 10 and 7 used, 3 more bytes pass
      // and 4 end the sequence.
      if (text.size() > budget_ - used_) return broken();
      used_ += text.size();
      return std::monostate{};
    }
    case 5:
      return next(kGuestReady, kExited);
    case 6:
      return next(kExited, kStopping);
    case 7:
      return next(kStopping, kStopped);
    // Only the result event gets here, as errors were handled above. It needs a stopped VM, so a
    // result that arrives before vm_stopped is refused.
    default:
      return next(kStopped, kEnded);
  }
}

}  // namespace nuvra::proto
