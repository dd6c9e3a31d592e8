// The scan's Ollama probe against a loopback server: what it asks, and what it reports for
// each kind of answer.
#include <gtest/gtest.h>

#include "domain/diagnostics/diagnostics.h"
#include "testing/fake_model_server.h"

namespace nuvra::domain::diagnostics {
namespace {

struct ProbePort {
  explicit ProbePort(std::uint16_t port) { set_ollama_probe_port_for_testing(port); }
  ~ProbePort() { set_ollama_probe_port_for_testing(std::nullopt); }
};

LocalCapability probe_once() {
  const LocalCapabilityScan scan = detect_local_model_servers();
  EXPECT_EQ(scan.ollama.size(), 1u);
  return scan.ollama.empty() ? LocalCapability{} : scan.ollama.front();
}

TEST(OllamaProbe, ReportsEachAnswer) {
  const struct {
    int status;
    std::string body;
    std::string detail;
    CapabilityState state;
    std::vector<std::string> evidence;
  } cases[] = {
      {200,
       R"({"models":[{"name":"llama3:8b","details":{"x":1}},{"model":"qwen"},{"name":"  "}],)"
       R"("extra":true})",
       "Ollama endpoint is reachable on 127.0.0.1:{port}",
       CapabilityState::kAvailable,
       {"model_count=2"}},
      {200,
       "{}",
       "Ollama endpoint is reachable on 127.0.0.1:{port}",
       CapabilityState::kAvailable,
       {"model_count=0"}},
      {200,
       R"({"models":null})",
       "Ollama endpoint is reachable on 127.0.0.1:{port}",
       CapabilityState::kAvailable,
       {"model_count=0"}},
      {200,
       "not json",
       "Ollama endpoint is reachable on 127.0.0.1:{port}",
       CapabilityState::kAvailable,
       {"model_count=0"}},
      {404,
       R"({"models":[{"name":"a"}]})",
       "Ollama endpoint returned HTTP 404",
       CapabilityState::kAttention,
       {}},
      {503, "", "Ollama endpoint returned HTTP 503", CapabilityState::kAttention, {}},
  };
  for (const auto& c : cases) {
    testing::FakeModelServer server;
    testing::FakeModelReply reply;
    reply.status = c.status;
    reply.content_type = "application/json";
    reply.pieces = {c.body};
    server.push(reply);
    ProbePort port(server.port());
    const LocalCapability got = probe_once();
    std::string detail = c.detail;
    if (auto at = detail.find("{port}"); at != std::string::npos)
      detail.replace(at, 6, std::to_string(server.port()));
    EXPECT_EQ(got.detail, detail) << c.body;
    EXPECT_EQ(got.state, c.state) << c.body;
    EXPECT_EQ(got.evidence, c.evidence) << c.body;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tags");
  }
}

TEST(OllamaProbe, NoServerIsNotReachable) {
  std::uint16_t closed = 0;
  {
    testing::FakeModelServer server;
    closed = server.port();
  }
  ProbePort port(closed);
  const LocalCapability got = probe_once();
  EXPECT_EQ(got.detail, "Ollama endpoint is not reachable");
  EXPECT_EQ(got.state, CapabilityState::kNotFound);
  EXPECT_TRUE(got.evidence.empty());
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
