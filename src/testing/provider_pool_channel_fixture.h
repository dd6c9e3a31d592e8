// Test support for process tests of the provider pool's generated letters: head-less
// nuvra_desktop on its test channel and one loopback fake provider (the OAuth fake) that records
// each request and answers canned documents; the connection's stored base URL, the fake's
// origin, wins over the provider's host. A case connects, grants and runs one action and checks
// every request it sent and the items it projected.
#pragma once

#include <signal.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"

namespace nuvra::testing {

// One canned answer of the fake, for the (decoded) path.
struct ProviderPoolReply {
  std::string path;
  std::string body;
  std::string content_type = "application/json";
};

struct ProviderPoolActionCase {
  std::string provider;
  std::string action;
  boost::json::object connect;  // apiKey, credentialValues, connectionConfigValues
  boost::json::object input;
  std::string method;
  std::vector<std::string> targets;                          // every request's path and query
  std::vector<std::pair<std::string, std::string>> headers;  // on the first request
  std::vector<std::string> absent;  // headers the first request must not carry
  std::string body;                 // the first request's body
  std::vector<ProviderPoolReply> replies;
  std::vector<std::string> titles;  // the projected items' titles
};

class ProviderPoolChannelTest : public DesktopChannelTest {
 protected:
  // `raw` stands in every canned item and `secret` is the API key of the cases: neither may
  // come back in a result.
  ProviderPoolChannelTest(std::string program, std::string raw, std::string secret)
      : DesktopChannelTest(std::move(program)), raw_(std::move(raw)), secret_(std::move(secret)) {}

  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_code(pid_);
    pid_ = 0;
    start_desktop();
  }
  boost::json::array pool_definitions() {
    boost::json::array pool;
    const boost::json::value all = ok("connector_list_definitions", boost::json::object());
    for (const boost::json::value& d : all.as_array()) {
      if (d.at("sourceKind") == "provider_pool") pool.push_back(d);
    }
    return pool;
  }
  void connect(const std::string& provider, boost::json::object extra) {
    boost::json::object input{{"instanceId", "app:" + provider}, {"baseUrl", fake_.origin()}};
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
  // Connects the provider through the OAuth fake standing in for the product's broker (the
  // provider named in NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS, its broker base URL on the fake):
  // the managed start, the browser's visit, and an exchange that answers `access_token` with
  // the fake's origin as the connection's base URL.
  void connect_through_broker(const std::string& provider, const std::string& access_token) {
    const std::string broker = fake_.origin() + "/api/oauth/" + provider;
    fake_.script("/api/oauth/" + provider + "/exchange",
                 {200, "application/json",
                  boost::json::serialize(boost::json::object{
                      {"code", 0},
                      {"data", boost::json::object{{"accessToken", access_token},
                                                   {"refreshToken", provider + "-refresh-1"},
                                                   {"expiresIn", 3600},
                                                   {"accountLabel", provider + " account"},
                                                   {"baseUrl", fake_.origin()}}}})});
    const boost::json::value started =
        ok("connection_start_oauth",
           boost::json::object{{"input", boost::json::object{{"instanceId", "app:" + provider},
                                                             {"authMode", "managed_oauth"}}}});
    ASSERT_TRUE(started.is_object());
    const std::string url(started.at("browserUrl").as_string());
    ASSERT_TRUE(url.starts_with(broker + "/start?")) << url;
    const std::string page = fake_.follow(url).callback_response;
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  }
  void script(const std::vector<ProviderPoolReply>& replies) {
    for (const ProviderPoolReply& r : replies) fake_.script(r.path, {200, r.content_type, r.body});
  }
  static std::vector<std::string> titles_of(const boost::json::value& result) {
    std::vector<std::string> out;
    for (const boost::json::value& i : result.at("outputJson").at("items").as_array()) {
      out.emplace_back(i.at("title").is_string() ? std::string(i.at("title").as_string())
                                                 : boost::json::serialize(i.at("title")));
    }
    return out;
  }
  // Runs one case and checks every request it sent; the requests sent before it stay untouched.
  void run_case(const ProviderPoolActionCase& c, const std::string& key) {
    SCOPED_TRACE(c.provider + "/" + c.action);
    const std::size_t before = fake_.requests().size();
    script(c.replies);
    const boost::json::value result =
        ok("connection_execute_capability", execute(c.provider, c.action, c.input, key));
    ASSERT_TRUE(result.is_object()) << boost::json::serialize(result);
    EXPECT_EQ(result.at("status"), "completed") << boost::json::serialize(result);
    const auto all = fake_.requests();
    ASSERT_EQ(all.size() - before, c.targets.size());
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(all[before + i].method, c.method);
      EXPECT_EQ(all[before + i].target, c.targets[i]);
    }
    const OAuthRecordedRequest& first = all[before];
    for (const auto& [name, value] : c.headers) EXPECT_EQ(first.header(name), value) << name;
    // libcurl's own "Accept: */*" is no header of the provider's.
    for (const std::string& name : c.absent) {
      const std::string value = first.header(name);
      EXPECT_TRUE(value.empty() || (name == "accept" && value == "*/*")) << name << ": " << value;
    }
    std::size_t content_types = 0;
    for (const auto& [name, value] : first.headers) {
      if (ascii_lower(name) == "content-type") ++content_types;
    }
    EXPECT_LE(content_types, 1u);
    EXPECT_EQ(first.body, c.body);
    EXPECT_EQ(titles_of(result), c.titles);
    const std::string text = boost::json::serialize(result);
    EXPECT_EQ(text.find(raw_), std::string::npos) << text;
    EXPECT_EQ(text.find(secret_), std::string::npos);
  }
  static std::string ascii_lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  FakeOAuthServer fake_;
  std::string raw_;
  std::string secret_;
};

}  // namespace nuvra::testing
