// The wake decision of a company role, and image material reads that only read.
#include "commands/action_neighbours/neighbour_reads.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"
#include "utils/record.h"

namespace nuvra::commands::action_neighbours {
namespace {

// Checks how waking a role turns scheduler state into a started, skipped or error answer, and that
// image material reads still answer while system mode is read-only. The fake scheduler hands back
// whatever its state field holds and records each start request, so the wake cases need no company
// stores. The read test fills a small projects table on disk first, switches read-only mode on
// next, and only then calls the reads.
class FakeScheduler : public RoleScheduler {
 public:
  Result<RoleSchedulerState> build_role_scheduler_state(
      std::string_view, std::optional<std::string_view>) const override {
    return state;
  }
  Result<std::string> start_agent_assignment_run(std::string_view assignment,
                                                 std::string_view reason) const override {
    // Recorded before the error check, so a refused start still leaves its assignment and reason
    // for the test to inspect.
    started.emplace_back(assignment, reason);
    if (start_error) return fail(*start_error);
    return std::string("run-9");
  }
  // The starting state is one a wake can act on: eligible, with a workflow assignment to run.
  // Cases change only the fields they are about.
  RoleSchedulerState state = [] {
    RoleSchedulerState s;
    s.project_id = "p1";
    s.can_wake_now = true;
    s.wake_assignment_id = "assign-1";
    s.wake_target_ref = "target-1";
    return s;
  }();
  std::optional<std::string> start_error;
  // Mutable because the overridden start is const yet has to record its call.
  mutable std::vector<std::pair<std::string, std::string>> started;
};

TEST(WakeRoleNow, DecisionTable) {
  struct Case {
    const char* name;
    std::string status;
    bool eligible;
    bool force;
    std::optional<std::string> start_error;
    const char* outcome;
    std::optional<std::string> reason;
  };
  // Force overrides both the lock and missing eligibility, but not busy resources: the forced row
  // whose start fails with "执行资源繁忙：3 running" ends as skipped with execution_resources_busy, not
  // as an error.
  const std::vector<Case> cases = {
      {"eligible", "unlocked", true, false, std::nullopt, "started", std::nullopt},
      {"locked", "locked", true, false, std::nullopt, "skipped", "run_in_progress"},
      {"locked, forced", "locked", true, true, std::nullopt, "started", std::nullopt},
      {"locked, forced, busy", "locked", true, true, "执行资源繁忙：3 running", "skipped",
       "execution_resources_busy"},
      {"not eligible", "unlocked", false, false, std::nullopt, "skipped", "heartbeat_disabled"},
      {"not eligible, forced", "unlocked", false, true, std::nullopt, "started", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so started[0] can only come from that case.
    FakeScheduler s;
    s.state.concurrency_lock_state = c.status;
    s.state.can_wake_now = c.eligible;
    s.state.last_skip_reason = "heartbeat_disabled";
    s.start_error = c.start_error;
    // The blank reason must count as none; the default wording is expected further down.
    auto got = wake_role_now(s, "role-1", std::nullopt, "  ", c.force);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->status, c.outcome) << c.name;
    EXPECT_EQ(got->reason, c.reason) << c.name;
    // The assignment is reported for skipped wakes too, not just started ones.
    EXPECT_EQ(got->assignment_id, "assign-1") << c.name;
    if (!s.started.empty()) {
      EXPECT_EQ(s.started[0].second, "Wake role now from organization center") << c.name;
    }
    // A run id appears exactly when the role started, so the busy row must have none although a
    // start was requested.
    EXPECT_EQ(got->run_id.has_value(), got->status == "started") << c.name;
  }
  FakeScheduler s;
  auto started = wake_role_now(s, "role-1", "p1", " Morning ", false);
  // Comparing the whole text pins the key order and shows that an absent reason is written as
  // null.
  EXPECT_EQ(to_json_text(*started),
            R"({"roleId":"role-1","projectId":"p1","status":"started","reason":null,)"
            R"("runId":"run-9","assignmentId":"assign-1","targetRef":"target-1"})");
  EXPECT_EQ(s.started[0].second, "Morning");

  // A start error that is not about busy resources comes back as an error with its text unchanged.
  s.start_error = "assignment 绑定的 execution policy 未处于 active，不能启动运行";
  EXPECT_EQ(wake_role_now(s, "role-1", std::nullopt, std::nullopt, false).error().text(),
            *s.start_error);
  // Force cannot replace a missing assignment. The start error is still set, so the different text
  // shows that the refusal does not come from the start.
  s.state.wake_assignment_id.reset();
  EXPECT_EQ(wake_role_now(s, "role-1", std::nullopt, std::nullopt, true).error().text(),
            "只有 workflow assignment 支持直接运行");

}

class ImageMaterialReadTest : public testing::TestEnvironment {};

TEST_F(ImageMaterialReadTest, ProjectsFoundOnlyUnarchivedAndNothingWritten) {
  std::filesystem::create_directories(storage_plane::app_db_path().parent_path());
  {
    auto db = storage::Connection::open(storage_plane::app_db_path());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(
        db->exec("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, workspace_root TEXT, "
                 "workspace_mode TEXT, slug TEXT, created_at TEXT, archived_at TEXT);"
                 "INSERT INTO projects VALUES ('p-live', 'Live', '/w', 'local', 'live', 't', NULL),"
                 "('p-old', 'Old', NULL, NULL, 'old', 't', 't')"));
  }
  std::filesystem::create_directories(storage::state_system_mode_path().parent_path());
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  // Without this check the reads below could pass with read-only mode off and prove nothing about
  // it.
  ASSERT_TRUE(storage::system_mode_is_read_only());

  EXPECT_EQ(read_image_material_revision(" p-none ", "set-1", 1).error().text(),
            "Project not found");
  // p-old exists but has archived_at set, so it answers just like an unknown id.
  EXPECT_EQ(read_image_material_revision("p-old", "set-1", 1).error().text(), "Project not found");
  // A project without material sets: the store's own refusals, and the read stays a read.
  EXPECT_EQ(read_image_material_revision(" p-live ", "set-1", 3).error().text(),
            "Material revision not found in this project");
  EXPECT_EQ(read_latest_image_material_revision("p-live", "set-1").error().text(),
            "Material set not found in this project");
  auto db = storage::Connection::open(storage_plane::app_db_path(), true);
  ASSERT_TRUE(db);
  auto found = find_default_workspace_project(*db, "p-live");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->workspace_root, "/w");
  // Neither row serves as the default workspace, so a lookup without an id succeeds with an empty
  // optional.
  EXPECT_EQ(find_default_workspace_project(*db, std::nullopt)->has_value(), false);
}

}  // namespace
}  // namespace nuvra::commands::action_neighbours
