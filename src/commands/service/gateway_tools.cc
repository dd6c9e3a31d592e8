// Gateway port, process and workspace tools over the Windows tools' stand-ins.
#include "commands/service/gateway_tools.h"

#include <cmath>
#include <fstream>
#include <thread>

#include "commands/service/gateway_start_state.h"
#include "platform/environment.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::service {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> parse_pid_token(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  return parse_decimal_u32(token);
}

bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::uint32_t> parse_listening_pids(std::string_view netstat_output,
                                                std::uint16_t port) {
  const std::string needle = ":" + std::to_string(port);
  std::vector<std::uint32_t> pids;
  for (std::string_view line : split_lines(netstat_output)) {
    if (line.find(needle) == std::string_view::npos ||
        line.find("LISTENING") == std::string_view::npos) {
      continue;
    }
    std::string_view rest = trim_end(line);
    const auto space = rest.find_last_of(" \t");
    std::string_view token = space == std::string_view::npos ? rest : rest.substr(space + 1);
    auto pid = parse_pid_token(token);
    if (pid && *pid != 0) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint32_t> listening_pids_on_port(std::uint16_t port) {
  auto run = tool_launch::run_tool_output("netstat", {"-ano"});
  if (!run || !run->status.success()) return {};
  return parse_listening_pids(utf8_lossy(run->out), port);
}

std::optional<std::uint32_t> find_listening_pid(std::uint16_t port) {
  auto pids = listening_pids_on_port(port);
  if (pids.empty()) return std::nullopt;
  return pids.front();
}

std::string pid_list_text(const std::vector<std::uint32_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out + "]";
}

bool kill_process(std::uint32_t pid, bool force) {
  if (storage_plane::current_package_family()) return false;
  // Signalling 0 would reach this process's whole group, and a listener of this very process
  // is no gateway.
  if (pid == 0 || pid == platform::current_process_id()) return false;
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] killing pid {} force={}", pid, force);
  std::vector<std::string> args;
  if (force) args.push_back("/F");
  args.push_back("/PID");
  args.push_back(std::to_string(pid));
  auto run = tool_launch::run_tool_output("taskkill", args);
  return run && run->status.success();
}

std::optional<double> parse_wmic_memory_mb(std::string_view wmic_output) {
  std::vector<std::string_view> lines = split_lines(wmic_output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> fields;
    std::string_view rest = lines[i];
    for (;;) {
      const auto comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (fields.size() <= 2) continue;
    const std::string number(trim(fields[2]));
    // wmic writes an empty first line before its header; the header is no data row.
    if (number == "WorkingSetSize") continue;
    char* end = nullptr;
    const double bytes = std::strtod(number.c_str(), &end);
    if (number.empty() || end != number.c_str() + number.size()) return std::nullopt;
    return std::round(bytes / 1048576.0 * 10.0) / 10.0;
  }
  return std::nullopt;
}

std::optional<double> process_memory_mb(std::uint32_t pid) {
  auto run =
      tool_launch::run_tool_output("wmic", {"process", "where", "ProcessId=" + std::to_string(pid),
                                            "get", "WorkingSetSize,CreationDate", "/format:csv"});
  if (!run || !run->status.success()) return std::nullopt;
  return parse_wmic_memory_mb(utf8_lossy(run->out));
}

std::string gateway_port_timeout_message(std::uint64_t timeout_secs) {
  std::string recent;
  std::ifstream in(tool_launch::openclaw_state_dir().string() + "/logs/gateway.err.log",
                   std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> kept;
    const std::string lossy = utf8_lossy(text);
    std::vector<std::string_view> lines = split_lines(lossy);
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 8; ++it) {
      std::string_view line = trim(*it);
      if (!line.empty()) kept.emplace_back(line);
    }
    std::string joined;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      joined += (joined.empty() ? "" : " | ") + *it;
    }
    joined = std::string(truncate_chars(joined, 900));
    if (!joined.empty()) recent = fmt::format(" 最近 gateway 错误：{}", joined);
  }
  return fmt::format(
      "网关启动超时（{} 秒）。{}如果是第一次运行，Nuvra 刚完成本地环境准备，请稍候再试；如果 "
      "Windows 弹出了 Node/OpenClaw 允许运行提示，请先点允许。",
      timeout_secs, recent);
}

PortWaitOutcome wait_for_gateway_port(std::uint64_t generation, std::uint16_t port,
                                      std::uint64_t timeout_secs, std::uint32_t attempt) {
  set_gateway_start_phase(generation, "waiting_for_port", attempt);
  const StartInstant start = std::chrono::steady_clock::now();
  std::uint64_t last_logged = 0;
  for (;;) {
    if (!gateway_start_is_current(generation)) return PortCancelled{};
    if (auto pid = find_listening_pid(port)) {
      log_start_timing(generation, attempt, "waiting_for_port", start,
                       fmt::format("pid={} port={}", *pid, port));
      return PortFound{*pid};
    }
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());
    if (elapsed >= timeout_secs) break;
    if (elapsed != 0 && elapsed != last_logged && elapsed % 3 == 0) {
      NUVRA_LOG_DEBUG(kServiceLogTarget, "[service] still waiting after {}s", elapsed);
      last_logged = elapsed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  log_start_timing_warning(generation, attempt, "waiting_for_port", start, "timeout");
  return PortTimedOut{gateway_port_timeout_message(timeout_secs)};
}

void free_gateway_port(std::uint16_t port) {
  std::vector<std::uint32_t> pids = listening_pids_on_port(port);
  if (pids.empty()) return;
  for (std::uint32_t pid : pids) kill_process(pid, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pids = listening_pids_on_port(port);
  if (pids.empty()) return;
  for (std::uint32_t pid : pids) kill_process(pid, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
}

Result<bool> ensure_gateway_workspace_dirs(const fs::path& data_dir, const fs::path& state_dir) {
  bool created = false;
  std::error_code ec;
  auto make = [&](const fs::path& dir, std::string_view what) -> Status {
    if (path_present(dir)) return ok();
    fs::create_directories(dir, ec);
    if (ec) return fail("{}({}): {}", what, dir.string(), ec.message());
    created = true;
    return ok();
  };
  NUVRA_TRY(make(data_dir, "创建 Nuvra 工作目录失败"));
  NUVRA_TRY(make(state_dir, "创建 OpenClaw 配置目录失败"));
  for (std::string_view sub :
       {"agents/main/sessions", "agents/main/agent", "credentials", "logs"}) {
    NUVRA_TRY(make(state_dir / sub, "创建目录失败"));
  }
  const fs::path env = state_dir / "env";
  if (!path_present(env)) {
    fs::create_directories(env.parent_path(), ec);
    // The file is for API keys: created the user's alone. One made meanwhile is kept.
    Result<platform::FileHandle> out = ec ? Result<platform::FileHandle>(fail("{}", ec.message()))
                                          : platform::create_private_file(env);
    if (!out && !path_present(env)) {
      return fail("创建环境变量文件失败({}): {}", env.string(), out.error().text());
    }
    if (out) created = true;
  }
  return created;
}

bool gateway_config_says_local_mode() {
  return tool_launch::openclaw_config_text("/gateway/mode") == "local";
}

std::optional<std::string> init_local_chat_env(bool cold_start, bool scaffold_changed) {
  // The gateway refuses to start without gateway.mode local; a warm-up that failed once (or a
  // configuration written anew) would otherwise never be repeated on a warm start.
  if (!cold_start && !scaffold_changed && gateway_config_says_local_mode()) return std::nullopt;
  auto run = tool_launch::run_openclaw_with_args({"config", "set", "gateway.mode", "local"},
                                                 std::chrono::seconds(20));
  if (!run) return fmt::format("初始化本地聊天环境失败：{}", run.error().text());
  return std::nullopt;
}

WorkspaceReadiness workspace_readiness(const fs::path& data_dir, const fs::path& state_dir,
                                       const fs::path& registry_file) {
  WorkspaceReadiness out;
  out.openclaw_dir = is_dir(state_dir);
  out.nuvra_dir = is_dir(data_dir);
  out.mcp_registry = path_present(registry_file) || path_present(state_dir / "mcp_servers.json") ||
                     path_present(state_dir / "mcp-registry.json");
  out.ready = out.nuvra_dir && out.openclaw_dir;
  return out;
}

WorkspaceReadiness verify_workspace_ready() {
  return workspace_readiness(storage_plane::data_dir(), tool_launch::openclaw_state_dir(),
                             tool_launch::openclaw_mcp_registry_file());
}

DistributionProfile parse_distribution_profile(std::optional<std::string_view> value) {
  if (value) {
    std::string_view trimmed = trim(*value);
    if (!trimmed.empty() && ascii_lowercase(trimmed) == "commercial") return {"commercial", false};
  }
  return {"nuvra-first", true};
}

DistributionProfile distribution_profile() {
  auto value = platform::env_raw_text("NUVRA_DISTRIBUTION_PROFILE");
  return parse_distribution_profile(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace nuvra::commands::service
