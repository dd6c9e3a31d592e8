#include "domain/command_runs/workspace_shell.h"

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "domain/code_mode/chat_worktree.h"
#include "domain/command_runs/command_approvals.h"
#include "domain/command_runs/command_cancellation.h"
#include "domain/command_runs/command_pipeline.h"
#include "domain/command_runs/vm_shell.h"
#include "domain/company/company_service.h"
#include "domain/sandbox/settings.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/paths.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::command_runs {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 120'000;
constexpr std::uint64_t kMaxForegroundTimeoutMs = 600'000;
constexpr std::uint64_t kMaxBackgroundTimeoutMs = 3'600'000;
constexpr std::uint64_t kForegroundBudget = 262'144;
constexpr std::uint64_t kBackgroundBudget = 1'048'576;
constexpr std::size_t kResultTextBytes = 262'144;
constexpr std::string_view kUbuntuArchiveHosts[] = {"ports.ubuntu.com", "security.ubuntu.com",
                                                    "archive.ubuntu.com"};

const bj::value* input_key(const ComputerUseRequestEnvelope& envelope, std::string_view key) {
  const auto* o = envelope.input.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool is_true(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }

std::optional<fs::path> canonical_optional_path(const std::optional<std::string>& path) {
  if (!path || trim(*path).empty()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(trim(*path))), ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::optional<fs::path> project_workspace_root(std::string_view project_id) {
  auto project = company::get_active_project(project_id);
  if (!project) return std::nullopt;
  return canonical_optional_path(project->workspace_root);
}

// The code-mode worktree of the run's chat thread, when the cwd lies inside it.
std::optional<fs::path> run_worktree_root_for_cwd(std::string_view run_id, const fs::path& cwd) {
  auto db = storage::open_app_database();
  if (!db) return std::nullopt;
  auto worktree = code_mode::find_code_session_worktree(*db, run_id);
  if (!worktree || !*worktree) return std::nullopt;
  auto root = canonical_optional_path((*worktree)->path);
  if (!root || !path_is_under(*root, cwd)) return std::nullopt;
  return root;
}

std::optional<std::uint64_t> whole_seconds(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

bj::object sorted(const std::map<std::string, bj::value>& entries) {
  bj::object out;
  for (const auto& [k, v] : entries) out[k] = v;
  return out;
}

// Registry of live output buffers; never destroyed, shared with running commands.
struct LiveRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<LiveOutput>> buffers;
};
LiveRegistry& live_registry() {
  static auto* registry = new LiveRegistry();
  return *registry;
}

// The bytes up to the last complete UTF-8 character: an incomplete tail waits for its rest.
// Whether `tail` (a lead byte and fewer continuation bytes than it needs) can still become a
// valid character once the rest arrives.
bool valid_unfinished(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  if (lead < 0xC2 || lead > 0xF4) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    unsigned char low = 0x80, high = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (c < low || c > high) return false;
  }
  return true;
}

// How many bytes to hand out now: all of them, except an unfinished character at the end of
// otherwise valid text, which waits for the next read.
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t end = bytes.size();
  // Look back at most three bytes for the lead byte of a sequence that runs past the end.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xF8 || need <= back) return end;  // complete, or not a lead byte we wait for
    const std::size_t cut = bytes.size() - back;
    // Invalid bytes before it, or a tail that can never become valid: decode everything now.
    if (!valid_unfinished(bytes.substr(cut)) || !is_valid_utf8(bytes.substr(0, cut))) return end;
    return cut;
  }
  return end;
}

}  // namespace

std::string_view shell_network_name(ShellNetworkMode mode) {
  switch (mode) {
    case ShellNetworkMode::kAllowlist:
      return "allowlist";
    case ShellNetworkMode::kNone:
      return "none";
    case ShellNetworkMode::kPublicHttps:
      return "public_https";
  }
  return "none";
}

std::pair<std::string, std::vector<std::string>> build_host_shell_invocation(
    std::string_view command) {
  const std::string text =
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n" + std::string(command);
  std::string utf16le;
  if (auto units = utf8_to_utf16(text)) {
    utf16le.reserve(units->size() * 2);
    for (char16_t u : *units) {
      utf16le.push_back(static_cast<char>(u & 0xFF));
      utf16le.push_back(static_cast<char>(u >> 8));
    }
  }
  return {"powershell.exe",
          {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
           "-EncodedCommand", base64_encode(utf16le)}};
}

std::optional<ShellNetworkMode> parse_shell_network(const bj::value* value,
                                                    ShellNetworkMode default_mode) {
  if (!value || value->is_null()) return default_mode;
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_string();
  if (text == "allowlist") return ShellNetworkMode::kAllowlist;
  if (text == "none") return ShellNetworkMode::kNone;
  if (text == "public_https") return ShellNetworkMode::kPublicHttps;
  return std::nullopt;
}

bool is_vm_desktop_agent_command(std::string_view text) {
  if (text.size() < 69 || text.size() > 125 || !text.starts_with(kDesktopAgentPrefix))
    return false;
  for (char c : text.substr(kDesktopAgentPrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::variant<ShellRunRequest, bj::object> validate_shell_run_request(
    const ComputerUseRequestEnvelope& envelope) {
  const auto refuse = [&](std::string_view code, std::string_view message) {
    return computer_use_blocked_result(envelope, code, message);
  };
  const sandbox::SandboxSettings settings = sandbox::load_sandbox_settings();
  if (envelope.mode != "desktop")
    return refuse("shell_desktop_only", "Shell commands run only in the desktop app.");
  if (!envelope.run_id || trim(*envelope.run_id).empty())
    return refuse("shell_run_required", "Shell commands need the run they belong to.");

  const auto* command_value = input_key(envelope, "command");
  if (!command_value || !command_value->is_string() ||
      trim(command_value->get_string()).empty() ||
      command_value->get_string().size() > kMaxShellCommandBytes ||
      std::string_view(command_value->get_string()).find('\0') != std::string_view::npos)
    return refuse("shell_command_invalid", "The command is empty, too long or contains a NUL byte.");
  const std::string command(command_value->get_string());

  const auto cwd_refused = [&] {
    return refuse("shell_cwd_invalid", "The working directory must be an existing absolute directory.");
  };
  const auto* cwd_value = input_key(envelope, "cwd");
  if (!cwd_value || !cwd_value->is_string()) return cwd_refused();
  const fs::path given_cwd(std::string(cwd_value->get_string()));
  if (!given_cwd.is_absolute()) return cwd_refused();
  std::error_code ec;
  const fs::path cwd = fs::canonical(given_cwd, ec);
  if (ec || !fs::is_directory(cwd, ec)) return cwd_refused();

  ShellExecutionTarget target = ShellExecutionTarget::kHost;
  std::string target_text = "host";
  if (const auto* t = input_key(envelope, "executionTarget"); t && !t->is_null()) {
    const bool known = t->is_string() && (t->get_string() == "host" || t->get_string() == "vm" ||
                                          t->get_string() == "vm_machine");
    if (!known)
      return refuse("shell_execution_target_invalid",
                    "executionTarget must be \"host\", \"vm\" or \"vm_machine\".");
    target_text = std::string(t->get_string());
    target = target_text == "vm"           ? ShellExecutionTarget::kVm
             : target_text == "vm_machine" ? ShellExecutionTarget::kVmMachine
                                           : ShellExecutionTarget::kHost;
  }
  const bool in_vm = target != ShellExecutionTarget::kHost;

  fs::path workspace_root = cwd;
  if (envelope.project_id && !trim(*envelope.project_id).empty()) {
    const auto project_root = project_workspace_root(trim(*envelope.project_id));
    if (project_root && path_is_under(*project_root, cwd)) {
      workspace_root = *project_root;
    } else if (auto worktree = run_worktree_root_for_cwd(trim(*envelope.run_id), cwd)) {
      workspace_root = *worktree;
    } else {
      return refuse("shell_cwd_outside_project", "The working directory is outside the bound project.");
    }
  }

  const bool background = is_true(input_key(envelope, "background"));
  const bool inherit = is_true(input_key(envelope, "inheritEnvironment"));
  std::uint64_t timeout = kDefaultTimeoutMs;
  if (auto seconds = whole_seconds(input_key(envelope, "timeoutSeconds"))) {
    const std::uint64_t ms = *seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : *seconds * 1000;
    timeout = std::clamp<std::uint64_t>(
        ms, 1000, background ? kMaxBackgroundTimeoutMs : kMaxForegroundTimeoutMs);
  }
  if (in_vm) timeout = std::min<std::uint64_t>(timeout, std::uint64_t{settings.max_command_minutes} * 60'000);

  std::map<std::string, bj::value> scope{{"command", bj::value(command)},
                                         {"timeoutMs", timeout},
                                         {"inheritEnvironment", inherit},
                                         {"background", background},
                                         {"executionTarget", bj::value(target_text)}};

  bool allow_push = false;
  if (const auto* p = input_key(envelope, "allowPush"); p && !p->is_null()) {
    if (!p->is_bool()) return refuse("shell_allow_push_invalid", "allowPush must be true or false.");
    allow_push = p->get_bool();
  }
  if (allow_push && !in_vm)
    return refuse("shell_allow_push_requires_vm",
                  "Pushing to GitHub is only possible for commands in the sandbox VM.");

  ShellRunRequest request;
  request.cwd = strip_verbatim_path_prefix(cwd.string());
  request.timeout_ms = timeout;
  request.target = target;
  if (!in_vm) {
    auto [program, args] = build_host_shell_invocation(command);
    request.program = std::move(program);
    request.args = std::move(args);
    request.scope_input = sorted(scope);
    return request;
  }

  if (inherit)
    return refuse("sandbox_environment_not_allowed",
                  "Commands in the sandbox VM never receive this computer's environment.");
  const ShellNetworkMode default_network = settings.default_network == sandbox::SandboxNetwork::kNone
                                               ? ShellNetworkMode::kNone
                                               : ShellNetworkMode::kAllowlist;
  const auto network = parse_shell_network(input_key(envelope, "network"), default_network);
  if (!network) return refuse("shell_network_invalid", "network must be \"allowlist\" or \"none\".");
  if (*network == ShellNetworkMode::kPublicHttps &&
      !(is_vm_desktop_agent_command(command) && target == ShellExecutionTarget::kVm && !allow_push))
    return refuse("shell_network_invalid", "Public HTTPS is only for the sandbox VM desktop.");
  scope["network"] = bj::value(shell_network_name(*network));
  scope["allowPush"] = allow_push;

  ShellSandboxPart part;
  part.workspace_root = strip_verbatim_path_prefix(workspace_root.string());
  part.allow_push = allow_push;
  part.persistent_machine = target == ShellExecutionTarget::kVmMachine;
  part.network = *network;
  if (*network == ShellNetworkMode::kAllowlist) {
    part.egress_hosts = settings.user_hosts;
    if (target == ShellExecutionTarget::kVmMachine)
      for (auto host : kUbuntuArchiveHosts) part.egress_hosts.emplace_back(host);
    scope["egressAllowlistDigest"] = bj::value(sandbox::egress_allowlist_digest(part.egress_hosts));
  }
  part.tool_cache = target == ShellExecutionTarget::kVmMachine
                        ? sandbox::ToolCacheMode{sandbox::ToolCacheMode::Kind::kMachine, {}}
                        : sandbox::tool_cache_mode(settings.keep_tool_cache, envelope.request_id);
  std::string script = sandbox::vm_shell_script(part.tool_cache, command);
  if (script.size() > kMaxShellCommandBytes)
    return refuse("shell_command_invalid", "The command is too long to run in the sandbox VM.");
  scope["toolCache"] = bj::value(sandbox::tool_cache_mode_name(part.tool_cache));
  request.program = "/bin/bash";
  request.args = {"-lc", std::move(script)};
  request.scope_input = sorted(scope);
  request.sandbox = std::move(part);
  return request;
}

Result<std::shared_ptr<LiveOutput>> register_shell_live_output(const std::string& request_id) {
  auto& registry = live_registry();
  auto buffer = std::make_shared<LiveOutput>();
  std::lock_guard hold(registry.mutex);
  registry.buffers[request_id] = buffer;
  return buffer;
}

void unregister_shell_live_output(const std::string& request_id) {
  auto& registry = live_registry();
  std::lock_guard hold(registry.mutex);
  registry.buffers.erase(request_id);
}

Result<std::optional<ShellOutputChunk>> read_shell_live_output(std::string_view request_id,
                                                               std::uint64_t offset) {
  std::shared_ptr<LiveOutput> buffer;
  {
    auto& registry = live_registry();
    std::lock_guard hold(registry.mutex);
    auto it = registry.buffers.find(std::string(trim(request_id)));
    if (it == registry.buffers.end()) return std::optional<ShellOutputChunk>();
    buffer = it->second;
  }
  std::string taken;
  std::uint64_t start = 0;
  {
    std::lock_guard hold(buffer->mutex);
    start = std::min<std::uint64_t>(offset, buffer->bytes.size());
    const std::string_view rest = std::string_view(buffer->bytes).substr(start);
    taken = std::string(rest.substr(0, complete_prefix(rest)));
  }
  return std::optional<ShellOutputChunk>(ShellOutputChunk{utf8_lossy(taken), start + taken.size()});
}

Result<bj::object> build_shell_run_result(const ComputerUseRequestEnvelope& envelope,
                                          const CommandRunOutcome& outcome) {
  const auto out = output_text(outcome.stdout_bytes, kResultTextBytes);
  const auto err = output_text(outcome.stderr_bytes, kResultTextBytes);
  const bj::object redaction = redaction_report(out, err, outcome.output_truncated);
  const bool exit_zero = outcome.exit_code && *outcome.exit_code == 0;
  const std::string status = command_status_text(outcome);
  const bool failed = !outcome.cancelled && (outcome.timed_out || !exit_zero);
  const bj::value exit_value =
      outcome.exit_code ? bj::value(*outcome.exit_code) : bj::value(nullptr);

  const auto* command = input_key(envelope, "command");
  bj::object payload{{"schemaVersion", 1},
                     {"policyId", kShellPolicyId},
                     {"command", command ? *command : bj::value(nullptr)},
                     {"exitCode", exit_value},
                     {"timedOut", outcome.timed_out},
                     {"durationMs", outcome.duration_ms},
                     {"outputTruncated", outcome.output_truncated},
                     {"stdoutPreview", out.text},
                     {"stderrPreview", err.text},
                     {"redactionReport", redaction}};
  if (outcome.sandbox_evidence) payload["sandboxEvidence"] = *outcome.sandbox_evidence;
  NUVRA_TRY_LET(auto evidence,
                prepare_private_evidence_dir(envelope, "command_result", "command_output", payload));

  const std::string exit = exit_code_text(outcome.exit_code);
  const std::string summary = "policyId=" + std::string(kShellPolicyId) + ";" +
                              (outcome.sandbox_evidence ? " target=vm;" : "") +
                              " status=" + status + "; exitCode=" + exit +
                              "; durationMs=" + std::to_string(outcome.duration_ms);
  bj::object command_result{{"policyId", kShellPolicyId},
                            {"riskTier", "approval_required"},
                            {"requiresConfirmation", true},
                            {"verificationMethod", "exit_code"},
                            {"verified", exit_zero},
                            {"verificationSummary", "Exit code " + exit + "."},
                            {"status", status},
                            {"exitCode", exit_value},
                            {"timedOut", outcome.timed_out},
                            {"durationMs", outcome.duration_ms}};
  if (out.preview) command_result["stdoutPreview"] = *out.preview;
  if (err.preview) command_result["stderrPreview"] = *err.preview;
  command_result["redactionReport"] = redaction;
  if (outcome.sandbox_evidence) command_result["sandboxEvidence"] = *outcome.sandbox_evidence;

  bj::value error = nullptr;
  if (outcome.cancelled || failed) {
    const std::string code = outcome.cancelled ? "command_cancelled"
                             : outcome.timed_out
                                 ? (outcome.sandbox_evidence ? "sandbox_command_timeout" : "command_timeout")
                                 : "command_failed";
    error = bj::object{{"code", code},
                       {"message", "Shell command finished with status " + status + "."},
                       {"recoverable", true}};
  }
  bj::array refs;
  refs.emplace_back(std::move(evidence));
  bj::value approval = nullptr;
  if (envelope.confirmation && envelope.confirmation->approval_record_id)
    approval = bj::value(*envelope.confirmation->approval_record_id);
  return bj::object{
      {"requestId", envelope.request_id},
      {"capabilityId", envelope.capability_id},
      {"status", outcome.cancelled ? "cancelled" : failed ? "failed" : "completed"},
      {"target", nullptr},
      {"receipt", build_action_receipt("command_run", "Workspace shell command finished.", summary)},
      {"evidenceRefs", std::move(refs)},
      {"artifactRefs", bj::array{}},
      {"commandResult", std::move(command_result)},
      {"approvalRecordId", std::move(approval)},
      {"error", std::move(error)},
  };
}

namespace {

CommandApprovalSubject shell_subject(const ShellRunRequest& request) {
  return CommandApprovalSubject{std::string(kShellPolicyId), request.program, request.args,
                                std::nullopt, fs::path(request.cwd), bj::value(request.scope_input),
                                request.sandbox.has_value()};
}

}  // namespace

bj::object attach_shell_approval_request(const ComputerUseRequestEnvelope& envelope,
                                         bj::object result, const ShellRunRequest& request) {
  const auto* error = result.if_contains("error");
  const auto* code = error && error->is_object() ? error->get_object().if_contains("code") : nullptr;
  const bool input_names_record =
      envelope.input.is_object() && envelope.input.get_object().contains("approvalRecordId");
  if (!code || *code != "permission_required" || envelope.mode != "desktop" ||
      (envelope.confirmation && envelope.confirmation->approval_record_id) || input_names_record)
    return result;
  if (auto pending = create_command_approval_request(envelope, shell_subject(request),
                                                     envelope.project_id)) {
    result["approvalRequest"] = std::move(*pending);
  } else {
    result["error"].as_object()["message"] =
        "Command approval scope could not be resolved. Check the bound project and workspace "
        "before retrying.";
  }
  return result;
}

Result<bj::object> run_workspace_shell(ComputerUseRequestEnvelope envelope,
                                       std::shared_ptr<invoke::AppHandle> app) {
  std::variant<ShellRunRequest, bj::object> scoped;
  try {
    scoped = validate_shell_run_request(envelope);
    if (auto* request = std::get_if<ShellRunRequest>(&scoped); request && request->sandbox) {
      const auto readiness = sandbox_vm_error_code();
      if (readiness.reason)
        return computer_use_blocked_result(envelope, *readiness.reason,
                                           "Commands cannot run in the sandbox VM on this machine right now.");
      if (request->target == ShellExecutionTarget::kVmMachine)
        if (auto code = check_sandbox_machine_available())
          return computer_use_blocked_result(envelope, *code,
                                             "My Linux computer cannot run this command right now.");
    }
  } catch (const std::exception& e) {
    return fail("nuvra_shell_scope_worker_failed: {}", e.what());
  }
  if (auto* blocked = std::get_if<bj::object>(&scoped)) return std::move(*blocked);
  const ShellRunRequest request = std::move(std::get<ShellRunRequest>(scoped));

  CommandProgressSink sink;
  if (app) sink = make_command_progress_sink(app, envelope.request_id, std::string(kShellPolicyId));
  NUVRA_TRY_LET(CommandCancellation registered, register_command_cancellation(envelope.request_id));
  std::optional<CommandCancellation> registration(std::move(registered));
  const bool background = request.scope_input.at("background").as_bool();
  const std::string live_id(trim(envelope.request_id));
  std::shared_ptr<LiveOutput> live;
  if (background) NUVRA_TRY_ASSIGN(live, register_shell_live_output(live_id));
  struct LiveGuard {
    const std::string& id;
    bool active;
    ~LiveGuard() {
      if (active) unregister_shell_live_output(id);
    }
  } live_guard{live_id, background};
  const std::uint64_t budget = background ? kBackgroundBudget : kForegroundBudget;

  Result<CommandRunOutcome> outcome = fail("nuvra_shell_join_failed:not run");
  bool sandbox_refused = false;
  try {
    ComputerUseRequestEnvelope checked = envelope;
    if (auto approved = resolve_command_approval(checked, shell_subject(request)); !approved) {
      if (approved.error().text() == "permission_required")
        return attach_shell_approval_request(envelope, command_approval_required_result(envelope),
                                             request);
      return std::unexpected(approved.error());
    }
    const auto started = std::chrono::steady_clock::now();
    if (!request.sandbox) {
      AgentCommandProcessRequest host;
      host.program = request.program;
      host.args = request.args;
      host.cwd = request.cwd;
      host.label = "workspace shell command";
      host.timeout_ms = request.timeout_ms;
      host.output_budget = budget;
      host.live_output = live;
      host.scrub_secret_environment = !request.scope_input.at("inheritEnvironment").as_bool();
      outcome = spawn_agent_command_process(host, sink, registration->flag(), started);
    } else {
      const ShellSandboxPart& part = *request.sandbox;
      VmShellRequest vm;
      vm.script = request.args.at(1);
      vm.cwd = request.cwd;
      vm.workspace_root = part.workspace_root;
      vm.user_hosts = part.egress_hosts;
      if (envelope.project_id && !trim(*envelope.project_id).empty())
        vm.project_id = std::string(trim(*envelope.project_id));
      if (part.persistent_machine) vm.machine = "my-computer";
      vm.tool_cache = part.tool_cache;
      vm.timeout_ms = request.timeout_ms;
      vm.max_output_bytes = budget;
      vm.live_output = live;
      vm.allow_push = part.allow_push;
      vm.network = part.network;
      const auto mailbox = register_desktop_mailbox_session(live_id, vm, registration->flag());
      outcome = run_shell_in_vm_machine(vm, sink, registration->flag(), started);
      unregister_desktop_mailbox_session(mailbox);
      sandbox_refused = !outcome.has_value();
    }
  } catch (const std::exception& e) {
    return fail("nuvra_shell_join_failed:{}", e.what());
  }
  // The run is over: the id may start again and its live output reads as gone while the
  // result is still being built.
  registration.reset();
  if (live_guard.active) {
    unregister_shell_live_output(live_id);
    live_guard.active = false;
  }
  if (sandbox_refused)
    return computer_use_blocked_result(
        envelope, outcome.error().text(),
        "The command could not run in the sandbox VM. It was not run on this computer.");
  if (!outcome) return std::unexpected(outcome.error());
  try {
    return build_shell_run_result(envelope, *outcome);
  } catch (const std::exception& e) {
    return fail("nuvra_shell_result_worker_failed: {}", e.what());
  }
}

}  // namespace nuvra::domain::command_runs
