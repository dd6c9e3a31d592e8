// The cloud's reply envelopes and their data records read by the record rules: widths, one
// JSON type a field, duplicates, the array form and its length, unknown keys skipped.
#include "commands/cloud_account/cloud_records.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {
namespace {

struct Case {
  std::string text;
  bool reads;
};

template <class T>
void expect_reads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = from_json_text<T>(c.text);
    EXPECT_EQ(got.has_value(), c.reads) << c.text << (got ? "" : ": " + got.error().text());
    if (c.reads && got) nuvra::testing::expect_record_case<T>(c.text, "");
  }
}

TEST(CloudReplyEnvelope, CodeDataAndMessage) {
  expect_reads<VerifyKeyResponse>({
      {R"({"code":0})", true},
      {R"({"code":0,"data":null,"message":null})", true},
      {R"({"code":-2147483648})", true},
      {R"({"code":2147483647,"message":""})", true},
      {R"({"code":2147483648})", false},
      {R"({"code":0.0})", false},
      {R"({"code":"0"})", false},
      {R"({"code":0,"code":0})", false},
      {R"({"data":{"ok":true}})", false},
      {R"({"Code":0})", false},
      {R"({"code":0,"message":7})", false},
      {R"({"code":0,"extra":{"a":[1,{"b":null}]},"data":{}})", true},
      {R"({"code":0}  )"
       "\n",
       true},
      {R"({"code":0} x)", false},
      {R"([0,null,null])", true},
      {R"([0,{},"m",1])", false},
      {R"([0,{}])", false},
  });
  auto read = from_json_text<VerifyKeyResponse>(R"({"code":3,"message":"m","data":{"ok":true}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, 3);
  EXPECT_EQ(read->message, "m");
  EXPECT_EQ(read->data->ok, true);
}

TEST(CloudReplyData, FieldsTakeOneTypeAndTheirWidth) {
  expect_reads<VerifyKeyData>({
      {R"({})", true},
      {R"({"membershipRevision":"3"})", true},
      {R"({"membershipRevision":3})", false},
      {R"({"deviceLimit":-1})", true},
      {R"({"deviceLimit":5.0})", false},
      {R"({"deviceLimit":"5"})", false},
      {R"({"deviceLimit":2147483648})", false},
      {R"({"velkoraUserId":9223372036854775807,"gatewayTokenId":-1})", true},
      {R"({"velkoraUserId":9223372036854775808})", false},
      {R"({"velkoraUserId":1.0})", false},
      {R"({"hasGateway":"true"})", false},
      {R"({"hasGateway":1})", false},
      {R"({"hasGateway":null,"OK":true})", true},
      {R"({"ok":null,"ok":null})", false},
  });
  EXPECT_FALSE(from_json_text<VerifyKeyData>(R"({"OK":true})")->ok);
  expect_reads<DeviceAuthCreateData>({
      {R"({"interval":0})", true},
      {R"({"interval":4294967295})", true},
      {R"({"interval":4294967296})", false},
      {R"({"interval":-1})", false},
      {R"({"interval":5.0})", false},
      {R"({"interval":"5"})", false},
      {R"(["code",null,null,5])", true},
      {R"(["code"])", false},
      {R"({"deviceCode":"a","deviceCode":"a"})", false},
      {R"({"verificationUrl":""})", true},
  });
  expect_reads<DeviceAuthPollData>({{R"({"status":null,"exchangeCode":null})", true},
                                    {R"([null,null])", true},
                                    {R"([null])", false}});
  expect_reads<CloudDeviceStateSyncData>(
      {{R"({"ok":"true"})", false}, {R"({"ok":1})", false}, {R"({"gatewayExpiresAt":"t"})", true}});
}

TEST(CloudReplyData, InviteRecords) {
  expect_reads<InviteLinkInfo>({
      {R"({"inviteCode":"c","inviteUrl":"u","registeredCount":1,"activatedCount":0,)"
       R"("qualifiedCount":0})",
       true},
      {R"({"inviteCode":"c","inviteUrl":"u","registeredCount":1,"activatedCount":0})", false},
      {R"({"inviteCode":"c","inviteUrl":"u","registeredCount":1,"activatedCount":0,)"
       R"("qualifiedCount":0,"reward":{"inviteeCredits":"5"}})",
       true},
      {R"({"inviteCode":"c","inviteUrl":"u","registeredCount":1,"activatedCount":0,)"
       R"("qualifiedCount":0,"reward":{"inviterAfterPayment":null}})",
       false},
  });
  auto link = from_json_text<InviteLinkInfo>(
      R"({"inviteCode":"c","inviteUrl":"u","registeredCount":1,"activatedCount":2,)"
      R"("qualifiedCount":3,"reward":{"inviteeCredits":"5"}})");
  ASSERT_TRUE(link);
  EXPECT_EQ(to_json_text(*link),
            R"({"inviteCode":"c","inviteCodeDisplay":null,"inviteUrl":"u","scope":null,)"
            R"("registeredCount":1,"activatedCount":2,"qualifiedCount":3,"reward":)"
            R"({"inviteeCredits":"5","inviterCredits":null,"inviterAfterPayment":false}})");
  expect_reads<InviteValueEventResult>({{R"({"ok":true})", true}, {R"({"ok":null})", false}});
}

TEST(CloudReplyData, TheRevokeResultIsWrittenWhole) {
  auto revoked = from_json_text<CloudDeviceRevokeData>(R"({"ok":true,"deviceId":"d"})");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(to_json_text(*revoked),
            R"({"ok":true,"accountId":null,"userId":null,"deviceId":"d","deviceRevoked":null,)"
            R"("deviceAlreadyRevoked":null,"gatewayTokenRevoked":null,)"
            R"("gatewayTokenAlreadyRevoked":null,"gatewayTokenAlreadyMissing":null,)"
            R"("velkoraUserId":null,"gatewayTokenId":null})");
}

TEST(ManagedGatewayModels, TheListingAndItsModels) {
  expect_reads<ModelsResponse>({
      {R"({"data":[]})", true},
      {R"({})", false},
      {R"({"data":null})", false},
      {R"({"data":[],"data":[]})", false},
      {R"({"object":"list","data":[{"id":" a ","owned_by":null,"x":1},["b","o"],["c"]]})", true},
      {R"({"data":[{"owned_by":"o"}]})", false},
      {R"({"data":[{"id":null}]})", false},
      {R"({"data":[["a","o","x"]]})", false},
      {R"([[]])", true},
      {R"({"data":[]} [])", false},
  });
  auto listed = from_json_text<ModelsResponse>(R"({"data":[{"id":" a "},["b","o"]]})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->data[0].id, " a ");
  EXPECT_EQ(listed->data[1].owned_by, "o");
  EXPECT_EQ(to_json_text(listed->data[0]), R"({"id":" a ","owned_by":null})");
}

}  // namespace
TEST(CloudDeviceIdentity, KeysInOrderAndNoBlankHardwareId) {
  CloudDeviceIdentity identity{"NV-1", "", "2.9.30", "stable", "windows", "x86_64"};
  EXPECT_EQ(to_json_text(identity),
            R"({"deviceId":"NV-1","appVersion":"2.9.30","buildFlavor":"stable",)"
            R"("osPlatform":"windows","osArch":"x86_64"})");
  identity.hardware_id = "ab12";
  const std::string text = to_json_text(identity);
  EXPECT_EQ(text, R"({"deviceId":"NV-1","hardwareId":"ab12","appVersion":"2.9.30",)"
                  R"("buildFlavor":"stable","osPlatform":"windows","osArch":"x86_64"})");
  auto back = from_json_text<CloudDeviceIdentity>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, identity);
  EXPECT_EQ(
      from_json_text<CloudDeviceIdentity>(R"({"deviceId":"d","appVersion":"v"})").error().text(),
      "missing field `buildFlavor` at line 1 column 33");
}

namespace {
// Read from JSON text and from the parsed value: the record written back compactly, or
// "!" and the value form's error text.
template <class T>
std::string written_back(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return "not JSON";
  auto from_value = from_json_value<T>(*parsed);
  auto from_text = from_json_text<T>(text);
  if (from_value.has_value() != from_text.has_value()) return "forms disagree";
  if (!from_value) return "!" + from_value.error().text();
  const std::string written = to_json_text(*from_value);
  if (to_json_text(*from_text) != written) return "forms disagree";
  return written;
}

struct WrittenCase {
  std::string text;
  std::string want;  // the written record, or "!" and the read's error
};

template <class T>
void expect_written(const std::vector<WrittenCase>& cases) {
  for (const WrittenCase& c : cases) EXPECT_EQ(written_back<T>(c.text), c.want) << c.text;
}

TEST(CloudCreditRecords, RequiredKeysAmountsAsTextAndLeftOutOptionals) {
  const std::string bare_source =
      R"({"kind":"grant","available":null,"granted":null,"used":null,"expiresAt":null,)"
      R"("expiryState":"none"})";
  expect_written<CloudCreditBalance>({
      {R"({"state":"ok","unit":"credit","sources":[]})",
       R"({"state":"ok","unit":"credit","version":null,"wallet":null,"accountUsage":null,)"
       R"("sources":[]})"},
      {R"({"state":"ok","unit":"credit","version":"2","wallet":"1.50","walletRestricted":"0",)"
       R"("accountUsage":"3","sources":[]})",
       R"({"state":"ok","unit":"credit","version":"2","wallet":"1.50","walletRestricted":"0",)"
       R"("accountUsage":"3","sources":[]})"},
      {R"({"state":"ok","unit":"credit","wallet":"","walletRestricted":null,"sources":[]})",
       R"({"state":"ok","unit":"credit","version":null,"wallet":"","accountUsage":null,)"
       R"("sources":[]})"},
      {R"({"state":"ok","unit":"credit","version":"1","wallet":"1","accountUsage":"1"})",
       "!missing field `sources`"},
      {R"({"state":"ok","unit":"credit","wallet":1.5,"sources":[]})",
       "!invalid type: floating point `1.5`, expected a string"},
      {R"({"unit":"credit","sources":[]})", "!missing field `state`"},
      {R"({"state":null,"unit":"credit","sources":[]})", "!invalid type: null, expected a string"},
      {R"({"State":"x","state":"ok","unit":"u","extra":{"a":[1]},"sources":[{"kind":"grant",)"
       R"("expiryState":"none","Kind":7,"other":[null]}]})",
       R"({"state":"ok","unit":"u","version":null,"wallet":null,"accountUsage":null,"sources":[)" +
           bare_source + "]}"},
      {R"({"state":"ok","unit":"u","sources":[{"kind":"grant"}]})", "!missing field `expiryState`"},
  });
  // A parsed value has already dropped a repeated key; the text form refuses it.
  EXPECT_TRUE(from_json_text<CloudCreditBalance>(
                  R"({"state":"ok","unit":"credit","sources":[],"sources":[]})")
                  .error()
                  .text()
                  .starts_with("duplicate field `sources`"));
  expect_written<CloudCreditSource>({
      {R"({"kind":"grant","expiryState":"none"})", bare_source},
      {R"({"kind":"grant","scope":"media","available":"1","granted":"2","used":"1",)"
       R"("expiresAt":"2027-01-01","expiryState":"soon","modelIds":["m1",""]})",
       R"({"kind":"grant","scope":"media","available":"1","granted":"2","used":"1",)"
       R"("expiresAt":"2027-01-01","expiryState":"soon","modelIds":["m1",""]})"},
      {R"({"kind":"grant","expiryState":"none","scope":null,"modelIds":null})", bare_source},
      {R"({"kind":"grant","expiryState":"none","modelIds":[]})",
       R"({"kind":"grant","available":null,"granted":null,"used":null,"expiresAt":null,)"
       R"("expiryState":"none","modelIds":[]})"},
      {R"({"kind":"grant","expiryState":"none","modelIds":["a",3]})",
       "!invalid type: integer `3`, expected a string"},
      {R"({"kind":"grant","expiryState":"none","available":5})",
       "!invalid type: integer `5`, expected a string"},
  });
}

TEST(CloudQuotaRecords, BillingSubscriptionAllowanceAndAllocations) {
  const std::string allowance =
      R"("quota":10,"usedQuota":4,"remainingQuota":6,"usableQuota":6,"startTime":1,)"
      R"("endTime":2,"status":"active")";
  const std::string subscription =
      R"("subscriptionNo":"s1","planCode":"pro","status":"active","subscriptionAccess":"full")";
  expect_written<CloudBillingInfo>({
      {R"({"available":false})",
       R"({"available":false,"subscription":null,"creditPurchaseAvailable":null,)"
       R"("allowanceState":null,"allowance":null})"},
      {R"({})", "!missing field `available`"},
      {R"({"available":null})", "!invalid type: null, expected a boolean"},
      {R"({"available":true,"creditPurchaseAvailable":true,"allowanceState":"ready",)"
       R"("allowance":{)" +
           allowance + "}}",
       R"({"available":true,"subscription":null,"creditPurchaseAvailable":true,)"
       R"("allowanceState":"ready","allowance":{)" +
           allowance + "}}"},
      {R"({"available":true,"allowance":{)" + allowance + R"(,"allocations":[]}})",
       R"({"available":true,"subscription":null,"creditPurchaseAvailable":null,)"
       R"("allowanceState":null,"allowance":{)" +
           allowance + R"(,"allocations":[]}})"},
      {R"({"available":true,"allowance":{)" + allowance + R"(,"allocations":null}})",
       R"({"available":true,"subscription":null,"creditPurchaseAvailable":null,)"
       R"("allowanceState":null,"allowance":{)" +
           allowance + "}}"},
      {R"({"available":true,"allowance":{"quota":10.5,"usedQuota":4,"remainingQuota":6,)"
       R"("usableQuota":6,"startTime":1,"endTime":2,"status":"a"}})",
       "!invalid type: floating point `10.5`, expected u64"},
      {R"({"available":true,"allowance":{"quota":10,"usedQuota":-4,"remainingQuota":6,)"
       R"("usableQuota":6,"startTime":1,"endTime":2,"status":"a"}})",
       "!invalid value: integer `-4`, expected u64"},
      {R"({"available":true,"allowance":{)" + allowance +
           R"(,"allocations":[{"quota":5,"usedQuota":2,"remainingQuota":3,"usableQuota":3}]}})",
       "!missing field `scope`"},
      {R"({"available":true,"subscription":{)" + subscription + R"(,"cancelAtPeriodEnd":false}})",
       R"({"available":true,"subscription":{)" + subscription +
           R"(,"currentPeriodStart":null,"currentPeriodEnd":null,"paidThrough":null,)"
           R"("graceUntil":null,"cancelAtPeriodEnd":false},"creditPurchaseAvailable":null,)"
           R"("allowanceState":null,"allowance":null})"},
      {R"({"available":true,"subscription":{)" + subscription + "}}",
       "!missing field `cancelAtPeriodEnd`"},
      {R"({"available":true,"subscription":{)" + subscription + R"(,"cancelAtPeriodEnd":null}})",
       "!invalid type: null, expected a boolean"},
  });
  expect_written<CloudQuotaInfo>({
      {R"({"remainQuota":3,"usedQuota":0.25,"expiredAt":null})",
       R"({"remainQuota":3.0,"usedQuota":0.25,"expiredAt":null,"billing":null,"credits":null})"},
      {R"({"remainQuota":"3","usedQuota":0})", "!invalid type: string \"3\", expected f64"},
      {R"({"remainQuota":3,"usedQuota":0,"expiredAt":1.5})",
       "!invalid type: floating point `1.5`, expected i64"},
      {R"({"remainQuota":3,"expiredAt":9,"billing":{"available":false}})",
       "!missing field `usedQuota`"},
      {R"({"remainQuota":1,"usedQuota":2,"expiredAt":-9,"billing":{"available":false},)"
       R"("credits":{"state":"ok","unit":"u","sources":[]}})",
       R"({"remainQuota":1.0,"usedQuota":2.0,"expiredAt":-9,"billing":{"available":false,)"
       R"("subscription":null,"creditPurchaseAvailable":null,"allowanceState":null,)"
       R"("allowance":null},"credits":{"state":"ok","unit":"u","version":null,"wallet":null,)"
       R"("accountUsage":null,"sources":[]}})"},
      {R"({"remainQuota":1,"usedQuota":2,"billing":{"available":"yes"}})",
       "!invalid type: string \"yes\", expected a boolean"},
  });
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
