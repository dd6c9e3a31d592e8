/*
 * Turns a host command and a workspace folder into the setup request for one sandbox run. The
 * workspace is opened first and its path and identity recorded, then the command is mapped to a
 * guest executable with vetted arguments, and last both are joined with the image store, the
 * limits and a fresh run reference. Each step needs the one before and returns an error at the
 * first refusal. A separate check tells whether a run's directory is gone.
 */
#include "domain/sandbox/helper_request.h"

#include <sys/stat.h>

#include <cerrno>
#include <random>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "domain/sandbox/workspace_handles.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;
using proto::SandboxVmErrorCode;

namespace {

constexpr std::size_t kMaxEstimatedRequest = 1'048'576;
constexpr std::size_t kFixedOverhead = 4'096;
constexpr std::string_view kPrepareFailed = "workspace_sandbox_prepare_failed";

// Each draw adds eight zero-padded digits, so 16 digits take two draws; a surplus is cut off.
std::string random_hex(std::size_t digits) {
  std::random_device device;
  std::string out;
  while (out.size() < digits) out += fmt::format("{:08x}", device());
  return out.substr(0, digits);
}

}  // namespace

Result<PreparedWorkspace> prepare_sandbox_workspace(const fs::path& path, bool flag) {
  NUVRA_TRY_LET(SandboxWorkspace workspace, open_sandbox_workspace(path.string(), flag));
  return PreparedWorkspace{workspace.path, workspace_identity_text(workspace.identity), flag};
}

Result<PreparedCommand> prepare_sandbox_guest_command(
    const GuestCommand& command, const PreparedWorkspace& workspace) {
  PreparedCommand prepared;
  prepared.workspace = workspace;
  std::vector<std::string> args = command.arguments;
  // A program's arguments end at a zero byte, so one inside the text would cut the argument short.
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return fail(std::string(kPrepareFailed));
  // The first argument names the tool and is then removed: env with "python", "-c", "1" becomes
  // python with "-c", "1". A shell is refused here, so /bin/bash is the one way to get it.
  if (command.executable == "/usr/bin/env") {
    if (args.empty()) return fail(std::string(kPrepareFailed));
    auto tool = from_json_value<proto::GuestExecutable>(boost::json::value(args.front()));
    if (!tool || *tool == proto::GuestExecutable::kShell) return fail(std::string(kPrepareFailed));
    prepared.executable = *tool;
    args.erase(args.begin());
  } else if (command.executable == "/bin/bash") {
    prepared.executable = proto::GuestExecutable::kShell;
  } else {
    return fail(std::string(kPrepareFailed));
  }
  // Every text may grow six times when escaped.
  std::size_t estimate = kFixedOverhead + workspace.path.native().size() * 6 +
                         workspace.identity.size() * 6;
  for (const auto& a : args) estimate += a.size() * 6 + 8;
  if (estimate > kMaxEstimatedRequest)
    return fail("workspace_hardlink_budget_exceeded");
  prepared.argv = std::move(args);
  return prepared;
}

Result<HelperRequest> build_sandbox_helper_request(
    const PreparedCommand& command, const fs::path& store_dir, const std::string& identity,
    bool x86_64, std::uint64_t timeout_ms, std::uint64_t output_budget_bytes) {
  auto guest = proto::new_guest_command(command.executable, command.argv, ".", timeout_ms,
                                        output_budget_bytes, proto::kMaxGuestCommandTimeoutMs,
                                        proto::kMaxGuestOutputBudgetBytes);
  if (!guest) return fail(std::string(guest.error().text()));
  const std::string run_ref = "run-" + random_hex(16);
  // The policy follows from the executable, so the two cannot disagree.
  const std::string policy = command.executable == proto::GuestExecutable::kShell
                                 ? std::string(proto::kChatShellPolicy)
                                 : std::string("project-command-v1");
  auto request = proto::new_setup_request(
      run_ref, identity,
      x86_64 ? proto::SandboxVmArchitecture::kX86_64 : proto::SandboxVmArchitecture::kArm64,
      store_dir.string(), command.workspace.path.string(), command.workspace.identity, policy,
      std::move(*guest), {}, {});
  if (!request) return fail(std::string(request.error().text()));
  return HelperRequest{std::move(*request), store_dir / "runs" / run_ref};
}

std::optional<SandboxVmErrorCode> sandbox_run_directory_absent(const fs::path& run_directory) {
  struct stat st {};
  // Only "no such entry" proves absence. A dangling link, or a failure such as denied access,
  // counts as not confirmed.
  if (::lstat(run_directory.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  return SandboxVmErrorCode::kSandboxStopUnconfirmed;
}

}  // namespace nuvra::sandbox
