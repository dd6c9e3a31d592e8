// The proxy of the Internet settings, the analytics settings and client (against a loopback
// server), and the work bar's address rules.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "desktop_lifecycle/system_proxy.h"
#include "desktop_lifecycle/usage_analytics.h"
#include "desktop_lifecycle/work_bar.h"
#include "platform/registry.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/logging.h"
#include "utils/runtime.h"

namespace nuvra::desktop_lifecycle {
namespace {

using platform::RegistryHive;
using platform::RegistryValue;

// Gives the proxy test one way to write both values that read_system_proxy depends on. Each seed
// overwrites the previous pair, so a table of cases can run in one test without clearing anything
// in between.
class SystemProxyTest : public testing::TestEnvironment {
 protected:
  // The switch is written as a DWORD and the server as a string, the types the reader is expected
  // to accept. An ASSERT in a helper returns only from the helper, so after a failed write the
  // calling test still goes on to its own checks.
  void seed(std::uint64_t enabled, std::string server) {
    ASSERT_TRUE(platform::set_registry_value(
        RegistryHive::kCurrentUser, kInternetSettingsKey, "ProxyEnable",
        RegistryValue{RegistryValue::Type::kDword, "", enabled}));
    ASSERT_TRUE(platform::set_registry_value(RegistryHive::kCurrentUser, kInternetSettingsKey,
                                             "ProxyServer",
                                             RegistryValue{RegistryValue::Type::kSz, server, 0}));
  }
};

TEST_F(SystemProxyTest, TheServerTextsAndTheSwitch) {
  // Must come before the first seed, since afterwards both values exist.
  EXPECT_EQ(read_system_proxy(), std::nullopt) << "no key";
  struct Case {
    std::uint64_t enabled;
    std::string server;
    std::optional<SystemProxy> proxy;
  };
  const std::vector<Case> cases = {
      {0, "a:8080", std::nullopt},
      {1, "a:8080", SystemProxy{"http://a:8080", std::nullopt}},
      {1, " http=a:1;https=b:2;ftp=c:3 ", SystemProxy{"http://a:1", "http://b:2"}},
      {1, "https=b:2", std::nullopt},
      {1, "http=a:1;http=d:4", SystemProxy{"http://d:4", std::nullopt}},
      {1, "HTTP=a:1", std::nullopt},
      {1, "http=socks5://a:1", SystemProxy{"socks5://a:1", std::nullopt}},
      {1, "http=   ;https=b:2", std::nullopt},
      {1, "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    seed(c.enabled, c.server);
    EXPECT_EQ(read_system_proxy(), c.proxy) << c.server;
  }
  ASSERT_TRUE(platform::set_registry_value(RegistryHive::kCurrentUser, kInternetSettingsKey,
                                           "ProxyEnable",
                                           RegistryValue{RegistryValue::Type::kSz, "1", 0}));
  EXPECT_EQ(read_system_proxy(), std::nullopt) << "a switch of another type";
}

TEST(AnalyticsConfigTest, SettingsAreTrimmedAndPlaceholdersSwitchItOff) {
  struct Case {
    std::string key;
    std::string server;
    std::optional<AnalyticsConfig> config;
  };
  // A key starting with "A-SH-" needs a usable server, so a blank or placeholder one turns
  // analytics off. With an "A-EU-" key the server text is ignored, which is why "<server>" does no
  // harm there. The bare "A-SH" lacks the final dash and passes without a server. Placeholders are
  // recognised in either letter case, and all trailing slashes of the server are dropped.
  const std::vector<Case> cases = {
      {"  A-EU-1234567890 ", "", AnalyticsConfig{"A-EU-1234567890", std::nullopt}},
      {"A-SH-1234567890", "https://a.example//",
       AnalyticsConfig{"A-SH-1234567890", "https://a.example"}},
      {"A-SH-1234567890", "  ", std::nullopt},
      {"A-SH-1234567890", "CHANGEME", std::nullopt},
      {"A-SH", "", AnalyticsConfig{"A-SH", std::nullopt}},
      {"ChangeMe-key", "https://x", std::nullopt},
      {"<key>", "https://x", std::nullopt},
      {"", "https://x", std::nullopt},
      {"A-EU-1234567890", "<server>", AnalyticsConfig{"A-EU-1234567890", std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_analytics_config(c.key, c.server), c.config) << c.key << " " << c.server;
  }
  EXPECT_EQ(built_in_analytics_config(), std::nullopt) << "the default build has no key";
}

TEST(UsageAnalyticsTest, EventsAreQueuedAndDeliveredWithTheAppKey) {
  testing::FakeModelServer server;
  // Only one reply is scripted, because both events have to travel in a single request.
  server.push(
      testing::FakeModelReply{.status = 200, .content_type = "application/json", .pieces = {"{}"}});
  UsageAnalyticsClient client(
      {"A-SH-1234567890", "http://127.0.0.1:" + std::to_string(server.port())});
  client.track_event("page_opened", boost::json::object{{"page", "chat"}});
  client.track_event("clicked", std::nullopt);
  EXPECT_EQ(client.queued(), 2u);
  ASSERT_TRUE(client.flush());
  EXPECT_EQ(client.queued(), 0u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/api/v0/events");
  EXPECT_EQ(request.header("app-key"), "A-SH-1234567890");
  auto body = boost::json::parse(request.body);
  // The body is an array with one element per event in the order they were tracked, so index 0 is
  // "page_opened" with its props.
  ASSERT_EQ(body.as_array().size(), 2u);
  EXPECT_EQ(body.as_array()[0].at("eventName"), "page_opened");
  EXPECT_EQ(body.as_array()[0].at("props").at("page"), "chat");
  EXPECT_TRUE(client.flush()) << "nothing queued: nothing sent";
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UsageAnalyticsTest, AFailedDeliveryKeepsTheEventsAndASlowServerDelaysExitAtMostTheWait) {
  testing::FakeModelServer server;
  // The 503 covers a server that answers but refuses: flush reports false and the event goes back
  // to the queue, where the second half of this test finds it.
  server.push(
      testing::FakeModelReply{.status = 503, .content_type = "application/json", .pieces = {"{}"}});
  auto client = std::make_shared<UsageAnalyticsClient>(
      AnalyticsConfig{"A-SH-1", "http://127.0.0.1:" + std::to_string(server.port())});
  client->track_event("a", std::nullopt);
  EXPECT_FALSE(client->flush());
  EXPECT_EQ(client->queued(), 1u);

  // A held reply leaves the transfer open, so the flush cannot finish within the 300 ms given
  // below.
  server.push(
      testing::FakeModelReply{.status = 200, .content_type = "application/json", .hold = true});
  invoke::RecordingAppHandle app;
  app.states().manage(client);
  log::CaptureSink capture("info");
  const auto started = std::chrono::steady_clock::now();
  flush_usage_analytics_on_exit(app, std::chrono::milliseconds(300));
  // The limit is far above 300 ms so that a slow machine does not fail the test, yet a wait that
  // followed the held transfer to its end would still show.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  int lines = 0;
  for (const auto& r : capture.records()) {
    // Adds 1 for each matching record, so the check below demands that the warning appears exactly
    // once, not merely at least once.
    lines += r.message ==
             "[Telemetry] Aptabase exit flush did not finish in time; remaining events dropped";
  }
  EXPECT_EQ(lines, 1);

  invoke::RecordingAppHandle without;
  flush_usage_analytics_on_exit(without);  // no client: nothing to wait for
}

// The exit's flush is work of the shared runtime: one the wait gave up on has its transfer
// ended by the runtime's stop, which returns only once the flush is over (its events back in
// the queue), instead of the flush running on into the exit.
TEST(UsageAnalyticsTest, AFlushTheExitGaveUpOnEndsWithTheRuntimesStop) {
  testing::FakeModelServer server;
  // The reply is held so that the flush is still in transfer when the 300 ms wait runs out.
  server.push(
      testing::FakeModelReply{.status = 200, .content_type = "application/json", .hold = true});
  auto client = std::make_shared<UsageAnalyticsClient>(
      AnalyticsConfig{"A-SH-1", "http://127.0.0.1:" + std::to_string(server.port())});
  client->track_event("a", std::nullopt);
  invoke::RecordingAppHandle app;
  app.states().manage(client);
  flush_usage_analytics_on_exit(app, std::chrono::milliseconds(300));
  // A flush takes its events out of the queue while it sends them. Zero here therefore means it is
  // in progress; one would mean it had already failed and put the event back, leaving the stop
  // nothing to end.
  ASSERT_EQ(client->queued(), 0u) << "the flush should still be under way";
  const auto stopping = std::chrono::steady_clock::now();
  runtime::Runtime::shared().stop();
  const auto stop_took = std::chrono::steady_clock::now() - stopping;
  // Read before the runtime starts again, so the count shows what the stop itself left behind.
  const std::size_t queued_after_the_stop = client->queued();
  // The runtime is shared by the whole process, so it is started again before the results are
  // judged and later tests find it running.
  runtime::Runtime::shared().start();
  EXPECT_EQ(queued_after_the_stop, 1u) << "the stop returned with the flush still running";
  EXPECT_LT(stop_took, std::chrono::seconds(5)) << "the transfer ran to its own time limit";
}

TEST(WorkBarAddressTest, OnlyLoopbackAddressesWithAPort) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:48783", "127.0.0.1:48783"},
      {"127.5.6.7:9", "127.5.6.7:9"},
      {"[::1]:4000", "[::1]:4000"},
      {"127.0.0.1:0", "Windows Work Bar needs a loopback IPC address with a nonzero port"},
      {"10.0.0.1:48783", "Windows Work Bar needs a loopback IPC address with a nonzero port"},
      {"localhost:48783", "invalid Windows Work Bar IPC address: invalid socket address syntax"},
      {"127.0.0.1", "invalid Windows Work Bar IPC address: invalid socket address syntax"},
      {"127.0.0.1:70000", "invalid Windows Work Bar IPC address: invalid socket address syntax"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_work_bar_ipc_address(c.text);
    // Success and failure are compared through one text column, so a case also fails when the
    // address is refused with the wrong message.
    EXPECT_EQ(parsed ? parsed->text() : parsed.error().text(), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
