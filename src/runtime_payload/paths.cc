// Path arithmetic of the runtime payload over the shared data directory layout.
#include "runtime_payload/paths.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "storage/runtime_root.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"

namespace nuvra::runtime_payload {

namespace fs = std::filesystem;

// Builds the payload's paths from two bases: the shared data directory, which holds the component
// store, lock, staging and state, and the runtime root, which holds the unpacked runtimes. The
// platform pair is fixed, so the target key always comes out as "windows-x64" here.
std::string platform_os_name() { return "windows"; }
std::string platform_arch_name() { return "x86_64"; }

// Both names must match exactly. The key's spelling differs by system: x86_64 becomes "x64" for
// windows and linux but stays "x86_64" for macos.
Result<std::string> runtime_payload_target_key(std::string_view os, std::string_view arch) {
  if (os == "windows" && arch == "x86_64") return std::string("windows-x64");
  if (os == "linux" && arch == "x86_64") return std::string("linux-x64");
  if (os == "macos" && arch == "x86_64") return std::string("macos-x86_64");
  if (os == "macos" && arch == "aarch64") return std::string("macos-aarch64");
  return fail("当前平台暂不支持 runtime payload: os={}, arch={}", os, arch);
}

Result<std::string> runtime_payload_target() {
  return runtime_payload_target_key(platform_os_name(), platform_arch_name());
}

fs::path components_dir() { return storage_plane::components_dir(); }
fs::path runtime_payload_component_dir() { return storage_plane::runtime_payload_component_dir(); }
fs::path runtime_payload_install_file() { return runtime_payload_component_dir() / "install.json"; }
fs::path runtime_payload_lock_file() { return storage_plane::locks_dir() / "runtime-payload.lock"; }
fs::path runtime_payload_temp_dir() { return storage_plane::runtime_payload_temp_dir(); }
// Lies under the state folder, not the runtime root, so its path stays the same when another
// payload version becomes active.
fs::path work_bar_sends_dir() { return runtime_state_dir() / "work-bar-sends"; }

fs::path runtime_root() { return storage::runtime_root(); }
// The forms without an argument read the root on each call, so two calls may straddle a version
// switch. Code that needs several paths from one version should read the root once and pass it to
// the overloads.
fs::path node_runtime_dir() { return node_runtime_dir(runtime_root()); }
fs::path node_runtime_dir(const fs::path& root) { return root / "node-runtime"; }
fs::path bundled_node_executable() { return bundled_node_executable(runtime_root()); }
fs::path bundled_node_executable(const fs::path& root) {
  return node_runtime_dir(root) / "node.exe";
}
fs::path gateway_runtime_dir() { return runtime_root() / "runtime"; }
fs::path gateway_bin_dir() { return gateway_bin_dir(runtime_root()); }
fs::path gateway_bin_dir(const fs::path& root) {
  // Must stay in step with gateway_runtime_dir, which spells the same "runtime" folder separately.
  return root / "runtime" / "node_modules" / ".bin";
}
fs::path bundled_openclaw_cmd() { return gateway_bin_dir() / "openclaw.cmd"; }
fs::path bundled_openclaw_entry() { return storage_plane::bundled_openclaw_entry(runtime_root()); }
fs::path audio_runtime_dir() { return storage_plane::audio_runtime_dir(runtime_root()); }
fs::path core_tools_python_dir() { return storage_plane::core_tools_python_dir(runtime_root()); }
fs::path core_tools_git_dir() { return storage_plane::core_tools_git_dir(runtime_root()); }
fs::path core_tools_uv_dir() { return storage_plane::core_tools_uv_dir(runtime_root()); }
fs::path bundled_npm_cli() { return storage_plane::bundled_npm_cli(runtime_root()); }

}  // namespace nuvra::runtime_payload
