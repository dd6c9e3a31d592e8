// The shared app.db lookups: tenant fallbacks, the personal agent's thread and candidate
// usability against the grants table, each on the tables reduced to what it reads.
#include "storage/neighbour_lookups.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

namespace bj = boost::json;

// Checks the shared lookups against hand-made tables that hold just the columns the queries read.
// The tenant and thread tests write through the fixture's database, and the thread lookup then
// finds those rows through a connection it opens itself. The grant checks use separate database
// files, because that function takes its connection as an argument. Missing tables stand in for
// failed reads throughout.
class NeighbourLookupsTest : public AppDbTest {};

TEST_F(NeighbourLookupsTest, TenantFallbacks) {
  exec(
      "CREATE TABLE tenants (id TEXT PRIMARY KEY, slug TEXT, created_at TEXT);"
      "INSERT INTO tenants VALUES ('local', 'local-default', '2026-01-01T00:00:00Z');");
  // No tenant has this id, so getting it back shows that a given id is returned without being
  // looked up.
  EXPECT_EQ(local_default_tenant_fallback(std::string("nobody-has-it"), db_), "nobody-has-it");
  EXPECT_EQ(local_default_tenant_fallback(std::nullopt, db_), "local");
  EXPECT_EQ(*oldest_tenant_id(db_), "local");
  // Inserted second but dated 2000, so it becomes the oldest by created_at rather than by
  // insertion. The fallback goes by slug and must stay with "local".
  exec("INSERT INTO tenants VALUES ('older', 'other', '2000-01-01T00:00:00Z')");
  EXPECT_EQ(*oldest_tenant_id(db_), "older");
  EXPECT_EQ(local_default_tenant_fallback(std::nullopt, db_), "local");
  // A store without tenants: nothing, and no error.
  auto empty = Connection::open(temp_path() / "empty.db");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->exec("CREATE TABLE tenants (id TEXT, slug TEXT, created_at TEXT)"));
  EXPECT_EQ(local_default_tenant_fallback(std::nullopt, *empty), std::nullopt);
  EXPECT_EQ(*oldest_tenant_id(*empty), std::nullopt);
  // Without the table the fallback is still none; the oldest tenant is the store's error.
  auto bare = Connection::open(temp_path() / "bare.db");
  ASSERT_TRUE(bare);
  EXPECT_EQ(local_default_tenant_fallback(std::nullopt, *bare), std::nullopt);
  // The same missing table that the fallback hides has to surface here as an error.
  EXPECT_FALSE(oldest_tenant_id(*bare));
}

TEST_F(NeighbourLookupsTest, PersonalAgentThread) {
  // Before the chat tables exist the read fails with the session's own code.
  EXPECT_EQ(read_personal_agent_thread("absent").error().text(),
            "personal_agent_session_unavailable");
  // "bare" has a NULL project and no run, "busy" has both, so each field is seen in its empty and
  // its filled state.
  exec(
      "CREATE TABLE chat_threads (thread_id TEXT PRIMARY KEY, project_id TEXT);"
      "CREATE TABLE chat_runs (run_id TEXT PRIMARY KEY, thread_id TEXT);"
      "INSERT INTO chat_threads VALUES ('bare', NULL), ('busy', 'p1');"
      "INSERT INTO chat_runs VALUES ('r1', 'busy');");
  // The same id as before, but now the tables exist: a missing thread is none, no longer an error.
  EXPECT_EQ(*read_personal_agent_thread("absent"), std::nullopt);
  auto bare = read_personal_agent_thread("bare");
  // Two levels are checked: the outer one says that the read worked, the inner one that the thread
  // exists.
  ASSERT_TRUE(bare && *bare) << (bare ? "none" : bare.error().text());
  EXPECT_EQ((*bare)->project_id, std::nullopt);
  EXPECT_FALSE((*bare)->has_runs);
  auto busy = read_personal_agent_thread("busy");
  ASSERT_TRUE(busy && *busy);
  EXPECT_EQ((*busy)->project_id, "p1");
  EXPECT_TRUE((*busy)->has_runs);
}

// Needs only a temporary folder, since each connection is opened in the test and passed in.
class CandidateUsabilityTest : public testing::TestEnvironment {};

TEST_F(CandidateUsabilityTest, GrantsAreCheckedInTheStore) {
  // The grants table reduced to what the check reads.
  auto opened = Connection::open(temp_path() / "grants.db");
  ASSERT_TRUE(opened);
  Connection& grants = *opened;
  ASSERT_TRUE(
      grants.exec("CREATE TABLE app_connection_grants (id TEXT, instance_id TEXT, status "
                  "TEXT)"));
  ASSERT_TRUE(
      grants.exec("INSERT INTO app_connection_grants (id, instance_id, status) VALUES "
                  "('g1', 'i1', 'active'), ('g2', 'i1', 'revoked')"));
  // The first two rows name a grant and an instance that are not stored and pass no connection, so
  // they can only be usable if the check returns before any lookup. The pair g1 and i1 is usable
  // with a connection and refused without one. g1 with i2 fails although g1 is active, because the
  // grant belongs to i1.
  struct Case {
    PersonalAgentCandidate candidate;
    bool with_connection;
    bool usable;
  } cases[] = {
      {{"memory_candidate", nullptr, "g9", "i9"}, false, true},
      {{"tool", bj::object{{"management", "explicit_user_managed"}}, "g9", "i9"}, false, true},
      {{"tool", nullptr, std::nullopt, std::nullopt}, false, true},
      {{"tool", nullptr, std::nullopt, "i1"}, true, false},
      {{"tool", nullptr, "g1", "i1"}, true, true},
      {{"tool", nullptr, "g1", "i1"}, false, false},
      {{"tool", nullptr, "g2", "i1"}, true, false},
      {{"tool", nullptr, "g1", "i2"}, true, false},
      {{"tool", nullptr, "g1", std::nullopt}, true, false},
  };
  // With no grants table the statement cannot be prepared, and that must count as not usable.
  auto broken = Connection::open(temp_path() / "no-table.db");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(personal_agent_candidate_usable({"tool", nullptr, "g1", "i1"}, &*broken));
  for (const Case& c : cases) {
    EXPECT_EQ(personal_agent_candidate_usable(c.candidate, c.with_connection ? &grants : nullptr),
              c.usable)
        << c.candidate.kind << " " << c.candidate.grant_id.value_or("-") << " "
        << c.candidate.instance_id.value_or("-") << " " << c.with_connection;
  }
}

}  // namespace
}  // namespace nuvra::storage
