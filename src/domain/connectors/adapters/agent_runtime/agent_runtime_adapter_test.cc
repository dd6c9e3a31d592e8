// The agent runtime rows: which registry sources appear, their texts and flags by support level
// and launch entry, the detection they carry, and the connection test against stand-in tools.
#include "domain/connectors/adapters/agent_runtime/agent_runtime_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::adapters::agent_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks the projected rows and the connection test in a temporary environment whose search path
// begins with a private program directory. Each test starts with an empty detection cache, then
// leaves it empty, fills it by hand or lets the connection test detect real executables. Row
// lookups go by connector or definition id, so most checks do not depend on list positions. The
// helpers return references into the vectors passed in, so the catalog must outlive them.
class AgentRuntimeAdapterTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base set-up runs before temp_path() and env_ are used below; TearDown goes in reverse,
    // clearing the cache before the base cleans up.
    TestEnvironment::SetUp();
    fs::create_directories(bin());
    env_.set("PATH", bin().string() + ":/usr/bin:/bin");
    env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "ProgramFiles").string());
    // The cache belongs to the process, not to the fixture. Without the reset here and in
    // TearDown, detections stored by one test could show up in the next.
    adapter_detect::reset_adapter_detect_cache_for_testing();
  }
  void TearDown() override {
    adapter_detect::reset_adapter_detect_cache_for_testing();
    TestEnvironment::TearDown();
  }
  fs::path bin() const { return temp_path() / "bin"; }

  template <typename Row>
  static const Row& by_connector(const std::vector<Row>& rows, std::string_view connector) {
    for (const Row& row : rows) {
      if (row.connector_id == connector) return row;
    }
    // ADD_FAILURE records the miss without ending the test. The first row is returned only because
    // a reference is required, so the rows must not be empty, and later failures in the same test
    // may be mere consequences.
    ADD_FAILURE() << connector;
    return rows.front();
  }
  static const ConnectorDefinition& definition(const std::vector<ConnectorDefinition>& rows,
                                               std::string_view id) {
    for (const ConnectorDefinition& row : rows) {
      if (row.id == id) return row;
    }
    ADD_FAILURE() << id;
    return rows.front();
  }
};

TEST_F(AgentRuntimeAdapterTest, SixLocalRuntimesInRegistryOrder) {
  const ConnectorCatalogContribution c = agent_runtime_catalog();
  const std::vector<std::string> expected{"agent.codex",    "agent.claude", "agent.gemini",
                                          "agent.opencode", "agent.pi",     "agent.hermes"};
  // The sizes are asserted, not just expected, because the loop below indexes all three lists by
  // the same position.
  ASSERT_EQ(c.definitions.size(), expected.size());
  ASSERT_EQ(c.instances.size(), expected.size());
  ASSERT_EQ(c.resources.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(c.definitions[i].id, expected[i]);
    EXPECT_EQ(c.instances[i].id, expected[i] + ".local-default");
    EXPECT_EQ(c.resources[i].id, expected[i] + ".local-default.runtime");
    EXPECT_EQ(c.resources[i].instance_id, c.instances[i].id);
  }
  const ConnectorDefinition& codex = c.definitions[0];
  EXPECT_EQ(codex.category, "agent-runtime");
  EXPECT_EQ(codex.auth_type, "local-session");
  ASSERT_EQ(codex.capabilities.size(), 1u);
  EXPECT_EQ(codex.capabilities[0].id, "agent.codex.chat-turn");
  EXPECT_EQ(codex.capabilities[0].capability_id, "agent.chat.turn");
  EXPECT_EQ(codex.capabilities[0].title, "Chat with Codex");
  EXPECT_EQ(codex.tags, (std::vector<std::string>{"agent", "runtime", "acp"}));
  // The alias order is part of the check, since the first alias also becomes the legacy source of
  // the resource.
  EXPECT_EQ(codex.notes, (std::vector<std::string>{"legacy aliases: codex_local, codex"}));
  // Nothing was detected yet: no check time anywhere.
  EXPECT_EQ(codex.stats.last_seen_at, std::nullopt);
  // An empty cache still yields a detection record, with status "unknown" rather than a claim that
  // the program is missing.
  EXPECT_EQ(c.instances[0].metadata_json.at("detection").at("status"), "unknown");

  // The definitions alone are the same rows.
  const std::vector<ConnectorDefinition> only = agent_runtime_definitions();
  // Whole rows can be compared because the cache is empty: with detections stored, each call would
  // take its own check time and last_seen_at could differ.
  EXPECT_EQ(only, c.definitions);
}

// Compares two opposite cases: opencode, detected-only and without a launch entry, and codex, with
// both a launch entry and a legacy adapter.
TEST_F(AgentRuntimeAdapterTest, TextsAndFlagsFollowSupportAndLaunch) {
  const ConnectorCatalogContribution c = agent_runtime_catalog();
  const ConnectorDefinition& opencode = definition(c.definitions, "agent.opencode");
  EXPECT_EQ(opencode.status, "detected-only");
  EXPECT_EQ(opencode.stats.configured_resources, 0u);
  EXPECT_EQ(opencode.stats.enabled_resources, 0u);
  const records::ConnectionInstance& oc = by_connector(c.instances, "agent.opencode");
  EXPECT_EQ(oc.status, "detected-only");
  EXPECT_EQ(oc.config_summary, "Detected-only runtime; launch command is not verified");
  // at() fails on a missing key, so this proves that the key is present and holds null.
  EXPECT_TRUE(oc.metadata_json.at("launchStatus").is_null());
  const records::ResourceHandle& ocr = by_connector(c.resources, "agent.opencode");
  EXPECT_EQ(ocr.metadata_json.at("launchable"), false);
  EXPECT_EQ(ocr.metadata_json.at("detectedOnly"), true);
  EXPECT_EQ(ocr.metadata_json.at("legacySource"), "opencode_local");

  const ConnectorDefinition& codex = definition(c.definitions, "agent.codex");
  EXPECT_EQ(codex.stats.configured_resources, 1u);
  EXPECT_EQ(codex.stats.enabled_resources, 1u);
  const records::ConnectionInstance& cx = by_connector(c.instances, "agent.codex");
  EXPECT_EQ(cx.status, "configured");
  EXPECT_EQ(cx.display_name, "Codex on this machine");
  EXPECT_EQ(cx.config_summary, "ACP runtime launch metadata projected");
  EXPECT_EQ(cx.metadata_json.at("launchStatus"), "unverified");
  const bj::array& transports = cx.metadata_json.at("transports").as_array();
  // Guards the two index accesses below, which also fix the order: ACP first, legacy second.
  ASSERT_EQ(transports.size(), 2u);
  EXPECT_EQ(transports[0].at("kind"), "acp");
  EXPECT_EQ(transports[1].at("kind"), "legacy-local");
  EXPECT_EQ(transports[1].at("legacyAdapterType"), "codex_local");
  const bj::object& source = cx.metadata_json.at("executorSource").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : source) keys.emplace_back(kv.key());
  // The embedded descriptor has its own fixed key order, which is not alphabetical, unlike the
  // metadata around it. Adding or moving a field in its serialisation breaks this check.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "sourceId", "connectorId", "displayName", "capabilityId",
                      "runtimeBackend", "availability", "readiness", "supportLevel",
                      "preferredTransport", "launchSpecSummary", "detection", "messages"}));
  EXPECT_EQ(source.at("sourceId"), "codex_local");
  const records::ResourceHandle& cxr = by_connector(c.resources, "agent.codex");
  EXPECT_EQ(cxr.display_name, "Codex local runtime");
  EXPECT_EQ(cxr.source_ref, "codex");
  EXPECT_EQ(cxr.metadata_json.at("transportKind"), "acp");
  // Metadata is written with its keys in ascending order.
  for (const bj::value* metadata : {&cx.metadata_json, &cxr.metadata_json}) {
    // Starts empty, so the first key passes if it is not empty itself. The strict comparison also
    // rules out repeated keys. Only the top level is walked, as nested objects may follow another
    // order.
    std::string previous;
    for (const auto& kv : metadata->as_object()) {
      EXPECT_LT(previous, std::string(kv.key()));
      previous = kv.key();
    }
  }
}

// Covers three cases: codex stored as installed, claude stored as not installed, and gemini not
// stored at all. Only the first may have a last-seen time.
TEST_F(AgentRuntimeAdapterTest, OnlyInstalledSourcesAreSeen) {
  adapter_detect::CliAdapterInfo codex;
  codex.adapter_type = "codex_local";
  codex.runtime_backend = "codex";
  codex.installed = true;
  codex.version = "1.2.3";
  adapter_detect::CliAdapterInfo claude;
  claude.adapter_type = "claude_local";
  claude.runtime_backend = "claude";
  claude.installed = false;
  // Storing results directly lets the listing read a known detection without running a program.
  adapter_detect::store_adapter_detect_cache({codex, claude});
  const ConnectorCatalogContribution c = agent_runtime_catalog();
  EXPECT_TRUE(definition(c.definitions, "agent.codex").stats.last_seen_at);
  EXPECT_FALSE(definition(c.definitions, "agent.claude").stats.last_seen_at);
  EXPECT_FALSE(definition(c.definitions, "agent.gemini").stats.last_seen_at);
  const bj::value& detection =
      by_connector(c.instances, "agent.codex").metadata_json.at("detection");
  EXPECT_EQ(detection.at("status"), "installed");
  EXPECT_EQ(detection.at("version"), "1.2.3");
}

// The steps build on each other: the run without the program fills the cache with a miss, which
// the later run must replace.
TEST_F(AgentRuntimeAdapterTest, ConnectionTestDetectsAfresh) {
  records::ConnectionInstance other;
  other.id = "app:smtp:1";
  other.connector_id = "smtp";
  // An empty optional, not a failed result, shows that the connector is not an executor source.
  EXPECT_FALSE(test_agent_runtime_connection(other));

  records::ConnectionInstance instance;
  instance.id = "agent.claude.local-default";
  instance.connector_id = "agent.claude";
  std::optional<records::ConnectionTestResult> missing = test_agent_runtime_connection(instance);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->message,
            "Claude Code CLI was not detected. Chat execution path is unchanged; install or "
            "configure the runtime before route-first migration.");

  // A program that appears after the cache was filled is found by the test.
  const fs::path tool = bin() / "claude";
  { std::ofstream(tool) << "#!/bin/sh\necho '2.1.0 (Claude Code)'\n"; }
  ::chmod(tool.c_str(), 0755);
  // The script was closed at the end of its own statement and made executable before this call.
  // Answering from the cache would repeat the earlier miss, so success here proves a new
  // detection.
  std::optional<records::ConnectionTestResult> found = test_agent_runtime_connection(instance);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->success);
  EXPECT_EQ(found->message, "Claude Code CLI detected; acp remains the preferred Chat transport.");
  const bj::object& detail = found->detail_json.as_object();
  EXPECT_EQ(detail.at("adapterId"), "agent-runtime");
  EXPECT_EQ(detail.at("instanceId"), "agent.claude.local-default");
  EXPECT_EQ(detail.at("capabilityId"), "agent.chat.turn");
  EXPECT_EQ(detail.at("shadowOnly"), true);
  EXPECT_EQ(detail.at("detection").at("installed"), true);

  // Every registry entry is looked up, not only the projected ones.
  records::ConnectionInstance gateway;
  gateway.id = "agent.openclaw.local-default";
  gateway.connector_id = "agent.openclaw";
  // This connector is not among the six listed rows, yet it gets an answer. Only the presence of a
  // result is checked, not whether the program was found.
  EXPECT_TRUE(test_agent_runtime_connection(gateway));
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::agent_runtime
