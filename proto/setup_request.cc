// Setup request rules, constructors and the setup frame reader.
#include "proto/setup_request.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::proto {

namespace {

using Failure = std::unexpected<SandboxVmProtocolError>;

// The default code, sandbox_helper_protocol_failed, serves for nearly every refusal below. The
// places that need another code call protocol_failure directly.
Failure failed() { return protocol_failure(); }

// A string_view carries its length, so a NUL in the middle is found here, whereas a C string
// interface would silently cut the text at that point.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Both slashes count on every platform, so a path can't change its meaning with the system that
// reads it.
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool non_empty_without_nul(std::string_view text) { return !text.empty() && !has_nul(text); }

// Bytes that `"key":<value>` adds to an object, with its comma.
std::size_t member_size(std::string_view key, std::size_t value_size) {
  // The leading 1 is the comma, which is right because the object already has other members. For
  // "persistent_machine" with an eight-letter name this gives 1 + 20 + 1 + 10 = 32 bytes, both
  // pairs of quotes included.
  return 1 + json::string_text(key).size() + 1 + value_size;
}

bool is_windows_store_component(std::string_view c) {
  // Windows drops trailing spaces and dots from names, so two spellings could reach one directory.
  // The dot rule also refuses "." and "..", and the empty test refuses doubled separators.
  if (c.empty() || c.back() == ' ' || c.back() == '.') return false;
  std::size_t i = 0;
  while (i < c.size()) {
    char32_t cp = next_utf8_scalar(c, i);
    // Control characters are refused in both ranges, U+0000 to U+001F and U+007F to U+009F.
    // Comparing decoded scalars rather than bytes keeps the continuation bytes of ordinary letters
    // from being mistaken for the second range.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    switch (cp) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// A "/"-rooted path read as a Windows path: root and plain names only, no server and share or
// device prefix.
bool is_egress_path_shape(std::string_view path) {
  // The caller has already checked that path[0] is '/', so a separator at index 1 means a doubled
  // root, the start of a Windows network or device path.
  if (path.size() >= 2 && is_separator(path[1])) {
    std::string_view rest = path.substr(2);
    // This catches the device form, such as "//./pipe/x", before the server and share are looked
    // for.
    if (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1])) return false;
    std::size_t server_end = 0;
    while (server_end < rest.size() && !is_separator(rest[server_end])) ++server_end;
    std::string_view server = rest.substr(0, server_end);
    if (server_end < rest.size()) {
      std::string_view after = rest.substr(server_end + 1);
      std::size_t share_end = 0;
      while (share_end < after.size() && !is_separator(after[share_end])) ++share_end;
      // Both parts must be non-empty to form a prefix: "//srv/data" is refused, and so is
      // "//?/C:/x", where "?" takes the place of the server.
      if (!server.empty() && share_end > 0) return false;
    }
  }
  std::size_t start = 0;
  // The index runs one past the last character so that the final component is tested too.
  // "/a/../b" is refused, while "/a..b" passes because the dots are only part of a name.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (path.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Measures the text as JSON writes it, with quotes and escapes, since a path's raw length would be
// too small for the size limit.
std::size_t string_value_size(std::string_view text) { return json::string_text(text).size(); }

// Walks one value and refuses an object that names a key twice, at any depth; text that is
// not JSON is refused too (the parse that follows would refuse it as well).
bool keys_unique(json::TextReader& r) {
  char open;
  bool first = true;
  // The walk is recursive: arrays and objects call this function for each value inside them, and
  // anything else is skipped as a single value.
  switch (r.peek()) {
    case '[':
      if (!r.begin(true, false, "a sequence", open)) return false;
      for (;;) {
        // The result has three cases: negative for malformed text, zero at the end of the array,
        // and positive when an element follows.
        const int next = r.next_element(first);
        if (next < 0) return false;
        if (next == 0) break;
        if (!keys_unique(r)) return false;
      }
      r.leave();
      return r.end_array();
    case '{': {
      if (!r.begin(false, true, "a map", open)) return false;
      // The list belongs to this one object, so {"a":{"a":1}} passes while {"a":1,"a":2} is
      // refused. The search is linear, so its cost grows with the square of the number of keys in
      // an object.
      std::vector<std::string> keys;
      for (;;) {
        std::string_view key;
        const int next = r.next_key(first, key);
        if (next < 0) return false;
        if (next == 0) break;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
        keys.emplace_back(key);
        if (!r.colon() || !keys_unique(r)) return false;
      }
      r.leave();
      return r.end_object();
    }
    default:
      return r.skip_value();
  }
}

// The envelope's "kind": present, and the text "setup"; then removed from the request.
Result<boost::json::object> without_kind(boost::json::value request) {
  // The pointer refers into the by-value parameter, so the members can be erased and moved out
  // below without touching the caller's value.
  auto* o = request.if_object();
  if (!o) {
    return fail("invalid type: " + record::describe_value(request) +
                ", expected struct RawSandboxVmHelperRequest");
  }
  const auto* kind = o->if_contains("kind");
  if (!kind) return fail("missing field `kind`");
  const auto* text = kind->if_string();
  if (!text) {
    return fail("invalid type: " + record::describe_value(*kind) + ", expected variant identifier");
  }
  if (*text != "setup") return fail(fmt::format("unknown variant `{}`, expected `setup`", *text));
  // Both kind and text point into the member erased here, so neither may be used after this line.
  o->erase("kind");
  return std::move(*o);
}

}  // namespace

// This and the three readers below only turn JSON into records. Ranges, path shapes and the rules
// between fields are applied afterwards, by validate_raw_setup_request and the constructors it
// calls.
Result<RawSandboxVmHelperSetupRequest> decode_setup_request(const boost::json::value& value) {
  return from_json_value<RawSandboxVmHelperSetupRequest>(value);
}

Result<RawSandboxVmHelperSetupRequestV1> decode_setup_request_v1(const boost::json::value& value) {
  return from_json_value<RawSandboxVmHelperSetupRequestV1>(value);
}

Result<RawGuestCommandRequest> decode_guest_command_request(const boost::json::value& value) {
  return from_json_value<RawGuestCommandRequest>(value);
}

Result<SandboxVmContainmentPolicyV1> decode_containment_policy(const boost::json::value& value) {
  return from_json_value<SandboxVmContainmentPolicyV1>(value);
}

// "kind" has to go first because it belongs to the envelope and not to the request record. A
// failure there is passed on with its own message.
Result<RawSandboxVmHelperSetupRequest> decode_helper_request(boost::json::value request) {
  auto members = without_kind(std::move(request));
  if (!members) return std::unexpected(members.error());
  return decode_setup_request(boost::json::value(std::move(*members)));
}

Result<RawSandboxVmHelperSetupRequestV1> decode_helper_request_v1(boost::json::value request) {
  auto members = without_kind(std::move(request));
  if (!members) return std::unexpected(members.error());
  return decode_setup_request_v1(boost::json::value(std::move(*members)));
}

// Exactly 64 characters, enough for 256 bits. Capital letters are refused, so each digest has a
// single spelling and can be compared as text.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_relative_guest_path(std::string_view text) {
  if (text.empty() || has_nul(text)) return false;
  if (is_separator(text[0])) return false;
  // A letter and a colon are refused even without a separator after them: on Windows "C:x" is
  // relative to the current directory of drive C, not to the workspace.
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
    return false;
  // Only a ".." that is a whole component is refused.
  for (std::size_t at = text.find(".."); at != std::string_view::npos;
       at = text.find("..", at + 1)) {
    // In "a/../b" the dots start at 2, with separators at 1 and 4, so the path is refused.
    // "a/.../b" passes: the match at 2 isn't followed by a separator, and the one at 3 isn't
    // preceded by one.
    const bool starts = at == 0 || is_separator(text[at - 1]);
    const bool ends = at + 2 == text.size() || is_separator(text[at + 2]);
    if (starts && ends) return false;
  }
  return true;
}

ProtoResult<std::string> validate_relative_guest_path(std::string text) {
  if (!is_relative_guest_path(text)) return failed();
  return text;
}

// Accepts a drive-rooted path with either separator, even mixed, whose last two components are
// "runtime" and "sandbox-vm". The shortest form is "C:\runtime\sandbox-vm".
bool is_windows_store_root(std::string_view text) {
  if (text.size() < 3) return false;
  const char drive = text[0];
  if (!((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z'))) return false;
  if (text[1] != ':' || !is_separator(text[2])) return false;
  std::vector<std::string_view> components;
  std::string_view rest = text.substr(3);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      // Empty components are kept on purpose. A trailing separator makes the last one empty, which
      // fails the name comparison, and a doubled one elsewhere is refused by the component check.
      components.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (components.size() < 2) return false;
  // The comparison is case-sensitive, so "Runtime" is refused even though Windows usually treats
  // the two names as the same.
  if (components[components.size() - 2] != "runtime" || components.back() != "sandbox-vm")
    return false;
  for (std::string_view c : components) {
    // A NUL needs no separate test here because the component check refuses it as a control
    // character.
    if (!is_windows_store_component(c)) return false;
  }
  return true;
}

bool is_posix_store_root(std::string_view text) {
  // The root "/" alone fails too, since its last character is a slash. Past this point the text
  // has no empty components.
  if (text.empty() || has_nul(text) || text[0] != '/' || text.back() == '/' ||
      text.find("//") != std::string_view::npos)
    return false;
  std::vector<std::string_view> components;
  std::size_t start = 1;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      components.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Dot components are refused anywhere, so the location can be judged from the text alone,
  // without resolving the path.
  for (std::string_view c : components) {
    if (c.empty() || c == "." || c == "..") return false;
  }
  return components.size() >= 2 && components[components.size() - 2] == "runtime" &&
         components.back() == "sandbox-vm";
}

ProtoResult<GuestCommandRequest> new_guest_command(GuestExecutable executable,
                                                   std::vector<std::string> argv, std::string cwd,
                                                   std::uint64_t timeout_ms,
                                                   std::uint64_t output_budget_bytes,
                                                   std::uint64_t max_timeout_ms,
                                                   std::uint64_t max_output_budget_bytes) {
  // Zero is refused rather than read as "no limit". The upper bounds come from the caller, so one
  // command may pass under one set of limits and fail under another.
  if (timeout_ms < 1 || timeout_ms > max_timeout_ms) return failed();
  if (output_budget_bytes < 1 || output_budget_bytes > max_output_budget_bytes) return failed();
  // An empty argument list and empty arguments are both allowed; only a NUL inside an argument is
  // refused.
  for (const auto& a : argv) {
    if (has_nul(a)) return failed();
  }
  // The directory is tested before it is moved into the record. An empty one is refused, but "."
  // passes and stands for the workspace itself.
  if (!is_relative_guest_path(cwd)) return failed();
  GuestCommandRequest command;
  command.raw_ = RawGuestCommandRequest{GuestWorkspaceRoot::kWorkspace,
                                        std::move(cwd),
                                        executable,
                                        std::move(argv),
                                        timeout_ms,
                                        output_budget_bytes};
  // The limit applies to the encoded command, because escaping can make it longer than its
  // arguments: a newline takes two bytes in JSON.
  auto encoded = encode_guest_command_json(command.raw_);
  if (!encoded) return failed();
  const std::size_t limit =
      executable == GuestExecutable::kShell ? kMaxEncodedShellCommand : kMaxEncodedGuestCommand;
  if (encoded->size() > limit) return failed();
  return command;
}

ProtoResult<SandboxVmHelperSetupRequest> new_setup_request(
    std::string run_ref, std::string image_digest, SandboxVmArchitecture architecture,
    std::string store_root, std::string host_workspace_path, std::string workspace_identity,
    std::string policy_id, GuestCommandRequest guest_command,
    std::vector<std::string> dependency_roots, std::vector<std::string> hardlinked_files) {
  // Both lists may be empty and may repeat entries; only the shape of each path is checked.
  for (const auto* list : {&dependency_roots, &hardlinked_files}) {
    for (const auto& entry : *list) {
      if (!is_relative_guest_path(entry)) return failed();
    }
  }
  if (!is_lower_hex_digest(image_digest)) return failed();
  if (!is_windows_store_root(store_root) && !is_posix_store_root(store_root)) return failed();
  for (const std::string* text :
       {&run_ref, &host_workspace_path, &workspace_identity, &policy_id}) {
    if (!non_empty_without_nul(*text)) return failed();
  }
  const bool chat_shell = policy_id == kChatShellPolicy;
  const bool shell = guest_command.executable() == GuestExecutable::kShell;
  // The chat shell policy and the shell executable must come together, and either one alone is
  // refused. This is the one refusal here with its own code, and it is reported only if all the
  // checks above have passed.
  if (chat_shell != shell) return protocol_failure(SandboxVmErrorCode::kSandboxToolUnavailable);
  if (chat_shell) {
    const auto& argv = guest_command.argv();
    if (argv.size() != 2 || argv[0] != kChatShellFirstArgument) return failed();
    const std::string& script = argv[1];
    // The trimmed copy serves only to refuse a blank script. The script itself is kept with its
    // surrounding whitespace, and its size is counted with it.
    if (trim(script).empty() || script.size() > kMaxChatShellScript || has_nul(script))
      return failed();
    // These fixed limits apply on top of those given to new_guest_command, so a command built
    // under wider limits can still be refused here.
    if (guest_command.timeout_ms() > kMaxGuestCommandTimeoutMs ||
        guest_command.output_budget_bytes() > kMaxGuestOutputBudgetBytes)
      return failed();
  }
  // The command is moved only now because the checks above hold references into it.
  SandboxVmHelperSetupRequest request(std::move(guest_command));
  request.run_ref_ = std::move(run_ref);
  request.image_digest_ = std::move(image_digest);
  request.architecture_ = architecture;
  request.store_root_ = std::move(store_root);
  request.host_workspace_path_ = std::move(host_workspace_path);
  request.workspace_identity_ = std::move(workspace_identity);
  request.policy_id_ = std::move(policy_id);
  request.dependency_roots_ = std::move(dependency_roots);
  request.hardlinked_files_ = std::move(hardlinked_files);
  auto encoded = encode_setup_request_json(request);
  if (!encoded || encoded->size() > kMaxEncodedRequest) return failed();
  // The later with_ steps add their members' sizes to this number instead of encoding the whole
  // request again. It is measured without "kind".
  request.encoded_size_ = encoded->size();
  return request;
}

// Like the other with_ steps, this takes the request by value and returns it extended. A caller
// that moves its request in no longer has it after a failure. The policy's numbers aren't checked
// here; validate_raw_setup_request does that before it calls this.
ProtoResult<SandboxVmHelperSetupRequest> with_containment_policy(
    SandboxVmHelperSetupRequest request, SandboxVmContainmentPolicyV1 policy) {
  if (request.policy_) return failed();
  std::string policy_text;
  json::Writer policy_writer(policy_text);
  // The policy is written into a temporary text just to learn its size, with the same writer that
  // the request encoding uses.
  write_containment_policy(policy_writer, policy);
  const std::size_t added = member_size("containment_policy", policy_text.size());
  // The limit is tested before anything is stored, so the recorded size and the members change
  // together.
  if (request.encoded_size_ + added > kMaxEncodedRequest) return failed();
  request.policy_ = policy;
  request.encoded_size_ += added;
  return request;
}

ProtoResult<SandboxVmHelperSetupRequest> with_egress_socket_path(
    SandboxVmHelperSetupRequest request, std::string path) {
  if (request.policy_id_ != kChatShellPolicy) return failed();
  if (path.empty() || path.size() > kMaxEgressSocketPath || path[0] != '/' || has_nul(path) ||
      !is_egress_path_shape(path))
    return failed();
  // The path can be set only once. A second call is refused rather than replacing the first value,
  // which would also count its size twice.
  if (request.egress_socket_path_) return failed();
  const std::size_t added = member_size("egress_socket_path", string_value_size(path));
  if (request.encoded_size_ + added > kMaxEncodedRequest) return failed();
  request.egress_socket_path_ = std::move(path);
  request.encoded_size_ += added;
  return request;
}

ProtoResult<SandboxVmHelperSetupRequest> with_git_trust_bundle(SandboxVmHelperSetupRequest request,
                                                               std::string path) {
  if (!is_relative_guest_path(path)) return failed();
  // The socket path must already be set, so with_egress_socket_path has to run before this step.
  if (request.policy_id_ != kChatShellPolicy || !request.egress_socket_path_) return failed();
  if (path.size() > kMaxGitTrustBundlePath || request.git_trust_bundle_) return failed();
  const std::size_t added = member_size("git_trust_bundle", string_value_size(path));
  if (request.encoded_size_ + added > kMaxEncodedRequest) return failed();
  request.git_trust_bundle_ = std::move(path);
  request.encoded_size_ += added;
  return request;
}

ProtoResult<SandboxVmHelperSetupRequest> with_persistent_machine(
    SandboxVmHelperSetupRequest request, std::string name) {
  if (request.policy_id_ != kChatShellPolicy) return failed();
  // The name is 8 to 64 characters of a to z, 0 to 9 and '-'. None of these needs an escape, so
  // its JSON form is always two bytes longer than the name.
  if (name.size() < 8 || name.size() > 64) return failed();
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return failed();
  }
  if (request.persistent_machine_) return failed();
  const std::size_t added = member_size("persistent_machine", string_value_size(name));
  if (request.encoded_size_ + added > kMaxEncodedRequest) return failed();
  request.persistent_machine_ = std::move(name);
  request.encoded_size_ += added;
  return request;
}

ProtoResult<SandboxVmHelperSetupRequest> with_machine_performance(
    SandboxVmHelperSetupRequest request, std::uint64_t cpu_count, std::uint64_t memory_mib) {
  if (memory_mib < kMinMachineMemoryMib || memory_mib > kMaxMachineMemoryMib) return failed();
  if (cpu_count < 1 || cpu_count > kMaxMachineCpuCount) return failed();
  // A machine name must have been set first, so this step comes after with_persistent_machine, and
  // it can be taken only once.
  if (!request.persistent_machine_ || request.performance_) return failed();
  request.performance_ = MachinePerformance{cpu_count, memory_mib};
  // Both numbers are written, but the size is not measured again at this step.
  request.encoded_size_ += member_size("machine_cpu_count", std::to_string(cpu_count).size()) +
                           member_size("machine_memory_mib", std::to_string(memory_mib).size());
  return request;
}

ProtoResult<SandboxVmHelperSetupRequest> validate_raw_setup_request(
    RawSandboxVmHelperSetupRequest raw, std::uint64_t max_timeout_ms,
    std::uint64_t max_output_budget_bytes) {
  if (raw.version.value != 2) return failed();
  if (raw.containment_policy) {
    const auto& p = *raw.containment_policy;
    if (p.cpu_count < 1 || p.cpu_period_micros != kContainmentCpuPeriodMicros) return failed();
    // The quota may reach one full period for each CPU, so two CPUs allow twice the period.
    // Dividing first detects a product beyond 64 bits, and the bound then becomes the largest
    // value instead of wrapping round to a small one.
    const std::uint64_t quota_max =
        p.cpu_count > std::numeric_limits<std::uint64_t>::max() / kContainmentCpuPeriodMicros
            ? std::numeric_limits<std::uint64_t>::max()
            : p.cpu_count * kContainmentCpuPeriodMicros;
    if (p.cpu_quota_micros < kMinContainmentCpuQuotaMicros || p.cpu_quota_micros > quota_max)
      return failed();
    // A zero in any of these six limits is refused, so it can't be taken for an absent limit.
    for (std::uint64_t v : {p.cpu_budget_micros, p.memory_bytes, p.output_bytes, p.process_count,
                            p.scratch_bytes, p.wall_clock_ms}) {
      if (v < 1) return failed();
    }
  }
  // The two machine numbers come as a pair. The last step below depends on this: it tests only the
  // CPU count and then reads the memory size as well.
  if (raw.machine_cpu_count.has_value() != raw.machine_memory_mib.has_value()) return failed();
  if (!is_relative_guest_path(raw.guest_command.cwd)) return failed();
  auto& gc = raw.guest_command;
  // The arguments and the directory are moved out of raw here, so only the members not yet moved
  // may be read from it afterwards.
  auto command =
      new_guest_command(gc.executable, std::move(gc.argv), std::move(gc.cwd), gc.timeout_ms,
                        gc.output_budget_bytes, max_timeout_ms, max_output_budget_bytes);
  if (!command) return std::unexpected(command.error());
  // The two path lists are checked first thing in new_setup_request.
  auto request = new_setup_request(
      std::move(raw.run_ref), std::move(raw.image_digest), raw.architecture,
      std::move(raw.sandbox_image_store_root), std::move(raw.host_workspace_path),
      std::move(raw.workspace_identity), std::move(raw.policy_id), std::move(*command),
      std::move(raw.readonly_dependency_roots), std::move(raw.readonly_hardlinked_files));
  if (!request) return request;
  if (raw.containment_policy) {
    request = with_containment_policy(std::move(*request), *raw.containment_policy);
    if (!request) return request;
  }
  if (raw.egress_socket_path) {
    request = with_egress_socket_path(std::move(*request), std::move(*raw.egress_socket_path));
    if (!request) return request;
  }
  // This has to follow the socket path step. A bundle without a socket path is refused there, not
  // here.
  if (raw.git_trust_bundle) {
    request = with_git_trust_bundle(std::move(*request), std::move(*raw.git_trust_bundle));
    if (!request) return request;
  }
  if (raw.persistent_machine) {
    request = with_persistent_machine(std::move(*request), std::move(*raw.persistent_machine));
    if (!request) return request;
  }
  // The result of this last step is returned as it is, failure included.
  if (raw.machine_cpu_count) {
    request = with_machine_performance(std::move(*request), *raw.machine_cpu_count,
                                       *raw.machine_memory_mib);
  }
  return request;
}

ProtoResult<SandboxVmHelperSetupRequest> decode_setup_frame(std::string_view frame,
                                                            std::uint64_t max_timeout_ms,
                                                            std::uint64_t max_output_budget_bytes) {
  if (frame.size() < 4) return failed();
  const std::uint32_t length = read_be32(reinterpret_cast<const unsigned char*>(frame.data()));
  // The length is bounded before the payload is cut out, and widened to size_t so that adding 4
  // can't wrap in 32 bits.
  if (length < 1 || length > kMaxFramePayload || frame.size() < std::size_t{length} + 4)
    return failed();
  const std::string_view payload = frame.substr(4, length);
  // The frame must end exactly with its payload: a length of 2 needs 6 bytes in all, and a seventh
  // is refused.
  if (!is_valid_utf8(payload) || frame.size() != std::size_t{length} + 4) return failed();

  {
    json::TextReader reader(payload);
    // Repeated keys must be looked for in the text, because a parsed object holds each key once
    // and no longer shows the repeat.
    if (!keys_unique(reader) || !reader.finish()) return failed();
  }
  auto value = json::parse(payload);
  if (!value || !value->is_object()) return failed();
  // The version decides the form: a non-negative integer, 1 or 2.
  const auto* version = value->get_object().if_contains("version");
  if (!version || !version->is_uint64()) return failed();
  // The number is copied because version points into value, which is moved away below.
  const std::uint64_t form = version->get_uint64();
  if (form == 2) {
    auto raw = decode_helper_request(std::move(*value));
    // The reader's message is dropped here; the caller of this function gets only the code.
    if (!raw) return failed();
    return validate_raw_setup_request(std::move(*raw), max_timeout_ms, max_output_budget_bytes);
  }
  if (form == 1) {
    auto raw = decode_helper_request_v1(std::move(*value));
    // A form 1 request is still read in full. A malformed one is a protocol failure, while a
    // well-formed one is answered with workspace_sandbox_unavailable, so the sender can tell the
    // two apart.
    if (!raw || raw->version.value != 1) return failed();
    return protocol_failure(SandboxVmErrorCode::kWorkspaceSandboxUnavailable);
  }
  return failed();
}

// Builds the same members as write_setup_request, but as a value tree. A member added to one must
// be added to the other, at its place in ascending key order. Unset optional members are left out
// rather than written as null.
boost::json::value setup_request_value(const SandboxVmHelperSetupRequest& r, bool with_kind) {
  boost::json::object o;
  o["architecture"] = architecture_text(r.architecture());
  if (r.containment_policy())
    o["containment_policy"] = containment_policy_value(*r.containment_policy());
  if (r.egress_socket_path()) o["egress_socket_path"] = *r.egress_socket_path();
  if (r.git_trust_bundle()) o["git_trust_bundle"] = *r.git_trust_bundle();
  o["guest_command"] = guest_command_value(r.guest_command().raw());
  o["host_workspace_path"] = r.host_workspace_path();
  o["image_digest"] = r.image_digest();
  if (with_kind) o["kind"] = "setup";
  if (r.machine_performance()) {
    o["machine_cpu_count"] = r.machine_performance()->cpu_count;
    o["machine_memory_mib"] = r.machine_performance()->memory_mib;
  }
  if (r.persistent_machine()) o["persistent_machine"] = *r.persistent_machine();
  o["policy_id"] = r.policy_id();
  boost::json::array roots;
  for (const auto& e : r.readonly_dependency_roots()) roots.emplace_back(e);
  o["readonly_dependency_roots"] = std::move(roots);
  boost::json::array files;
  for (const auto& e : r.readonly_hardlinked_files()) files.emplace_back(e);
  o["readonly_hardlinked_files"] = std::move(files);
  o["run_ref"] = r.run_ref();
  o["sandbox_image_store_root"] = r.sandbox_image_store_root();
  o["version"] = 2;
  o["workspace_identity"] = r.workspace_identity();
  return o;
}

void write_setup_request(json::Writer& w, const SandboxVmHelperSetupRequest& r, bool with_kind) {
  const auto text = [&w](const char* key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  const auto list = [&w](const char* key, const std::vector<std::string>& entries) {
    w.key(key);
    w.begin_array();
    for (const auto& e : entries) w.string(e);
    w.end_array();
  };
  // The keys are emitted in the order of these calls, with no sorting afterwards, so the order of
  // the statements is what makes the text canonical.
  w.begin_object();
  text("architecture", architecture_text(r.architecture()));
  if (r.containment_policy()) {
    w.key("containment_policy");
    write_containment_policy(w, *r.containment_policy());
  }
  if (r.egress_socket_path()) text("egress_socket_path", *r.egress_socket_path());
  if (r.git_trust_bundle()) text("git_trust_bundle", *r.git_trust_bundle());
  w.key("guest_command");
  write_guest_command(w, r.guest_command().raw());
  text("host_workspace_path", r.host_workspace_path());
  text("image_digest", r.image_digest());
  if (with_kind) text("kind", "setup");
  if (r.machine_performance()) {
    w.key("machine_cpu_count");
    w.uint64(r.machine_performance()->cpu_count);
    w.key("machine_memory_mib");
    w.uint64(r.machine_performance()->memory_mib);
  }
  if (r.persistent_machine()) text("persistent_machine", *r.persistent_machine());
  text("policy_id", r.policy_id());
  list("readonly_dependency_roots", r.readonly_dependency_roots());
  list("readonly_hardlinked_files", r.readonly_hardlinked_files());
  text("run_ref", r.run_ref());
  text("sandbox_image_store_root", r.sandbox_image_store_root());
  w.key("version");
  w.uint64(2);
  text("workspace_identity", r.workspace_identity());
  w.end_object();
}

ProtoResult<std::string> encode_setup_request_json(const SandboxVmHelperSetupRequest& request) {
  std::string out;
  json::Writer w(out);
  // This form leaves "kind" out and is the one that request sizes are measured on. The framed
  // payload is longer by ,"kind":"setup", which is 15 bytes.
  write_setup_request(w, request, false);
  return out;
}

ProtoResult<std::string> encode_setup_request_frame(const SandboxVmHelperSetupRequest& request) {
  std::string payload;
  json::Writer w(payload);
  write_setup_request(w, request, true);
  // The bound covers the payload alone; the frame adds 4 length bytes to it. frame_bytes checks no
  // bound itself, so the test has to come first.
  if (payload.size() > kMaxFramePayload) return failed();
  return frame_bytes(payload);
}

}  // namespace nuvra::proto
