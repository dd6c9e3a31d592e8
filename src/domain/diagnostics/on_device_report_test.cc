// The on-device capabilities report: the serve-process markers in the process list, the
// runtime payload item's rules, and the fixed entries of the report.
#include <gtest/gtest.h>

#include <fstream>

#include "domain/diagnostics/diagnostics.h"
#include "platform/process.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::domain::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace rp = runtime_payload;
using St = OnDeviceCapabilityStatus;

// Points the probe at port 1 for each test, so that an Ollama server running on the machine does
// not change the report. The tests here that run the full detection depend on this.
class OnDeviceReportTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    set_ollama_probe_port_for_testing(1);
  }
  void TearDown() override { set_ollama_probe_port_for_testing(std::nullopt); }
};

// Nothing found is still the whole record: every key, empty lists as [], absent details null.
TEST_F(OnDeviceReportTest, AnEmptyReportKeepsEveryKey) {
  // The time is set by hand so the whole JSON text can be compared, which also pins the key names
  // and their order.
  OnDeviceCapabilitiesReport r;
  r.generated_at = "2026-01-02T03:04:05Z";
  EXPECT_EQ(to_json_text(r),
            R"({"schemaVersion":1,"generatedAt":"2026-01-02T03:04:05Z","hardware":[],)"
            R"("runtimeAssets":[],"modelEndpoints":[],"serveProcesses":[],"logRefs":[],)"
            R"("suggestedCommands":[],"redacted":true})");
  // Only three fields are given; the expected text shows what the others default to, such as
  // "unknown" for the status.
  r.serve_processes.push_back({.id = "p", .label = "P", .summary = "s"});
  EXPECT_NE(to_json_text(r).find(
                R"("serveProcesses":[{"id":"p","label":"P","status":"unknown","summary":"s",)"
                R"("detail":null,"evidence":[],"suggestedCommandIds":[]}])"),
            std::string::npos);
}

TEST_F(OnDeviceReportTest, TheFixedShape) {
  // With nullopt passed in, the runtime payload entry is still present, but as unknown and with no
  // evidence.
  const OnDeviceCapabilitiesReport r = detect_local_model_servers(std::nullopt);
  ASSERT_EQ(r.hardware.size(), 3u);
  EXPECT_EQ(r.hardware[0].id, "cpu");
  EXPECT_EQ(r.hardware[0].status, St::kReady);
  // The thread count differs between machines, so only the ending is compared.
  EXPECT_TRUE(r.hardware[0].summary.ends_with(" logical CPU threads detected"));
  // This expectation ties the test to Linux on x86_64.
  EXPECT_EQ(r.hardware[0].detail, "linux / x86_64");
  EXPECT_EQ(r.hardware[0].evidence, std::vector<std::string>{"x86_64"});
  EXPECT_EQ(to_json_text(r.hardware[1]),
            R"({"id":"memory","label":"Memory","status":"unknown",)"
            R"("summary":"Memory scan is not available in this read-only v1 probe",)"
            R"("detail":null,"evidence":[],"suggestedCommandIds":[]})");
  EXPECT_EQ(r.hardware[2].summary,
            "GPU capability needs a platform-specific probe in a later release");
  EXPECT_EQ(to_json_text(r.runtime_assets.at(0)),
            R"({"id":"nuvra-runtime-payload","label":"Nuvra Runtime Payload",)"
            R"("status":"unknown","summary":"Runtime payload status is unavailable",)"
            R"("detail":null,"evidence":[],"suggestedCommandIds":["nuvra-runtime-doctor"]})");
  // Follows from the fixture's port: an endpoint that does not answer needs setup and is not
  // counted as failed.
  EXPECT_EQ(r.model_endpoints.at(0).status, St::kNeedsSetup);
  // The log directory depends on the environment, so it is looked up and spliced into the expected
  // text. It goes in unescaped, which works as long as the path has no character that JSON must
  // escape.
  const std::string logs = storage_plane::observability_dir().string() + "/logs/";
  const std::string json = to_json_text(r);
  // The fragment runs through to the closing brace, so it also checks that these three keys come
  // last and in this order.
  EXPECT_NE(
      json.find(R"("logRefs":[{"id":"nuvra-runtime","label":"Nuvra Runtime","path":")" + logs +
                R"(nuvra-runtime.log"},{"id":"gateway","label":"Gateway","path":")" + logs +
                R"(gateway.log"}],"suggestedCommands":[{"id":"nuvra-runtime-doctor",)"
                R"("label":"Inspect Nuvra Runtime","command":"nuvra runtime doctor",)"
                R"("execution":"manual"},{"id":"ollama-list","label":"List Ollama )"
                R"(Models","command":"ollama list","execution":"manual"}],)"
                R"("redacted":true})"),
      std::string::npos)
      << json;
  // The timestamp varies from run to run, so the comparison stops just before its value.
  EXPECT_TRUE(json.starts_with(R"({"schemaVersion":1,"generatedAt":")")) << json;
}

// A serving process named in capitals is still matched, and its marker is the evidence.
TEST_F(OnDeviceReportTest, ServeProcessMarkers) {
  // A copy of sleep under this name puts a matching entry in the process list without needing
  // Ollama installed. The argument 30 keeps it alive long enough to be seen.
  const fs::path copy = temp_path() / "OLLAMA.EXE";
  fs::copy_file("/bin/sleep", copy);
  platform::SpawnRequest request{.program = copy.string(), .args = {"30"}};
  request.capture_output = false;
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child);
  // The report has to be taken while the child is alive. The child is then killed and waited for
  // ahead of the next assertion, so a failing check does not leave it running.
  const OnDeviceCapabilitiesReport r = detect_local_model_servers(std::nullopt);
  (void)(*child)->kill();
  (void)(*child)->wait();
  ASSERT_EQ(r.serve_processes.size(), 1u);
  const OnDeviceCapabilityItem& item = r.serve_processes[0];
  EXPECT_EQ(item.status, St::kReady) << item.summary;
  // Only the start of the summary and the first piece of evidence are compared, which leaves room
  // for further markers after "ollama" from other processes on the machine.
  EXPECT_TRUE(item.summary.starts_with("Detected local serve process markers: ollama"))
      << item.summary;
  EXPECT_EQ(item.evidence.at(0), "ollama");
  EXPECT_TRUE(item.suggested_command_ids.empty());
}

// Uses no fixture, since the item is built from a status filled in by hand and no detection is
// run.
TEST(OnDevicePayloadItem, StatusRules) {
  // The second case shows that ready alone is not enough: with needs_hydration also set, the item
  // becomes kNeedsSetup. The last shows that a message, when present, replaces the standard
  // summary.
  const struct {
    bool ready, needs_hydration, available;
    std::optional<std::string> message;
    St status;
    std::string summary;
  } cases[] = {
      {true, false, false, std::nullopt, St::kReady, "Runtime payload is ready"},
      {true, true, true, std::nullopt, St::kNeedsSetup,
       "Runtime payload needs hydration or repair"},
      // Not ready and nothing shipped to hydrate from: unknown, not needs_setup.
      {false, false, false, std::nullopt, St::kUnknown,
       "Runtime payload needs hydration or repair"},
      {false, true, true, "runtime payload 尚未安装", St::kNeedsSetup, "runtime payload 尚未安装"},
  };
  for (const auto& c : cases) {
    rp::RuntimePayloadStatus s;
    s.ready = c.ready;
    s.needs_hydration = c.needs_hydration;
    s.expected.available = c.available;
    // Version and source are the same in each case, because the detail and evidence must not
    // change with the status.
    s.expected.payload_version = "2026.3.1";
    s.effective.source = "missing";
    s.message = c.message;
    const OnDeviceCapabilityItem item = runtime_payload_capability(s);
    EXPECT_EQ(item.status, c.status) << c.summary;
    EXPECT_EQ(item.summary, c.summary);
    EXPECT_EQ(item.evidence, std::vector<std::string>{"source=missing"});
    EXPECT_EQ(item.detail, "2026.3.1");
    EXPECT_EQ(item.suggested_command_ids, std::vector<std::string>{"nuvra-runtime-doctor"});
  }
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
