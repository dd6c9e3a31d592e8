// Registry entries as listings: display names, remotes and packages that become install
// options (and those that do not), GitHub's extra fields, and when a lookup is needed.
#include "commands/mcp/registry_sources.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::mcp {
namespace {

namespace bj = boost::json;
using domain::mcp::McpTransport;

// Checks how registry JSON becomes listing records, then how a paged listing reaches the cache.
// The parsing tests pass literals through v straight to the parsers and need neither network nor
// database. The refresh tests queue canned pages on a loopback server, point the registry address
// at it, run the refresh in the foreground and read the outcome back through read_registry_cache.
// The server must therefore be registered with serve before the refresh starts, and the migrations
// must have run before the cache is used.
bj::value v(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << parsed.error().text();
  return *parsed;
}

TEST(McpRegistrySources, DisplayNames) {
  struct Case {
    std::string_view name, display;
  };
  // Affixes are stripped repeatedly, and only with their dash. "mcp-weather-mcp-server" loses its
  // ending, then its "mcp-", leaving "weather"; "acme-mcp-mcp" loses "-mcp" twice. A bare
  // "mcp-server" does not contain "-mcp-server", so just the prefix goes and "server" remains.
  for (const Case& c : std::vector<Case>{{"io.github.acme/mcp-weather-mcp-server", "weather"},
                                         {"io.github.acme/mcp-server", "server"},
                                         {"acme-mcp-mcp", "acme"},
                                         {"mcp-mcp-x", "x"}}) {
    EXPECT_EQ(registry_display_name(c.name), c.display) << c.name;
  }
}

TEST(McpRegistrySources, Remotes) {
  struct Case {
    std::string remote;
    bool usable;
    bool header = false;
  };
  // A "type" that is not a string (7) gives way to "transport_type", while a blank string still
  // counts as given and makes the remote unusable. Transport names are matched case-sensitively. A
  // header needs the user when its value holds a placeholder such as {token} or when it is marked
  // required; a fixed value does not.
  for (
      const Case& c : std::vector<Case>{
          {R"({"url":"https://m.test/mcp","type":"streamable-http"})", true},
          {R"({"url":"http://m.test/sse","transport_type":"sse"})", true},
          {R"({"url":"http://m.test/sse","type":7,"transport_type":"sse"})", true},
          {R"({"url":"http://m.test/sse","type":" ","transport_type":"sse"})", false},
          {R"({"url":"ftp://m.test","type":"sse"})", false},
          {R"({"url":"https://m.test","type":"websocket"})", false},
          {R"({"url":"https://m.test","type":"Streamable-HTTP"})", false},
          {R"({"url":"https://m.test","type":"http","headers":[{"name":"A","value":"Bearer {token}"}]})",
           true, true},
          {R"({"url":"https://m.test","type":"http","headers":[{"name":"A","value":"fixed"}]})",
           true, false},
          {R"({"url":"https://m.test","type":"http","headers":[{"name":"A","is_required":true}]})",
           true, true},
      }) {
    auto options = registry_install_options(v(R"({"remotes":[)" + c.remote + "]}"));
    // The size is asserted rather than expected because options[0] is read next.
    ASSERT_EQ(options.size(), c.usable ? 1u : 0u) << c.remote;
    if (c.usable) {
      EXPECT_EQ(options[0].kind, "remote");
      EXPECT_EQ(options[0].requires_header, c.header) << c.remote;
    }
  }
  // Two identical remotes in a row give one option; apart from each other both stay.
  const std::string a = R"({"url":"https://a.test","type":"sse"})";
  const std::string b = R"({"url":"https://b.test","type":"sse"})";
  EXPECT_EQ(registry_install_options(v(R"({"remotes":[)" + a + "," + a + "]}")).size(), 1u);
  EXPECT_EQ(registry_install_options(v(R"({"remotes":[)" + a + "," + b + "," + a + "]}")).size(),
            3u);
}

TEST(McpRegistrySources, Packages) {
  // With npm, npx gets "-y" so that it does not stop to ask before installing the package.
  auto npm = registry_install_options(
      v(R"({"packages":[{"registryType":"npm","identifier":"@acme/server"}]})"));
  ASSERT_EQ(npm.size(), 1u);
  EXPECT_EQ(npm[0].command, "npx");
  EXPECT_EQ(npm[0].args, (std::vector<std::string>{"-y", "@acme/server"}));
  EXPECT_EQ(npm[0].launcher, std::nullopt);
  // The same npm package yields nothing once it declares an HTTP transport.
  EXPECT_TRUE(registry_install_options(v(R"({"packages":[{"registryType":"npm",
      "identifier":"@acme/server","transport":{"type":"streamable-http"}}]})"))
                  .empty());
  // Neither "registryType" nor "identifier" is needed here: the runtime hint picks uvx and "name"
  // supplies the package.
  auto uvx = registry_install_options(v(R"({"packages":[{"runtime_hint":"uvx","name":"acme"}]})"));
  ASSERT_EQ(uvx.size(), 1u);
  EXPECT_EQ(uvx[0].args, std::vector<std::string>{"acme"});
  // With no registry type or hint, the ghcr.io identifier leads to docker. Both spellings of the
  // environment list are read, the camel-case one first, and the entry without a name is dropped,
  // so three entries give two variables.
  auto docker = registry_install_options(v(R"({"packages":[{"identifier":"ghcr.io/acme/server",
      "environmentVariables":[{"name":"API_KEY","isSecret":true,"isRequired":true}],
      "environment_variables":[{"name":"REGION","description":"where"},{"description":"no name"}]}]})"));
  ASSERT_EQ(docker.size(), 1u);
  EXPECT_EQ(docker[0].command, "docker");
  // "-e NAME" without a value makes docker copy the variable from its own environment, which keeps
  // values out of the arguments. The image has to come after the options, since docker hands
  // whatever follows it to the container.
  EXPECT_EQ(docker[0].args, (std::vector<std::string>{"run", "-i", "--rm", "-e", "API_KEY", "-e",
                                                      "REGION", "ghcr.io/acme/server"}));
  EXPECT_EQ(docker[0].launcher, "docker");
  ASSERT_EQ(docker[0].env.size(), 2u);
  EXPECT_TRUE(docker[0].env[0].is_secret);
  EXPECT_EQ(docker[0].env[1].description, "where");
  EXPECT_TRUE(
      registry_install_options(v(R"({"packages":[{"registryType":"nuget","identifier":"x"}]})"))
          .empty());
}

TEST(McpRegistrySources, GithubAndOfficialEntries) {
  // A blank name counts as missing, and so does a name outside the "server" object.
  EXPECT_FALSE(parse_github_registry_entry(v(R"({"server":{"name":"  "}})")));
  EXPECT_FALSE(parse_github_registry_entry(v(R"({"name":"x"})")));
  // The blank display name falls back to the one derived from the server name, and the repository
  // address is built from name_with_owner. Of nine topics the number is skipped and the first six
  // strings are kept.
  auto gh = parse_github_registry_entry(v(R"({"server":{"name":"io.github.acme/mcp-weather",
      "description":"Weather","packages":[{"registryType":"nuget","identifier":"x"}]},
      "x-github":{"display_name":" ","name_with_owner":"acme/weather","stargazer_count":12,
                  "owner_avatar_url":"https://a.test/1.png",
                  "topics":["a","b",1,"c","d","e","f","g","h"]}})"));
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->display_name, "weather");
  EXPECT_EQ(gh->repository_url, "https://github.com/acme/weather");
  EXPECT_EQ(gh->stars, 12u);
  EXPECT_EQ(gh->topics, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(gh->install_options.empty());
  EXPECT_TRUE(gh->needs_lookup);
  auto official = parse_official_registry_entry(v(R"({"server":{"name":"acme/mcp-x",
      "title":"Acme X","repository":{"url":"https://git.test/acme"},
      "packages":[{"registryType":"nuget","identifier":"x"}]}})"));
  ASSERT_TRUE(official);
  EXPECT_EQ(official->source, "official");
  EXPECT_EQ(official->display_name, "Acme X");
  EXPECT_EQ(official->repository_url, "https://git.test/acme");
  // The same unusable nuget package asks for a lookup in a GitHub entry but not in an official
  // one.
  EXPECT_FALSE(official->needs_lookup);
  // Unset optionals are written as explicit nulls; at() would throw if the keys were left out.
  const bj::value written = to_json_value(*official);
  EXPECT_TRUE(written.at("stars").is_null());
  EXPECT_TRUE(written.at("avatarUrl").is_null());
}

// The full refresh against a loopback registry: pages followed by their cursor, the whole
// listing cached; a failed page caches nothing.
class GithubRegistryRefreshTest : public nuvra::testing::TestEnvironment {
 protected:
  // The cache keys are scoped to the local tenant of app.db.
  void SetUp() override {
    nuvra::testing::TestEnvironment::SetUp();
    // A fatal failure here keeps the test body from running without its tables.
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }
  // One page with a single usable remote. Without a next cursor "metadata" stays an empty object,
  // which ends the paging. The texts are pasted in unescaped, so they must not contain quotes or
  // backslashes.
  static std::string page(std::string_view name, std::optional<std::string_view> next) {
    std::string body =
        R"({"servers":[{"server":{"name":")" + std::string(name) +
        R"(","remotes":[{"url":"https://x.test/mcp","type":"http"}]}}],"metadata":{)";
    if (next) body += R"("nextCursor":")" + std::string(*next) + R"(")";
    return body + "}}";
  }
  void serve(nuvra::testing::FakeModelServer& site) {
    // The address ends in "/", yet the requests below go to "/v0/servers" with a single slash.
    env_.set("NUVRA_ENDPOINT_GITHUB_MCP_REGISTRY",
             "http://127.0.0.1:" + std::to_string(site.port()) + "/");
  }
  nuvra::testing::ScopedEnv env_;
};

TEST_F(GithubRegistryRefreshTest, PagesAreFollowedAndCachedWhole) {
  nuvra::testing::FakeModelServer site;
  serve(site);
  site.push({.status = 200, .content_type = "application/json", .pieces = {page("b/two", "c2")}});
  site.push({.status = 200, .content_type = "application/json", .pieces = {page("c/three", {})}});
  McpRegistryServer first;
  first.id = "a/one";
  // The first page is handed in already read, so the first request carries its cursor c1, and two
  // fetched pages bring the total to three servers.
  refresh_github_registry({{first}, "c1", 3});
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v0/servers?limit=100&cursor=c1");
  EXPECT_EQ(requests[1].target, "/v0/servers?limit=100&cursor=c2");
  EXPECT_EQ(requests[0].header("User-Agent"), "Nuvra");
  auto cache = read_registry_cache();
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->complete);
  EXPECT_EQ(cache->total, 3u);
  ASSERT_EQ(cache->servers.size(), 3u);
  // Index 2 also shows that the pages are appended in the order they were fetched.
  EXPECT_EQ(cache->servers[2].id, "c/three");
  EXPECT_EQ(cache->servers[2].install_options.size(), 1u);
}

TEST_F(GithubRegistryRefreshTest, AFailedPageCachesNothing) {
  nuvra::testing::FakeModelServer site;
  serve(site);
  site.push({.status = 200, .content_type = "application/json", .pieces = {page("b/two", "c2")}});
  // The first fetch succeeds, so b/two has already been gathered when the 503 arrives; the empty
  // cache shows that it was dropped.
  site.push({.status = 503, .content_type = "application/json", .pieces = {"{}"}});
  refresh_github_registry({{}, "c1", std::nullopt});
  EXPECT_FALSE(read_registry_cache());
}

}  // namespace
}  // namespace nuvra::commands::mcp
