// What the phone's companion screens are given: the scheduled tasks it may see and the
// deliverable it asked for.
#include "commands/nuvra_link/mobile_companion.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/text.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::nuvra_link {
namespace {

namespace company = domain::company;
namespace tasks = domain::scheduled_tasks;

// Gives each test a migrated app database and a helper that stores scheduled tasks with any
// project id, real or made up.
class PhoneScheduledTasksTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base environment is set up before the migrations are registered, and both come before any
  // test body opens the database, because the tests insert into and update its tables directly.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Creates the task through the store, then sets its project with a separate update. It returns a
  // value, so it cannot use the ASSERT macros; a failed creation is recorded and an empty id
  // returned.
  std::string task(const std::string& title, const std::optional<std::string>& project) {
    tasks::ScheduledTaskCreateInput input;
    input.title = title;
    input.prompt = "Report";
    input.schedule_type = "interval";
    input.schedule_value = "10";
    auto made = tasks::create_scheduled_task(input);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return "";
    if (project) {
      auto db = storage::open_app_database();
      EXPECT_TRUE(db);
      // The raw update skips the store, which lets a test attach a project id that no project has,
      // such as "project-missing".
      EXPECT_TRUE(db->exec("UPDATE scheduled_tasks SET project_id = '" + *project +
                           "' WHERE id = '" + made->id + "'"));
    }
    return made->id;
  }
};

TEST_F(PhoneScheduledTasksTest, OnlyTasksOfAProjectWhoseMembershipResolves) {
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  // The project below needs a company id, so the company is created first, under the same local
  // tenant and owner.
  auto studio = company::create_company({.tenant_id = tenant->tenant_id,
                                         .slug = "studio",
                                         .name = "Studio",
                                         .status = "active",
                                         .created_by = tenant->owner_user_id,
                                         .updated_by = tenant->owner_user_id});
  ASSERT_TRUE(studio) << studio.error().text();
  auto project = company::create_project({.tenant_id = tenant->tenant_id,
                                          .company_id = studio->id,
                                          .workspace_mode = "managed",
                                          .slug = "launch",
                                          .name = "Launch",
                                          .status = "active",
                                          .created_by = tenant->owner_user_id,
                                          .updated_by = tenant->owner_user_id});
  ASSERT_TRUE(project) << project.error().text();

  // Four tasks, one of which may be listed: the first has no project, the third names a project
  // that does not exist, and the fourth has the right project but is archived.
  task("No project", std::nullopt);
  const std::string shown = task("Of the project", project->id);
  task("Of a project that is gone", "project-missing");
  const std::string archived = task("Archived", project->id);
  ASSERT_TRUE(tasks::archive_scheduled_task(archived));

  auto listed = list_phone_scheduled_tasks(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  // The size is asserted before front() is called, since front() on an empty vector is undefined.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, shown);
}

TEST(RequestedDeliverable, TheFirstOfTheIdInAStatusThePhoneMaySee) {
  const auto deliverable = [](std::string id, std::string status, std::string title) {
    company::Deliverable d;
    d.id = std::move(id);
    d.status = std::move(status);
    d.title = std::move(title);
    return d;
  };
  // For d1 the first two entries are passed over because of their status, so "approved one" is
  // found; the later active entry shows that the search stops at the first match.
  const std::vector<company::Deliverable> list = {
      deliverable("d1", "blocked", "blocked one"),
      deliverable("d1", "pending_approval", "waiting one"),
      deliverable("d1", "approved", "approved one"),
      deliverable("d1", "active", "later one"),
      deliverable("d2", "blocked", "only blocked"),
      deliverable("d3", "completed", "done"),
      deliverable("D3", "active", "other case"),
  };
  // The id must match exactly: "d" is only a prefix, "d1 " keeps its trailing space, and "d3" must
  // give "done" rather than the entry under "D3".
  struct Case {
    std::string id;
    std::string title;  // empty: none found
  } cases[] = {{"d1", "approved one"}, {"d2", ""}, {"d3", "done"}, {"d", ""}, {"d1 ", ""}};
  for (const Case& c : cases) {
    const company::Deliverable* found = find_requested_deliverable(list, c.id);
    EXPECT_EQ(found ? found->title : "", c.title) << c.id;
  }
}

TEST_F(PhoneScheduledTasksTest, StreamEventsAfterASequenceWithinTheLimit) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  // One transaction spans all 500 inserts, so they are not committed one by one.
  ASSERT_TRUE(db->exec("BEGIN"));
  // 250 rows exceed the cap of 200, so the cap shows. Both sessions use the same sequences, so
  // rows leaking from one into the other would be caught by the session check.
  for (int i = 1; i <= 250; ++i) {
    for (const char* session : {"s1", "s2"}) {
      ASSERT_TRUE(db->exec(fmt::format(
          "INSERT INTO chat_v2_stream_events (id, session_id, turn_id, message_id, event_type, "
          "sequence, payload_json, occurred_at, created_at) VALUES ('{0}-{1}', '{0}', 't', 'm', "
          "'message_delta', {1}, '{{}}', 'now', 'now')",
          session, i)));
    }
  }
  ASSERT_TRUE(db->exec("COMMIT"));
  struct Case {
    std::string session;
    std::optional<std::int64_t> after;
    std::uint32_t limit;
    std::size_t rows;
    std::int64_t first;
  };
  // A limit of 500 is cut to 200 and a limit of 0 raised to 1. After 240 the rows 241 to 250
  // remain, which makes 10; after 250 none do. An unknown session gives an empty list, not an
  // error.
  const Case cases[] = {
      {"s1", std::nullopt, 500, 200, 1},
      {" s1 ", 240, 500, 10, 241},
      {"s2", 10, 0, 1, 11},
      {"s2", 250, 5, 0, 0},
      {"s3", std::nullopt, 5, 0, 0},
  };
  for (const Case& c : cases) {
    auto rows = read_chat_v2_stream_events(c.session, c.after, c.limit);
    ASSERT_TRUE(rows) << c.session << rows.error().text();
    ASSERT_EQ(rows->size(), c.rows) << c.session;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      // Comparing with first plus the index proves the order and the absence of gaps: for the
      // second case, index 9 must hold sequence 250.
      EXPECT_EQ((*rows)[i].sequence, c.first + static_cast<std::int64_t>(i)) << c.session;
      EXPECT_EQ((*rows)[i].session_id, trim(c.session)) << c.session;
    }
  }
  // An id of only whitespace trims to nothing and is refused, unlike the unknown session above,
  // which succeeds with no rows.
  auto blank = read_chat_v2_stream_events(" \t", std::nullopt, 5);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "chat_v2 stream event sessionId cannot be empty");
}

}  // namespace
}  // namespace nuvra::commands::nuvra_link
