// The connector invocation ledger: single flight and replay per scope, quota evaluation and
// reservations, terminal records with their usage event and outbox row.
#include "domain/connectors/service/usage_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "domain/connectors/service/runner_test_support.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

// The connector id is padded with blanks so that the tests also show the ledger trimming it. Two
// calls with the same key name the same scope, so a test changes the key or a single field to get
// a separate invocation.
BeginConnectorInvocationInput begin_input(std::string key = "k1") {
  BeginConnectorInvocationInput in;
  in.connector_id = " c ";
  in.action_id = "message.read";
  in.idempotency_key = std::move(key);
  in.connection_instance_id = "inst-1";
  in.caller_kind = "chat";
  return in;
}

using UsageStoreTest = LedgerTest;

TEST_F(UsageStoreTest, BeginRefusesTwinWhileRunningAndReplaysAfterCompletion) {
  auto first = begin_connector_invocation(db_path_, begin_input());
  ASSERT_TRUE(first) << first.error().text();
  const auto* started = std::get_if<InvocationStarted>(&*first);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->invocation.status, "in_progress");
  EXPECT_EQ(started->invocation.connector_id, "c");
  // In SQLite, `||` with a NULL operand gives NULL, so this text also proves that an absent tenant
  // and account are stored as empty strings. The result column starts as an empty object.
  EXPECT_EQ(text("SELECT tenant_id || '|' || account_id || '|' || bounded_result_json FROM "
                 "connector_action_invocations"),
            "||{}");

  // Same key and same scope while the first is still in progress: the caller gets an error
  // carrying the running row's id, not a second start.
  auto twin = begin_connector_invocation(db_path_, begin_input());
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().text(),
            "connector invocation already in progress: " + started->invocation.id);

  auto done = record_connector_terminal(db_path_, started->invocation.id,
                                        ConnectorInvocationOutcome::kSucceeded);
  ASSERT_TRUE(done) << done.error().text();
  auto replay = begin_connector_invocation(db_path_, begin_input());
  ASSERT_TRUE(replay);
  ASSERT_TRUE(std::holds_alternative<InvocationReplayed>(*replay));
  EXPECT_EQ(std::get<InvocationReplayed>(*replay).invocation.status, "succeeded");
  // The replay was answered from the existing row; neither it nor the refused twin inserted one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations"), 1);
}

// While it lives, the connection the ledger's next open of `db` takes (the one given back to
// the pool last) refuses its commits and, once, runs `before_lock` just as it starts its write
// transaction: the commit failures of the ledger's paths show.
class RefusedCommits {
 public:
  // Takes a connection from the pool, hooks it and gives it back when `c` goes out of scope, so
  // the next open of the same path picks it up. The raw handle is kept to recognise the connection
  // later.
  explicit RefusedCommits(const std::filesystem::path& db) : db_(db) {
    auto c = storage::open_opc_database(db_);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return;
    handle_ = c->handle();
    // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback. The hook
    // belongs to this one handle, so other connections to the same file can still commit.
    sqlite3_commit_hook(
        handle_, [](void*) { return 1; }, nullptr);
    // For SQLITE_TRACE_STMT the last argument is the statement's SQL text, and the callback fires
    // as the statement starts to run. At "BEGIN IMMEDIATE" the write lock is therefore not yet
    // taken, and another connection can still change the database. The comparison is on the exact
    // text.
    sqlite3_trace_v2(
        handle_, SQLITE_TRACE_STMT,
        [](unsigned, void*, void*, void* sql) -> int {
          if (before_lock() &&
              std::string_view(static_cast<const char*>(sql)) == "BEGIN IMMEDIATE") {
            // Emptied before it is called, so it runs once, even if the callback itself leads to
            // another traced statement.
            auto f = std::exchange(before_lock(), nullptr);
            f();
          }
          return 0;
        },
        nullptr);
  }  // given back to the pool here
  // The hooks must come off before the connection is used again, or later tests and checks on it
  // would fail their commits. This relies on the ledger having given the hooked connection back
  // last, so that opening the path returns it once more.
  ~RefusedCommits() {
    // An unused callback may hold references to a test's locals, so it must not outlive this
    // object.
    before_lock() = nullptr;
    auto c = storage::open_opc_database(db_);
    if (c && c->handle() == handle_) {
      sqlite3_commit_hook(handle_, nullptr, nullptr);
      sqlite3_trace_v2(handle_, 0, nullptr, nullptr);
    } else {
      // Reached when the open fails or yields another handle; the test fails here because the
      // hooks would otherwise stay on a pooled connection unnoticed.
      ADD_FAILURE() << "the hooked connection did not come back";
    }
  }
  // A copy's destructor would take the hooks off while the first object still counts on them.
  RefusedCommits(const RefusedCommits&) = delete;
  RefusedCommits& operator=(const RefusedCommits&) = delete;

  // The trace callback is a plain C function pointer and cannot capture, so the function it calls
  // lives in static storage. It is shared by all instances, so one should live at a time.
  static std::function<void()>& before_lock() {
    static std::function<void()> f;
    return f;
  }

 private:
  std::filesystem::path db_;
  // Stays null when the constructor's open failed, so no hook was set.
  sqlite3* handle_ = nullptr;
};

// Drops the value and keeps the error, so that begins and reservations, which return different
// result types, fit the same `write` signature.
template <typename T>
Status status_of(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return ok();
}

// A commit that fails names the path the write took: a first run or a replay of the invocation,
// an allowed or a blocked quota reservation.
TEST_F(UsageStoreTest, AFailedCommitNamesThePathTheWriteTook) {
  // With a limit of 1 and nothing reserved, a request for 1 fits (0 + 1 = 1) and a request for 2
  // is blocked (0 + 2 > 1), which gives both reservation paths.
  policy("p", "", 1);
  // The setup needs commits that work, so these rows are written before any RefusedCommits exists.
  // This running invocation is the one the reservations below refer to.
  auto running = begin_connector_invocation(db_path_, begin_input("k-running"));
  ASSERT_TRUE(running) << running.error().text();
  const std::string id = std::get<InvocationStarted>(*running).invocation.id;
  // Finished under its own key; the replay case later renames that key to turn it into the twin.
  auto done = begin_connector_invocation(db_path_, begin_input("k-done"));
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_TRUE(record_connector_terminal(db_path_, std::get<InvocationStarted>(*done).invocation.id,
                                        ConnectorInvocationOutcome::kSucceeded));

  struct Case {
    const char* name;
    std::function<Status()> write;
    // Just the start of the message is compared, since the rest comes from the failed commit.
    const char* error_starts;
  };
  const Case cases[] = {
      {"first run",
       [&] { return status_of(begin_connector_invocation(db_path_, begin_input("k-new"))); },
       "commit connector invocation failed: "},
      // The finished twin turns up after the plain read, just before the write lock: the
      // write replays it.
      {"replay",
       [&] {
         // The plain read for 'k-replay' finds no row. The rename then happens right before the
         // lock, so the check inside the transaction does find a finished row and takes the replay
         // path.
         RefusedCommits::before_lock() = [&] {
           exec(
               "UPDATE connector_action_invocations SET idempotency_key = 'k-replay' "
               "WHERE idempotency_key = 'k-done'");
         };
         auto r = begin_connector_invocation(db_path_, begin_input("k-replay"));
         // The trace callback empties the function when it fires; if it is still set, the case
         // never exercised the race it is meant to show.
         EXPECT_FALSE(RefusedCommits::before_lock()) << "never reached the write lock";
         return status_of(std::move(r));
       },
       "commit connector invocation replay failed: "},
      {"allowed reservation",
       [&] { return status_of(reserve_connector_quota(db_path_, "p", "r1", id, 1)); },
       "commit connector quota reservation failed: "},
      {"blocked reservation",
       [&] { return status_of(reserve_connector_quota(db_path_, "p", "r2", id, 2)); },
       "commit blocked connector quota reservation failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so that the hooks are gone again before the answer is checked.
    Status answer;
    {
      RefusedCommits refused(db_path_);
      answer = c.write();
    }
    ASSERT_FALSE(answer);
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means "starts
    // with".
    EXPECT_EQ(answer.error().text().rfind(c.error_starts, 0), 0u) << answer.error().text();
  }
  // Nothing of the refused writes stayed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations WHERE idempotency_key = "
                  "'k-new'"),
            0);
  // The allowed reservation r1 was rolled back with its commit, and the blocked r2 has no row to
  // leave.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_quota_reservations"), 0);
}

TEST_F(UsageStoreTest, ScopeSeparatesTenantAccountAndInstance) {
  // Left running on purpose: a begin that fell into the same scope would be refused as already in
  // progress, so each success below proves a separate scope.
  ASSERT_TRUE(begin_connector_invocation(db_path_, begin_input()));
  auto tenant = begin_input();
  tenant.tenant_id = "t1";
  auto account = begin_input();
  account.account_id = "a1";
  auto other_instance = begin_input();
  other_instance.connection_instance_id = "inst-2";
  for (const auto& in : {tenant, account, other_instance}) {
    auto r = begin_connector_invocation(db_path_, in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(std::holds_alternative<InvocationStarted>(*r));
  }
  // Blank instances are the same scope as none.
  auto none = begin_input("k2");
  // Starts "k2" with no instance; the begin with a blank instance must then collide with it and be
  // refused.
  none.connection_instance_id.reset();
  ASSERT_TRUE(begin_connector_invocation(db_path_, none));
  auto blank = begin_input("k2");
  blank.connection_instance_id = "   ";
  EXPECT_FALSE(begin_connector_invocation(db_path_, blank));
}

TEST_F(UsageStoreTest, BeginValidatesBeforeOpening) {
  auto in = begin_input();
  in.unit_quantity = 0;
  EXPECT_EQ(begin_connector_invocation(db_path_, in).error().text(),
            "connector usage unit quantity must be positive");
  in = begin_input();
  in.connector_id = "  ";
  // This path cannot be opened, so getting the validation message rather than an open error shows
  // that the input is checked first.
  EXPECT_EQ(begin_connector_invocation("/nonexistent/dir/app.db", in).error().text(),
            "connector usage connector id is required");
}

// The limit and the warning mark are compared with used plus requested. Remaining is what is left
// after the request when it is allowed, and what is left before it when it is exceeded: 10 - 7 - 1
// = 2 for a request of 1, but 10 - 7 = 3 for a request of 4. With 12 already used of 10 it stays
// at 0 instead of wrapping below zero.
TEST(QuotaEvaluation, Table) {
  struct Case {
    std::uint64_t limit;
    std::optional<std::uint64_t> warn;
    std::uint64_t used, requested;
    QuotaDecision decision;
    std::uint64_t remaining;
  } cases[] = {
      {10, 8, 5, 1, QuotaDecision::kWithinLimit, 4},
      {10, 8, 7, 1, QuotaDecision::kWarning, 2},
      {10, 8, 7, 3, QuotaDecision::kWarning, 0},
      {10, 8, 7, 4, QuotaDecision::kExceeded, 3},
      {0, std::nullopt, 0, 1, QuotaDecision::kExceeded, 0},
      {10, std::nullopt, 9, 1, QuotaDecision::kWithinLimit, 0},
      {10, std::nullopt, 12, 1, QuotaDecision::kExceeded, 0},
  };
  for (const auto& c : cases) {
    ConnectorQuotaPolicy p;
    p.id = "p";
    p.limit_units = c.limit;
    p.warn_at_units = c.warn;
    auto e = evaluate_connector_quota(p, c.used, c.requested);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->decision, c.decision) << c.used << "+" << c.requested;
    EXPECT_EQ(e->remaining_units, c.remaining) << c.used << "+" << c.requested;
  }
  // The default limit is 0, and the largest value plus 1 wraps to 0 in 64 bits. Without the
  // overflow check the sum would look as if it were within the limit.
  ConnectorQuotaPolicy p;
  EXPECT_EQ(
      evaluate_connector_quota(p, std::numeric_limits<std::uint64_t>::max(), 1).error().text(),
      "connector quota quantity overflow");
}

TEST_F(UsageStoreTest, PolicyMatchPrefersTheExactActionAndSkipsDisabled) {
  // An empty action makes this policy cover every action of the connector, so "exact" and "off"
  // both overlap with it.
  policy("wide", "", 100);
  policy("exact", "message.read", 10);
  policy("off", "message.send", 10, "NULL", "disabled");
  auto exact =
      find_matching_quota_policy(db_path_, "c", "message.read", 1, ConnectorUsageUnit::kActionCall);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->policy_id, "exact");
  // The disabled policy names this very action but is skipped, so the match falls back to the
  // connector-wide one.
  auto wide =
      find_matching_quota_policy(db_path_, "c", "message.send", 1, ConnectorUsageUnit::kActionCall);
  ASSERT_TRUE(wide && *wide);
  EXPECT_EQ((*wide)->policy_id, "wide");
  auto none = find_matching_quota_policy(db_path_, "other", "message.read", 1,
                                         ConnectorUsageUnit::kActionCall);
  // No match is a successful answer holding no value; callers must check both levels.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(UsageStoreTest, ReservationsHoldUnitsUntilReleased) {
  // Room for two units: r1 and r2 fill it, and r3 would make 2 + 1 = 3.
  policy("p", "", 2);
  auto inv = begin_connector_invocation(db_path_, begin_input());
  ASSERT_TRUE(inv);
  const std::string id = std::get<InvocationStarted>(*inv).invocation.id;
  ASSERT_TRUE(reserve_connector_quota(db_path_, "p", "r1", id, 1));
  auto inv2 = begin_connector_invocation(db_path_, begin_input("k2"));
  const std::string id2 = std::get<InvocationStarted>(*inv2).invocation.id;
  ASSERT_TRUE(reserve_connector_quota(db_path_, "p", "r2", id2, 1));
  auto inv3 = begin_connector_invocation(db_path_, begin_input("k3"));
  const std::string id3 = std::get<InvocationStarted>(*inv3).invocation.id;
  auto blocked = reserve_connector_quota(db_path_, "p", "r3", id3, 1);
  // Being over the limit is not an error. The call succeeds, and the decision and the absent
  // reservation tell the caller that it was blocked.
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->evaluation.decision, QuotaDecision::kExceeded);
  EXPECT_FALSE(blocked->reservation);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_quota_reservations"), 2);

  // Releasing r2 brings the held units down from 2 to 1, so the retry of r3 below fits exactly (1
  // + 1 = 2). A second release is refused because r2 is no longer "reserved".
  ASSERT_TRUE(transition_quota_reservation(db_path_, "r2", "released"));
  EXPECT_EQ(transition_quota_reservation(db_path_, "r2", "released").error().text(),
            "active connector quota reservation not found: r2");
  auto again = reserve_connector_quota(db_path_, "p", "r3", id3, 1);
  ASSERT_TRUE(again && again->reservation);

  // A blank id counts as missing. The blocked r3 left no row behind, which is why its id could be
  // used again above.
  EXPECT_EQ(reserve_connector_quota(db_path_, "p", "  ", id3, 1).error().text(),
            "connector usage quota reservation id is required");
  EXPECT_EQ(reserve_connector_quota(db_path_, "p", "r9", id3, 0).error().text(),
            "connector usage quota reservation quantity must be positive");
  // A disabled policy is reported just like one that does not exist.
  policy("off", "x", 5, "NULL", "disabled");
  EXPECT_EQ(reserve_connector_quota(db_path_, "off", "r9", id3, 1).error().text(),
            "connector quota policy not found: off");
}

TEST_F(UsageStoreTest, CompletionWritesOneEventAndOutboxAndCommitsEvenOnFailure) {
  policy("p", "", 5);
  auto inv = begin_connector_invocation(db_path_, begin_input());
  const std::string id = std::get<InvocationStarted>(*inv).invocation.id;
  ASSERT_TRUE(reserve_connector_quota(db_path_, "p", "r1", id, 1));
  // A failed call still uses up its reserved units: the reservation becomes "committed", not
  // "released".
  auto done = record_connector_terminal(db_path_, id, ConnectorInvocationOutcome::kFailed);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_TRUE(std::holds_alternative<InvocationCompleted>(*done));
  // The event's capability_id column holds the action id, and the caller kind is carried over from
  // the invocation.
  EXPECT_EQ(text("SELECT event_type || '|' || status || '|' || capability_id || '|' || "
                 "caller_kind FROM connector_usage_events"),
            "terminal|failed|message.read|chat");
  EXPECT_EQ(text("SELECT state FROM connector_usage_outbox"), "pending");
  EXPECT_EQ(text("SELECT status FROM connector_quota_reservations"), "committed");

  // The first outcome wins. Completing again, even with another outcome, returns the existing row
  // and writes neither a status nor a second event.
  auto again = record_connector_terminal(db_path_, id, ConnectorInvocationOutcome::kSucceeded);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<InvocationAlreadyTerminal>(*again));
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_usage_events"), 1);
  EXPECT_EQ(text("SELECT status FROM connector_action_invocations"), "failed");

  EXPECT_EQ(record_connector_terminal(db_path_, "nope", ConnectorInvocationOutcome::kFailed)
                .error()
                .text(),
            "connector invocation not found: nope");
  // This UPDATE goes straight to the table, past the ledger's functions, so the append-only rule
  // is held by the database itself.
  auto update = db_.exec("UPDATE connector_usage_events SET outcome = 'succeeded'");
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().text().find("connector usage events are append-only"),
            std::string::npos);
}

TEST_F(UsageStoreTest, TerminalAndStoredResultLandTogether) {
  auto inv = begin_connector_invocation(db_path_, begin_input());
  const std::string id = std::get<InvocationStarted>(*inv).invocation.id;
  // An error from the builder fails the whole completion; a terminal row without its result would
  // have nothing to replay.
  auto failing = record_connector_terminal(
      db_path_, id, ConnectorInvocationOutcome::kSucceeded,
      [](const InvocationCompleted&) -> Result<std::optional<boost::json::value>> {
        return fail("serialize bounded connection action result failed: boom");
      });
  ASSERT_FALSE(failing);
  // Nothing of the failed completion stays: the row can still be completed.
  EXPECT_EQ(text("SELECT status FROM connector_action_invocations"), "in_progress");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_usage_events"), 0);
  auto done = record_connector_terminal(
      db_path_, id, ConnectorInvocationOutcome::kSucceeded,
      [](const InvocationCompleted&) -> Result<std::optional<boost::json::value>> {
        // This time the status and the result are written in one transaction.
        return std::optional<boost::json::value>(boost::json::object{{"status", "ok"}});
      });
  ASSERT_TRUE(done);
  EXPECT_EQ(text("SELECT status || bounded_result_json FROM connector_action_invocations"),
            R"(succeeded{"status":"ok"})");
}

TEST_F(UsageStoreTest, AcknowledgementBudgetAndReconciliationCandidates) {
  auto in = begin_input();
  // Candidates are looked up by run, so the invocation needs a run id to be found below.
  in.run_id = "run-1";
  auto inv = begin_connector_invocation(db_path_, in);
  const std::string id = std::get<InvocationStarted>(*inv).invocation.id;
  EXPECT_EQ(store_provider_acknowledgement(db_path_, id, boost::json::array()).error().text(),
            "provider acknowledgement must be an object");
  // {"providerAcknowledgement":{"schemaVersion":1,"pad":"..."}} sized to the byte.
  const std::string frame = R"({"providerAcknowledgement":{"schemaVersion":1,"pad":""}})";
  // The budget counts the wrapping object too. The frame is 56 bytes, so a pad of 4040 gives
  // exactly 4096, which is accepted, and 4041 gives 4097, which is refused.
  boost::json::object ack{{"schemaVersion", 1}, {"pad", std::string(4096 - frame.size(), 'x')}};
  ASSERT_TRUE(store_provider_acknowledgement(db_path_, id, ack));
  ack["pad"] = std::string(4097 - frame.size(), 'x');
  EXPECT_EQ(store_provider_acknowledgement(db_path_, id, ack).error().text(),
            "provider acknowledgement exceeds 4096 byte budget");

  // Same run and also acknowledged, but called by a workflow. That alone keeps it off the
  // candidate list, which returns just the chat invocation.
  auto workflow = begin_input("k2");
  workflow.run_id = "run-1";
  workflow.caller_kind = "workflow";
  auto wf = begin_connector_invocation(db_path_, workflow);
  ASSERT_TRUE(store_provider_acknowledgement(db_path_,
                                             std::get<InvocationStarted>(*wf).invocation.id,
                                             boost::json::object{{"schemaVersion", 1}}));
  auto candidates = list_connector_reconciliation_candidates(db_path_, "run-1", 50);
  ASSERT_TRUE(candidates) << candidates.error().text();
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].id, id);

  auto done = record_connector_reconciled_terminal(
      db_path_, id, ConnectorInvocationOutcome::kSucceeded, boost::json::object{{"r", 1}});
  ASSERT_TRUE(done);
  // The row is already terminal, so neither this outcome nor its result replaces what the first
  // reconciliation stored.
  auto again = record_connector_reconciled_terminal(
      db_path_, id, ConnectorInvocationOutcome::kFailed, boost::json::object{{"r", 2}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<InvocationAlreadyTerminal>(*again));
  EXPECT_EQ(
      text("SELECT bounded_result_json FROM connector_action_invocations WHERE id = '" + id + "'"),
      R"({"r":1})");
  // An acknowledgement can be stored only while the invocation is in progress.
  EXPECT_EQ(store_provider_acknowledgement(db_path_, id, boost::json::object{}).error().text(),
            "in-progress connector invocation not found: " + id);
  // Unlike an acknowledgement, a bounded result can still be replaced on a terminal row.
  EXPECT_TRUE(store_connector_bounded_result(db_path_, id, boost::json::object{{"r", 3}}));
}

// The stored result is built ahead of the write lock from the row as it was read, or as its
// caller began it; a row that changed meanwhile must not keep a result built for its older
// self.
TEST_F(UsageStoreTest, StoredResultBuiltAheadIsBuiltAgainWhenTheRowChangedMeanwhile) {
  // kAcknowledgedBefore changes the row before the completion is called; kAcknowledged and
  // kFinishedElsewhere change it from inside the first build, between the foretelling and the
  // write lock.
  enum class Meanwhile { kNothing, kAcknowledgedBefore, kAcknowledged, kFinishedElsewhere };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    int builds;             // foretold from a read of the row
    // Differs from `builds` when the row changed before the call: a fresh read already sees the
    // acknowledgement and needs one build, while the begun row lacks it and needs a second.
    int builds_from_begun;  // foretold from the row as begun
    // Null where the stored text depends on the number of builds; the expected text is then put
    // together below.
    const char* stored;
  };
  const Case cases[] = {
      {"unchanged", Meanwhile::kNothing, 1, 1, R"(succeeded{"ack":false,"built":1})"},
      // The begun row no longer is the row: what was built from it is built again.
      {"acknowledged before", Meanwhile::kAcknowledgedBefore, 1, 2, nullptr},
      {"acknowledged", Meanwhile::kAcknowledged, 2, 2, R"(succeeded{"ack":true,"built":2})"},
      {"finished elsewhere", Meanwhile::kFinishedElsewhere, 1, 1, R"(failed{"by":"other"})"},
  };
  for (const Case& c : cases) {
    for (const bool from_begun : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_begun ? ", from the begun row" : ", from a read"));
      // Both variants begin with the same key, so the row left by the previous round would be
      // replayed instead of started. The text query below also counts on a single row.
      exec("DELETE FROM connector_action_invocations");
      auto inv = begin_connector_invocation(db_path_, begin_input(c.name));
      ASSERT_TRUE(inv) << inv.error().text();
      // Refers into `inv`, which must stay alive until the completion has used the pointer to it.
      const ConnectorActionInvocation& begun = std::get<InvocationStarted>(*inv).invocation;
      const std::string id = begun.id;
      if (c.meanwhile == Meanwhile::kAcknowledgedBefore) {
        ASSERT_TRUE(store_provider_acknowledgement(db_path_, id,
                                                   boost::json::object{{"schemaVersion", 1}}));
      }
      int builds = 0;
      auto build =
          [&](const InvocationCompleted& done) -> Result<std::optional<boost::json::value>> {
        ++builds;
        // Writing from here works because the first build runs before the write lock is taken. A
        // second build runs inside the transaction, so it must not write through another
        // connection.
        if (builds == 1 && c.meanwhile == Meanwhile::kAcknowledged) {
          EXPECT_TRUE(store_provider_acknowledgement(db_path_, id,
                                                     boost::json::object{{"schemaVersion", 1}}));
        }
        // The transaction then finds a terminal row and completes nothing, so there is no second
        // build and the other writer's result stays.
        if (builds == 1 && c.meanwhile == Meanwhile::kFinishedElsewhere) {
          EXPECT_TRUE(record_connector_reconciled_terminal(db_path_, id,
                                                           ConnectorInvocationOutcome::kFailed,
                                                           boost::json::object{{"by", "other"}}));
        }
        // Records whether the row handed to this build already had the acknowledgement, so a
        // result built from an outdated row shows up as "ack":false.
        const bool ack =
            done.invocation.bounded_result.is_object() &&
            done.invocation.bounded_result.as_object().contains("providerAcknowledgement");
        // The expected texts list "ack" before "built" although it is added second here: the
        // stored JSON has its keys in sorted order.
        return std::optional<boost::json::value>(
            boost::json::object{{"built", builds}, {"ack", ack}});
      };
      auto done = record_connector_terminal(db_path_, id, ConnectorInvocationOutcome::kSucceeded,
                                            build, from_begun ? &begun : nullptr);
      ASSERT_TRUE(done) << done.error().text();
      const int expected_builds = from_begun ? c.builds_from_begun : c.builds;
      EXPECT_EQ(builds, expected_builds);
      // For "acknowledged before" this gives "built":1 from a read and "built":2 from the begun
      // row, with "ack" true both times.
      const std::string stored = c.stored != nullptr ? std::string(c.stored)
                                                     : R"(succeeded{"ack":true,"built":)" +
                                                           std::to_string(expected_builds) + "}";
      EXPECT_EQ(text("SELECT status || bounded_result_json FROM connector_action_invocations"),
                stored);
      if (auto* completed = std::get_if<InvocationCompleted>(&*done)) {
        // The returned invocation must carry the result of the last build, the same one that was
        // stored. The substr drops the status in front of the JSON.
        EXPECT_EQ(nuvra::json::write(completed->invocation.bounded_result),
                  stored.substr(stored.find('{')));
        // Looked up by id because the completion may have been foretold before the lock: the event
        // handed back must be the one actually written.
        EXPECT_EQ(count("SELECT COUNT(*) FROM connector_usage_events WHERE id = '" +
                        completed->event.id + "'"),
                  1);
      } else {
        // Already terminal is a valid answer just for the case in which the other writer finished
        // the row first.
        EXPECT_EQ(c.meanwhile, Meanwhile::kFinishedElsewhere);
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
