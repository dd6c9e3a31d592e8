// MCP servers through head-less nuvra_desktop's outside test channel. The scripted stdio server:
// add, test, catalog, many calls served by one process, a resource read, an image saved as a
// file, a call past its limit, the server killed from outside, disable and remove ending the
// process, and the quit ending the last one. A Streamable HTTP server with a static token: the
// token reaches the server and nothing the desktop writes.
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_test_support.h"
#include "platform/process.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/polling.h"

namespace nuvra::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A 64 × 64 RGB PNG, the smallest side the image checks take.
constexpr std::string_view kPng64 =
    "iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAIAAAAlC+aJAAAAT0lEQVR42u3PQQkAAAgEsItgZCMbwQi+hcEKLNXzWgQEBA"
    "QEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQELgsebAFp3WSF5gAAAABJRU5ErkJggg==";

class McpDesktopTest : public DesktopChannelTest {
 protected:
  McpDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  std::string add(bj::object server) {
    const bj::value added = ok("mcp_add_server", bj::object{{"server", std::move(server)}});
    return added.is_object() ? std::string(added.at("id").as_string()) : std::string();
  }
  bj::value call_tool(const std::string& id, std::string tool, bj::object arguments = {}) {
    return ok("mcp_runtime_tool_call",
              bj::object{{"input", bj::object{{"serverId", id},
                                              {"toolName", std::move(tool)},
                                              {"arguments", std::move(arguments)}}}});
  }
  // The process id the scripted server reports for itself.
  std::uint32_t server_pid(const std::string& id) {
    const bj::value answer = call_tool(id, "pid");
    EXPECT_EQ(answer.at("success"), bj::value(true)) << bj::serialize(answer);
    if (answer.at("success") != bj::value(true)) return 0;
    return static_cast<std::uint32_t>(std::stoul(std::string(
        answer.at("resultJson").at("result").at("content").at(0).at("text").as_string())));
  }
  static bool gone(std::uint32_t pid) {
    return eventually([&] { return !platform::process_alive(pid); });
  }
};

TEST_F(McpDesktopTest, StdioServerFromAddToQuit) {
  start_desktop();
  const std::string id = add(bj::object{{"name", "Scripted"},
                                        {"command", NUVRA_TOOLS_NODE},
                                        {"args", bj::array{NUVRA_MCP_FAKE_SERVER}}});
  ASSERT_FALSE(id.empty());
  const bj::value tested = ok("mcp_test_server", bj::object{{"serverId", id}});
  ASSERT_EQ(tested.at("success"), bj::value(true)) << bj::serialize(tested);
  EXPECT_EQ(tested.at("tools").as_array().size(), 7u);
  const bj::value catalog = ok("mcp_runtime_tool_catalog_disabled",
                               bj::object{{"input", bj::object{{"query", "echoes its text"}}}});
  EXPECT_EQ(catalog.at("tools").at(0).at("toolName"), bj::value("echo"));

  // One process serves every call.
  const std::uint32_t first = server_pid(id);
  ASSERT_GT(first, 0u);
  for (int i = 0; i < 5; ++i) {
    const bj::value echoed = call_tool(id, "echo", bj::object{{"text", "n" + std::to_string(i)}});
    EXPECT_EQ(echoed.at("resultJson").at("result").at("content").at(0).at("text"),
              bj::value("n" + std::to_string(i)));
  }
  EXPECT_EQ(server_pid(id), first);

  const bj::value read =
      ok("mcp_runtime_resource_read",
         bj::object{{"input", bj::object{{"serverId", id}, {"resourceUri", "mem://a"}}}});
  EXPECT_EQ(read.at("resultJson").at("plainText"), bj::value("a\nb"));

  const bj::value image = call_tool(
      id, "image",
      bj::object{{"images", bj::array{bj::object{
                                {"type", "image"}, {"data", kPng64}, {"mimeType", "image/png"}}}}});
  const std::string said(
      image.at("resultJson").at("result").at("content").at(0).at("text").as_string());
  ASSERT_TRUE(said.starts_with("MCP image saved at ")) << said;
  const fs::path saved = said.substr(19, said.find(". Use view_image") - 19);
  EXPECT_EQ(saved.parent_path().parent_path(), data_dir() / "temp" / "mcp-images");
  EXPECT_EQ(read_file(saved).substr(1, 3), "PNG");

  // Past the pool's 30 s limit the server is stopped; the next call starts a new one.
  // The channel's own wait is shorter than that limit, so this call waits by hand.
  ASSERT_TRUE(channel().send(bj::object{
      {"id", 9000},
      {"window", "main"},
      {"command", "mcp_runtime_tool_call"},
      {"args", bj::object{{"input", bj::object{{"serverId", id},
                                               {"toolName", "slow"},
                                               {"arguments", bj::object{{"ms", 120000}}}}}}}}));
  auto slow_answer = channel().next(
      [](const bj::object& o) {
        const auto* got = o.if_contains("id");
        return got && got->is_int64() && got->as_int64() == 9000;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(slow_answer);
  const bj::value slow = slow_answer->at("value");
  EXPECT_EQ(slow.at("success"), bj::value(false));
  EXPECT_EQ(slow.at("errorCode"), bj::value("timeout"));
  EXPECT_NE(slow.at("error").as_string().find("Nuvra stopped the server"), std::string::npos)
      << bj::serialize(slow);
  EXPECT_TRUE(gone(first));
  const std::uint32_t second = server_pid(id);
  ASSERT_GT(second, 0u);
  EXPECT_NE(second, first);

  // Killed from outside: at most one call learns it stopped, then a new process answers.
  ::kill(static_cast<pid_t>(second), SIGKILL);
  bj::value after = call_tool(id, "pid");
  if (after.at("success") != bj::value(true)) {
    EXPECT_NE(bj::serialize(after).find("The server had stopped"), std::string::npos)
        << bj::serialize(after);
  }
  const std::uint32_t third = server_pid(id);
  ASSERT_GT(third, 0u);
  EXPECT_NE(third, second);

  // Disabling ends the process and refuses calls; enabling lets the next call start one.
  ok("mcp_set_server_enabled", bj::object{{"serverId", id}, {"enabled", false}});
  EXPECT_TRUE(gone(third));
  const bj::value refused_call = call_tool(id, "pid");
  EXPECT_EQ(refused_call.at("errorCode"), bj::value("disabled")) << bj::serialize(refused_call);
  ok("mcp_set_server_enabled", bj::object{{"serverId", id}, {"enabled", true}});
  const std::uint32_t fourth = server_pid(id);
  ASSERT_GT(fourth, 0u);
  ok("mcp_remove_server", bj::object{{"serverId", id}});
  EXPECT_TRUE(gone(fourth));
  EXPECT_EQ(ok("mcp_list_servers", bj::object{}).as_array().size(), 0u);

  // The quit ends whatever server is still running.
  const std::string other = add(bj::object{{"name", "Second"},
                                           {"command", NUVRA_TOOLS_NODE},
                                           {"args", bj::array{NUVRA_MCP_FAKE_SERVER}}});
  ok("mcp_test_server", bj::object{{"serverId", other}});
  const std::uint32_t last = server_pid(other);
  ASSERT_GT(last, 0u);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit_code(pid_), 0) << read_file(log_);
  pid_ = -1;
  EXPECT_TRUE(gone(last));
}

TEST_F(McpDesktopTest, StaticTokenReachesTheServerAndNothingWritten) {
  domain::mcp::test_support::FakeMcpHttpServer server;
  start_desktop();
  const std::string id =
      add(bj::object{{"name", "Remote"}, {"transport", "streamable-http"}, {"url", server.url()}});
  ASSERT_FALSE(id.empty());
  const std::string token = "tok-7f3a9c2e51d84b06";
  ok("mcp_set_static_token", bj::object{{"serverId", id}, {"token", token}});
  EXPECT_EQ(ok("mcp_static_token_status", bj::object{{"serverId", id}}), bj::value(true));

  const bj::value tested = ok("mcp_test_server", bj::object{{"serverId", id}});
  ASSERT_EQ(tested.at("success"), bj::value(true)) << bj::serialize(tested);
  const bj::value called = call_tool(id, "lookup", bj::object{{"q", "x"}});
  ASSERT_EQ(called.at("success"), bj::value(true)) << bj::serialize(called);
  const bj::value read =
      ok("mcp_runtime_resource_read",
         bj::object{{"input", bj::object{{"serverId", id}, {"resourceUri", "r://1"}}}});
  EXPECT_EQ(read.at("resultJson").at("plainText"), bj::value("one"));

  std::size_t authorized = 0;
  for (const auto& r : server.requests()) {
    for (const auto& [name, value] : r.headers) {
      if (name == "authorization" || name == "Authorization") {
        EXPECT_EQ(value, "Bearer " + token);
        ++authorized;
      }
    }
  }
  EXPECT_GT(authorized, 0u);
  const std::string answers = bj::serialize(tested) + bj::serialize(called) + bj::serialize(read) +
                              bj::serialize(ok("mcp_server_access", bj::object{})) +
                              bj::serialize(ok("mcp_list_servers", bj::object{}));
  EXPECT_EQ(answers.find(token), std::string::npos);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit_code(pid_), 0);
  pid_ = -1;
  // Neither the log nor any file under the data directory holds the token in the clear.
  EXPECT_EQ(read_file(log_).find(token), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(token), std::string::npos) << entry.path();
  }
}

// The servers' environments hold their tokens: the registry file is the user's alone, also
// when an older version left it and its folder readable by others.
TEST_F(McpDesktopTest, TheRegistryOfServerEnvironmentsIsTheUsersAlone) {
  start_desktop();
  const std::string id = add(bj::object{{"name", "Keyed"},
                                        {"command", NUVRA_TOOLS_NODE},
                                        {"args", bj::array{NUVRA_MCP_FAKE_SERVER}},
                                        {"env", bj::object{{"API_TOKEN", "tok-0600-c41d"}}}});
  ASSERT_FALSE(id.empty());
  const fs::path folder = data_dir() / "state" / "mcp";
  const fs::path file = folder / "servers.json";
  const auto mode = [](const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(data_dir() / "state") & 0077, 0u);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ok("mcp_set_server_enabled", bj::object{{"serverId", id}, {"enabled", false}});
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(folder), 0700u);
}

// A static token is offered only to a registered remote server; the id is compared exactly.
TEST_F(McpDesktopTest, StaticTokenOnlyForAnExactlyNamedRemoteServer) {
  start_desktop();
  const std::string remote = add(bj::object{
      {"name", "Remote"}, {"transport", "streamable-http"}, {"url", "https://mcp.example.com"}});
  const std::string events =
      add(bj::object{{"name", "Events"}, {"transport", "sse"}, {"url", "https://sse.example.com"}});
  const std::string local = add(bj::object{{"name", "Local"}, {"command", "c"}});
  ASSERT_FALSE(remote.empty() || events.empty() || local.empty());
  const std::string remote_only =
      "mcp_static_token_remote_only: Only a remote (HTTP) MCP server takes an API key.";
  std::string upper = remote;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" " + remote, "MCP server not found:  " + remote},
      {remote + " ", "MCP server not found: " + remote + " "},
      {events, remote_only},
      {local, remote_only},
  };
  for (const Case& c : cases) {
    for (const char* command : {"mcp_static_token_status", "mcp_set_static_token"}) {
      EXPECT_EQ(refused(command, bj::object{{"serverId", c.id}, {"token", "k"}}), c.error)
          << command << " '" << c.id << "'";
    }
  }
  if (upper != remote) {
    EXPECT_EQ(refused("mcp_static_token_status", bj::object{{"serverId", upper}}),
              "MCP server not found: " + upper);
  }
  // Nothing was stored for the refused ids; the remote server still has no token.
  EXPECT_EQ(ok("mcp_static_token_status", bj::object{{"serverId", remote}}), bj::value(false));
}

// A registered stdio server's tool and resource run as connection actions on the registry
// instance, which has no connection token of its own; an unknown server is refused as unknown,
// and a read reports the URI as the caller gave it while the server gets it trimmed.
// The connection catalog reads each server entry of the registry file as its record: one that
// names a key twice is left out as an entry that does not read, where the parsed file kept its
// last value and listed it.
TEST_F(McpDesktopTest, ACatalogEntryNamingAKeyTwiceIsLeftOut) {
  const fs::path file = data_dir() / "state" / "mcp" / "servers.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"servers":[{"id":"a","name":"A","enabled":true},)"
                      << R"({"id":"b","name":"B","name":"B2","enabled":true},)"
                      << R"({"id":"c","name":"C","enabled":true,"env":{"K":"1","K":"2"}}]})";
  start_desktop();
  const bj::value registry =
      ok("connection_get_instance", bj::object{{"instanceId", "mcp:registry"}});
  // "c" doubles a key of its free environment only, which keeps its last value.
  EXPECT_EQ(registry.at("resourceCount"), 2) << bj::serialize(registry);
  const bj::value resources =
      ok("connection_list_resources",
         bj::object{{"query", bj::object{{"instanceId", "mcp:registry"}, {"kind", "server"}}}});
  std::vector<std::string> servers;
  for (const bj::value& r : resources.as_array()) {
    servers.emplace_back(r.at("sourceRef").as_string());
  }
  EXPECT_EQ(servers, (std::vector<std::string>{"a", "c"})) << bj::serialize(resources);
}

TEST_F(McpDesktopTest, RegistryServerRunsAsAConnectionAction) {
  start_desktop();
  const std::string id = add(bj::object{{"name", "Scripted"},
                                        {"command", NUVRA_TOOLS_NODE},
                                        {"args", bj::array{NUVRA_MCP_FAKE_SERVER}}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(ok("mcp_test_server", bj::object{{"serverId", id}}).at("success"), bj::value(true));
  for (const char* capability : {"tool.invoke", "resource.read"}) {
    ASSERT_TRUE(ok("connection_upsert_grant",
                   bj::object{{"input", bj::object{{"instanceId", "mcp:registry"},
                                                   {"capabilityId", capability},
                                                   {"scopeKind", "capability"},
                                                   {"scopeId", capability}}}})
                    .is_object());
  }
  int key = 0;
  const auto execute = [&](std::string capability, bj::object input) {
    return bj::object{
        {"input", bj::object{{"capabilityId", std::move(capability)},
                             {"targetInstanceId", "mcp:registry"},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"},
                                         {"idempotencyKey", "mcp-" + std::to_string(++key)}}}}}};
  };
  const bj::value echoed =
      ok("connection_execute_capability",
         execute("tool.invoke", bj::object{{"serverId", id},
                                           {"toolName", "echo"},
                                           {"arguments", bj::object{{"text", "hello"}}}}));
  ASSERT_TRUE(echoed.is_object());
  EXPECT_EQ(echoed.at("status"), "completed") << bj::serialize(echoed);
  EXPECT_NE(bj::serialize(echoed.at("outputJson")).find("hello"), std::string::npos)
      << bj::serialize(echoed);
  EXPECT_EQ(refused("connection_execute_capability",
                    execute("tool.invoke",
                            bj::object{{"serverId", "no-such-server"}, {"toolName", "echo"}})),
            "MCP server not found: no-such-server");

  const bj::value read =
      ok("connection_execute_capability",
         execute("resource.read", bj::object{{"serverId", id}, {"resourceUri", " mem://a "}}));
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read.at("detailJson").at("resourceUri"), " mem://a ") << bj::serialize(read);
  EXPECT_NE(bj::serialize(read.at("outputJson")).find(R"(a\nb)"), std::string::npos)
      << bj::serialize(read);
}

}  // namespace
}  // namespace nuvra::testing
