// A chat turn's credit receipt through head-less nuvra_desktop against a loopback cloud: the
// turn's billed requests are asked for with the device session's key, in batches, and the
// settled credits summed; a sign-in that is no device sign-in asks nothing.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "domain/connectors/records/cloud_device_session.h"
#include "signed_in_account.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "utils/cloud_deployment.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace ca = commands::cloud_account;
using namespace std::chrono_literals;

// Each test seeds an account and a run with billed provider requests, asks the desktop program for
// the turn's receipt, and checks both the answer and what reached the fake cloud. The account is
// saved before the program starts, while the run is seeded afterwards because its first step is a
// command to the running program. The ids in the seeded event payloads are the ones that come back
// in the cloud request's query, which ties the database rows to the batches.
const std::string kReceipts = "/api/cloud/credits/receipts";

using cloud_channel_test::in;

class CreditReceiptChannelTest : public testing::DesktopChannelTest {
 protected:
  CreditReceiptChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Plain http passes for this loopback origin only.
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
  }
  // A device session is saved whatever the key is, so the two tests differ in the key alone and
  // the refusal in the second one turns on it.
  void sign_in(std::string key) {
    ca::CloudAccountSettings s;
    s.verified = true;
    s.account_id = "acct_1";
    s.device_id = "NV-0000-0000-0000-0001";
    s.cloud_base_url = cloud_.origin();
    s.portal_base_url = cloud_.origin();
    s.api_key = std::move(key);
    // Fresh for a day: the session step refreshes nothing.
    s.device_session = domain::connectors::records::CloudDeviceSession{
        "nvr_device_refresh_0001", in(24h), in(720h), std::nullopt};
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  }
  // A run of thread "t1", admitted as the interface does, and its provider requests of "turn-1".
  void billed_turn(int requests) {
    // The run is admitted first because the rows inserted below carry its id, r1.
    ok("chat_admit_direct_run",
       bj::parse(R"({"input":{"thread":{"threadId":"t1","sourceSessionKey":"t1",)"
                 R"("source":"chat_v2","title":"Plan","pinned":false,"status":"active"},)"
                 R"("run":{"runId":"r1","threadId":"t1","assistantMessageId":"a-r1",)"
                 R"("source":"chat_v2","runtimeFamily":"nuvra","runtimeBackend":"local",)"
                 R"("state":"in_progress"}}})"));
    auto db = storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(db) << db.error().text();
    // Event i has sequence 100 + i and attempt id req-i, so i = 50 gives row e-req-50, sequence
    // 150 and attempt req-50.
    for (int i = 0; i < requests; ++i) {
      auto insert = db->prepare(
          "INSERT INTO chat_run_events (id, run_id, sequence, event_type, payload_json, "
          "occurred_at) VALUES (?1, 'r1', ?2, 'model.input.recorded', ?3, ?4)");
      ASSERT_TRUE(insert);
      const std::string id = "req-" + std::to_string(i);
      ASSERT_TRUE(insert->bind_text(1, "e-" + id) && insert->bind_int64(2, 100 + i) &&
                  insert->bind_text(3, R"({"stage":"provider_http","turnId":"turn-1",)"
                                       R"("creditBilled":1,"attemptId":")" +
                                           id + "\"}") &&
                  insert->bind_text(4, in(std::chrono::seconds(i))));
      ASSERT_TRUE(insert->run());
    }
  }
  testing::FakeOAuthServer cloud_;
};

// Builds n equal receipts with a comma before each but the first. The credits stay a JSON string;
// n = 0 gives an empty list.
std::string receipts(int n, std::string_view credits) {
  std::string out = R"({"receipts":[)";
  for (int i = 0; i < n; ++i) {
    out += std::string(i ? "," : "") + R"({"state":"settled","credits":")" + std::string(credits) +
           "\"}";
  }
  return out + "]}";
}

TEST_F(CreditReceiptChannelTest, ABilledTurnIsSummedFromTheCloudsReceipts) {
  const std::string key = std::string(cloud_device_api_key_prefix()) + "key_0001";
  sign_in(key);
  // Replies are scripted in batch order: 50 receipts at 0.5 make 25, and one at 0.25 brings the
  // sum to 25.25, answered with six decimals.
  cloud_.script(kReceipts, {200, "application/json", receipts(50, "0.5")});
  cloud_.script(kReceipts, {200, "application/json", receipts(1, "0.25")});
  start_desktop();
  // One request more than a batch of 50 forces a second call.
  billed_turn(51);
  const bj::value receipt =
      ok("chat_turn_credit_receipt", bj::object{{"sessionId", "t1"}, {"turnId", "turn-1"}});
  EXPECT_EQ(receipt, bj::parse(R"({"state":"settled","credits":"25.250000"})"));
  const auto asked = cloud_.requests_to(kReceipts);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].header("authorization"), "Bearer " + key);
  // The comma after req-1 proves a whole id, since req-10 would match without it.
  EXPECT_NE(asked[0].target.find("requestIds=req-0,req-1,"), std::string::npos) << asked[0].target;
  EXPECT_EQ(asked[1].target, kReceipts + "?requestIds=req-50");

  // A turn that billed nothing asks nothing.
  EXPECT_EQ(ok("chat_turn_credit_receipt", bj::object{{"sessionId", "t1"}, {"turnId", "none"}}),
            bj::parse(R"({"state":"none","credits":null})"));
  // The count covers the whole test, so two means nothing was added to the earlier batches.
  EXPECT_EQ(cloud_.requests_to(kReceipts).size(), 2u);
}

TEST_F(CreditReceiptChannelTest, AnAccountKeyThatIsNoDeviceKeyAsksNothing) {
  sign_in(std::string(cloud_api_key_prefix()) + "-account");
  start_desktop();
  billed_turn(1);
  EXPECT_EQ(
      refused("chat_turn_credit_receipt", bj::object{{"sessionId", "t1"}, {"turnId", "turn-1"}}),
      "credit_receipts_unavailable");
  EXPECT_TRUE(cloud_.requests_to(kReceipts).empty());
}

}  // namespace
}  // namespace nuvra
