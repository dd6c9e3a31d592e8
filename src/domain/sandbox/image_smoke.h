// The smoke test of a new image: the store's candidate boots once through the sandbox VM
// service and runs a tiny Python program in a throw-away workspace; the verdict promotes or
// rejects it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "domain/sandbox/helper_process.h"
#include "utils/error.h"

namespace nuvra::sandbox {

inline constexpr std::string_view kSmokeProgram =
    "from pathlib import Path; Path('nuvra-image-smoke-v1').write_text('ok'); "
    "print('nuvra-sandbox-image-smoke-v1')";
inline constexpr std::string_view kSmokeOutput = "nuvra-sandbox-image-smoke-v1\n";
inline constexpr std::uint64_t kSmokeTimeoutMs = 30'000;
inline constexpr std::uint64_t kSmokeOutputBytes = 4'096;

// How the run is made: the helper with (request, time-out, output budget, minimum release
// sequence). Tests put a stand-in VM here.
using SmokeRunner = std::function<SandboxHelperOutcome(const proto::SandboxVmHelperSetupRequest&,
                                                       std::uint64_t, std::uint64_t, std::uint64_t)>;

// The candidate's identity once it is promoted, or the code: "workspace_sandbox_unavailable",
// "sandbox_image_architecture_mismatch", "workspace_sandbox_prepare_failed", the helper's
// code, "sandbox_stop_unconfirmed" or "sandbox_image_smoke_failed".
Result<std::string> run_sandbox_image_smoke_test(const std::filesystem::path& store_root,
                                                 const SmokeRunner& runner = run_sandbox_vm_helper);

}  // namespace nuvra::sandbox
