// Test support for process tests of the provider pool's generated letters: head-less
// nuvra_desktop beside one loopback fake provider (which is also the OAuth broker), and the calls
// such a test makes: list the pool's definitions, connect an app, connect one through the broker,
// grant an action, run it, and read the titles it projected.
#pragma once

#include <signal.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_ports.h"

namespace nuvra::testing {

class ProviderPoolChannelTest : public DesktopChannelTest {
 protected:
  using DesktopChannelTest::DesktopChannelTest;

  // The providers whose OAuth connect and refresh go to the fake's broker, and a callback port
  // of the pool's own.
  void broker_oauth_of(std::initializer_list<std::string_view> providers) {
    std::string list;
    for (std::string_view id : providers) {
      if (!list.empty()) list += ",";
      list += id;
      std::string upper(id);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      env_.set("NUVRA_" + upper + "_OAUTH_BROKER_BASE_URL",
               fake_.origin() + "/api/oauth/" + std::string(id));
    }
    env_.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", list);
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL", std::to_string(free_loopback_port()));
  }
  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_code(pid_);
    pid_ = 0;
    start_desktop();
  }
  // The provider pool's records of connector_list_definitions, in their order.
  boost::json::value pool_definitions() {
    boost::json::array pool;
    const boost::json::value all = ok("connector_list_definitions", boost::json::object());
    for (const boost::json::value& d : all.as_array()) {
      if (d.at("sourceKind") == "provider_pool") pool.push_back(d);
    }
    return pool;
  }
  // An API-key connect of "app:<provider>", with the fake as its base URL unless told otherwise.
  void connect(const std::string& provider, boost::json::object extra, bool with_base_url = true) {
    boost::json::object input{{"instanceId", "app:" + provider}};
    if (with_base_url) input["baseUrl"] = fake_.origin();
    for (auto& member : extra) input[member.key()] = member.value();
    ok("connection_connect_api_key", boost::json::object{{"input", input}});
  }
  // The broker's OAuth connect of "app:<provider>"; its requests then go to the fake.
  void connect_through_broker(const std::string& provider, const std::string& access_token) {
    const boost::json::object data{{"accessToken", access_token},
                                   {"refreshToken", provider + "-refresh-1"},
                                   {"expiresIn", 3600},
                                   {"accountLabel", "Account"},
                                   {"baseUrl", fake_.origin()}};
    fake_.script("/api/oauth/" + provider + "/exchange",
                 {200, "application/json",
                  boost::json::serialize(boost::json::object{{"code", 0}, {"data", data}})});
    const boost::json::value started =
        ok("connection_start_oauth",
           boost::json::object{{"input", boost::json::object{{"instanceId", "app:" + provider},
                                                             {"authMode", "managed_oauth"}}}});
    ASSERT_TRUE(started.is_object());
    const std::string url(started.at("browserUrl").as_string());
    ASSERT_TRUE(url.starts_with(fake_.origin() + "/api/oauth/" + provider + "/start?")) << url;
    const std::string page = fake_.follow(url).callback_response;
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  }
  void grant(const std::string& provider, const std::string& action) {
    ok("connection_upsert_grant",
       boost::json::object{{"input", boost::json::object{{"instanceId", "app:" + provider},
                                                         {"capabilityId", action},
                                                         {"scopeKind", "capability"},
                                                         {"scopeId", action}}}});
  }
  // The arguments of connection_execute_capability for one run of a workflow.
  static boost::json::value execute(const std::string& provider, const std::string& action,
                                    boost::json::object input, const std::string& key) {
    return boost::json::object{
        {"input",
         boost::json::object{{"capabilityId", action},
                             {"targetInstanceId", "app:" + provider},
                             {"inputJson", std::move(input)},
                             {"invocationContext", boost::json::object{{"caller", "workflow"},
                                                                       {"idempotencyKey", key}}}}}};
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
