// Browsing the two MCP registries against loopback fakes of "/v0/servers": the official one
// paged on its side, GitHub's cached whole and searched here, its offline fallback, and one
// server's install options.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "commands/mcp/registry_sources.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::mcp {
namespace {

namespace bj = boost::json;
using nuvra::testing::json_model_reply;

// Checks registry browsing at two levels: the listing and cache-freshness functions are called
// directly, and the commands are run against a fake HTTP server on loopback. The direct tests
// build entries with server() and compare ids in order, so sorting is checked along with
// filtering. The command tests redirect the registry addresses through environment variables,
// script the replies, and then inspect both the JSON answer and the requests the fake recorded.
// Whether the cache was used shows in the request count and in "fromCache".
McpRegistryServer server(std::string id, std::optional<std::uint64_t> stars,
                         std::string description = "", std::vector<std::string> topics = {}) {
  McpRegistryServer s;
  s.id = std::move(id);
  s.display_name = s.id;
  s.description = std::move(description);
  s.stars = stars;
  s.topics = std::move(topics);
  return s;
}

std::vector<std::string> ids(const McpRegistryListing& listing) {
  std::vector<std::string> out;
  for (const McpRegistryServer& s : listing.servers) out.push_back(s.id);
  return out;
}

TEST(McpRegistryListingTest, SearchSortAndLimit) {
  // Unknown stars count as 0 and ties keep their input order. Sorted, that gives d (9), b and e (5
  // each), then a (none) and c (0).
  const std::vector<McpRegistryServer> all = {
      server("a/none", std::nullopt, "Weather data"), server("b/five", 5),
      server("c/zero", 0, "", {"WEATHER"}), server("d/nine", 9, "maps"),
      server("e/five", 5, "weather")};
  // The search is trimmed and lower-cased on both sides: "  WeaTher " finds "a" and "e" by
  // description and "c" by topic, with "e" first for its 5 stars.
  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, {"d/nine", "b/five", "e/five", "a/none", "c/zero"}},
      {"   ", {"d/nine", "b/five", "e/five", "a/none", "c/zero"}},
      {"  WeaTher ", {"e/five", "a/none", "c/zero"}},
      {"D/NI", {"d/nine"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(build_github_listing(all, c.search, 7, true, false, std::nullopt)), c.ids)
        << c.search.value_or("(none)");
  }
  std::vector<McpRegistryServer> many;
  // Stars equal the index, so sorting puts s129 first and the cap of 120 drops the ten lowest, s0
  // to s9.
  for (int i = 0; i < 130; ++i) many.push_back(server("s" + std::to_string(i), i));
  const McpRegistryListing capped = build_github_listing(many, {}, 130, false, true, {});
  ASSERT_EQ(capped.servers.size(), 120u);
  EXPECT_EQ(capped.servers.front().id, "s129");
  // The exact text fixes the field order and shows that absent optionals are written as null, not
  // left out.
  EXPECT_EQ(to_json_text(build_github_listing({}, {}, std::nullopt, false, false, {})),
            R"({"source":"github","servers":[],"nextCursor":null,"total":null,"partial":false,)"
            R"("fromCache":false,"noticeKey":null})");
}

TEST(McpRegistryListingTest, ListingsReadBackAsWritten) {
  McpRegistryListing full;
  full.source = "official";
  full.servers = {server("a/one", 3, "d", {"t"})};
  full.next_cursor = "c";
  full.total = 9;
  full.partial = true;
  full.from_cache = true;
  full.notice_key = "mcp.registry.offlineCache";
  // Comparing the text of a second write covers every written field without needing equality on
  // the listing type. The default listing covers the absent optionals.
  for (const McpRegistryListing& listing : {full, McpRegistryListing{}}) {
    const std::string text = to_json_text(listing);
    auto read = from_json_text<McpRegistryListing>(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(to_json_text(*read), text);
  }
  // A repeated field is an error; the later value does not silently win.
  EXPECT_TRUE(from_json_text<McpRegistryListing>(R"({"source":"github","source":"x"})")
                  .error()
                  .text()
                  .starts_with("duplicate field `source`"));
}

TEST(McpRegistryListingTest, CacheFreshness) {
  const std::string now = now_rfc3339();
  std::string spaced = now;
  // The date "YYYY-MM-DD" fills indices 0 to 9, so index 10 is the separator before the time.
  spaced[10] = ' ';
  // An incomplete cache is stale however recent it is, and an unreadable time is stale too. A time
  // in the future counts as fresh, because its age is negative and so below the one-day limit.
  struct Case {
    bool complete;
    std::string fetched_at;
    bool fresh;
  } cases[] = {
      {true, now, true},
      {true, spaced, true},
      {false, now, false},
      {true, "2001-01-01T00:00:00+00:00", false},
      {true, "2200-01-01T00:00:00+00:00", true},
      {true, "yesterday", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_github_cache_fresh({c.fetched_at, c.complete, std::nullopt, {}}), c.fresh)
        << c.fetched_at << " " << c.complete;
  }
}

// One registry page in GitHub's shape. Without a next cursor the page is the last one, and the
// fetch treats the listing as whole. Each server gets one HTTP remote.
std::string github_page(const std::vector<std::string>& names, std::optional<std::string> next,
                        std::optional<int> total = std::nullopt) {
  bj::array servers;
  for (const std::string& name : names) {
    servers.push_back(bj::object{
        {"server", bj::object{{"name", name},
                              {"remotes", bj::array{bj::object{{"url", "https://x.test/mcp"},
                                                               {"type", "http"}}}}}}});
  }
  bj::object metadata;
  if (next) metadata["next_cursor"] = *next;
  if (total) metadata["total"] = *total;
  return bj::serialize(bj::object{{"servers", servers}, {"metadata", metadata}});
}

// Runs the commands with the registry addresses pointed at fakes. The endpoint variables are read
// on every request, so a test can switch from a live fake to a dead port halfway through.
class McpRegistryFetchTest : public nuvra::testing::CommandTest {
 protected:
  // The cache keys are scoped to the local tenant of app.db.
  void SetUp() override {
    nuvra::testing::CommandTest::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }
  void serve_github(const nuvra::testing::FakeModelServer& site) {
    env_.set("NUVRA_ENDPOINT_GITHUB_MCP_REGISTRY",
             "http://127.0.0.1:" + std::to_string(site.port()));
  }
  void serve_official(const nuvra::testing::FakeModelServer& site) {
    // The trailing slash is deliberate: the base address must lose it, or the recorded targets
    // would begin with "//v0".
    env_.set("NUVRA_ENDPOINT_OFFICIAL_MCP_REGISTRY",
             "http://127.0.0.1:" + std::to_string(site.port()) + "/");
  }
  // A port nothing listens on.
  void unreachable_github() {
    std::uint16_t port = 0;
    {
      // The fake only serves to obtain a port number. It is destroyed at the end of this block,
      // before the address is put to use.
      nuvra::testing::FakeModelServer closed;
      port = closed.port();
    }
    env_.set("NUVRA_ENDPOINT_GITHUB_MCP_REGISTRY", "http://127.0.0.1:" + std::to_string(port));
  }
  // For commands that are expected to succeed. After a failure the expectation has recorded the
  // error and "null" is parsed in place of the output.
  bj::value answer(std::string args) {
    auto outcome = call("mcp_registry_fetch", std::move(args));
    EXPECT_TRUE(outcome.ok) << outcome.error();
    auto parsed = json::parse(outcome.ok ? outcome.json : "null");
    return parsed ? *parsed : bj::value();
  }
  nuvra::testing::ScopedEnv env_;
};

TEST_F(McpRegistryFetchTest, TheOfficialRegistryIsPagedOnItsSide) {
  nuvra::testing::FakeModelServer site;
  serve_official(site);
  const std::string entry =
      R"({"server":{"name":"io.acme/x","remotes":[{"url":"https://x.test","type":"streamable-http"}]}})";
  // Three entries, but the first two share an id and become one. The third has no install options
  // and is still listed, which makes two.
  site.push(json_model_reply(
      200, R"({"servers":[)" + entry + "," + entry +
               R"(,{"server":{"name":"io.acme/y"}}],"metadata":{"nextCursor":"n2"}})"));
  bj::value first = answer(R"({"source":"official","search":"   ","cursor":"","force":true})");
  EXPECT_EQ(first.at("source"), "official");
  ASSERT_EQ(first.at("servers").as_array().size(), 2u);
  EXPECT_EQ(first.at("servers").at(0).at("id"), "io.acme/x");
  EXPECT_EQ(first.at("nextCursor"), "n2");
  EXPECT_TRUE(first.at("total").is_null());
  EXPECT_EQ(first.at("fromCache"), false);
  answer(R"({"source":"official","search":" maps "})");
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A blank search is left out of the query, while an empty cursor is passed on as given.
  EXPECT_EQ(requests[0].target, "/v0/servers?limit=60&version=latest&cursor=");
  EXPECT_EQ(requests[1].target, "/v0/servers?limit=60&version=latest&search=maps");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Nuvra");

  site.push(json_model_reply(404, "{}"));
  EXPECT_EQ(call("mcp_registry_fetch", R"({"source":"official"})").error(),
            "MCP registry: HTTP 404 Not Found");
  // Source names are matched exactly, including case.
  EXPECT_EQ(call("mcp_registry_fetch", R"({"source":"GitHub"})").error(),
            "Unknown MCP registry source: GitHub");
  // A missing source is refused while the arguments are decoded, so the message differs from that
  // for an unknown source.
  EXPECT_EQ(call("mcp_registry_fetch", "{}").error(),
            "invalid args `source` for command `mcp_registry_fetch`: command mcp_registry_fetch "
            "missing required key source");
}

TEST_F(McpRegistryFetchTest, AOnePageGithubListingIsCachedAndServedFromTheCache) {
  nuvra::testing::FakeModelServer site;
  serve_github(site);
  site.push(json_model_reply(200, github_page({"io.github.a/one", "io.github.b/two"}, {}, 2)));
  // GitHub's listing is not paged by the caller: the cursor is accepted but does not appear in the
  // request target below.
  bj::value fetched = answer(R"({"source":"github","cursor":"ignored"})");
  EXPECT_EQ(fetched.at("fromCache"), false);
  EXPECT_EQ(fetched.at("partial"), false);
  EXPECT_EQ(fetched.at("total"), 2);
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].target, "/v0/servers?limit=100");

  // The search runs over the cached list, so it needs no request and the count stays at 1.
  bj::value cached = answer(R"({"source":"github","search":"TWO"})");
  EXPECT_EQ(cached.at("fromCache"), true);
  EXPECT_TRUE(cached.at("noticeKey").is_null());
  ASSERT_EQ(cached.at("servers").as_array().size(), 1u);
  EXPECT_EQ(site.requests().size(), 1u);

  // Force goes to the network although the cache was written a moment ago.
  answer(R"({"source":"github","force":true})");
  EXPECT_EQ(site.requests().size(), 2u);

  // The registry gone: the cached listing with the offline notice.
  unreachable_github();
  // Force is needed here as well. Without it the fresh cache would answer before any connection
  // was tried, and there would be no offline notice.
  bj::value offline = answer(R"({"source":"github","force":true})");
  EXPECT_EQ(offline.at("fromCache"), true);
  EXPECT_EQ(offline.at("noticeKey"), "mcp.registry.offlineCache");
  EXPECT_EQ(offline.at("servers").as_array().size(), 2u);
}

TEST_F(McpRegistryFetchTest, WithoutACacheAFailedGithubFetchFails) {
  nuvra::testing::FakeModelServer site;
  serve_github(site);
  site.push(json_model_reply(503, "{}"));
  EXPECT_EQ(call("mcp_registry_fetch", R"({"source":"github"})").error(),
            "GitHub MCP registry: HTTP 503 Service Unavailable");
  // A 2xx status with an unreadable body fails like an HTTP error. Only the prefix is compared,
  // since the rest is the parser's own message.
  site.push(json_model_reply(200, "not json"));
  EXPECT_TRUE(call("mcp_registry_fetch", R"({"source":"github"})")
                  .error()
                  .starts_with("GitHub MCP registry: "));
}

// The first page alone while the rest is fetched in the background; once the refresh has
// cached the whole listing, it is what the next fetch shows.
TEST_F(McpRegistryFetchTest, AFirstPageWithACursorIsPartialUntilTheRefreshCompletes) {
  nuvra::testing::FakeModelServer site;
  serve_github(site);
  // The reply is chosen by the cursor and not by a queue, because the second page is requested
  // from a background task.
  site.respond_with([](const nuvra::testing::RecordedModelRequest& r) {
    if (r.target.find("cursor=c2") != std::string::npos) {
      return json_model_reply(200, github_page({"io.github.c/three"}, {}));
    }
    return json_model_reply(200, github_page({"io.github.a/one", "io.github.b/two"}, "c2", 3));
  });
  bj::value first = answer(R"({"source":"github"})");
  EXPECT_EQ(first.at("partial"), true);
  EXPECT_EQ(first.at("fromCache"), false);
  EXPECT_EQ(first.at("servers").as_array().size(), 2u);
  ASSERT_TRUE(site.wait_for_requests(2, std::chrono::seconds(10)));
  std::optional<McpRegistryCache> cache;
  // The second request having arrived does not mean that its page is stored yet, so the cache is
  // polled for up to 200 times 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && !cache; ++i) {
    cache = read_registry_cache();
    if (!cache) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->complete);
  bj::value whole = answer(R"({"source":"github"})");
  EXPECT_EQ(whole.at("fromCache"), true);
  // Two servers from the first page, which were handed to the refresh, plus one from the second.
  EXPECT_EQ(whole.at("servers").as_array().size(), 3u);
}

TEST_F(McpRegistryFetchTest, ResolveAsksForTheLatestVersionOfTheEncodedId) {
  nuvra::testing::FakeModelServer site;
  serve_official(site);
  const std::string doc =
      R"({"name":"io.acme/x","remotes":[{"url":"https://x.test/mcp","type":"streamable-http"}]})";
  site.push(json_model_reply(200, R"({"server":)" + doc + "}"));
  auto wrapped = call("mcp_registry_resolve", R"({"id":" io.acme/x y "})");
  ASSERT_TRUE(wrapped.ok) << wrapped.error();
  // The same document without the "server" wrapper must resolve to the same options.
  site.push(json_model_reply(200, doc));
  auto bare = call("mcp_registry_resolve", R"({"id":"io.acme/x y"})");
  EXPECT_EQ(bare.json, wrapped.json);
  // Equal answers would prove nothing if both were empty.
  EXPECT_NE(wrapped.json, "[]");
  // The outer spaces are trimmed, the slash is encoded so that the id stays one path segment, and
  // the inner space becomes "+".
  EXPECT_EQ(site.requests()[0].target, "/v0/servers/io.acme%2Fx+y/versions/latest");
  // A server with neither remotes nor packages gives an empty list and no error.
  site.push(json_model_reply(200, R"({"server":{"name":"io.acme/none"}})"));
  EXPECT_EQ(call("mcp_registry_resolve", R"({"id":"io.acme/none"})").json, "[]");
}

}  // namespace
}  // namespace nuvra::commands::mcp
