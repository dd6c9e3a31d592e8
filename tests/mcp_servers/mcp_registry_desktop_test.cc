// The official and GitHub MCP registries through head-less nuvra_desktop's outside test
// channel, against loopback fakes of "/v0/servers": official pages followed by their cursor,
// GitHub's first page shown while the background refresh fetches the rest and caches it whole,
// then that complete listing searched locally, and one server's install options resolved.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/fake_model_server.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;

class McpRegistryDesktopTest : public DesktopChannelTest {
 protected:
  McpRegistryDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
};

std::string registry_page(std::initializer_list<std::string> names, std::string next_key,
                          std::string next) {
  bj::array servers;
  for (const std::string& name : names) {
    servers.push_back(bj::object{
        {"server", bj::object{{"name", name},
                              {"description", name + " server"},
                              {"remotes", bj::array{bj::object{{"url", "https://x.test/mcp"},
                                                               {"type", "streamable-http"}}}}}}});
  }
  bj::object metadata;
  if (!next.empty()) metadata[next_key] = next;
  return bj::serialize(bj::object{{"servers", servers}, {"metadata", metadata}});
}

TEST_F(McpRegistryDesktopTest, PagesOfBothRegistries) {
  FakeModelServer official;
  FakeModelServer github;
  env_.set("NUVRA_ENDPOINT_OFFICIAL_MCP_REGISTRY",
           "http://127.0.0.1:" + std::to_string(official.port()));
  env_.set("NUVRA_ENDPOINT_GITHUB_MCP_REGISTRY",
           "http://127.0.0.1:" + std::to_string(github.port()));
  official.respond_with([](const RecordedModelRequest& r) {
    if (r.target.find("cursor=p2") != std::string::npos) {
      return json_model_reply(200, registry_page({"io.acme/three"}, "nextCursor", ""));
    }
    return json_model_reply(200, registry_page({"io.acme/one", "io.acme/two"}, "nextCursor", "p2"));
  });
  github.respond_with([](const RecordedModelRequest& r) {
    if (r.target.find("cursor=g2") != std::string::npos) {
      return json_model_reply(200, registry_page({"io.github.acme/weather"}, "next_cursor", ""));
    }
    return json_model_reply(
        200, registry_page({"io.github.acme/maps", "io.github.acme/notes"}, "next_cursor", "g2"));
  });
  start_desktop();

  const bj::value first = ok("mcp_registry_fetch", bj::object{{"source", "official"}});
  EXPECT_EQ(first.at("servers").as_array().size(), 2u);
  EXPECT_EQ(first.at("nextCursor"), "p2");
  const bj::value second =
      ok("mcp_registry_fetch", bj::object{{"source", "official"}, {"cursor", "p2"}});
  EXPECT_EQ(second.at("servers").at(0).at("id"), "io.acme/three");
  EXPECT_TRUE(second.at("nextCursor").is_null());
  EXPECT_EQ(official.requests()[1].target, "/v0/servers?limit=60&version=latest&cursor=p2");

  const bj::value partial = ok("mcp_registry_fetch", bj::object{{"source", "github"}});
  EXPECT_EQ(partial.at("partial"), true);
  EXPECT_EQ(partial.at("servers").as_array().size(), 2u);
  // The background refresh follows the cursor and caches the whole listing.
  ASSERT_TRUE(github.wait_for_requests(2, std::chrono::seconds(10)));
  bj::value whole;
  for (int i = 0; i < 200; ++i) {
    whole = ok("mcp_registry_fetch", bj::object{{"source", "github"}, {"search", " WEATHER "}});
    if (whole.at("fromCache") == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(whole.at("fromCache"), true);
  EXPECT_EQ(whole.at("partial"), false);
  ASSERT_EQ(whole.at("servers").as_array().size(), 1u);
  EXPECT_EQ(whole.at("servers").at(0).at("id"), "io.github.acme/weather");

  official.respond_with([](const RecordedModelRequest&) {
    return json_model_reply(
        200,
        R"({"server":{"name":"io.acme/one","remotes":[{"url":"https://one.test/mcp","type":"streamable-http"}]}})");
  });
  const bj::value options = ok("mcp_registry_resolve", bj::object{{"id", "io.acme/one"}});
  ASSERT_EQ(options.as_array().size(), 1u);
  EXPECT_EQ(options.at(0).at("url"), "https://one.test/mcp");
  EXPECT_EQ(official.requests().back().target, "/v0/servers/io.acme%2Fone/versions/latest");
  // A remote's transport is one lookup over "type" and "transport_type": a blank "type" leaves
  // the remote without one, while a "type" that is no text lets "transport_type" speak.
  official.respond_with([](const RecordedModelRequest&) {
    return json_model_reply(
        200, R"({"server":{"name":"io.acme/two","remotes":[)"
             R"({"url":"https://blank.test/mcp","type":" ","transport_type":"http"},)"
             R"({"url":"https://typed.test/mcp","type":5,"transport_type":"sse"}]}})");
  });
  const bj::value typed = ok("mcp_registry_resolve", bj::object{{"id", "io.acme/two"}});
  ASSERT_EQ(typed.as_array().size(), 1u) << bj::serialize(typed);
  EXPECT_EQ(typed.at(0).at("url"), "https://typed.test/mcp");
  EXPECT_EQ(typed.at(0).at("transport"), "sse");
  EXPECT_EQ(refused("mcp_registry_fetch", bj::object{{"source", "npm"}}),
            "Unknown MCP registry source: npm");
}

// The installer's proxy reaches the registries only when it reads as a proxy address; one that
// does not is left out and the registry is asked directly. The registry is addressed by the
// IPv4-mapped form of the loopback address, which the HTTP client does not exempt from proxies.
TEST_F(McpRegistryDesktopTest, AProxyThatDoesNotParseIsLeftOut) {
  FakeModelServer official;
  env_.set("NUVRA_ENDPOINT_OFFICIAL_MCP_REGISTRY",
           "http://[::ffff:127.0.0.1]:" + std::to_string(official.port()));
  official.respond_with([](const RecordedModelRequest&) {
    return json_model_reply(200, registry_page({"io.acme/one"}, "nextCursor", ""));
  });
  write_file(data_dir() / "state" / "install-settings.json",
             R"({"proxy":" gopher://proxy.test "})");
  start_desktop();
  const bj::value page = ok("mcp_registry_fetch", bj::object{{"source", "official"}});
  ASSERT_EQ(page.at("servers").as_array().size(), 1u);
  EXPECT_EQ(page.at("servers").at(0).at("id"), "io.acme/one");
  EXPECT_EQ(official.requests().size(), 1u);
}

}  // namespace
}  // namespace nuvra::testing
