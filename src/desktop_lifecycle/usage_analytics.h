// Usage analytics of the web interface: whether the client is installed at all (an app key and
// a server fixed when the program is built; placeholders or a self-hosted key without its
// server switch it off), the client that queues the interface's events and delivers them, and
// the flush at exit that waits at most 2 s.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kSelfHostedKeyPrefix = "A-SH-";
inline constexpr std::chrono::seconds kExitFlushWait{2};
inline constexpr std::size_t kAnalyticsQueueLimit = 1000;

struct AnalyticsConfig {
  std::string app_key;
  std::optional<std::string> server;
  friend bool operator==(const AnalyticsConfig&, const AnalyticsConfig&) = default;
};

// Nothing when analytics is off.
std::optional<AnalyticsConfig> resolve_analytics_config(std::string_view app_key,
                                                        std::string_view server);
// From the build's own settings (NUVRA_APTABASE_APP_KEY, NUVRA_APTABASE_SERVER).
std::optional<AnalyticsConfig> built_in_analytics_config();

// "{server}/api/v0/events"; the service's server for the key's region when none is given.
std::optional<std::string> analytics_events_url(const AnalyticsConfig& config);

struct AnalyticsEvent {
  std::string name;
  std::optional<boost::json::value> props;
  std::string timestamp;
};

// The client the shell keeps as a managed state. Sending is a seam so tests need no network.
class UsageAnalyticsClient {
 public:
  // The batch as JSON text to the events URL with the app key; an error for a failed delivery.
  using Sender = std::function<Status(const std::string& url, const std::string& app_key,
                                      const std::string& body)>;

  UsageAnalyticsClient(AnalyticsConfig config, Sender sender = {});

  // Queued; the oldest events go when the queue is full.
  void track_event(std::string name, std::optional<boost::json::value> props);
  // Sends everything queued in one batch (blocking); the queue keeps what a failure left.
  Status flush();
  std::size_t queued() const;
  const AnalyticsConfig& config() const { return config_; }

 private:
  AnalyticsConfig config_;
  Sender sender_;
  std::string session_id_;
  mutable std::mutex mutex_;
  std::deque<AnalyticsEvent> queue_;
  std::mutex flush_mutex_;
};

// Flushes the application's client as blocking work of the shared runtime and waits at most
// `wait`; an unfinished flush is logged and left to the runtime's stop, which ends its transfer
// and awaits it. Nothing without a client.
void flush_usage_analytics_on_exit(invoke::AppHandle& app,
                                   std::chrono::milliseconds wait = kExitFlushWait);

}  // namespace nuvra::desktop_lifecycle
