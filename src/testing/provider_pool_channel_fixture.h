// The provider pool's letters from outside: head-less nuvra_desktop on its test channel and one
// loopback fake provider (the OAuth fake) that records each request and answers canned
// documents. A case connects nothing itself: it grants, runs one action and checks every request
// it sent, the projected items and that no secret or raw provider field comes back.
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

struct PoolReply {
  std::string path;
  std::string body;
  std::string content_type = "application/json";
};

struct PoolActionCase {
  std::string provider;
  std::string action;
  boost::json::object connect;  // what the test's connect takes, where it takes anything
  boost::json::object input;
  std::string method;
  std::vector<std::string> targets;                          // every request's path and query
  std::vector<std::pair<std::string, std::string>> headers;  // on the first request
  std::vector<std::string> absent;  // headers the first request must not carry
  std::string body;                 // the first request's body
  std::vector<PoolReply> replies;
  std::vector<std::string> titles;  // the projected items' titles
  std::vector<std::string> urls;    // their links, when the case names them
};

class ProviderPoolChannelTest : public DesktopChannelTest {
 protected:
  // `raw` marks a provider field that must never come back; `secrets` are the credentials.
  ProviderPoolChannelTest(std::string raw, std::vector<std::string> secrets)
      : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM),
        raw_(std::move(raw)),
        secrets_(std::move(secrets)) {}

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
  // Each projected item's member as text (a non-text value as its JSON).
  static std::vector<std::string> items_member(const boost::json::value& result,
                                               std::string_view member) {
    std::vector<std::string> out;
    for (const boost::json::value& i : result.at("outputJson").at("items").as_array()) {
      const boost::json::value* v = i.as_object().if_contains(member);
      if (!v) continue;
      out.emplace_back(v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v));
    }
    return out;
  }
  // Runs one case and checks every request it sent; the requests sent before it stay untouched.
  void run_case(const PoolActionCase& c, const std::string& key,
                const std::string& caller = "workflow") {
    SCOPED_TRACE(c.provider + "/" + c.action);
    const std::size_t before = fake_.requests().size();
    for (const PoolReply& r : c.replies) fake_.script(r.path, {200, r.content_type, r.body});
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
    EXPECT_EQ(items_member(result, "title"), c.titles);
    if (!c.urls.empty()) {
      EXPECT_EQ(items_member(result, "url"), c.urls);
    }
    const std::string text = boost::json::serialize(result);
    EXPECT_EQ(text.find(raw_), std::string::npos) << text;
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
  static std::string ascii_lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  FakeOAuthServer fake_;
  std::string raw_;
  std::vector<std::string> secrets_;
};

}  // namespace nuvra::testing
