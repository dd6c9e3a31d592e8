// The process-wide registry of channel daemons: what each daemon key (channel kind and
// account) last reported, the status and stop of a daemon, and the control input of the
// daemon commands. Nothing here is written to disk: after a restart every key reads "idle".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::channel_runtime {

// The argument of the daemon commands: an object by key or an array of one to three elements
// in this order.
struct ChannelRuntimeDaemonControlInput {
  std::string channel_id;
  std::optional<std::string> account_id;
  std::optional<boost::json::value> fixture;
};
NUVRA_RECORD(ChannelRuntimeDaemonControlInput, "ChannelRuntimeDaemonControlInput",
             field("channelId", &T::channel_id), field("accountId", &T::account_id).defaulted(),
             field("fixture", &T::fixture).defaulted())

// What happened last; daemons never set the exit code or the signal.
struct ChannelRuntimeDiagnostic {
  std::string classification;
  std::string message;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;
  std::optional<std::string> stderr_preview;
};
NUVRA_RECORD(ChannelRuntimeDiagnostic, "ChannelRuntimeDiagnostic",
             field("classification", &T::classification), field("message", &T::message),
             field("exitCode", &T::exit_code), field("signal", &T::signal),
             field("stderrPreview", &T::stderr_preview))

struct ChannelRuntimeDaemonStatus {
  std::string channel_id;
  std::optional<std::string> account_id;
  bool running = false;
  std::string readiness;
  std::string transport;
  std::optional<std::string> last_poll_at;
  std::optional<std::string> last_message_at;
  std::optional<std::string> failure_classification;
  std::optional<ChannelRuntimeDiagnostic> diagnostic;
};
NUVRA_RECORD(ChannelRuntimeDaemonStatus, "ChannelRuntimeDaemonStatus",
             field("channelId", &T::channel_id), field("accountId", &T::account_id),
             field("running", &T::running), field("readiness", &T::readiness),
             field("transport", &T::transport), field("lastPollAt", &T::last_poll_at),
             field("lastMessageAt", &T::last_message_at),
             field("failureClassification", &T::failure_classification),
             field("diagnostic", &T::diagnostic))

// "qqbot-websocket", "wechat-long-poll", else "unknown".
std::string_view daemon_transport(std::string_view channel_id);
// The normalised kind, ":", and the account id unchanged or "default".
std::string daemon_key(std::string_view channel_id, const std::optional<std::string>& account_id);
// Not running, "idle", the channel's transport, nothing else.
ChannelRuntimeDaemonStatus channel_daemon_status_entry(std::string channel_id,
                                                       std::optional<std::string> account_id);

// Inserts or replaces the entry under the status's own key. The registry's lock is held only
// for the copy, never across a file or network operation.
Status record_daemon_status(const ChannelRuntimeDaemonStatus& status);
// A copy of the entry, or none.
std::optional<ChannelRuntimeDaemonStatus> get_daemon_status(
    std::string_view channel_id, const std::optional<std::string>& account_id);
bool wechat_daemon_running(std::string_view account_id);

// The entry of the normalised channel, or its idle entry; never changes the registry and
// accepts any channel id.
Result<ChannelRuntimeDaemonStatus> channel_daemon_status(
    const ChannelRuntimeDaemonControlInput& input);
// Removes the entry and answers it (or the idle entry) as stopped: a later status reads idle.
// A running WeChat daemon ends at its next check of wechat_daemon_running.
Result<ChannelRuntimeDaemonStatus> stop_channel_daemon(
    const ChannelRuntimeDaemonControlInput& input);

// Empties the registry, for tests that share one process.
void clear_daemon_registry_for_testing();

}  // namespace nuvra::domain::channel_runtime
