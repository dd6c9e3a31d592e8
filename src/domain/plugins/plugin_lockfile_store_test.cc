// The plugin lockfile on disk: a missing file, the size, version, count and identity checks
// with their texts, repeated ids, members this build does not know kept across a rewrite, and
// the installed list read from it.
#include "domain/plugins/plugin_lockfile_store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/mcp/admission.h"
#include "domain/plugins/plugin_records.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class PluginLockfileStoreTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    // The locks create the private folder chain.
    ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile&) { return ok(); }));
  }
  fs::path lockfile() const { return data_dir() / "state" / "plugins" / "lockfile.json"; }
  std::string read_error(std::string_view text) {
    testing::write_file(lockfile(), text);
    auto read = load_strict_plugin_lockfile();
    return read ? "ok" : read.error().text();
  }
};

TEST_F(PluginLockfileStoreTest, AMissingFileIsAnEmptyLockfile) {
  fs::remove(lockfile());
  auto read = load_strict_plugin_lockfile();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->schema_version, 1u);
  EXPECT_TRUE(read->plugins.empty());
  auto listed = plugin_installed_list();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->empty());
}

TEST_F(PluginLockfileStoreTest, RefusalsCarryTheirTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schemaVersion":2,"plugins":{}})", "plugin_lockfile_schema_version_invalid"},
      {R"({"schemaVersion":1,"plugins":{"a":{"pluginId":"b"}}})",
       "plugin_lockfile_record_identity_invalid"},
      {R"({"schemaVersion":1,"plugins":{"a":{}}})", "plugin_lockfile_record_identity_invalid"},
      {R"({"schemaVersion":1,"plugins":{"a":{"pluginId":"a"},"a":{"pluginId":"a"}}})",
       "parse plugin lockfile failed: duplicate plugin package ID: a"},
      {"{", "parse plugin lockfile failed: "},
      {R"({"plugins":{}})", "parse plugin lockfile failed: missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"plugins":[]})", "parse plugin lockfile failed: "},
      {R"({"schemaVersion":1,"plugins":{},"extra":1})",
       "parse plugin lockfile failed: unknown field `extra`, expected `schemaVersion` or "
       "`plugins`"},
      {R"({"schemaVersion":1,"plugins":{"a":3}})", "parse plugin lockfile failed: "},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_TRUE(read_error(text).starts_with(error)) << text << " -> " << read_error(text);
  }
  std::string big = R"({"schemaVersion":1,"plugins":{}})";
  big.append(kPluginLockfileByteLimit, ' ');
  EXPECT_EQ(read_error(big), "plugin_lockfile_too_large");
}

TEST_F(PluginLockfileStoreTest, TheRecordLimitIsTenThousand) {
  StrictPluginLockfile lockfile;
  for (std::size_t i = 0; i <= kPluginLockfileRecordLimit; ++i) {
    const std::string id = "p" + std::to_string(i);
    lockfile.plugins[id] = bj::object{{"pluginId", id}};
  }
  EXPECT_EQ(validate_strict_plugin_lockfile(lockfile).error().text(),
            "plugin_lockfile_record_limit_exceeded");
  lockfile.plugins.erase("p0");
  EXPECT_TRUE(validate_strict_plugin_lockfile(lockfile));
}

TEST_F(PluginLockfileStoreTest, AnUpdateKeepsUnknownMembersAndAFailedOneWritesNothing) {
  testing::write_file(lockfile(), R"({"schemaVersion":1,"plugins":{"acme":{
      "pluginId":"acme","version":"1.0.0","lifecycleState":"installed-disabled",
      "futureMember":{"kept":true}}}})");
  ASSERT_TRUE(update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    lockfile.plugins["acme"]["lifecycleState"] = "registered-enabled";
    return ok();
  }));
  auto saved = json::parse(testing::read_file(lockfile()));
  ASSERT_TRUE(saved);
  const bj::object& acme = saved->at("plugins").at("acme").as_object();
  EXPECT_EQ(acme.at("lifecycleState"), "registered-enabled");
  EXPECT_EQ(acme.at("futureMember").at("kept"), true);

  const std::string before = testing::read_file(lockfile());
  Status refused = update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    lockfile.plugins["acme"]["lifecycleState"] = "disabled";
    return fail("change refused");
  });
  EXPECT_EQ(refused.error().text(), "change refused");
  Status invalid = update_plugin_lockfile_status([](StrictPluginLockfile& lockfile) -> Status {
    lockfile.plugins["other"] = bj::object{{"pluginId", "not-other"}};
    return ok();
  });
  EXPECT_EQ(invalid.error().text(), "plugin_lockfile_record_identity_invalid");
  EXPECT_EQ(testing::read_file(lockfile()), before);

  auto listed = plugin_installed_list();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().plugin_id, "acme");
  EXPECT_EQ(listed->front().version, "1.0.0");
  EXPECT_EQ(listed->front().lifecycle_state, "registered-enabled");
}

TEST_F(PluginLockfileStoreTest, AnUnreadableLockfileIsAnErrorNotAnEmptyList) {
  testing::write_file(lockfile(), "not json");
  auto listed = plugin_installed_list();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("parse plugin lockfile failed: "));
}

TEST_F(PluginLockfileStoreTest, McpAdmissionReadsPluginStatesThroughTheStore) {
  testing::write_file(lockfile(), R"({"schemaVersion":1,"plugins":{"acme":{"pluginId":"acme",
      "lifecycleState":"registered-enabled",
      "runtimeCapabilities":[{"capabilityId":"srv","activationState":"active"}]}}})");
  mcp::install_plugin_lockfile_reader(nullptr);  // whatever an earlier test installed
  EXPECT_FALSE(mcp::load_strict_plugin_lockfile_locked());
  install_plugin_store_readers();
  auto states = mcp::load_strict_plugin_lockfile_locked();
  mcp::install_plugin_lockfile_reader(nullptr);
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 1u);
  const mcp::McpPluginRecord& acme = states->at("acme");
  EXPECT_EQ(acme.lifecycle_state, "registered-enabled");
  ASSERT_EQ(acme.runtime_capabilities.size(), 1u);
  EXPECT_EQ(acme.runtime_capabilities[0].capability_id, "srv");
  EXPECT_EQ(acme.runtime_capabilities[0].activation_state, "active");
}

}  // namespace
}  // namespace nuvra::domain::plugins
