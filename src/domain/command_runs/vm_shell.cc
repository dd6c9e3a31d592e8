/*
 * Takes a shell script from request to outcome in two layers. run_shell_in_vm_machine does the
 * host side (folder, caches, git token, desktop slot) and hands a complete request to
 * run_vm_machine_command, which checks it, starts the network relay, runs the VM and stops the
 * relay. While the VM runs, its events come back through a listener into record_vm_shell_output,
 * which counts and forwards output. Two pieces of state are shared by the whole process: the
 * desktop busy flag and the registry of mailbox sessions. They are independent, so registering a
 * session does not claim the desktop.
 */
#include "domain/command_runs/vm_shell.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "domain/command_runs/vm_git_credential.h"
#include "domain/sandbox/egress.h"
#include "domain/sandbox/egress_policy.h"
#include "domain/sandbox/git_credential.h"
#include "domain/sandbox/image_guards.h"
#include "domain/sandbox/image_store.h"
#include "domain/sandbox/machine_size.h"
#include "domain/sandbox/settings.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "platform/volume_info.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// 64 * 1024 bytes. VmDesktopAgentOutcome has no field for output, so the limit only bounds what
// the run gathers.
constexpr std::uint64_t kVmDesktopAgentOutputLimit = 65536;

// The first entry is also the reason given for a code not in this list, so it has to stay first.
constexpr std::string_view kKnownReadinessCodes[] = {
    "workspace_sandbox_unavailable",
    "nuvra_sandbox_unavailable",
    "sandbox_image_not_ready",
    "sandbox_image_incompatible",
    "sandbox_image_architecture_mismatch",
    "sandbox_helper_unavailable",
    "sandbox_windows_host_unsupported",
    "sandbox_windows_hcs_unavailable",
    "sandbox_windows_service_missing",
    "sandbox_windows_service_stopped",
    "sandbox_windows_service_access",
    "sandbox_windows_service_incompatible",
    "sandbox_kvm_missing",
    "sandbox_kvm_permission_denied",
    "sandbox_kvm_service_missing",
    "sandbox_storage_unavailable",
};

// The claim on the one desktop slot of this process. Each public HTTPS run takes it, whether or
// not its script is the agent command, and DesktopGuard gives it back.
std::atomic<bool> g_desktop_vm_busy{false};

// What a later request needs to find a desktop run again. The start time is that of the
// registration, not of the VM.
struct MailboxSession {
  std::string mailbox;
  std::string workspace_root;
  std::chrono::steady_clock::time_point started;
  std::uint64_t timeout_ms = 0;
  CancelFlag cancel;
};
// Sessions by request id. The mutex is held for each lookup and change.
struct MailboxRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, MailboxSession> sessions;
};
// Created on first use and never destroyed, so a thread still running while the process exits
// finds a valid registry.
MailboxRegistry& mailbox_registry() {
  static auto* registry = new MailboxRegistry();
  return *registry;
}

// lstat does not follow links: a symbolic link to a folder gives false, as does a missing path.
bool plain_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder chain from "/" held open for the run, on a local volume that keeps access rights
// and can be written.
Result<shared_helpers::HeldFolders> check_sandbox_project_location(const fs::path& folder) {
  const auto refused = [] { return fail("sandbox_windows_project_location"); };
  // Refuses a root and a bare relative name: "/" is its own parent, and "proj" has no parent path.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return refused();
  // A removable drive may go while the VM works in the project.
  auto held = shared_helpers::validate_sandbox_storage_folder(folder, true);
  if (!held || held->last() < 0) return refused();
  // The volume is asked about only once the chain is held. Facts that cannot be read refuse the
  // folder just like unfit ones, all under the same code.
  const auto facts = platform::volume_info().facts(folder);
  if (!facts || !facts->local || facts->read_only ||
      !sandbox::is_persistent_acl_file_system(*facts))
    return refused();
  // The caller now owns the open folders and must keep the value for as long as the run needs
  // them.
  return std::move(*held);
}

// Joins what the sandbox reported about the run with the network and limits it was asked for, so
// the evidence can be read without the request.
bj::object sandbox_vm_evidence_json(const sandbox::SandboxRunEvidence& e, ShellNetworkMode network,
                                    bj::object egress, bj::object git, std::uint64_t timeout_ms,
                                    std::uint64_t max_output_bytes) {
  return bj::object{{"target", "vm"},
                    {"imageDigest", e.image_digest},
                    {"network", shell_network_name(network)},
                    {"egress", std::move(egress)},
                    {"git", std::move(git)},
                    {"policyId", e.policy_id},
                    {"architecture", e.architecture},
                    {"guestContractVersion", e.guest_contract_version},
                    {"networkDeviceConfigured", e.network_device_configured},
                    {"helperProcessReaped", e.helper_process_reaped},
                    {"runDirectoryAbsent", e.run_directory_absent},
                    {"vmStopConfirmed", e.vm_stop_confirmed},
                    {"timeoutMs", timeout_ms},
                    {"maxOutputBytes", max_output_bytes}};
}

// Empty without a verifier, on a read error, and when the store has no current image. Callers
// treat all three as "not installed".
std::optional<sandbox::SandboxImageStoreState> read_desktop_image_store_state() {
  const fs::path store_dir = sandbox::sandbox_image_store_dir(desktop_component_dir());
  const auto verifier = sandbox::sandbox_image_verifier();
  if (!verifier) return std::nullopt;
  auto state = sandbox::read_sandbox_image_store_state(
      sandbox::SandboxImageStore{desktop_component_dir(), store_dir, *verifier});
  if (!state || !state->current) return std::nullopt;
  return *state;
}

// The persistent machine's own size when its record names one the host allows.
std::optional<sandbox::SandboxMachineSize> resolve_vm_machine_size() {
  // The same file check_sandbox_machine_available looks for.
  const fs::path record_path = desktop_component_dir() / "runtime" / "sandbox-vm" / "machines" /
                               "my-computer" / "machine.json";
  auto text = storage::read_file_if_exists(record_path);
  // The first test is a failed read, the second a file that does not exist. Either way, as with a
  // record that does not parse, the run goes on without a size of its own.
  if (!text || !*text) return std::nullopt;
  auto record = from_json_text<sandbox::MachineRecord>(**text);
  if (!record) return std::nullopt;
  return sandbox::machine_size_within_bounds(*record, sandbox::recommended_vm_performance());
}

}  // namespace

void record_vm_shell_output(VmShellOutputSink& sink, const sandbox::SandboxVmHelperEvent& message) {
  std::string_view stream;
  std::string_view bytes;
  if (const auto* out = std::get_if<proto::EventStdout>(&message)) {
    stream = "stdout";
    bytes = out->text;
  } else if (const auto* err = std::get_if<proto::EventStderr>(&message)) {
    stream = "stderr";
    bytes = err->text;
  } else {
    std::lock_guard hold(sink.status_lock);
    // The index of the message's type in the event variant. Reordering the variant's types changes
    // what a stored status means.
    sink.status = static_cast<std::uint8_t>(message.index());
    return;
  }
  std::size_t n = 0;
  {
    std::lock_guard hold(sink.kept_lock);
    // The limit covers stdout and stderr together. The comparison comes first because the unsigned
    // subtraction would wrap to a huge room once the limit is passed.
    const std::uint64_t room = sink.kept >= sink.limit ? 0 : sink.limit - sink.kept;
    // With room for 4 bytes and the 5 bytes of "abcé", n starts at 4. The byte at 4 is the second
    // half of "é", so n drops to 3 and "abc" is kept. A chunk that fits whole is not looked at,
    // even if it ends inside a character.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    // Never keep half a character.
    while (n > 0 && n < bytes.size() && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
    // Set before the return below, so a chunk dropped entirely also marks the output as truncated.
    // An empty chunk does not.
    if (n < bytes.size()) sink.truncated = true;
    if (n == 0) return;
    // Counted before the lock is released, so two chunks arriving together cannot both use the
    // same room.
    sink.kept += n;
  }
  // The live buffer gets both streams in one byte string, without a mark of which is which.
  if (sink.live) {
    std::lock_guard hold(sink.live->mutex);
    sink.live->bytes.append(bytes.substr(0, n));
  }
  // Called with no lock held: a slow progress sink does not keep other events from being counted.
  report_output_chunk_progress(stream, bytes.substr(0, n), sink.progress);
}

// Reads the settings on each call, so a changed storage root counts from the next call on. Without
// one the app's data folder is used.
fs::path desktop_component_dir() {
  const auto settings = sandbox::load_sandbox_settings();
  const fs::path root =
      settings.storage_root ? fs::path(*settings.storage_root) : storage_plane::data_dir();
  return shared_helpers::sandbox_vm_desktop_dir(root);
}

std::string map_sandbox_stop_code(std::string_view code) {
  return code == "sandbox_stop_unconfirmed" ? std::string("sandbox_cleanup_unconfirmed")
                                            : std::string(code);
}

// No code means ready, and the summary stays empty. The hints are set to true or left unset, never
// false: "sandbox_windows_service_access", for one, gives a reason and no hint.
SandboxReadinessSummary summarize_sandbox_readiness(const std::optional<std::string>& code) {
  SandboxReadinessSummary out;
  if (!code) return out;
  const bool known = std::find(std::begin(kKnownReadinessCodes), std::end(kKnownReadinessCodes),
                               *code) != std::end(kKnownReadinessCodes);
  // A code outside the list becomes "workspace_sandbox_unavailable", so readers only have to know
  // the listed ones.
  out.reason = known ? *code : std::string(kKnownReadinessCodes[0]);
  if (*code == "sandbox_image_not_ready" || *code == "sandbox_image_incompatible" ||
      *code == "sandbox_image_architecture_mismatch")
    out.can_install_image = true;
  if (*code == "sandbox_windows_service_missing" || *code == "sandbox_windows_service_stopped" ||
      *code == "sandbox_windows_service_incompatible")
    out.can_install_service = true;
  return out;
}

SandboxReadinessSummary sandbox_vm_error_code() {
  return summarize_sandbox_readiness(sandbox::sandbox_vm_readiness_code());
}

// Unset hints are left out of the object, so a reader must take a missing key as "no".
bj::object sandbox_chat_readiness_json(const SandboxReadinessSummary& summary) {
  bj::object out{{"available", !summary.reason.has_value()}};
  if (summary.reason) out["reason"] = *summary.reason;
  if (summary.can_install_image) out["canInstallImage"] = *summary.can_install_image;
  if (summary.can_install_service) out["canInstallService"] = *summary.can_install_service;
  return out;
}

// The image comes first: without an installed desktop the answer is that code, whether or not a
// machine record exists.
std::optional<std::string> check_sandbox_machine_available() {
  if (!read_desktop_image_store_state()) return "sandbox_desktop_not_installed";
  const fs::path record = desktop_component_dir() / "runtime" / "sandbox-vm" / "machines" /
                          "my-computer" / "machine.json";
  struct stat st {};
  // Only the file type counts: a link or folder in its place is "missing", while a regular file
  // with broken content passes and resolve_vm_machine_size later goes without its size.
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "sandbox_machine_missing";
  return std::nullopt;
}

// Runs the agent as an ordinary one-line shell script, so it shares the folder checks, the desktop
// slot and the cleanup of run_shell_in_vm_machine, which recognises the line and adds the screen
// resolution.
Result<VmDesktopAgentOutcome> run_vm_desktop_agent(std::string_view mailbox_id,
                                                   const VmDesktopAgentContext& context,
                                                   std::uint64_t timeout_ms) {
  std::string command = std::string(kDesktopAgentPrefix) + std::string(mailbox_id);
  // The id goes into a shell line in the VM: only the agent command's own form may run.
  if (!is_vm_desktop_agent_command(command)) return fail("sandbox_desktop_session_invalid");
  VmShellRequest request;
  request.script = std::move(command);
  request.cwd = context.project_root;
  request.workspace_root = context.project_root;
  request.project_id = context.project_id;
  request.machine = context.machine;
  // The persistent machine has its own cache mode; a one-shot run keeps the default of the
  // request.
  if (context.machine) request.tool_cache.kind = sandbox::ToolCacheMode::Kind::kMachine;
  request.timeout_ms = timeout_ms;
  request.max_output_bytes = kVmDesktopAgentOutputLimit;
  // This choice makes the run claim the desktop slot, so a second agent gets
  // "sandbox_desktop_already_open". It also means that no git token is looked up.
  request.network = ShellNetworkMode::kPublicHttps;
  NUVRA_TRY_LET(CommandRunOutcome outcome,
                run_shell_in_vm_machine(std::move(request), nullptr, context.stop,
                                        std::chrono::steady_clock::now()));
  return VmDesktopAgentOutcome{.exit_code = outcome.exit_code,
                               .timed_out = outcome.timed_out,
                               .cancelled = outcome.cancelled};
}

// One line ending is removed, and the last line left is tested. "cd x\n<agent command>\n" matches;
// with a second newline at the end the last line is empty and does not.
std::optional<std::string> vm_desktop_agent_mailbox(std::string_view script) {
  std::string_view text = script;
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with('\n'))
    text.remove_suffix(1);
  const auto at = text.rfind('\n');
  std::string_view last = trim(at == std::string_view::npos ? text : text.substr(at + 1));
  if (!is_vm_desktop_agent_command(last)) return std::nullopt;
  // The id is what follows the last slash of the accepted command.
  return std::string(last.substr(last.rfind('/') + 1));
}

// The returned id goes straight to unregister_desktop_mailbox_session, which ignores an empty one,
// so a caller can pair the two without asking whether anything was registered.
std::optional<std::string> register_desktop_mailbox_session(const std::string& request_id,
                                                            const VmShellRequest& request,
                                                            const CancelFlag& cancel) {
  if (request.network != ShellNetworkMode::kPublicHttps) return std::nullopt;
  auto mailbox = vm_desktop_agent_mailbox(request.script);
  if (!mailbox) return std::nullopt;
  auto& registry = mailbox_registry();
  std::lock_guard hold(registry.mutex);
  // A second registration under the same request id replaces the first.
  registry.sessions[request_id] =
      MailboxSession{*mailbox, request.workspace_root, std::chrono::steady_clock::now(),
                     request.timeout_ms, cancel};
  return request_id;
}

void unregister_desktop_mailbox_session(const std::optional<std::string>& registered) {
  if (!registered) return;
  auto& registry = mailbox_registry();
  std::lock_guard hold(registry.mutex);
  registry.sessions.erase(*registered);
}

// Returns copies taken under the lock, so the result stays valid when the run is unregistered
// meanwhile.
std::optional<RegisteredVmRun> find_registered_vm_run(std::string_view request_id) {
  auto& registry = mailbox_registry();
  std::lock_guard hold(registry.mutex);
  auto it = registry.sessions.find(std::string(request_id));
  if (it == registry.sessions.end()) return std::nullopt;
  const MailboxSession& s = it->second;
  return RegisteredVmRun{s.mailbox, s.workspace_root, s.started, s.timeout_ms, s.cancel};
}

// A momentary view that may be outdated at once. It is no substitute for the claim in
// run_shell_in_vm_machine, which tests and sets the flag in one step.
bool vm_desktop_running() { return g_desktop_vm_busy.load(); }

Result<VmMachineRunResult> run_vm_machine_command(
    VmMachineRunRequest request, std::shared_ptr<sandbox::SandboxHelperObserver> listener,
    const CancelFlag& cancel) {
  // Only "my-computer" in the installed desktop component, and the desktop component only for
  // the machine or the VM desktop's public HTTPS.
  const fs::path expected = shared_helpers::sandbox_vm_desktop_dir(request.storage_root);
  // Compares the paths as text after normalising: "a/./b" equals "a/b", but links are not
  // resolved. An absent folder never matches.
  const auto is_expected = [&](const std::optional<fs::path>& dir) {
    return dir && dir->lexically_normal() == expected.lexically_normal();
  };
  // Three valid forms: the named machine with the desktop folder, with or without a size; public
  // HTTPS with the desktop folder and no size; another network with neither. An allowlist run that
  // brings a desktop folder is refused.
  const bool gate =
      request.machine
          ? *request.machine == "my-computer" && is_expected(request.desktop_component_dir)
          : !request.machine_size && (request.network == ShellNetworkMode::kPublicHttps
                                          ? is_expected(request.desktop_component_dir)
                                          : !request.desktop_component_dir.has_value());
  if (!gate) return fail("workspace_sandbox_unavailable");
  NUVRA_TRY_LET(auto workspace, sandbox::open_sandbox_workspace(request.workspace_root, true));

  // The guest's network: a relay of this process for the length of the run, with the git
  // access (its trust bundle in the run's scratch folder) inside it.
  std::optional<std::string> git_reason;
  std::optional<std::string> trust_bundle;
  // Stays empty for a run without network, which then gets no egress socket at all.
  std::optional<sandbox::EgressRelay> relay;
  if (request.network == ShellNetworkMode::kAllowlist) {
    std::optional<sandbox::VmGitAccess> access;
    // A missing read grant does not stop the run. It goes on without git access, and the reason is
    // only reported in the git summary.
    if (request.git_credential.kind == VmGitCredential::Kind::kNoReadGrant)
      git_reason = "no_read_grant";
    if (request.git_credential.kind == VmGitCredential::Kind::kToken) {
      NUVRA_TRY_LET(auto prepared,
                    sandbox::prepare_vm_git_access(workspace, request.git_credential.token,
                                                   request.git_credential.allow_push));
      // Copied out before the access is moved into the relay; the run options still need the path.
      trust_bundle = prepared.trust_bundle_guest_path;
      access = std::move(prepared);
    }
    // The shipped list first, then the user's hosts on top. An error in either ends the run before
    // a relay exists, so there is nothing to stop.
    NUVRA_TRY_LET(auto policy, sandbox::parse_egress_allowlist(request.allowlist_document));
    NUVRA_TRY_ASSIGN(policy, sandbox::add_user_egress_hosts(std::move(policy), request.user_hosts));
    NUVRA_TRY_LET(auto started, sandbox::start_vm_egress(std::move(policy), std::move(access)));
    relay = std::move(started);
  } else if (request.network == ShellNetworkMode::kPublicHttps) {
    // No git access is passed here, whatever credential the request carries.
    NUVRA_TRY_LET(auto started,
                  sandbox::start_vm_egress(sandbox::public_https_egress_policy(), std::nullopt));
    relay = std::move(started);
  }

  sandbox::SandboxRunOptions options;
  if (relay) options.egress_socket_path = relay->egress_id;
  options.git_trust_bundle = trust_bundle;
  options.persistent_machine = request.machine;
  options.machine_size = request.machine_size;
  options.storage_root_override = request.desktop_component_dir;
  options.listener = std::move(listener);
  // The script is a single argument of bash, so it needs no quoting. An error is kept in the
  // result and not returned here, because the relay still has to be stopped.
  auto ran = sandbox::run_sandbox_vm_command(
      request.storage_root, {"/bin/bash", {"-lc", std::move(request.script)}, request.cwd},
      workspace, request.timeout_ms, request.max_output_bytes, cancel, std::move(options));
  // The relay is stopped whether the run succeeded or not; the git access and its scratch
  // folder go with it.
  sandbox::EgressAccounting accounting;
  if (relay) accounting = sandbox::stop_vm_egress(std::move(*relay));
  relay.reset();
  // Has to follow the stop, whose result replaces the whole accounting.
  if (git_reason) accounting.git_reason = git_reason;
  if (!ran) return std::unexpected(ran.error());
  return VmMachineRunResult{std::move(*ran), sandbox::egress_summary_json(accounting),
                            sandbox::git_summary_json(accounting)};
}

Result<CommandRunOutcome> run_shell_in_vm_machine(VmShellRequest request,
                                                  const CommandProgressSink& sink,
                                                  const CancelFlag& cancel,
                                                  std::chrono::steady_clock::time_point started) {
  const fs::path root(request.workspace_root);
  NUVRA_TRY_LET(auto held, check_sandbox_project_location(root));
  // A second look at the folder itself, with its own error code: it must be a real directory, not
  // a link.
  if (!plain_directory(root)) return fail("workspace_sandbox_prepare_failed");
  NUVRA_TRY(sandbox::prepare_tool_cache_dirs(request.tool_cache, root));
  if (request.tool_cache.kind == sandbox::ToolCacheMode::Kind::kProject)
    sandbox::register_tool_cache_root(sandbox::tool_cache_registry_path(), root.string());
  // Runs on each return from here on, errors included. It holds references, so the tool cache mode
  // must not be moved out of the request and the root must outlive it.
  struct CacheCleanup {
    const sandbox::ToolCacheMode& mode;
    const fs::path& root;
    ~CacheCleanup() { sandbox::cleanup_run_tool_cache(mode, root); }
  } cleanup{request.tool_cache, root};

  const bool machine = request.machine.has_value();
  // Sent before the git token and the desktop slot are settled, so a "command_started" can still
  // be followed by an error. Of the user's hosts only the number is reported.
  send_command_progress(
      sink,
      CommandProgress{
          "Running workspace shell command in the sandbox VM.", "command_started", std::nullopt,
          bj::value(bj::object{{"executionTarget", machine ? "vm_machine" : "vm"},
                               {"network", shell_network_name(request.network)},
                               {"userHostCount", request.user_hosts.size()},
                               {"toolCache", sandbox::tool_cache_mode_name(request.tool_cache)},
                               {"timeoutMs", request.timeout_ms},
                               {"maxOutputBytes", request.max_output_bytes}})});

  // Only the allowlist network looks up a token; the others keep the default kNone. A lookup error
  // ends the run before a VM is started.
  VmGitCredential git_credential;
  if (request.network == ShellNetworkMode::kAllowlist)
    NUVRA_TRY_ASSIGN(git_credential,
                     resolve_vm_git_credential(request.project_id, request.allow_push));

  const bool public_https = request.network == ShellNetworkMode::kPublicHttps;
  // Releases the slot only if this run took it. A run refused because the desktop is busy must not
  // clear the flag of the run that holds it.
  struct DesktopGuard {
    bool held = false;
    ~DesktopGuard() {
      if (held) g_desktop_vm_busy.store(false);
    }
  } desktop;
  if (public_https) {
    bool expected = false;
    if (!g_desktop_vm_busy.compare_exchange_strong(expected, true))
      return fail("sandbox_desktop_already_open");
    desktop.held = true;
  }
  // Left empty for a one-shot run without public HTTPS, as the gate of run_vm_machine_command
  // demands.
  std::optional<fs::path> component;
  if (public_https || machine) {
    if (!read_desktop_image_store_state()) return fail("sandbox_desktop_not_installed");
    component = desktop_component_dir();
  }
  auto storage_root = sandbox::resolve_sandbox_storage_root();
  if (!storage_root) return fail(map_sandbox_stop_code(storage_root.error().text()));
  std::string script = std::move(request.script);
  // The export goes in front, so the agent command stays the last line and inherits the variable.
  // Other public HTTPS scripts are passed on unchanged.
  if (public_https && vm_desktop_agent_mailbox(script)) {
    const bool p720 =
        sandbox::load_sandbox_settings().desktop_resolution == sandbox::DesktopResolution::k720p;
    script =
        std::string("export NUVRA_DESKTOP_RESOLUTION=") + (p720 ? "720p" : "1080p") + "\n" + script;
  }

  // Shared with the listener below, which holds its own reference: the sink lives as long as
  // either needs it.
  auto output = std::make_shared<VmShellOutputSink>();
  output->progress = sink;
  output->limit = request.max_output_bytes;
  output->live = request.live_output;
  VmMachineRunRequest run;
  // Only for the persistent machine, since the gate refuses a size on a one-shot run.
  if (machine) run.machine_size = resolve_vm_machine_size();
  run.storage_root = *storage_root;
  run.workspace_root = request.workspace_root;
  run.cwd = request.cwd;
  run.script = std::move(script);
  run.allowlist_document = std::string(sandbox::shipped_allowlist_document());
  run.user_hosts = request.user_hosts;
  run.desktop_component_dir = component;
  run.machine = request.machine;
  run.git_credential = git_credential;
  run.timeout_ms = request.timeout_ms;
  run.max_output_bytes = request.max_output_bytes;
  run.network = request.network;
  auto machine_run =
      run_vm_machine_command(std::move(run),
                             std::make_shared<sandbox::SandboxHelperObserver>(
                                 [output](const sandbox::SandboxVmHelperEvent& event) {
                                   record_vm_shell_output(*output, event);
                                 }),
                             cancel);
  if (!machine_run) return fail(map_sandbox_stop_code(machine_run.error().text()));
  sandbox::SandboxCommandResult* ran = &machine_run->result;

  CommandRunOutcome outcome;
  outcome.stdout_bytes = std::move(ran->stdout_text);
  outcome.stderr_bytes = std::move(ran->stderr_text);
  outcome.cwd = utf8_lossy(request.cwd);
  outcome.exit_code = ran->exit_code;
  outcome.timed_out = ran->timed_out;
  outcome.cancelled = ran->cancelled;
  // Measured from the caller's start time, so the preparation before the VM counts too.
  outcome.duration_ms = elapsed_ms_since(started);
  // The flag comes from the sink, while the output bytes above come from the runner's own result.
  outcome.output_truncated = output->truncated.load();
  outcome.sandbox_evidence = bj::value(sandbox_vm_evidence_json(
      ran->evidence, request.network, std::move(machine_run->egress_summary),
      std::move(machine_run->git_summary), request.timeout_ms, request.max_output_bytes));
  (void)held;
  // The locals end in reverse order: the desktop slot is freed, then the tool cache is cleaned up,
  // and last the held folders are closed, so the cleanup still works on a held project.
  return outcome;
}

}  // namespace nuvra::domain::command_runs
