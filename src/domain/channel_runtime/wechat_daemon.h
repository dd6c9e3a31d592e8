// Channel daemons that run: the WeChat iLink long poll (one task per started account, its sync
// cursor kept in a file so a new task, also after a restart, continues where the last reply
// ended), the start command of both daemon kinds, and the QQ bot settings check.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/daemon_registry.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

// What the daemons need of the program: the inbound road of a channel kind (no secret token),
// the configuration document (none when it cannot be read), and the pause after a good poll.
struct ChannelDaemonServices {
  std::function<Result<boost::json::value>(std::string_view kind, const boost::json::value& update)>
      dispatch_inbound;
  std::function<std::optional<boost::json::value>()> load_config;
  std::chrono::milliseconds pause{3000};
};
void install_channel_daemon_services(ChannelDaemonServices services);

std::filesystem::path wechat_sync_cursor_path(std::string_view account_id);
std::optional<std::string> read_wechat_sync_cursor(std::string_view account_id);

// Hands every element of "msgs" on, then writes the cursor of the reply; the number of
// messages. The first refused message stops the rest and leaves the cursor where it was.
Result<std::size_t> process_wechat_updates(std::string_view account_id,
                                           const boost::json::value& reply);

// One getupdates exchange and its processing; the failure carries its classification.
struct WechatPollFailure {
  std::string classification;
  std::string message;
  std::optional<std::string> preview;
};
std::expected<std::size_t, WechatPollFailure> poll_wechat_updates_once(std::string_view account_id);

// The loop of one account: poll, record, pause, until the entry stops reading running or a
// poll fails (the entry then says why).
void spawn_wechat_daemon(std::string_view account_id);
Result<ChannelRuntimeDaemonStatus> start_wechat_daemon(
    const std::optional<std::string>& account_id, const std::optional<boost::json::value>& fixture);

bool qqbot_account_configured(const std::optional<boost::json::value>& config,
                              std::string_view account_id);
// "wechat", "qqbot", else "Unsupported Channel Runtime daemon: <kind>".
Result<ChannelRuntimeDaemonStatus> start_channel_daemon(
    const ChannelRuntimeDaemonControlInput& input);

// Once per process, when the personal assistant has an active WeChat link: every account that
// lists as ready gets its daemon started again; a refused start is logged, nothing else.
void restart_channel_daemons_at_startup();

// Whether a long-poll task of the account is alive, for tests.
bool wechat_daemon_task_alive(std::string_view account_id);

}  // namespace nuvra::domain::channel_runtime
