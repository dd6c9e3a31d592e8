// Test support for process tests of the provider pool's generated letters: head-less
// nuvra_desktop with one loopback fake provider (the connections' base URL and the OAuth
// broker), grants and executions on the outside test channel, the projected items' titles, and
// a SIGKILL with its restart.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_ports.h"

namespace nuvra::testing {

class ProviderPoolChannelTest : public DesktopChannelTest {
 protected:
  using DesktopChannelTest::DesktopChannelTest;

  void SetUp() override {
    DesktopChannelTest::SetUp();
    // The pool's OAuth callback listener on a port no other test holds.
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL", std::to_string(free_loopback_port()));
  }

  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_code(pid_);
    pid_ = 0;
    start_desktop();
  }
  void grant_on(const std::string& instance, const std::string& action) {
    ok("connection_upsert_grant",
       boost::json::object{{"input", boost::json::object{{"instanceId", instance},
                                                         {"capabilityId", action},
                                                         {"scopeKind", "capability"},
                                                         {"scopeId", action}}}});
  }
  static boost::json::value execute_on(const std::string& instance, const std::string& action,
                                       boost::json::object input, const std::string& key) {
    return boost::json::object{
        {"input",
         boost::json::object{{"capabilityId", action},
                             {"targetInstanceId", instance},
                             {"inputJson", std::move(input)},
                             {"invocationContext", boost::json::object{{"caller", "workflow"},
                                                                       {"idempotencyKey", key}}}}}};
  }
  // The provider's own app connection.
  void grant(const std::string& provider, const std::string& action) {
    grant_on("app:" + provider, action);
  }
  static boost::json::value execute(const std::string& provider, const std::string& action,
                                    boost::json::object input, const std::string& key) {
    return execute_on("app:" + provider, action, std::move(input), key);
  }
  // Connects "app:<provider>" through the OAuth fake standing in for the product's broker (the
  // provider named in NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS, its broker base URL on the fake): the
  // code exchange answers `data`, and the browser's visit is followed to the program's callback.
  void connect_through_broker(const std::string& provider, boost::json::object data) {
    const std::string broker = fake_.origin() + "/api/oauth/" + provider;
    fake_.script(
        "/api/oauth/" + provider + "/exchange",
        {200, "application/json",
         boost::json::serialize(boost::json::object{{"code", 0}, {"data", std::move(data)}})});
    const boost::json::value started =
        ok("connection_start_oauth",
           boost::json::object{{"input", boost::json::object{{"instanceId", "app:" + provider},
                                                             {"authMode", "managed_oauth"}}}});
    ASSERT_TRUE(started.is_object()) << boost::json::serialize(started);
    const std::string url(started.at("browserUrl").as_string());
    ASSERT_TRUE(url.starts_with(broker + "/start?")) << url;
    const std::string page = fake_.follow(url).callback_response;
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  }
  static std::vector<std::string> titles_of(const boost::json::value& result) {
    std::vector<std::string> out;
    for (const boost::json::value& i : result.at("outputJson").at("items").as_array()) {
      out.emplace_back(i.at("title").is_string() ? std::string(i.at("title").as_string())
                                                 : boost::json::serialize(i.at("title")));
    }
    return out;
  }

  FakeOAuthServer fake_;
};

}  // namespace nuvra::testing
