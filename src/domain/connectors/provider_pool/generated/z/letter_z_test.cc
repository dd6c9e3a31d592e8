// Letter z: the four records in registration order (Zendesk's two catalog-only actions,
// Zeplin's and Zoom's connections and handles), the three runnable pairs with Zoom's cursor
// pages, and the listing.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/z/letter_z.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;
using Pairs = std::vector<std::pair<std::string, std::string>>;

catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_z(c);
  return c;
}

std::vector<ExpectedProvider> rows() {
  ExpectedProvider zendesk{.id = "zendesk",
                           .name = "Zendesk",
                           .category = "Support",
                           .auth = "oauth2",
                           .actions = {"ticket.search", "ticket.read"},
                           .titles = {"Search Zendesk tickets", "Read Zendesk ticket"},
                           .input_kinds = {"query", "ticket"},
                           .output_kinds = {"ticket_results", "ticket_summary"},
                           .kind = "support",
                           .kind_title = "Zendesk support workspace",
                           .aliases = {"support", "tickets", "helpdesk", "客服"},
                           .color = "#03363D",
                           .asset = "/connection-brands/apps/zendesk.svg",
                           .tier = "commercial_readonly_expansion_v1",
                           .pack = "nuvra_commercial_apps_v1",
                           .config_keys = {"clientId"},
                           .credential_keys = {"clientSecret"},
                           .blocker = "connection_runtime_unavailable"};
  ExpectedProvider zeplin{.id = "zeplin",
                          .name = "Zeplin",
                          .category = "Design",
                          .ready = true,
                          .actions = {"project.list"},
                          .titles = {"List Zeplin projects"},
                          .input_kinds = {"resource"},
                          .output_kinds = {"design_project_results"},
                          .kind = "design_project",
                          .kind_title = "Zeplin design project",
                          .aliases = {"zeplin", "design project", "project list"},
                          .color = "#4F6BED",
                          .asset = "/connection-brands/apps/zeplin.svg",
                          .tier = "commercial_collaboration_readonly_v1",
                          .pack = "nuvra_collaboration_apps_v1",
                          .config_keys = {"baseUrl"},
                          .credential_keys = {"apiKey"}};
  ExpectedProvider zoom{.id = "zoom",
                        .name = "Zoom",
                        .category = "Communication",
                        .ready = true,
                        .auth = "oauth2",
                        .actions = {"meeting.list", "recording.list"},
                        .titles = {"List Zoom meetings", "List Zoom cloud recordings"},
                        .input_kinds = {"meeting", "date_range"},
                        .output_kinds = {"meeting_results", "recording_results"},
                        .kind = "meeting",
                        .kind_title = "Zoom meetings",
                        .aliases = {"zoom", "meetings", "webinars", "会议"},
                        .color = "#0B5CFF",
                        .asset = "/connection-brands/apps/zoom.svg",
                        .tier = "commercial_readonly_expansion_v1",
                        .pack = "nuvra_commercial_apps_v1",
                        .config_keys = {"clientId"},
                        .credential_keys = {"clientSecret"}};
  return {zendesk, zeplin,
          account_only("zerobounce", "ZeroBounce", "Email Verification", "zerobounce.png"), zoom};
}

TEST(LetterZCatalog, FourRecordsAndTheConnectionsOfZeplinAndZoom) {
  const catalog::ConnectorCatalogContribution c = built();
  expect_catalog(c, rows());
  expect_separate_copies(c);
  ASSERT_EQ(c.instances.size(), 2u);
  EXPECT_EQ(c.instances[0].id, "app:zeplin");
  EXPECT_EQ(c.instances[1].id, "app:zoom");
  ASSERT_EQ(c.resources.size(), 2u);
  EXPECT_EQ(c.resources[0].id, "provider-pool:zeplin:design_project");
  EXPECT_EQ(c.resources[1].id, "provider-pool:zoom:meeting");
  EXPECT_EQ(c.resources[1].capability_ids, (Texts{"meeting.list", "recording.list"}));
  EXPECT_EQ(c.definitions[0].stats.capability_count, 2u);
  EXPECT_EQ(built().definitions, c.definitions);
}

TEST(LetterZCatalog, TheManifestsTextsOfTheirOwn) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& zendesk = manifest_of(c, "zendesk");
  EXPECT_TRUE(zendesk.at("officialBaseUrl").is_null());
  EXPECT_FALSE(zendesk.as_object().contains("oauth"));
  const bj::value& zd = zendesk.at("auth").at("oauth");
  EXPECT_EQ(zd.at("refreshTokenUrl"), zd.at("tokenUrl"));
  EXPECT_TRUE(text(zd.at("authorizationUrl")).ends_with("/oauth/authorizations/new"));
  EXPECT_TRUE(text(zd.at("tokenUrl")).ends_with("/oauth/tokens"));
  EXPECT_EQ(json::write(zd.at("scopes")), R"(["read"])");
  EXPECT_EQ(zd.at("scopeSeparator"), " ");
  EXPECT_EQ(zd.at("tokenAuthMethod"), "client_secret_post");
  EXPECT_TRUE(
      text(zendesk.at("docsConnect")).ends_with("/documentation/ticketing/working-with-oauth/"));
  EXPECT_TRUE(
      text(zendesk.at("setupGuideUrl")).ends_with("/api-reference/ticketing/introduction/"));
  EXPECT_EQ(zendesk.at("credentialFields").at(0).at("order"), 2);
  EXPECT_EQ(zendesk.at("connectionConfig").at(0).at("type"), "string");
  EXPECT_EQ(zendesk.at("manifestVersion"), "0.1.0");

  const bj::value& zeplin = manifest_of(c, "zeplin");
  EXPECT_EQ(zeplin.at("manifestVersion"), "0.1.0");
  EXPECT_EQ(zeplin.at("connectionConfig").at(0).at("defaultValue"), zeplin.at("officialBaseUrl"));
  EXPECT_EQ(zeplin.at("auth").at("label"), "Zeplin API credential");
  EXPECT_TRUE(text(zeplin.at("docsConnect")).ends_with("/docs/authentication"));
  EXPECT_TRUE(text(zeplin.at("setupGuideUrl")).ends_with("/reference/introduction"));
  EXPECT_NE(zeplin.at("brand").at("websiteUrl"), zeplin.at("officialBaseUrl"));

  expect_account_only_texts(manifest_of(c, "zerobounce"), "ZeroBounce");

  const bj::value& zoom = manifest_of(c, "zoom");
  const bj::value& oauth = zoom.at("auth").at("oauth");
  EXPECT_EQ(json::write(zoom.at("auth")).substr(0, 30), R"({"label":"Zoom OAuth","oauth":)");
  const std::string written = json::write(oauth);
  EXPECT_LT(written.find("\"scopeSeparator\""), written.find("\"scopes\""));
  EXPECT_EQ(texts(oauth.at("scopes")),
            (Texts{"meeting:read:list_meetings", "cloud_recording:read:list_user_recordings"}));
  EXPECT_EQ(oauth.at("tokenAuthMethod"), "client_secret_basic");
  EXPECT_EQ(oauth.at("refreshTokenUrl"), oauth.at("tokenUrl"));
  // The sign-in endpoints sit on the website's host.
  EXPECT_EQ(text(oauth.at("authorizationUrl")),
            text(zoom.at("brand").at("websiteUrl")) + "/oauth/authorize");
  EXPECT_EQ(text(oauth.at("tokenUrl")), text(zoom.at("brand").at("websiteUrl")) + "/oauth/token");
  EXPECT_TRUE(text(zoom.at("docsConnect")).ends_with("/docs/integrations/oauth/"));
  EXPECT_EQ(zoom.at("aliases").at(3), "会议");
  EXPECT_EQ(text(zoom.at("aliases").at(3)).size(), 6u);
  EXPECT_EQ(texts(zoom.at("providerMaturity").at("readyActionIds")),
            (Texts{"zoom.meeting.list", "zoom.recording.list"}));
  for (const char* list : {"connectionConfig", "credentialFields"}) {
    EXPECT_FALSE(zoom.at(list).at(0).as_object().contains("defaultValue")) << list;
    EXPECT_EQ(zoom.at(list).at(0).at("docSection"), "oauth") << list;
  }
}

const LetterLookups kLookups{&provider_pool_supports_z, &provider_pool_action_id_z,
                             &provider_pool_request_spec_z};

TEST(LetterZTables, ZeplinsPairAndZoomsTwo) {
  expect_runnable(kLookups, {{"zeplin", "project.list", "zeplin.project.list", "GET",
                              "/v1/users/me/projects"}});
  expect_unknown(kLookups, {{"zoom", "project.list"},
                            {"Zoom", "meeting.list"},
                            {"zoom", "meeting.list "},
                            {"zoom", "meeting"},
                            {"zendesk", "ticket.search"},
                            {"zendesk", "ticket.read"},
                            {"zerobounce", "account.read"},
                            {"zeplin", "project.read"},
                            {"", ""}});
  const ProviderRequestSpec zeplin = *provider_pool_request_spec_z("zeplin", "project.list");
  EXPECT_EQ(zeplin.base_url, text(manifest_of(built(), "zeplin").at("officialBaseUrl")));
  EXPECT_EQ(name_values(zeplin.default_query), (Pairs{{"limit", "20"}}));
  EXPECT_EQ(name_values(zeplin.static_headers), (Pairs{{"Accept", "application/json"}}));
  EXPECT_FALSE(zeplin.list_pointer);
  EXPECT_EQ(zeplin.title_path, "name");
  EXPECT_EQ(zeplin.summary_path, "status");

  struct ZoomRow {
    const char* action;
    const char* path;
    Texts required;
    Pairs query;
    const char* url;
  };
  const ZoomRow zoom_rows[] = {
      {"meeting.list",
       "/v2/users/me/meetings",
       {},
       {{"type", "scheduled"}, {"page_size", "30"}},
       "id"},
      {"recording.list",
       "/v2/users/me/recordings",
       {"fromDate", "toDate"},
       {{"from", "{fromDate}"}, {"to", "{toDate}"}, {"page_size", "30"}},
       "uuid"},
  };
  const std::string zoom_base = text(manifest_of(built(), "zoom").at("officialBaseUrl"));
  for (const ZoomRow& r : zoom_rows) {
    SCOPED_TRACE(r.action);
    EXPECT_TRUE(provider_pool_supports_z("zoom", r.action));
    EXPECT_EQ(provider_pool_action_id_z("zoom", r.action), std::string("zoom.") + r.action);
    const ProviderRequestSpec s = *provider_pool_request_spec_z("zoom", r.action);
    EXPECT_EQ(s.action_ref, std::string("zoom.") + r.action);
    EXPECT_EQ(s.base_url, zoom_base);
    EXPECT_FALSE(s.requires_connection_base_url);
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.path_template, r.path);
    ASSERT_EQ(s.proxy_endpoint_patterns.size(), 1u);
    EXPECT_EQ(s.proxy_endpoint_patterns[0], r.path);
    EXPECT_EQ(s.proxy_methods[0], "GET");
    EXPECT_EQ(Texts(s.required_input_fields.begin(), s.required_input_fields.end()), r.required);
    EXPECT_EQ(name_values(s.default_query), r.query);
    EXPECT_TRUE(s.static_headers.empty());
    EXPECT_EQ(s.header_name, "Authorization");
    EXPECT_EQ(s.header_prefix, "Bearer ");
    EXPECT_EQ(s.pagination_kind, "cursor");
    EXPECT_EQ(s.cursor_param, "next_page_token");
    EXPECT_EQ(s.next_cursor_path, "next_page_token");
    EXPECT_FALSE(s.page_param);
    EXPECT_FALSE(s.offset_param);
    EXPECT_EQ(s.max_pages, 2u);
    EXPECT_EQ(s.max_attempts, 2u);
    EXPECT_EQ(s.list_pointer, "meetings");
    EXPECT_EQ(s.title_path, "topic");
    EXPECT_EQ(s.summary_path, "start_time");
    EXPECT_EQ(s.url_path, r.url);
    EXPECT_TRUE(s.read_only_certified);
  }
}

TEST(LetterZListing, EntriesInTableOrderAndKindsReplaced) {
  const auto zoom = provider_pool_listing_z("zoom", {});
  ASSERT_TRUE(zoom);
  ASSERT_EQ(zoom->size(), 2u);
  const ProviderOperationListing meetings{"zoom",
                                          "meeting",
                                          "meeting.list",
                                          "List Zoom meetings",
                                          {"organization", "project", "role"},
                                          {"meeting:read:list_meetings"},
                                          "oauth2",
                                          "low",
                                          false,
                                          false};
  EXPECT_EQ((*zoom)[0], meetings);
  EXPECT_EQ((*zoom)[1].operation, "recording.list");
  EXPECT_EQ((*zoom)[1].label, "List Zoom cloud recordings");
  EXPECT_EQ((*zoom)[1].permissions, Texts{"cloud_recording:read:list_user_recordings"});
  const auto kinded = provider_pool_listing_z("zoom", {std::string("webinar"), std::nullopt});
  for (const auto& e : *kinded) EXPECT_EQ(e.resource, "webinar");
  const auto zendesk = provider_pool_listing_z("zendesk", {});
  ASSERT_EQ(zendesk->size(), 2u);
  EXPECT_EQ((*zendesk)[0].operation, "ticket.search");
  EXPECT_EQ((*zendesk)[1].operation, "ticket.read");
  EXPECT_EQ((*zendesk)[1].resource, "support");
  EXPECT_EQ((*zendesk)[1].auth_kind, "oauth2");
  EXPECT_EQ((*zendesk)[1].permissions, Texts{"read"});
  const auto zeplin = provider_pool_listing_z("zeplin", {});
  ASSERT_EQ(zeplin->size(), 1u);
  EXPECT_EQ((*zeplin)[0].resource, "design_project");
  EXPECT_EQ((*zeplin)[0].auth_kind, "api_key");
  const auto zerobounce = provider_pool_listing_z("zerobounce", {});
  ASSERT_EQ(zerobounce->size(), 1u);
  EXPECT_EQ((*zerobounce)[0].label, "Read ZeroBounce account status");
  for (const char* id : {"Zoom", "zoom ", "youtube", "google", "", "xero"}) {
    EXPECT_FALSE(provider_pool_listing_z(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
