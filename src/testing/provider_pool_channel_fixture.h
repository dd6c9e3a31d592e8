// Test support for process tests of the provider pool's generated letters: head-less
// nuvra_desktop with one loopback fake provider, API-key connections stored with the fake's
// origin as their base URL, grants, action runs and the titles of their projected items.
#pragma once

#include <signal.h>

#include <cctype>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"

namespace nuvra::testing {

class ProviderPoolChannelTest : public DesktopChannelTest {
 protected:
  ProviderPoolChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void kill_and_restart(int channels = 1) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_code(pid_);
    pid_ = 0;
    start_desktop(channels);
  }
  // Connects "app:<provider>" with the members of `extra` (apiKey, credentialValues,
  // connectionConfigValues) and, unless told not to, the fake's origin as its base URL.
  void connect(const std::string& provider, boost::json::object extra, bool with_base_url = true) {
    boost::json::object input{{"instanceId", "app:" + provider}};
    if (with_base_url) input["baseUrl"] = fake_.origin();
    for (auto& member : extra) input[member.key()] = member.value();
    ok("connection_connect_api_key", boost::json::object{{"input", input}});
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
  static std::string ascii_lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  FakeOAuthServer fake_;
};

}  // namespace nuvra::testing
