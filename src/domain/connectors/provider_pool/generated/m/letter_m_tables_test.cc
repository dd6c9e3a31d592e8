// Letter m's seventeen runnable pairs (the Microsoft 365 ones only under "microsoft_outlook"),
// their request specifications, and the listing with its default kinds.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/generated/m/letter_m.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "domain/connectors/provider_pool/request_building.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const LetterLookups kLookups{&provider_pool_supports_m, &provider_pool_action_id_m,
                             &provider_pool_request_spec_m};

const std::vector<RunnablePair>& runnable() {
  static const std::vector<RunnablePair> r = {
      {"miro", "board.list", "miro.board.list", "GET", "/v2/boards"},
      {"monday", "board.list", "monday.board.list", "POST", "/v2"},
      {"monday", "item.list", "monday.item.list", "POST", "/v2"},
      {"meta_ads", "insight.read", "meta_ads.insight.read", "GET",
       "/v22.0/act_{accountId}/insights"},
      {"mixpanel", "report.read", "mixpanel.report.read", "GET", "/api/2.0/events/properties/top"},
      {"mailchimp", "campaign.list", "mailchimp.campaign.list", "GET", "/3.0/campaigns"},
      {"mailchimp", "audience.list", "mailchimp.audience.list", "GET", "/3.0/lists"},
      {"mailersend", "account.read", "mailersend.account.read", "GET", "/v1/me"},
      {"mongodb_atlas", "project.list", "mongodb_atlas.project.list", "GET",
       "/api/atlas/v2/groups"},
      {"microsoft_outlook", "outlook.message.read", "microsoft_outlook.message.read", "GET",
       "/me/messages/{messageId}"},
      {"microsoft_outlook", "outlook.message.search", "microsoft_outlook.message.search", "GET",
       "/me/messages"},
      {"microsoft_outlook", "onedrive.file.read", "microsoft_onedrive.file.read", "GET",
       "/me/drive/items/{fileId}"},
      {"microsoft_outlook", "onedrive.file.search", "microsoft_onedrive.file.search", "GET",
       "/me/drive/root/search(q='{query}')"},
      {"microsoft_outlook", "sharepoint.site.search", "microsoft_sharepoint.site.search", "GET",
       "/sites"},
      {"microsoft_outlook", "sharepoint.document.search", "microsoft_sharepoint.document.search",
       "GET", "/sites/{siteId}/drive/root/search(q='{query}')"},
      {"microsoft_outlook", "teams.team.list", "microsoft_teams.team.list", "GET",
       "/me/joinedTeams"},
      {"microsoft_outlook", "teams.channel.list", "microsoft_teams.channel.list", "GET",
       "/teams/{teamId}/channels"},
  };
  return r;
}

TEST(LetterMTables, TheSeventeenPairsAndNearMisses) {
  expect_runnable(kLookups, runnable());
  expect_unknown(kLookups, {{"microsoft_teams", "teams.team.list"},
                            {"microsoft_teams", "teams.channel.list"},
                            {"microsoft_onedrive", "onedrive.file.search"},
                            {"microsoft_sharepoint", "sharepoint.site.search"},
                            {"microsoft_outlook", "message.search"},
                            {"microsoft_outlook", "team.list"},
                            {"microsoft_outlook", "Teams.team.list"},
                            {"microsoft_outlook", "teams.team.list "},
                            {"Microsoft_outlook", "teams.team.list"},
                            {"microsoft_outlook ", "teams.team.list"},
                            {"miro", "board.lis"},
                            {"monday", "board.lists"},
                            {"missive", "account.read"},
                            {"mailbluster", "account.read"},
                            {"modio_ai", "account.read"},
                            {"mailersend", "campaign.list"},
                            {"linear", "issue.search"},
                            {"jira", "issue.search"},
                            {"", ""}});
}

TEST(LetterMTables, TheMicrosoftRequestsKeepGraphsVersionPath) {
  struct Row {
    std::string action;
    Texts required;
    Pairs query;
    Pairs headers;
    std::optional<std::string> list;
    std::string title;
    std::string summary;
  };
  const std::string files = "id,name,description,file,folder,size,lastModifiedDateTime,webUrl";
  const Pairs text_body = {{"Prefer", R"(outlook.body-content-type="text")"}};
  for (const Row& r : std::vector<Row>{
           {"outlook.message.read",
            {"messageId"},
            {{"$select", "id,subject,bodyPreview,receivedDateTime,from,toRecipients,webLink"}},
            text_body,
            std::nullopt,
            "subject",
            "bodyPreview"},
           {"outlook.message.search",
            {"query"},
            {{"$search", R"("{query}")"},
             {"$top", "20"},
             {"$select", "id,subject,bodyPreview,receivedDateTime,from,webLink"}},
            {{"ConsistencyLevel", "eventual"}, text_body[0]},
            "value",
            "subject",
            "bodyPreview"},
           {"onedrive.file.read",
            {"fileId"},
            {{"$select", files}},
            {},
            std::nullopt,
            "name",
            "description"},
           {"onedrive.file.search",
            {"query"},
            {{"$top", "20"}, {"$select", files}},
            {},
            "value",
            "name",
            "file.mimeType"},
           {"sharepoint.site.search",
            {"query"},
            {{"search", "{query}"},
             {"$top", "20"},
             {"$select", "id,displayName,name,description,webUrl"}},
            {},
            "value",
            "displayName",
            "description"},
           {"sharepoint.document.search",
            {"siteId", "query"},
            {{"$top", "20"}, {"$select", files}},
            {},
            "value",
            "name",
            "file.mimeType"},
           {"teams.team.list",
            {},
            {{"$top", "20"}, {"$select", "id,displayName,description,webUrl"}},
            {},
            "value",
            "displayName",
            "description"},
           {"teams.channel.list",
            {"teamId"},
            {{"$top", "20"}, {"$select", "id,displayName,description,webUrl,membershipType"}},
            {},
            "value",
            "displayName",
            "description"}}) {
    SCOPED_TRACE(r.action);
    const ProviderRequestSpec s = *provider_pool_request_spec_m("microsoft_outlook", r.action);
    EXPECT_EQ(s.base_url, "https://graph.microsoft.com/v1.0");
    EXPECT_EQ(Texts(s.required_input_fields.begin(), s.required_input_fields.end()), r.required);
    EXPECT_EQ(name_values(s.default_query), r.query);
    EXPECT_EQ(name_values(s.static_headers), r.headers);
    EXPECT_EQ(s.list_pointer, r.list);
    EXPECT_EQ(s.title_path, r.title);
    EXPECT_EQ(s.summary_path, r.summary);
    EXPECT_EQ(s.header_prefix, "Bearer ");
    EXPECT_EQ(s.executor, "generic_http");
    EXPECT_EQ(s.max_attempts, 2u);
    EXPECT_EQ(s.response_byte_limit, 65536u);
  }
}

TEST(LetterMTables, TheOwnProvidersDepartures) {
  const auto spec = [](const char* p, const char* a) {
    return *provider_pool_request_spec_m(p, a);
  };
  for (const char* action : {"campaign.list", "audience.list"}) {
    SCOPED_TRACE(action);
    const ProviderRequestSpec s = spec("mailchimp", action);
    EXPECT_FALSE(s.base_url);
    EXPECT_TRUE(s.requires_connection_base_url);
    EXPECT_EQ(s.header_prefix, "");
    EXPECT_EQ(s.executor, "custom_code");
    EXPECT_EQ(s.transient_executor, "mailchimp_dynamic_dc_v1");
    EXPECT_EQ(name_values(s.default_query), (Pairs{{"count", "20"}}));
  }
  EXPECT_EQ(spec("mailchimp", "audience.list").url_path, "id");
  EXPECT_EQ(spec("mailchimp", "campaign.list").title_path, "settings.title");
  const ProviderRequestSpec boards = spec("monday", "board.list");
  EXPECT_EQ(boards.transient_executor, "monday_graphql_v1");
  EXPECT_EQ(boards.executor, "custom_code");
  EXPECT_EQ(*boards.body_template,
            R"({"query":"query NuvraBoards { boards(limit: 20) { id name description url } }"})");
  EXPECT_EQ(
      *spec("monday", "item.list").body_template,
      R"({"query":"query NuvraItems { items_page(limit: 20) { items { id name state url } } }"})");
  EXPECT_EQ(spec("monday", "item.list").list_pointer, "data.items_page.items");
  const ProviderRequestSpec atlas = spec("mongodb_atlas", "project.list");
  EXPECT_EQ(atlas.transient_executor, "mongodb_atlas_digest_v1");
  EXPECT_EQ(atlas.max_attempts, 1u);
  EXPECT_EQ(atlas.response_byte_limit, 65536u);
  EXPECT_TRUE(atlas.static_headers.empty());
  const ProviderRequestSpec send = spec("mailersend", "account.read");
  EXPECT_EQ(send.max_attempts, 1u);
  EXPECT_EQ(send.response_byte_limit, 32768u);
  EXPECT_FALSE(send.list_pointer);
  EXPECT_EQ(send.title_path, "data.account.name");
  EXPECT_EQ(send.summary_path, "data.account.type");
  const ProviderRequestSpec mixpanel = spec("mixpanel", "report.read");
  EXPECT_EQ(mixpanel.header_scheme, "token");
  EXPECT_EQ(mixpanel.header_prefix, "Basic ");
  EXPECT_EQ(spec("meta_ads", "insight.read").required_input_fields[0], "accountId");
  EXPECT_EQ(spec("miro", "board.list").url_path, "viewLink");
  for (const RunnablePair& p : runnable()) {
    const ProviderRequestSpec s = spec(p.provider.c_str(), p.action.c_str());
    EXPECT_EQ(s.body_template.has_value(), p.provider == "monday") << p.dotted;
    EXPECT_TRUE(s.base_url.has_value() || p.provider == "mailchimp") << p.dotted;
  }
}

TEST(LetterMTables, AQuoteCannotEndTheODataLiteral) {
  const ProviderRequestSpec search =
      *provider_pool_request_spec_m("microsoft_outlook", "onedrive.file.search");
  auto path = build_provider_request_path(search, bj::object{{"query", "it's') or (x"}}, {},
                                          "Microsoft OneDrive");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/me/drive/root/search(q='it%27%27s%27%27%29%20or%20%28x')");
  const ProviderRequestSpec docs =
      *provider_pool_request_spec_m("microsoft_outlook", "sharepoint.document.search");
  path = build_provider_request_path(docs, bj::object{{"siteId", "s'1"}, {"query", "q"}}, {},
                                     "Microsoft SharePoint");
  ASSERT_TRUE(path);
  // Only a value inside the literal is doubled; the site id stays one plain segment.
  EXPECT_EQ(*path, "/sites/s%271/drive/root/search(q='q')");
}

TEST(LetterMTables, InstalledThePoolAsksLetterM) {
  install_provider_pool_letter_m();
  EXPECT_TRUE(provider_pool_supports("microsoft_outlook", "teams.channel.list"));
  EXPECT_FALSE(provider_pool_supports("microsoft_teams", "teams.channel.list"));
  ConnectionActionRequest request;
  request.provider_id = "microsoft_outlook";
  request.action = "teams.channel.list";
  EXPECT_EQ(provider_pool_action_id(request), "microsoft_teams.channel.list");
  // A catalog-only action is refused before anything else is looked at.
  for (const char* id : {"missive", "mailbluster", "modio_ai"}) {
    request.provider_id = id;
    request.action = "account.read";
    auto refused = run_provider_pool_action(request, bj::object{});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(),
              "Provider capability " + std::string(id) + "/account.read is not action-ready.");
  }
  const auto listed = provider_pool_listing("monday", {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST(LetterMListing, EntriesAndDefaultKinds) {
  const auto outlook = provider_pool_listing_m("microsoft_outlook", {});
  ASSERT_TRUE(outlook);
  Texts actions;
  for (const auto& e : *outlook) actions.push_back(e.operation);
  EXPECT_EQ(actions,
            (Texts{"onedrive.file.search", "onedrive.file.read", "outlook.message.search",
                   "outlook.message.read", "sharepoint.site.search", "sharepoint.document.search",
                   "teams.team.list", "teams.channel.list"}));
  EXPECT_EQ((*outlook)[5].permissions, (Texts{"Sites.Read.All", "Files.Read.All"}));
  EXPECT_EQ((*outlook)[0].resource, "drive");
  EXPECT_EQ((*outlook)[3].resource, "mailbox");
  EXPECT_EQ((*outlook)[4].resource, "site");
  EXPECT_EQ((*outlook)[7].resource, "team");
  for (const auto& e : *outlook) {
    EXPECT_EQ(e.connector_id, "microsoft_outlook");
    EXPECT_EQ(e.auth_kind, "oauth2");
  }
  const auto missive = provider_pool_listing_m("missive", {});
  ASSERT_TRUE(missive);
  ASSERT_EQ(missive->size(), 1u);
  EXPECT_EQ((*missive)[0], (ProviderOperationListing{"missive",
                                                     "communication_account",
                                                     "account.read",
                                                     "Read Missive account status",
                                                     {"organization", "project", "role"},
                                                     {"read"},
                                                     "api_key",
                                                     "low",
                                                     false,
                                                     false}));
  struct Default {
    std::string id;
    std::string kind;
    std::string auth;
    Texts scopes;
  };
  for (const Default& d :
       std::vector<Default>{{"msg91", "communication_account", "api_key", {"read"}},
                            {"mattermost", "communication_account", "api_key", {"read"}},
                            {"meta_ads", "insight", "oauth2", {"ads_read"}},
                            {"mixpanel", "report", "custom_credential", {"read"}},
                            {"miro", "board", "oauth2", {"boards:read"}},
                            {"monday", "board", "oauth2", {"read"}},
                            {"mongodb_atlas", "database_project", "api_key", {"read"}},
                            {"mailchimp", "marketing", "api_key", {"read"}}}) {
    SCOPED_TRACE(d.id);
    const auto listed = provider_pool_listing_m(d.id, {});
    ASSERT_TRUE(listed);
    for (const auto& e : *listed) {
      EXPECT_EQ(e.resource, d.kind);
      EXPECT_EQ(e.auth_kind, d.auth);
      EXPECT_EQ(e.permissions, d.scopes);
    }
    for (const std::string kind : {"team", ""}) {
      const auto kinded = provider_pool_listing_m(d.id, {kind, std::nullopt});
      for (const auto& e : *kinded) EXPECT_EQ(e.resource, kind);
    }
  }
  EXPECT_EQ(provider_pool_listing_m("monday", {std::string("item"), std::nullopt})->size(), 2u);
  for (const char* id : {"microsoft_teams", "microsoft_onedrive", "microsoft_sharepoint", "Missive",
                         "", "linear", "mailchimp "}) {
    EXPECT_FALSE(provider_pool_listing_m(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
