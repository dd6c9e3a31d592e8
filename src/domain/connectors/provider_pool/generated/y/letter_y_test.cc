// Letter y: YouTube's record and manifest (a ready search with no connection of its own, run on
// the Google connection), and its one pair keyed by "google".
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/y/letter_y.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A fresh contribution per call keeps the tests independent of each other.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  build_provider_pool_youtube(c);
  return c;
}

TEST(LetterYCatalog, AReadyRecordWithoutAConnectionOfItsOwn) {
  const catalog::ConnectorCatalogContribution c = built();
  ASSERT_EQ(c.definitions.size(), 1u);
  // No app connection and no handle, although the action is ready: the row names google as the
  // owner of the connection, so YouTube adds only its definition.
  EXPECT_TRUE(c.instances.empty());
  EXPECT_TRUE(c.resources.empty());
  const catalog::ConnectorDefinition& d = c.definitions[0];
  EXPECT_EQ(d.id, "youtube");
  EXPECT_EQ(d.display_name, "YouTube");
  // The summary is formed from the manifest id, which itself comes from the provider id: "youtube"
  // gives nuvra.provider.youtube.v1.
  EXPECT_EQ(d.summary,
            "Nuvra provider-pool read-only connector generated from nuvra.provider.youtube.v1.");
  EXPECT_EQ(d.category, "Marketing");
  EXPECT_EQ(d.source_kind, "provider_pool");
  EXPECT_EQ(d.status, "available");
  EXPECT_EQ(d.auth_type, "no_auth");
  ASSERT_EQ(d.capabilities.size(), 1u);
  // The id is "connection." plus provider id plus action. As the action already begins with
  // youtube, the word appears twice; capability_id below is the bare action.
  EXPECT_EQ(d.capabilities[0].id, "connection.youtube.youtube.video.search");
  EXPECT_EQ(d.capabilities[0].capability_id, "youtube.video.search");
  EXPECT_EQ(d.capabilities[0].title, "Read YouTube video");
  EXPECT_EQ(d.capabilities[0].execution_mode, "provider_pool_readonly");
  EXPECT_EQ(d.capabilities[0].input_kind, "query");
  EXPECT_EQ(d.capabilities[0].output_kind, "video_results");
  EXPECT_TRUE(d.capabilities[0].route_candidate);
  ASSERT_EQ(d.resources.size(), 1u);
  EXPECT_EQ(d.resources[0].kind, "video");
  EXPECT_EQ(d.resources[0].title, "YouTube video");
  EXPECT_EQ(d.resources[0].count, 1u);
  ASSERT_EQ(d.surfaces.size(), 1u);
  EXPECT_EQ(d.surfaces[0].kind, "app_connections");
  EXPECT_EQ(d.surfaces[0].page_id, "appConnections");
  EXPECT_TRUE(d.links.empty());
  EXPECT_EQ(d.stats.capability_count, 1u);
  EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
  EXPECT_EQ(d.notes.size(), 1u);
}

// Compares whole JSON fragments as text, which pins the key order and the empty lists as well as
// the values.
TEST(LetterYCatalog, TheManifestNamesGoogleAsItsConnection) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& m = manifest_of(c, "youtube");
  const std::string written = json::write(m);
  // Keys are written in sorted order, so aliases opens the manifest and variants closes it.
  // Together with the count of 21 this exposes a key added or dropped anywhere between them.
  EXPECT_TRUE(written.starts_with(R"({"aliases":["youtube","video","search"],)")) << written;
  EXPECT_TRUE(written.ends_with(R"("variants":[]})"));
  EXPECT_EQ(m.as_object().size(), 21u);
  EXPECT_EQ(m.at("manifestId"), "nuvra.provider.youtube.v1");
  EXPECT_EQ(m.at("manifestVersion"), "1.0.0");
  // The owner is written twice, here and in packMetadata below, both from the row's
  // existing_connection_owner.
  EXPECT_EQ(m.at("connectionOwnerId"), "google");
  EXPECT_EQ(json::write(m.at("packMetadata")),
            R"({"connectionOwnerId":"google","distribution":"bundled",)"
            R"("executionRoute":"existing_adapter","providerPack":"nuvra_use_case_apps_v1",)"
            R"("tier":"high_value_action_ready_v1"})");
  // "secret" is false because the row sets auth_secret to false, and there is no "oauth" member
  // because the row has no OAuth block.
  EXPECT_EQ(json::write(m.at("auth")),
            R"({"label":"Uses the existing Google Workspace connection","secret":false,)"
            R"("type":"no_auth"})");
  EXPECT_EQ(json::write(m.at("authDelivery")),
            R"({"defaultMode":"no_auth","deliveryModes":["no_auth"],"managedOAuth":)"
            R"({"availability":"unavailable","brokerAdapterId":null,"supportedCustody":[]}})");
  // With nothing for a user to fill in, both lists are present but empty; at() would throw if a
  // key were absent.
  EXPECT_EQ(json::write(m.at("connectionConfig")), "[]");
  EXPECT_EQ(json::write(m.at("credentialFields")), "[]");
  // Ready actions are listed by full action id, the same string the lookup returns for the google
  // pair, not by the capability id.
  EXPECT_EQ(json::write(m.at("providerMaturity").at("readyActionIds")),
            R"(["youtube.youtube.video.search"])");
  EXPECT_EQ(json::write(m.at("providerMaturity").at("blockerCodes")), "[]");
  EXPECT_EQ(m.at("providerMaturity").at("level"), "action_ready");
  EXPECT_TRUE(m.at("providerMaturity").at("certification").is_null());
  EXPECT_EQ(m.at("docsConnect"), m.at("setupGuideUrl"));
  EXPECT_TRUE(text(m.at("docsConnect")).ends_with("/youtube/v3/docs"));
  EXPECT_EQ(m.at("brand").at("faviconUrl"), m.at("brand").at("iconUrl"));
  EXPECT_EQ(text(m.at("brand").at("iconUrl")),
            text(m.at("brand").at("websiteUrl")) + "/favicon.ico");
  EXPECT_EQ(m.at("brand").at("localAsset"), "/connection-brands/apps/youtube.svg");
  const bj::array& from = m.at("generatedFrom").as_array();
  // A fatal check, because from[6] below reads the seventh element and needs it to exist.
  ASSERT_EQ(from.size(), 7u);
  EXPECT_TRUE(text(from[6]).ends_with("/providers/youtube/fixtures/response.json"));
}

const LetterLookups kLookups{&provider_pool_supports_y, &provider_pool_action_id_y,
                             &provider_pool_request_spec_y};

// Guards the split between catalog and requests: the record is filed under youtube, the runnable
// pair under google.
TEST(LetterYTables, KeyedByGoogleNotByYouTube) {
  EXPECT_TRUE(provider_pool_supports_y("google", "youtube.video.search"));
  EXPECT_EQ(provider_pool_action_id_y("google", "youtube.video.search"),
            "youtube.youtube.video.search");
  // The first pair is the important one: the catalog's own id must not run the search. The others
  // vary case, prefix and trailing space, or name a Google action that belongs to another table.
  expect_unknown(kLookups, {{"youtube", "youtube.video.search"},
                            {"Google", "youtube.video.search"},
                            {"google", "video.search"},
                            {"google", "youtube.video.search "},
                            {"google", "document.read"},
                            {"", ""}});
  const ProviderRequestSpec s = *provider_pool_request_spec_y("google", "youtube.video.search");
  EXPECT_EQ(s.action_ref, "youtube.youtube.video.search");
  // The base URL stands in both the provider row and the request row; this keeps the two from
  // drifting apart.
  EXPECT_EQ(s.base_url, text(manifest_of(built(), "youtube").at("officialBaseUrl")));
  EXPECT_FALSE(s.requires_connection_base_url);
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path_template, "/youtube/v3/search");
  // Fatal, since the next line indexes the list. The single pattern equals the path template, so
  // the proxy endpoint list has no entry beyond the search path.
  ASSERT_EQ(s.proxy_endpoint_patterns.size(), 1u);
  EXPECT_EQ(s.proxy_endpoint_patterns[0], "/youtube/v3/search");
  EXPECT_EQ(s.proxy_methods[0], "GET");
  // Copied into a vector so that the fields can be compared as one list, order included.
  EXPECT_EQ(
      std::vector<std::string_view>(s.required_input_fields.begin(), s.required_input_fields.end()),
      std::vector<std::string_view>{"query"});
  EXPECT_EQ(name_values(s.default_query), (Pairs{{"q", "{query}"}}));
  EXPECT_EQ(name_values(s.static_headers), (Pairs{{"Accept", "application/json"}}));
  EXPECT_EQ(s.header_scheme, "token");
  EXPECT_EQ(s.header_prefix, "Bearer ");
  EXPECT_EQ(s.list_pointer, "items");
  EXPECT_EQ(s.title_path, "snippet.title");
  EXPECT_EQ(s.summary_path, "snippet.description");
  EXPECT_FALSE(s.url_path);
  // From here on, apart from nothing in the row, the values come from the shared request defaults:
  // one page, no pagination, a timeout of 20000 ms and the read-only mark.
  EXPECT_EQ(s.max_pages, 1u);
  EXPECT_FALSE(s.pagination_kind);
  EXPECT_EQ(s.timeout_ms, 20000u);
  EXPECT_TRUE(s.read_only_certified);
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
