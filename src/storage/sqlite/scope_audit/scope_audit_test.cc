/*
 * Builds small databases in a temporary folder, runs the audit on an open connection and checks
 * the JSON report it returns. One test has no tables at all. The other puts eight tables into one
 * schema, each showing a different way to find an owner or to fail at it, so adding a table there
 * can change the counts and the evidence of others.
 */
#include "storage/sqlite/scope_audit/scope_audit.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::storage {
namespace {
namespace bj = boost::json;

class ScopeAuditTest : public testing::TestEnvironment {
 protected:
  Connection open_db() {
    auto c = Connection::open(temp_path() / "audit.db");
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  // Finds a table's entry by name. When there is none it records a failure and returns a static
  // empty object, so the reference stays valid after the call.
  static const bj::object& table(const bj::object& report, std::string_view name) {
    for (const auto& t : report.at("tables").as_array())
      if (t.at("name").as_string() == name) return t.as_object();
    static const bj::object none;
    ADD_FAILURE() << "no table " << name;
    return none;
  }
};

TEST_F(ScopeAuditTest, EmptyDatabase) {
  auto c = open_db();
  auto report = audit_sqlite_table_scopes(c);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->at("tableCount"), 0);
  EXPECT_EQ(report->at("summary").at("missingCount"), 0);
  EXPECT_TRUE(report->at("tables").as_array().empty());
}

TEST_F(ScopeAuditTest, DirectIndirectAndMissingTables) {
  auto c = open_db();
  // The tables are chosen for their edge cases. approvals has a blank pair but also tenant_id, so
  // it stays direct without a diagnostic. chat_messages has thread_id, but there is no
  // chat_threads to lead to. foo_indexs is found only by adding "s" to the base name of
  // foo_index_items.
  ASSERT_TRUE(c.exec(R"sql(
    CREATE TABLE tenants (id TEXT);
    CREATE TABLE approvals (id TEXT, tenant_id TEXT, scope_kind TEXT, scope_id TEXT);
    INSERT INTO approvals VALUES ('a', 't', '', '');
    CREATE TABLE grants_only (id TEXT, scope_kind TEXT, scope_id TEXT);
    INSERT INTO grants_only VALUES ('g', 'company', 'c1');
    CREATE TABLE dirty (id TEXT, scope_kind TEXT, scope_id TEXT);
    INSERT INTO dirty VALUES ('d', ' ', 'x');
    CREATE TABLE chat_messages (id TEXT, thread_id TEXT);
    CREATE TABLE foo_indexs (id TEXT, project_id TEXT);
    CREATE TABLE foo_index_items (id TEXT, index_id TEXT);
    CREATE TABLE "odd ""name""" (id TEXT, workspace_id TEXT);
    INSERT INTO "odd ""name""" VALUES ('1', 'w'), ('2', 'w');
  )sql"));
  auto report = audit_sqlite_table_scopes(c);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->at("tableCount"), 8);
  const auto& approvals = table(*report, "approvals");
  EXPECT_EQ(approvals.at("scopeStatus"), "direct");
  EXPECT_TRUE(approvals.at("diagnostics").as_array().empty());
  EXPECT_EQ(table(*report, "tenants").at("scopeEvidence").at(0), "tenant root");
  EXPECT_EQ(json::write(table(*report, "grants_only").at("scopeEvidence")),
            R"(["scope_kind/scope_id explicit local scope"])");
  EXPECT_EQ(table(*report, "grants_only").at("scopeStatus"), "indirect");
  EXPECT_EQ(table(*report, "dirty").at("scopeStatus"), "missing");
  EXPECT_EQ(table(*report, "dirty").at("diagnostics").at(0),
            "one or more rows have empty scope_kind/scope_id");
  EXPECT_EQ(table(*report, "chat_messages").at("scopeStatus"), "missing");
  EXPECT_EQ(table(*report, "foo_index_items").at("scopeEvidence").at(0),
            "index_id -> foo_indexs.tenant_id/project_id");
  // The report gives the name as stored, without the doubled quotes the SQL needs. Counting its
  // two rows shows that the quoting works.
  const auto& odd = table(*report, "odd \"name\"");
  EXPECT_EQ(odd.at("rowCount"), 2);
  EXPECT_EQ(odd.at("hasInternalWorkspaceId"), true);
  EXPECT_EQ(report->at("summary").at("internalWorkspaceIdCount"), 1);
  // Metadata only: no row value appears.
  EXPECT_EQ(json::write(*report).find("c1"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::storage
