// Process and port inspection and the executor's document handling.
#include "domain/command_runs/internal_commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <boost/json.hpp>

#include "domain/command_runs/archive_listing.h"
#include "domain/command_runs/cleanup_execution.h"
#include "domain/command_runs/cleanup_plan.h"
#include "domain/command_runs/dev_servers.h"
#include "domain/command_runs/project_checks.h"
#include "domain/computer_use/system_tools.h"
#include "platform/environment.h"
#include "platform/host_processes.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/volume_info.h"
#include "utils/json_writer.h"
#include "utils/loopback_port.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxProcesses = 500;
constexpr std::size_t kNameChars = 160;

bj::value member(const bj::value& input, std::string_view key) {
  const auto* o = input.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v ? *v : bj::value();
}

std::string display_name(const platform::HostProcess& p) { return utf8_lossy(p.name); }

bj::object process_entry(const platform::HostProcess& p) {
  const double cpu = p.run_time_seconds > 0
                         ? p.cpu_seconds / static_cast<double>(p.run_time_seconds) * 100.0
                         : 0.0;
  const float percent = static_cast<float>(cpu);
  return bj::object{
      {"pid", p.pid},
      {"name", truncate_chars(display_name(p), kNameChars)},
      {"cpuPercent", std::isfinite(percent) ? bj::value(percent) : bj::value(nullptr)},
      {"memoryBytes", p.resident_bytes}};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

InternalDocument run_body(const PreparedCommand& command, const std::filesystem::path& home) {
  switch (command.action) {
    case 1:
      return plan_project_setup(command.cwd);
    case 45:
      return inspect_environment(command.cwd, command_platform());
    case 56:
      return check_developer_tools(command.input, command_platform());
    case 57:
      return plan_software_install(command.input, command_platform());
    case 46:
      return list_archive_entries(command.input, command.cwd);
    case 48:
      return std::unexpected(start_dev_server(command.input, command.cwd));
    case 49:
      return read_dev_server_status(command.input, command.cwd);
    case 50:
      return std::unexpected(stop_dev_server(command.input, command.cwd));
    case 59:
      return bj::object{{"schemaVersion", 1},
                        {"kind", "disk.inspect"},
                        {"status", "completed"},
                        {"platform", command_platform()},
                        {"disk", inspect_home_volume(command_platform(), home)}};
    case 60:
    case 61:
    case 62: {
      const auto candidates = command.action == 60 ? inspect_downloads_candidates(home)
                              : command.action == 61
                                  ? inspect_cache_candidates(command_platform(), home)
                                  : inspect_trash_candidates(command_platform(), home);
      bj::array listed;
      for (const auto& c : candidates) listed.emplace_back(cleanup_candidate_json(c));
      return bj::object{{"schemaVersion", 1},
                        {"kind", command.action == 60   ? "downloads.inspect"
                                 : command.action == 61 ? "cache.inspect"
                                                        : "trash.inspect"},
                        {"status", "completed"},
                        {"platform", command_platform()},
                        {"candidates", std::move(listed)}};
    }
    case 63:
      return build_cleanup_plan(command_platform(), home, "cleanup.plan");
    case 64:
      return execute_cleanup(command_platform(), home, command.input);
    case 65:
      return build_cleanup_plan(command_platform(), home, "cleanup.verify");
    case 41:
      return list_local_processes(std::nullopt);
    case 42: {
      const auto query = member(command.input, "query");
      return list_local_processes(
          query.is_string() ? std::optional<std::string_view>(std::string_view(query.get_string()))
                            : std::nullopt);
    }
    case 43:
      return terminate_local_process(command.input);
    case 44:
      return inspect_loopback_port(command.input);
    default:
      return std::unexpected(std::string("cleanup_policy_mismatch"));
  }
}

}  // namespace

std::string_view command_platform() {
  return computer_use::host_platform_text(computer_use::host_platform());
}

InternalDocument list_local_processes(std::optional<std::string_view> query) {
  std::optional<std::string> needle;
  if (query && !is_blank(*query)) needle = lowercase_unicode(trim(*query));
  std::vector<bj::object> kept;
  auto processes = platform::list_host_processes();
  std::stable_sort(processes.begin(), processes.end(),
                   [](const auto& a, const auto& b) { return a.pid < b.pid; });
  std::size_t matched = 0;
  for (const auto& p : processes) {
    if (needle && lowercase_unicode(display_name(p)).find(*needle) == std::string::npos) continue;
    if (++matched <= kMaxProcesses) kept.push_back(process_entry(p));
  }
  bj::array entries;
  for (auto& e : kept) entries.emplace_back(std::move(e));
  return bj::object{{"schemaVersion", 1},
                    {"kind", needle ? "process.find" : "process.list"},
                    {"status", "completed"},
                    {"processes", std::move(entries)},
                    {"truncated", matched > kMaxProcesses}};
}

InternalDocument terminate_local_process(const bj::value& input) {
  const auto pid = workflow_capabilities::json_whole_number(member(input, "pid"));
  if (!pid || *pid < 2 || *pid > 4'294'967'295ULL)
    return std::unexpected(std::string("process_pid_invalid"));
  if (*pid == platform::current_process_id())
    return std::unexpected(std::string("process_pid_protected"));
  const auto process = platform::read_host_process(static_cast<std::uint32_t>(*pid));
  if (!process) return std::unexpected(std::string("process_not_found"));
  const std::string name = display_name(*process);
  if (const auto expected = member(input, "processName");
      expected.is_string() && !is_blank(expected.get_string()) &&
      !equal_ignoring_ascii_case(trim(std::string_view(expected.get_string())), name))
    return std::unexpected(std::string("process_name_mismatch"));
  if (!platform::terminate_process_gracefully(static_cast<std::uint32_t>(*pid)))
    return std::unexpected(std::string("process_kill_failed"));
  return bj::object{{"schemaVersion", 1},
                    {"kind", "process.kill"},
                    {"status", "completed"},
                    {"pid", *pid},
                    {"name", truncate_chars(name, kNameChars)},
                    {"signal", "term"}};
}

InternalDocument inspect_loopback_port(const bj::value& input) {
  const auto port = workflow_capabilities::json_whole_number(member(input, "port"));
  if (!port || *port < 1 || *port > 65'535) return std::unexpected(std::string("port_invalid"));
  using namespace std::chrono_literals;
  const bool v4 = loopback_port_accepts(static_cast<std::uint16_t>(*port), 200ms);
  const bool v6 = loopback6_port_accepts(static_cast<std::uint16_t>(*port), 200ms);
  return bj::object{{"schemaVersion", 1},    {"kind", "port.inspect"},
                    {"status", "completed"}, {"port", *port},
                    {"listening", v4 || v6}, {"loopback", bj::object{{"ipv4", v4}, {"ipv6", v6}}}};
}

std::string home_volume_drive_name(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string drive = path.size() >= 2 && letter(path[0]) && path[1] == ':'
                          ? std::string(1, path[0])
                          : std::string("C");
  std::erase(drive, '\'');
  return drive;
}

std::string home_volume_script(std::string_view drive) {
  return "$d=Get-PSDrive -Name '" + std::string(drive) +
         "'; [Console]::Out.Write(\"$($d.Used+$d.Free) $($d.Free)\")";
}

HomeVolumeUsage parse_home_volume_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<std::uint64_t> numbers;
  std::string_view rest = text;
  while (numbers.size() < 2) {
    const auto start = rest.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\n\r\f\v"), rest.size());
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (token.starts_with('+')) token.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (!token.empty() && ec == std::errc() && ptr == token.data() + token.size())
      numbers.push_back(value);
  }
  HomeVolumeUsage usage;
  if (!numbers.empty()) usage.total_bytes = numbers[0];
  if (numbers.size() > 1) usage.available_bytes = numbers[1];
  return usage;
}

HomeVolumeUsage query_home_volume_usage(std::string_view platform, std::string_view path) {
  if (platform != "windows") return {};
  auto output =
      platform::volume_info().drive_query_output(home_volume_script(home_volume_drive_name(path)));
  if (!output) return {};
  return parse_home_volume_output(*output);
}

bj::object inspect_home_volume(std::string_view platform, const std::filesystem::path& home) {
  const HomeVolumeUsage usage = query_home_volume_usage(platform, home.string());
  const auto number = [](const std::optional<std::uint64_t>& n) {
    return n ? bj::value(*n) : bj::value(nullptr);
  };
  return bj::object{{"scope", "home_volume"},
                    {"platform", platform},
                    {"totalBytes", number(usage.total_bytes)},
                    {"availableBytes", number(usage.available_bytes)}};
}

Result<std::filesystem::path> resolve_cleanup_home() {
  if (auto set = platform::env_text("NUVRA_COMPUTER_CLEANUP_HOME"))
    return std::filesystem::path(*set);
  auto profile = platform::known_folders().profile();
  if (!profile) return fail("cleanup_home_unavailable");
  return *profile;
}

bj::object internal_error_document(std::string_view code) {
  return bj::object{
      {"schemaVersion", 1}, {"kind", "cleanup.error"}, {"status", "blocked"}, {"errorCode", code}};
}

Result<CommandRunOutcome> run_internal_command(const PreparedCommand& command,
                                               const CommandProgressSink& sink) {
  const auto started = std::chrono::steady_clock::now();
  const std::string_view profile =
      workflow_capabilities::command_sandbox_profile(command.policy_id, command.action);
  std::filesystem::path home;
  if (command.action >= 59 && command.action <= 65) {
    NUVRA_TRY_ASSIGN(home, resolve_cleanup_home());
  }
  const auto document = run_body(command, home);
  const std::string out = document ? json::write(*document) : std::string();
  const std::string err =
      document ? std::string() : json::write(internal_error_document(document.error()));

  CommandRunOutcome outcome;
  // Both texts share the budget; a cut document is no longer JSON, which the flag tells.
  const std::uint64_t budget = command.max_output_bytes;
  for (auto [text, target] :
       {std::pair{&out, &outcome.stdout_bytes}, std::pair{&err, &outcome.stderr_bytes}}) {
    const std::uint64_t kept = outcome.stdout_bytes.size() + outcome.stderr_bytes.size();
    if (kept >= budget) {
      if (!text->empty()) outcome.output_truncated = true;
      continue;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(text->size(), budget - kept));
    if (n < text->size()) outcome.output_truncated = true;
    target->assign(*text, 0, n);
  }
  send_command_progress(
      sink, CommandProgress{"Generated an internal read-only command result.", "internal_plan",
                            std::nullopt, bj::value(bj::object{{"sandboxProfile", profile}})});
  outcome.cwd = command.cwd.string();
  outcome.exit_code = document ? 0 : 1;
  outcome.duration_ms = elapsed_ms_since(started);
  return outcome;
}

}  // namespace nuvra::domain::command_runs
