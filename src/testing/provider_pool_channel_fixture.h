// Test support for process tests of the provider pool's generated letters: head-less
// nuvra_desktop on its test channel and one loopback fake provider (the OAuth fake) that records
// each request and answers canned documents. A connection's stored base URL points at the fake,
// so every action runs against it; a case names what it sends and the items it projects.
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

// One canned answer of the fake provider, for the next request to `path`.
struct ProviderReply {
  std::string path;
  std::string body;
  std::string content_type = "application/json";
};

class ProviderPoolChannelTest : public DesktopChannelTest {
 protected:
  using Texts = std::vector<std::string>;

  explicit ProviderPoolChannelTest(std::string program) : DesktopChannelTest(std::move(program)) {}

  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_code(pid_);
    pid_ = 0;
    start_desktop();
  }
  // The provider-pool definitions of the catalog, in catalog order.
  boost::json::value pool_definitions() {
    boost::json::array pool;
    const boost::json::value all = ok("connector_list_definitions", boost::json::object());
    for (const boost::json::value& d : all.as_array()) {
      if (d.at("sourceKind") == "provider_pool") pool.push_back(d);
    }
    return pool;
  }
  // An API-key connect whose base URL is the fake's origin followed by `path`.
  void connect(const std::string& provider, const boost::json::object& extra,
               const std::string& path = "") {
    boost::json::object input{{"instanceId", "app:" + provider},
                              {"baseUrl", fake_.origin() + path}};
    for (const auto& member : extra) input[member.key()] = member.value();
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
  void script(const std::vector<ProviderReply>& replies) {
    for (const ProviderReply& r : replies) fake_.script(r.path, {200, r.content_type, r.body});
  }
  static Texts titles_of(const boost::json::value& result) {
    Texts out;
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
  // Runs one case and checks every request it sent (the requests sent before it stay
  // untouched): method, path and query of each, the first one's headers and body, the items'
  // titles, and that none of `hidden` (raw provider fields, credentials) reaches the result.
  template <typename Case>
  void run_case(const Case& c, const std::string& key, const Texts& hidden) {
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
    for (const std::string& h : hidden) EXPECT_EQ(text.find(h), std::string::npos) << h;
  }

  FakeOAuthServer fake_;
};

}  // namespace nuvra::testing
