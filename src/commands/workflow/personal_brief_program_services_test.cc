#include "commands/workflow/personal_brief_program_services.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class BriefProgramServicesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }
  fs::path put(const std::string& name, std::string_view text) {
    const fs::path p = temp_path() / "brief" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  void exec(const std::string& sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto s = c->exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }
};

TEST_F(BriefProgramServicesTest, TheProjectionSummaryComesFromTheBriefFiles) {
  const auto& agents = program_personal_agent_services();
  const fs::path manifest = put("manifest.json", R"({"document":{"dataPath":"data.json"}})");
  struct Case {
    std::string data;
    std::string want;  // serialized summary, or the error
  };
  const std::vector<Case> cases = {
      {R"({"items":[{},{}],"brief":{"coverage":"partial","observedAt":"2026-01-01T00:00:00Z","messageCount":3}})",
       R"({"coverage":"partial","observedAt":"2026-01-01T00:00:00Z","messageCount":3,"itemCount":2})"},
      {R"({"items":[],"brief":{"coverage":"complete"}})",
       R"({"coverage":"complete","observedAt":null,"messageCount":null,"itemCount":0})"},
      {R"({"items":[],"brief":{}})", "personal_brief_conversation_projection_unavailable"},
      {R"({"brief":{"coverage":"complete"}})",
       "personal_brief_conversation_projection_unavailable"},
      {"{", "personal_brief_conversation_projection_unavailable"},
  };
  for (const Case& c : cases) {
    put("data.json", c.data);
    auto got = agents.read_personal_brief_projection_summary(manifest);
    EXPECT_EQ(got ? bj::serialize(*got) : got.error().text(), c.want) << c.data;
  }
  // The manifest's own facts come first; a data file outside the brief's folder is refused.
  put("data.json", R"({"items":[1],"brief":{"coverage":"partial"}})");
  auto own = agents.read_personal_brief_projection_summary(
      put("m2.json", R"({"coverage":"complete","messageCount":1})"));
  ASSERT_TRUE(own);
  EXPECT_EQ(bj::serialize(*own),
            R"({"coverage":"complete","observedAt":null,"messageCount":1,"itemCount":1})");
  EXPECT_FALSE(agents.read_personal_brief_projection_summary(
      put("m3.json", R"({"document":{"dataPath":"../brief/data.json"}})")));
  EXPECT_FALSE(agents.read_personal_brief_projection_summary(temp_path() / "missing.json"));
}

TEST_F(BriefProgramServicesTest, ARunFindsItsWorkPackInstanceOnlyThroughItsRunRow) {
  const auto& packs = program_brief_work_pack_services();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Before the Work Pack tables exist no run has an instance.
  auto none = packs.work_pack_instance_for_run(*c, "run-1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  exec(
      "CREATE TABLE work_pack_instances (id TEXT PRIMARY KEY, schema_version INTEGER, tenant_id "
      "TEXT, company_id TEXT, project_id TEXT, role_id TEXT, workflow_id TEXT, work_pack_id TEXT "
      "NOT NULL, title TEXT NOT NULL, status TEXT NOT NULL, work_pack_json TEXT NOT NULL, "
      "runtime_snapshot_json TEXT NOT NULL DEFAULT '{}', updated_at TEXT NOT NULL, archived_at "
      "TEXT);"
      "CREATE TABLE work_pack_instance_runs (id TEXT PRIMARY KEY, instance_id TEXT NOT NULL, "
      "workflow_run_id TEXT NOT NULL UNIQUE, status TEXT NOT NULL);"
      "INSERT INTO work_pack_instances VALUES ('wpi-1', 1, 't', 'c', 'p1', 'r1', 'wf-1', "
      "'pack-a', 'Title', 'running', '{\"id\":\"pack-a\",\"importReport\":{\"x\":1}}', "
      "'{\"personalBrief\":{\"k\":1}}', 'u', NULL);"
      "INSERT INTO work_pack_instance_runs VALUES ('wpr-1', 'wpi-1', 'run-1', 'queued')");
  auto found = packs.work_pack_instance_for_run(*c, "run-1");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().text());
  const BriefWorkPackInstance& wp = **found;
  EXPECT_EQ(wp.id, "wpi-1");
  EXPECT_EQ(wp.work_pack_id, "pack-a");
  EXPECT_EQ(wp.project_id, "p1");
  EXPECT_EQ(wp.role_id, "r1");
  EXPECT_EQ(wp.workflow_id, "wf-1");
  EXPECT_EQ(wp.status, "running");
  EXPECT_FALSE(wp.archived_at);
  EXPECT_EQ(bj::serialize(wp.runtime_snapshot), R"({"personalBrief":{"k":1}})");
  // The run sees the pack without its import report.
  EXPECT_EQ(bj::serialize(wp.work_pack_snapshot), R"({"id":"pack-a"})");
  auto other = packs.work_pack_instance_for_run(*c, "run-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // A run row naming an instance that is gone is an error, not a missing instance.
  exec("INSERT INTO work_pack_instance_runs VALUES ('wpr-2', 'wpi-gone', 'run-3', 'queued')");
  EXPECT_FALSE(packs.work_pack_instance_for_run(*c, "run-3"));
}

}  // namespace
}  // namespace nuvra::commands::workflow
