// Test support of the MCP tests: a data directory per test, servers written into the registry,
// the scripted stdio server (a Node script, told what to do by its environment), and a scripted
// Streamable HTTP server on 127.0.0.1 that answers by JSON-RPC method.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/stdio_pool.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::mcp::test_support {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Sets up both ends of an MCP test: server records to store in the registry, and a local HTTP
// server to answer them. A test builds a record, stores it through the fixture's put(), runs the
// code under test, then checks what arrived with methods() or requests(). Stdio records start a
// Node script steered by its environment, while HTTP requests go through answer(), which picks a
// reply by JSON-RPC method. The settings a test changes and the replies built from them share one
// mutex, so they can be changed between or during requests.
inline std::string fake_server_script() { return NUVRA_MCP_FAKE_SERVER; }
inline std::string test_node() { return NUVRA_TOOLS_NODE; }

// A stdio server record running the scripted server with `env`.
inline McpServer fake_stdio_server(std::string id, std::map<std::string, std::string> env = {}) {
  McpServer server;
  // Copied, not moved, because the name below is built from the same id: "a" gives "fake-a".
  server.id = id;
  server.name = "fake-" + id;
  server.transport = McpTransport::kStdio;
  server.command = test_node();
  server.args = {fake_server_script()};
  server.env = std::move(env);
  server.added_at = "2026-01-01T00:00:00+00:00";
  return server;
}

// Pass kSse as the transport to get a record that the pooled calls refuse without opening a
// connection.
inline McpServer remote_server(std::string id, std::string url,
                               McpTransport transport = McpTransport::kStreamableHttp) {
  McpServer server;
  server.id = id;
  server.name = "remote-" + id;
  server.transport = transport;
  server.url = std::move(url);
  server.added_at = "2026-01-01T00:00:00+00:00";
  return server;
}

class McpTest : public nuvra::testing::TestEnvironment {
 protected:
  // Pooled stdio sessions outlive the call that opened them, so they are closed here to keep one
  // test's server process from serving the next. A fixture that overrides TearDown must still call
  // this one.
  void TearDown() override { close_all_pooled_mcp_sessions(); }

  // Saves a registry that holds just these servers. A failed ASSERT leaves only this helper, so
  // the test body runs on after it.
  void put(const std::vector<McpServer>& servers) {
    McpRegistry registry;
    registry.servers = servers;
    ASSERT_TRUE(save_mcp_registry(registry));
  }
  // A load error is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller then gets an empty registry to go on with.
  McpRegistry registry() {
    auto loaded = load_mcp_registry();
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
    return loaded ? *loaded : McpRegistry{};
  }
  // Splits the file into lines. A final line feed adds no empty entry: "a\nb\n" gives "a" and "b",
  // while "a\n\nb" keeps the empty line in the middle.
  std::vector<std::string> starts(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = nuvra::testing::read_file(file);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      // Without this break, npos + 1 would wrap to 0 and the loop would start over for ever.
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
};

// The MCP side of the scripted HTTP server: one answer by method, recorded requests, and knobs
// for the faults.
class FakeMcpHttpServer {
 public:
  FakeMcpHttpServer() {
    server_.respond_with(
        [this](const nuvra::testing::RecordedModelRequest& r) { return answer(r); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/mcp"; }
  nuvra::testing::FakeModelServer& raw() { return server_; }

  // Replaces every answer.
  void override_with(
      std::function<nuvra::testing::FakeModelReply(const nuvra::testing::RecordedModelRequest&)>
          answer) {
    // An empty function brings the scripted answers back, as answer() tests override_ before
    // calling it.
    std::lock_guard lock(mutex_);
    override_ = std::move(answer);
  }
  // Affects only replies that carry a JSON-RPC result; the bodiless answers stay as they are.
  void use_sse(bool sse) {
    std::lock_guard lock(mutex_);
    sse_ = sse;
  }
  void set_tools(bj::array tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
  }
  std::vector<nuvra::testing::RecordedModelRequest> requests() const { return server_.requests(); }
  // Lists the requests in recorded order, a POST by its JSON-RPC method and others by their HTTP
  // verb, for example "initialize", "tools/list", "DELETE". A POST body that is no object with a
  // string method shows as "?".
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method != "POST") {
        out.push_back(r.method);
        continue;
      }
      auto parsed = json::parse(r.body);
      const bj::object* o = parsed ? parsed->if_object() : nullptr;
      const bj::value* m = o ? o->if_contains("method") : nullptr;
      out.push_back(m && m->is_string() ? std::string(m->get_string()) : "?");
    }
    return out;
  }

 private:
  // Takes no lock itself: answer() calls it with mutex_ held, and locking again would deadlock.
  // The id goes back unchanged, number or string, because the client matches replies by it.
  nuvra::testing::FakeModelReply reply_json(const bj::value& id, bj::value result) {
    nuvra::testing::FakeModelReply reply;
    const std::string body =
        json::write(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    if (sse_) {
      reply.content_type = "text/event-stream";
      // The first piece is an SSE comment, so a client has to skip it before it reaches the event
      // with the body.
      reply.pieces = {": keep-alive\n\n", "event: message\ndata: " + body + "\n\n"};
    } else {
      reply.content_type = "application/json";
      reply.pieces = {body};
    }
    return reply;
  }

  nuvra::testing::FakeModelReply answer(const nuvra::testing::RecordedModelRequest& r) {
    std::lock_guard lock(mutex_);
    // The override runs with mutex_ held, so it must not call override_with, use_sse or set_tools.
    if (override_) return override_(r);
    nuvra::testing::FakeModelReply empty;
    empty.content_type = "";
    if (r.method == "DELETE") return empty;
    auto parsed = json::parse(r.body);
    if (!parsed || !parsed->is_object()) {
      empty.status = 400;
      return empty;
    }
    const bj::object& message = parsed->get_object();
    const bj::value* id = message.if_contains("id");
    const std::string method(message.at("method").as_string());
    // A message without an id is a notification and gets 202 with no body. An id of null still
    // counts as present and is answered.
    if (!id) {
      empty.status = 202;
      return empty;
    }
    if (method == "initialize") {
      auto reply = reply_json(
          *id, bj::object{{"protocolVersion", "2025-06-18"},
                          {"capabilities", bj::object{{"tools", bj::object()}}},
                          {"serverInfo", bj::object{{"name", "fake-http"}, {"version", "0.9"}}},
                          {"instructions", "Use the HTTP tools."}});
      // Each scripted initialize gets a new session id, "sess-1", then "sess-2", so a test can
      // tell a new session from a reused one.
      reply.headers.emplace_back("Mcp-Session-Id", "sess-" + std::to_string(++sessions_));
      return reply;
    }
    if (method == "tools/list") return reply_json(*id, bj::object{{"tools", tools_}});
    // The parameters come back as the text content, which lets a test see exactly which name and
    // arguments were sent.
    if (method == "tools/call") {
      const bj::object& params = message.at("params").as_object();
      return reply_json(
          *id, bj::object{{"content", bj::array{bj::object{{"type", "text"},
                                                           {"text", json::write(params)}}}}});
    }
    if (method == "resources/list") {
      return reply_json(
          *id, bj::object{{"resources", bj::array{bj::object{{"uri", "r://1"}, {"name", "one"}}}}});
    }
    if (method == "resources/read") {
      return reply_json(
          *id, bj::object{{"contents", bj::array{bj::object{{"uri", "r://1"}, {"text", "one"}}}}});
    }
    if (method == "prompts/list") return reply_json(*id, bj::object{{"prompts", bj::array()}});
    // Other methods that carry an id get an empty result, not an error.
    return reply_json(*id, bj::object());
  }

  nuvra::testing::FakeModelServer server_;
  // Guards override_, sse_, sessions_ and tools_. The recorded requests are read from server_
  // without it.
  std::mutex mutex_;
  std::function<nuvra::testing::FakeModelReply(const nuvra::testing::RecordedModelRequest&)>
      override_;
  bool sse_ = false;
  int sessions_ = 0;
  bj::array tools_ = bj::array{
      bj::object{{"name", "lookup"},
                 {"description", "Looks a thing up"},
                 {"inputSchema", bj::object{{"type", "object"}}},
                 {"annotations", bj::object{{"readOnlyHint", true}, {"destructiveHint", false}}}}};
};

}  // namespace nuvra::domain::mcp::test_support
