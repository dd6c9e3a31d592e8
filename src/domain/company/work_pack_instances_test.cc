// Work Pack instances: creation, the lenient JSON columns, the list's limit before its filters,
// the writers' rules for a stored review and manifest, and the reusable revisions of runs.
#include "domain/company/work_pack_instances.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <vector>

#include "domain/company/company_test_fixture.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/migrations.h"
#include "utils/json_reader.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
using testing::TestWorkPackInstance;

// Rows are seeded with the test insert helper instead of `create_work_pack_instance`, so the tests
// choose the ids, statuses and update times and can name them later. Each helper opens its own
// connection and writes under the fixture's tenant, which is also the tenant `ids` lists.
class WorkPackInstanceStoreTest : public CompanyStoreTest {
 protected:
  // Takes the row by value because the tenant is overwritten: whatever tenant a caller sets is
  // replaced by the fixture's. A failed ASSERT here returns from the helper alone, so the calling
  // test goes on with the row absent.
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
    // One transaction around the loop makes SQLite commit once instead of once per row, which
    // matters for the 510 rows of the limit test. A failed insert returns before the COMMIT, so
    // none of the rows is committed.
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      TestWorkPackInstance w;
      w.id = fmt::format("w{:03}", i);
      w.tenant_id = tenant_.tenant_id;
      // Row 75 gets 00:01:15 and row 509 gets 00:08:29. The fixed width makes text order equal
      // time order; that holds below 3600 rows, where the minutes would reach 60, while the ids
      // keep their width up to w999.
      w.updated_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
      ASSERT_TRUE(testing::insert_test_work_pack_instance(*c, w));
    }
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  std::vector<std::string> ids(const WorkPackInstanceListQuery& q) {
    auto listed = list_work_pack_instances(tenant_.tenant_id, q);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. A failed listing gives
    // an empty vector, but the failure is already recorded here, so a test that expects no ids
    // cannot pass because of it.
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
  // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens; with the 19 of the prefix
  // the id is 55 long.
  EXPECT_EQ(made->id.size(), std::string("work-pack-instance-").size() + 36);
  EXPECT_EQ(made->status, "draft");
  EXPECT_EQ(made->selected_capability_ids, in.selected_capability_ids);
  EXPECT_EQ(made->work_pack, in.work_pack);
  EXPECT_EQ(made->runtime_snapshot, in.runtime_snapshot);
  EXPECT_EQ(made->created_at, made->updated_at);

  // Every key is there, in the record's order, absent values as null.
  const bj::value shown = to_json_value(*made);
  // Comparing a vector makes the order count as well as the names. The record declares 23 fields
  // but 22 keys are expected, because `runtime_snapshot_text` is marked skip and must not reach
  // the JSON.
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
    // `at` throws for a key that is not there, so this tells a null value from an omitted key.
    EXPECT_TRUE(shown.at(key).is_null()) << key;
  }

  EXPECT_EQ(get_work_pack_instance("nope").error().text(),
            "Failed to query work pack instance: Query returned no rows");
  // Everything else in the input was accepted above, so the unknown tenant alone causes this
  // refusal. The prefix is compared without the cause, which comes from the store.
  in.tenant_id = "no-such-tenant";
  EXPECT_TRUE(create_work_pack_instance(in).error().text().starts_with(
      "Failed to create work pack instance: "));
}

TEST_F(WorkPackInstanceStoreTest, JsonColumnsThatDoNotParseNeverFailTheRead) {
  instance({});
  // Each column breaks in its own way. The capability ids are valid JSON, but the 2 is not a
  // string, so the whole list is dropped and "a" is not kept. The review stays valid to show that
  // broken neighbours do not affect it.
  exec(
      "UPDATE work_pack_instances SET work_pack_json = '{oops', selected_capability_ids_json = "
      "'[\"a\", 2]', runtime_snapshot_json = 'nope', artifact_manifest_json = '{bad', "
      "review_json = '{\"ok\":true}' WHERE id = 'wpi-1'");
  auto read = get_work_pack_instance("wpi-1");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->work_pack, bj::value(bj::object()));
  EXPECT_TRUE(read->selected_capability_ids.empty());
  EXPECT_EQ(read->runtime_snapshot, bj::value(bj::object()));
  // The manifest is optional, so broken text reads as no value and not as {}. A caller therefore
  // cannot tell it from a manifest that was never stored.
  EXPECT_FALSE(read->artifact_manifest);
  EXPECT_EQ(read->review_json, *json::parse(R"({"ok":true})"));
  // The second way to an empty list: text that does not parse at all, where the first case parsed
  // but held a wrong element type.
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
  // Without the table the query itself fails, unlike the unknown id above, yet the caller sees the
  // same text. This has to stay the last step, as no later read of the table could work.
  ASSERT_TRUE(c->exec("DROP TABLE work_pack_instances"));
  EXPECT_EQ(get_work_pack_instance_in_tx(*c, "wpi-1").error().text(),
            "personal_delegation_preparation_not_found");
}

TEST_F(WorkPackInstanceStoreTest, TheLimitIsOneToFiveHundredAndAHundredByDefault) {
  // More rows than the cap of 500, so the result for a limit of 900 comes from the cap and not
  // from running out of rows.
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
    // With a limit of 0 raised to 1, this is the single row returned; in every case the cut falls
    // on the oldest rows.
    EXPECT_EQ(listed.front(), "w509");  // newest first
  }
}

TEST_F(WorkPackInstanceStoreTest, FiltersApplyAfterTheLimitAndArchivedRowsOnlyWhenAsked) {
  instances(20);
  // Creates the company and project whose ids are read below, so that w000 can carry ids of
  // existing rows.
  ASSERT_TRUE(ensure_default_company(tenant_.tenant_id, tenant_.owner_user_id));
  const std::string company = scalar("SELECT id FROM companies LIMIT 1");
  const std::string project = scalar("SELECT id FROM projects LIMIT 1");
  // The oldest row alone matches the project; the newest one is archived.
  exec("UPDATE work_pack_instances SET project_id = '" + project + "', company_id = '" + company +
       "' WHERE id = 'w000'");
  // Plain SQL leaves `updated_at` alone, so w019 stays the newest row and would head the list if
  // archived rows were shown. That is what the two `front()` checks below rely on.
  exec("UPDATE work_pack_instances SET archived_at = 'x', status = 'archived' WHERE id = 'w019'");

  WorkPackInstanceListQuery q;
  q.project_id = project;
  EXPECT_EQ(ids(q), std::vector<std::string>{"w000"});
  // w000 is the oldest of the 19 live rows. The default limit of 100 reached it, while a limit of
  // 10 cuts it off before the project filter looks at it.
  q.limit = 10;
  EXPECT_TRUE(ids(q).empty());  // the ten newest hold no match
  q = {};
  q.role_id = "any";
  EXPECT_TRUE(ids(q).empty());  // a NULL role never matches a role filter
  q = {};
  q.company_id = company;
  // Both filters must match. `instances` sets no status, so the match relies on "assigned" being
  // the default of the test row.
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

// What each writer does with a stored review and manifest, and what it does to an archived row.
TEST_F(WorkPackInstanceStoreTest, WritersKeepOrReplaceTheStoredReviewAndManifestByTheirRules) {
  // The steps below build on one row: each writer starts from what the previous one stored, so
  // their order matters. The archiving comes after the writers that need a live instance.
  instance({.status = "draft"});
  const bj::value review = *json::parse(R"({"ok":true})");
  const bj::value manifest = *json::parse(R"({"files":["a"]})");
  // An absent argument means "keep what is stored", so the same call serves for replacing and for
  // keeping. The status is "running" each time.
  auto state = [&](std::optional<bj::value> m, std::optional<bj::value> r) {
    return update_work_pack_instance_state(
        {.instance_id = "wpi-1", .status = "running", .artifact_manifest = std::move(m),
         .review = std::move(r), .acting_user_id = "u2"});
  };
  auto stored = state(manifest, review);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->artifact_manifest, manifest);
  EXPECT_EQ(stored->updated_by, "u2");
  auto kept = state(std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->artifact_manifest, manifest);
  EXPECT_EQ(kept->review_json, review);

  // Summary and review are both left out, with opposite results: the stored summary is cleared,
  // the stored review is kept. The status is no part of a definition and stays "running".
  WorkPackInstanceDefinitionUpdate definition{.instance_id = "wpi-1",
                                              .work_pack_id = "pack-b",
                                              .title = "New",
                                              .work_pack = bj::object{{"id", "pack-b"}},
                                              .selected_capability_ids = {"cap.x"},
                                              .acting_user_id = "u3"};
  auto redefined = update_work_pack_instance_definition_row(definition);
  ASSERT_TRUE(redefined) << redefined.error().text();
  EXPECT_EQ(redefined->review_json, review);
  EXPECT_EQ(redefined->status, "running");
  EXPECT_EQ(redefined->summary, std::nullopt);

  // Here the absent review clears the stored one, unlike in the two writers above. The manifest
  // survives because an assignment has no field for it.
  auto assigned = assign_work_pack_instance_row({.instance_id = "wpi-1",
                                                 .workflow_id = "wf",
                                                 .agent_assignment_id = "asg",
                                                 .acting_user_id = "u4"});
  ASSERT_TRUE(assigned) << assigned.error().text();
  EXPECT_EQ(assigned->status, "assigned");
  EXPECT_EQ(assigned->review_json, std::nullopt);
  EXPECT_EQ(assigned->artifact_manifest, manifest);

  auto archived = archive_work_pack_instance_row("wpi-1", "u5");
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->status, "archived");
  ASSERT_TRUE(archived->archived_at);
  // Archiving writes one stamp to both columns, so an archived row also moves up in a list ordered
  // by update time.
  EXPECT_EQ(archived->updated_at, *archived->archived_at);
  EXPECT_EQ(archive_work_pack_instance_row("wpi-1", "u5").error().text(),
            "Work Pack instance not found or already archived.");
  EXPECT_EQ(update_work_pack_instance_definition_row(definition).error().text(),
            "Work Pack instance not found or archived.");
  // The writers that do not count rows leave an archived instance as it is.
  auto untouched = assign_work_pack_instance_row(
      {.instance_id = "wpi-1", .workflow_id = "wf2", .agent_assignment_id = "asg2"});
  ASSERT_TRUE(untouched);
  // The call succeeds although nothing was written, so a caller has to look at the returned status
  // to learn that the assignment did not happen. Comparing whole records also shows that the
  // updater and update time were not touched.
  EXPECT_EQ(*untouched, *archived);
  // An empty object is a present manifest and would replace the stored one on a live instance, so
  // the unchanged record is due to the archiving.
  auto still = state(bj::object{}, std::nullopt);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, *archived);
}

// Revisions outlive their instance and run, keep one live revision per source run, and an
// older database's duplicates are archived, all but the first, when the table is rebuilt.
TEST_F(WorkPackInstanceStoreTest, OneLiveReusableRevisionPerSourceRun) {
  const std::filesystem::path path = temp_path() / "older.db";
  auto older = storage::Connection::open(path);
  ASSERT_TRUE(older) << older.error().text();
  std::vector<storage::Migration> before;
  std::vector<storage::Migration> after;
  for (const storage::Migration& m : storage::app_migrations()) {
    // A database that already took the package table in its step, before the rebuild came.
    (m.position <= 1170 ? before : after).push_back(m);
  }
  ASSERT_TRUE(storage::apply_migrations(*older, before));
  ASSERT_TRUE(older->exec("PRAGMA foreign_keys = OFF"));
  // The values are id, source run, creation time and update time. The odd update texts "u0" to
  // "u9" make it visible where an archive stamp was copied from. rev-2 is inserted before rev-1 so
  // that insertion order cannot pass for the rule that picks the survivor.
  for (const char* row : {"('rev-2', 'run-1', '2026-01-01', 'u2')",
                          "('rev-1', 'run-1', '2026-01-01', 'u1')",
                          "('rev-0', 'run-1', '2026-01-02', 'u0')",
                          "('rev-9', 'run-2', '2026-01-03', 'u9')"}) {
    // `column1` to `column4` are the names SQLite gives the columns of a VALUES list. The doubled
    // braces are fmt's escape and reach the SQL as {}.
    ASSERT_TRUE(older->exec(fmt::format(
        "INSERT INTO work_pack_reusable_revisions (id, schema_version, source_instance_id, "
        "source_run_id, parent_pack_id, title, status, pack_json, artifact_manifest_json, "
        "review_status, created_by, updated_by, created_at, updated_at) SELECT column1, 1, 'gone', "
        "column2, 'pack', 'T', 'active', '{{}}', '{{}}', 'approved', 'u', 'u', column3, column4 "
        "FROM (VALUES {})",
        row)));
  }
  ASSERT_TRUE(older->exec("PRAGMA foreign_keys = ON"));
  auto migrated = storage::apply_migrations(*older, after);
  ASSERT_TRUE(migrated) << migrated.error().text();
  auto s = older->prepare(
      "SELECT id, COALESCE(archived_at, '-') FROM work_pack_reusable_revisions ORDER BY id");
  ASSERT_TRUE(s);
  std::vector<std::string> rows;
  while (*s->step() == storage::StepResult::kRow) {
    rows.push_back(s->column_text(0) + " " + s->column_text(1));
  }
  // Of run-1's three rows the earliest creation time wins and the lower id breaks the tie: rev-0
  // has the lowest id but is a day later, and rev-1 beats rev-2. The losers take their own update
  // time as `archived_at`. rev-9 is alone in run-2 and stays live.
  EXPECT_EQ(rows, (std::vector<std::string>{"rev-0 u0", "rev-1 -", "rev-2 u2", "rev-9 -"}));

  // On the current database: a second live revision of one run is refused until the first is
  // archived; the instance and run it names need not exist.
  WorkPackReusableRevisionCreate in{.source_instance_id = "no-instance",
                                    .source_run_id = "no-run",
                                    .parent_pack_id = "pack",
                                    .title = "T",
                                    .pack_json = bj::object{},
                                    .artifact_manifest_json = bj::object{},
                                    .review_status = "approved",
                                    .acting_user_id = "u",
                                    .now = "2026-02-01T00:00:00+00:00"};
  auto first = create_work_pack_reusable_revision(in);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->id.starts_with("work-pack-revision-"));
  EXPECT_EQ(first->review_json, bj::object());
  // Each call makes a new id, so repeating the same input can collide on the source run alone.
  EXPECT_EQ(create_work_pack_reusable_revision(in).error().text(),
            "Failed to create work pack reusable revision: UNIQUE constraint failed: "
            "work_pack_reusable_revisions.source_run_id");
  exec(fmt::format("UPDATE work_pack_reusable_revisions SET archived_at = 'x' WHERE id = '{}'",
                   first->id));
  EXPECT_TRUE(create_work_pack_reusable_revision(in));
  // The first revision was archived just above and still counts as existing, so this check says
  // nothing about whether a revision is live.
  EXPECT_EQ(reusable_work_pack_revision_exists(first->id), true);
  EXPECT_EQ(reusable_work_pack_revision_exists("work-pack-revision-none"), false);
}

}  // namespace
}  // namespace nuvra::domain::company
