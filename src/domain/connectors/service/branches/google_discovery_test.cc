// Google Drive discovery against a scripted loopback Drive: the one listing request with its
// pairs in order, what each listed file becomes, and the refusals before any request.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/google_support.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
using namespace branches::testing;
using nuvra::testing::FakeOAuthServer;

class DriveDiscoveryTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", fake_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", fake_.origin() + "/token");
  }
  void connect() {
    auth::ConnectionSecretValue secret;
    secret.access_token = "ya29.discovery-token";
    secret.refresh_token = "1//refresh";
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.expires_at = "2200-01-01T00:00:00+00:00";
    ASSERT_TRUE(store_test_connection("app:google-drive", "google", secret, snapshot,
                                      auth::ConnectionLifecycleState::kConnected));
  }
  Result<std::vector<records::ResourceHandle>> discover(catalog::ResourceDiscoveryRequest r) {
    return discover_drive_files(env_with_config(bj::object()), r);
  }
  FakeOAuthServer fake_;
};

TEST_F(DriveDiscoveryTest, OneListingMapsEachFileByItsType) {
  connect();
  fake_.script("/drive/v3/files", {200, "application/json", R"({"nextPageToken":"p2","files":[
      {"id":"S1","name":"Budget","mimeType":"application/vnd.google-apps.spreadsheet"},
      {"id":"D1","name":"Notes","mimeType":"application/vnd.google-apps.document",
       "webViewLink":"https://docs.google.com/document/d/D1/edit"},
      {"id":"P1","name":"Deck","mimeType":"application/vnd.google-apps.presentation"},
      "not-an-object", {"name":"no id"},
      {"id":"F 1","name":"scan.pdf","mimeType":"application/pdf"}]})"});
  catalog::ResourceDiscoveryRequest request;
  request.domains = {"docs"};
  request.domains_present = true;
  request.query = " Bob's plan ";
  request.page_token = "  tok/1  ";
  auto got = discover(request);
  ASSERT_TRUE(got) << got.error().text();
  const auto sent = fake_.requests_to("/drive/v3/files");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ya29.discovery-token");
  EXPECT_EQ(sent[0].target,
            "/drive/v3/files?pageSize=25"
            "&fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2Csize%2CmodifiedTime%"
            "2CwebViewLink%29"
            "&q=trashed+%3D+false+and+mimeType+%3D+%27application%2Fvnd.google-apps.document%27+"
            "and+name+contains+%27Bob%5C%27s+plan%27"
            "&pageToken=tok%2F1");
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].kind, "google.spreadsheet");
  EXPECT_EQ((*got)[0].source_ref, "google/sheets/S1");
  EXPECT_EQ((*got)[1].kind, "google.document");
  EXPECT_EQ((*got)[1].metadata_json.at("webUrl"), "https://docs.google.com/document/d/D1/edit");
  EXPECT_EQ((*got)[1].metadata_json.at("source"), "drive-list");
  EXPECT_EQ((*got)[2].kind, "drive.file");
  EXPECT_EQ((*got)[3].id, "app:google-drive:drive-file:f-1");
  EXPECT_EQ((*got)[3].source_ref, "google/drive/file/F 1");
  for (const auto& r : *got) EXPECT_EQ(r.metadata_json.at("entryMode"), "discovered");
}

TEST_F(DriveDiscoveryTest, PageSizeBoundsAndBlankPageToken) {
  struct Case {
    std::optional<std::uint32_t> asked;
    std::uint32_t sent;
  } cases[] = {{std::nullopt, 25}, {0, 1}, {500, 100}, {40, 40}};
  for (const Case& c : cases) EXPECT_EQ(drive_discovery_page_size(c.asked), c.sent);
  catalog::ResourceDiscoveryRequest request;
  request.page_token = "   ";
  request.page_size = 0;
  const std::string url = drive_discovery_url(request);
  EXPECT_NE(url.find("/drive/v3/files?pageSize=1&fields="), std::string::npos);
  EXPECT_NE(url.find("&q=trashed+%3D+false"), std::string::npos);
  EXPECT_EQ(url.find("pageToken"), std::string::npos);
}

TEST_F(DriveDiscoveryTest, RepliesWithoutFilesAndFailures) {
  auto absent = discover({});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            "Google OAuth 未连接或 access token 已过期，无法远程发现 Drive 文件。");
  EXPECT_TRUE(fake_.requests().empty());

  connect();
  fake_.script("/drive/v3/files", {200, "application/json", R"({"files":[]})"});
  fake_.script("/drive/v3/files", {200, "application/json", R"({"kind":"drive#fileList"})"});
  fake_.script("/drive/v3/files",
               {403, "application/json", R"({"error":{"message":"Insufficient scopes."}})"});
  auto empty = discover({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto none = discover({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto refused = discover({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Google API 返回 HTTP 403 Forbidden: Insufficient scopes.");
}

// The refusal texts every Google request shares, through the listing.
TEST_F(DriveDiscoveryTest, ProviderRefusalsNameStatusAndDetail) {
  connect();
  const std::string page = "  <html>" + std::string(300, 'p') + "</html>";
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {401, R"({"error":{"code":401,"message":"Request had invalid credentials."}})",
       "Google API 返回 HTTP 401 Unauthorized: Request had invalid credentials."},
      {400, R"({"error":"invalid_request","error_description":"Bad page token"})",
       "Google API 返回 HTTP 400 Bad Request: Bad page token"},
      {400, R"({"error":{"message":7},"error_description":"fallback"})",
       "Google API 返回 HTTP 400 Bad Request: fallback"},
      {502, page, "Google API 返回 HTTP 502 Bad Gateway: " + page.substr(2, 218)},
      {500, "", "Google API 返回 HTTP 500 Internal Server Error"},
      // Words from the JSON body are kept as sent, blanks included.
      {403, R"({"error":{"message":" Quota exceeded. "}})",
       "Google API 返回 HTTP 403 Forbidden:  Quota exceeded. "},
  };
  for (const Case& c : cases) {
    fake_.script("/drive/v3/files", {c.status, "text/html", c.body});
    auto got = discover({});
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().text(), c.text);
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
