/*
 * Runs the store's candidate image once on a small Python program and turns the outcome into
 * promotion or rejection. The request is built for a throw-away workspace and handed to the
 * runner; the verdict rests on the process result, its output and a marker file left in the
 * workspace. No store lock is held here across the run, so the resolve call checks again that the
 * identity is still the candidate's.
 */
#include "domain/sandbox/image_smoke.h"

#include <sys/stat.h>

#include <cstdlib>

#include "domain/sandbox/helper_request.h"
#include "domain/sandbox/image_store.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;

namespace {

// The scratch folder goes with everything in it, whatever path the test takes.
class Scratch {
 public:
  Scratch() {
    std::string name = (fs::temp_directory_path() / "nuvra-sandbox-image-smoke-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so `name` holds the real path
    // afterwards. On failure path_ stays empty, which the caller tests.
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~Scratch() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

Result<std::string> run_sandbox_image_smoke_test(const fs::path& store_root,
                                                 const SmokeRunner& runner) {
  const fs::path store_dir = sandbox_image_store_dir(store_root);
  const SandboxImageStore store = open_sandbox_image_store(store_dir);
  auto state = read_sandbox_image_store_state(store);
  if (!state || !state->candidate) return fail("workspace_sandbox_unavailable");
  const SandboxImageSlot candidate = *state->candidate;
  if (candidate.architecture != SandboxImageArchitecture::kX86_64)
    return fail("sandbox_image_architecture_mismatch");
  Scratch scratch;
  if (scratch.path().empty()) return fail("workspace_sandbox_prepare_failed");
  const fs::path workspace = scratch.path() / "workspace";
  if (::mkdir(workspace.c_str(), 0700) != 0) return fail("workspace_sandbox_prepare_failed");
  NUVRA_TRY_LET(PreparedWorkspace prepared, prepare_sandbox_workspace(workspace, false));
  NUVRA_TRY_LET(PreparedCommand command,
                prepare_sandbox_guest_command(
                    {"/usr/bin/env", {"python", "-c", std::string(kSmokeProgram)}}, prepared));
  NUVRA_TRY_LET(HelperRequest request,
                build_sandbox_helper_request(command, store_dir, candidate.identity, true,
                                             kSmokeTimeoutMs, kSmokeOutputBytes));
  // The result of the rejection is dropped, so the caller gets the reason the run failed.
  const auto reject = [&] { (void)resolve_sandbox_image_candidate(store, candidate.identity, false); };
  auto run = runner(request.request, kSmokeTimeoutMs, kSmokeOutputBytes, candidate.release_sequence);
  const bool left_behind = sandbox_run_directory_absent(request.run_directory).has_value();
  // A run directory left behind outranks the runner's own error: the candidate is rejected either
  // way, but the caller learns that the stop is unconfirmed.
  if (left_behind || !run) {
    reject();
    if (left_behind) return fail("sandbox_stop_unconfirmed");
    return fail(std::string(run.error().text()));
  }
  std::string marker;
  // The guest could write to this folder, so the marker is opened as a plain file with one hard
  // link. If that fails, `marker` stays empty and the test does not pass.
  if (auto pin = open_pinned_file(workspace / "nuvra-image-smoke-v1"); pin) {
    auto bytes = pin->last().read_all(16);
    if (bytes) marker = *bytes;
  }
  const bool passed = run->exit_code == 0 && !run->timed_out && !run->cancelled &&
                      run->stdout_text == kSmokeOutput && run->stderr_text.empty() &&
                      marker == "ok";
  if (!passed) {
    reject();
    return fail("sandbox_image_smoke_failed");
  }
  if (!resolve_sandbox_image_candidate(store, candidate.identity, true))
    return fail("sandbox_image_smoke_failed");
  return candidate.identity;
}

}  // namespace nuvra::sandbox
