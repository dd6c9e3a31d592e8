// The daemon registry: one map behind one lock.
#include "domain/channel_runtime/daemon_registry.h"

#include <map>
#include <mutex>

#include "domain/channel_runtime/channel_plugins.h"

namespace nuvra::domain::channel_runtime {
namespace {

// The mutex guards every access to entries. Keys come from daemon_key, so one entry stands for one
// channel kind and account.
struct Registry {
  std::mutex mutex;
  std::map<std::string, ChannelRuntimeDaemonStatus, std::less<>> entries;
};

// The map is built on first use and lives until the process ends. Callers must take r.mutex before
// they touch entries, since the reference itself protects nothing.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// The comparison is exact, so an id such as " QQBot " answers "unknown" unless the caller has
// normalised it first.
std::string_view daemon_transport(std::string_view channel_id) {
  if (channel_id == "qqbot") return "qqbot-websocket";
  if (channel_id == "wechat") return "wechat-long-poll";
  return "unknown";
}

// Only a missing account becomes "default", so it shares its entry with an account literally named
// "default". An empty account id stays empty and gives a key of its own, "qqbot:".
std::string daemon_key(std::string_view channel_id, const std::optional<std::string>& account_id) {
  std::string key = normalize_channel_id(channel_id);
  key += ':';
  key += account_id ? *account_id : std::string("default");
  return key;
}

ChannelRuntimeDaemonStatus channel_daemon_status_entry(std::string channel_id,
                                                       std::optional<std::string> account_id) {
  ChannelRuntimeDaemonStatus status;
  // The transport has to be worked out before the next line moves channel_id away.
  status.transport = std::string(daemon_transport(channel_id));
  status.channel_id = std::move(channel_id);
  status.account_id = std::move(account_id);
  status.readiness = "idle";
  return status;
}

Status record_daemon_status(const ChannelRuntimeDaemonStatus& status) {
  const std::string key = daemon_key(status.channel_id, status.account_id);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The whole entry is replaced, so a field the caller leaves unset loses its earlier value.
  r.entries.insert_or_assign(key, status);
  return ok();
}

std::optional<ChannelRuntimeDaemonStatus> get_daemon_status(
    std::string_view channel_id, const std::optional<std::string>& account_id) {
  const std::string key = daemon_key(channel_id, account_id);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  // The copy is made while the lock is still held, so the caller can read it freely afterwards.
  return it->second;
}

bool wechat_daemon_running(std::string_view account_id) {
  auto entry = get_daemon_status("wechat", std::string(account_id));
  return entry && entry->running;
}

Result<ChannelRuntimeDaemonStatus> channel_daemon_status(
    const ChannelRuntimeDaemonControlInput& input) {
  std::string channel = normalize_channel_id(input.channel_id);
  if (auto entry = get_daemon_status(channel, input.account_id)) return std::move(*entry);
  return channel_daemon_status_entry(std::move(channel), input.account_id);
}

Result<ChannelRuntimeDaemonStatus> stop_channel_daemon(
    const ChannelRuntimeDaemonControlInput& input) {
  std::string channel = normalize_channel_id(input.channel_id);
  const std::string key = daemon_key(channel, input.account_id);
  // The entry is moved out under the lock and edited after the lock is released.
  std::optional<ChannelRuntimeDaemonStatus> removed;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    if (it != r.entries.end()) {
      removed = std::move(it->second);
      r.entries.erase(it);
    }
  }
  // A removed entry keeps its last poll and message times in the answer; only the fields set below
  // change.
  ChannelRuntimeDaemonStatus status =
      removed ? std::move(*removed) : channel_daemon_status_entry(channel, input.account_id);
  status.running = false;
  status.readiness = "stopped";
  status.diagnostic = ChannelRuntimeDiagnostic{"cancelled", "Channel Runtime daemon stopped.",
                                               std::nullopt, std::nullopt, std::nullopt};
  return status;
}

void clear_daemon_registry_for_testing() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.clear();
}

}  // namespace nuvra::domain::channel_runtime
