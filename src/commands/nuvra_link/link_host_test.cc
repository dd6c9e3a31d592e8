// The installed host, the cloud posts it makes for link v2, and the machine name the phone may
// be shown.
#include "commands/nuvra_link/link_host.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "commands/nuvra_link/link_v2_server.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"

namespace nuvra::commands::nuvra_link {
namespace {

using namespace std::chrono_literals;

// Checks the host through its public interface, with a local fake server standing in for the
// cloud. sign_in saves an account whose origin is that server; a test then queues replies, calls
// the host and looks at both the results and the requests the server recorded. Only the first test
// installs a host, because the installed one lasts for the whole process; the others build their
// own and call it directly. The last test covers read_machine_name and needs no host.
class LinkHostTest : public nuvra::testing::TestEnvironment {
 protected:
  // The origin goes into both the environment and the saved account, so both name the fake server.
  // Passing false saves the same key and origin but leaves the account unverified.
  void sign_in(bool verified = true) {
    const std::string origin = fmt::format("http://127.0.0.1:{}", cloud_.port());
    env_.set("NUVRA_CLOUD_ORIGIN", origin);
    cloud_account::CloudAccountSettings s;
    s.verified = verified;
    s.api_key = std::string(cloud_account::cloud_api_key_prefix()) + "-host";
    s.cloud_base_url = origin;
    s.account_id = "acct_1";
    ASSERT_TRUE(cloud_account::save_cloud_account_with_credentials(s));
  }
  nuvra::testing::FakeModelServer cloud_;
};

// Before start-up nothing is installed; the first host stays.
TEST_F(LinkHostTest, FirstInstalledHostStays) {
  // These three checks hold only while nothing in the process has been installed. A test that
  // calls install() and runs earlier in the same process would break them, as there is no way to
  // uninstall.
  EXPECT_EQ(ensure_link_host_installed().error().text(), "nuvra_link_not_installed");
  EXPECT_EQ(link_server_state().error().text(), "nuvra_link_not_installed");
  EXPECT_THROW((void)link_host(), std::logic_error);
  // The empty weak handle stands for an application that is gone. The two callbacks return
  // different numbers so that the answer shows which host was kept.
  auto first = make_app_link_host({}, [] { return Result<boost::json::value>(1); });
  auto second = make_app_link_host({}, [] { return Result<boost::json::value>(2); });
  install(first);
  install(second);
  ASSERT_TRUE(ensure_link_host_installed());
  // install() stores the shared pointer without copying the host, so the addresses must match.
  EXPECT_EQ(&link_host(), first.get());
  EXPECT_EQ(*link_host().personal_overview(), boost::json::value(1));
  // Without the application the stop and decision records have nowhere to go.
  EXPECT_EQ(link_host().request_run_stop("personal-agent:r", "q").error().text(),
            "nuvra_link_not_installed");
}

TEST_F(LinkHostTest, NoSignedInAccountSendsNothing) {
  auto host = make_app_link_host({}, {});
  // The first pass runs with no account saved, the second with one that has a key but is not
  // verified. Both must give the "nothing sent" results, and the server must have seen no request
  // at the end.
  for (bool verified : {false, true}) {
    if (verified) {
      sign_in(false);
    }
    EXPECT_EQ(host->cloud_post("/api/mobile/push/notify", boost::json::object{}), false);
    auto json = host->cloud_post_json("/api/link/relay-ticket", boost::json::object{});
    ASSERT_TRUE(json);
    EXPECT_FALSE(json->has_value());
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(LinkHostTest, CloudRepliesAndTheirErrors) {
  sign_in();
  auto host = make_app_link_host({}, {});
  struct Case {
    int status;
    std::string body;
    std::optional<bool> sent;
    std::string json_error;
  };
  // The 204 row separates the two calls: cloud_post needs only the status and gives true, while
  // cloud_post_json can't parse an empty body. An unset `sent` means that cloud_post fails as
  // well.
  const Case cases[] = {
      {204, "", true, "cloud reply unreadable: "},
      {200, R"({"ticket":"t"})", true, ""},
      {401, "{}", std::nullopt, "cloud returned HTTP 401"},
      {503, "{}", std::nullopt, "cloud returned HTTP 503"},
  };
  for (const Case& c : cases) {
    // The reply is queued twice because each case makes two requests, one through each method.
    cloud_.push(nuvra::testing::json_model_reply(c.status, c.body));
    cloud_.push(nuvra::testing::json_model_reply(c.status, c.body));
    auto sent = host->cloud_post("/api/mobile/push/notify", boost::json::object{{"kind", "reply"}});
    if (c.sent) {
      EXPECT_EQ(sent, *c.sent) << c.status;
    } else {
      // The status error is compared whole, while the JSON check below uses a prefix, because a
      // parse error ends with the parser's own message.
      EXPECT_EQ(sent.error().text(), c.json_error);
    }
    auto json = host->cloud_post_json("/api/link/relay-ticket", boost::json::object{});
    if (c.json_error.empty()) {
      ASSERT_TRUE(json && json->has_value()) << c.status;
      EXPECT_EQ(**json, boost::json::parse(c.body));
    } else {
      ASSERT_FALSE(json) << c.status;
      EXPECT_TRUE(json.error().text().starts_with(c.json_error)) << json.error().text();
    }
  }
  const auto requests = cloud_.requests();
  // Four cases with two posts each make eight requests, error statuses included. They are recorded
  // in order, so index 0 is the first notify and index 1 the first ticket.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].target, "/api/mobile/push/notify");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"kind":"reply"})");
  EXPECT_EQ(requests[0].header("authorization"),
            "Bearer " + std::string(cloud_account::cloud_api_key_prefix()) + "-host");
  EXPECT_EQ(requests[1].target, "/api/link/relay-ticket");
}

TEST_F(LinkHostTest, OriginMustBeABareHttpsOrigin) {
  // The account is saved by hand because sign_in would store the fake server's origin. The path
  // "/api" after the host name is what gets this one rejected.
  cloud_account::CloudAccountSettings s;
  s.verified = true;
  s.api_key = std::string(cloud_account::cloud_api_key_prefix()) + "-host";
  s.cloud_base_url = "https://cloud.example/api";
  s.account_id = "acct_1";
  ASSERT_TRUE(cloud_account::save_cloud_account_with_credentials(s));
  auto host = make_app_link_host({}, {});
  EXPECT_EQ(host->cloud_post("/api/mobile/push/notify", boost::json::object{}).error().text(),
            "cloud_origin_invalid");
}

TEST_F(LinkHostTest, MachineName) {
  struct Case {
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::optional<std::string> expected;
  };
  const std::string seventy(70, 'm');
  // COMPUTERNAME wins whenever it is set, even when blank: the result is then no name, not a fall
  // back to HOSTNAME. The limit is 60 characters, not bytes: "é" takes two bytes but counts once,
  // so it is followed by 59 of the 69 "x", 61 bytes in all.
  const Case cases[] = {
      {std::nullopt, std::string("  desk one \n"), std::string("desk one")},
      {std::string("PC-1"), std::string("other"), std::string("PC-1")},
      {std::string(""), std::string("other"), std::nullopt},
      {std::string("   "), std::string("other"), std::nullopt},
      {std::nullopt, seventy, std::string(60, 'm')},
      {std::nullopt, std::string("\xC3\xA9") + std::string(69, 'x'),
       std::string("\xC3\xA9") + std::string(59, 'x')},
  };
  for (const Case& c : cases) {
    // Unset and empty are different cases here, so a missing value has to be unset; otherwise the
    // previous row's value would remain.
    if (c.computer) {
      env_.set("COMPUTERNAME", *c.computer);
    } else {
      env_.unset("COMPUTERNAME");
    }
    if (c.host) {
      env_.set("HOSTNAME", *c.host);
    } else {
      env_.unset("HOSTNAME");
    }
    EXPECT_EQ(read_machine_name(), c.expected) << c.host.value_or("-");
  }
}

}  // namespace
}  // namespace nuvra::commands::nuvra_link
