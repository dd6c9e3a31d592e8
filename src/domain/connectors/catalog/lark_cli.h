// The outside `lark-cli` tool: whether it holds a signed-in account, and its JSON listings. It
// runs without a console, with standard input closed, and is killed when it outlives its time,
// so a tool waiting on an interactive prompt can never hold a check or a discovery.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::catalog {

struct LarkCliAuthStatus {
  // "authenticated", "not-authenticated", "error", "timeout" or "missing".
  std::string status;
  std::string message;
  std::optional<std::string> stdout_preview;
  std::optional<std::string> stderr_preview;
  std::optional<int> exit_code;
  std::optional<boost::json::value> json;
  bool available = false;
  bool timed_out = false;
};

// One finished (or killed) run of lark-cli.
struct LarkCliRun {
  // "missing", "start-error", "poll-error", "read-error", "exited" or "timeout".
  std::string outcome;
  // The system's text of a start, poll or read failure.
  std::string error;
  std::optional<int> exit_code;
  std::string out;
  std::string err;
  bool collected = false;
};

// Starts `lark-cli args...` from PATH, polls every 25 ms and kills it once `limit` has passed.
LarkCliRun run_lark_cli(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Asks `lark-cli auth status` (2.5 s at most) and classifies the answer; never fails.
LarkCliAuthStatus probe_lark_cli_auth_status();
boost::json::value lark_cli_auth_status_json(const LarkCliAuthStatus& status);

// Lines trimmed, blank ones dropped, joined by "\n"; more than 800 characters keep the first
// 800 and "...".
std::string feishu_text_preview(std::string_view text);
std::optional<std::string> optional_text_preview(std::string_view text);
// The JSON value of the trimmed text; none when blank or not JSON.
std::optional<boost::json::value> parse_json_text(std::string_view text);

}  // namespace nuvra::domain::connectors::catalog
