// The cloud authority's node list and run leases against a loopback cloud: what is sent, the
// answers that are refused, and the owner that must still be signed in.
#include "commands/sandbox/lan/lan_authority.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "commands/sandbox/lan/lan_test_node.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace ca = commands::cloud_account;
using testing::unix_now;

constexpr const char* kRun = "0b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f";
// Must agree with the ids in node(), because request_lan_lease builds the path from them.
constexpr const char* kRunsPath = "/api/cloud/sandbox-nodes/org-1/node-7/runs";

// Flattens a result into one string, so that table rows can compare leases and error codes alike.
// An accepted lease reads as run, token and seconds left, with a space between them.
std::string text(const Result<Lease>& r) {
  return r ? r->run + " " + r->lease + " " + std::to_string(r->expires_at - unix_now())
           : r.error().text();
}

nuvra::testing::OAuthScriptedReply answer(std::string body, int status = 200) {
  return {status, "application/json", std::move(body)};
}

// Nothing is escaped, so run and token must hold no quotes or backslashes. The expiry is fixed
// when this is called, so a body built early has fewer seconds left by the time it is served.
std::string lease_answer(const std::string& run, const std::string& token, std::int64_t ahead) {
  return R"({"code":0,"data":{"run":")" + run + R"(","lease":")" + token + R"(","expiresAt":)" +
         std::to_string(unix_now() + ahead) + "}}";
}

// Gives a constant body the function form that the case table expects, for rows that do not depend
// on the clock.
std::function<std::string()> fixed(std::string body) {
  return [body = std::move(body)] { return body; };
}

// The lease texts count whole seconds from the clock, so an answer the clock ticks through
// would slide a row across the 125-second line: such a request is asked again.
template <class F>
std::string within_one_second(F ask) {
  // A result counts when the clock shows the same second before and after. A request that starts
  // at 10.9 and ends at 11.1 is asked again; the fifth attempt is returned whatever the clock did,
  // so the loop ends.
  for (int attempt = 0;; ++attempt) {
    const auto second = unix_now();
    std::string got = ask();
    if (unix_now() == second || attempt == 4) return got;
  }
}

class LanAuthorityTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base class is set up first, then the origin is pointed at the loopback cloud before the
  // device signs in there. Without a login generation the fatal assertion keeps the test body from
  // running.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    owner_ = testing::sign_in_lan_device(cloud_.origin());
    ASSERT_FALSE(owner_.owner_login_generation.empty());
  }
  Node node() const {
    return Node{.organization_id = "org-1",
                .organization_name = "Org",
                .node_id = "node-7",
                .host = "node.lan",
                .port = 7443,
                .tls_server_name = "node.lan",
                .tls_cert_der_base64 = "AAEC"};
  }
  nuvra::testing::FakeOAuthServer cloud_;
  LanOwner owner_;
};

TEST_F(LanAuthorityTest, AFirstLeaseAndItsRenewal) {
  cloud_.route(kRunsPath, answer(lease_answer(kRun, "tok-1", 120)));
  auto first = request_lan_lease(owner_, node(), "proj-1", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->run, kRun);
  EXPECT_EQ(first->lease, "tok-1");
  // Routing the path again replaces its answer, while the recorded requests add up, which is why
  // two are expected below.
  cloud_.route(kRunsPath, answer(lease_answer(kRun, "tok-2", 125)));
  auto renewed = request_lan_lease(owner_, node(), "proj-1", *first);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->lease, "tok-2");

  const auto sent = cloud_.requests_to(kRunsPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  // Bodies are compared as text, so the order of keys counts, and a first lease must not mention
  // "previous" at all.
  EXPECT_EQ(sent[0].body, R"({"project":"proj-1"})");
  EXPECT_EQ(sent[1].body, R"({"project":"proj-1","previous":"tok-1"})");
  EXPECT_EQ(sent[1].header("authorization"),
            "Bearer " + std::string(cloud_device_api_key_prefix()) + "device-key-1");
}

TEST_F(LanAuthorityTest, LeaseAnswersThatAreRefused) {
  // Still 60 seconds from expiry, so the check before sending lets the renewal through and the
  // refusal comes from the answer.
  const Lease previous{kRun, "tok-1", unix_now() + 60};
  struct Case {
    // Made at the request: a lease's expiry counts from the clock.
    std::function<std::string()> body;
    int status;
    bool renewal;
    std::string expected;
  };
  // A well-formed UUID that differs from kRun in one digit, so the renewal row fails because the
  // run changed and not because of its format.
  const std::string other = "1b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f";
  // The lease rows step just outside each limit: 126 seconds is one past the longest lease, 0 is
  // already expired, and 4,097 bytes is one over the longest token. The last row fills the data
  // string alone to the body limit, so the envelope around it makes the body too long and it is
  // refused before it is parsed.
  const Case cases[] = {
      {[=] { return lease_answer(kRun, "tok", 126); }, 200, false, "lan_lease_invalid"},
      {[=] { return lease_answer(kRun, "tok", 0); }, 200, false, "lan_lease_invalid"},
      {[=] { return lease_answer("run-1", "tok", 60); }, 200, false, "lan_lease_invalid"},
      {[=] { return lease_answer(kRun, "", 60); }, 200, false, "lan_lease_invalid"},
      {[=] { return lease_answer(kRun, std::string(4097, 't'), 60); }, 200, false,
       "lan_lease_invalid"},
      {[=] { return lease_answer(other, "tok", 60); }, 200, true, "lan_lease_invalid"},
      {fixed(R"({"code":7,"data":{"run":"x","lease":"t","expiresAt":1}})"), 200, false,
       "lan_authority_denied"},
      {fixed(R"({"data":{}})"), 200, false, "lan_authority_invalid"},
      // A body that does not read is invalid before its code is looked at.
      {fixed(R"({"code":7,"data":null})"), 200, false, "lan_authority_invalid"},
      {fixed(R"({"code":2147483648,"data":{"run":"x","lease":"t","expiresAt":1}})"), 200, false,
       "lan_authority_invalid"},
      {fixed(R"({"code":0,"data":null})"), 200, false, "lan_authority_invalid"},
      {fixed(R"({"code":0,"data":{"run":"x"}})"), 200, false, "lan_authority_invalid"},
      // A key the lease names twice refuses it, though its last value would read.
      {[=] {
         // Puts a second "lease" key ahead of the real one, giving "other" and then "tok". The
         // envelope itself repeats no key and still reads; the refusal comes when its data text is
         // read as a Lease.
         std::string body = lease_answer(kRun, "tok", 60);
         return body.insert(body.find(R"("lease":)"), R"("lease":"other",)");
       },
       200, false, "lan_authority_invalid"},
      {fixed("{}"), 401, false, "lan_authority_denied"},
      {fixed("{}"), 403, false, "lan_authority_denied"},
      {fixed("{}"), 500, false, "lan_authority_unavailable"},
      {fixed("{\"code\":0,\"data\":\"" + std::string(kLanAuthorityBodyLimit, 'x') + "\"}"), 200,
       false, "lan_discovery_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within_one_second([&] {
                // Routed inside the retried function, so each attempt serves a body counted from
                // the current clock.
                cloud_.route(kRunsPath, answer(c.body(), c.status));
                return text(request_lan_lease(owner_, node(), "proj-1",
                                              c.renewal ? std::optional(previous) : std::nullopt));
              }),
              c.expected)
        << c.body().substr(0, 80) << " " << c.status;
  }
  // 125 seconds ahead is still accepted.
  EXPECT_EQ(within_one_second([&] {
              cloud_.route(kRunsPath, answer(lease_answer(kRun, "tok", 125)));
              return text(request_lan_lease(owner_, node(), "proj-1", std::nullopt));
            }),
            std::string(kRun) + " tok 125");
}

TEST_F(LanAuthorityTest, NothingIsSentForAnotherOwnerOrAnExpiredLease) {
  // A good answer is ready, so a refusal here can only come from the checks made before sending.
  cloud_.route(kRunsPath, answer(lease_answer(kRun, "tok", 60)));
  LanOwner stranger = owner_;
  // The login generation and device still match; the account alone must be enough to refuse.
  stranger.account_id = "acct-2";
  EXPECT_EQ(text(request_lan_lease(stranger, node(), "proj-1", std::nullopt)),
            "lan_account_changed");
  // A lease whose expiry equals the current second already counts as expired.
  EXPECT_EQ(text(request_lan_lease(owner_, node(), "proj-1", Lease{kRun, "tok", unix_now()})),
            "lan_lease_expired");
  EXPECT_TRUE(cloud_.requests_to(kRunsPath).empty());
}

// One node entry as the authority writes it, `change` applied to it.
bj::object node_entry(const std::function<void(bj::object&)>& change = {}) {
  // Unchanged, this entry passes discovery, so a refused row fails because of its one change.
  bj::object n{{"organizationId", "org-1"},
               {"organizationName", "Org"},
               {"nodeId", "node-7"},
               {"host", "10.0.0.7"},
               {"port", 7443},
               {"tlsServerName", "node.lan"},
               {"tlsCertDerBase64", "AAEC"}};
  if (change) change(n);
  return n;
}

TEST_F(LanAuthorityTest, TheNodeListIsTakenWholeOrNotAtAll) {
  const auto listing = [](bj::array nodes, std::string account = "acct-1") {
    return json::write(
        bj::object{{"code", 0}, {"data", {{"accountId", account}, {"nodes", std::move(nodes)}}}});
  };
  // Assigning to an existing key replaces its value, so the entry never names a key twice.
  const auto with = [](std::string key, bj::value v) {
    return node_entry([key, v](bj::object& n) { n[key] = v; });
  };
  const auto many = [](std::size_t n, char c) { return bj::value(bj::string(n, c)); };
  struct Case {
    std::string body;
    std::string expected;
  };
  // A number is the count of nodes taken; other texts are error codes. Limits are tried at the
  // edge: a node id of 128 bytes passes and one of 129 does not. An empty host reads as a record
  // and fails discovery's own check, while a missing host does not read at all, hence the
  // different code.
  const Case cases[] = {
      {listing(bj::array{}), "0"},
      {listing({node_entry(), with("nodeId", "node-8")}), "2"},
      // The same organization twice is fine; the same node twice is not.
      {listing({node_entry(), node_entry()}), "lan_discovery_invalid"},
      {listing({with("nodeId", many(128, 'n'))}), "1"},
      {listing({with("nodeId", many(129, 'n'))}), "lan_discovery_invalid"},
      {listing({with("nodeId", "-node")}), "lan_discovery_invalid"},
      {listing({with("nodeId", "node 7")}), "lan_discovery_invalid"},
      {listing({with("organizationId", "")}), "lan_discovery_invalid"},
      {listing({with("port", 0)}), "lan_discovery_invalid"},
      {listing({with("host", "")}), "lan_discovery_invalid"},
      {listing({with("host", many(254, 'h'))}), "lan_discovery_invalid"},
      {listing({with("tlsServerName", many(254, 'h'))}), "lan_discovery_invalid"},
      {listing({with("organizationName", many(257, 'o'))}), "lan_discovery_invalid"},
      {listing({with("tlsCertDerBase64", "")}), "lan_discovery_invalid"},
      {listing({with("tlsCertDerBase64", "AAE")}), "lan_discovery_invalid"},
      {listing({node_entry([](bj::object& n) { n.erase("host"); })}), "lan_authority_invalid"},
      {listing({node_entry()}, "acct-2"), "lan_account_changed"},
  };
  for (const Case& c : cases) {
    cloud_.route("/api/cloud/sandbox-nodes", answer(c.body));
    auto nodes = discover_lan_nodes(owner_);
    EXPECT_EQ(nodes ? std::to_string(nodes->size()) : nodes.error().text(), c.expected) << c.body;
  }
  // The rows differ only in the answer, so looking at the first request is enough.
  const auto sent = cloud_.requests_to("/api/cloud/sandbox-nodes");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(LanAuthorityTest, AnAnswerOfExactlyTheLimitIsRead) {
  std::string body = R"({"code":0,"data":{"accountId":"acct-1","nodes":[]}})";
  // JSON allows white space after the value, so the padding changes the length to exactly
  // 1,048,576 bytes without changing the meaning.
  body += std::string(kLanAuthorityBodyLimit - body.size(), ' ');
  cloud_.route("/api/cloud/sandbox-nodes", answer(body));
  auto nodes = discover_lan_nodes(owner_);
  ASSERT_TRUE(nodes) << nodes.error().text();
  // One more space makes 1,048,577 bytes: the text would still parse, so the refusal is due to
  // size alone.
  cloud_.route("/api/cloud/sandbox-nodes", answer(body + " "));
  EXPECT_EQ(discover_lan_nodes(owner_).error().text(), "lan_discovery_invalid");
}

}  // namespace
}  // namespace nuvra::commands::sandbox
