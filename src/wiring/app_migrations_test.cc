// The system's app.db schema does not depend on which store opens app.db first, nor on whether
// the database was created fresh or upgraded from an earlier list.
#include "wiring/app_migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "domain/company/company_schema.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/ledger_service.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/fresh_schema_test_support.h"

namespace nuvra::wiring {
namespace {

namespace fs = std::filesystem;
using storage::Connection;
using storage::Migration;
using storage::StepResult;

// Builds app.db along different routes and compares the resulting schemas and applied step ids. A
// test picks the registered list, points NUVRA_DATA_DIR at a folder, opens the database so the
// pending steps run, and reads the outcome into the struct below. The registered list is global to
// the process while the database lives on disk, so the two are reset apart: clearing the list and
// keeping the folder is what plays an upgrade.
struct Schema {
  std::vector<std::string> objects;  // "type name on table: sql", sorted
  std::vector<std::string> applied;  // schema_migrations in the order applied
};

Schema read_schema(Connection& c) {
  Schema schema;
  auto objects = c.prepare(
      "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  EXPECT_TRUE(objects) << objects.error().text();
  if (!objects) return schema;
  while (*objects->step() == StepResult::kRow) {
    // White space in the stored SQL is collapsed so that the layout of a CREATE statement cannot
    // make two equal schemas differ.
    schema.objects.push_back(objects->column_text(0) + " " + objects->column_text(1) + " on " +
                             objects->column_text(2) + ": " +
                             collapse_sql_whitespace(objects->column_text(3)));
  }
  auto applied = storage::applied_migration_ids(c);
  EXPECT_TRUE(applied) << applied.error().text();
  if (applied) schema.applied = *applied;
  return schema;
}

class AppMigrationListTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(register_all_app_migrations());
    // The complete list is kept as a copy before the reset, and each test then starts with an
    // empty list and registers what it needs.
    full_ = storage::app_migrations();
    storage::reset_app_migrations_for_testing();
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // Points the data directory at a fresh folder of this test.
  void fresh_data_dir() {
    // A new number gives a new folder, data-1 then data-2, so the next open starts without a
    // database.
    ++dirs_;
    env_.set("NUVRA_DATA_DIR", (temp_path() / ("data-" + std::to_string(dirs_))).string());
  }

  // Opening applies the registered steps that the database lacks, so this both migrates and reads.
  // An open that fails is reported and gives an empty schema.
  Schema schema_now() {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c) << c.error().text();
    return c ? read_schema(*c) : Schema{};
  }

  std::vector<Migration> full_;
  int dirs_ = 0;
};

// Each store's own way into app.db, opening its connection itself.
struct StoreOpen {
  const char* store;
  std::function<Status()> open;
};

std::vector<StoreOpen> store_opens() {
  return {
      {"audit events",
       [] {
         storage::AuditEventInput event;
         event.tenant_id = "tenant";
         event.actor_type = "system";
         event.actor_id = "test";
         event.event_type = "schema.checked";
         event.scope_kind = "tenant";
         event.scope_id = "tenant";
         event.severity = "info";
         event.message = "checked";
         event.details = boost::json::object();
         event.occurred_at = "2025-01-01T00:00:00+00:00";
         return storage::record_audit_event(event);
       }},
      {"company",
       []() -> Status {
         NUVRA_TRY(domain::company::resolve_local_tenant_context());
         return ok();
       }},
      {"execution ledger",
       []() -> Status {
         domain::execution_ledger::NewExecutionRun run;
         run.owner_kind = "chat_run";
         run.owner_id = "schema-check";
         run.kind = domain::execution_ledger::ExecutionRunKind::kChat;
         NUVRA_TRY(domain::execution_ledger::create_execution_run(run));
         return ok();
       }},
  };
}

TEST_F(AppMigrationListTest, EveryOrderOfFirstOpensGivesOneSchema) {
  // The order starts sorted because next_permutation stops after the last arrangement: from 0, 1,
  // 2 it gives all six orders, from a later one fewer. The numbers index store_opens, so a store
  // added there needs one here too.
  std::vector<int> order = {0, 1, 2};
  const std::vector<StoreOpen> opens = store_opens();
  std::optional<Schema> first;
  std::string first_order;
  do {
    std::string name;
    for (int i : order) name += std::string(name.empty() ? "" : " then ") + opens[i].store;
    SCOPED_TRACE(name);
    // Both the list and the folder start over in each round; with the old database still there, no
    // store would be the first to open it.
    storage::reset_app_migrations_for_testing();
    fresh_data_dir();
    ASSERT_TRUE(register_all_app_migrations());
    for (int i : order) {
      Status opened = opens[i].open();
      ASSERT_TRUE(opened) << opened.error().text();
    }
    Schema schema = schema_now();
    std::vector<std::string> ids;
    for (const Migration& m : full_) ids.emplace_back(m.id);
    EXPECT_EQ(schema.applied, ids) << "steps must apply in list order";
    if (!first) {
      first = schema;
      first_order = name;
    } else {
      EXPECT_EQ(schema.objects, first->objects) << "differs from " << first_order;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(AppMigrationListTest, UpgradeFromEveryEarlierListEndsLikeAFreshInstall) {
  fresh_data_dir();
  ASSERT_TRUE(storage::register_app_migrations(full_));
  const Schema fresh = schema_now();
  ASSERT_EQ(fresh.applied.size(), full_.size());

  // Here k is the number of steps the old installation had, from none up to all but the last.
  for (std::size_t k = 0; k < full_.size(); ++k) {
    SCOPED_TRACE("installed with the first " + std::to_string(k) + " steps");
    storage::reset_app_migrations_for_testing();
    fresh_data_dir();
    ASSERT_TRUE(storage::register_app_migrations(std::span(full_).first(k)));
    // This open creates the database with k steps. The folder is not changed afterwards, so the
    // next open finds it and applies only the rest.
    ASSERT_EQ(schema_now().applied.size(), k);

    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(register_all_app_migrations());
    const Schema upgraded = schema_now();
    EXPECT_EQ(upgraded.objects, fresh.objects);
    EXPECT_EQ(upgraded.applied, fresh.applied);
  }
}

// Databases made while each store registered its own steps on its first open: the ledger's
// steps were applied before the company's when the ledger opened first.
TEST_F(AppMigrationListTest, DatabaseMigratedStoreByStoreUpgradesToTheSameSchema) {
  fresh_data_dir();
  ASSERT_TRUE(storage::register_app_migrations(full_));
  const Schema fresh = schema_now();

  storage::reset_app_migrations_for_testing();
  fresh_data_dir();
  ASSERT_TRUE(domain::execution_ledger::register_execution_ledger_migrations());
  // Opened between the two registrations, so the ledger's steps are on disk before the company's
  // are known.
  ASSERT_TRUE(storage::open_app_database());
  ASSERT_TRUE(domain::company::register_company_migrations());
  ASSERT_TRUE(storage::open_app_database());
  ASSERT_TRUE(register_all_app_migrations());
  const Schema upgraded = schema_now();

  EXPECT_EQ(upgraded.objects, fresh.objects);
  std::vector<std::string> a = upgraded.applied, b = fresh.applied;
  // Guards the premise: if both orders were equal, this would be just another fresh install. The
  // sort below then shows that the same steps ran, whatever their order.
  EXPECT_NE(a, b) << "this database applied its steps in another order";
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST_F(AppMigrationListTest, ListIsSortedWithoutClashes) {
  ASSERT_FALSE(full_.empty());
  // Strictly less checks two things at once: ascending order and no position used twice.
  for (std::size_t i = 1; i < full_.size(); ++i) {
    EXPECT_LT(full_[i - 1].position, full_[i].position) << full_[i].id;
  }
  // Registering the same list twice changes nothing.
  ASSERT_TRUE(register_all_app_migrations());
  ASSERT_TRUE(register_all_app_migrations());
  EXPECT_EQ(storage::app_migrations().size(), full_.size());
}

}  // namespace
}  // namespace nuvra::wiring
