// The cloud's reply envelopes and their data records read by the record rules: widths, one
// JSON type a field, duplicates, the array form and its length, unknown keys skipped.
#include "commands/cloud_account/cloud_records.h"
#include "commands/cloud_account/cloud_usage.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {
namespace {

// One input text and whether the record should accept it. The verdict alone is compared, so a
// refused case doesn't pin which error came back.
struct Case {
  std::string text;
  bool reads;
};

// Reads each text as T and compares success with the expected verdict. Texts that are expected to
// read and do so go on to the shared record check as well, so an accepting case is tested by more
// than this one read.
template <class T>
void expect_reads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = from_json_text<T>(c.text);
    // The error text joins the failure message only when there is an error to ask for; a read that
    // wrongly succeeded prints just the input.
    EXPECT_EQ(got.has_value(), c.reads) << c.text << (got ? "" : ": " + got.error().text());
    // Both conditions are needed: a text that read against expectation has already failed above,
    // and one that failed to read has no record to check further.
    if (c.reads && got) nuvra::testing::expect_record_case<T>(c.text, "");
  }
}

// The envelope needs `code`, a signed 32-bit integer, while `data` and `message` may be absent or
// null. Member names match by exact case, so `Code` counts as an unknown key and leaves `code`
// missing.
TEST(CloudReplyEnvelope, CodeDataAndMessage) {
  // The limits sit on either side of one step: 2147483647 reads and 2147483648 doesn't. A whole
  // number written as 0.0 is still refused, as is a number in quotes. Whitespace may follow the
  // value but other text may not. The array form must have exactly three elements, so both two and
  // four are refused even though the last two members are optional.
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
  // Here `message` comes before `data`, which shows that object members are matched by name, not
  // by position.
  auto read = from_json_text<VerifyKeyResponse>(R"({"code":3,"message":"m","data":{"ok":true}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, 3);
  EXPECT_EQ(read->message, "m");
  EXPECT_EQ(read->data->ok, true);
}

// Optional members still hold to their type when present: null or absence is accepted, but a
// number in quotes, a boolean in quotes or a fraction isn't converted.
TEST(CloudReplyData, FieldsTakeOneTypeAndTheirWidth) {
  // `deviceLimit` has 32-bit range and the two ids have 64-bit range, so 2147483648 is too large
  // for the first and 9223372036854775808 for `velkoraUserId`. Negative values read, because no
  // rule beyond the width applies. A repeated `ok` is refused even when both values are null, so
  // duplicates are judged by the key and not by whether a value was stored.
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
  // `OK` differs from `ok` by case, so it is skipped as unknown and the field stays empty. The
  // read still succeeds, which is why the field itself has to be checked.
  EXPECT_FALSE(from_json_text<VerifyKeyData>(R"({"OK":true})")->ok);
  // `interval` is unsigned and 32 bits wide: 0 and 4294967295 read, while -1 and 4294967296 don't.
  // The array form wants all four elements, with null standing in for those that have no value. An
  // empty string counts as a value and is accepted.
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
  // Reading succeeds with `gatewayExpiresAt` alone, so `ok` may be absent here, though it must be
  // a real boolean if given.
  expect_reads<CloudDeviceStateSyncData>(
      {{R"({"ok":"true"})", false}, {R"({"ok":1})", false}, {R"({"gatewayExpiresAt":"t"})", true}});
}

// The invite code, its link and the three counts are given in the accepted texts, and leaving out
// `qualifiedCount` is enough to refuse one. `reward` may be left out, and so may
// `inviterAfterPayment` inside it, but a null there is refused because absence and null are
// treated differently for that flag.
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
  // The three counts are 1, 2 and 3 so that a mix-up between them would show in the written text.
  auto link = from_json_text<InviteLinkInfo>(
      R"({"inviteCode":"c","inviteUrl":"u","registeredCount":1,"activatedCount":2,)"
      R"("qualifiedCount":3,"reward":{"inviteeCredits":"5"}})");
  ASSERT_TRUE(link);
  // Absent optional texts are written as null, but the absent `inviterAfterPayment` comes out as
  // false: it has a default instead of an empty state. The string also pins the key order.
  EXPECT_EQ(to_json_text(*link),
            R"({"inviteCode":"c","inviteCodeDisplay":null,"inviteUrl":"u","scope":null,)"
            R"("registeredCount":1,"activatedCount":2,"qualifiedCount":3,"reward":)"
            R"({"inviteeCredits":"5","inviterCredits":null,"inviterAfterPayment":false}})");
  // Here `ok` is a plain required-type boolean, so null is refused, unlike the optional `ok` of
  // the device and key records above.
  expect_reads<InviteValueEventResult>({{R"({"ok":true})", true}, {R"({"ok":null})", false}});
}

// Only two members are given, yet the output carries the full set, with null for what the reply
// left out. A reader of the written record can therefore count on the keys being there.
TEST(CloudReplyData, TheRevokeResultIsWrittenWhole) {
  auto revoked = from_json_text<CloudDeviceRevokeData>(R"({"ok":true,"deviceId":"d"})");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(to_json_text(*revoked),
            R"({"ok":true,"accountId":null,"userId":null,"deviceId":"d","deviceRevoked":null,)"
            R"("deviceAlreadyRevoked":null,"gatewayTokenRevoked":null,)"
            R"("gatewayTokenAlreadyRevoked":null,"gatewayTokenAlreadyMissing":null,)"
            R"("velkoraUserId":null,"gatewayTokenId":null})");
}

// `data` must be present and must be an array, though it may be empty. Each model needs a text
// `id`; `owned_by` may be null or absent.
TEST(ManagedGatewayModels, TheListingAndItsModels) {
  // Models may come as arrays, and there the trailing `owned_by` may be left off: `["c"]` reads,
  // while three elements are too many. This is looser than the envelopes, which refuse a short
  // array. In `[[]]` the outer array is the listing itself and the inner one is its empty `data`.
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
  // The spaces around the id survive both reading and writing, so code that compares ids must not
  // expect them trimmed.
  EXPECT_EQ(listed->data[0].id, " a ");
  EXPECT_EQ(listed->data[1].owned_by, "o");
  EXPECT_EQ(to_json_text(listed->data[0]), R"({"id":" a ","owned_by":null})");
}

}  // namespace
// The hardware id is the one member that vanishes from the output when blank; the rest are written
// in declaration order.
TEST(CloudDeviceIdentity, KeysInOrderAndNoBlankHardwareId) {
  // Members are filled by position, the second being the hardware id, left empty here. Reordering
  // the struct's fields would silently change what these values mean.
  CloudDeviceIdentity identity{"NV-1", "", "2.9.30", "stable", "windows", "x86_64"};
  EXPECT_EQ(to_json_text(identity),
            R"({"deviceId":"NV-1","appVersion":"2.9.30","buildFlavor":"stable",)"
            R"("osPlatform":"windows","osArch":"x86_64"})");
  // Once set, the hardware id appears second, between the device id and the app version, not at
  // the end.
  identity.hardware_id = "ab12";
  const std::string text = to_json_text(identity);
  EXPECT_EQ(text, R"({"deviceId":"NV-1","hardwareId":"ab12","appVersion":"2.9.30",)"
                  R"("buildFlavor":"stable","osPlatform":"windows","osArch":"x86_64"})");
  auto back = from_json_text<CloudDeviceIdentity>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, identity);
  // The missing hardware id raises no complaint; the first required member that is absent,
  // `buildFlavor`, is the one named. Column 33 is the closing brace, the point at which the reader
  // knows no more members will come.
  EXPECT_EQ(
      from_json_text<CloudDeviceIdentity>(R"({"deviceId":"d","appVersion":"v"})").error().text(),
      "missing field `buildFlavor` at line 1 column 33");
}

namespace {
// Read from JSON text and from the parsed value: the record written back compactly, or
// "!" and the value form's error text.
template <class T>
std::string written_back(const std::string& text) {
  // The two forms are run side by side and must agree on success and on the record written. The
  // fixed strings returned for a mismatch don't start with "!", so they can't pass for an expected
  // read error.
  auto parsed = json::parse(text);
  if (!parsed) return "not JSON";
  auto from_value = from_json_value<T>(*parsed);
  auto from_text = from_json_text<T>(text);
  // Only success is compared here, not the error texts: the text form adds a line and column that
  // a parsed value can't supply.
  if (from_value.has_value() != from_text.has_value()) return "forms disagree";
  // The value form's error is used, which is why the expected errors in the tables end without a
  // position.
  if (!from_value) return "!" + from_value.error().text();
  const std::string written = to_json_text(*from_value);
  // Both reads are known to have succeeded by this point, so dereferencing the text form's result
  // is valid.
  if (to_json_text(*from_text) != written) return "forms disagree";
  return written;
}

struct WrittenCase {
  std::string text;
  std::string want;  // the written record, or "!" and the read's error
};

// Compares whole strings, so a case pins key order, number formatting and which optional keys are
// left out, or the exact error wording.
template <class T>
void expect_written(const std::vector<WrittenCase>& cases) {
  for (const WrittenCase& c : cases) EXPECT_EQ(written_back<T>(c.text), c.want) << c.text;
}

// Absent optionals fall into two groups. Some are written as null, such as `wallet` and `version`;
// others are left out of the output, namely `walletRestricted`, `scope` and `modelIds`. A change
// that moves a member from one group to the other shows up here.
TEST(CloudCreditRecords, RequiredKeysAmountsAsTextAndLeftOutOptionals) {
  // What a source with only its two required members looks like when written: four nulls, and no
  // `scope` or `modelIds` key. It is shared by the cases below that should reduce to it.
  const std::string bare_source =
      R"({"kind":"grant","available":null,"granted":null,"used":null,"expiresAt":null,)"
      R"("expiryState":"none"})";
  // Amounts stay text throughout, so "1.50" keeps its final zero and a JSON number 1.5 is refused.
  // An empty `wallet` is kept as "" and isn't turned into null. `walletRestricted` given as null
  // disappears from the output just as if it had been absent. Unknown keys are skipped in the
  // nested source too, including `Kind`, which differs from `kind` only by case.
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
  // Null and empty differ for `modelIds`: null leaves the key out, while `[]` is written back as
  // `[]`. An empty string inside the list is kept. The list's elements are checked too, so the 3
  // in `["a",3]` refuses the whole source.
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

// Walks the quota records from the inside out: billing with its allowance and subscription first,
// then the quota record that holds billing and credits together.
TEST(CloudQuotaRecords, BillingSubscriptionAllowanceAndAllocations) {
  // Members without their surrounding braces, so that a case can append another member, such as
  // `allocations`, before closing the object.
  const std::string allowance =
      R"("quota":10,"usedQuota":4,"remainingQuota":6,"usableQuota":6,"startTime":1,)"
      R"("endTime":2,"status":"active")";
  // Leaves out `cancelAtPeriodEnd` on purpose: the cases add it as false, leave it missing or set
  // it to null, and only the first of these reads.
  const std::string subscription =
      R"("subscriptionNo":"s1","planCode":"pro","status":"active","subscriptionAccess":"full")";
  // Allowance amounts are unsigned 64-bit integers. The two refusals have different wording: 10.5
  // is the wrong type, whereas -4 is an integer outside the range and so an invalid value.
  // `allocations` is written only when it was given as a list, even an empty one, while the other
  // absent optionals here become null. An error in a nested record refuses the whole billing
  // record.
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
  // The two quotas are floating point, so an integer 3 is accepted and written back as 3.0, but
  // "3" in quotes isn't. `expiredAt` is a signed integer that takes null or a negative value and
  // refuses 1.5. Both quotas must be present in this record.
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

// Only the text form sees a repeated key or what follows the value.
template <class T>
std::string text_error(std::string_view text) {
  auto read = from_json_text<T>(text);
  // "reads" stands for success, so a text that was expected to fail but didn't shows up as a plain
  // mismatch.
  return read ? "reads" : read.error().text();
}

TEST(DeviceAuthExchange, EveryMemberOptionalAndEachOfItsType) {
  auto empty = from_json_text<DeviceAuthExchangeResponse>(R"({"code":0,"data":{}})");
  ASSERT_TRUE(empty);
  // An empty object gives data that is present and equal to a default-built record, which is
  // different from having no data at all.
  EXPECT_EQ(empty->data, DeviceAuthExchangeData{});
  // Every case here is a refusal. The width errors name the target type, i32 for `deviceLimit` and
  // i64 for `velkoraUserId`, and the numbers used are one past each maximum.
  expect_written<DeviceAuthExchangeData>({
      {R"({"deviceLimit":2147483648})", "!invalid value: integer `2147483648`, expected i32"},
      {R"({"deviceLimit":3.0})", "!invalid type: floating point `3.0`, expected i32"},
      {R"({"velkoraUserId":9223372036854775808})",
       "!invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"velkoraUserId":"7"})", "!invalid type: string \"7\", expected i64"},
      {R"({"ok":"true"})", "!invalid type: string \"true\", expected a boolean"},
  });
  // Combines a null member, a nested unknown value that has to be skipped whole, and the lowest
  // 64-bit integer, which must read without overflowing on its sign.
  auto read = from_json_text<DeviceAuthExchangeData>(
      R"({"ok":null,"deviceLimit":-1,"skip":{"a":[{"b":[]}]},"apiKey":"k",)"
      R"("refreshExpiresAt":"2027-01-01T00:00:00Z","velkoraUserId":-9223372036854775808})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->ok);
  EXPECT_EQ(read->device_limit, -1);
  EXPECT_EQ(read->api_key, "k");
  EXPECT_EQ(read->refresh_expires_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(read->velkora_user_id, INT64_MIN);
  // Column 22 is the closing quote of the second `apiKey`: the repeat is refused as soon as the
  // key is read, before its value is looked at.
  EXPECT_EQ(text_error<DeviceAuthExchangeData>(R"({"apiKey":"a","apiKey":"b"})"),
            "duplicate field `apiKey` at line 1 column 22");
  // The array form holds all 27 members in order.
  std::string all = "[true";
  // The text already holds `true`, so the loop adds 26 nulls to reach 27 elements. A new member in
  // the record means raising this bound and the count in the error below.
  for (int i = 1; i < 27; ++i) all += ",null";
  EXPECT_EQ(from_json_text<DeviceAuthExchangeData>(all + "]")->ok, true);
  // All members may be absent in the object form, yet a short array is still refused. Column 11 is
  // the closing bracket.
  EXPECT_EQ(text_error<DeviceAuthExchangeData>("[true,null]"),
            "invalid length 2, expected struct DeviceAuthExchangeData with 27 elements at line 1 "
            "column 11");
}

TEST(CheckoutLink, EnvelopeAndLink) {
  expect_written<CloudCheckoutLinkResponse>({
      {R"({"code":0})", R"({"code":0,"data":null,"message":null})"},
      {R"({"data":{"checkoutUrl":"https://c"}})", "!missing field `code`"},
      {R"({"code":0,"data":{}})", "!missing field `checkoutUrl`"},
      {R"({"code":0,"data":null})", R"({"code":0,"data":null,"message":null})"},
      {R"([0,["https://c"],null])",
       R"({"code":0,"data":{"checkoutUrl":"https://c"},"message":null})"},
      {R"([0])", "!invalid length 1, expected struct CloudCheckoutLinkResponse with 3 elements"},
      {R"([0,null])",
       "!invalid length 2, expected struct CloudCheckoutLinkResponse with 3 elements"},
      {R"({"message":"m","data":{"checkoutUrl":"u","x":1},"code":4})",
       R"({"code":4,"data":{"checkoutUrl":"u"},"message":"m"})"},
  });
}

// These envelopes differ in small ways: the quota reply has no `message`, the reconcile reply
// does, and the companies reply has no `code` and can't do without its `data`.
TEST(QuotaAndCompanies, EnvelopesAndTheirData) {
  // The quotas are optional in this record, unlike in the quota record tested above. `billing` is
  // kept as whatever JSON it holds, so "free" and `[1]` come back unchanged, while `credits` must
  // be a proper balance record or null.
  expect_written<QuotaResponse>({
      {R"({"code":0})", R"({"code":0,"data":null})"},
      {R"({"data":{}})", "!missing field `code`"},
      {R"({"code":0,"data":{"remainQuota":12,"usedQuota":12.5,"expiredAt":-1}})",
       R"({"code":0,"data":{"remainQuota":12.0,"usedQuota":12.5,"expiredAt":-1,"billing":null,)"
       R"("credits":null}})"},
      {R"({"code":0,"data":{"remainQuota":"12"}})", "!invalid type: string \"12\", expected f64"},
      {R"({"code":0,"data":{"expiredAt":1.5}})",
       "!invalid type: floating point `1.5`, expected i64"},
      {R"({"code":0,"data":{"expiredAt":9223372036854775808}})",
       "!invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"code":0,"data":{"billing":"free"}})",
       R"({"code":0,"data":{"remainQuota":null,"usedQuota":null,"expiredAt":null,)"
       R"("billing":"free","credits":null}})"},
      {R"({"code":0,"data":{"billing":[1],"credits":null}})",
       R"({"code":0,"data":{"remainQuota":null,"usedQuota":null,"expiredAt":null,)"
       R"("billing":[1],"credits":null}})"},
      {R"({"code":0,"data":{"credits":5}})",
       "!invalid type: integer `5`, expected struct CloudCreditBalance"},
  });
  // Although `billing` can hold JSON of differing types, an explicit null leaves it empty and
  // isn't stored as a JSON null value.
  auto billing_null = from_json_text<QuotaData>(R"({"billing":null})");
  ASSERT_TRUE(billing_null);
  EXPECT_FALSE(billing_null->billing);

  // The counts are unsigned 32-bit and all required. The array `[3,2,1]` uses three different
  // numbers to pin the element order: examined, succeeded, failed.
  expect_written<CloudQuotaReconcileResponse>({
      {R"({"code":0,"data":{"examined":4294967295,"succeeded":0,"failed":1}})",
       R"({"code":0,"data":{"examined":4294967295,"succeeded":0,"failed":1},"message":null})"},
      {R"({"code":0,"data":{"examined":-1,"succeeded":0,"failed":0}})",
       "!invalid value: integer `-1`, expected u32"},
      {R"({"code":0,"data":{"examined":4294967296,"succeeded":0,"failed":0}})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"code":0,"data":{"examined":1,"succeeded":0}})", "!missing field `failed`"},
      {R"([0,[3,2,1],"m"])",
       R"({"code":0,"data":{"examined":3,"succeeded":2,"failed":1},"message":"m"})"},
      {R"([0])", "!invalid length 1, expected struct CloudQuotaReconcileResponse with 3 elements"},
  });
  EXPECT_EQ(to_json_text(CloudQuotaReconcileInfo{3, 2, 1}),
            R"({"examined":3,"succeeded":2,"failed":1})");

  // `data` is required and null isn't a substitute for it. Given only `code`, the read skips that
  // as an unknown key and then reports `data` as missing. A company without a `role` refuses the
  // whole reply.
  expect_written<CompaniesResponse>({
      {R"({"data":{"companies":[]}})", R"({"data":{"companies":[]}})"},
      {R"({"data":{"companies":[{"organizationId":"org_1","name":"N","role":"owner","x":1}]}})",
       R"({"data":{"companies":[{"organizationId":"org_1","name":"N","role":"owner"}]}})"},
      {R"({"data":null})", "!invalid type: null, expected struct CompaniesData"},
      {R"({"code":0})", "!missing field `data`"},
      {R"({"data":{"companies":{}}})", "!invalid type: map, expected a sequence"},
      {R"({"data":{"companies":[{"organizationId":"org_1","name":"N"}]}})",
       "!missing field `role`"},
  });
}

TEST(VelkoraUsage, AnswersReadByTheRecordRules) {
  // Everything in this reply is optional, down to an empty object. `records` set to null reads and
  // stays null. Token counts in a record are signed, so -3 is kept as it is at this stage, whereas
  // the summary's `request_count` is unsigned and refuses -1.
  expect_written<VelkoraUsageSummaryResponse>({
      {"{}", R"({"success":null,"message":null,"data":null})"},
      {R"({"data":{"schema_version":4294967295,"records":null}})",
       R"({"success":null,"message":null,"data":{"schema_version":4294967295,"quota":null,)"
       R"("summary":null,"records":null}})"},
      {R"({"data":{"schema_version":4294967296}})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"data":{"summary":{"request_count":-1}}})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"data":{"records":[{"prompt_tokens":12.5}]}})",
       "!invalid type: floating point `12.5`, expected i64"},
      {R"({"data":{"records":[{"x":{"y":[1]},"prompt_tokens":-3}]}})",
       R"({"success":null,"message":null,"data":{"schema_version":null,"quota":null,)"
       R"("summary":null,"records":[{"id":null,"created_at":null,"model_name":null,)"
       R"("token_name":null,"prompt_tokens":-3,"completion_tokens":null,"total_tokens":null,)"
       R"("quota":null,"request_id":null,"used_cost":null,"currency":null,"cost_source":null}]}})"},
      {R"({"data":{"quota":{"unlimitedQuota":"yes"}}})",
       "!invalid type: string \"yes\", expected a boolean"},
  });
  EXPECT_EQ(text_error<VelkoraUsageSummaryResponse>("{} \n"), "reads");
  // Whitespace after the value is fine, but a second value isn't. Column 4 is where the second
  // object starts.
  EXPECT_EQ(text_error<VelkoraUsageSummaryResponse>("{} {}"),
            "trailing characters at line 1 column 4");

  // `code` must be present as a key, yet null satisfies it, and both "0" and 0 are accepted, with
  // the quoted form written back still quoted. The totals aren't checked against each other: 130
  // used out of 100 granted reads.
  expect_written<VelkoraTokenUsageResponse>({
      {R"({"message":"m"})", "!missing field `code`"},
      {R"({"code":null})", R"({"code":null,"data":null,"message":null})"},
      {R"({"code":"0","data":{"totalGranted":100,"totalUsed":130}})",
       R"({"code":"0","data":{"totalGranted":100.0,"totalUsed":130.0,"totalAvailable":null,)"
       R"("expiresAt":null,"unlimitedQuota":null},"message":null})"},
      {R"({"code":0,"data":{"expiresAt":1.5}})",
       "!invalid type: floating point `1.5`, expected i64"},
  });
  // The log's entries sit under `items`, which may be absent but not an object. The spaces in
  // `request_id` are kept.
  expect_written<VelkoraLogResponse>({
      {R"({"data":{}})", R"({"success":null,"message":null,"data":{"items":null}})"},
      {R"({"data":{"items":{}}})", "!invalid type: map, expected a sequence"},
      {R"({"success":false,"data":{"items":[{"id":42,"request_id":" r "}]}})",
       R"({"success":false,"message":null,"data":{"items":[{"id":42,"created_at":null,)"
       R"("model_name":null,"token_name":null,"prompt_tokens":null,"completion_tokens":null,)"
       R"("quota":null,"request_id":" r "}]}})"},
  });
}

// Checks how the upstream totals become report totals: the second argument supplies the request
// count when the totals have none, negative token counts are raised to zero, and cost is passed on
// only under one exact source name.
TEST(VelkoraUsage, SummaryTotalsBecomeTheReportsTotals) {
  VelkoraUsageSummaryTotals totals;
  totals.prompt_tokens = -3;
  totals.completion_tokens = 7;
  totals.quota = 0;
  totals.used_cost = 0.25;
  totals.currency = " usd ";
  // The capital S is the point of this case: the source doesn't match `settled_quota`, so the cost
  // of 0.25 and its currency are both withheld and the source falls back to `velkora_quota`.
  totals.cost_source = "Settled_quota";
  // With no request count of its own the report takes the 5 passed in. The missing total stays 0
  // and isn't worked out from the completion count of 7.
  EXPECT_EQ(to_json_text(velkora_summary_totals(totals, 5)),
            R"({"requestCount":5,"totalTokens":0,"promptTokens":0,"completionTokens":7,)"
            R"("usedQuota":0.0,"usedCost":null,"currency":null,"costSource":"velkora_quota"})");
  totals.cost_source = "settled_quota";
  // A count of zero is still a count, so it must win over the fallback of 5. Testing the value for
  // truth instead of presence would break this.
  totals.request_count = 0;
  // A given total is passed on as 9, although the prompt and completion figures written beside it
  // add up to 7.
  totals.total_tokens = 9;
  // With the exact source name the cost comes through, and its currency is written trimmed: " usd
  // " becomes "usd".
  EXPECT_EQ(to_json_text(velkora_summary_totals(totals, 5)),
            R"({"requestCount":0,"totalTokens":9,"promptTokens":0,"completionTokens":7,)"
            R"("usedQuota":0.0,"usedCost":0.25,"currency":"usd","costSource":"settled_quota"})");
}

// `operation` selects the kind, and the kind decides which other members are allowed. Unlike the
// reply records, this one refuses unknown keys, so `title` on a publish or a `nextUrl` placed
// outside the handoff body is an error.
TEST(ShareRequest, KindsTheirMembersAndNothingElse) {
  struct ShareCase {
    std::string text;
    std::string want;  // the kind and its members written back, or the reading's error
  } cases[] = {
      {R"({"operation":"publish","body":{"a":1}})", R"({"operation":"publish","body":{"a":1}})"},
      {R"({"body":null,"operation":"publish"})", R"({"operation":"publish","body":null})"},
      {R"({"operation":"Publish","body":{}})",
       "unknown variant `Publish`, expected one of `publish`, `revoke`, `handoff`"},
      {R"({"body":{}})", "missing field `operation`"},
      {R"({"operation":7,"body":{}})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"operation":"publish","body":{},"title":"t"})",
       "unknown field `title`, expected `body`"},
      {R"({"operation":"publish"})", "missing field `body`"},
      {R"({"operation":"revoke","shareId":"s","body":{}})",
       R"({"operation":"revoke","shareId":"s","body":{}})"},
      {R"({"operation":"revoke","shareId":"s"})", "missing field `body`"},
      {R"({"operation":"revoke","shareId":5,"body":{}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"operation":"handoff","body":{"nextUrl":"/n"}})",
       R"({"operation":"handoff","body":{"nextUrl":"/n"}})"},
      {R"({"operation":"handoff","body":{}})", "missing field `nextUrl`"},
      {R"({"operation":"handoff","body":{"nextUrl":3}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"operation":"handoff","body":{"nextUrl":"/n","to":"x"}})",
       "unknown field `to`, expected `nextUrl`"},
      {R"({"operation":"handoff","body":"/n"})",
       "invalid type: string \"/n\", expected struct ShareHandoffInput"},
      {R"({"operation":"handoff","nextUrl":"/n"})", "unknown field `nextUrl`, expected `body`"},
      {R"(["revoke","s",{}])", R"({"operation":"revoke","shareId":"s","body":{}})"},
      {R"(["handoff",["/n"]])", R"({"operation":"handoff","body":{"nextUrl":"/n"}})"},
      {R"("publish")",
       "invalid type: string \"publish\", expected internally tagged enum CloudShareRequest"},
  };
  // Cases go through the parsed value, so their errors have no position; the text form is covered
  // separately below.
  for (const ShareCase& c : cases) {
    auto parsed = json::parse(c.text);
    // Stops the test on text that isn't valid JSON, since the next line dereferences the parsed
    // value.
    ASSERT_TRUE(parsed) << c.text;
    auto read = from_json_value<CloudShareRequest>(*parsed);
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.want) << c.text;
  }
  // A repeated key has to be tested on the text form, because parsing to a value first would leave
  // only one `body` to see.
  EXPECT_TRUE(text_error<CloudShareRequest>(R"({"operation":"publish","body":{},"body":{}})")
                  .starts_with("duplicate field `body`"));
  EXPECT_EQ(to_json_text(ShareHandoffInput{"/next"}), R"({"nextUrl":"/next"})");
}

TEST(CreditRecords, ArrayFormsActivityAndReceiptsEnvelope) {
  // Seven elements read and leave the models out; six don't. The error still gives the full count
  // of 8, not the 7 that would be enough.
  expect_written<CloudCreditSource>({
      {R"(["grant",null,"1",null,null,null,"none"])",
       R"({"kind":"grant","available":"1","granted":null,"used":null,"expiresAt":null,)"
       R"("expiryState":"none"})"},
      {R"(["grant",null,"1",null,null,null,"none",["m"]])",
       R"({"kind":"grant","available":"1","granted":null,"used":null,"expiresAt":null,)"
       R"("expiryState":"none","modelIds":["m"]})"},
      {R"(["grant",null,"1",null,null,null])",
       "!invalid length 6, expected struct CloudCreditSource with 8 elements"},
      // Only the models may be left off; a shorter array stops at its first missing amount.
      {R"(["grant",null])", "!invalid length 2, expected struct CloudCreditSource with 8 elements"},
      {R"({"kind":"grant","expiryState":null})", "!invalid type: null, expected a string"},
  });
  // Unlike a source, a balance can't drop its last element: that is `sources`, which is required,
  // so an array of six is refused.
  expect_written<CloudCreditBalance>({
      {R"(["ok","u",null,null,null,null])",
       "!invalid length 6, expected struct CloudCreditBalance with 7 elements"},
      {R"({"state":"ok","sources":[]})", "!missing field `unit`"},
  });
  // This envelope has just `code` and `data`, so its array form takes two elements, and the error
  // names it `Response` without the type it holds. In an activity record `amount`, `version` and
  // `reference` are written as null when absent.
  expect_written<Response<CloudCreditActivity>>({
      {R"({"code":0,"data":{"records":[],"usageAvailable":true,"scope":"account"}})",
       R"({"code":0,"data":{"records":[],"usageAvailable":true,"scope":"account"}})"},
      {R"({"code":0,"data":{"records":[],"usageAvailable":"true","scope":"a"}})",
       "!invalid type: string \"true\", expected a boolean"},
      {R"({"code":0,"data":{"records":[],"usageAvailable":false}})", "!missing field `scope`"},
      {R"({"code":0,"data":{"records":[{"id":"1","kind":"k","source":"s","direction":"in",)"
       R"("occurredAt":"t","status":"done","more":{"a":{}}}],"usageAvailable":false,"scope":"a"}})",
       R"({"code":0,"data":{"records":[{"id":"1","kind":"k","source":"s","amount":null,)"
       R"("version":null,"direction":"in","occurredAt":"t","status":"done","reference":null}],)"
       R"("usageAvailable":false,"scope":"a"}})"},
      {R"({"code":0,"data":null})", R"({"code":0,"data":null})"},
      {R"([0])", "!invalid length 1, expected struct Response with 2 elements"},
  });
}

// Covers the campaign summary with its three nested records. They are kept as separate strings so
// that a case can drop, replace or damage one and keep the rest valid.
TEST(CampaignRecords, CountsNestedRecordsAndTheWrittenSummary) {
  const std::string web = R"("web":{"limit":4,"delivered":1,"reserved":1,"remaining":2})";
  const std::string referral =
      R"("referral":{"grantedCount":1,"pendingCount":0,"imageEquivalentEach":5})";
  const std::string wallet = R"("wallet":{"state":"ok","credits":"3"})";
  // Builds the summary around two spliced pieces of raw JSON. `award` goes in unquoted, so a case
  // can pass a number, a fraction or a quoted string; `rest` must not start with a comma, since
  // one is already written before it.
  const auto summary = [&](const std::string& award, const std::string& rest) {
    return R"({"schemaVersion":1,"campaignId":"c","policyVersion":"p","claimStatus":"claimed",)"
           R"("awardedImageEquivalent":)" +
           award + R"(,"totalAwardCap":10,)" + rest + "}";
  };
  const std::string tail = R"("canGenerateWeb":true,"modelOfferId":"m","downloadUrl":"d")";
  const std::string all = web + "," + referral + "," + wallet + "," + tail;
  // The award is unsigned 32-bit: 4294967295 reads, -1 and 4294967296 are invalid values, and 1e30
  // is the wrong type because it is written as floating point. `[4,1,1,2]` fills the web usage in
  // the order limit, delivered, reserved, remaining, and is written back as the object in `web`.
  // Unknown nested data is skipped whole, so the last case fails on the missing `downloadUrl` and
  // not on `x`.
  expect_written<CloudCampaignSummary>({
      {summary("4294967295", all),
       R"({"schemaVersion":1,"campaignId":"c","policyVersion":"p","claimStatus":"claimed",)"
       R"("awardedImageEquivalent":4294967295,"totalAwardCap":10,)" +
           web + "," + referral + "," + wallet +
           R"(,"canGenerateWeb":true,"reasonCode":null,"modelOfferId":"m","inviteUrl":null,)"
           R"("downloadUrl":"d"})"},
      {summary("-1", all), "!invalid value: integer `-1`, expected u32"},
      {summary("4294967296", all), "!invalid value: integer `4294967296`, expected u32"},
      {summary("3.0", all), "!invalid type: floating point `3.0`, expected u32"},
      {summary("\"3\"", all), "!invalid type: string \"3\", expected u32"},
      {summary("1e30", all), "!invalid type: floating point `1e30`, expected u32"},
      {summary("0", web + "," + referral + "," + tail), "!missing field `wallet`"},
      {summary("0", R"("web":[4,1,1,2],)" + referral + "," + wallet + "," + tail),
       R"({"schemaVersion":1,"campaignId":"c","policyVersion":"p","claimStatus":"claimed",)"
       R"("awardedImageEquivalent":0,"totalAwardCap":10,)" +
           web + "," + referral + "," + wallet +
           R"(,"canGenerateWeb":true,"reasonCode":null,"modelOfferId":"m","inviteUrl":null,)"
           R"("downloadUrl":"d"})"},
      {summary("0", R"("web":[4,1,1],)" + referral + "," + wallet + "," + tail),
       "!invalid length 3, expected struct CampaignWebUsage with 4 elements"},
      {summary("0", R"("web":{"limit":4,"delivered":1,"reserved":1},)" + referral + "," + wallet +
                        "," + tail),
       "!missing field `remaining`"},
      {summary("0", web + R"(,"referral":null,)" + wallet + "," + tail),
       "!invalid type: null, expected struct CampaignReferral"},
      {summary("0", web + "," + referral + "," + wallet +
                        R"(,"canGenerateWeb":1,"modelOfferId":"m","downloadUrl":"d")"),
       "!invalid type: integer `1`, expected a boolean"},
      {summary("0", web + "," + referral + "," + wallet +
                        R"(,"canGenerateWeb":true,"modelOfferId":"m","x":{"y":{"z":[[{}]]}})"),
       "!missing field `downloadUrl`"},
  });
  // The summary is strict about its own members, but the envelope around it may still carry null,
  // which gives a successful read with no summary.
  auto envelope = from_json_text<Response<CloudCampaignSummary>>(R"({"code":0,"data":null})");
  ASSERT_TRUE(envelope);
  EXPECT_FALSE(envelope->data);
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
