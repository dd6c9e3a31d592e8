// Letter w: the fifteen records against their definitions in registration order, the six
// runnable rows, the lookups' near misses and the listing.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_catalog_test_support.h"
#include "domain/connectors/provider_pool/generated/w/letter_w.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using testing::ExpectedProvider;
using testing::Texts;

using testing::Pairs;
using testing::pairs_of;
using testing::texts_of;

// Registers into a new contribution on each call, so no test sees what another did to its catalog.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_w(c);
  return c;
}

// These names pair up: each catalog constant is used with the pack constant that follows it, kCom
// with kComPack, kCol with kColPack and kHigh with kUse.
const std::string kCom = "commercial_communication_catalog_v1";
const std::string kComPack = "nuvra_communication_apps_v1";
const std::string kCol = "commercial_collaboration_readonly_v1";
const std::string kColPack = "nuvra_collaboration_apps_v1";
const std::string kHigh = "high_value_action_ready_v1";
const std::string kUse = "nuvra_use_case_apps_v1";
// The usual key lists for a provider with an API key: baseUrl as connection setting and apiKey as
// credential. WordPress keeps the first but replaces the second with two keys of its own, and the
// OAuth providers use neither.
const Texts kBase = {"baseUrl"};
const Texts kKey = {"apiKey"};
const Texts kR = {"resource"};

// Builds the expected record of a provider that offers nothing but account.read. The texts come
// from the display name: WhatsApp gives "Read WhatsApp account status", "WhatsApp account" and
// "WhatsApp connection credential". The id, which can differ from the name as in wecom_bot and
// WeCom Bot, is passed separately.
ExpectedProvider account(std::string id, std::string name, std::string category, Texts aliases,
                         std::string asset) {
  // The name goes into several members and is therefore copied, while aliases and asset are each
  // used once and can be moved. The members are filled by position, so this order has to follow
  // the declaration of ExpectedProvider.
  return {id,
          name,
          category,
          false,
          "api_key",
          {"account.read"},
          {"Read " + name + " account status"},
          kR,
          {"account_status"},
          "communication_account",
          name + " account",
          "0.1.0",
          std::move(aliases),
          "#4F6BED",
          std::move(asset),
          kCom,
          kComPack,
          name + " connection credential",
          kBase,
          kKey};
}

TEST(LetterWCatalog, FifteenRecordsInRegistrationOrder) {
  // Registration order is the byte order of the ids, unlike the order of the listing entries. The
  // boolean after the category is true for exactly the six providers that have a runnable row.
  // Webflow and Workday differ from the rest in version 1.0.0, in the catalog and pack names, and
  // in a colour ending in FF instead of ED, which is easy to miss when copying a row. The repeated
  // alias "communication" is expected as it stands: duplicates are not removed.
  const std::vector<ExpectedProvider> rows = {
      account("waboxapp", "waboxapp", "Communication",
              {"waboxapp", "communication", "communication"}, "waboxapp.png"),
      {"wakatime",
       "WakaTime",
       "Developer",
       true,
       "oauth2",
       {"project.list"},
       {"List WakaTime projects"},
       kR,
       {"code_project_results"},
       "code_project",
       "WakaTime code project",
       "0.1.0",
       {"wakatime", "code project", "project list"},
       "#4F6BED",
       "wakatime.svg",
       kCol,
       kColPack,
       "WakaTime OAuth",
       {"clientId"},
       {"clientSecret"}},
      {"webflow",
       "Webflow",
       "Marketing",
       true,
       "oauth2",
       {"site.list"},
       {"Read Webflow site"},
       kR,
       {"site_results"},
       "site",
       "Webflow site",
       "1.0.0",
       {"webflow", "site", "list"},
       "#4F6BFF",
       "webflow.svg",
       kHigh,
       kUse,
       "Webflow OAuth",
       {"clientId"},
       {"clientSecret"}},
      account("webinarjam", "WebinarJam", "Meetings", {"webinarjam", "meetings", "communication"},
              "webinarjam.png"),
      {"webvizio",
       "Webvizio",
       "Collaboration",
       false,
       "api_key",
       {"project.list"},
       {"List Webvizio projects"},
       kR,
       {"project_results"},
       "project",
       "Webvizio project",
       "0.1.0",
       {"webvizio", "project", "project list"},
       "#4F6BED",
       "webvizio.png",
       kCol,
       kColPack,
       "Webvizio API credential",
       kBase,
       kKey},
      account("wecom_bot", "WeCom Bot", "Communication",
              {"wecom bot", "communication", "communication"}, "wecom_bot.png"),
      account("whatsapp", "WhatsApp", "Communication",
              {"whatsapp", "communication", "communication"}, "whatsapp.svg"),
      account("woodpecker", "Woodpecker.co", "Sales", {"woodpecker.co", "sales", "communication"},
              "woodpecker.png"),
      {"wordpress",
       "WordPress",
       "CMS",
       true,
       "api_key",
       {"post.list"},
       {"List WordPress posts"},
       kR,
       {"post_results"},
       "post",
       "WordPress post",
       "0.2.0",
       {"wordpress", "post", "post list"},
       "#4F6BED",
       "wordpress.svg",
       kCol,
       kColPack,
       "WordPress API credential",
       kBase,
       {"username", "applicationPassword"}},
      {"workable",
       "Workable",
       "HR",
       true,
       "api_key",
       {"job.list"},
       {"List Workable jobs"},
       kR,
       {"job_results"},
       "job",
       "Workable job",
       "0.1.0",
       {"workable", "job", "job list"},
       "#4F6BED",
       "workable.svg",
       kCol,
       kColPack,
       "Workable API credential",
       kBase,
       kKey},
      {"workday",
       "Workday",
       "Productivity",
       true,
       "oauth2",
       {"worker.search"},
       {"Read Workday worker"},
       {"query"},
       {"worker_results"},
       "worker",
       "Workday worker",
       "1.0.0",
       {"workday", "worker", "search"},
       "#4F6BFF",
       "workday.png",
       kHigh,
       kUse,
       "Workday OAuth",
       {"clientId", "baseUrl"},
       {"clientSecret"}},
      {"workiom",
       "Workiom",
       "Business Management",
       false,
       "api_key",
       {"app.list"},
       {"List Workiom applications"},
       kR,
       {"business_app_results"},
       "business_app",
       "Workiom business app",
       "0.1.0",
       {"workiom", "business app", "app list"},
       "#4F6BED",
       "workiom.png",
       kCol,
       kColPack,
       "Workiom API credential",
       kBase,
       kKey},
      {"workpath",
       "Workpath",
       "Strategy",
       false,
       "api_key",
       {"objective.list"},
       {"List Workpath objectives"},
       kR,
       {"objective_results"},
       "objective",
       "Workpath objective",
       "0.1.0",
       {"workpath", "objective", "objective list"},
       "#4F6BED",
       "workpath.png",
       kCol,
       kColPack,
       "Workpath API credential",
       kBase,
       kKey},
      {"worksnaps",
       "Worksnaps",
       "Time Tracking",
       false,
       "api_key",
       {"project.list"},
       {"List Worksnaps projects"},
       kR,
       {"time_project_results"},
       "time_project",
       "Worksnaps time project",
       "0.1.0",
       {"worksnaps", "time project", "project list"},
       "#4F6BED",
       "worksnaps.png",
       kCol,
       kColPack,
       "Worksnaps API credential",
       kBase,
       kKey},
      {"wrike",
       "Wrike",
       "Project Management",
       true,
       "api_key",
       {"folder.list"},
       {"List Wrike folders"},
       kR,
       {"project_folder_results"},
       "project_folder",
       "Wrike project folder",
       "0.1.0",
       {"wrike", "project folder", "folder list"},
       "#4F6BED",
       "wrike.png",
       kCol,
       kColPack,
       "Wrike API credential",
       kBase,
       kKey},
  };
  // The listing function goes along with the records, so the helper has both the catalog and the
  // listing of this letter at hand.
  testing::expect_generated_catalog(built(), rows, &provider_pool_listing_w);
  // Takes a newly built catalog instead of sharing the one handed to the check before it.
  testing::expect_separate_copies(built());
}

TEST(LetterWCatalog, ProvidersThatLeaveTheCommonForm) {
  // Held in a named variable for the whole test, because the manifests below are bound by
  // reference and used long after the call that fetched them.
  const catalog::ConnectorCatalogContribution c = built();
  // WordPress: no API host, an example in place of a default, two secret credentials.
  const bj::value& wp = testing::manifest_of(c, "wordpress");
  // A null here goes with the wordpress row having no base URL: the host has to come from the
  // connection.
  EXPECT_TRUE(wp.at("officialBaseUrl").is_null());
  // Comparing the serialised text checks member order as well as values. The expected order is
  // alphabetical by key.
  const std::string base = json::write(wp.at("connectionConfig").at(0));
  // The text is checked from both ends, which leaves only the host of the example open. A
  // "default" member would sort before "description" and break this prefix, so its absence is
  // covered too.
  EXPECT_TRUE(base.starts_with(R"({"description":"HTTPS origin for the WordPress site, without )"
                               R"(the /wp-json path suffix.","docSection":"advanced",)"
                               R"("example":"https://)"))
      << base;
  // Starts with the quote that closes the example value. The order 1 seen here is continued by the
  // credentials, which carry 2 and 3.
  EXPECT_TRUE(base.ends_with(R"(","key":"baseUrl","optional":false,"order":1,"secret":false,)"
                             R"("title":"Base URL","type":"url"})"))
      << base;
  // The whole array is compared, so an additional credential would fail as well. The username
  // counts as secret although its type is a plain string; only the application password has the
  // type password.
  EXPECT_EQ(json::write(wp.at("credentialFields")),
            R"([{"description":"WordPress user associated with the application password.",)"
            R"("docSection":"credential","key":"username","optional":false,"order":2,)"
            R"("secret":true,"title":"WordPress username","type":"string"},)"
            R"({"description":"Application password limited to the connected WordPress site.",)"
            R"("docSection":"credential","key":"applicationPassword","optional":false,"order":3,)"
            R"("secret":true,"title":"WordPress application password","type":"password"}])");
  // Workday: the OAuth block, its client ID before an account base URL without default.
  const bj::value& wd = testing::manifest_of(c, "workday");
  // As with WordPress, null matches a row without a base URL, and the account's own address is
  // asked for in connectionConfig.
  EXPECT_TRUE(wd.at("officialBaseUrl").is_null());
  const bj::value& wdo = wd.at("auth").at("oauth");
  // The count catches members that the checks below do not name: they cover six of the eight.
  EXPECT_EQ(wdo.as_object().size(), 8u);
  // The same value appears as the permission of the Workday listing entry, so a change of scope
  // has to be made in both places.
  EXPECT_EQ(wdo.at("scopes"), (bj::array{"workers:read"}));
  EXPECT_EQ(wdo.at("pkce"), "S256");
  EXPECT_EQ(wdo.at("tokenAuthMethod"), "client_secret_post");
  // Compares the two members with each other: tokens are refreshed at the endpoint that issues
  // them.
  EXPECT_EQ(wdo.at("refreshTokenUrl"), wdo.at("tokenUrl"));
  // Only the end of the path is fixed, which leaves the host out of the test.
  EXPECT_TRUE(std::string(wdo.at("authorizationUrl").as_string()).ends_with("/oauth2/authorize"));
  // Index 1, because the client ID comes first. The full text shows that there is neither a
  // default nor an example, unlike the WordPress base URL, which has an example.
  EXPECT_EQ(json::write(wd.at("connectionConfig").at(1)),
            R"({"description":"Account-specific Workday API base URL.","docSection":"advanced",)"
            R"("key":"baseUrl","optional":false,"order":2,"secret":false,"title":"Base URL",)"
            R"("type":"url"})");
  // Numbering runs on from connectionConfig into credentialFields: the base URL has order 2, so
  // the client secret follows with 3.
  EXPECT_EQ(wd.at("credentialFields").at(0).at("order"), 3);
  EXPECT_EQ(wd.at("credentialFields").at(0).at("docSection"), "oauth");
  EXPECT_EQ(wd.at("docsConnect"), wd.at("setupGuideUrl"));
  // Webflow: no refresh endpoint, PKCE, the secret third.
  const bj::value& wf = testing::manifest_of(c, "webflow");
  // Absence is tested with contains, since a member that is present but null would be a different
  // manifest.
  EXPECT_FALSE(wf.at("auth").at("oauth").as_object().contains("refreshTokenUrl"));
  // One fewer than the eight of Workday, which fits the missing refresh endpoint.
  EXPECT_EQ(wf.at("auth").at("oauth").as_object().size(), 7u);
  EXPECT_EQ(wf.at("auth").at("oauth").at("pkce"), "S256");
  EXPECT_EQ(wf.at("credentialFields").at(0).at("order"), 3);
  // WakaTime: no PKCE, its own API host beside the website that signs in.
  const bj::value& wk = testing::manifest_of(c, "wakatime");
  const bj::value& wko = wk.at("auth").at("oauth");
  // The absence of PKCE is written as the string "none", not as null or a missing member.
  EXPECT_EQ(wko.at("pkce"), "none");
  // This OAuth scope is not the permission shown in the listing, where WakaTime has plain "read".
  // The two values are kept separately.
  EXPECT_EQ(wko.at("scopes"), (bj::array{"read_stats.projects"}));
  EXPECT_EQ(wko.at("refreshTokenUrl"), wko.at("tokenUrl"));
  // Ties the token endpoint to the brand's website by prefix, while the inequality below makes
  // sure that the API base is not that same address.
  EXPECT_TRUE(std::string(wko.at("tokenUrl").as_string())
                  .starts_with(std::string(wk.at("brand").at("websiteUrl").as_string())));
  EXPECT_NE(wk.at("officialBaseUrl"), wk.at("brand").at("websiteUrl"));
  EXPECT_TRUE(
      std::string(wk.at("docsConnect").as_string()).ends_with("/developers#authentication"));
  // The one URL five times of the account-status providers.
  for (std::string_view id : {"waboxapp", "webinarjam", "wecom_bot", "whatsapp", "woodpecker"}) {
    SCOPED_TRACE(id);
    const bj::value& m = testing::manifest_of(c, id);
    for (std::string_view key : {"docsConnect", "setupGuideUrl", "officialBaseUrl"}) {
      // Checks that the addresses agree with the brand's website without spelling any of them out,
      // so a provider can move to a new address if all four members change together.
      EXPECT_EQ(m.at(key), m.at("brand").at("websiteUrl")) << key;
    }
  }
  // Fixes the exact wording for Workable, both here and in the base URL description that follows.
  EXPECT_EQ(testing::manifest_of(c, "workable").at("credentialFields").at(0).at("description"),
            "Workable API token used only for bounded job metadata reads.");
  EXPECT_EQ(testing::manifest_of(c, "workable").at("connectionConfig").at(0).at("description"),
            "Official Workable API base URL.");
}

TEST(LetterWTables, TheSixRunnableRows) {
  // Rows are filled by position, and neighbours such as title and summary share a type, so
  // swapping two values compiles and shows up only as a failed comparison. An empty optional means
  // that the spec must leave that member unset, not that the check is skipped.
  struct Row {
    std::string_view provider;
    std::string_view action;
    std::optional<std::string_view> base;
    std::string_view path;
    Texts required;
    Pairs query;
    Pairs headers;
    std::optional<std::string_view> list;
    std::string_view title;
    std::string_view summary;
    std::optional<std::string_view> url;
  };
  // The expectations are written out again instead of being read from the table, so an accidental
  // edit there is noticed. Their order does not matter, as each row is looked up by provider and
  // action.
  const Row rows[] = {
      {"wrike",
       "folder.list",
       "https://www.wrike.com",
       "/api/v4/folders",
       {},
       {},
       {{"Accept", "application/json"}},
       "data",
       "title",
       "scope",
       std::nullopt},
      {"webflow",
       "site.list",
       "https://api.webflow.com",
       "/v2/sites",
       {},
       {},
       {{"Accept", "application/json"}},
       std::nullopt,
       "displayName",
       "shortName",
       "customDomains.0.url"},
      {"workday",
       "worker.search",
       std::nullopt,
       "/workers",
       {"query"},
       {{"q", "{query}"}},
       {{"Accept", "application/json"}},
       "data",
       "name",
       "descriptor",
       "id"},
      {"wakatime",
       "project.list",
       "https://api.wakatime.com",
       "/api/v1/users/current/projects",
       {},
       {},
       {{"Accept", "application/json"}},
       "data",
       "name",
       "last_heartbeat_at",
       std::nullopt},
      {"workable",
       "job.list",
       "https://www.workable.com",
       "/spi/v3/jobs",
       {},
       {{"limit", "20"}},
       {},
       "jobs",
       "title",
       "state",
       "shortlink"},
      {"wordpress",
       "post.list",
       std::nullopt,
       "/wp-json/wp/v2/posts",
       {},
       {{"per_page", "20"}, {"context", "view"}, {"_fields", "id,slug,status,link,title"}},
       {},
       "$",
       "title.rendered",
       "status",
       "link"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.provider);
    // Joined here from its two halves, for example workday and worker.search into
    // workday.worker.search, and compared with both the id lookup and the id inside the spec. That
    // catches a row whose literal id does not fit its key.
    const std::string dotted = std::string(r.provider) + "." + std::string(r.action);
    EXPECT_TRUE(provider_pool_supports_w(r.provider, r.action));
    EXPECT_EQ(provider_pool_action_id_w(r.provider, r.action), dotted);
    const auto s = provider_pool_request_spec_w(r.provider, r.action);
    // Has to be an ASSERT, because the lines below dereference the optional. A failure leaves the
    // whole test, so later rows are then not checked.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->action_ref, dotted);
    EXPECT_EQ(s->base_url, r.base);
    // True for workday and wordpress, the two rows without a base, and false for the other four.
    // It is derived from the base and needs no column of its own.
    EXPECT_EQ(s->requires_connection_base_url, !r.base);
    EXPECT_EQ(s->path_template, r.path);
    // The path appears twice in a spec, as the request template and as the single allowed proxy
    // pattern, and both must stay equal.
    EXPECT_EQ(texts_of(s->proxy_endpoint_patterns), Texts{std::string(r.path)});
    EXPECT_EQ(texts_of(s->required_input_fields), r.required);
    EXPECT_EQ(pairs_of(s->default_query), r.query);
    EXPECT_EQ(pairs_of(s->static_headers), r.headers);
    EXPECT_EQ(s->list_pointer, r.list);
    EXPECT_EQ(s->title_path, r.title);
    EXPECT_EQ(s->summary_path, r.summary);
    EXPECT_EQ(s->url_path, r.url);
    // From here to the empty placeholders, the expected values are the same for all six rows, so
    // they are literals and not columns. A row that starts to set one of them needs a column or an
    // exception like the one for WordPress.
    EXPECT_EQ(s->method, "GET");
    EXPECT_EQ(texts_of(s->proxy_methods), Texts{"GET"});
    EXPECT_EQ(s->header_name, "Authorization");
    EXPECT_EQ(s->executor, "generic_http");
    EXPECT_EQ(s->timeout_ms, 20000u);
    EXPECT_EQ(s->retry_backoff_ms, 250u);
    // 65536 bytes is 64 KiB.
    EXPECT_EQ(s->response_byte_limit, 65536u);
    EXPECT_EQ(s->page_size, 0u);
    EXPECT_EQ(s->first_page, 1u);
    // With a limit of one page and no pagination kind, a list action makes do with a single
    // response. For Workable that goes with a limit of 20 in the query.
    EXPECT_EQ(s->max_pages, 1u);
    EXPECT_TRUE(s->read_only_certified);
    EXPECT_FALSE(s->pagination_kind);
    EXPECT_FALSE(s->body_template);
    EXPECT_FALSE(s->basic_password_value);
    EXPECT_FALSE(s->transient_executor);
    EXPECT_TRUE(s->named_headers.empty());
    EXPECT_TRUE(s->config_placeholders.empty());
    // WordPress is the one row that changes the authentication members; the other five keep the
    // token scheme with the Bearer prefix and leave both Basic fields unset.
    const bool basic = r.provider == "wordpress";
    EXPECT_EQ(s->header_scheme, basic ? "basic" : "token");
    EXPECT_EQ(s->header_prefix, basic ? "Basic " : "Bearer ");
    // The explicit optional type is needed because a string literal and nullopt have no common
    // type for the conditional operator.
    EXPECT_EQ(s->basic_username_field,
              basic ? std::optional<std::string_view>("username") : std::nullopt);
    EXPECT_EQ(s->basic_password_field,
              basic ? std::optional<std::string_view>("applicationPassword") : std::nullopt);
  }
}

TEST(LetterWTables, LookupsMatchExactBytesOnly) {
  // Covers different kinds of near miss: changed case, a trailing space on either half, a plural,
  // a name cut short and an empty provider. Pairs like workiom with app.list are listed but have
  // no row. With wakatime and site.list both halves occur in the table, but in different rows, so
  // matching them separately would wrongly succeed. The last two providers do not belong to this
  // letter.
  const std::pair<std::string_view, std::string_view> misses[] = {
      {"Wrike", "folder.list"},       {"wrike ", "folder.list"},      {"wrike", "folder.list "},
      {"wrike", "folders.list"},      {"Workday", "worker.search"},   {"workday", "workers.search"},
      {"workiom", "app.list"},        {"workpath", "objective.list"}, {"waboxapp", "account.read"},
      {"worksnaps", "project.list"},  {"webflow", "account.read"},    {"wordpress", "posts.list"},
      {"wakatime", "site.list"},      {"workable", "job.lis"},        {"", "post.list"},
      {"pagerduty", "incident.list"}, {"novu", "subscriber.list"},
  };
  for (const auto& [provider, action] : misses) {
    // The views are turned into strings first, as the trace text is joined with the plus operator.
    SCOPED_TRACE(std::string(provider) + "/" + std::string(action));
    // All three lookups are asked for each pair, so that they cannot disagree about what is
    // runnable.
    EXPECT_FALSE(provider_pool_supports_w(provider, action));
    EXPECT_FALSE(provider_pool_action_id_w(provider, action));
    EXPECT_FALSE(provider_pool_request_spec_w(provider, action));
  }
}

TEST(LetterWListing, OneEntryEachWithItsDefaultOrTheRequestedKind) {
  // Holds all fifteen providers, including the nine without a runnable row, since the listing does
  // not depend on the rows. The permission is a single text here because each entry grants exactly
  // one.
  const struct {
    std::string_view id;
    std::string_view kind;
    std::string_view action;
    std::string_view label;
    std::string_view permission;
    std::string_view auth;
  } rows[] = {
      {"wrike", "project_folder", "folder.list", "List Wrike folders", "read", "api_key"},
      {"webflow", "site", "site.list", "Read Webflow site", "sites:read", "oauth2"},
      {"workday", "worker", "worker.search", "Read Workday worker", "workers:read", "oauth2"},
      {"workiom", "business_app", "app.list", "List Workiom applications", "read", "api_key"},
      {"waboxapp", "communication_account", "account.read", "Read waboxapp account status", "read",
       "api_key"},
      {"wakatime", "code_project", "project.list", "List WakaTime projects", "read", "oauth2"},
      {"webvizio", "project", "project.list", "List Webvizio projects", "read", "api_key"},
      {"whatsapp", "communication_account", "account.read", "Read WhatsApp account status", "read",
       "api_key"},
      {"workable", "job", "job.list", "List Workable jobs", "read", "api_key"},
      {"workpath", "objective", "objective.list", "List Workpath objectives", "read", "api_key"},
      {"worksnaps", "time_project", "project.list", "List Worksnaps projects", "read", "api_key"},
      {"wordpress", "post", "post.list", "List WordPress posts", "read", "api_key"},
      {"wecom_bot", "communication_account", "account.read", "Read WeCom Bot account status",
       "read", "api_key"},
      {"woodpecker", "communication_account", "account.read", "Read Woodpecker.co account status",
       "read", "api_key"},
      {"webinarjam", "communication_account", "account.read", "Read WebinarJam account status",
       "read", "api_key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // An empty request names no resource kind, so the entry must show the default kind from the
    // table.
    const auto listed = provider_pool_listing_w(row.id, {});
    ASSERT_TRUE(listed);
    // Exactly one entry is required before front() is called, which would be undefined on an empty
    // vector.
    ASSERT_EQ(listed->size(), 1u);
    const ProviderOperationListing& e = listed->front();
    EXPECT_EQ(e.connector_id, row.id);
    EXPECT_EQ(e.resource, row.kind);
    EXPECT_EQ(e.operation, row.action);
    EXPECT_EQ(e.label, row.label);
    // Comparing whole lists means that a second permission would fail, not just a wrong one.
    EXPECT_EQ(e.permissions, Texts{std::string(row.permission)});
    EXPECT_EQ(e.auth_kind, row.auth);
    testing::expect_common_listing_members(e);
    // The empty string is a case of its own: it counts as a requested kind and replaces the
    // default, so for wrike the resource becomes "" and not project_folder. What matters is
    // whether a kind was given, not whether it has text. "board" is no provider's default, which
    // shows that the kind is taken over without being checked against the table.
    for (const std::string requested : {"board", ""}) {
      EXPECT_EQ(provider_pool_listing_w(row.id, {requested, {}})->front().resource, requested);
    }
  }
  // Wrong case, an added letter and a trailing space must each give no listing at all, as opposed
  // to an empty vector. The same holds for the empty id and for ids outside this letter.
  for (std::string_view id : {"", "WRIKE", "wrikes", "wrike ", "tally", "pagerduty"}) {
    EXPECT_FALSE(provider_pool_listing_w(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
