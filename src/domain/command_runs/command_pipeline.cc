// The run pipeline and its gates: preflight, binding check, admission, dispatch.
#include "domain/command_runs/command_pipeline.h"

#include <atomic>

#include <boost/json.hpp>

#include "domain/command_runs/command_approvals.h"
#include "domain/command_runs/internal_commands.h"
#include "domain/command_runs/local_process_runner.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/sandbox/vm_command.h"
#include "domain/workflow_capabilities/computer_use_evaluation.h"
#include "utils/record.h"
#include "utils/record_one_of.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace caps = workflow_capabilities;

namespace {

const caps::CommandPolicy* policy_of_input(const bj::value& input) {
  const auto* o = input.if_object();
  const auto* id = o ? o->if_contains("policyId") : nullptr;
  if (!id || !id->is_string()) return nullptr;
  return caps::find_command_policy(trim(std::string_view(id->get_string())));
}

bool inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c)
    if (c == child.end() || *c != *r) return false;
  return true;
}

struct BindingView {
  std::string run_id;
  std::string path;
  std::optional<std::string> project_id;
};

std::expected<PreparedCommand, PreflightError> build_request(
    const ComputerUseRequestEnvelope& envelope) {
  auto built = caps::prepare_policy_command(envelope.input);
  if (!built) return std::unexpected(PreflightError{built.error()});
  return std::move(*built);
}

std::expected<PreparedCommand, PreflightError> check_command_workspace_binding(
    const ComputerUseRequestEnvelope& envelope, const std::optional<BindingView>& binding) {
  using E = PreflightError;
  if (envelope.capability_id != kCommandRunCapability) return std::unexpected(E{});
  const auto* policy = policy_of_input(envelope.input);
  if (!policy || !policy->runs_in_sandbox_vm) return build_request(envelope);
  if (!binding) return std::unexpected(E{"run_workspace_binding_required"});
  if (!envelope.run_id || *envelope.run_id != binding->run_id)
    return std::unexpected(E{"run_workspace_binding_mismatch"});
  if (envelope.project_id && binding->project_id != envelope.project_id)
    return std::unexpected(E{"run_workspace_project_mismatch"});
  std::error_code ec;
  const fs::path root = fs::canonical(binding->path, ec);
  if (ec) return std::unexpected(E{"run_workspace_binding_path_missing"});
  if (!fs::is_directory(root, ec))
    return std::unexpected(E{"run_workspace_binding_path_not_directory"});
  if (const auto* o = envelope.input.if_object())
    if (const auto* cwd = o->if_contains("cwd"); cwd && cwd->is_string()) {
      const auto given = trim(std::string_view(cwd->get_string()));
      if (!given.empty()) {
        const fs::path canonical = fs::canonical(fs::path(given), ec);
        if (ec || !inside(canonical, root))
          return std::unexpected(E{"command_cwd_binding_mismatch"});
      }
    }
  ComputerUseRequestEnvelope bound = envelope;
  auto* input = bound.input.if_object();
  if (!input) return std::unexpected(E{"command_input_invalid"});
  // A VM command always starts at the root of the bound workspace; a given "cwd" is only checked.
  (*input)["cwd"] = root.string();
  return build_request(bound);
}

}  // namespace

// A command run is an active control without a hot zone of its own: the missing boundary and
// session are passed over unless its policy asks for a session, and only a confirming policy is
// held up by a missing confirmation.
std::optional<bj::object> check_command_run_admission(const ComputerUseRequestEnvelope& envelope,
                                                      const PreparedCommand& command) {
  const auto eval = caps::computer_use_request_error(envelope);
  const auto refuse = [&](std::string_view code, std::string_view message) {
    return computer_use_blocked_result(envelope, code, message);
  };
  constexpr std::string_view kNotAllowed = "Nuvra command run was not allowed by preflight.";
  if (!eval.decision) return std::nullopt;
  if (*eval.decision == "active_session_required" && !command.active_session_required) {
    if (eval.issues.empty()) return refuse("active_session_required", kNotAllowed);
    const auto is = [&](std::string_view code) {
      return std::find(eval.issues.begin(), eval.issues.end(), code) != eval.issues.end();
    };
    const bool session_issue = is("active_session_required") || is("interaction_boundary_required");
    const bool only_known = std::all_of(eval.issues.begin(), eval.issues.end(), [](const auto& i) {
      return i == "active_session_required" || i == "interaction_boundary_required" ||
             i == "confirmation_required" || i == "unsupported_platform";
    });
    if (session_issue && only_known) {
      if (is("confirmation_required") && command.requires_confirmation)
        return refuse("confirmation_required",
                      "Nuvra command run requires confirmation for this policy.");
      return std::nullopt;
    }
  }
  if (*eval.decision == "confirmation_required" && !command.requires_confirmation)
    return std::nullopt;
  return refuse(*eval.decision, kNotAllowed);
}

namespace {

// The catalogue names its tools by bare name ("git", "cargo"), which the VM runner takes only
// through /usr/bin/env; a host path is passed as it is.
sandbox::SandboxCommandSpec guest_spec(const SandboxCommandRun& run) {
  if (run.program.find('/') != std::string::npos) return {run.program, run.args, run.workspace};
  std::vector<std::string> args{run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  return {"/usr/bin/env", std::move(args), run.workspace};
}

// One-shot VM commands through the sandbox service's helper mode.
class VmSandboxRunner final : public SandboxCommandRunner {
 public:
  Result<SandboxCommandResult> run_sandbox_project_command(
      const SandboxCommandRun& run) const override {
    NUVRA_TRY_LET(auto ran, sandbox::run_sandbox_project_command(
                                run.workspace, guest_spec(run), run.timeout_ms,
                                run.output_budget, run.cancel));
    return SandboxCommandResult{std::move(ran.stdout_text), std::move(ran.stderr_text),
                                ran.exit_code, ran.timed_out, ran.cancelled,
                                to_json_value(ran.evidence).as_object()};
  }
};

class DesktopInternalExecutor final : public InternalCommandExecutor {
 public:
  Result<CommandRunOutcome> run_internal_command(const PreparedCommand& command,
                                                 const CommandProgressSink& sink,
                                                 const CancelFlag&) const override {
    return command_runs::run_internal_command(command, sink);
  }
};

std::atomic<const SandboxCommandRunner*> g_sandbox_runner{nullptr};
std::atomic<const InternalCommandExecutor*> g_internal_executor{nullptr};

const SandboxCommandRunner& sandbox_runner() {
  static const VmSandboxRunner vm;
  const auto* installed = g_sandbox_runner.load();
  return installed ? *installed : vm;
}

const InternalCommandExecutor& internal_executor() {
  static const DesktopInternalExecutor desktop;
  const auto* installed = g_internal_executor.load();
  return installed ? *installed : desktop;
}

Result<CommandRunOutcome> run_policy_command_in_vm(const PreparedCommand& command,
                                                   const CommandProgressSink& sink,
                                                   const CancelFlag& cancel,
                                                   std::chrono::steady_clock::time_point started) {
  std::error_code ec;
  if (fs::symlink_status(command.cwd, ec).type() != fs::file_type::directory)
    return fail("workspace_sandbox_prepare_failed");
  if (command.stdin_text) return fail("sandbox_helper_protocol_failed");
  const std::uint64_t timeout = std::min<std::uint64_t>(command.timeout_ms, 30'000);
  const std::uint64_t budget = std::min<std::uint64_t>(command.max_output_bytes, 4'096);
  send_command_progress(
      sink, CommandProgress{"Running " + command.label + ".", "command_started", std::nullopt,
                            bj::value(bj::object{{"sandboxProfile", "nuvra-vm-v1"},
                                                 {"timeoutMs", timeout},
                                                 {"maxOutputBytes", budget}})});
  NUVRA_TRY_LET(auto ran,
                sandbox_runner().run_sandbox_project_command(SandboxCommandRun{
                    command.program, command.args, command.cwd.string(), timeout, budget, cancel}));
  report_output_chunk_progress("stdout", ran.stdout_text, sink);
  report_output_chunk_progress("stderr", ran.stderr_text, sink);
  CommandRunOutcome outcome;
  const std::size_t total = ran.stdout_text.size() + ran.stderr_text.size();
  outcome.output_truncated = total > 0 && total + 3 >= budget;
  outcome.stdout_bytes = std::move(ran.stdout_text);
  outcome.stderr_bytes = std::move(ran.stderr_text);
  outcome.cwd = command.cwd.string();
  outcome.exit_code = ran.exit_code;
  outcome.timed_out = ran.timed_out;
  outcome.cancelled = ran.cancelled;
  outcome.duration_ms = elapsed_ms_since(started);
  bj::object receipt = std::move(ran.evidence);
  receipt["timeoutMs"] = timeout;
  receipt["maxOutputBytes"] = budget;
  outcome.sandbox_evidence = bj::value(std::move(receipt));
  return outcome;
}

Result<CommandRunOutcome> run_archive_extract_task(const PreparedCommand& command) {
  if (command.policy_id != "nuvra.archive.extract" || command.action != 47 || command.stdin_text)
    return fail("archive_named_policy_required");
  const auto* o = command.input.if_object();
  const auto text_of = [&](std::string_view key) -> const bj::string* {
    const auto* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? &v->get_string() : nullptr;
  };
  const auto* archive = text_of("archivePath");
  if (!archive) return fail("archive_file_required");
  const auto* destination = text_of("destination");
  if (!destination) return fail("archive_destination_required");
  NUVRA_TRY(check_archive_workspace_path(*archive));
  NUVRA_TRY(check_archive_workspace_path(*destination));
  // Extraction only ever happens inside the sandbox guest, never on the host.
  return fail("workspace_sandbox_unavailable");
}

}  // namespace

void install_sandbox_command_runner(const SandboxCommandRunner* runner) {
  g_sandbox_runner.store(runner);
}

void install_internal_command_executor(const InternalCommandExecutor* executor) {
  g_internal_executor.store(executor);
}

std::expected<PreparedCommand, PreflightError> preflight_command_capability(
    const ComputerUseRequestEnvelope& envelope) {
  using E = PreflightError;
  const auto* policy = policy_of_input(envelope.input);
  if (!policy || !policy->runs_in_sandbox_vm) return check_command_workspace_binding(envelope, {});
  if (!envelope.run_id || is_blank(*envelope.run_id))
    return std::unexpected(E{"run_workspace_binding_required"});
  auto binding = execution_ledger::load_run_workspace_binding(trim(*envelope.run_id));
  if (!binding) return std::unexpected(E{"run_workspace_binding_unavailable"});
  if (!*binding) return std::unexpected(E{"run_workspace_binding_required"});
  const auto& b = **binding;
  // A binding without a profile list allows every policy; an empty list allows none.
  if (b.execution_workspace_profile_ref || !b.execution_workspace_policy_ids.empty()) {
    const auto& ids = b.execution_workspace_policy_ids;
    if (std::find(ids.begin(), ids.end(), policy->id) == ids.end())
      return std::unexpected(E{"workspace_profile_policy_conflict:command_policy_denied"});
  }
  return check_command_workspace_binding(envelope, BindingView{b.run_id, b.path, b.project_id});
}

std::string command_error_code(const std::optional<std::string>& error) {
  if (!error) return "capability_mismatch";
  return error->substr(0, error->find(':'));
}

std::string command_policy_denied_error(const std::optional<std::string>& error) {
  if (!error) return "nuvra_command_run only accepts computer.command.run.";
  return "Nuvra command policy denied execution: " + *error + ".";
}

std::variant<PreflightReady, bj::object> run_command_preflight(
    ComputerUseRequestEnvelope envelope) {
  auto command = preflight_command_capability(envelope);
  if (!command)
    return computer_use_blocked_result(envelope, command_error_code(command.error().text),
                                       command_policy_denied_error(command.error().text));
  if (!authorize_command_approval(envelope, *command))
    return command_approval_required_result(envelope);
  if (auto refused = check_command_run_admission(envelope, *command)) return std::move(*refused);
  return PreflightReady{std::move(envelope), std::move(*command)};
}

Result<CommandRunOutcome> dispatch_command_run(const PreparedCommand& command,
                                               const CommandProgressSink& sink,
                                               const CancelFlag& cancel,
                                               std::chrono::steady_clock::time_point started) {
  if (command.action == 47) return run_archive_extract_task(command);
  if (caps::is_internal_command_action(command.action))
    return internal_executor().run_internal_command(command, sink, cancel);
  if (const auto* p = caps::find_command_policy(command.policy_id); p && p->runs_in_sandbox_vm)
    return run_policy_command_in_vm(command, sink, cancel, started);
  AgentCommandProcessRequest local;
  local.program = command.program;
  local.args = command.args;
  local.cwd = command.cwd.string();
  local.label = command.label;
  local.stdin_text = command.stdin_text;
  local.timeout_ms = command.timeout_ms;
  local.output_budget = command.max_output_bytes;
  return spawn_agent_command_process(local, sink, cancel, started);
}

Result<std::string> check_archive_workspace_path(std::string_view text) {
  const std::string_view t = trim(text);
  const auto denied = [] { return fail("archive_workspace_path_denied"); };
  if (t.empty() || t.size() > 4096 || t.find_first_of(std::string_view("\\:\0", 3)) != t.npos)
    return denied();
  std::string_view rest = t;
  while (true) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return denied();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(t);
}

Result<bj::object> run_nuvra_command(ComputerUseRequestEnvelope envelope,
                                     std::shared_ptr<invoke::AppHandle> app) {
  std::variant<PreflightReady, bj::object> preflight;
  try {
    preflight = run_command_preflight(std::move(envelope));
  } catch (const std::exception& e) {
    return fail("nuvra_command_preflight_worker_failed: {}", e.what());
  }
  if (auto* blocked = std::get_if<bj::object>(&preflight)) return std::move(*blocked);
  auto& [ready_envelope, command] = std::get<PreflightReady>(preflight);

  CommandProgressSink sink;
  if (app) sink = make_command_progress_sink(app, ready_envelope.request_id, command.policy_id);
  send_command_progress(
      sink,
      CommandProgress{
          "Selected policy " + command.policy_id + ".", "policy_selected", std::nullopt,
          bj::value(bj::object{
              {"riskTier", caps::command_risk_tier(command.action)},
              {"requiresConfirmation", command.requires_confirmation},
              {"verificationMethod", caps::command_verification_method(command.action)},
              {"sandboxProfile", caps::command_sandbox_profile(command.policy_id, command.action)},
              {"maxOutputBytes", command.max_output_bytes},
              {"timeoutMs", command.timeout_ms}})});
  NUVRA_TRY_LET(auto registration, register_command_cancellation(ready_envelope.request_id));

  const auto started = std::chrono::steady_clock::now();
  Result<CommandRunOutcome> outcome = fail("nuvra_command_join_failed:not run");
  try {
    // The approval record is read again as it stands just before the command starts.
    ComputerUseRequestEnvelope checked = ready_envelope;
    if (auto approved = authorize_command_approval(checked, command); !approved) {
      if (approved.error().text() == "permission_required")
        return command_approval_required_result(ready_envelope);
      return std::unexpected(approved.error());
    }
    outcome = dispatch_command_run(command, sink, registration.flag(), started);
  } catch (const std::exception& e) {
    return fail("nuvra_command_join_failed:{}", e.what());
  }
  if (!outcome) {
    if (outcome.error().text() == "permission_required")
      return command_approval_required_result(ready_envelope);
    return std::unexpected(outcome.error());
  }

  CommandVerification verification;
  try {
    verification = verify_command_outcome(command, *outcome);
  } catch (const std::exception& e) {
    return fail("nuvra_command_verify_worker_failed: {}", e.what());
  }
  return build_command_run_result(ready_envelope, command, *outcome, verification, sink);
}

Result<bj::object> create_command_approval_request(const ComputerUseRequestEnvelope& envelope,
                                                   const CommandApprovalSubject& subject,
                                                   std::optional<std::string> project) {
  if (!envelope.run_id || is_blank(*envelope.run_id))
    return fail("command approval needs a run id");
  NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
  if (project && is_blank(*project)) project.reset();
  company::Company owner;
  if (project) {
    NUVRA_TRY_LET(auto p, company::get_active_project(*project));
    NUVRA_TRY_ASSIGN(owner, company::get_active_company(p.company_id));
  } else if (envelope.company_id) {
    NUVRA_TRY_ASSIGN(owner, company::get_active_company(*envelope.company_id));
  } else {
    NUVRA_TRY_ASSIGN(owner,
                     company::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  }
  if (owner.tenant_id != tenant.tenant_id ||
      (envelope.company_id && *envelope.company_id != owner.id))
    return fail("permission_required");
  return bj::object{
      {"companyId", owner.id},
      {"projectId", project ? bj::value(*project) : bj::value(nullptr)},
      {"payloadJson", build_command_approval_scope(envelope, subject)},
      {"expiresAt", format_rfc3339(now() + std::chrono::seconds(600))}};
}

Result<bj::object> create_command_run_approval(const ComputerUseRequestEnvelope& envelope) {
  if (!envelope.run_id || is_blank(*envelope.run_id))
    return fail("command approval needs a run id");
  auto command = preflight_command_capability(envelope);
  if (!command) return fail(command.error().text.value_or("capability_mismatch"));
  std::optional<std::string> project = envelope.project_id;
  if (command->runs_in_sandbox_vm) {
    NUVRA_TRY_LET(auto binding,
                  execution_ledger::load_run_workspace_binding(trim(*envelope.run_id)));
    if (!binding) return fail("run_workspace_binding_required");
    project = binding->project_id;
  }
  return create_command_approval_request(envelope, approval_subject_of(*command), project);
}

bj::object attach_command_approval_request(const ComputerUseRequestEnvelope& envelope,
                                           bj::object result) {
  const auto* error = result.if_contains("error");
  const auto* code =
      error && error->is_object() ? error->get_object().if_contains("code") : nullptr;
  const bool input_names_record =
      envelope.input.is_object() && envelope.input.get_object().contains("approvalRecordId");
  if (!code || *code != "permission_required" || envelope.mode != "desktop" ||
      (envelope.confirmation && envelope.confirmation->approval_record_id) || input_names_record)
    return result;
  if (auto request = create_command_run_approval(envelope)) {
    result["approvalRequest"] = std::move(*request);
  } else {
    result["error"].as_object()["message"] =
        "Command approval scope could not be resolved. Check the bound project and workspace "
        "before retrying.";
  }
  return result;
}

}  // namespace nuvra::domain::command_runs
