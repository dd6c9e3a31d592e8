// The report's Ollama probe against a loopback server: what it asks, and what it reports for
// each kind of answer.
#include <gtest/gtest.h>

#include "domain/diagnostics/diagnostics.h"
#include "testing/fake_model_server.h"

namespace nuvra::domain::diagnostics {
namespace {

// Holds the probe's port override for one scope. The destructor clears it even when a failed
// ASSERT leaves the test early, so no later test probes a stale port.
struct ProbePort {
  explicit ProbePort(std::uint16_t port) { set_ollama_probe_port_for_testing(port); }
  ~ProbePort() { set_ollama_probe_port_for_testing(std::nullopt); }
};

// Runs the whole report and hands back its one model endpoint. The size check is an EXPECT because
// ASSERT cannot be used in a function that returns a value, so the empty case needs its own
// branch: front() on an empty vector is undefined.
OnDeviceCapabilityItem probe_once() {
  const OnDeviceCapabilitiesReport report = detect_local_model_servers(std::nullopt);
  EXPECT_EQ(report.model_endpoints.size(), 1u);
  return report.model_endpoints.empty() ? OnDeviceCapabilityItem{} : report.model_endpoints.front();
}

std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

TEST(OllamaProbe, ReportsEachAnswer) {
  using S = OnDeviceCapabilityStatus;
  const std::string url = "http://127.0.0.1:{port}/api/tags";
  const std::string reachable = "Ollama endpoint is reachable on 127.0.0.1:{port}";
  // The expected texts keep the placeholder because each case gets its own server, whose port is
  // known only inside the loop.
  const struct {
    int status;
    std::string body;
    std::string summary;
    S state;
    std::vector<std::string> evidence;
    std::optional<std::string> detail;
  } cases[] = {
      // A name wins over model; a blank name is skipped, not replaced by its model.
      {200,
       R"({"models":[{"name":"llama3:8b","details":{"x":1}},{"model":" qwen "},)"
       R"({"name":"  ","model":"m"},{}],"extra":true})",
       reachable,
       S::kReady,
       {url, "llama3:8b", "qwen"},
       "model_count=2"},
      // Ten models: six named in the evidence, all ten counted.
      {200,
       R"({"models":[{"name":"m0"},{"name":"m1"},{"name":"m2"},{"name":"m3"},{"name":"m4"},)"
       R"({"name":"m5"},{"name":"m6"},{"name":"m7"},{"name":"m8"},{"name":"m9"}]})",
       reachable,
       S::kReady,
       {url, "m0", "m1", "m2", "m3", "m4", "m5"},
       "model_count=10"},
      {200, "{}", reachable, S::kReady, {url}, "model_count=0"},
      {200, R"({"models":null})", reachable, S::kReady, {url}, "model_count=0"},
      {200, "not json", reachable, S::kReady, {url}, "model_count=0"},
      {404,
       R"({"models":[{"name":"a"}]})",
       "Ollama endpoint returned HTTP 404",
       S::kFailed,
       {url},
       std::nullopt},
      {500, "", "Ollama endpoint returned HTTP 500", S::kFailed, {url}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new server per case keeps the request count below at one. It is declared before the
    // override, so the override is cleared first on the way out.
    testing::FakeModelServer server;
    testing::FakeModelReply reply;
    reply.status = c.status;
    reply.content_type = "application/json";
    reply.pieces = {c.body};
    server.push(reply);
    ProbePort port(server.port());
    const OnDeviceCapabilityItem got = probe_once();
    EXPECT_EQ(got.summary, with_port(c.summary, server.port())) << c.body;
    EXPECT_EQ(got.status, c.state) << c.body;
    std::vector<std::string> evidence;
    for (const auto& e : c.evidence) evidence.push_back(with_port(e, server.port()));
    EXPECT_EQ(got.evidence, evidence) << c.body;
    EXPECT_EQ(got.detail, c.detail) << c.body;
    EXPECT_EQ(got.suggested_command_ids, std::vector<std::string>{"ollama-list"});
    const auto requests = server.requests();
    // This must stop the test on failure, since the next lines index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tags");
  }
}

TEST(OllamaProbe, NoServerIsNotReachable) {
  // Only the port number outlives the inner block; the server is destroyed before the probe runs.
  std::uint16_t closed = 0;
  {
    testing::FakeModelServer server;
    closed = server.port();
  }
  ProbePort port(closed);
  const OnDeviceCapabilityItem got = probe_once();
  EXPECT_EQ(got.summary, "Ollama endpoint is not reachable");
  EXPECT_EQ(got.status, OnDeviceCapabilityStatus::kNeedsSetup);
  // An HTTP failure keeps the URL as evidence, but no answer at all leaves none.
  EXPECT_TRUE(got.evidence.empty());
  EXPECT_EQ(got.detail, std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
