// The Notion catalog entries (default and named accounts, workspace and page resources), the
// configuration check, the scope mappings and the page readers they stand on.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "domain/connectors/catalog/notion_adapter.h"
#include "domain/connectors/catalog/notion_settings.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Thirty-two hex digits, used both as the tail of a page URL and as a bare page id, so that two
// differently written entries can name the same page.
constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef";

// Holds the inputs of a projection. Tests assign config or add connections first and call
// context() afterwards, since the context is built from the members at the moment of the call.
struct NotionFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  ProjectionContext context() const { return ProjectionContext{config, mcp, registry}; }
  // Registers a connected OAuth entry under its instance id; a second call with the same id
  // replaces the first. The config parameter hides the member of that name here, so it fills the
  // connection's own settings and leaves the fixture's configuration untouched.
  void add_oauth(std::string id, bool with_secret, std::map<std::string, std::string> config = {},
                 std::string connector = "notion") {
    auth::ConnectionAuthState s;
    s.instance_id = id;
    s.connector_id = std::move(connector);
    s.auth_kind = "oauth";
    s.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    s.generation = 1;
    auth::ConnectionAuthSnapshot snap;
    snap.connection_config = std::move(config);
    // The reference is made up and no secret is stored behind it. Its presence alone is what the
    // catalog later reports as tokenPresent.
    if (with_secret) snap.secret_ref = auth::ConnectionSecretRef{"ref-" + id, "t"};
    s.auth = snap;
    registry.connections[id] = std::move(s);
  }
};

// Five entries in five shapes: a URL, an object with an id and a blank title, true, a bare id
// string and null. Roadmap and dup lead to the same page id, so a reader that drops repeats
// returns four pages.
std::string fmt_pages() {
  return R"({"pages":{"Roadmap":{"url":"https://www.notion.so/Plan-)" + std::string(kHex) +
         R"(","title":"Roadmap"},
    "x":{"id":"abc","title":" ","name":"Ignored"},
    "fromkey":true,
    "dup":")" +
         std::string(kHex) + R"(",
    "k2":null}})";
}

// Keeps NUVRA_COMPOSIO_NOTION_PILOT off for a test.
struct PilotOff {
  // There is no destructor to put the variable back, so it stays unset for later tests in the same
  // process; a test that needs the switch on has to set it itself.
  PilotOff() { ::unsetenv("NUVRA_COMPOSIO_NOTION_PILOT"); }
};

// Checks how differently written page entries become page ids, in the order of the configuration,
// and how missing titles are filled in.
TEST(NotionPages, ConfiguredPagesAndIds) {
  const bj::value section = bj::parse(fmt_pages());
  const auto pages = notion_configured_pages(&section.as_object());
  // Five entries give four pages: dup repeats the id already taken from the Roadmap URL, and the
  // first one is kept. The size is asserted because the lines below index up to 3.
  ASSERT_EQ(pages.size(), 4u);
  // The id is the part of the URL after "Plan-", while the url field keeps the whole address.
  EXPECT_EQ(pages[0].page_id, kHex);
  EXPECT_EQ(pages[0].title, "Roadmap");
  EXPECT_EQ(pages[0].url, "https://www.notion.so/Plan-" + std::string(kHex));
  EXPECT_EQ(pages[1].page_id, "abc");
  EXPECT_EQ(pages[1].title, "Notion page abc");  // a blank title does not fall back to the name
  // With true as its value, the key itself is the page id; the null entry k2 is read the same way.
  EXPECT_EQ(pages[2].page_id, "fromkey");
  EXPECT_EQ(pages[2].title, "Notion page fromkey");
  EXPECT_EQ(pages[3].page_id, "k2");
  for (const auto& p : pages) EXPECT_EQ(p.source, "config.pages");
  // "pages" present but unusable ends the search.
  const bj::value odd = bj::parse(R"({"pages":5,"documents":["x"]})");
  EXPECT_TRUE(notion_configured_pages(&odd.as_object()).empty());
  // A null section is valid input and gives an empty list, so a caller may pass the result of a
  // failed lookup directly.
  EXPECT_TRUE(notion_configured_pages(nullptr).empty());
}

// Runs the default entry through its states: no token, ready with a token in either config
// section, and disabled with a token.
TEST(NotionCatalog, DefaultEntryStatusAndResources) {
  PilotOff off;
  struct Case {
    const char* config;
    const char* status;
    const char* summary;
    std::size_t resources;  // workspace and pages
    const char* resource_status;
    // Counts ready pages without the workspace: two resources, the workspace and a1, give 1. A
    // disabled connection gives 0 even though its six resources are still listed.
    std::uint32_t ready;
  };
  // The token is accepted as apiToken under appConnections.notion or as token in a top-level
  // notion section. The last row shows that switching the connection off changes the statuses but
  // keeps the workspace and all five pages in the catalog.
  const Case cases[] = {
      {R"({})", "not-configured", "Notion OAuth token is not configured", 0, "", 0},
      {R"({"appConnections":{"notion":{"apiToken":"secret_x","pages":["a1"]}}})", "configured",
       "1 page, Notion API 2026-03-11", 2, "configured", 1},
      {R"({"notion":{"token":"secret_x","apiVersion":"2022-06-28","pages":["a1","b2"]}})",
       "configured", "2 pages, Notion API 2022-06-28", 3, "configured", 2},
      {R"({"appConnections":{"notion":{"apiToken":"secret_x","enabled":false,
           "pages":["a1","b2","c3","d4","e5"]}}})",
       "disabled", "Notion OAuth token is configured but disabled", 6, "disabled", 0},
  };
  for (const Case& c : cases) {
    NotionFixture f;
    f.config = bj::parse(c.config);
    const auto out = build_notion_adapter_catalog(f.context());
    ASSERT_EQ(out.definitions.size(), 1u);
    EXPECT_EQ(out.definitions[0].status, c.status) << c.config;
    EXPECT_EQ(out.definitions[0].stats.enabled_resources, c.ready) << c.config;
    // Even an empty configuration yields the default instance, so the interface has an entry from
    // which to start the connection.
    ASSERT_EQ(out.instances.size(), 1u);
    EXPECT_EQ(out.instances[0].id, "app:notion");
    EXPECT_EQ(out.instances[0].config_summary, c.summary) << c.config;
    ASSERT_EQ(out.resources.size(), c.resources) << c.config;
    for (const auto& r : out.resources) EXPECT_EQ(r.status, c.resource_status) << c.config;
    // Index 1 is read whenever there are resources at all, so a new row that has a token must also
    // list a1 as its first page.
    if (!out.resources.empty()) {
      EXPECT_EQ(out.resources[0].id, "app:notion:workspace");
      EXPECT_EQ(out.resources[1].id, "app:notion:page:a1");
      EXPECT_EQ(out.resources[1].source_ref, "notion/page/a1");
    }
    // The token must not reach the metadata. Searching the serialized text covers nested values
    // too, whatever key they sit under.
    EXPECT_EQ(json::write(out.instances[0].metadata_json).find("secret_x"), std::string::npos);
  }
}

// The interface reads the managed sign-in from the catalog record's manifest; a broker list
// that also names "notion" keeps Notion's own broker adapter.
TEST(NotionCatalog, ManifestCarriesTheManagedDescriptor) {
  // Both broker lists must produce the same manifest, so the expectations stand inside the loop
  // and the list is printed on failure.
  for (const char* listed : {"", "notion,vercel"}) {
    testing::ScopedEnv env;
    env.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", listed);
    NotionFixture f;
    const auto out = build_notion_adapter_catalog(f.context());
    ASSERT_EQ(out.definitions.size(), 1u);
    const bj::value& manifest = out.definitions[0].metadata_json;
    // Compares whole JSON objects, so an added or missing key fails the test, while the order of
    // keys in the literal does not matter.
    EXPECT_EQ(manifest.at("managedOAuth"),
              bj::parse(R"({"availability":"production","connectEnabled":true,)"
                        R"("brokerAdapterId":"notion_broker_v1","supportedCustody":["local"],)"
                        R"("defaultCustody":"local","rawCredentialsIncluded":false})"))
        << listed;
    EXPECT_EQ(manifest.at("advancedAuth"),
              bj::parse(R"({"enabled":true,"deliveryModes":["byo_oauth"]})"));
    EXPECT_EQ(manifest.at("defaultAuthMode"), "managed_oauth");
  }
}

// Covers how named accounts are chosen, labelled and ordered beside the default entry, and how a
// Composio connection affects the default one.
TEST(NotionCatalog, NamedAccountsAndComposio) {
  PilotOff off;
  NotionFixture f;
  // The section is disabled and has no token. This shows that the switch belongs to the default
  // entry: the named accounts below still report enabled as true.
  f.config = bj::parse(R"({"appConnections":{"notion":{"enabled":false}}})");
  f.add_oauth("app:notion:work", true);
  f.add_oauth("app:notion:home", true);
  f.add_oauth("other-notion", false);
  // The id looks like a Notion account, but the connector is slack, so the entry must not appear.
  // The connector id decides, not the id's prefix.
  f.add_oauth("app:notion:team", true, {}, "slack");
  const auto out = build_notion_adapter_catalog(f.context());
  std::vector<std::string> ids;
  for (const auto& i : out.instances) ids.push_back(i.id + "|" + i.display_name);
  // Work was added before home, yet the accounts come out in id order after the default entry. The
  // escaped bytes are a middle dot in UTF-8; the space after them ends the hex escape, which would
  // otherwise swallow a following hex digit.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"app:notion|Notion", "app:notion:home|Notion \xC2\xB7 home",
                                      "app:notion:work|Notion \xC2\xB7 work",
                                      "other-notion|Notion \xC2\xB7 other-notion"}));
  // A missing token outranks the disabled switch: with both, the status is not-configured rather
  // than disabled.
  EXPECT_EQ(out.instances[0].status, "not-configured");
  // The connection id is what remains after "app:notion:". An id without that prefix, such as
  // other-notion, is used whole, both here and in the display name.
  EXPECT_EQ(out.instances[1].metadata_json.at("connectionId"), "home");
  EXPECT_EQ(out.instances[1].metadata_json.at("enabled"), true);
  EXPECT_EQ(out.instances[1].metadata_json.at("tokenPresent"), true);
  // An account without a secret reference reports no token but is still listed, and its workspace
  // below still counts as configured.
  EXPECT_EQ(out.instances[3].metadata_json.at("tokenPresent"), false);
  EXPECT_EQ(out.instances[3].metadata_json.at("connectionId"), "other-notion");
  // Each named account has its workspace; the default one has none while not configured.
  std::vector<std::string> resources;
  for (const auto& r : out.resources) resources.push_back(r.id + "|" + r.status);
  EXPECT_EQ(resources, (std::vector<std::string>{"app:notion:home:workspace|configured",
                                                 "app:notion:work:workspace|configured",
                                                 "other-notion:workspace|configured"}));

  // A Composio connection without the pilot switch is not enabled, while the check's own
  // "enabled" reads the section alone.
  NotionFixture c;
  c.config = bj::parse(R"({"appConnections":{"notion":{"apiToken":"t"}}})");
  // The entry takes the default connection's own id, so it changes the state of app:notion instead
  // of adding a named account.
  c.add_oauth("app:notion", false, {{"transport", "composio"}});
  const auto composio = build_notion_adapter_catalog(c.context());
  EXPECT_EQ(composio.definitions[0].status, "disabled");
  EXPECT_EQ(composio.instances[0].metadata_json.at("enabled"), false);
  EXPECT_EQ(composio.instances[0].metadata_json.at("composioPilotConnected"), true);
  records::ConnectionInstance app;
  app.id = "app:notion";
  app.connector_id = "notion";
  auto check = check_notion_adapter_config(c.context(), app);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->detail_json.at("checks").at("enabled"), true);
  EXPECT_EQ(check->message, "Notion OAuth token is missing.");  // the pilot refuses the credential
}

// Checks the three outcomes of the configuration check, then which instances it and the scope list
// decline.
TEST(NotionCheck, MessagesAndDeclinedInstances) {
  PilotOff off;
  struct Case {
    const char* config;
    const char* message;
    bool success;
  };
  // The second row puts the token in a nested credentials object, a further accepted place. The
  // third shows that a token alone is not enough: a disabled connection fails the check.
  const Case cases[] = {
      {R"({})", "Notion OAuth token is missing.", false},
      {R"({"notion":{"credentials":{"token":"t"}}})",
       "Notion adapter configuration is ready for document.read and document.write.", true},
      {R"({"notion":{"token":"t","enabled":false}})",
       "Notion OAuth token is configured but disabled.", false},
  };
  records::ConnectionInstance app;
  app.id = "app:notion";
  // The connector id is deliberately foreign: the instance id app:notion is enough for the check
  // to accept it.
  app.connector_id = "x";
  for (const Case& c : cases) {
    NotionFixture f;
    f.config = bj::parse(c.config);
    auto check = check_notion_adapter_config(f.context(), app);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->message, c.message) << c.config;
    EXPECT_EQ(check->success, c.success) << c.config;
    EXPECT_EQ(check->detail_json.at("instanceId"), "app:notion");
  }
  NotionFixture f;
  records::ConnectionInstance other;
  // Shares its first letters with app:notion but lacks the colon of a named account, and its
  // connector is another one, so both functions return nullopt.
  other.id = "app:notionx";
  other.connector_id = "gmail";
  EXPECT_FALSE(check_notion_adapter_config(f.context(), other));
  EXPECT_FALSE(list_notion_picker_options(other, {}));
  // The same odd id is accepted once the connector is notion, so either the instance id or the
  // connector id is sufficient.
  other.connector_id = "notion";
  EXPECT_TRUE(list_notion_picker_options(other, {}));
}

// Checks how the kind and capability filters combine, and that the full list keeps a fixed order.
TEST(NotionScopes, KindAndCapabilityFilters) {
  records::ConnectionInstance app;
  app.id = "app:notion";
  app.connector_id = "notion";
  struct Case {
    std::optional<std::string> kind;
    std::optional<std::string> capability;
    std::vector<std::string> mappings;  // capability@kind
  };
  // Kinds are trimmed, page is short for notion.page, and a blank kind means no filter. Reading
  // the workspace appears only when that kind is asked for; without a kind, document.read maps to
  // pages alone.
  const Case cases[] = {
      {std::nullopt,
       std::nullopt,
       {"document.search@notion.workspace", "document.read@notion.page",
        "document.write@notion.page"}},
      {"notion.workspace",
       std::nullopt,
       {"document.search@notion.workspace", "document.read@notion.workspace"}},
      {" page ", std::nullopt, {"document.read@notion.page", "document.write@notion.page"}},
      {"notion.page", "document.search", {}},
      {" ", "document.search", {"document.search@notion.workspace"}},
      {"notion.workspace", "document.read", {"document.read@notion.workspace"}},
      {"notion.workspace", "document.write", {}},
      {std::nullopt, "document.write", {"document.write@notion.page"}},
      {"notion.database", std::nullopt, {}},
      {std::nullopt, "message.send", {}},
  };
  for (const Case& c : cases) {
    auto got = list_notion_picker_options(app, {c.kind, c.capability});
    // A filter that matches nothing must still return a list, though an empty one; nullopt is kept
    // for instances of other connectors.
    ASSERT_TRUE(got);
    std::vector<std::string> names;
    for (const auto& m : *got) names.push_back(m.capability_id + "@" + m.resource_kind);
    EXPECT_EQ(names, c.mappings) << c.kind.value_or("-") << " " << c.capability.value_or("-");
  }
  // The positions used below rely on the unfiltered order: search, read, write.
  auto all = list_notion_picker_options(app, {});
  EXPECT_EQ(all->at(2).provider_oauth_scopes, (std::vector<std::string>{"insert_content"}));
  EXPECT_TRUE(all->at(2).approval_required);
  EXPECT_EQ(all->at(2).risk_level, "high");
  EXPECT_FALSE(all->at(0).write_operation);
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog

namespace nuvra::domain::connectors::catalog {
namespace {

// Adds a replaceable page search to the fixture and counts its calls, so a test can tell whether
// discovery went beyond the configured pages.
struct NotionDiscovery : NotionFixture {
  int searches = 0;
  // Fails by default, so a test that reaches the search without setting its own result sees the
  // failure path.
  std::function<Result<NotionPageSearch>()> search = [] {
    return Result<NotionPageSearch>(fail("search down"));
  };
  std::optional<Result<ResourceDiscoveryResult>> run(const ResourceDiscoveryRequest& request,
                                                     std::string instance = "app:notion",
                                                     std::string connector = "notion") {
    ProjectionContext c = context();
    // The stub ignores the credential, the request and the text it is given; tests learn that the
    // search ran, not what it was asked. It captures this, which holds because the context lives
    // no longer than this call.
    c.search_notion_pages = [this](const NotionCredential&, const ResourceDiscoveryRequest&,
                                   std::string_view) {
      ++searches;
      return search();
    };
    records::ConnectionInstance i;
    i.id = std::move(instance);
    i.connector_id = std::move(connector);
    return run_notion_resource_discovery(c, i, request);
  }
  std::string outcome(const ResourceDiscoveryRequest& request) {
    auto out = run(request);
    if (!out || !*out) return "<none>";
    const bj::object& d = (*out)->detail_json.as_object();
    return std::string(d.at("status").as_string()) + "|" + std::string(d.at("message").as_string());
  }
};

ResourceDiscoveryRequest domains_request(std::vector<std::string> domains) {
  ResourceDiscoveryRequest r;
  r.domains = std::move(domains);
  // Set even for an empty list, which makes "no domains wanted" differ from a request that names
  // no domains at all.
  r.domains_present = true;
  // With this set and no query or page token, discovery stays with the configured pages and does
  // not call the search.
  r.follow_pages = true;
  return r;
}

// One page as a bare id and one as an object with a title, so both forms pass through discovery.
constexpr const char* kTwoPages =
    R"({"appConnections":{"notion":{"apiToken":"t","pages":["0123456789abcdef0123456789abcdef",
       {"id":"fedcba9876543210fedcba9876543210","title":"Second"}]}}})";

// Follows the checks made before any search: the requested domains, then the credential, then the
// enabled switch.
TEST(NotionDiscoveryTest, DomainsCredentialsAndSwitch) {
  NotionDiscovery d;
  d.config = bj::parse(kTwoPages);
  EXPECT_EQ(d.outcome(domains_request({"notion.workspace"})),
            "empty|No Notion page domain was requested.");
  EXPECT_EQ(d.outcome(domains_request({})), "empty|No Notion page domain was requested.");
  // Domain names are case-sensitive but trimmed: "Pages" matches nothing, while " pages " in the
  // next check does.
  EXPECT_EQ(d.outcome(domains_request({"Pages"})), "empty|No Notion page domain was requested.");
  EXPECT_EQ(d.outcome(domains_request({" pages "})), "success|Loaded 2 configured Notion pages.");
  // Leaves domains_present at its default, which means no domain filter, so the configured pages
  // are loaded.
  ResourceDiscoveryRequest absent;
  absent.follow_pages = true;
  EXPECT_EQ(d.outcome(absent), "success|Loaded 2 configured Notion pages.");
  // Stands after all the runs above, so it proves that none of them called the search.
  EXPECT_EQ(d.searches, 0);
  auto skipped = d.run(domains_request({"notion.workspace", "x"}));
  EXPECT_EQ(
      json::write((*skipped)->detail_json.at("details")),
      R"({"adapterId":"notion","remoteDiscovery":"skipped","requestedDomains":["notion.workspace","x"]})");

  NotionDiscovery none;  // no token anywhere, checked before the switch
  none.config = bj::parse(R"({"appConnections":{"notion":{"enabled":false}}})");
  EXPECT_EQ(none.outcome(absent), "not-configured|Notion OAuth token is missing.");
  NotionDiscovery off;
  off.config = bj::parse(R"({"appConnections":{"notion":{"enabled":false,"apiToken":"t"}}})");
  auto disabled = off.run(absent);
  EXPECT_EQ(json::write((*disabled)->detail_json),
            R"({"details":{"adapterId":"notion","projectionOnly":true,"reason":"disabled",)"
            R"("remoteDiscovery":"skipped"},"message":"Notion connection is disabled.",)"
            R"("status":"disabled"})");
  // An instance of another connector gets nullopt rather than an empty result.
  EXPECT_FALSE(d.run(absent, "app:google-drive", "google"));
}

// Covers a failing search with and without configured pages, the merging of found and configured
// pages, a search that finds nothing, and the page size limits.
TEST(NotionDiscoveryTest, SearchOutcomesAndRepeats) {
  ResourceDiscoveryRequest shown;  // not stored: the search runs
  NotionDiscovery empty;
  empty.config = bj::parse(R"({"appConnections":{"notion":{"apiToken":"t"}}})");
  EXPECT_EQ(empty.outcome(shown),
            "unavailable|Notion resource discovery is unavailable; manual resource entry remains "
            "available.");
  NotionDiscovery one;
  one.config = bj::parse(
      R"({"appConnections":{"notion":{"apiToken":"t","pages":["0123456789abcdef0123456789abcdef"]}}})");
  // The same failed search that gave unavailable without pages gives partial here, because one
  // configured page can still be offered. The search error does not become an error of the whole
  // call; it is kept under details.remote.
  EXPECT_EQ(one.outcome(shown),
            "partial|Loaded 1 configured Notion page; remote search needs attention.");
  auto failed = one.run(shown);
  EXPECT_EQ(json::write((*failed)->detail_json.at("details").at("remote")),
            R"({"message":"search down","status":"error"})");

  NotionDiscovery found;
  found.config = bj::parse(kTwoPages);
  found.search = [] {
    NotionPageSearch s;
    // Has the id of the first configured page but another title, so the merge has to choose. Two
    // configured and two found pages, less the shared one, leave three.
    NotionPageSpec same{"0123456789abcdef0123456789abcdef", "From search", "notion-search", {}};
    NotionPageSpec other{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Third", "notion-search", {}};
    s.resources.push_back(notion_page_resource_entry("app:notion", same));
    s.resources.push_back(notion_page_resource_entry("app:notion", other));
    s.summary = bj::object{{"endpoint", "search"}, {"status", "success"}};
    return Result<NotionPageSearch>(std::move(s));
  };
  ResourceDiscoveryRequest query = domains_request({"page"});
  // The query makes the search run although the request has follow_pages set. Its spaces are kept
  // in the picker details.
  query.query = "  plan ";
  query.page_size = 500;
  auto out = found.run(query);
  ASSERT_TRUE(out && *out);
  std::vector<std::string> titles;
  for (const auto& r : (*out)->resources) titles.push_back(r.display_name);
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[2], "Third");
  EXPECT_NE(titles[0], "From search");  // the configured record wins
  EXPECT_EQ(json::write((*out)->detail_json.at("message")), R"("Discovered 3 Notion pages.")");
  EXPECT_EQ(
      json::write((*out)->detail_json.at("details").at("picker")),
      R"({"domains":["page"],"pageSize":100,"pageToken":null,"persisted":true,"query":"  plan "})");
  EXPECT_EQ(json::write((*out)->detail_json.at("details").at("remote")),
            R"({"endpoint":"search","status":"success"})");

  NotionDiscovery nothing;
  nothing.config = bj::parse(R"({"appConnections":{"notion":{"apiToken":"t"}}})");
  // A search that succeeds with no pages is reported as empty, unlike the failed one above, which
  // is unavailable.
  nothing.search = [] { return Result<NotionPageSearch>(NotionPageSearch{{}, bj::object()}); };
  EXPECT_EQ(nothing.outcome(shown),
            "empty|No Notion pages are configured. Add appConnections.notion.pages or search by "
            "title.");
  // The page size defaults to 25 and is clamped to 1 through 100: 0 becomes 1, 500 becomes 100,
  // and 40 stays as it is.
  for (auto [size, expected] : std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>>{
           {std::nullopt, 25}, {0, 1}, {500, 100}, {40, 40}}) {
    EXPECT_EQ(notion_discovery_page_size(size), expected);
  }
}

TEST(NotionToolSpecTest, TheTwoWorkspaceTools) {
  auto search = notion_workspace_tool_spec("document.search");
  ASSERT_TRUE(search);
  // Compares the complete schema text, descriptions included, so a change of wording must be made
  // here as well. Neither property is required, so the tool can be called with no arguments.
  EXPECT_EQ(json::write(search->input_schema),
            R"({"additionalProperties":false,"properties":{"limit":{"description":"How many pages )"
            R"(to return (default 10).","maximum":20,"minimum":1,"type":"integer"},"query":)"
            R"({"description":"Words in the page title. Omit to list the most recently edited )"
            R"(pages.","type":"string"}},"type":"object"})");
  auto read = notion_workspace_tool_spec("document.read");
  ASSERT_TRUE(read);
  EXPECT_EQ(json::write(read->input_schema.at("required")), R"(["pageId"])");
  EXPECT_TRUE(read->description.starts_with("Read one page of the user's Notion workspace"));
  // Writing has a scope mapping but no workspace tool, so asking for its spec gives nothing.
  EXPECT_FALSE(notion_workspace_tool_spec("document.write"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
