// Work Pack instances: creation, the lenient JSON columns, the list's limit before its filters.
#include "domain/company/work_pack_instances.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_test_fixture.h"
#include "domain/company/work_pack_test_rows.h"
#include "utils/json_reader.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
using testing::TestWorkPackInstance;

class WorkPackInstanceStoreTest : public CompanyStoreTest {
 protected:
  void instance(TestWorkPackInstance w) {
    w.tenant_id = tenant_.tenant_id;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto made = testing::insert_test_work_pack_instance(*c, w);
    ASSERT_TRUE(made) << made.error().text();
  }
  // `n` instances "w000", "w001", ... each one second newer than the last.
  void instances(int n) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      TestWorkPackInstance w;
      w.id = fmt::format("w{:03}", i);
      w.tenant_id = tenant_.tenant_id;
      w.updated_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
      ASSERT_TRUE(testing::insert_test_work_pack_instance(*c, w));
    }
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  std::vector<std::string> ids(const WorkPackInstanceListQuery& q) {
    auto listed = list_work_pack_instances(tenant_.tenant_id, q);
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> out;
    if (listed) {
      for (const auto& w : *listed) out.push_back(w.id);
    }
    return out;
  }
};

TEST_F(WorkPackInstanceStoreTest, CreatingKeepsTheInputAndLeavesTheAssignmentEmpty) {
  WorkPackInstanceCreate in;
  in.tenant_id = tenant_.tenant_id;
  in.work_pack_id = "pack-a";
  in.title = "Weekly report";
  in.status = "draft";
  in.selected_capability_ids = {"cap.search", "cap.write"};
  in.created_by = in.updated_by = tenant_.owner_user_id;
  in.summary = "Summarises the week";
  in.work_pack = *json::parse(R"({"id":"pack-a","tasks":[1,2]})");
  in.runtime_snapshot = *json::parse(R"({"model":"m"})");
  auto made = create_work_pack_instance(in);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->id.starts_with("work-pack-instance-"));
  EXPECT_EQ(made->id.size(), std::string("work-pack-instance-").size() + 36);
  EXPECT_EQ(made->status, "draft");
  EXPECT_EQ(made->selected_capability_ids, in.selected_capability_ids);
  EXPECT_EQ(made->work_pack, in.work_pack);
  EXPECT_EQ(made->runtime_snapshot, in.runtime_snapshot);
  EXPECT_EQ(made->created_at, made->updated_at);

  // Every key is there, in the record's order, absent values as null.
  const bj::value shown = to_json_value(*made);
  std::vector<std::string> keys;
  for (const auto& member : shown.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion",   "id",
                                            "tenantId",        "companyId",
                                            "projectId",       "roleId",
                                            "workflowId",      "agentAssignmentId",
                                            "workPackId",      "title",
                                            "summary",         "status",
                                            "workPack",        "selectedCapabilityIds",
                                            "runtimeSnapshot", "artifactManifest",
                                            "reviewJson",      "createdBy",
                                            "updatedBy",       "createdAt",
                                            "updatedAt",       "archivedAt"}));
  for (const char* key : {"workflowId", "agentAssignmentId", "artifactManifest", "reviewJson",
                          "companyId", "archivedAt"}) {
    EXPECT_TRUE(shown.at(key).is_null()) << key;
  }

  EXPECT_EQ(get_work_pack_instance("nope").error().text(),
            "Failed to query work pack instance: Query returned no rows");
  in.tenant_id = "no-such-tenant";
  EXPECT_TRUE(create_work_pack_instance(in).error().text().starts_with(
      "Failed to create work pack instance: "));
}

TEST_F(WorkPackInstanceStoreTest, JsonColumnsThatDoNotParseNeverFailTheRead) {
  instance({});
  exec(
      "UPDATE work_pack_instances SET work_pack_json = '{oops', selected_capability_ids_json = "
      "'[\"a\", 2]', runtime_snapshot_json = 'nope', artifact_manifest_json = '{bad', "
      "review_json = '{\"ok\":true}' WHERE id = 'wpi-1'");
  auto read = get_work_pack_instance("wpi-1");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->work_pack, bj::value(bj::object()));
  EXPECT_TRUE(read->selected_capability_ids.empty());
  EXPECT_EQ(read->runtime_snapshot, bj::value(bj::object()));
  EXPECT_FALSE(read->artifact_manifest);
  EXPECT_EQ(read->review_json, *json::parse(R"({"ok":true})"));
  exec("UPDATE work_pack_instances SET selected_capability_ids_json = 'not json'");
  EXPECT_TRUE(get_work_pack_instance("wpi-1")->selected_capability_ids.empty());
}

TEST_F(WorkPackInstanceStoreTest, TheReadInsideATransactionKnowsOneRefusal) {
  instance({});
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto found = get_work_pack_instance_in_tx(*c, "wpi-1");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->id, "wpi-1");
  EXPECT_EQ(get_work_pack_instance_in_tx(*c, "wpi-none").error().text(),
            "personal_delegation_preparation_not_found");
  ASSERT_TRUE(c->exec("DROP TABLE work_pack_instances"));
  EXPECT_EQ(get_work_pack_instance_in_tx(*c, "wpi-1").error().text(),
            "personal_delegation_preparation_not_found");
}

TEST_F(WorkPackInstanceStoreTest, TheLimitIsOneToFiveHundredAndAHundredByDefault) {
  instances(510);
  const struct {
    std::optional<std::uint32_t> limit;
    std::size_t expected;
  } cases[] = {{std::nullopt, 100}, {0, 1}, {7, 7}, {900, 500}};
  for (const auto& c : cases) {
    WorkPackInstanceListQuery q;
    q.limit = c.limit;
    const auto listed = ids(q);
    EXPECT_EQ(listed.size(), c.expected) << (c.limit ? *c.limit : -1);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), "w509");  // newest first
  }
}

TEST_F(WorkPackInstanceStoreTest, FiltersApplyAfterTheLimitAndArchivedRowsOnlyWhenAsked) {
  instances(20);
  ASSERT_TRUE(ensure_default_company(tenant_.tenant_id, tenant_.owner_user_id));
  const std::string company = scalar("SELECT id FROM companies LIMIT 1");
  const std::string project = scalar("SELECT id FROM projects LIMIT 1");
  // The oldest row alone matches the project; the newest one is archived.
  exec("UPDATE work_pack_instances SET project_id = '" + project + "', company_id = '" + company +
       "' WHERE id = 'w000'");
  exec("UPDATE work_pack_instances SET archived_at = 'x', status = 'archived' WHERE id = 'w019'");

  WorkPackInstanceListQuery q;
  q.project_id = project;
  EXPECT_EQ(ids(q), std::vector<std::string>{"w000"});
  q.limit = 10;
  EXPECT_TRUE(ids(q).empty());  // the ten newest hold no match
  q = {};
  q.role_id = "any";
  EXPECT_TRUE(ids(q).empty());  // a NULL role never matches a role filter
  q = {};
  q.company_id = company;
  q.status = "assigned";
  EXPECT_EQ(ids(q), std::vector<std::string>{"w000"});
  q.status = "Assigned";
  EXPECT_TRUE(ids(q).empty());  // byte for byte

  q = {};
  EXPECT_EQ(ids(q).front(), "w018");
  q.include_archived = true;
  EXPECT_EQ(ids(q).front(), "w019");
  // Archived rows stay readable by id.
  EXPECT_EQ(get_work_pack_instance("w019")->archived_at, "x");
  // Another tenant's rows are not listed.
  EXPECT_TRUE(list_work_pack_instances("other-tenant", {})->empty());
}

}  // namespace
}  // namespace nuvra::domain::company
