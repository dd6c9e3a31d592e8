// Test support for process tests of the provider pool's generated letters: head-less
// nuvra_desktop on its test channel and one loopback fake provider (the OAuth fake) that records
// each request and answers canned documents. A connection's stored base URL points at the fake,
// so every action runs against it; a case names what it sends and the items it projects.
#pragma once

#include <signal.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_ports.h"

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

  void kill_and_restart(int channels = 1) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_code(pid_);
    pid_ = 0;
    start_desktop(channels);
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
  // An API-key connect with no base URL of the connection's own.
  void connect_without_base_url(const std::string& provider, const boost::json::object& extra) {
    boost::json::object input{{"instanceId", "app:" + provider}};
    for (const auto& member : extra) input[member.key()] = member.value();
    ok("connection_connect_api_key", boost::json::object{{"input", input}});
  }
  // The providers whose OAuth connect and refresh go to the fake's broker, and a callback port
  // of the pool's own; before start_desktop.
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
    ASSERT_TRUE(started.is_object()) << boost::json::serialize(started);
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
  static boost::json::value execute(const std::string& provider, const std::string& action,
                                    boost::json::object input, const std::string& key,
                                    const std::string& caller = "workflow") {
    return boost::json::object{
        {"input",
         boost::json::object{{"capabilityId", action},
                             {"targetInstanceId", "app:" + provider},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              boost::json::object{{"caller", caller}, {"idempotencyKey", key}}}}}};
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
  // Each projected item's member as text (a non-text value as its JSON); items without it skipped.
  static Texts items_member(const boost::json::value& result, std::string_view member) {
    Texts out;
    for (const boost::json::value& i : result.at("outputJson").at("items").as_array()) {
      const boost::json::value* v = i.as_object().if_contains(member);
      if (!v) continue;
      out.emplace_back(v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v));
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
  // A case may name its items' links too (`urls`); `caller` is the run's invocation caller.
  template <typename Case>
  void run_case(const Case& c, const std::string& key, const Texts& hidden,
                const std::string& caller = "workflow") {
    SCOPED_TRACE(c.provider + "/" + c.action);
    const std::size_t before = fake_.requests().size();
    script(c.replies);
    const boost::json::value result =
        ok("connection_execute_capability", execute(c.provider, c.action, c.input, key, caller));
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
    if constexpr (requires { c.urls; }) {
      if (!c.urls.empty()) {
        EXPECT_EQ(items_member(result, "url"), c.urls);
      }
    }
    const std::string text = boost::json::serialize(result);
    for (const std::string& h : hidden) EXPECT_EQ(text.find(h), std::string::npos) << h;
  }

  FakeOAuthServer fake_;
};

}  // namespace nuvra::testing
