// Test support for process tests of the provider pool's generated letters: head-less
// nuvra_desktop beside one loopback fake provider (which also stands in for the OAuth broker), a
// SIGKILL with its restart, grants, action runs and the titles of their projected items.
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
  explicit ProviderPoolChannelTest(std::string program) : DesktopChannelTest(std::move(program)) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL", std::to_string(free_loopback_port()));
  }
  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_code(pid_);
    pid_ = 0;
    start_desktop();
  }
  void grant(const std::string& provider, const std::string& action) {
    ok("connection_upsert_grant",
       boost::json::object{{"input", boost::json::object{{"instanceId", "app:" + provider},
                                                         {"capabilityId", action},
                                                         {"scopeKind", "capability"},
                                                         {"scopeId", action}}}});
  }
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
