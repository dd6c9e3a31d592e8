// The stdio session pool: at most one running session per configured server, started on first
// use, lent to every call while its launch configuration is unchanged and it lives, replaced
// when either changed, closed after a call timed out or found the server gone, reaped after 300
// seconds idle (a tick at once, then every 30 seconds), and closed on request when the server
// is updated, removed or disabled. The map lock is held only to find or copy slots; a slot's
// lock is held across a start or a close but never across a caller's request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "domain/mcp/mcp_records.h"
#include "domain/mcp/stdio_session.h"

namespace nuvra::domain::mcp {

inline constexpr std::chrono::seconds kPoolReapInterval{30};
inline constexpr std::chrono::seconds kPoolIdleLimit{300};

// The handle lent to one caller.
struct PooledMcpSession {
  std::string server_id;
  std::shared_ptr<StdioMcpTransport> peer;
  std::shared_ptr<McpStderrLines> stderr_lines;
  std::uint64_t generation = 0;
};

enum class McpCallOutcome { kSucceeded, kFailed, kTimedOut };

// The pool's start error is the session's (code and message). `deadline` bounds the wait for
// the slot behind another caller's start.
std::expected<PooledMcpSession, McpStdioStartError> acquire_pooled_mcp_session(
    std::chrono::seconds start_timeout, const McpServer& server, McpDeadline deadline = {});

// True when the lent session is no longer in the pool afterwards (closed now or replaced).
bool finish_pooled_mcp_call(PooledMcpSession session, McpCallOutcome outcome);

// Closes the server's pooled session, if any, and waits for it; creates no slot.
void close_pooled_mcp_session(std::string_view server_id);

// SipHash-1-3 (zero key) over command, args, working directory and env in key order.
std::uint64_t mcp_launch_fingerprint(const McpServer& server);

void start_mcp_pool_reaper();
// One reaper pass: every slot not busy whose entry is idle 300 seconds or more, or dead, is
// closed. The number closed.
std::size_t reap_idle_mcp_sessions_once();

// Closes every pooled session (the quit path).
void close_all_pooled_mcp_sessions();

// Tests: the monotonic clock the pool's last-use times and the reaper read.
void set_mcp_pool_clock_for_testing(std::function<McpClock::time_point()> now);
// Tests: the pid of the server's pooled session, if one is running.
std::optional<std::uint32_t> pooled_mcp_session_pid(std::string_view server_id);

}  // namespace nuvra::domain::mcp
