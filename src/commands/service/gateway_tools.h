// The gateway port's listeners (netstat), ending and measuring them (taskkill, wmic), the
// wait for the port during a start, the gateway's folders and the distribution profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::service {

// Lines of a tool's output or a log: "\n" or "\r\n" ends one; a final break adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The pids of netstat's "LISTENING" lines that contain ":<port>", in output order. A line
// whose owner is 0 (a socket no visible process holds) names nothing that could be ended.
std::vector<std::uint32_t> parse_listening_pids(std::string_view netstat_output,
                                                std::uint16_t port);
std::optional<std::uint32_t> find_listening_pid(std::uint16_t port);
std::vector<std::uint32_t> listening_pids_on_port(std::uint16_t port);
// "[1234, 5678]".
std::string pid_list_text(const std::vector<std::uint32_t>& pids);

// taskkill /PID n (with /F when forced); false when packaged or when it fails. Pid 0 and this
// process are never signalled.
bool kill_process(std::uint32_t pid, bool force);
// The working set in MiB to one decimal, from wmic's CSV.
std::optional<double> parse_wmic_memory_mb(std::string_view wmic_output);
std::optional<double> process_memory_mb(std::uint32_t pid);

struct PortFound {
  std::uint32_t pid = 0;
};
struct PortCancelled {};
struct PortTimedOut {
  std::string message;
};
using PortWaitOutcome = std::variant<PortFound, PortCancelled, PortTimedOut>;

// The time-out text with the last 8 lines of gateway.err.log.
std::string gateway_port_timeout_message(std::uint64_t timeout_secs);
PortWaitOutcome wait_for_gateway_port(std::uint64_t generation, std::uint16_t port,
                                      std::uint64_t timeout_secs, std::uint32_t attempt);
void free_gateway_port(std::uint16_t port);

Result<bool> ensure_gateway_workspace_dirs(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& state_dir);
// Runs `openclaw config set gateway.mode local` (20 s) on a cold start, after the workspace
// was scaffolded, or when openclaw.json does not say gateway.mode "local".
bool gateway_config_says_local_mode();
std::optional<std::string> init_local_chat_env(bool cold_start, bool scaffold_changed);

struct WorkspaceReadiness {
  bool ready = false;
  bool nuvra_dir = false;
  bool openclaw_dir = false;
  bool mcp_registry = false;
};
NUVRA_RECORD(WorkspaceReadiness, "WorkspaceReadiness", field("ready", &T::ready),
             field("nuvra_dir", &T::nuvra_dir), field("openclaw_dir", &T::openclaw_dir),
             field("mcp_registry", &T::mcp_registry))

WorkspaceReadiness workspace_readiness(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& state_dir,
                                       const std::filesystem::path& registry_file);
WorkspaceReadiness verify_workspace_ready();

struct DistributionProfile {
  std::string name;
  bool nuvra_first = true;
};
DistributionProfile parse_distribution_profile(std::optional<std::string_view> value);
DistributionProfile distribution_profile();

}  // namespace nuvra::commands::service
