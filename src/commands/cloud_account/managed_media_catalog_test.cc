// The managed media catalogue against a loopback gateway and cloud: addresses, status codes,
// reply forms, normalisation, the one refresh after a 401 and the quota diagnosis.
#include "commands/cloud_account/managed_media_catalog.h"

#include <gtest/gtest.h>

#include "commands/cloud_account/cloud_account.h"
#include "commands/config/managed_catalog_cache.h"
#include "platform/override.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {
namespace {

using testing::FakeModelReply;

// Checks the catalogue functions directly and through two fake servers, one playing the gateway
// and one the cloud. The fixture's sign_in saves an account pointing at both, and its override
// swaps the real refresh for a counter. Replies are pushed before the call that consumes them; the
// recorded requests and the refresh count then show which path the fetch took. kEnvelope is the
// shared answer: an audio offer with a route hint, an image offer without a picture limit and one
// with the limit 0, carrying source and provider names that normalisation must overwrite.
constexpr std::string_view kEnvelope =
    R"({"mediaSourceKind":"x","sourceId":"y","updatedAt":"2026-01-01T00:00:00+00:00",)"
    R"("capabilities":[{"capabilityId":"audio.synthesize","profiles":[{"profileId":"audio_speech",)"
    R"("title":"Audio Speech","offers":[{"offerId":"a","mediaSourceKind":"x","sourceId":"y",)"
    R"("capabilityId":"audio.synthesize","profileId":"audio_speech","providerId":"p",)"
    R"("modelId":"voice","label":"Voice","subtitle":null,"qualityTier":null,"latencyClass":null,)"
    R"("pricing":{"pricingModel":"credits","currency":"CREDIT","amount":null,"priceVersion":null,)"
    R"("creditPolicyVersion":null,"quotaAmount":null,"unitLabel":"clip","billingNotes":null},)"
    R"("supports":{"referenceImage":false},"defaults":null,)"
    R"("availability":{"status":"available","disabledReason":null,"quotaScope":null},)"
    R"("routeHint":{"routeId":"r","bindingId":"b","executionTargetId":"e"}}]}]},)"
    R"({"capabilityId":"image.generate","profiles":[{"profileId":"image_to_image",)"
    R"("title":"Image to Image","offers":[{"offerId":"i1","mediaSourceKind":"x","sourceId":"y",)"
    R"("capabilityId":"image.generate","profileId":"image_to_image","providerId":"p",)"
    R"("modelId":"img","label":"Img","pricing":{"pricingModel":"credits","currency":"CREDIT",)"
    R"("unitLabel":"image"},"supports":{"firstFrame":true},)"
    R"("availability":{"status":"available"}},{"offerId":"i2","mediaSourceKind":"x",)"
    R"("sourceId":"y","capabilityId":"image.generate","profileId":"image_to_image",)"
    R"("providerId":"p","modelId":"img0","label":"Img0","pricing":{"pricingModel":"credits",)"
    R"("currency":"CREDIT","unitLabel":"image"},"supports":{"firstFrame":true,)"
    R"("maxReferenceImages":0},"availability":{"status":"available"}}]}]}]})";

// Reports success without touching the saved account, so the fetch reads the same credentials
// after the refresh as before it. A test can thus tell a refresh that took place from one that
// helped.
class CountingRefresher : public ManagedCredentialRefresher {
 public:
  Status refresh() const override {
    ++calls;
    return ok();
  }
  // Mutable because refresh() is const and the override holds the refresher as a const object.
  mutable int calls = 0;
};

class ManagedMediaCatalogTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The cache outlives a single test, so without the reset a catalogue kept by one test could
    // answer another and no request would reach the fake gateway.
    config::reset_managed_catalog_cache_for_testing();
  }
  // Saves a verified account with an API key. With gateway false it has no gateway address or
  // token, which sends the fetch down its refresh and diagnosis path.
  void sign_in(bool gateway = true) {
    CloudAccountSettings s;
    s.verified = true;
    s.api_key = std::string(cloud_api_key_prefix()) + "-account";
    // Cuts the last three characters off the fake server's address so that the quota request
    // arrives at exactly "/api/cloud/quota", as a later test checks.
    s.cloud_base_url = cloud_.base_url().substr(0, cloud_.base_url().size() - 3);
    s.account_id = "acct_1";
    s.has_gateway = gateway;
    if (gateway) {
      // The blanks and doubled slash are deliberate: requests must still arrive at
      // "/v1/media/capability-catalog" with "Bearer gw-token", which shows that both texts are
      // trimmed on the way.
      s.gateway_base_url = "  " + gateway_.base_url() + "//";
      s.gateway_token = " gw-token ";
    }
    ASSERT_TRUE(save_cloud_account_with_credentials(s));
  }
  testing::FakeModelServer gateway_, cloud_;
  // Must stand before use_refresher_: members are built in order and destroyed in reverse, so the
  // refresher exists for the whole life of the override that refers to it.
  CountingRefresher refresher_;
  platform::ScopedOverride<const ManagedCredentialRefresher> use_refresher_{refresher_};
};

TEST_F(ManagedMediaCatalogTest, CatalogueAddresses) {
  const std::string want = "https://g.example/v1/media/capability-catalog";
  // Blanks, slashes and an existing "/v1" in one address: the result has to equal that of the
  // plain host below, with "/v1" appearing once.
  EXPECT_EQ(managed_media_catalog_url("  https://g.example/v1// "), want);
  EXPECT_EQ(managed_media_catalog_url("https://g.example"), want);
  EXPECT_EQ(managed_media_catalog_url("https://g.example/api"),
            "https://g.example/api/v1/media/capability-catalog");
  // Only a "/v1" ending is recognised. "/v2" is treated like the "/api" path above and gets the
  // full suffix.
  EXPECT_EQ(managed_media_catalog_url("https://g.example/v2"),
            "https://g.example/v2/v1/media/capability-catalog");
}

TEST_F(ManagedMediaCatalogTest, StatusCodes) {
  // 408, 504 and 524 share the timeout code. 500 and 404 have no case of their own and stand for
  // the default branch.
  const std::pair<long, std::string_view> cases[] = {
      {401, "managed_media_catalog_auth_required"},
      {402, "managed_media_insufficient_balance"},
      {403, "managed_media_catalog_access_denied"},
      {408, "managed_media_catalog_timeout"},
      {504, "managed_media_catalog_timeout"},
      {524, "managed_media_catalog_timeout"},
      {429, "managed_media_catalog_rate_limited"},
      {500, "managed_media_catalog_service_unavailable"},
      {404, "managed_media_catalog_service_unavailable"}};
  for (const auto& [status, code] : cases) {
    EXPECT_EQ(managed_media_catalog_error_code(status), code) << status;
  }
}

TEST_F(ManagedMediaCatalogTest, ReplyFormsAndNormalisation) {
  // Each body fails as a bare envelope first, so the expected texts come from the wrapped reading.
  // The rows separate a reply that reads but brings no data from one whose "success" is missing,
  // null, of the wrong type or given twice.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"success":false,"message":"quota exceeded"})", "quota exceeded"},
      {R"({"success":false,"message":null})", "managed media catalog 返回失败"},
      {R"({"success":true})", "managed media catalog 响应缺少 data"},
      {R"({})", "解析 managed media catalog 失败: missing field `success`"},
      {R"({"data":null})", "解析 managed media catalog 失败: missing field `success`"},
      {R"({"success":null,"message":"m","data":null})",
       "解析 managed media catalog 失败: invalid type: null, expected a boolean"},
      {R"({"success":true,"message":"m","data":null})", "managed media catalog 响应缺少 data"},
      {R"({"success":"no"})",
       "解析 managed media catalog 失败: invalid type: string \"no\", expected a boolean"},
      {R"({"success":false,"success":false})",
       "解析 managed media catalog 失败: duplicate field `success`"},
  };
  for (const auto& [body, error] : refusals) {
    auto parsed = parse_managed_media_catalog(body);
    ASSERT_FALSE(parsed) << body;
    // Only the beginning is compared, so that anything the JSON reader adds after its message does
    // not matter.
    EXPECT_EQ(parsed.error().text().substr(0, error.size()), error) << body;
  }
  auto bare = parse_managed_media_catalog(kEnvelope);
  ASSERT_TRUE(bare) << bare.error().text();
  // The unknown key "extra" must be ignored, and the wrapper must leave no trace: both forms are
  // written out again below and compared as text.
  auto wrapped = parse_managed_media_catalog(R"({"success":true,"message":"ok","extra":1,"data":)" +
                                             std::string(kEnvelope) + "}");
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_EQ(to_json_text(*bare), to_json_text(*wrapped));
  // A wrapper that does not say whether it succeeded is not the gateway's answer.
  EXPECT_FALSE(parse_managed_media_catalog(R"({"data":)" + std::string(kEnvelope) + "}"));
  EXPECT_EQ(bare->media_source_kind, "nuvra_managed_gateway");
  EXPECT_EQ(bare->source_id, config::kManagedGatewayDomain);
  EXPECT_EQ(bare->gateway_provider_id, "velkora");
  // kEnvelope has no "modelDefaults" key, so a missing one has to read as empty and not as an
  // error.
  EXPECT_TRUE(bare->model_defaults.empty());
  const auto& audio = bare->capabilities[0].profiles[0].offers[0];
  EXPECT_EQ(audio.provider_id, "velkora");
  EXPECT_EQ(audio.route_hint, std::nullopt);  // kept offer, route hint dropped
  const auto& image = bare->capabilities[1].profiles[0].offers;
  // Both image offers set firstFrame. The first names no limit and gets 1; the second says 0,
  // which is a value and must survive.
  EXPECT_EQ(image[0].supports.max_reference_images, 1u);
  EXPECT_EQ(image[1].supports.max_reference_images, 0u);
  ASSERT_TRUE(image[0].route_hint);
  EXPECT_EQ(image[0].route_hint->route_id, "global.gateway.image.generate");
  EXPECT_EQ(image[0].route_hint->execution_target_id, "gateway.image.default");
  EXPECT_EQ(image[0].source_id, config::kManagedGatewayDomain);
}

// One offer under "image.generate", with the given pricing, supports and tail of the offer.
std::string one_offer_catalog(std::string_view defaults, std::string_view pricing,
                              std::string_view supports, std::string_view tail) {
  // The pieces are joined as plain text: defaults follows the opening brace directly and must be
  // empty or end with its own comma, while tail comes after the supports object and would have to
  // begin with one.
  return std::string(R"({)") + std::string(defaults) +
         R"("mediaSourceKind":"x","sourceId":"y","updatedAt":"t","capabilities":[)"
         R"({"capabilityId":"image.generate","profiles":[{"profileId":"p","title":"P","offers":[)"
         R"({"offerId":"o","mediaSourceKind":"x","sourceId":"y","capabilityId":"image.generate",)"
         R"("profileId":"p","providerId":"q","modelId":"m","label":"L","pricing":)" +
         std::string(pricing) + R"(,"supports":)" + std::string(supports) + std::string(tail) +
         "}]}]}]}";
}

TEST_F(ManagedMediaCatalogTest, OfferShapesReadAndWriteByTheCatalogueRecords) {
  // The smallest pricing used here that still reads: the remaining keys are optional and come back
  // as null in bare_pricing.
  const std::string pricing = R"({"pricingModel":"credits","currency":"CREDIT"})";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: reads
    std::string offer;  // the offer's written tail from "pricing" on, when it reads
  };
  // Of the two closing braces the first ends the hint and the second the offer, because the
  // expected text runs to the offer's end.
  const std::string hint =
      R"("routeHint":{"routeId":"global.gateway.image.generate",)"
      R"("bindingId":"gateway.image.generate","executionTargetId":"gateway.image.default"}})";
  // What an empty supports object is written as: absent flags become null, not false, and with no
  // picture flag set the limit stays null too.
  const std::string bare_supports =
      R"("supports":{"referenceImage":null,"referenceVideo":null,"firstFrame":null,)"
      R"("lastFrame":null,"styleReference":null,"characterReference":null,"audioOutput":null,)"
      R"("voiceSelection":null,"maxReferenceImages":null,"maxDurationSeconds":null,)"
      R"("minDurationSeconds":null,"supportedAspectRatios":null,"supportedResolutions":null,)"
      R"("nativeVideoControls":null},)";
  const std::string bare_pricing =
      R"("pricing":{"pricingModel":"credits","currency":"CREDIT","amount":null,)"
      R"("priceVersion":null,"creditPolicyVersion":null,"quotaAmount":null,"unitLabel":null,)"
      R"("billingNotes":null},)";
  // The rows that read show how values are written back: an amount of 12 becomes 12.0, a quota of
  // -5 stays a whole number, and lastFrame true without a limit brings maxReferenceImages 1. The
  // other rows must be refused, such as a quota of 2.5 where an integer is expected.
  const std::vector<Case> cases = {
      {"no availability, unit or audio", one_offer_catalog("", pricing, "{}", ""), "",
       bare_pricing + bare_supports + R"("defaults":null,"availability":null,)" + hint},
      {"a negative quota and an amount of 12",
       one_offer_catalog("", R"({"pricingModel":"c","currency":"C","amount":12,"quotaAmount":-5})",
                         "{}", ""),
       "",
       R"("pricing":{"pricingModel":"c","currency":"C","amount":12.0,"priceVersion":null,)"
       R"("creditPolicyVersion":null,"quotaAmount":-5,"unitLabel":null,"billingNotes":null},)" +
           bare_supports + R"("defaults":null,"availability":null,)" + hint},
      {"a flag set false asks for no picture limit",
       one_offer_catalog("", pricing, R"({"referenceImage":false,"lastFrame":true})", ""), "",
       bare_pricing +
           R"("supports":{"referenceImage":false,"referenceVideo":null,"firstFrame":null,)"
           R"("lastFrame":true,"styleReference":null,"characterReference":null,)"
           R"("audioOutput":null,"voiceSelection":null,"maxReferenceImages":1,)"
           R"("maxDurationSeconds":null,"minDurationSeconds":null,"supportedAspectRatios":null,)"
           R"("supportedResolutions":null,"nativeVideoControls":null},)"
           R"("defaults":null,"availability":null,)" +
           hint},
      {"a fractional quota",
       one_offer_catalog("", R"({"pricingModel":"c","currency":"C","quotaAmount":2.5})", "{}", ""),
       "invalid type: floating point `2.5`, expected i64", ""},
      {"a model default that is not text",
       one_offer_catalog(R"("modelDefaults":{"image.generate":1},)", pricing, "{}", ""),
       "invalid type: integer `1`, expected a string", ""},
      {"model defaults as null", one_offer_catalog(R"("modelDefaults":null,)", pricing, "{}", ""),
       "invalid type: null", ""},
      {"controls as one text",
       one_offer_catalog("", pricing, R"({"nativeVideoControls":"camera"})", ""),
       "invalid type: string \"camera\", expected a sequence", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_managed_media_catalog(c.body);
    if (!c.error.empty()) {
      EXPECT_FALSE(parsed) << c.name;
      // The body is read once more as a bare envelope because parse_managed_media_catalog reports
      // the error of the wrapped form, tried last, which would hide the offer's own fault.
      auto envelope = from_json_text<MediaCapabilityProjectionEnvelope>(c.body);
      ASSERT_FALSE(envelope) << c.name;
      EXPECT_NE(envelope.error().text().find(c.error), std::string::npos)
          << c.name << ": " << envelope.error().text();
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text();
    const std::string written = to_json_text(parsed->capabilities[0].profiles[0].offers[0]);
    // The comparison starts at "pricing"; the identity fields written before it are the same for
    // every row and are left out of the expected text.
    const std::size_t from = written.find(R"("pricing")");
    ASSERT_NE(from, std::string::npos) << written;
    EXPECT_EQ(written.substr(from), c.offer.substr(0, c.offer.size() - 1) + "}") << c.name;
    // The written catalogue reads back to the same bytes.
    auto again = parse_managed_media_catalog(to_json_text(*parsed));
    // This also shows that normalising twice changes nothing: a limit filled in as 1 is present
    // the second time, and the route hint is replaced by an equal one.
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    EXPECT_EQ(to_json_text(*again), to_json_text(*parsed)) << c.name;
  }
}

TEST_F(ManagedMediaCatalogTest, FetchSendsTheGatewayTokenAndRefreshesOnceAfter401) {
  sign_in();
  // The first reply is refused and the second accepted, so the fetch succeeds only if it refreshes
  // and asks again.
  gateway_.push(testing::json_model_reply(401, "{}"));
  gateway_.push(testing::json_model_reply(200, std::string(kEnvelope)));
  auto fetched = fetch_managed_media_catalog();
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_TRUE(*fetched);
  EXPECT_EQ(refresher_.calls, 1);
  ASSERT_EQ(gateway_.requests().size(), 2u);
  EXPECT_EQ(gateway_.requests()[0].target, "/v1/media/capability-catalog");
  EXPECT_EQ(gateway_.requests()[0].header("authorization"), "Bearer gw-token");

  // The account still has its credentials, so the fetch starts with a request and not with a
  // refresh. One more refresh brings the count to 2, and the second 401 becomes the error.
  gateway_.push(testing::json_model_reply(401, "{}"));
  gateway_.push(testing::json_model_reply(401, "{}"));
  EXPECT_EQ(fetch_managed_media_catalog().error().text(), "managed_media_catalog_auth_required");
  EXPECT_EQ(refresher_.calls, 2);
  EXPECT_EQ(gateway_.requests().size(), 4u);  // never a third attempt

  // A 524 must be reported from a single request. The refresh count checked at the end stays at 2,
  // which shows that neither this failure nor the next one caused a refresh.
  gateway_.push(testing::json_model_reply(524, "{}"));
  EXPECT_EQ(fetch_managed_media_catalog().error().text(), "managed_media_catalog_timeout");
  // Status 200 with a body that lacks data: the parser's own message is replaced by the invalid
  // response code.
  gateway_.push(testing::json_model_reply(200, R"({"success":true})"));
  EXPECT_EQ(fetch_managed_media_catalog().error().text(), "managed_media_catalog_invalid_response");
  EXPECT_EQ(refresher_.calls, 2);
}

TEST_F(ManagedMediaCatalogTest, NoAccountIsNotConfiguredAndNoGatewayIsDiagnosed) {
  // Nothing is saved yet, so the account is not verified and the fetch returns an empty result
  // before it refreshes or asks for the quota.
  auto none = fetch_managed_media_catalog();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(cloud_.requests().empty());

  // The account is verified and has a key but no gateway. The counting refresher changes nothing,
  // so the credentials are still missing afterwards and the quota is asked for.
  sign_in(false);
  // Remaining quota 0, state "ready" and usable quota 0 together mean an exhausted balance; each
  // of the three is needed for this result.
  cloud_.push(testing::json_model_reply(
      200, R"({"code":0,"data":{"remainQuota":0,"billing":{"available":true,"subscription":null,)"
           R"("creditPurchaseAvailable":true,"allowanceState":"ready","allowance":{"quota":10,)"
           R"("usedQuota":10,"remainingQuota":0,"usableQuota":0,"startTime":1,"endTime":2,)"
           R"("status":"active","allocations":null}}}})"));
  EXPECT_EQ(fetch_managed_media_catalog().error().text(), "managed_media_insufficient_balance");
  EXPECT_EQ(refresher_.calls, 1);
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].target, "/api/cloud/quota");
  // Without credentials no catalogue request may be sent, even after the refresh reported success.
  EXPECT_TRUE(gateway_.requests().empty());

  // When the quota request itself fails there is nothing to judge by, so the general code is
  // expected and not the cloud's HTTP status.
  cloud_.push(testing::json_model_reply(500, "{}"));
  EXPECT_EQ(fetch_managed_media_catalog().error().text(), "managed_media_gateway_unavailable");
}

TEST_F(ManagedMediaCatalogTest, QuotaDiagnosis) {
  // Billing is passed as raw JSON text, so each case also runs through normalize_cloud_billing and
  // not just the final comparison.
  auto quota = [](double remain, std::string billing) {
    QuotaData q;
    q.remain_quota = remain;
    q.billing = RawJson{billing};
    return std::optional<QuotaData>(q);
  };
  const std::string ready_empty =
      R"({"available":true,"subscription":null,"creditPurchaseAvailable":false,)"
      R"("allowanceState":"ready","allowance":{"quota":10,"usedQuota":10,"remainingQuota":0,)"
      R"("usableQuota":0,"startTime":1,"endTime":2,"status":"a","allocations":null}})";
  EXPECT_EQ(managed_media_unavailable_code(quota(0, ready_empty)),
            "managed_media_insufficient_balance");
  // The same billing as above, but a remaining quota of 5 settles the matter before billing is
  // looked at.
  EXPECT_EQ(managed_media_unavailable_code(quota(5, ready_empty)),
            "managed_media_gateway_unavailable");
  // A negative remainder counts as empty just like 0, and the state "none" needs no allowance,
  // which is null here.
  EXPECT_EQ(managed_media_unavailable_code(quota(
                -1, R"({"available":true,"subscription":null,"creditPurchaseAvailable":false,)"
                    R"("allowanceState":"none","allowance":null})")),
            "managed_media_insufficient_balance");
  // An older billing form (available, no subscription key) says nothing.
  EXPECT_EQ(
      managed_media_unavailable_code(quota(0, R"({"available":true,"allowanceState":"none"})")),
      "managed_media_gateway_unavailable");
  EXPECT_EQ(managed_media_unavailable_code(std::nullopt), "managed_media_gateway_unavailable");
}

TEST_F(ManagedMediaCatalogTest, TheSettingsCacheReadsThroughTheInstalledSource) {
  // The installation rests on function-local statics, so it lasts beyond this test until the
  // process ends.
  install_managed_media_catalog_source();
  sign_in();
  // Only one reply is pushed, since the first read is the only one expected to reach the gateway.
  gateway_.push(testing::json_model_reply(200, std::string(kEnvelope)));
  auto cached = config::managed_media_catalog_cached();
  ASSERT_TRUE(cached) << cached.error().text();
  ASSERT_TRUE(*cached);
  // The cache returns a JSON value, so the stamped provider is looked up by its written key and
  // not through the record's field.
  EXPECT_EQ((**cached).at("gatewayProviderId"), "velkora");
  // Fresh for two minutes: no second request.
  auto again = config::managed_media_catalog_cached();
  // An equal answer alone would not show where it came from; the request count below proves that
  // it was served from the cache.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
