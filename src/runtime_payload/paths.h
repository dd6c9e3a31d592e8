// Where the runtime payload and the runtimes inside it live: the component store's files for
// it, its lock, staging and install marker, the platform target key and the fixed paths under
// the runtime root. Pure path arithmetic: nothing is created or checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "storage_plane/roots.h"
#include "utils/error.h"
#include "utils/listing_text.h"

namespace nuvra::runtime_payload {

inline constexpr std::string_view kComponentId = "runtime-payload";
inline constexpr std::string_view kLogTarget = "nuvra::runtime_payload";
inline constexpr std::string_view kInstallLogTarget = "nuvra::runtime_payload::install";

// The operating system and processor this build stands in for: "windows", "x86_64".
std::string platform_os_name();
std::string platform_arch_name();

// "windows-x64", "linux-x64", "macos-x86_64", "macos-aarch64"; any other pair is refused with
// "当前平台暂不支持 runtime payload: os={os}, arch={arch}".
Result<std::string> runtime_payload_target_key(std::string_view os, std::string_view arch);
Result<std::string> runtime_payload_target();

std::filesystem::path components_dir();                 // <data>/components
std::filesystem::path runtime_payload_component_dir();  // <data>/components/runtime-payload
std::filesystem::path runtime_payload_install_file();   // .../runtime-payload/install.json
std::filesystem::path runtime_payload_lock_file();      // <data>/locks/runtime-payload.lock
std::filesystem::path runtime_payload_temp_dir();       // <data>/temp/runtime-payload
using storage_plane::runtime_state_dir;                 // <data>/state/runtime
std::filesystem::path work_bar_sends_dir();             // <data>/state/runtime/work-bar-sends

// Under the runtime root (the active payload version, else .../runtime-payload/inactive),
// read afresh on every call.
std::filesystem::path runtime_root();
std::filesystem::path node_runtime_dir();         // <root>/node-runtime
std::filesystem::path bundled_node_executable();  // <root>/node-runtime/node.exe
std::filesystem::path gateway_runtime_dir();      // <root>/runtime
std::filesystem::path gateway_bin_dir();          // <root>/runtime/node_modules/.bin
std::filesystem::path bundled_openclaw_cmd();     // .../node_modules/.bin/openclaw.cmd
std::filesystem::path bundled_openclaw_entry();   // .../node_modules/openclaw/openclaw.mjs
std::filesystem::path audio_runtime_dir();        // <root>/audio_runtime
std::filesystem::path core_tools_python_dir();    // <root>/core_tools/python
std::filesystem::path core_tools_git_dir();       // <root>/core_tools/git
std::filesystem::path core_tools_uv_dir();        // <root>/core_tools/uv
std::filesystem::path bundled_npm_cli();  // <root>/node-runtime/node_modules/npm/bin/npm-cli.js
// The same under a runtime root the caller read once.
std::filesystem::path node_runtime_dir(const std::filesystem::path& root);
std::filesystem::path bundled_node_executable(const std::filesystem::path& root);
std::filesystem::path gateway_bin_dir(const std::filesystem::path& root);

using nuvra::path_exists;

}  // namespace nuvra::runtime_payload
