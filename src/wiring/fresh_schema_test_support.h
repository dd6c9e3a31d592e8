// Test support for comparing a freshly migrated app.db (every store's steps registered, as every
// program wires them) with the layout each store gives: columns, indexes, triggers and the
// recorded migration steps, each read back as one comparable line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::wiring {

// Whitespace runs read as one space, so a comparison sees what SQLite keeps, not its layout.
inline std::string collapse_sql_whitespace(std::string_view sql) {
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Each column of the table as "name TYPE[ NOT NULL][ DEFAULT value][ PK n]", in column order.
inline std::vector<std::string> column_shapes(storage::Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto s = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return out;
  EXPECT_TRUE(s->bind_text(1, table));
  while (true) {
    auto r = s->step();
    if (!r || *r != storage::StepResult::kRow) break;
    std::string line = s->column_text(0) + " " + s->column_text(1);
    if (s->column_int64(2) != 0) line += " NOT NULL";
    if (!s->column_is_null(3)) line += " DEFAULT " + s->column_text(3);
    if (s->column_int64(4) != 0) line += " PK " + std::to_string(s->column_int64(4));
    out.push_back(std::move(line));
  }
  return out;
}

// Each foreign key of the table as "column REFERENCES parent(column)[ ON UPDATE x][ ON DELETE
// y]" (the actions only when they are not NO ACTION), sorted by the line.
inline std::vector<std::string> foreign_key_shapes(storage::Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto s = c.prepare(
      "SELECT \"from\", \"table\", coalesce(\"to\", ''), on_update, on_delete "
      "FROM pragma_foreign_key_list(?1)");
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return out;
  EXPECT_TRUE(s->bind_text(1, table));
  while (true) {
    auto r = s->step();
    if (!r || *r != storage::StepResult::kRow) break;
    std::string line =
        s->column_text(0) + " REFERENCES " + s->column_text(1) + "(" + s->column_text(2) + ")";
    if (s->column_text(3) != "NO ACTION") line += " ON UPDATE " + s->column_text(3);
    if (s->column_text(4) != "NO ACTION") line += " ON DELETE " + s->column_text(4);
    out.push_back(std::move(line));
  }
  std::ranges::sort(out);
  return out;
}

// The index as "table(col[ DESC], ...)[ UNIQUE][ WHERE ...]", or "<no index NAME>".
inline std::string index_shape(storage::Connection& c, std::string_view index) {
  auto meta = c.prepare(
      "SELECT tbl_name, coalesce(sql, '') FROM sqlite_master "
      "WHERE type = 'index' AND name = ?1");
  EXPECT_TRUE(meta) << meta.error().text();
  if (!meta) return "<prepare failed>";
  EXPECT_TRUE(meta->bind_text(1, index));
  auto row = meta->step();
  if (!row || *row != storage::StepResult::kRow) return "<no index " + std::string(index) + ">";
  const std::string table = meta->column_text(0);
  const std::string sql = meta->column_text(1);
  std::string line = table + "(";
  auto cols = c.prepare(
      "SELECT coalesce(name, '<expr>'), \"desc\" FROM pragma_index_xinfo(?1) "
      "WHERE key = 1 ORDER BY seqno");
  EXPECT_TRUE(cols) << cols.error().text();
  if (!cols) return "<prepare failed>";
  EXPECT_TRUE(cols->bind_text(1, index));
  bool first = true;
  while (true) {
    auto r = cols->step();
    if (!r || *r != storage::StepResult::kRow) break;
    if (!first) line += ", ";
    first = false;
    line += cols->column_text(0);
    if (cols->column_int64(1) != 0) line += " DESC";
  }
  line += ")";
  auto unique = c.prepare("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2");
  EXPECT_TRUE(unique) << unique.error().text();
  if (unique) {
    EXPECT_TRUE(unique->bind_text(1, table));
    EXPECT_TRUE(unique->bind_text(2, index));
    auto r = unique->step();
    if (r && *r == storage::StepResult::kRow && unique->column_int64(0) != 0) line += " UNIQUE";
  }
  const std::string collapsed = collapse_sql_whitespace(sql);
  auto where = collapsed.find(" WHERE ");
  if (where != std::string::npos) line += collapsed.substr(where);
  return line;
}

// The stored text of a table's, trigger's or view's CREATE statement with whitespace collapsed,
// or "<no TYPE NAME>".
inline std::string object_sql(storage::Connection& c, std::string_view type,
                              std::string_view name) {
  auto s = c.prepare("SELECT coalesce(sql, '') FROM sqlite_master WHERE type = ?1 AND name = ?2");
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return "<prepare failed>";
  EXPECT_TRUE(s->bind_text(1, type));
  EXPECT_TRUE(s->bind_text(2, name));
  auto r = s->step();
  if (!r || *r != storage::StepResult::kRow) {
    return "<no " + std::string(type) + " " + std::string(name) + ">";
  }
  return collapse_sql_whitespace(s->column_text(0));
}

// Whether the migration step is recorded in schema_migrations.
inline bool migration_recorded(storage::Connection& c, std::string_view id) {
  auto applied = storage::applied_migration_ids(c);
  EXPECT_TRUE(applied) << applied.error().text();
  return applied && std::find(applied->begin(), applied->end(), id) != applied->end();
}

// A fresh data directory whose app.db was migrated by every store's steps, as a program opens it.
class FreshAppSchemaTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  storage::Connection db_;
};

}  // namespace nuvra::wiring
