// Letter e's runnable pairs, request specifications and listing, against rows written out here.
#include <map>

#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/e/letter_e.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;
using Opt = std::optional<std::string>;

// Every field a runnable row sets, written out from the provider's definition.
struct SpecRow {
  Sv provider;
  Sv action;
  Opt base_url;
  Sv path;
  Texts required;
  Pairs query;
  Pairs headers;
  Sv scheme;
  Sv header;
  Sv prefix;
  Pairs named;
  Opt basic_user;
  Opt basic_password;
  Opt list;
  Opt title;
  Opt summary;
  Opt url;
  std::uint64_t byte_limit;
};

Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

Opt opt(const std::optional<Sv>& v) { return v ? Opt(std::string(*v)) : std::nullopt; }

void expect_row(const SpecRow& r, const ProviderRequestSpec& spec) {
  const std::string dotted = std::string(r.provider) + "." + std::string(r.action);
  EXPECT_EQ(spec.action_ref, dotted);
  EXPECT_EQ(opt(spec.base_url), r.base_url);
  EXPECT_EQ(spec.requires_connection_base_url, !r.base_url.has_value());
  EXPECT_EQ(spec.method, "GET");
  EXPECT_EQ(spec.path_template, r.path);
  EXPECT_EQ(texts_of(spec.proxy_endpoint_patterns), Texts{std::string(r.path)});
  EXPECT_EQ(texts_of(spec.proxy_methods), Texts{"GET"});
  EXPECT_EQ(texts_of(spec.required_input_fields), r.required);
  EXPECT_EQ(pairs_of(spec.default_query), r.query);
  EXPECT_EQ(pairs_of(spec.static_headers), r.headers);
  EXPECT_EQ(spec.header_scheme, r.scheme);
  EXPECT_EQ(spec.header_name, r.header);
  EXPECT_EQ(spec.header_prefix, r.prefix);
  EXPECT_EQ(pairs_of(spec.named_headers), r.named);
  EXPECT_EQ(opt(spec.basic_username_field), r.basic_user);
  EXPECT_FALSE(spec.basic_password_field);
  EXPECT_EQ(opt(spec.basic_password_value), r.basic_password);
  EXPECT_EQ(opt(spec.list_pointer), r.list);
  EXPECT_EQ(opt(spec.title_path), r.title);
  EXPECT_EQ(opt(spec.summary_path), r.summary);
  EXPECT_EQ(opt(spec.url_path), r.url);
  EXPECT_EQ(spec.response_byte_limit, r.byte_limit);
  // What every generated read shares.
  EXPECT_EQ(spec.executor, "generic_http");
  EXPECT_FALSE(spec.transient_executor);
  EXPECT_FALSE(spec.proxy_executor);
  EXPECT_FALSE(spec.body_template);
  EXPECT_FALSE(spec.pagination_kind);
  EXPECT_FALSE(spec.page_param);
  EXPECT_FALSE(spec.cursor_param);
  EXPECT_FALSE(spec.next_cursor_path);
  EXPECT_FALSE(spec.offset_param);
  EXPECT_TRUE(spec.config_placeholders.empty());
  EXPECT_EQ(spec.timeout_ms, 20000u);
  EXPECT_EQ(spec.retry_backoff_ms, 250u);
  EXPECT_EQ(spec.page_size, 0u);
  EXPECT_EQ(spec.first_page, 1u);
  EXPECT_EQ(spec.max_attempts, 2u);
  EXPECT_EQ(spec.max_pages, 1u);
  EXPECT_TRUE(spec.read_only_certified);
}

struct ListingRow {
  Sv provider;
  Sv action;
  Sv label;
  Sv kind;
  Texts permissions;
};

void expect_listing(std::span<const ListingRow> rows,
                    std::optional<std::vector<ProviderOperationListing>> (*listing)(
                        Sv, const ProviderOperationListingRequest&)) {
  std::map<Sv, std::vector<const ListingRow*>> by_provider;
  for (const ListingRow& r : rows) by_provider[r.provider].push_back(&r);
  for (const auto& [provider, expected] : by_provider) {
    SCOPED_TRACE(provider);
    const auto listed = listing(provider, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ProviderOperationListing& got = (*listed)[i];
      EXPECT_EQ(got.connector_id, provider);
      EXPECT_EQ(got.resource, expected[i]->kind);
      EXPECT_EQ(got.operation, expected[i]->action);
      EXPECT_EQ(got.label, expected[i]->label);
      EXPECT_EQ(got.permissions, expected[i]->permissions);
      EXPECT_EQ(got.auth_kind, "api_key");
      EXPECT_EQ(got.scope_kinds, (Texts{"organization", "project", "role"}));
      EXPECT_EQ(got.risk, "low");
      EXPECT_FALSE(got.write_operation);
      EXPECT_FALSE(got.approval_required);
    }
    // A requested kind, even an empty one, replaces every entry's.
    for (const std::string& kind : {std::string("survey"), std::string()}) {
      const auto overridden = listing(provider, {kind, {}});
      ASSERT_TRUE(overridden);
      for (const auto& e : *overridden) EXPECT_EQ(e.resource, kind);
    }
  }
}

const Pairs kAccept = {{"Accept", "application/json"}};
const Opt kNone;

const std::vector<SpecRow>& spec_rows() {
  static const std::vector<SpecRow> rows = {
      {"easypost",
       "tracker.list",
       "https://api.easypost.com",
       "/v2/trackers",
       {},
       {{"page_size", "20"}},
       kAccept,
       "basic",
       "Authorization",
       "Basic ",
       {},
       "apiKey",
       std::string(),
       "trackers",
       "tracking_code",
       "status",
       kNone,
       65536},
      {"elasticsearch",
       "index.list",
       kNone,
       "/_cat/indices",
       {},
       {{"format", "json"}, {"h", "health,status,index,docs.count,store.size"}, {"s", "index"}},
       kAccept,
       "token",
       "Authorization",
       "ApiKey ",
       {},
       kNone,
       kNone,
       "$",
       "index",
       "health",
       kNone,
       65536},
      {"elasticsearch",
       "cluster.health.read",
       kNone,
       "/_cluster/health",
       {},
       {},
       kAccept,
       "token",
       "Authorization",
       "ApiKey ",
       {},
       kNone,
       kNone,
       kNone,
       "cluster_name",
       "status",
       kNone,
       32768},
      {"elevenlabs",
       "voice.list",
       "https://api.elevenlabs.io",
       "/v1/voices",
       {},
       {},
       kAccept,
       "token",
       "xi-api-key",
       "",
       {},
       kNone,
       kNone,
       "voices",
       "name",
       "description",
       "voice_id",
       65536},
  };
  return rows;
}

TEST(LetterETables, EveryRunnableRowHoldsItsValues) {
  for (const SpecRow& r : spec_rows()) {
    SCOPED_TRACE(std::string(r.provider) + "/" + std::string(r.action));
    EXPECT_TRUE(provider_pool_supports_e(r.provider, r.action));
    EXPECT_EQ(provider_pool_action_id_e(r.provider, r.action),
              std::string(r.provider) + "." + std::string(r.action));
    const auto spec = provider_pool_request_spec_e(r.provider, r.action);
    ASSERT_TRUE(spec);
    expect_row(r, *spec);
  }
  // The empty password is there, not absent: the Basic value is "key:".
  const auto easypost = provider_pool_request_spec_e("easypost", "tracker.list");
  ASSERT_TRUE(easypost->basic_password_value.has_value());
  EXPECT_TRUE(easypost->basic_password_value->empty());
  // The EasyPost base is the one its manifest shows.
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_e(c);
  EXPECT_EQ(c.definitions[0].metadata_json.at("officialBaseUrl").as_string(), *easypost->base_url);
  EXPECT_EQ(c.definitions[2].metadata_json.at("officialBaseUrl").as_string(),
            *provider_pool_request_spec_e("elevenlabs", "voice.list")->base_url);
}

TEST(LetterETables, EveryOtherPairIsUnknown) {
  struct Miss {
    Sv provider;
    Sv action;
  };
  const Miss misses[] = {
      {"Elasticsearch", "cluster.health.read"},
      {"elasticsearch", "cluster.health"},
      {"elasticsearch", "cluster.health.read "},
      {"elasticsearch", "Index.list"},
      {"EasyPost", "tracker.list"},
      {"easypost", "tracker.list "},
      {"easypost", "trackers.list"},
      {"elevenlabs", "voices.list"},
      {"elevenlabs", "Voice.list"},
      {"easypost", "voice.list"},
      {"encharge", "account.read"},
      {"elorus", "invoice.list"},
      {"elevio", "article.list"},
      {"emailable", "account.read"},
      {"email_list_verify", "account.read"},
      {"expofp", "event.list"},
      {"", "tracker.list"},
      {"easypost", ""},
      {"figma", "file.read"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(std::string(m.provider) + "/" + std::string(m.action));
    EXPECT_FALSE(provider_pool_supports_e(m.provider, m.action));
    EXPECT_FALSE(provider_pool_action_id_e(m.provider, m.action));
    EXPECT_FALSE(provider_pool_request_spec_e(m.provider, m.action));
  }
}

TEST(LetterEListing, EntriesInCatalogActionOrder) {
  const std::vector<ListingRow> rows = {
      {"easypost", "tracker.list", "List EasyPost trackers", "tracker", {"read"}},
      {"elasticsearch", "index.list", "List Elasticsearch indices", "search_index", {"monitor"}},
      {"elasticsearch",
       "cluster.health.read",
       "Read Elasticsearch cluster health",
       "search_index",
       {"monitor"}},
      {"elevenlabs", "voice.list", "Read ElevenLabs voice", "voice", {"read"}},
      {"elevio", "article.list", "List Elevio articles", "knowledge_article", {"read"}},
      {"elorus", "invoice.list", "List Elorus invoices", "invoice", {"read"}},
      {"email_list_verify",
       "account.read",
       "Read EmailListVerify account status",
       "communication_account",
       {"read"}},
      {"emailable",
       "account.read",
       "Read Emailable account status",
       "communication_account",
       {"read"}},
      {"emailoctopus",
       "account.read",
       "Read EmailOctopus account status",
       "communication_account",
       {"read"}},
      {"encharge",
       "account.read",
       "Read Encharge account status",
       "communication_account",
       {"read"}},
      {"encodian", "template.list", "List Encodian templates", "document_template", {"read"}},
      {"erpnext", "project.list", "List ERPNext projects", "project", {"read"}},
      {"esignatures", "contract.list", "List eSignatures contracts", "contract", {"read"}},
      {"espocrm", "account.list", "List EspoCRM accounts", "crm_account", {"read"}},
      {"evenium", "event.list", "List Evenium events", "event", {"read"}},
      {"eventee", "event.list", "List Eventee events", "event", {"read"}},
      {"eventzilla", "event.list", "List Eventzilla events", "event", {"read"}},
      {"everhour", "project.list", "List Everhour projects", "time_project", {"read"}},
      {"expofp", "event.list", "List ExpoFP events", "event", {"read"}},
  };
  expect_listing(rows, &provider_pool_listing_e);
  EXPECT_EQ(rows.size(), 19u);
}

TEST(LetterEListing, OtherIdsAreNotLetterEs) {
  const std::string fifteen(15, 'e');
  const std::vector<Sv> ids = {"easypost ", "Easypost", "fireflies", "",
                               "easy",      "elastic",  "email",     fifteen};
  for (Sv id : ids) {
    EXPECT_FALSE(provider_pool_listing_e(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
