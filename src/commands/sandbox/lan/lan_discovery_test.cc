// Node discovery for a saved chat project against a loopback cloud: the selector it opens, the
// one it answers again, its limits, and what the open command later takes from it; and a
// session's node requests renewing their lease with the same cloud.
#include "commands/sandbox/lan/lan_discovery.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/cloud_account/device_session_refresh.h"
#include "commands/sandbox/lan/lan_test_node.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "storage_plane/roots.h"
#include "testing/fake_oauth_server.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* kNodesPath = "/api/cloud/sandbox-nodes";

std::string shown(const Result<bj::value>& r) { return r ? json::write(*r) : r.error().text(); }

class LanDiscoveryTest : public domain::chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    // The program's start-up lets admission read the stored account.
    commands::cloud_account::install_cloud_managed_gateway_account();
    owner_ = testing::sign_in_lan_device(cloud_.origin());
    ASSERT_FALSE(owner_.owner_login_generation.empty());
    thread("chat-1", project_id_);
    list(R"([{"organizationId":"org-1","organizationName":"Org","nodeId":"node-7",)"
         R"("host":"10.0.0.7","port":7443,"tlsServerName":"node.lan","tlsCertDerBase64":"AAEC"}])");
  }
  void list(const std::string& nodes) {
    cloud_.route(kNodesPath, {200, "application/json",
                              R"({"code":0,"data":{"accountId":"acct-1","nodes":)" + nodes + "}}"});
  }
  Result<bj::value> nodes(const std::string& root) {
    return sandbox_lan_nodes(LanDiscovery{"chat-1", root});
  }
  std::string root() const { return fs::canonical(workspace_).string(); }
  nuvra::testing::FakeOAuthServer cloud_;
  LanOwner owner_;
};

TEST_F(LanDiscoveryTest, TheSelectorShowsTheNodesWithoutTheirCertificates) {
  auto first = nodes(workspace_);
  ASSERT_TRUE(first) << first.error().text();
  const bj::object& out = first->as_object();
  const std::string consent(out.at("consentId").as_string());
  EXPECT_EQ(consent.size(), 36u);
  EXPECT_EQ(json::write(out.at("nodes")),
            R"([{"id":"node-7","name":"10.0.0.7:7443","nodeId":"node-7","organizationId":"org-1",)"
            R"("organizationName":"Org"}])");
  EXPECT_EQ(out.at("projectId").as_string(), project_id_);
  EXPECT_EQ(out.at("projectRoot").as_string(), root());
  // The same project and nodes: the same selector.
  EXPECT_EQ(shown(nodes(workspace_)), json::write(*first));
  // Taken once, it is gone; the next discovery opens another.
  auto taken = take_lan_selector(consent);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->owner, owner_);
  EXPECT_EQ(taken->nodes.at(0).tls_cert_der_base64, "AAEC");
  EXPECT_FALSE(take_lan_selector(consent));
  auto again = nodes(workspace_);
  ASSERT_TRUE(again);
  EXPECT_NE(again->as_object().at("consentId").as_string(), consent);
  take_lan_selector(again->as_object().at("consentId").as_string());
}

TEST_F(LanDiscoveryTest, RefusalsBeforeAndAfterTheAuthority) {
  EXPECT_EQ(shown(nodes((fs::path(workspace_) / "elsewhere").string())), "lan_project_changed");
  EXPECT_EQ(shown(sandbox_lan_nodes(LanDiscovery{"chat-unknown", workspace_})).rfind("lan_", 0), 0u);
  EXPECT_TRUE(cloud_.requests_to(kNodesPath).empty());
  list(R"([{"organizationId":"org-1"}])");
  EXPECT_EQ(shown(nodes(workspace_)), "lan_authority_invalid");
  // Signed out: no admission, nothing asked.
  const std::size_t asked = cloud_.requests_to(kNodesPath).size();
  fs::remove(storage_plane::state_dir() / "cloud-account.json");
  EXPECT_EQ(shown(nodes(workspace_)), "lan_device_login_required");
  EXPECT_EQ(cloud_.requests_to(kNodesPath).size(), asked);
}

TEST_F(LanDiscoveryTest, OldSelectorsAndOtherOwnersArePrunedAndTheRegistryIsBounded) {
  auto snapshot = load_lan_project_snapshot("chat-1");
  ASSERT_TRUE(snapshot);
  const auto old = std::chrono::steady_clock::now() - kLanSelectorLife;
  LanProjectSnapshot other = *snapshot;
  for (std::size_t i = 0; i < kLanMaxSelectors; ++i) {
    other.project_id = "other-" + std::to_string(i);
    put_lan_selector_for_testing(
        LanSelector{"fill-" + std::to_string(i), owner_, other, {}, std::chrono::steady_clock::now()});
  }
  EXPECT_EQ(shown(nodes(workspace_)), "lan_too_many_open_selectors");
  // A selector 300 seconds old goes at the next discovery, so there is room again.
  put_lan_selector_for_testing(LanSelector{"fill-0", owner_, other, {}, old});
  auto opened = nodes(workspace_);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(take_lan_selector("fill-0"));
  // Another account's selectors go as well.
  LanOwner stranger = owner_;
  stranger.account_id = "acct-2";
  put_lan_selector_for_testing(LanSelector{"fill-1", stranger, other, {}, std::chrono::steady_clock::now()});
  ASSERT_TRUE(nodes(workspace_));
  EXPECT_FALSE(take_lan_selector("fill-1"));
  for (std::size_t i = 0; i < kLanMaxSelectors; ++i) take_lan_selector("fill-" + std::to_string(i));
  take_lan_selector(opened->as_object().at("consentId").as_string());
}

constexpr const char* kSessionRun = "0b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kSessionRunsPath = "/api/cloud/sandbox-nodes/org-1/node-7/runs";

TEST_F(LanDiscoveryTest, ANodeRequestRenewsItsLeaseOnlyWhenTooLittleIsLeft) {
  testing::TestNode node([](const bj::object&) { return R"({"status":200,"data":{"ok":1}})"; });
  LanSession session;
  auto tls = build_lan_tls_config(node.node());
  ASSERT_TRUE(tls);
  auto connection = connect_lan_addresses(node.addresses(), *tls, std::chrono::seconds(12));
  ASSERT_TRUE(connection) << connection.error().text();
  session.connection.emplace(std::move(*connection));
  session.owner = owner_;
  auto snapshot = load_lan_project_snapshot("chat-1");
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  session.snapshot = *snapshot;
  session.chat_session_id = "chat-1";
  session.node = node.node();
  auto root = domain::command_runs::open_lan_project(session.snapshot.root);
  ASSERT_TRUE(root);
  session.project_root = std::move(*root);
  const auto lease_answer = [](const std::string& run, const std::string& token) {
    return nuvra::testing::OAuthScriptedReply{
        200, "application/json",
        R"({"code":0,"data":{"run":")" + run + R"(","lease":")" + token +
            R"(","expiresAt":)" + std::to_string(testing::unix_now() + 120) + "}}"};
  };
  const auto sent_lease = [&node] {
    return std::string(node.requests().back().at("lease").as_string());
  };

  // 100 seconds left: enough for an ordinary op, too little for a launch.
  session.lease = Lease{kSessionRun, "tok-1", testing::unix_now() + 100};
  cloud_.route(kSessionRunsPath, lease_answer(kSessionRun, "tok-2"));
  ASSERT_TRUE(lan_request_with_lease(session, "desktop.frame", bj::object{}));
  EXPECT_EQ(sent_lease(), "tok-1");
  EXPECT_TRUE(cloud_.requests_to(kSessionRunsPath).empty());
  ASSERT_TRUE(lan_request_with_lease(session, "desktop.launch", bj::object{}));
  EXPECT_EQ(sent_lease(), "tok-2");
  EXPECT_EQ(session.lease.lease, "tok-2");
  EXPECT_EQ(session.lease.run, kSessionRun);
  ASSERT_EQ(cloud_.requests_to(kSessionRunsPath).size(), 1u);
  EXPECT_EQ(cloud_.requests_to(kSessionRunsPath)[0].body,
            R"({"project":")" + project_id_ + R"(","previous":"tok-1"})");

  // A renewal for another run is refused, and the session keeps its lease; nothing is sent.
  const Lease short_lease{kSessionRun, "tok-2", testing::unix_now() + 30};
  session.lease = short_lease;
  cloud_.route(kSessionRunsPath, lease_answer("1b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f", "tok-3"));
  const std::size_t sent = node.requests().size();
  auto refused = lan_request_with_lease(session, "desktop.frame", bj::object{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "lan_lease_invalid");
  EXPECT_EQ(session.lease, short_lease);
  EXPECT_EQ(node.requests().size(), sent);
}

}  // namespace
}  // namespace nuvra::commands::sandbox
