// The agent browser's host side: the two helper scripts staged under the data directory, the
// Node and "agent-browser" programs, and one supervised runner process per action (request on
// standard input, one run record on standard output, bounded output, a deadline, and a stop
// when the run that owns the task ends).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/browser_automation/browser_records.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

struct AgentBrowserRun;

inline constexpr std::size_t kAgentBrowserRequestLimit = 262144;
inline constexpr std::size_t kAgentBrowserStdoutLimit = 1048576;
inline constexpr std::size_t kAgentBrowserStderrLimit = 16384;

// The helper texts the program carries.
std::string_view agent_browser_runner_script();
std::string_view agent_browser_adapter_script();

// <data dir>/runtime/browser-adapters/agent-browser.
std::filesystem::path agent_browser_runtime_root();
// SHA-256 of the runner text followed by the adapter text, 64 lower-case hex digits.
std::string agent_browser_helper_digest();

Status ensure_agent_browser_helper_dir(const std::filesystem::path& path, bool recursive);
// Stages both helpers into <root>/helpers/<digest> (never replacing a file there) and checks
// their bytes; gives the runner's path.
Result<std::filesystem::path> stage_agent_browser_helpers(
    const std::filesystem::path& runtime_root);

// Node: NUVRA_BROWSER_HEADLESS_NODE, else the managed Node, else "node" on PATH.
std::filesystem::path agent_browser_node();
// NUVRA_AGENT_BROWSER_BIN, else the managed tool; else "agent_browser_local_executable_missing".
Result<std::filesystem::path> agent_browser_executable();

// How a runner ended, as the supervision saw it.
struct AgentBrowserRunnerEnd {
  std::optional<std::string> stop_reason;
  bool over_budget = false;
  bool forced = false;
  std::optional<int> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
};
// The result of one ended runner: its run record or a reason code.
Result<BrowserRunOutput> agent_browser_runner_result(const AgentBrowserRunnerEnd& end);

struct AgentBrowserSupervision {
  // Whether the owning run is still active; an error stops the runner.
  std::function<Status()> owner_run_check;
  std::chrono::milliseconds deadline{90000};
  std::chrono::milliseconds grace{10000};
};

// Blocking: stages the helpers, starts the runner and supervises it. `supervision` defaults to
// the owner-run check of the input's lease.
Result<BrowserRunOutput> run_agent_browser_capability(
    std::string_view capability_id, const boost::json::value& input,
    const boost::json::object& binding, const std::optional<std::filesystem::path>& capture_path,
    bool close, std::optional<AgentBrowserSupervision> supervision = std::nullopt);

// One agent browser action as the route runs it: owner-run check, capture plan, runner, capture
// check into `detailJson.capture`.
Result<AgentBrowserRun> run_agent_browser_blocking_work(
    const records::ResolvedConnectionRoute& route, const boost::json::value& input,
    const boost::json::object& binding, bool close);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
