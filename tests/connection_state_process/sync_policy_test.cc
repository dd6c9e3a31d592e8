// Connection sync policies and listings of head-less nuvra_desktop, read back from app.db as
// the program left it, across a restart.
#include <signal.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage_plane/state_layout.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;

constexpr const char* kSearch = "app:nuvra-search";

// One sync state row as app.db holds it.
struct StoredSyncRow {
  bool found = false;
  std::int64_t enabled = -1;
  std::string sync_mode, status;
  std::int64_t interval = 0;
  bool next_sync_null = true;
  std::string updated_at;
};

StoredSyncRow stored_sync_row(const std::string& instance) {
  StoredSyncRow row;
  auto db = storage::open_app_database();
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return row;
  auto s = db->prepare(
      "SELECT enabled, sync_mode, interval_seconds, status, next_sync_at, updated_at FROM "
      "app_connection_sync_states WHERE instance_id = ?1");
  EXPECT_TRUE(s);
  if (!s || !s->bind_text(1, instance)) return row;
  auto step = s->step();
  if (!step || *step != storage::StepResult::kRow) return row;
  row.found = true;
  row.enabled = s->column_int64(0);
  row.sync_mode = s->column_text(1);
  row.interval = s->column_int64(2);
  row.status = s->column_text(3);
  row.next_sync_null = s->column_is_null(4);
  row.updated_at = s->column_text(5);
  return row;
}

// Every projection row with its last change time. The agent runtime rows are left out: they
// carry the detection's check time, so each listing rewrites them (reported to the lead).
std::map<std::string, std::string> projection_rows() {
  std::map<std::string, std::string> out;
  auto db = storage::open_app_database();
  EXPECT_TRUE(db);
  if (!db) return out;
  for (const char* table : {"app_connection_instances", "app_connection_resources"}) {
    auto s = db->prepare(std::string("SELECT id, updated_at FROM ") + table);
    EXPECT_TRUE(s);
    if (!s) continue;
    for (auto step = s->step(); step && *step == storage::StepResult::kRow; step = s->step()) {
      const std::string id = s->column_text(0);
      if (id.starts_with("agent.")) continue;
      out[std::string(table) + "/" + id] = s->column_text(1);
    }
  }
  return out;
}

class SyncPolicyDesktopTest : public DesktopChannelTest {
 protected:
  SyncPolicyDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  bj::value upsert(bj::object input) {
    return ok("connection_sync_upsert_policy", bj::object{{"input", std::move(input)}});
  }
  void restart() {
    ::kill(pid_, SIGTERM);
    (void)wait_exit_code(pid_);
    pid_ = -1;
    start_desktop();
  }
};

TEST_F(SyncPolicyDesktopTest, TransitionsAreStoredAndSurviveARestart) {
  start_desktop();
  // Listings sync the projection; repeating them rewrites no row.
  ok("connection_list_instances", bj::object{});
  const auto first = projection_rows();
  ASSERT_TRUE(first.contains(std::string("app_connection_instances/") + kSearch));
  ok("connection_list_instances", bj::object{});
  ok("connection_sync_list_status", bj::object{});
  EXPECT_EQ(projection_rows(), first);
  EXPECT_FALSE(stored_sync_row(kSearch).found);  // listing creates no sync row

  upsert({{"instanceId", kSearch}, {"enabled", true}, {"intervalSeconds", 30}});
  StoredSyncRow row = stored_sync_row(kSearch);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.enabled, 1);
  EXPECT_EQ(row.interval, 60);  // at least a minute
  EXPECT_EQ(row.sync_mode, "polling");
  EXPECT_EQ(row.status, "idle");
  EXPECT_FALSE(row.next_sync_null);

  // Without an interval the stored one stays; an unknown mode is polling.
  upsert({{"instanceId", kSearch}, {"enabled", true}, {"syncMode", " manual "}});
  row = stored_sync_row(kSearch);
  EXPECT_EQ(row.interval, 60);
  EXPECT_EQ(row.sync_mode, "manual");
  EXPECT_EQ(row.status, "idle");
  upsert({{"instanceId", kSearch}, {"enabled", true}, {"syncMode", "hourly"}});
  EXPECT_EQ(stored_sync_row(kSearch).sync_mode, "polling");

  upsert({{"instanceId", kSearch}, {"enabled", false}, {"syncMode", "manual"}});
  row = stored_sync_row(kSearch);
  EXPECT_EQ(row.enabled, 0);
  EXPECT_EQ(row.status, "disabled");
  EXPECT_TRUE(row.next_sync_null);
  EXPECT_EQ(row.interval, 60);

  EXPECT_EQ(
      refused("connection_sync_upsert_policy",
              bj::object{{"input", bj::object{{"instanceId", "app:none"}, {"enabled", true}}}}),
      "连接实例不存在: app:none");

  restart();
  bj::value listed =
      ok("connection_sync_list_status", bj::object{{"query", bj::object{{"instanceId", kSearch}}}});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
  const bj::value& state = listed.at(0);
  EXPECT_EQ(state.at("enabled"), false);
  EXPECT_EQ(state.at("status"), "disabled");
  EXPECT_EQ(state.at("syncMode"), "manual");
  EXPECT_EQ(state.at("intervalSeconds"), 60);
  EXPECT_EQ(state.at("updatedAt"), bj::value(stored_sync_row(kSearch).updated_at));
  // The restart's own projection sync left the rows as they were.
  ok("connection_list_instances", bj::object{});
  EXPECT_EQ(projection_rows(), first);
}

// The instance reads rebuild the projection only when its inputs changed or the last rebuild is
// 30 s old: a row changed behind the program's back stays through a second read, and goes as
// soon as an input changes.
TEST_F(SyncPolicyDesktopTest, InstanceReadsRebuildOnlyForChangedInputs) {
  start_desktop();
  const auto shown_name = [this] {
    bj::value got = ok("connection_get_instance", bj::object{{"instanceId", kSearch}});
    return got.is_object() ? std::string(got.at("displayName").as_string()) : std::string();
  };
  const std::string name = shown_name();
  ASSERT_FALSE(name.empty());
  const auto mark = [] {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto s = db->prepare("UPDATE app_connection_instances SET display_name = 'mark' WHERE id = ?1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, kSearch));
    ASSERT_TRUE(s->step());
  };
  mark();
  EXPECT_EQ(shown_name(), "mark");
  ok("connection_list_instances", bj::object{});
  EXPECT_EQ(shown_name(), "mark");

  write_file(storage_plane::state_path("mcp") / "servers.json", "{}");
  EXPECT_EQ(shown_name(), name);
}

}  // namespace
}  // namespace nuvra::testing
