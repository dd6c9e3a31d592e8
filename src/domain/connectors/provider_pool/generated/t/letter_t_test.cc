// Letter t: the thirteen records against their definitions in registration order, the
// providers that leave the common form, and the listing with its default kinds.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_catalog_test_support.h"
#include "domain/connectors/provider_pool/generated/t/letter_t.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using testing::ExpectedProvider;
using testing::Texts;

catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_t(c);
  return c;
}

const std::string kCom = "commercial_communication_catalog_v1";
const std::string kComPack = "nuvra_communication_apps_v1";
const std::string kCol = "commercial_collaboration_readonly_v1";
const std::string kColPack = "nuvra_collaboration_apps_v1";
const Texts kBase = {"baseUrl"};
const Texts kKey = {"apiKey"};
const Texts kR = {"resource"};

// A catalog-only provider of the common form.
ExpectedProvider listed(std::string id, std::string name, std::string category, std::string action,
                        std::string title, std::string result, std::string kind,
                        std::string kind_title, Texts aliases, std::string asset,
                        std::string label) {
  return {id,
          name,
          category,
          false,
          "api_key",
          {action},
          {title},
          kR,
          {result},
          kind,
          kind_title,
          "0.1.0",
          std::move(aliases),
          "#4F6BED",
          std::move(asset),
          kCol,
          kColPack,
          std::move(label),
          kBase,
          kKey};
}

TEST(LetterTCatalog, ThirteenRecordsInRegistrationOrder) {
  ExpectedProvider teltel = listed(
      "teltel", "TelTel", "Communication", "account.read", "Read TelTel account status",
      "account_status", "communication_account", "TelTel account",
      {"teltel", "communication", "communication"}, "teltel.png", "TelTel connection credential");
  teltel.tier = kCom;
  teltel.pack = kComPack;
  ExpectedProvider textit = listed(
      "textit", "TextIt", "Communication", "account.read", "Read TextIt account status",
      "account_status", "communication_account", "TextIt account",
      {"textit", "communication", "communication"}, "textit.png", "TextIt connection credential");
  textit.tier = kCom;
  textit.pack = kComPack;
  ExpectedProvider tidb =
      listed("tidb_cloud", "TiDB Cloud", "Database", "project.list", "List TiDB Cloud projects",
             "database_project_results", "database_project", "TiDB Cloud database project",
             {"tidb cloud", "database project", "project list"}, "tidb_cloud.svg",
             "TiDB Cloud API credential");
  tidb.tier = "commercial_data_readonly_v1";
  tidb.pack = "nuvra_data_apps_v1";
  const std::vector<ExpectedProvider> rows = {
      listed("talenthr", "TalentHR", "HR", "people.list", "List TalentHR people",
             "employee_results", "employee", "TalentHR employee",
             {"talenthr", "employee", "people list"}, "talenthr.svg", "TalentHR API credential"),
      listed("talentlms", "TalentLMS", "Education", "course.list", "List TalentLMS courses",
             "course_results", "course", "TalentLMS course", {"talentlms", "course", "course list"},
             "talentlms.svg", "TalentLMS API credential"),
      {"tally",
       "Tally",
       "Forms",
       true,
       "api_key",
       {"form.list"},
       {"List Tally forms"},
       kR,
       {"form_results"},
       "form",
       "Tally form",
       "0.1.0",
       {"tally", "form", "form list"},
       "#4F6BED",
       "tally.svg",
       kCol,
       kColPack,
       "Tally API credential",
       kBase,
       kKey},
      listed("tave", "Tave", "CRM", "job.list", "List Tave jobs", "job_results", "job", "Tave job",
             {"tave", "job", "job list"}, "tave.png", "Tave API credential"),
      {"tavily",
       "Tavily",
       "Search",
       true,
       "api_key",
       {"web.search"},
       {"Search the web"},
       {"query"},
       {"search-results"},
       "search_engine",
       "Web search",
       "1.0.0",
       {"tavily", "web search", "research"},
       "#335DFF",
       "tavily.svg",
       "action_ready",
       "nuvra_search_v1",
       "Tavily API key",
       kBase,
       kKey},
      listed("teamcamp", "Teamcamp", "Project Management", "project.list", "List Teamcamp projects",
             "project_results", "project", "Teamcamp project",
             {"teamcamp", "project", "project list"}, "teamcamp.png", "Teamcamp API credential"),
      listed("teamtailor", "Teamtailor", "HR", "job.list", "List Teamtailor jobs", "job_results",
             "job", "Teamtailor job", {"teamtailor", "job", "job list"}, "teamtailor.svg",
             "Teamtailor API credential"),
      {"telnyx",
       "Telnyx",
       "Communication",
       true,
       "api_key",
       {"number_order.list"},
       {"List Telnyx number orders"},
       kR,
       {"number_order_results"},
       "number_order",
       "Telnyx number order",
       "0.1.0",
       {"telnyx", "communication", "number order"},
       "#4F6BED",
       "telnyx.png",
       kCom,
       kComPack,
       "Telnyx connection credential",
       kBase,
       kKey},
      teltel,
      listed("tencent_docs", "Tencent Docs", "Document", "file.list", "List Tencent Docs files",
             "document_results", "document", "Tencent Docs document",
             {"tencent docs", "document", "file list"}, "tencent_docs.png",
             "Tencent Docs API credential"),
      textit,
      {"ticktick",
       "TickTick",
       "Task Management",
       true,
       "oauth2",
       {"project.list"},
       {"List TickTick projects"},
       kR,
       {"task_project_results"},
       "task_project",
       "TickTick task project",
       "0.1.0",
       {"ticktick", "task project", "project list"},
       "#4F6BED",
       "ticktick.svg",
       kCol,
       kColPack,
       "TickTick OAuth",
       {"clientId"},
       {"clientSecret"}},
      tidb,
  };
  testing::expect_generated_catalog(built(), rows, &provider_pool_listing_t);
  testing::expect_separate_copies(built());
}

TEST(LetterTCatalog, ProvidersThatLeaveTheCommonForm) {
  const catalog::ConnectorCatalogContribution c = built();
  // Tavily: delivery repeated in "auth", no faviconUrl, an optional base URL, both fields first.
  const bj::value& tv = testing::manifest_of(c, "tavily");
  EXPECT_EQ(json::write(tv.at("auth")),
            R"({"defaultMode":"api_credential","deliveryModes":["api_credential"],)"
            R"("label":"Tavily API key","secret":true,"type":"api_key"})");
  EXPECT_EQ(tv.at("brand").as_object().size(), 3u);
  EXPECT_FALSE(tv.at("brand").as_object().contains("faviconUrl"));
  EXPECT_EQ(json::write(tv.at("connectionConfig")),
            R"([{"defaultValue":"https://api.tavily.com","description":"Tavily API origin; )"
            R"(normally leave the official default unchanged.","docSection":"advanced",)"
            R"("key":"baseUrl","optional":true,"order":1,"secret":false,"title":"Base URL",)"
            R"("type":"url"}])");
  EXPECT_EQ(json::write(tv.at("credentialFields")),
            R"([{"description":"Tavily API key stored in the App Connections Secret Vault.",)"
            R"("docSection":"credential","key":"apiKey","optional":false,"order":1,)"
            R"("secret":true,"title":"API key","type":"password"}])");
  // TickTick: the OAuth block on the website host, no base URL setting.
  const bj::value& tt = testing::manifest_of(c, "ticktick");
  EXPECT_EQ(json::write(tt.at("auth").at("oauth")),
            R"({"authorizationUrl":"https://ticktick.com/oauth/authorize","pkce":"S256",)"
            R"("refreshTokenUrl":"https://ticktick.com/oauth/token","scopeSeparator":" ",)"
            R"("scopes":["tasks:read"],"tokenAuthMethod":"client_secret_basic",)"
            R"("tokenRequestFormat":"form","tokenUrl":"https://ticktick.com/oauth/token"})");
  EXPECT_TRUE(std::string(tt.at("docsConnect").as_string()).ends_with("/docs#/openapi"));
  EXPECT_EQ(tt.at("credentialFields").at(0).at("order"), 2);
  // TalentLMS keeps its site template; Telnyx names its website as the base URL.
  EXPECT_EQ(testing::manifest_of(c, "talentlms").at("officialBaseUrl"), "https://{siteDomain}");
  const bj::value& tx = testing::manifest_of(c, "telnyx");
  EXPECT_EQ(tx.at("officialBaseUrl"), tx.at("brand").at("websiteUrl"));
  EXPECT_EQ(tx.at("credentialFields").at(0).at("title"), "Telnyx credential");
  // The credential titles that are not the auth label.
  EXPECT_EQ(testing::manifest_of(c, "tidb_cloud").at("credentialFields").at(0).at("title"),
            "TiDB Cloud credential");
  EXPECT_EQ(testing::manifest_of(c, "textit").at("credentialFields").at(0).at("description"),
            "Least-privilege credential for a future TextIt read-only executor.");
  EXPECT_EQ(testing::manifest_of(c, "tidb_cloud").at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or cluster TiDB Cloud base URL.");
}

TEST(LetterTListing, DefaultKindsAndTheRequestedKind) {
  const struct {
    std::string_view id;
    std::string_view kind;
    std::string_view permission;
    std::string_view auth;
  } rows[] = {
      {"talenthr", "employee", "read", "api_key"},
      {"talentlms", "course", "read", "api_key"},
      {"tally", "form", "read", "api_key"},
      {"tave", "job", "read", "api_key"},
      {"tavily", "search_engine", "web.search", "api_key"},
      {"teamcamp", "project", "read", "api_key"},
      {"teamtailor", "job", "read", "api_key"},
      {"telnyx", "number_order", "read", "api_key"},
      {"teltel", "communication_account", "read", "api_key"},
      {"tencent_docs", "document", "read", "api_key"},
      {"textit", "communication_account", "read", "api_key"},
      {"ticktick", "task_project", "tasks:read", "oauth2"},
      {"tidb_cloud", "database_project", "read", "api_key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto listed = provider_pool_listing_t(row.id, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const ProviderOperationListing& e = listed->front();
    EXPECT_EQ(e.resource, row.kind);
    EXPECT_EQ(e.permissions, Texts{std::string(row.permission)});
    EXPECT_EQ(e.auth_kind, row.auth);
    testing::expect_common_listing_members(e);
    // The requested kind is copied as it is, even an empty one or another provider's.
    for (const std::string requested : {"video", ""}) {
      EXPECT_EQ(provider_pool_listing_t(row.id, {requested, {}})->front().resource, requested);
    }
  }
  for (std::string_view id : {"Tally", "tally ", "tallys", "", "wrike", "tidb"}) {
    EXPECT_FALSE(provider_pool_listing_t(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
