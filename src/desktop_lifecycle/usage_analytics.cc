/*
 * Decides from an app key and a server whether analytics is on, queues events in memory and posts
 * them as one JSON array. Events pass from track_event into the queue, and flush takes the whole
 * queue, sends it through the sender and puts it back in front when the delivery fails. One mutex
 * guards the queue and another lets one flush run at a time, so events can still be queued during
 * a transfer. The exit flush runs the same flush on the shared runtime and waits for it for a
 * limited time.
 */
#include "desktop_lifecycle/usage_analytics.h"

#include <array>
#include <future>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/blocking.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

#ifndef NUVRA_APTABASE_APP_KEY
#define NUVRA_APTABASE_APP_KEY ""
#endif
#ifndef NUVRA_APTABASE_SERVER
#define NUVRA_APTABASE_SERVER ""
#endif

namespace nuvra::desktop_lifecycle {

namespace bj = boost::json;

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle::analytics";
constexpr std::array<std::string_view, 4> kPlaceholders = {"replace_me", "changeme", "your-app-key",
                                                           "your_app_key"};

// Gives the trimmed text, or nothing when it is blank, holds an angle bracket or contains a
// placeholder in any letter case. The marker may stand anywhere: "My-ChangeMe-Key" is lowercased,
// found to contain "changeme" and refused.
std::optional<std::string> valid_setting(std::string_view raw) {
  const std::string_view value = trim(raw);
  if (value.empty() || value.find_first_of("<>") != std::string_view::npos) return std::nullopt;
  const std::string lower = ascii_lowercase(value);
  for (std::string_view marker : kPlaceholders) {
    if (lower.find(marker) != std::string::npos) return std::nullopt;
  }
  return std::string(value);
}

Status http_send(const std::string& url, const std::string& app_key, const std::string& body) {
  utils::http_client::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"App-Key", app_key}};
  request.body = body;
  request.timeout = std::chrono::seconds(10);
  request.connect_timeout = std::chrono::seconds(5);
  request.user_agent = "nuvra-desktop";
  // Work of the shared runtime (the exit's flush) ends its transfer once the runtime stops.
  if (runtime::Runtime::shared().on_runtime_thread()) {
    request.cancelled = [] { return !runtime::Runtime::shared().running(); };
  }
  utils::http_client::HttpReply reply = utils::http_client::fetch(request, 4096);
  if (reply.failure) return fail("analytics delivery failed: {}", reply.failure->message);
  // Only a 2xx answer counts as delivered; any other status is an error, which makes flush keep
  // the batch.
  if (reply.status < 200 || reply.status >= 300) {
    return fail("analytics delivery failed: HTTP {}", reply.status);
  }
  return ok();
}

}  // namespace

std::optional<AnalyticsConfig> resolve_analytics_config(std::string_view app_key,
                                                        std::string_view server) {
  std::optional<std::string> key = valid_setting(app_key);
  if (!key) return std::nullopt;
  std::optional<std::string> base = valid_setting(server);
  if (base) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    // A server made of slashes alone, such as "//", is emptied by the loop and then counts as not
    // given.
    if (base->empty()) base.reset();
  }
  if (key->size() > 4 && key->starts_with(kSelfHostedKeyPrefix) && !base) return std::nullopt;
  return AnalyticsConfig{*key, base};
}

std::optional<AnalyticsConfig> built_in_analytics_config() {
  return resolve_analytics_config(NUVRA_APTABASE_APP_KEY, NUVRA_APTABASE_SERVER);
}

std::optional<std::string> analytics_events_url(const AnalyticsConfig& config) {
  // A given server wins over the region in the key, so an "A-EU-" key with a server still posts to
  // that server.
  if (config.server) return *config.server + "/api/v0/events";
  if (config.app_key.starts_with("A-EU-"))
    return std::string("https://eu.aptabase.com/api/v0/events");
  if (config.app_key.starts_with("A-US-"))
    return std::string("https://us.aptabase.com/api/v0/events");
  return std::nullopt;
}

// An empty sender falls back to the HTTP one. The session id is made once here, so the events of
// one client share it.
UsageAnalyticsClient::UsageAnalyticsClient(AnalyticsConfig config, Sender sender)
    : config_(std::move(config)),
      sender_(sender ? std::move(sender) : Sender(&http_send)),
      session_id_(new_uuid_v4()) {}

void UsageAnalyticsClient::track_event(std::string name, std::optional<bj::value> props) {
  std::lock_guard lock(mutex_);
  // With 1000 events queued, the next one pushes out the first. The time stamp is taken when the
  // event is queued, so a late delivery does not shift it.
  if (queue_.size() >= kAnalyticsQueueLimit) queue_.pop_front();
  queue_.push_back(AnalyticsEvent{std::move(name), std::move(props), now_rfc3339_z()});
}

std::size_t UsageAnalyticsClient::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

Status UsageAnalyticsClient::flush() {
  // Held through the transfer, so a second flush cannot take newer events before a failed batch is
  // back in the queue. The queue's own mutex is held just for the swap, and track_event does not
  // wait for the network.
  std::lock_guard flushing(flush_mutex_);
  std::deque<AnalyticsEvent> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  if (batch.empty()) return ok();
  auto url = analytics_events_url(config_);
  if (!url) return fail("no analytics server for app key {}", config_.app_key.substr(0, 5));
  bj::array events;
  for (const AnalyticsEvent& e : batch) {
    events.push_back(bj::object{
        {"timestamp", e.timestamp},
        {"sessionId", session_id_},
        {"eventName", e.name},
        {"systemProps", bj::object{{"isDebug", false},
                                   {"osName", "Windows"},
                                   {"sdkVersion", "nuvra-desktop"},
                                   {"appVersion", NUVRA_VERSION_TEXT}}},
        {"props", e.props ? *e.props : bj::value(bj::object{})},
    });
  }
  if (Status sent = sender_(*url, config_.app_key, json::write(events)); !sent) {
    // Kept for the next flush, ahead of what came meanwhile.
    std::lock_guard lock(mutex_);
    // Walking from the newest event back keeps the order: a batch of 1, 2 before a queue holding 3
    // pushes 2, then 1, and gives 1, 2, 3. If 900 events return to 200 new ones, the loop below
    // drops the 100 oldest.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
    while (queue_.size() > kAnalyticsQueueLimit) queue_.pop_front();
    return sent;
  }
  return ok();
}

void flush_usage_analytics_on_exit(invoke::AppHandle& app, std::chrono::milliseconds wait) {
  std::shared_ptr<UsageAnalyticsClient> client = app.state<UsageAnalyticsClient>();
  if (!client) return;
  // Shared with the completion callback, which may run after this function has stopped waiting and
  // returned; a promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Blocking work of the shared runtime, not a thread of its own: a flush still under way when
  // the wait runs out has its transfer ended by the runtime's stop, which awaits it, so it
  // never runs on into the exit.
  (void)run_blocking(
      runtime::Runtime::shared(), "aptabase_exit_flush",
      [client] {
        if (Status flushed = client->flush(); !flushed) {
          NUVRA_LOG_WARN(kLog, "[Telemetry] {}", flushed.error());
        }
      },
      [done](Status) { done->set_value(); });
  if (finished.wait_for(wait) != std::future_status::ready) {
    NUVRA_LOG_INFO(kLog,
                   "[Telemetry] Aptabase exit flush did not finish in time; remaining events "
                   "dropped");
  }
}

}  // namespace nuvra::desktop_lifecycle
