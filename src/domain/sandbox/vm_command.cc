/*
 * Turns a command for a workspace into a checked request for the VM helper, runs it and returns
 * its output with evidence of what ran. Data moves one way: the spec becomes a plan with a
 * resolved working folder, the plan gives a guest tool and a guest path, and these with the
 * current image form the request. Each step can stop the run with a short error code, and the
 * helper starts only after all the checks before it have passed. The readiness probe uses the same
 * image checks without a command. The one piece of shared state is the replaceable launcher, kept
 * behind a mutex.
 */
#include "domain/sandbox/vm_command.h"

#include <sys/stat.h>

#include <limits>
#include <mutex>

#include "domain/sandbox/helper_request.h"
#include "domain/sandbox/image_store.h"
#include "domain/sandbox/image_verification.h"
#include "domain/sandbox/settings.h"
#include "domain/sandbox/windows_service.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "proto/setup_request.h"
#include "storage_plane/data_dir.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;
using proto::GuestExecutable;

namespace {

constexpr std::string_view kPrepareFailed = "workspace_sandbox_prepare_failed";
constexpr std::string_view kProtocolFailed = "sandbox_helper_protocol_failed";
constexpr std::string_view kToolUnavailable = "sandbox_tool_unavailable";
constexpr std::string_view kImageNotReady = "sandbox_image_not_ready";
constexpr std::string_view kProjectPolicy = "project-command-v1";
// Compared with an estimate made before the request is built; an estimate of exactly this size
// still passes.
constexpr std::uint64_t kMaxRequestBytes = 1'048'576;

struct ToolName {
  std::string_view file_name;
  GuestExecutable tool;
};
// Searched from the top in both directions. "python" must stay before "python3": both mean
// kPython, and the first match is the name reported for it.
constexpr ToolName kToolFileNames[] = {
    {"git", GuestExecutable::kGit},
    {"node", GuestExecutable::kNode},
    {"npm", GuestExecutable::kNpm},
    {"corepack", GuestExecutable::kCorepack},
    {"pnpm", GuestExecutable::kPnpm},
    {"yarn", GuestExecutable::kYarn},
    {"bun", GuestExecutable::kBun},
    {"python", GuestExecutable::kPython},
    {"python3", GuestExecutable::kPython},
    {"uv", GuestExecutable::kUv},
    {"cargo", GuestExecutable::kCargo},
    {"rustc", GuestExecutable::kRustc},
    {"go", GuestExecutable::kGo},
    {"nuvra-native-harness-containment-fixture",
     GuestExecutable::kNativeHarnessContainmentFixture},
};

// Guards g_launcher for both the install and the copy made for each run.
std::mutex g_launcher_lock;
SandboxHelperLauncher g_launcher;

// Returns a copy so that the lock is not held while a command runs. A launcher installed in the
// meantime affects later runs only.
SandboxHelperLauncher current_launcher() {
  std::lock_guard hold(g_launcher_lock);
  return g_launcher;
}

// Compared as paths: "/usr//bin/env" is "/usr/bin/env".
bool same_path(std::string_view program, std::string_view expected) {
  // Only `program` is normalised, so `expected` must already be written in its normal form.
  return fs::path(program).lexically_normal() == fs::path(expected);
}

// The remainder of `path` below `root` (empty for `root` itself), or nothing when `root` is not
// a prefix, compared component by component.
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
  if (!path_is_under(root, path)) return std::nullopt;
  // This works on the text of the paths and resolves no links, so callers pass folders that are
  // already resolved.
  fs::path rest = path.lexically_relative(root);
  if (rest == ".") rest.clear();
  return rest;
}

// Adds but stops at the largest value, so a huge input cannot wrap round to a small size that
// passes a limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Charges six bytes for each byte of the converted text, so "ls" counts as 12. The division tests
// for overflow before the multiplication is done.
std::uint64_t escaped(std::string_view text) {
  const std::uint64_t n = utf8_lossy(text).size();
  return n > std::numeric_limits<std::uint64_t>::max() / 6 ? std::numeric_limits<std::uint64_t>::max()
                                                           : 6 * n;
}

// What later steps work from once planning has succeeded. It holds its own copy of the workspace,
// and the two read-only lists are empty in this release.
struct SandboxRunPlan {
  SandboxCommandSpec command;  // cwd canonical
  SandboxWorkspace workspace;
  std::vector<std::string> readonly_dependency_roots;
  std::vector<std::string> readonly_hardlinked_files;
};

// Takes the spec by value because it rewrites the working folder. Failures share one code, except
// a request that is too large, which has its own.
Result<SandboxRunPlan> plan_sandbox_run(SandboxCommandSpec spec, const SandboxWorkspace& workspace) {
  const auto failed = [] { return fail(std::string(kPrepareFailed)); };
  if (!check_sandbox_workspace_unchanged(workspace)) return failed();
  if (spec.program.empty() ||
      !(fs::path(spec.program).is_absolute() || same_path(spec.program, "/usr/bin/env") ||
        same_path(spec.program, "/bin/bash")))
    return failed();
  // A NUL would end the argument early wherever it is handled as a C string.
  for (const auto& a : spec.args)
    if (a.find('\0') != std::string::npos) return failed();
  std::error_code ec;
  // Links are resolved before the comparison, so a folder inside the workspace that is a link to
  // somewhere outside is refused. It also fails when the folder does not exist.
  const fs::path cwd = fs::canonical(fs::path(spec.cwd), ec);
  if (ec || !below(workspace.path, cwd)) return failed();
  struct stat st {};
  // canonical accepts files too, so the folder type is checked separately.
  if (::lstat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed();
  // The read-only inputs come from a second open of the workspace; this release has none.
  if (!open_directory_without_links(workspace.path)) return failed();
  // Stored before the size estimate and the guest path are worked out, as both must use the
  // resolved folder.
  spec.cwd = cwd.string();
  SandboxRunPlan plan{std::move(spec), workspace, {}, {}};
  if (estimate_setup_request_size(plan.command, workspace) > kMaxRequestBytes)
    return fail("workspace_hardlink_budget_exceeded");
  return plan;
}

struct SelectedTool {
  GuestExecutable tool;
  std::vector<std::string> argv;
};

// Maps the host's program to one of the known guest tools. The program's own path is not passed
// on, only the tool and its arguments, so "/opt/x/node" with "a.js" becomes kNode with "a.js".
Result<SelectedTool> select_sandbox_tool(const SandboxRunPlan& plan) {
  const auto unavailable = [] { return fail(std::string(kToolUnavailable)); };
  const auto& c = plan.command;
  if (plan.workspace.chat_shell) {
    // A chat shell has exactly one accepted form: bash, the fixed first argument, and one script
    // that is not blank and not over the length limit.
    if (!same_path(c.program, "/bin/bash") || c.args.size() != 2 ||
        c.args[0] != proto::kChatShellFirstArgument || trim(c.args[1]).empty() ||
        c.args[1].size() > proto::kMaxChatShellScript)
      return unavailable();
    return SelectedTool{GuestExecutable::kShell, c.args};
  }
  // Through env the tool is the first argument and is taken off the list: "git status" gives kGit
  // with just "status".
  if (same_path(c.program, "/usr/bin/env")) {
    if (c.args.empty()) return unavailable();
    const fs::path first(c.args.front());
    // Only a bare name is accepted. "bin/git" has two parts and is refused, while an env option or
    // a setting such as "A=1" has one part but matches no tool below.
    if (std::distance(first.begin(), first.end()) != 1) return unavailable();
    auto tool = sandbox_tool_for_file_name(c.args.front());
    if (!tool) return unavailable();
    return SelectedTool{*tool, std::vector<std::string>(c.args.begin() + 1, c.args.end())};
  }
  auto tool = sandbox_tool_for_file_name(fs::path(c.program).filename().string());
  if (!tool) return unavailable();
  return SelectedTool{*tool, c.args};
}

struct CurrentImage {
  fs::path store_dir;
  std::string digest;
  std::uint64_t release_sequence = 0;
  SandboxImageArchitecture architecture = SandboxImageArchitecture::kX86_64;
};

// Store errors and a store without a current image are told apart: the run reports the latter
// as "workspace_sandbox_unavailable", the readiness probe as not ready.
Result<CurrentImage> read_current_image(const fs::path& storage_root, bool no_state_is_not_ready) {
  const fs::path store_dir = sandbox_image_store_dir(storage_root);
  const auto verifier = sandbox_image_verifier();
  // Without a verifier nothing in the store could be checked, so the image counts as not ready.
  if (!verifier) return fail(std::string(kImageNotReady));
  const SandboxImageStore store{storage_root, store_dir, *verifier};
  auto state = read_sandbox_image_store_state(store);
  if (!state) return fail(std::string(kImageNotReady));
  if (!state->current)
    return fail(no_state_is_not_ready ? std::string(kImageNotReady)
                                      : std::string("workspace_sandbox_unavailable"));
  return CurrentImage{store_dir, state->current->identity, state->current->release_sequence,
                      state->current->architecture};
}

// With `strict` the root attestation is checked as well, but only once the installed image has
// passed the first check. Chat runs and the readiness probe ask for it.
Status verify_sandbox_image(const CurrentImage& image, bool strict) {
  // Tested first because the slot path below is fixed to x86_64.
  if (image.architecture != SandboxImageArchitecture::kX86_64)
    return fail("sandbox_image_architecture_mismatch");
  const auto verifier = sandbox_image_verifier();
  if (!verifier) return fail(std::string(kImageNotReady));
  const fs::path slot = image.store_dir / "images" / "x86_64" / image.digest;
  ImageStatus checked = verify_installed_sandbox_image(*verifier, image.digest, image.architecture,
                                                       image.release_sequence, slot);
  if (checked && strict)
    checked = check_image_root_attestation(*verifier, slot, image.digest, image.architecture,
                                           image.release_sequence);
  if (checked) return {};
  // An incompatible contract keeps its own code, so that callers can tell it from the other
  // failures, which are all reported as not ready.
  if (checked.error() == SandboxImageErrorKind::kContractIncompatible)
    return fail("sandbox_image_incompatible");
  return fail(std::string(kImageNotReady));
}

// The guest gets a path relative to the workspace: /w/app/src in the workspace /w/app gives "src",
// and the workspace itself gives ".".
Result<std::string> sandbox_guest_cwd(const SandboxRunPlan& plan) {
  auto rest = below(plan.workspace.path, fs::path(plan.command.cwd));
  if (!rest) return fail(std::string(kPrepareFailed));
  if (rest->empty()) return std::string(".");
  std::string text = rest->generic_string();
  // A Linux file name can be any bytes, so the text is checked here instead of being changed into
  // another name.
  if (!is_valid_utf8(text)) return fail(std::string(kPrepareFailed));
  for (char& ch : text)
    if (ch == '\\') ch = '/';
  return text;
}

// Changes a protocol result into the result type used here and keeps its error text as the code,
// so that the NUVRA_TRY macros can pass it on.
template <class T>
Result<T> protocol(proto::ProtoResult<T> r) {
  if (!r) return fail(std::string(r.error().text()));
  return std::move(*r);
}

}  // namespace

// An exact match, letter case included. The shell is not in the table, so no file name can select
// it; only the chat form above does.
std::optional<GuestExecutable> sandbox_tool_for_file_name(std::string_view name) {
  for (const auto& entry : kToolFileNames)
    if (entry.file_name == name) return entry.tool;
  return std::nullopt;
}

std::string_view sandbox_tool_name(GuestExecutable tool) {
  // The shell has no file name in the table and is answered before the search.
  if (tool == GuestExecutable::kShell) return "shell";
  for (const auto& entry : kToolFileNames)
    if (entry.tool == tool) return entry.file_name == "nuvra-native-harness-containment-fixture"
                                       ? "native_harness_containment_fixture"
                                       : entry.file_name;
  return "shell";
}

// An empty launcher brings back the built-in helper, because each run tests the copy it takes
// before calling it.
void install_sandbox_helper_launcher(SandboxHelperLauncher launcher) {
  std::lock_guard hold(g_launcher_lock);
  g_launcher = std::move(launcher);
}

Result<fs::path> resolve_sandbox_storage_root() {
  const SandboxSettings settings = load_sandbox_settings();
  // The data folder is used only when no folder was chosen. A chosen folder that fails its check
  // is an error and is not replaced by the default.
  if (!settings.storage_root) return storage_plane::data_dir();
  const fs::path chosen(*settings.storage_root);
  if (!domain::shared_helpers::validate_sandbox_storage_folder(chosen))
    return fail("sandbox_storage_unavailable");
  return chosen;
}

// Adds fixed allowances to the charged length of each text. With empty texts and no arguments the
// sum is 998, or 968 for a chat shell. Each argument adds 66 plus six times its length, so "-lc"
// adds 84, and a single argument of 174,763 bytes is already over the 1,048,576 limit. Planning
// compares the result with that limit.
std::uint64_t estimate_setup_request_size(const SandboxCommandSpec& spec,
                                          const SandboxWorkspace& workspace) {
  std::uint64_t n = 514;
  n = sat_add(n, sat_add(escaped(spec.program), 132));
  n = sat_add(n, sat_add(escaped(spec.cwd), 2));
  n = sat_add(n, 64);
  n = sat_add(n, 62);
  if (!workspace.chat_shell) n = sat_add(n, 30);
  n = sat_add(n, 64);
  n = sat_add(n, sat_add(escaped(workspace.path.string()), 2));
  for (const auto& a : spec.args) n = sat_add(n, sat_add(escaped(a), 2 + 64));
  n = sat_add(n, 64);  // the read-only dependency roots (none)
  n = sat_add(n, 64);  // the read-only hard-linked files (none)
  return n;
}

// The order matters: the cheap checks on limits, plan and tool come before the image is read and
// verified, and the request is built only after that. A refused command therefore never reaches
// the helper.
Result<SandboxCommandResult> run_sandbox_vm_command(const fs::path& storage_root,
                                                    SandboxCommandSpec spec,
                                                    const SandboxWorkspace& workspace,
                                                    std::uint64_t timeout_ms,
                                                    std::uint64_t output_budget_bytes,
                                                    const SandboxCancelFlag& cancel,
                                                    SandboxRunOptions options) {
  const bool chat = workspace.chat_shell;
  // The two kinds of workspace accept different options. A chat shell has caps on time and output,
  // and may have a trust bundle only together with an egress socket. A project command has no caps
  // here but must have no socket, no bundle and no persistent machine.
  const bool gate_ok =
      chat ? timeout_ms <= proto::kMaxGuestCommandTimeoutMs &&
                 output_budget_bytes <= proto::kMaxGuestOutputBudgetBytes &&
                 (!options.git_trust_bundle || options.egress_socket_path)
           : !options.egress_socket_path && !options.git_trust_bundle &&
                 !options.persistent_machine;
  if (!gate_ok) return fail(std::string(kProtocolFailed));

  NUVRA_TRY_LET(SandboxRunPlan plan, plan_sandbox_run(std::move(spec), workspace));
  // The result is dropped here: this call makes an unsupported tool fail before any image work.
  // The same choice is made again below, where it is used.
  NUVRA_TRY(select_sandbox_tool(plan));
  // The override wins over the caller's root, and the image store and the run folder both follow
  // from it.
  const fs::path root = options.storage_root_override.value_or(storage_root);
  NUVRA_TRY_LET(CurrentImage image, read_current_image(root, false));
  NUVRA_TRY(verify_sandbox_image(image, chat));

  NUVRA_TRY_LET(SelectedTool selected, select_sandbox_tool(plan));
  NUVRA_TRY_LET(std::string guest_cwd, sandbox_guest_cwd(plan));
  // Passed as both limits for project commands, so that no value of a 64-bit number is above them.
  const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  NUVRA_TRY_LET(auto guest,
                protocol(proto::new_guest_command(
                    selected.tool, selected.argv, guest_cwd, timeout_ms, output_budget_bytes,
                    chat ? proto::kMaxGuestCommandTimeoutMs : unbounded,
                    chat ? proto::kMaxGuestOutputBudgetBytes : unbounded)));
  const std::string workspace_text = plan.workspace.path.string();
  const std::string store_text = image.store_dir.string();
  // Both paths go into the request as text, so they must be valid UTF-8.
  if (!is_valid_utf8(workspace_text) || !is_valid_utf8(store_text))
    return fail(std::string(kPrepareFailed));
  // Names the run in the request and also its folder under "runs", so the two must come from the
  // same value.
  const std::string run_ref = new_sandbox_run_ref(plan.workspace);
  const fs::path run_directory = image.store_dir / "runs" / run_ref;
  const std::string policy = chat ? std::string(proto::kChatShellPolicy) : std::string(kProjectPolicy);
  NUVRA_TRY_LET(auto request,
                protocol(proto::new_setup_request(
                    run_ref, image.digest, proto::SandboxVmArchitecture::kX86_64, store_text,
                    workspace_text, workspace_identity_text(plan.workspace.identity), policy,
                    std::move(guest), plan.readonly_dependency_roots,
                    plan.readonly_hardlinked_files)));
  // Filled from the values that went into the request, before the optional parts are added. The
  // three fields set after the run are not known yet.
  SandboxRunEvidence evidence{image.digest, "x86_64", std::string(sandbox_tool_name(selected.tool)),
                              policy};

  // Each option that is present replaces the request with an extended one, and a failure in one of
  // these steps ends the run before the helper starts.
  if (options.egress_socket_path)
    NUVRA_TRY_ASSIGN(request, protocol(proto::with_egress_socket_path(
                                  std::move(request), *options.egress_socket_path)));
  if (options.git_trust_bundle)
    NUVRA_TRY_ASSIGN(request, protocol(proto::with_git_trust_bundle(std::move(request),
                                                                    *options.git_trust_bundle)));
  if (options.persistent_machine)
    NUVRA_TRY_ASSIGN(request, protocol(proto::with_persistent_machine(
                                  std::move(request), *options.persistent_machine)));
  // Unlike the options above, the machine size is not limited by the first check, so project
  // commands may set it too.
  if (options.machine_size)
    NUVRA_TRY_ASSIGN(request, protocol(proto::with_machine_performance(
                                  std::move(request), options.machine_size->cpu_count,
                                  options.machine_size->memory_mib)));

  const SandboxHelperLauncher launcher = current_launcher();
  // Both branches get the same arguments, so an installed launcher must honour the time limit, the
  // output budget and the cancel flag itself.
  SandboxHelperOutcome ran =
      launcher ? launcher(request, timeout_ms, output_budget_bytes, image.release_sequence, cancel,
                          options.listener)
               : run_sandbox_vm_helper_watched(request, timeout_ms, output_budget_bytes,
                                               image.release_sequence, cancel, options.listener);
  if (!ran) return fail(std::string(ran.error().text()));
  // Only a run whose machine folder is gone counts: the helper's answer is dropped otherwise.
  if (sandbox_run_directory_absent(run_directory)) return fail("sandbox_stop_unconfirmed");
  evidence.helper_process_reaped = true;
  evidence.run_directory_absent = true;
  evidence.vm_stop_confirmed = true;
  // A command that exits with an error, times out or is cancelled still gives a result: callers
  // must look at these fields, since the error path is only for runs that gave no usable answer.
  return SandboxCommandResult{std::move(ran->stdout_text), std::move(ran->stderr_text),
                              ran->exit_code, ran->timed_out, ran->cancelled, std::move(evidence)};
}

Result<SandboxCommandResult> run_sandbox_project_command(std::string_view workspace_path,
                                                         SandboxCommandSpec spec,
                                                         std::uint64_t timeout_ms,
                                                         std::uint64_t output_budget_bytes,
                                                         const SandboxCancelFlag& cancel) {
  // Resolved before the workspace is opened, so a storage problem is the one reported when both
  // are wrong.
  NUVRA_TRY_LET(fs::path root, resolve_sandbox_storage_root());
  NUVRA_TRY_LET(SandboxWorkspace workspace, open_sandbox_workspace(workspace_path, false));
  // Empty options meet the rule for project commands, which allows no socket, bundle or persistent
  // machine.
  return run_sandbox_vm_command(root, std::move(spec), workspace, timeout_ms, output_budget_bytes,
                                cancel, {});
}

// Nothing means ready; otherwise the text is the code of the first check that failed. The service
// is asked before the image is read.
std::optional<std::string> check_sandbox_vm_readiness(const fs::path& storage_root) {
  if (auto service = check_sandbox_windows_service()) return service;
  // With `true`, a store that has no current image is reported as not ready, where a run would say
  // unavailable.
  auto image = read_current_image(storage_root, true);
  if (!image) return std::string(image.error().text());
  // Always the strict check, so an image that would do for a project command can still be reported
  // here as not ready.
  if (auto verified = verify_sandbox_image(*image, true); !verified)
    return std::string(verified.error().text());
  return std::nullopt;
}

std::optional<std::string> sandbox_vm_readiness_code() {
  auto root = resolve_sandbox_storage_root();
  // A storage folder that cannot be used is itself the answer, and the image is not looked at.
  if (!root) return std::string(root.error().text());
  return check_sandbox_vm_readiness(*root);
}

std::string stage_internal_sandbox_command(const SandboxCommandSpec& spec,
                                           const SandboxWorkspace& workspace) {
  // Planning works on a copy of the spec and starts nothing. The caller gets a code in either
  // case: the planning error, or the fixed one below when the plan was sound.
  auto plan = plan_sandbox_run(spec, workspace);
  if (!plan) return std::string(plan.error().text());
  return "workspace_sandbox_unavailable";
}

}  // namespace nuvra::sandbox
