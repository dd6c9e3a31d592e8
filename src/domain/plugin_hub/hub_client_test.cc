// The labelled read against a loopback server through the real HTTP client: every failure row
// with its text built from the label, the "data" envelope, the size limit at its boundary, the
// query and path encoding, and the headers sent.
#include "domain/plugin_hub/hub_client.h"

#include <gtest/gtest.h>

#include "testing/fake_oauth_server.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugin_hub {
namespace {

namespace bj = boost::json;
using testing::OAuthScriptedReply;

// A catalogue item with the required members only. It leaves out "verified" in the publisher and
// the five defaulted members of HubCatalogItem, and adds an unknown "extra", so a read must fill
// in the defaults and drop the extra key.
const char kItem[] =
    R"({"id":"it_1","kind":"workpack","slug":"s","title":"T","summary":"S",)"
    R"("publisher":{"publisherId":"p","displayName":"P"},"latestReleaseId":"r1",)"
    R"("latestVersion":"1.0.0","trust":"nuvra_verified","extra":1})";

// GoogleTest builds a new fixture for each test, so replies scripted and requests recorded in one
// test are not seen by the next.
class HubClientTest : public ::testing::Test {
 protected:
  // The key is kept as given, blanks included, since trimming it here would hide what
  // hub_get_request does with it.
  HubCloudContext context(std::string key = "") {
    HubCloudContext c;
    c.base_url = hub_.origin();
    c.client.timeout = std::chrono::seconds(20);
    c.api_key = std::move(key);
    return c;
  }
  testing::FakeOAuthServer hub_;
};

TEST_F(HubClientTest, LabelledReadFailures) {
  // One byte over the limit is the most fetch_hub_body asks for. The size is checked before
  // parsing, so the blank content never reaches the parser.
  const std::string big(kHubBodyLimit + 1, ' ');
  struct Case {
    const char* name;
    OAuthScriptedReply reply;
    std::string error;  // a prefix when it ends in ": "
  } cases[] = {
      {"not found", {404, "application/json", R"({"data":[]})"}, "读取 Hub 目录失败: HTTP 404 Not Found"},
      {"odd status", {599, "application/json", "[]"}, "读取 Hub 目录失败: HTTP 599 <unknown status code>"},
      {"over the limit", {200, "application/json", big}, "读取 Hub 目录响应超过大小限制"},
      {"not json", {200, "application/json", "nope"}, "解析读取 Hub 目录响应失败: "},
      {"data null", {200, "application/json", R"({"data":null})"}, "读取 Hub 目录响应格式无效: "},
      {"other envelope key", {200, "application/json", R"({"items":[]})"}, "读取 Hub 目录响应格式无效: "},
      {"item without publisher",
       {200, "application/json", R"([{"id":"a","kind":"k","slug":"s","title":"t","summary":"s",)"
                                 R"("latestReleaseId":"r","latestVersion":"v","trust":"x"}])"},
       "读取 Hub 目录响应格式无效: "},
  };
  // The status is checked before the body, so the 404 row fails although its envelope is valid. A
  // null "data" is refused rather than read as an empty list, and an object without "data" is
  // itself the payload, which is not an array.
  for (const Case& c : cases) {
    hub_.script("/api/hub/catalog", c.reply);
    auto listed = hub_catalog_list(context(), std::nullopt);
    ASSERT_FALSE(listed) << c.name;
    // After the colon comes the parser's or record reader's own wording, so only the prefix is
    // fixed here, and the size check makes sure that some cause follows it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(listed.error().text().starts_with(c.error)) << c.name << ": " << listed.error().text();
      EXPECT_GT(listed.error().text().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(listed.error().text(), c.error) << c.name;
    }
  }
  // The same label reads twice in the text of a body that broke off; a refused connection is a
  // send failure.
  HubCloudContext gone = context();
  // Nothing is expected to listen on port 1. No status line arrives, so the status stays 0 and the
  // text takes the short form without "响应".
  gone.base_url = "http://127.0.0.1:1";
  auto refused = hub_catalog_item_get(gone, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("读取 Hub 项目失败: ")) << refused.error().text();
}

TEST_F(HubClientTest, EnvelopeLimitAndDefaults) {
  // A body of exactly the limit is parsed: the array padded with spaces.
  std::string at_limit = "[" + std::string(kItem) + "]";
  // JSON allows blanks after the value, so the padding brings the body to exactly 8388608 bytes
  // and keeps it valid.
  at_limit += std::string(kHubBodyLimit - at_limit.size(), ' ');
  hub_.script("/api/hub/catalog", {200, "application/json", at_limit});
  hub_.script("/api/hub/catalog", {200, "application/json", "{\"data\":[" + std::string(kItem) + "]}"});
  auto bare = hub_catalog_list(context(), std::nullopt);
  // A blank kind counts as none, so no query is added and both reads ask for the same target, as
  // the loop over the requests checks.
  auto wrapped = hub_catalog_list(context(), "  ");
  ASSERT_TRUE(bare) << bare.error().text();
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ(to_json_text(*bare), to_json_text(*wrapped));
  EXPECT_EQ(to_json_text((*bare)[0]),
            R"({"id":"it_1","kind":"workpack","slug":"s","title":"T","summary":"S",)"
            R"("publisher":{"publisherId":"p","displayName":"P","verified":false},)"
            R"("latestReleaseId":"r1","latestVersion":"1.0.0","trust":"nuvra_verified",)"
            R"("capabilityIds":[],"connectionIds":[],"outputFormats":[],"platforms":[],)"
            R"("requiresConfirmation":false})");
  for (const auto& r : hub_.requests_to("/api/hub/catalog")) EXPECT_EQ(r.target, "/api/hub/catalog");

  hub_.script("/api/hub/releases/r1",
              {200, "application/json",
               R"({"data":{"id":"r1","itemId":"it_1","version":"1.0.0","schemaVersion":"v1",)"
               R"("digest":"","trust":"nuvra_verified","status":"published"}})"});
  // The id is trimmed before it goes into the path, so " r1 " reaches the reply scripted for r1.
  // The empty digest is accepted as a present string, while the two absent optionals are written
  // as null.
  auto release = hub_release_get(context(), " r1 ");
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(to_json_text(*release),
            R"({"id":"r1","itemId":"it_1","version":"1.0.0","schemaVersion":"v1","digest":"",)"
            R"("manifestDigest":null,"trust":"nuvra_verified","status":"published","publishedAt":null})");
}

TEST(HubRecords, ArrayFormsTakeTheDefaultsOfTheirElements) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case releases[] = {
      {R"(["r","i","1","v1","d",null,"t","published"])", ""},
      {R"(["r","i","1","v1","d",null,"t","published","2026-01-01"])", ""},
      // The sixth takes its default; the count names `trust`, the first required one missing.
      {R"(["r","i","1","v1","d"])", "invalid length 6, expected struct HubRelease with 9 elements"},
      {R"({"id":"r","itemId":"i","version":"1","schemaVersion":1,"digest":"d","trust":"t",)"
       R"("status":"s"})",
       "invalid type: integer `1`, expected a string"},
  };
  // The parse result is dereferenced unchecked, so each text must be valid JSON; only the record
  // read may fail.
  for (const Case& c : releases) {
    auto read = from_json_value<HubRelease>(*json::parse(c.text));
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.text;
  }
  // Nine elements cover the nine required fields, and the publisher is an array too. The five
  // trailing fields and the publisher's "verified" take their defaults.
  auto nine = from_json_value<HubCatalogItem>(
      *json::parse(R"(["i","k","s","T","S",["p","P"],"r","1","t"])"));
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_FALSE(nine->requires_confirmation || nine->publisher.verified);
  EXPECT_TRUE(nine->platforms.empty());
  // A default stands in for a missing member only; an explicit null is still a type error.
  auto null_flag = from_json_value<HubPublisherSummary>(
      *json::parse(R"({"publisherId":"p","displayName":"P","verified":null})"));
  ASSERT_FALSE(null_flag);
  EXPECT_EQ(null_flag.error().text(), "invalid type: null, expected a boolean");
}

TEST_F(HubClientTest, EncodingAndHeaders) {
  hub_.route("/api/hub/catalog", {200, "application/json", "[]"});
  // The blank key sends no Authorization header. The kind is trimmed first, then the inner space
  // becomes "+" and "&" becomes "%26", so it cannot start a second parameter.
  ASSERT_TRUE(hub_catalog_list(context("  "), " a b&c "));
  ASSERT_TRUE(hub_catalog_list(context(" cloud-key"), "x"));
  auto sent = hub_.requests_to("/api/hub/catalog");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/hub/catalog?kind=a+b%26c");
  EXPECT_EQ(sent[0].header("authorization"), "");
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  // Two spaces: one from the "Bearer " prefix and one from the key, which is sent untrimmed.
  EXPECT_EQ(sent[1].header("authorization"), "Bearer  cloud-key");

  // The route is written with a plain slash, but the target sent has "%2F", so a slash in an id
  // does not add a path segment.
  hub_.route("/api/hub/items/a+b/c", {200, "application/json", kItem});
  auto item = hub_catalog_item_get(context(), "a b/c");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->id, "it_1");
  EXPECT_EQ(hub_.requests().back().target, "/api/hub/items/a+b%2Fc");
}

TEST(HubLoginTest, SignInAndDeviceChecks) {
  const std::string login = "Nuvra Cloud login is required to download or install Hub Work Packs";
  const std::string device =
      "Nuvra Desktop device authorization is required to download or install Hub Work Packs";
  struct Case {
    // The rows fill api_key, verified and device_id by position, so reordering the members of
    // HubAccount would change their meaning.
    HubAccount account;
    std::optional<std::string> error;
  } cases[] = {
      {{"k", true, "d"}, std::nullopt},
      {{"k", false, "d"}, login},
      {{"  ", true, "d"}, login},
      {{"", false, ""}, login},
      {{"k", true, " "}, device},
  };
  // When both the sign-in and the device id are missing, the login text wins because that check
  // runs first.
  for (const Case& c : cases) EXPECT_EQ(hub_login_required_error(c.account), c.error);
}

}  // namespace
}  // namespace nuvra::domain::plugin_hub
