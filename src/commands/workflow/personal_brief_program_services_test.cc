/*
 * Checks the program's own brief services against real files and a real app database. One test
 * writes a manifest and its data file and reads the projection summary back; the other inserts
 * company, instance and run rows and looks the instance up by workflow run id. The fixture
 * registers the migrations anew for each test.
 */
#include "commands/workflow/personal_brief_program_services.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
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
  // Writes the file into one "brief" folder, replacing an earlier one of that name. The stream is
  // a temporary, so it is flushed and closed before the path is returned.
  fs::path put(const std::string& name, std::string_view text) {
    const fs::path p = temp_path() / "brief" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Uses a connection of its own, so the change is committed when this returns and a connection
  // the test holds open can see it.
  void exec(const std::string& sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto s = c->exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }
};

TEST_F(BriefProgramServicesTest, TheProjectionSummaryComesFromTheBriefFiles) {
  const auto& agents = personal_agent_services();
  const fs::path manifest = put("manifest.json", R"({"document":{"dataPath":"data.json"}})");
  struct Case {
    std::string data;
    std::string want;  // serialized summary, or the error
  };
  // Items and coverage are required: without either there is no summary. The time and the message
  // count may be missing and come out as null. The item count is the length of the list, so two
  // empty objects count as 2.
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
    // The manifest stays the same and keeps pointing at this file, whose content changes from case
    // to case.
    put("data.json", c.data);
    auto got = agents.read_personal_brief_projection_summary(manifest);
    // Compared as text, so the order of the keys counts too.
    EXPECT_EQ(got ? bj::serialize(*got) : got.error().text(), c.want) << c.data;
  }
  // The manifest's own facts come first; a data file outside the brief's folder is refused.
  put("data.json", R"({"items":[1],"brief":{"coverage":"partial"}})");
  // "complete" wins over the data file's "partial", while the item count of 1 can only come from
  // `data.json`, which is found although this manifest names no data path.
  auto own = agents.read_personal_brief_projection_summary(
      put("m2.json", R"({"coverage":"complete","messageCount":1})"));
  ASSERT_TRUE(own);
  EXPECT_EQ(bj::serialize(*own),
            R"({"coverage":"complete","observedAt":null,"messageCount":1,"itemCount":1})");
  // The path leads back to the `data.json` that exists, so it is refused for its form and not
  // because the file is missing.
  EXPECT_FALSE(agents.read_personal_brief_projection_summary(
      put("m3.json", R"({"document":{"dataPath":"../brief/data.json"}})")));
  EXPECT_FALSE(agents.read_personal_brief_projection_summary(temp_path() / "missing.json"));
}

TEST_F(BriefProgramServicesTest, ARunFindsItsWorkPackInstanceOnlyThroughItsRunRow) {
  const auto& packs = program_brief_work_pack_services();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // A workflow run without a Work Pack run has no instance.
  auto none = packs.work_pack_instance_for_run(*c, "run-1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  // Creates the company whose project and role the instance is then tied to.
  ASSERT_TRUE(domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id));
  const std::string project = storage::first_column_text(*c, "SELECT id FROM projects LIMIT 1");
  const std::string role = storage::first_column_text(*c, "SELECT id FROM company_roles LIMIT 1");
  // No id is set, so the row gets the default "wpi-1" that the SQL and the checks below use.
  domain::company::testing::TestWorkPackInstance instance;
  instance.tenant_id = tenant->tenant_id;
  instance.project_id = project;
  instance.role_id = role;
  instance.workflow_id = "wf-1";
  instance.status = "running";
  ASSERT_TRUE(domain::company::testing::insert_test_work_pack_instance(*c, instance));
  // Gives the pack an id and an import report, and the instance a runtime snapshot, so that copied
  // and dropped parts can be told apart.
  exec(
      "UPDATE work_pack_instances SET work_pack_json = "
      "'{\"id\":\"pack-a\",\"importReport\":{\"x\":1}}', runtime_snapshot_json = "
      "'{\"personalBrief\":{\"k\":1}}' WHERE id = 'wpi-1'");
  // The link from workflow run to instance; before it, the same lookup for "run-1" found nothing.
  ASSERT_TRUE(domain::company::testing::insert_linked_work_pack_run(
      *c, {.id = "wpr-1", .workflow_run_id = "run-1", .status = "queued"}));
  auto found = packs.work_pack_instance_for_run(*c, "run-1");
  // Tests the result before the optional inside it, and the message says which of the two failed.
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().text());
  const BriefWorkPackInstance& wp = **found;
  EXPECT_EQ(wp.id, "wpi-1");
  EXPECT_EQ(wp.work_pack_id, "pack-a");
  EXPECT_EQ(wp.project_id, project);
  EXPECT_EQ(wp.role_id, role);
  EXPECT_EQ(wp.workflow_id, "wf-1");
  EXPECT_EQ(wp.status, "running");
  EXPECT_FALSE(wp.archived_at);
  EXPECT_EQ(bj::serialize(wp.runtime_snapshot), R"({"personalBrief":{"k":1}})");
  // The run sees the pack without its import report.
  EXPECT_EQ(bj::serialize(wp.work_pack_snapshot), R"({"id":"pack-a"})");
  // An instance exists by now, but no run row ties "run-2" to it.
  auto other = packs.work_pack_instance_for_run(*c, "run-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // A run row naming an instance that is gone is an error, not a missing instance.
  domain::company::testing::TestWorkPackInstance gone;
  // An id of its own, so that deleting this row leaves "wpi-1" alone.
  gone.id = "wpi-gone";
  gone.tenant_id = tenant->tenant_id;
  ASSERT_TRUE(domain::company::testing::insert_test_work_pack_instance(*c, gone));
  ASSERT_TRUE(domain::company::testing::insert_linked_work_pack_run(
      *c, {.id = "wpr-2", .instance_id = "wpi-gone", .workflow_run_id = "run-3"}));
  ASSERT_TRUE(
      c->exec("PRAGMA foreign_keys = OFF; DELETE FROM work_pack_instances WHERE id = "
              "'wpi-gone'; PRAGMA foreign_keys = ON;"));
  EXPECT_FALSE(packs.work_pack_instance_for_run(*c, "run-3"));
}

}  // namespace
}  // namespace nuvra::commands::workflow
