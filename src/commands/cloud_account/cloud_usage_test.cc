// The cloud usage report against a loopback cloud and a loopback gateway: which answers of the
// cloud are taken, when the gateway is asked instead, and how its answers become the report.
#include "commands/cloud_account/cloud_usage.h"

#include <gtest/gtest.h>

#include "commands/cloud_account/device_session_refresh.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/cloud_deployment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {
namespace {

using nuvra::testing::OAuthScriptedReply;
namespace bj = boost::json;

// Only this path is scripted on the cloud server; the three below belong to the gateway server, so
// counting requests by path also tells which server was asked.
constexpr std::string_view kUsagePath = "/api/cloud/usage";
constexpr std::string_view kSummaryPath = "/api/usage/summary/";
constexpr std::string_view kTokenPath = "/api/usage/token/";
constexpr std::string_view kLogPath = "/api/log/token";

// Read from text: the error text, or the record written back compactly (and read again to
// the same bytes).
template <class T>
std::string read_back(std::string_view text) {
  // Success and failure both come back as text, so one table can hold expected records and
  // expected errors side by side.
  auto read = from_json_text<T>(text);
  if (!read) return "error: " + read.error().text();
  const std::string written = to_json_text(*read);
  auto again = from_json_text<T>(written);
  // A record that does not survive its own written form gets a prefix that no expected text has,
  // so the comparison fails and shows the text.
  if (!again || to_json_text(*again) != written) return "unstable: " + written;
  return written;
}

TEST(CloudUsageRecords, DefaultsAndRequiredElements) {
  // Serves as input and as expected output, so it is spelled just as the writer spells it: 3.0 for
  // a fraction type, and null for absent optionals.
  const std::string summary =
      R"({"requestCount":1,"totalTokens":3,"promptTokens":1,"completionTokens":2,)"
      R"("usedQuota":3.0,"usedCost":null,"currency":null,"costSource":"velkora_quota"})";
  const std::string head = R"("schemaVersion":1,"source":"ledger","provider":"velkora-account",)"
                           R"("generatedAt":"2026-01-01T00:00:00+00:00")";
  struct Case {
    std::string in, out;
  };
  // Reports can be read from an object or from an array by position. The first case shows the
  // defaults: windowDays null, recordsLimited false, quota null. The second shows that `records`
  // has none. In the array forms 7, true, 1 land in windowDays, recordsLimited and schemaVersion.
  // An explicit null for recordsLimited fails, as the default covers absence only, and 4294967296
  // is one more than a 32-bit unsigned number holds.
  const Case reports[] = {
      {"{" + head + R"(,"summary":)" + summary + R"(,"records":[]})",
       R"({"windowDays":null,"recordsLimited":false,)" + head + R"(,"quota":null,"summary":)" +
           summary + R"(,"records":[]})"},
      {"{" + head + R"(,"summary":)" + summary + "}", "error: missing field `records`"},
      {R"([7,true,1,"s","p","g",null,)" + summary + ",[]]",
       R"({"windowDays":7,"recordsLimited":true,"schemaVersion":1,"source":"s","provider":"p",)"
       R"("generatedAt":"g","quota":null,"summary":)" +
           summary + R"(,"records":[]})"},
      // The quota's element must be there: here the summary stands in its place, and a quota
      // is read by its own table.
      {R"([7,true,1,"s","p","g",)" + summary + "]", "error: missing field `remainQuota`"},
      {R"([])", "error: invalid length 2, expected struct CloudUsageReport with 9 elements"},
      {"{" + head + R"(,"recordsLimited":null,"summary":)" + summary + R"(,"records":[]})",
       "error: invalid type: null, expected a boolean"},
      {"{" + head + R"(,"windowDays":4294967296,"summary":)" + summary + R"(,"records":[]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      // The quota is read whole by its own tables, its billing and credits included.
      {"{" + head + R"(,"quota":{"usedQuota":1},"summary":)" + summary + R"(,"records":[]})",
       "error: missing field `remainQuota`"},
      {"{" + head +
           R"(,"quota":{"remainQuota":1,"usedQuota":2,"billing":{"allowanceState":"x"}},)"
           R"("summary":)" +
           summary + R"(,"records":[]})",
       "error: missing field `available`"},
      {"{" + head +
           R"(,"quota":{"remainQuota":1,"usedQuota":2,"billing":{"available":true}},)"
           R"("summary":)" +
           summary + R"(,"records":[]})",
       R"({"windowDays":null,"recordsLimited":false,)" + head +
           R"(,"quota":{"remainQuota":1.0,"usedQuota":2.0,"expiredAt":null,"billing":)"
           R"({"available":true,"subscription":null,"creditPurchaseAvailable":null,)"
           R"("allowanceState":null,"allowance":null},"credits":null},"summary":)" +
           summary + R"(,"records":[]})"},
  };
  for (const Case& c : reports) {
    EXPECT_EQ(read_back<CloudUsageReport>(c.in).substr(0, c.out.size()), c.out) << c.in;
  }
  // Without usedCost and currency, and with 3 in place of 3.0, the input still comes out in the
  // full written form.
  EXPECT_EQ(read_back<CloudUsageSummary>(
                R"({"requestCount":1,"totalTokens":3,"promptTokens":1,"completionTokens":2,)"
                R"("usedQuota":3,"costSource":"velkora_quota"})"),
            summary);

  // The array form may stop after expiredAt, as [5,1.5,-3] does, with billing and credits read as
  // null. Two elements are too few, although the object form needs only remainQuota and usedQuota.
  // A negative expiredAt is kept as given.
  const Case quotas[] = {
      {R"({"remainQuota":5,"usedQuota":1.5})",
       R"({"remainQuota":5.0,"usedQuota":1.5,"expiredAt":null,"billing":null,"credits":null})"},
      {"[5,1.5,-3]",
       R"({"remainQuota":5.0,"usedQuota":1.5,"expiredAt":-3,"billing":null,"credits":null})"},
      {"[5,1.5]", "error: invalid length 2, expected struct CloudQuotaInfo with 5 elements"},
  };
  for (const Case& c : quotas) {
    EXPECT_EQ(read_back<CloudQuotaInfo>(c.in).substr(0, c.out.size()), c.out) << c.in;
  }

  // The shared beginning of each row: a negative time and null names are accepted, unlike the
  // negative token count further down.
  const std::string row = R"("id":"r","occurredAt":-5,"model":null,"tokenName":null,)";
  // Absent usedCost, currency and requestId are written as null. The two failing rows also lack
  // other members, yet the error names the bad number, since it is met first.
  const Case records[] = {
      {"{" + row +
           R"("promptTokens":1,"completionTokens":2,"totalTokens":3,"usedQuota":0.5,)"
           R"("costSource":"x"})",
       "{" + row +
           R"("promptTokens":1,"completionTokens":2,"totalTokens":3,"usedQuota":0.5,)"
           R"("usedCost":null,"currency":null,"costSource":"x","requestId":null})"},
      {"{" + row + R"("promptTokens":-1})", "error: invalid value: integer `-1`, expected u64"},
      {"{" + row + R"("promptTokens":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
  };
  for (const Case& c : records) {
    EXPECT_EQ(read_back<CloudUsageRecord>(c.in).substr(0, c.out.size()), c.out) << c.in;
  }
}

OAuthScriptedReply answer(std::string body, int status = 200) {
  return {status, "application/json", std::move(body)};
}

// Spelled in the writer's member order and number format, 5.0 and not 5, because a test compares
// the command's output with it byte for byte. The failure cases are made from it by replacing one
// piece.
const std::string kReport =
    R"({"windowDays":90,"recordsLimited":true,"schemaVersion":1,"source":"cloud-ledger",)"
    R"("provider":"velkora-account","generatedAt":"2026-01-02T03:04:05+00:00",)"
    R"("quota":{"remainQuota":5.0,"usedQuota":1.0,"expiredAt":null,"billing":null,"credits":null},)"
    R"("summary":{"requestCount":1,"totalTokens":3,"promptTokens":1,"completionTokens":2,)"
    R"("usedQuota":1.0,"usedCost":null,"currency":null,"costSource":"velkora_quota"},)"
    R"("records":[]})";

// Runs the command between two loopback servers, one as the cloud and one as the gateway. Each
// test signs in, scripts the answers by path, and then looks at the result and at what the servers
// were sent.
class CloudUsageTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Set before any command runs, so that addresses resolved from the configured origin lead to
    // the loopback server.
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    // The sync succeeds unless a test scripts it otherwise; it is needed once the gateway answers
    // 401.
    cloud_.route("/api/cloud/device/state/sync", answer(R"({"code":0,"data":{"ok":true}})"));
  }
  void sign_in(std::string gateway_token = "gw-token-1") {
    CloudAccountSettings s;
    s.verified = true;
    // Built with the real key prefix, and later looked for in the Authorization header sent to the
    // cloud.
    s.api_key = std::string(cloud_api_key_prefix()) + "-account";
    s.cloud_base_url = cloud_.origin();
    s.account_id = "acct_1";
    s.has_gateway = true;
    // Stored with "/v1", which normalising drops; the gateway's requests are therefore expected at
    // "/api/usage/..." and not below "/v1".
    s.gateway_base_url = gateway_.origin() + "/v1";
    s.gateway_token = std::move(gateway_token);
    ASSERT_TRUE(save_cloud_account_with_credentials(s));
  }
  // Goes through the command by name, so the checks cover the JSON it hands out and not only the
  // C++ result.
  nuvra::testing::CommandOutcome report() { return call("get_cloud_usage_report"); }
  bj::value report_value() {
    // A failed command is recorded here and its output shown; text that does not parse becomes a
    // null value.
    nuvra::testing::CommandOutcome out = report();
    EXPECT_TRUE(out.ok) << out.json;
    return json::parse(out.json).value_or(bj::value());
  }
  void cloud_says(std::string body, int status = 200) {
    // Scripting the same path again replaces its answer, which lets a test walk through a table
    // without a new server.
    cloud_.route(std::string(kUsagePath), answer(std::move(body), status));
  }
  nuvra::testing::FakeOAuthServer cloud_;
  nuvra::testing::FakeOAuthServer gateway_;
};

TEST_F(CloudUsageTest, NotSignedInSendsNothing) {
  // No account was saved, so the refusal comes from the stored record, before a request goes out.
  EXPECT_EQ(report().error(), "Cloud account is not connected");
  EXPECT_TRUE(cloud_.requests_to(kUsagePath).empty());
}

TEST_F(CloudUsageTest, TheCloudsReportIsTakenOnlyOfTheExpectedKind) {
  sign_in();
  cloud_says(R"({"code":0,"data":)" + kReport + "}");
  nuvra::testing::CommandOutcome out = report();
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, kReport);  // unchanged, whatever its source
  const auto sent = cloud_.requests_to(kUsagePath);
  ASSERT_EQ(sent.size(), 1u);
  // The query is part of the contract with the cloud: the desktop format and a span of 90 days.
  EXPECT_EQ(sent[0].target, "/api/cloud/usage?format=desktop&days=90");
  EXPECT_EQ(sent[0].header("authorization"),
            "Bearer " + std::string(cloud_api_key_prefix()) + "-account");

  // The first two bodies alter one member of the good report; 15 and 17 are the lengths of the
  // replaced pieces, `velkora-account` and `"schemaVersion":1`. The next two miss the older
  // summary shape, one because its total is no number, the other because it carries a version, so
  // they are read as reports and fail. A code of 0.0, 3 or none is "unavailable" rather than
  // "invalid", and a 500 is decided by status before the body is read.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"code":0,"data":)" +
           std::string(kReport).replace(kReport.find("velkora-account"), 15, "velkora") + "}",
       200, "cloud_account_usage_invalid"},
      {R"({"code":0,"data":)" +
           std::string(kReport).replace(kReport.find("\"schemaVersion\":1"), 17,
                                        "\"schemaVersion\":2") +
           "}",
       200, "cloud_account_usage_invalid"},
      // A number-less total with a version is read as a report, and fails as one.
      {R"({"code":0,"data":{"daily":[],"byModel":[],"total":{}}})", 200,
       "cloud_account_usage_invalid"},
      {R"({"code":0,"data":{"daily":[],"byModel":[],"total":0,"schemaVersion":1}})", 200,
       "cloud_account_usage_invalid"},
      {"not json", 200, "cloud_account_usage_invalid"},
      {R"({"code":0.0,"data":{}})", 200, "cloud_account_usage_unavailable"},
      {R"({"code":3,"message":"busy"})", 200, "cloud_account_usage_unavailable"},
      {R"({"message":"no code"})", 200, "cloud_account_usage_unavailable"},
      {"{}", 500, "cloud_account_usage_http_500"},
  };
  // One sign-in serves the whole table, since none of these failures ends it.
  for (const Case& c : cases) {
    cloud_says(c.body, c.status);
    EXPECT_EQ(report().error(), c.error) << c.body;
  }
  // Bad answers must not be papered over with the gateway's figures: nothing was sent there.
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_TRUE(load_cloud_account_config().verified);
}

TEST_F(CloudUsageTest, AnExpiredKeySignsTheDeviceOut) {
  // The same refusal in its two forms: a 200 whose message matches exactly, and a plain 401.
  for (const auto& [body, status] :
       {std::pair<std::string, int>{R"({"code":7,"message":"invalid or expired API key"})", 200},
        std::pair<std::string, int>{"{}", 401}}) {
    // Repeated in each pass because the pass before it wiped the stored account.
    sign_in();
    cloud_says(body, status);
    EXPECT_EQ(report().error(), "cloud_device_reauthentication_required") << body;
    const CloudAccountSettings after = load_cloud_account_config();
    // The error alone is not enough; the stored account must no longer count as signed in, and its
    // key must be gone.
    EXPECT_FALSE(after.verified);
    EXPECT_EQ(after.api_key, "");
  }
}

TEST_F(CloudUsageTest, TheGatewaySummaryMakesTheReportWhenTheCloudHasNone) {
  sign_in();
  // Three rows, each with a different source for its id: a numeric id, a request_id, and neither.
  // The second has a negative token count, to be read as 0, and the model name keeps its spaces.
  const std::string records =
      R"([{"id":7,"created_at":1700000000,"model_name":" m1 ","prompt_tokens":4,)"
      R"("completion_tokens":6,"total_tokens":10,"quota":3},)"
      R"({"request_id":"r2","total_tokens":20,"prompt_tokens":-5},{"total_tokens":30}])";
  // The older summary shape and a missing endpoint both go to the gateway.
  for (const auto& [cloud_body, cloud_status] :
       {std::pair<std::string, int>{R"({"code":0,"data":{"daily":[],"byModel":[],"total":0}})",
                                    200},
        std::pair<std::string, int>{"{}", 405}}) {
    cloud_says(cloud_body, cloud_status);
    gateway_.route(std::string(kSummaryPath),
                   answer(R"({"data":{"quota":{"totalGranted":10,"totalUsed":4,"expiresAt":9},)"
                          R"("records":)" +
                          records + "}}"));
    // The answer has no `success`, no version and no totals, so this pass covers the accepted
    // absence, the default version 1 and the summing of rows.
    const bj::value v = report_value();
    EXPECT_EQ(v.at("source"), "velkora");
    EXPECT_EQ(std::string(v.at("provider").as_string()), gateway_.origin());
    EXPECT_EQ(v.at("schemaVersion"), 1);
    // Null and not 90: the span belongs to the cloud's request, and the gateway is not asked for
    // one.
    EXPECT_TRUE(v.at("windowDays").is_null());
    EXPECT_EQ(v.at("recordsLimited"), false);
    EXPECT_TRUE(v.at("generatedAt").as_string().ends_with("+00:00"));
    // 10 granted less 4 used leaves 6. The members stand in alphabetical order here, unlike in the
    // command's own output, which follows the record's field order.
    EXPECT_EQ(json::write(v.at("quota")),
              R"({"billing":null,"credits":null,"expiredAt":9,"remainQuota":6.0,"usedQuota":4.0})");
    EXPECT_EQ(v.at("summary").at("requestCount"), 3);
    // 10 + 20 + 30. The prompt tokens below are 4 + 0 + 0, as the -5 counts as 0 and the last row
    // has none.
    EXPECT_EQ(v.at("summary").at("totalTokens"), 60);
    EXPECT_EQ(v.at("summary").at("promptTokens"), 4);
    EXPECT_EQ(v.at("summary").at("costSource"), "velkora_quota");
    const bj::array& rows = v.at("records").as_array();
    ASSERT_EQ(rows.size(), 3u);
    // The three id forms: the numeric id with a prefix, the request_id as it is, and the bare
    // prefix when the row has neither.
    EXPECT_EQ(rows[0].at("id"), "velkora-log-7");
    EXPECT_EQ(rows[0].at("model"), " m1 ");
    EXPECT_EQ(rows[1].at("id"), "r2");
    EXPECT_EQ(rows[1].at("promptTokens"), 0);
    EXPECT_EQ(rows[2].at("id"), "velkora-log");
  }
  const auto sent = gateway_.requests_to(kSummaryPath);
  // One request for each pass of the loop; a good summary is not followed by a second one.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/usage/summary/?limit=1000");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer gw-token-1");

  // Totals given: taken as they are, without summing the records.
  gateway_.route(std::string(kSummaryPath),
                 answer(R"({"success":true,"data":{"schema_version":4,"summary":{)"
                        R"("prompt_tokens":-5,"completion_tokens":2,"quota":0,"used_cost":1.5,)"
                        R"("currency":" usd ","cost_source":"settled_quota"},"records":)" +
                        records + "}}"));
  // The cloud still answers 405 from the last pass, so the gateway is asked again. Its version 4
  // is accepted, as only the cloud's own report is held to 1.
  bj::value v = report_value();
  EXPECT_EQ(v.at("schemaVersion"), 4);
  EXPECT_TRUE(v.at("quota").is_null());
  // totalTokens is 0 and not 60, which shows that the rows were not summed once totals exist.
  // requestCount still falls back to the 3 rows, -5 becomes 0, and the currency loses its spaces.
  EXPECT_EQ(json::write(v.at("summary")),
            R"({"completionTokens":2,"costSource":"settled_quota","currency":"usd",)"
            R"("promptTokens":0,"requestCount":3,"totalTokens":0,"usedCost":1.5,)"
            R"("usedQuota":0.0})");
}

TEST_F(CloudUsageTest, GatewaySummaryFailures) {
  sign_in();
  // With the cloud's endpoint absent, each case below is decided by the gateway's summary alone.
  cloud_says("{}", 404);
  // The gateway's message is used when given, a fixed text otherwise. An empty array is read by
  // position and fails for its length, and a number in quotes is not converted. The 502 fails by
  // status, so it does not go on to the token usage route as a 404 would.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"success":false})", 200, "Velkora usage summary request failed"},
      {R"({"success":false,"message":"quota frozen"})", 200, "quota frozen"},
      {R"({"success":true})", 200, "Velkora usage summary is missing data"},
      {"[]", 200,
       "Failed to parse Velkora usage summary: invalid length 0, expected struct "
       "VelkoraUsageSummaryResponse with 3 elements at line 1 column 2"},
      {R"({"data":{"records":[{"prompt_tokens":"3"}]}})", 200,
       "Failed to parse Velkora usage summary: invalid type: string \"3\", expected i64 at line "
       "1 column 40"},
      {"{}", 502, "cloud_usage_http_502"},
  };
  for (const Case& c : cases) {
    gateway_.route(std::string(kSummaryPath), answer(c.body, c.status));
    EXPECT_EQ(report().error(), c.error) << c.body;
  }
}

TEST_F(CloudUsageTest, ASecond401AfterTheSyncFails) {
  sign_in();
  cloud_says("{}", 404);
  gateway_.route(std::string(kSummaryPath), answer("{}", 401));
  EXPECT_EQ(report().error(), "cloud_usage_http_401");
  // The second request proves the retry, and the single sync proves that the second 401 did not
  // start another round.
  EXPECT_EQ(gateway_.requests_to(kSummaryPath).size(), 2u);
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/state/sync").size(), 1u);

  // A failing sync ends it: no second request.
  cloud_.route("/api/cloud/device/state/sync", answer(R"({"code":5,"message":"down"})"));
  // The sync's own error reaches the caller, not the 401 that led to it.
  EXPECT_EQ(report().error(), "Failed to sync device state: down");
  // Two requests from the first report and one from this one.
  EXPECT_EQ(gateway_.requests_to(kSummaryPath).size(), 3u);
}

TEST_F(CloudUsageTest, WithoutASummaryTheTokenUsageAndLogMakeTheReport) {
  sign_in();
  cloud_says("{}", 404);
  // This 404 is what sends the report on to the token usage and the log.
  gateway_.route(std::string(kSummaryPath), answer("{}", 404));
  // The rows carry no totals of their own: 2 + 3 and 1 + 0 make the 6 tokens expected below, and
  // the quotas 2 and 0 make 2.0.
  gateway_.route(std::string(kLogPath),
                 answer(R"({"data":{"items":[{"id":1,"prompt_tokens":2,"completion_tokens":3,)"
                        R"("quota":2},{"id":2,"prompt_tokens":1,"quota":0}]}})"));
  // Goes through the forms of `code`: "0", true and 0 pass, 1 and "ok" do not, and an absent one
  // is a parse error rather than a refusal. An unlimited quota or absent data does not stop the
  // report.
  struct Case {
    std::string token_body;
    int status;
    std::string error;  // empty: reported
  } cases[] = {
      {R"({"code":"0","data":{"totalGranted":5,"totalUsed":9}})", 200, ""},
      {R"({"code":true,"data":{"unlimitedQuota":true}})", 200, ""},
      {R"({"code":0})", 500, ""},  // any status, when the body holds
      {R"({"code":1})", 200, "Velkora usage request failed"},
      {R"({"code":"ok","message":"nope"})", 200, "nope"},
      {R"({"message":"x"})", 200,
       "Failed to parse Velkora usage: missing field `code` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    gateway_.route(std::string(kTokenPath), answer(c.token_body, c.status));
    nuvra::testing::CommandOutcome out = report();
    if (!c.error.empty()) {
      // A refused token usage answer ends the report although the log is still scripted to
      // succeed.
      EXPECT_EQ(out.error(), c.error) << c.token_body;
      continue;
    }
    ASSERT_TRUE(out.ok) << c.token_body << " " << out.json;
    const bj::value v = json::parse(out.json).value();
    // Same figures for each passing case, since the summary comes from the log and not from the
    // token usage answer.
    EXPECT_EQ(v.at("summary").at("requestCount"), 2);
    EXPECT_EQ(v.at("summary").at("totalTokens"), 6);
    EXPECT_EQ(v.at("summary").at("usedQuota"), 2.0);
    EXPECT_EQ(v.at("records").at(0).at("id"), "velkora-log-1");
  }
  // The last case of the table left a failing answer behind, so a good one is put back before the
  // log's failures are tried.
  gateway_.route(std::string(kTokenPath),
                 answer(R"({"code":0,"data":{"totalGranted":5,"totalUsed":9}})"));
  bj::value v = report_value();
  // 5 granted less 9 used would be -4.
  EXPECT_EQ(v.at("quota").at("remainQuota"), 0.0);  // never below 0

  gateway_.route(std::string(kLogPath), answer(R"({"success":false})"));
  // The token usage is good at this point, so the error can only come from the log.
  EXPECT_EQ(report().error(), "Velkora usage logs request failed");
  gateway_.route(std::string(kLogPath), answer("x"));
  // Only the beginning is fixed here; what follows is the JSON reader's own wording.
  EXPECT_TRUE(report().error().starts_with("Failed to parse Velkora usage logs: "));
}

TEST_F(CloudUsageTest, UsageAccessRefusesTheCloudsOwnGatewayAndDeviceTokens) {
  // The settings are passed in directly and not saved. One member is changed at a time, so each
  // refusal has one cause.
  CloudAccountSettings s;
  s.gateway_base_url = "https://api.velkora.ai/v1";
  s.gateway_token = " tok ";
  Result<VelkoraGatewayCredentials> access = resolve_velkora_gateway_credentials(s);
  ASSERT_TRUE(access) << access.error().text();
  // Two steps show here: "/v1" is dropped first, and what is left is then recognised as an alias
  // of the canonical origin.
  EXPECT_EQ(access->base_url, "https://gateway.velkora.ai");
  EXPECT_EQ(access->token, "tok");
  s.gateway_token = "";
  EXPECT_EQ(resolve_velkora_gateway_credentials(s).error().text(),
            "Velkora gateway token is not configured");
  // A token with the device prefix is refused although the address is a valid gateway; what
  // follows the prefix plays no part.
  s.gateway_token = std::string(domain::connectors::records::cloud_device_api_key_prefix()) + "x1";
  EXPECT_EQ(resolve_velkora_gateway_credentials(s).error().text(),
            "cloud_account_usage_unavailable");
  s.gateway_token = "tok";
  // Now the token is good and the address is the cloud's own gateway. It keeps its "/v1" and so
  // equals the address that is refused.
  s.gateway_base_url = cloud_.origin() + "/api/cloud/v1";
  ASSERT_FALSE(resolve_velkora_gateway_credentials(s));
  EXPECT_EQ(resolve_velkora_gateway_credentials(s).error().text(),
            "cloud_account_usage_unavailable");
  // A "/v1/" with its slash is no "/v1" ending: the address is kept.
  EXPECT_EQ(normalize_gateway_base_url(" https://api.velkora.ai/v1/ "),
            "https://api.velkora.ai/v1/");
  EXPECT_EQ(normalize_gateway_base_url("https://g.example//v1"), "https://g.example");
  // Extra slashes on either part must not double up in the path.
  EXPECT_EQ(velkora_usage_url("https://g.example//", "/summary/"),
            "https://g.example/api/usage/summary/");
  // The left side is JSON text, so 0 is a number and the quoted form a string. 0.0 parses as a
  // fraction and fails, unlike the integer 0.
  for (const auto& [text, ok] : {std::pair<std::string, bool>{"true", true},
                                 {"0", true},
                                 {"\"0\"", true},
                                 {"\"true\"", true},
                                 {"1", false},
                                 {"\"ok\"", false},
                                 {"null", false},
                                 {"0.0", false},
                                 {"-1", false},
                                 {"false", false},
                                 {"[]", false}}) {
    EXPECT_EQ(is_success_marker(json::parse(text).value()), ok) << text;
  }
}

// Does without the fixture above, which points the cloud's origin at its loopback server; here the
// built-in address must be seen too.
TEST(CloudDeploymentTest, EveryCallerFollowsTheConfiguredOrigins) {
  testing::ScopedEnv env;
  // Both settings are cleared first, so that a value from the surrounding environment cannot
  // decide the outcome.
  env.unset("NUVRA_CLOUD_ORIGIN");
  env.unset("NUVRA_VELKORA_ORIGIN");
  const std::string builtin(builtin_cloud_origin());
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  // No value means the variable is unset, which differs from one set to blanks; both must lead to
  // the built-in origin. The third case loses its spaces and its closing slash.
  struct Case {
    std::optional<std::string> configured;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {std::nullopt, builtin},
      {"   ", builtin},
      {" http://127.0.0.1:9911/ ", "http://127.0.0.1:9911"},
      {"https://staging.example", "https://staging.example"},
  };
  for (const Case& c : cases) {
    if (c.configured) {
      env.set("NUVRA_CLOUD_ORIGIN", *c.configured);
    } else {
      env.unset("NUVRA_CLOUD_ORIGIN");
    }
    const std::string label = c.configured.value_or("(unset)");
    // Five ways to ask for the address must agree after every change of the setting. A caller that
    // kept an earlier value would fail in the next pass.
    EXPECT_EQ(cloud_origin(), c.origin) << label;
    EXPECT_EQ(builtin_cloud_base_url(), c.origin) << label;
    EXPECT_EQ(resolve_cloud_base_url("", ""), c.origin) << label;
    EXPECT_EQ(product_cloud_gateway_base_url(), c.origin + "/api/cloud/v1") << label;
    EXPECT_EQ(runtime::nuvra_runtime::product_cloud_v1_base(), c.origin + "/api/cloud/v1") << label;
  }
  // A stored copy of the retired address counts as none.
  env.unset("NUVRA_CLOUD_ORIGIN");
  // The last case left a staging origin set, so the variable is cleared first for the built-in one
  // to be the expected answer.
  EXPECT_EQ(resolve_cloud_base_url(retired_cloud_origin(), ""), builtin);

  // Every other name of the Velkora gateway reads as its canonical origin, which follows its
  // setting.
  const std::string velkora = velkora_origin();
  // Asserted before use: with an empty list the loop would check nothing, and the index 0 below
  // would have no element.
  ASSERT_EQ(velkora_origin_aliases().size(), 4u);
  for (std::string_view alias : velkora_origin_aliases()) {
    // The "/v1" is added to show that it is dropped before the alias is compared.
    EXPECT_EQ(normalize_gateway_base_url(std::string(alias) + "/v1"), velkora) << alias;
  }
  // From here on the expected address is the new setting; `velkora` still holds the earlier
  // origin.
  env.set("NUVRA_VELKORA_ORIGIN", "http://127.0.0.1:9912");
  EXPECT_EQ(normalize_gateway_base_url(std::string(velkora_origin_aliases()[0])),
            "http://127.0.0.1:9912");
  // The built-in address counts as another name for the configured one, so accounts stored with it
  // follow the setting as well.
  EXPECT_EQ(normalize_gateway_base_url(std::string(builtin_velkora_origin())),
            "http://127.0.0.1:9912");
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
