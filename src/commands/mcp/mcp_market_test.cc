// The MCP market against a loopback market: the listing and what it sends, the cache's 12-hour
// rule and its read-only rows, the fallbacks when the market is down, the detail, installs into
// the registry and the connectivity probe.
#include "commands/mcp/mcp_market.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "storage/cache_store.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::mcp {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Checks the market functions end to end by queuing scripted replies on a loopback server, calling
// a function, and then examining both the result and the requests the server recorded. The fixture
// steers the code under test through the endpoint variable alone, toward that server or toward a
// port where nothing answers. Within a test the calls share one cache and one registry, so their
// order matters: a listing stored by one fetch may answer the next, and a second install sees the
// first one's name. Tests of age swap in a manual clock instead of waiting.
FakeModelReply json_reply(std::string body, int status = 200) {
  return {.status = status, .content_type = "application/json", .pieces = {std::move(body)}};
}

// Both arguments are spliced in as raw JSON: the default total "2" becomes the number 2, and
// `servers` must be a complete array.
std::string listing(std::string_view servers, std::string_view total = "2") {
  return R"({"Data":{"Total":)" + std::string(total) + R"(,"McpServerList":)" +
         std::string(servers) + "}}";
}

// Four elements of which two are usable: a full row and a bare id survive, while the object
// without an id and the plain number are dropped. The number among the tags checks the same
// leniency one level down.
constexpr std::string_view kTwo =
    R"([{"id":"@a/one","name":"One","tags":["x",1],"view_count":7,"is_hosted":true},)"
    R"({"id":"@b/two"},{"name":"no id"},3])";

class McpMarketTest : public nuvra::testing::TestEnvironment {
 protected:
  // The cache keys are scoped to the local tenant of app.db.
  void SetUp() override {
    TestEnvironment::SetUp();
    // A fatal failure here makes the test body be skipped, so a broken schema is not mistaken for
    // a cache fault.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // The endpoint can be moved again within a test, and the next call then goes to the new market.
  void point_at(const FakeModelServer& market) {
    env_.set("NUVRA_ENDPOINT_MODELSCOPE", "http://127.0.0.1:" + std::to_string(market.port()));
  }
  // With no listener on port 1 the connection itself fails, which exercises the path where there
  // is no HTTP status at all.
  void market_down() { env_.set("NUVRA_ENDPOINT_MODELSCOPE", "http://127.0.0.1:1"); }
  nuvra::testing::ScopedEnv env_;
};

TEST_F(McpMarketTest, ListingsReadEitherSpellingOfTheAnswer) {
  struct Case {
    std::string body;
    std::uint32_t total;
    std::vector<std::string> ids;
  };
  // The payload may sit under "Data", under "data" or at the root. A wrapper of the wrong type,
  // such as an array, gives an empty listing and not an error.
  const std::vector<Case> cases = {
      {listing(kTwo), 2, {"@a/one", "@b/two"}},
      {R"({"data":{"total":3,"mcp_server_list":[{"id":"c"}]}})", 3, {"c"}},
      // "total" decides when present, even when it is no count.
      {R"({"data":{"total":"9","Total":4,"mcp_server_list":[]}})", 0, {}},
      {R"({"total":5,"mcp_server_list":[{"id":"root"}]})", 5, {"root"}},
      {R"({"Data":[1,2]})", 0, {}},
  };
  for (const Case& c : cases) {
    FakeModelServer market;
    point_at(market);
    market.push(json_reply(c.body));
    // Forced, so that no cached listing can answer in place of this case's reply; the search text
    // also keeps the reply from being stored as the default listing.
    auto got = mcp_fetch_market({.search = "q", .force = true});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->total, c.total) << c.body;
    std::vector<std::string> ids;
    for (const auto& s : got->servers) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.body;
    EXPECT_FALSE(got->from_cache);
    EXPECT_FALSE(got->notice_key);
  }
}

TEST_F(McpMarketTest, AListingElementBecomesARow) {
  FakeModelServer market;
  point_at(market);
  market.push(json_reply(listing(kTwo)));
  // Not forced: with nothing cached yet the request still goes to the market.
  auto got = mcp_fetch_market({.search = "", .page = 3, .page_size = 5});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->servers.size(), 2u);
  // Comparing the whole text pins the key order and the difference between unknown and false: a
  // missing category or verified flag is null. The page link is built from the id, and the numeric
  // tag is gone.
  EXPECT_EQ(to_json_text(got->servers[0]),
            R"({"id":"@a/one","name":"One","description":"","tags":["x"],"logoUrl":null,)"
            R"("modelscopeUrl":"https://modelscope.cn/mcp/servers/@a/one","viewCount":7,)"
            R"("category":null,"isHosted":true,"isVerified":null,"detailAvailable":true,)"
            R"("installable":true})");
  // An element without a name takes its id as the name.
  EXPECT_EQ(got->servers[1].name, "@b/two");
  // The reply holds no paging fields, so page and page size are those of the request.
  EXPECT_EQ(got->page, 3u);
  EXPECT_EQ(got->page_size, 5u);
  const auto sent = market.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/openapi/v1/mcp/servers");
  EXPECT_EQ(sent[0].header("User-Agent"), "Nuvra/1.1");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  // Parsed values are compared, so key order does not count. The filter is sent as an empty object
  // even when no category was asked for.
  EXPECT_EQ(json::parse(sent[0].body).value(),
            json::parse(R"({"filter":{},"page_number":3,"page_size":5,"search":""})").value());
}

TEST_F(McpMarketTest, CategoriesAndTheToken) {
  struct Case {
    std::optional<std::string> category;
    std::string filter;
  };
  env_.set("MODELSCOPE_API_TOKEN", "tok");
  // Only the exact lower-case "all" and the empty text mean no filter; "All" is passed on as a
  // category of its own.
  for (const Case& c : std::vector<Case>{{"all", "{}"},
                                         {"", "{}"},
                                         {"All", R"({"category":"All"})"},
                                         {"search", R"({"category":"search"})"}}) {
    FakeModelServer market;
    point_at(market);
    market.push(json_reply(listing("[]", "0")));
    // Not forced, so each case reaches its own market only because none of these replies leaves a
    // cache that would answer the next.
    ASSERT_TRUE(mcp_fetch_market({.category = c.category}));
    const auto sent = market.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body)->at("filter"), json::parse(c.filter).value());
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  }
}

TEST_F(McpMarketTest, TheDefaultListingIsCachedAndServedReadOnlyForTwelveHours) {
  FakeModelServer market;
  point_at(market);
  market.push(json_reply(listing(kTwo)));
  // A page size alone does not stop the listing from being stored; a search, further down, does.
  auto live = mcp_fetch_market({.page_size = 10});
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->from_cache);
  auto cache = read_market_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->servers.size(), 2u);

  // Whatever the request says, the fresh cache answers it.
  auto cached = mcp_fetch_market({.search = "other", .page = 4});
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->from_cache);
  EXPECT_EQ(cached->notice_key, "mcp.market.cacheReadonlyNotice");
  // The cached list is handed out as a single page: its two rows give a total and a page size of
  // 2, and the requested page 4 becomes 1.
  EXPECT_EQ(cached->total, 2u);
  EXPECT_EQ(cached->page_size, 2u);
  EXPECT_EQ(cached->page, 1u);
  // The same row was installable when it came live; the flags are cleared on the way out of the
  // cache.
  EXPECT_FALSE(cached->servers[0].installable || cached->servers[0].detail_available);
  EXPECT_EQ(market.requests().size(), 1u);

  // Forced, a search reaches the market and is not cached.
  market.push(json_reply(listing(R"([{"id":"s"}])", "1")));
  auto forced = mcp_fetch_market({.search = "s", .force = true});
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->servers.at(0).id, "s");
  // Still the two rows of the first fetch, so the forced search neither replaced nor emptied the
  // cache.
  EXPECT_EQ(read_market_cache()->servers.size(), 2u);

  // Past twelve hours the market is asked again.
  ManualClock later(nuvra::now() + std::chrono::hours(13));
  // The clock stays replaced to the end of the test. Thirteen hours is one past the limit, so the
  // stored rows no longer count as fresh.
  const ScopedClockForTesting use(later);
  market.push(json_reply(listing(R"([{"id":"new"}])", "1")));
  auto again = mcp_fetch_market({});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->from_cache);
  EXPECT_EQ(read_market_cache()->servers.at(0).id, "new");
}

TEST_F(McpMarketTest, AMarketThatFailsFallsBackToTheCacheThenTheBuiltInList) {
  market_down();
  auto builtin = mcp_fetch_market({});
  ASSERT_TRUE(builtin) << builtin.error().text();
  // The built-in list is not reported as cached, so the notice key is what tells it from a live
  // answer.
  EXPECT_FALSE(builtin->from_cache);
  EXPECT_EQ(builtin->notice_key, "mcp.market.builtinReadonlyNotice");
  // As with the cache, the whole list is one page, so total and page size both equal the eight
  // rows.
  EXPECT_EQ(builtin->total, 8u);
  EXPECT_EQ(builtin->page_size, 8u);
  ASSERT_EQ(builtin->servers.size(), 8u);
  EXPECT_EQ(builtin->servers.front().id, "@anthropic/filesystem");
  EXPECT_EQ(builtin->servers.back().id, "@anthropic/everything");
  // Built-in rows give definite values for both flags, where a live row may leave them null.
  EXPECT_EQ(builtin->servers[0].is_verified, true);
  EXPECT_EQ(builtin->servers[0].is_hosted, false);
  EXPECT_FALSE(builtin->servers[0].installable || builtin->servers[0].detail_available);

  // A three-day-old listing is past its twelve hours but still answers a failed market.
  {
    // The block ends the replaced clock right after the write. If it lasted longer, the fetches
    // below would also run three days ago and find the listing fresh.
    ManualClock earlier(nuvra::now() - std::chrono::hours(72));
    const ScopedClockForTesting use(earlier);
    ASSERT_TRUE(write_market_cache({*parse_market_listing(bj::value{{"id", "old"}})}));
  }
  // Three kinds of failure: no connection, an error status and a body that does not parse. 0 has
  // to come first, because it relies on the endpoint market_down() set and point_at() moves it in
  // the later rounds.
  for (int status : {0, 503, 200}) {
    FakeModelServer market;
    if (status != 0) {
      point_at(market);
      market.push(json_reply(status == 200 ? "not json" : "{}", status));
    }
    auto fallback = mcp_fetch_market({.search = "x"});
    ASSERT_TRUE(fallback);
    // An expired listing is preferred to the built-in list, and its notice differs from the one a
    // fresh cache gives.
    EXPECT_TRUE(fallback->from_cache) << status;
    EXPECT_EQ(fallback->notice_key, "mcp.market.fallbackCacheNotice");
    EXPECT_EQ(fallback->servers.at(0).id, "old");
  }
}

TEST_F(McpMarketTest, AFillLeaseHeldElsewhereAnswersFromTheCache) {
  ASSERT_TRUE(write_market_cache({*parse_market_listing(bj::value{{"id", "kept"}})}));
  // Another process takes the lease, as if it were filling the listing now.
  auto shared = storage::open_cache_store();
  ASSERT_TRUE(shared);
  // The same folder is opened under another instance name, so the lease belongs to a different
  // holder than the one the fetch uses.
  auto other = storage::CacheStore::open((*shared)->folder(), "another-instance");
  ASSERT_TRUE(other);
  auto scope = storage::local_cache_scope();
  ASSERT_TRUE(scope);
  // Namespace, key and tenant scope must match those the fetch uses. With another key the lease
  // would block nothing and the fetch would go to the market.
  const storage::CacheKey key{std::string(kMcpMarketCacheNamespace),
                              std::string(kMcpMarketCacheKey), *scope};
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(nuvra::now().time_since_epoch()).count();
  ASSERT_TRUE((*other)->acquire_lease(key, now_s, 300).value());
  FakeModelServer market;
  point_at(market);
  // Even a forced fetch gives way to a lease held elsewhere.
  auto got = mcp_fetch_market({.force = true});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->from_cache);
  EXPECT_EQ(got->notice_key, "mcp.market.cacheReadonlyNotice");
  EXPECT_EQ(got->servers.at(0).id, "kept");
  // The market was reachable but never asked, so the answer is not a fallback after a failed
  // request.
  EXPECT_TRUE(market.requests().empty());
}

TEST_F(McpMarketTest, DetailFieldsAndFailures) {
  FakeModelServer market;
  point_at(market);
  market.push(json_reply(R"({"data":{"id":"@a/one","name":"One","github_stars":12,
      "server_config":[{"command":"npx"},"odd"],"env_schema":{"k":1},"readme":"r","source_url":3}})"));
  auto detail = mcp_get_market_server_detail("@a/one");
  ASSERT_TRUE(detail) << detail.error().text();
  // The id goes into the path as it is, with its "@" and its slash.
  EXPECT_EQ(market.requests().at(0).target, "/openapi/v1/mcp/servers/@a/one");
  EXPECT_EQ(market.requests().at(0).method, "GET");
  EXPECT_EQ(detail->github_stars, 12u);
  // The text entry is kept next to the object, so indexes still match the market's own list; such
  // an entry is refused only when an install picks it.
  EXPECT_EQ(detail->server_config.size(), 2u);
  EXPECT_EQ(detail->readme, "r");
  // A number where a text belongs reads as absent. The detail also leaves the page link empty when
  // the market sends none, unlike a listing row, which derives one.
  EXPECT_FALSE(detail->source_url);
  EXPECT_FALSE(detail->modelscope_url);
  EXPECT_EQ(to_json_value(*detail).at("envSchema"), (bj::value{{"k", 1}}));

  struct Case {
    FakeModelReply reply;
    std::string text;
  };
  // One case each for the status, the shape and the syntax of the reply. Only the start of the
  // message is compared, since the parser's own words may follow.
  for (const Case& c : std::vector<Case>{{json_reply("{}", 404), "Detail API error: HTTP 404"},
                                         {json_reply("[1]"), "Invalid detail response format"},
                                         {json_reply("{x"), "Failed to parse details: "}}) {
    market.push(c.reply);
    auto failed = mcp_get_market_server_detail("s");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with(c.text)) << failed.error().text();
  }
  // An id cannot move the request elsewhere on the market's host.
  const std::size_t asked = market.requests().size();
  // Parent steps, empty segments, an empty id and a final dot are refused before any request, as
  // the unchanged request count shows. A single slash inside an id stays valid, as in "@a/one".
  for (std::string_view id : {"../admin", "a//b", "", "a/."}) {
    auto refused = mcp_get_market_server_detail(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().text().starts_with("Detail request failed: invalid server id"));
  }
  EXPECT_EQ(market.requests().size(), asked);
  market_down();
  // A failed connection shares its prefix with the refused ids; an HTTP status has its own,
  // "Detail API error".
  EXPECT_TRUE(
      mcp_get_market_server_detail("s").error().text().starts_with("Detail request failed: "));
}

TEST(McpMarketConfig, InstallConfigurationsBecomeServerRecords) {
  McpMarketServerDetail detail;
  detail.name = "Filesystem";
  detail.description = "files";
  // Each call replaces the shared detail's configurations with a single one, which is why index 0
  // is the one built.
  const auto config = [&](std::string_view json_text) {
    detail.server_config = {json::parse(json_text).value()};
    return build_server_from_market_config(detail, 0, {}, {});
  };
  struct Case {
    std::string config;
    domain::mcp::McpTransport transport;
  };
  using T = domain::mcp::McpTransport;
  // A known transport name wins even over a command, but the match is case-sensitive: "SSE" is
  // unknown and the command then decides for stdio. A URL alone means SSE, and an empty
  // configuration means stdio.
  for (const Case& c :
       std::vector<Case>{{R"({"transport":"streamable-http","url":"u"})", T::kStreamableHttp},
                         {R"({"transport":"sse","command":"c"})", T::kSse},
                         {R"({"transport":"SSE","command":"c"})", T::kStdio},
                         {R"({"url":"u"})", T::kSse},
                         {R"({})", T::kStdio}}) {
    auto built = config(c.config);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->transport, c.transport) << c.config;
  }
  // The number among the arguments and the one in the environment are there to be dropped, since
  // only texts are taken.
  detail.server_config = {
      json::parse(
          R"({"command":"npx","args":["-y",2,"pkg"],"cwd":"/w","env":{"A":"1","B":"2","N":3}})")
          .value()};
  // An empty value given for A keeps the market's "1", B is overridden and C is added. Both
  // "Filesystem" and "Filesystem-2" are taken, so the new name is "Filesystem-3".
  auto built = build_server_from_market_config(detail, 0, {{"A", ""}, {"B", "over"}, {"C", "c"}},
                                               {"Filesystem", "Filesystem-2"});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->name, "Filesystem-3");
  EXPECT_EQ(built->args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(built->working_directory, "/w");
  EXPECT_EQ(built->env,
            (std::map<std::string, std::string>{{"A", "1"}, {"B", "over"}, {"C", "c"}}));
  EXPECT_TRUE(built->enabled);
  EXPECT_EQ(built->id.size(), 16u);

  EXPECT_EQ(build_server_from_market_config(detail, 1, {}, {}).error().text(),
            "Config index is out of range");
  detail.server_config = {bj::value("x")};
  EXPECT_EQ(build_server_from_market_config(detail, 0, {}, {}).error().text(),
            "Invalid config: Filesystem");
  detail.server_config.clear();
  // Index 0 is out of range here too, but an empty list gets its own message.
  EXPECT_EQ(build_server_from_market_config(detail, 0, {}, {}).error().text(),
            "This server has no available install configuration");
}

TEST_F(McpMarketTest, InstallsAddToTheRegistryUnderFreeNames) {
  FakeModelServer market;
  point_at(market);
  const std::string detail =
      R"({"Data":{"id":"@anthropic/filesystem","name":"Filesystem","description":"d",
          "server_config":[{"command":"npx","args":["-y","fs"]}]}})";
  // One reply per install call, the failing one included, because each call fetches the detail
  // again.
  for (int i = 0; i < 3; ++i) market.push(json_reply(detail));
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto added = mcp_install_from_market("@anthropic/filesystem", std::nullopt, {});
    ASSERT_TRUE(added) << added.error().text();
    names.push_back(added->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Filesystem", "Filesystem-2"}));
  // The index is checked against the fetched detail, which has one configuration, so 1 is the
  // first invalid value.
  auto out_of_range = mcp_install_from_market("@anthropic/filesystem", 1, {});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().text(), "Config index is out of range");
  auto registry = domain::mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  // The refused install added nothing to the registry.
  ASSERT_EQ(registry->servers.size(), 2u);
  EXPECT_EQ(registry->servers[1].command, "npx");
}

TEST_F(McpMarketTest, ConnectivityReportsEitherWay) {
  FakeModelServer market;
  point_at(market);
  // The replies are used in the order pushed: the first probe gets 200, the second 502.
  market.push(json_reply("{}", 200));
  market.push(json_reply("{}", 502));
  auto ok = mcp_test_market_connectivity();
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->items.size(), 1u);
  EXPECT_EQ(ok->items[0].source, "ModelScope MCP");
  EXPECT_TRUE(ok->items[0].success);
  EXPECT_EQ(ok->items[0].status_code, 200);
  // The latency varies from run to run, so the expected text is built from the measured value.
  EXPECT_EQ(ok->items[0].message, fmt::format("OK ({}ms)", ok->items[0].latency_ms));
  // The probe asks for a single row and, unlike a listing, sends no filter.
  EXPECT_EQ(json::parse(market.requests().at(0).body).value(),
            json::parse(R"({"page_number":1,"page_size":1,"search":""})").value());
  auto bad = mcp_test_market_connectivity();
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->items[0].success);
  EXPECT_EQ(bad->items[0].message, "HTTP 502");

  market_down();
  auto down = mcp_test_market_connectivity();
  // A probe that fails is still a successful call; the failure is told inside the item.
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->items[0].success);
  // Nothing answered, so there is no status, and the JSON below shows it as null instead of
  // leaving the key out.
  EXPECT_FALSE(down->items[0].status_code);
  EXPECT_EQ(down->items[0].url, "http://127.0.0.1:1/openapi/v1/mcp/servers");
  EXPECT_TRUE(to_json_value(*down).at("items").at(0).at("statusCode").is_null());
}

}  // namespace
}  // namespace nuvra::commands::mcp
