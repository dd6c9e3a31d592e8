// The OpenClaw gateway's state folder and port, its shared token, the user's env file, and the
// one runner every `openclaw` command goes through (managed Node + entry script, or a system
// command only when no managed runtime was ever installed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "utils/error.h"

namespace nuvra::tool_launch {

inline constexpr std::uint16_t kDefaultGatewayPort = 18889;

// OPENCLAW_STATE_DIR, CLAWDBOT_STATE_DIR, OPENCLAW_CONFIG_DIR (the first non-blank, trimmed),
// else <data>/temp/openclaw-adapter/default. Read afresh on every call.
std::filesystem::path openclaw_state_dir();
// OPENCLAW_GATEWAY_PORT, else "/gateway/port" of openclaw.json in the state folder, else 18889.
std::uint16_t openclaw_gateway_port();
// The two sources of the port on their own, for the rules' edge cases.
std::optional<std::uint16_t> parse_gateway_port_text(std::string_view text);
std::optional<std::uint16_t> gateway_port_from_config_text(std::string_view text);

std::filesystem::path openclaw_env_file();     // <state>/env
std::filesystem::path gateway_token_file();    // <data>/state/runtime/nuvra-runtime-config.json
std::filesystem::path openclaw_config_file();  // <state>/openclaw.json
std::filesystem::path openclaw_mcp_registry_file();  // <state>/mcp/registry.json

// A string or boolean of the gateway's configuration (openclaw.json) by JSON pointer; none
// when the file is missing, does not read as JSON, or holds another kind of value there.
std::optional<std::string> openclaw_config_text(std::string_view pointer);
std::optional<bool> openclaw_config_flag(std::string_view pointer);
// Held by every writer that creates the gateway token, so two first callers in one process
// end with one stored token.
std::mutex& gateway_token_mutex();
// 64 lower-case hex digits of 32 bytes from the system's secure random source.
std::string new_gateway_token();

// The token in the runtime configuration document at "/gateway/auth/token"; a missing or empty
// one is replaced by 64 lower-case hex digits of 32 random bytes (with "auth"."mode" "token")
// and written back. Never fails: a failed write still returns the new token.
std::string ensure_gateway_token();

// The dotenv lines of the env file; missing or unreadable gives an empty map.
std::map<std::string, std::string> parse_openclaw_env_text(std::string_view text);
std::map<std::string, std::string> load_openclaw_env_file();

// <data>/temp/openclaw: the gateway's TMPDIR and the folder of its own log file. The gateway
// keeps its state locks under /tmp and prefers /tmp/openclaw for its temporary files whatever
// it is told; what it does take from settings is moved here.
std::filesystem::path gateway_temp_dir();
// Names <gateway temp>/openclaw.log as the gateway's own log ("/logging/file" of openclaw.json)
// when the document names none. A document that does not read as a JSON object is left alone.
void pin_gateway_log_file();

// The state variables on a request being prepared, TMPDIR (the gateway temp folder, created),
// and the portable ones when portable.
void apply_openclaw_state_env(platform::SpawnRequest& request);
void apply_gateway_child_env(platform::SpawnRequest& request);

std::optional<std::filesystem::path> bundled_openclaw_entry_exists();
std::optional<std::filesystem::path> bundled_openclaw_cmd_if_exists();
bool has_bundled_openclaw_cmd();
// A system OpenClaw command, or none.
std::optional<std::string> resolve_openclaw_cmd();
std::optional<std::string> resolve_openclaw_command();

struct OpenClawRuntimeSource {
  std::string source;  // "bundled", "portable", "mixed", "system", "missing"
  std::optional<std::string> node;
  std::optional<std::string> openclaw;
};
OpenClawRuntimeSource detect_openclaw_runtime_source();

inline constexpr std::string_view kBrokenManagedRuntime =
    "Nuvra 运行时已部署但路径损坏，拒绝回退到系统 openclaw。请使用 Nuvra 修复功能重新安装运行时。";
inline constexpr std::string_view kOpenClawNotFound =
    "找不到 openclaw 命令，请先在 Nuvra 中完成安装";

// An argument list as the log lines show it: ["a", "b"].
std::string joined_args(const std::vector<std::string>& args);

// How every `openclaw` command starts: the managed Node with its entry script, or the system
// command only when no managed runtime was ever installed; the gateway token, the extended
// PATH and the state variables set.
Result<platform::SpawnRequest> openclaw_spawn_request(const std::vector<std::string>& args);

// Standard output unchanged on exit code 0; otherwise output and error output joined by one
// line break and trimmed, or the start / time-out texts.
Result<std::string> run_openclaw_command(const std::vector<std::string>& args,
                                         std::optional<std::chrono::milliseconds> timeout);
Result<std::string> run_shell_args(const std::vector<std::string>& args);
Result<std::string> run_openclaw_with_args(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout);

}  // namespace nuvra::tool_launch
