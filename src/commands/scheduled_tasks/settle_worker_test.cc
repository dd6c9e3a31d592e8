// The settlement worker's turns with a moved monotonic clock: one owner among workers sharing a
// data directory, the others settling their own runs at most every 30 s, ownership passing on
// when the owner goes, the exact log lines and the waits after each outcome.
#include "commands/scheduled_tasks/settle_worker.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "domain/scheduled_tasks/work_pack_settlement.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

using namespace std::chrono_literals;
using Clock = SettlementWorker::Clock;

struct Recorder {
  std::vector<std::string> lines;
  int own = 0;
  int due = 0;
};

// A worker whose ownership comes from the real lock beside this test's app.db and whose
// settlements answer `own_report` / `due_report`.
SettleWorkerOperations recorded(Recorder& r, std::function<Result<std::size_t>()> own_report,
                                std::function<Result<std::size_t>()> due_report) {
  SettleWorkerOperations ops = work_pack_settle_worker_operations();
  ops.settle_own = [&r, own_report] {
    ++r.own;
    return own_report();
  };
  ops.settle_due = [&r, due_report](std::optional<std::string>& continuation,
                                    const std::shared_ptr<storage::FileLock>& owner) {
    EXPECT_TRUE(owner && owner->held());
    ++r.due;
    continuation = "run-" + std::to_string(r.due);
    return due_report();
  };
  ops.log = [&r](log::Level level, std::string line) {
    r.lines.push_back(std::string(log::level_name(level)) + " " + line);
  };
  return ops;
}

Result<std::size_t> none() { return std::size_t{0}; }

class SettleWorkerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  Clock::time_point t0 = Clock::now();
};

TEST_F(SettleWorkerTest, OneOwnerTheOthersSettleTheirOwnRunsAtMostEvery30Seconds) {
  Recorder a, b;
  auto first = std::make_unique<SettlementWorker>(recorded(a, none, none));
  SettlementWorker second(recorded(b, none, none));

  EXPECT_EQ(first->step(t0), 30s);
  EXPECT_TRUE(first->owner());
  EXPECT_EQ(a.due, 1);
  EXPECT_EQ(a.own, 0);
  EXPECT_EQ(first->step(t0 + 30s), 30s);
  EXPECT_EQ(first->continuation(), "run-2");
  EXPECT_EQ(a.lines, std::vector<std::string>{"info [WorkPack] acquired background settlement ownership"});

  // The other one: its own runs now, then only short waits until 30 s have passed.
  const struct {
    std::chrono::seconds at;
    int own_settlements;
  } turns[] = {{0s, 1}, {3s, 1}, {29s, 1}, {30s, 2}, {33s, 2}, {61s, 3}};
  for (const auto& turn : turns) {
    EXPECT_EQ(second.step(t0 + turn.at), 3s) << turn.at.count();
    EXPECT_EQ(b.own, turn.own_settlements) << turn.at.count();
  }
  EXPECT_FALSE(second.owner());
  EXPECT_EQ(b.due, 0);
  EXPECT_TRUE(b.lines.empty());

  // The owner goes; the next attempt takes over and settles the due runs from the start.
  first.reset();
  EXPECT_EQ(second.step(t0 + 64s), 30s);
  EXPECT_TRUE(second.owner());
  EXPECT_EQ(b.due, 1);
  EXPECT_EQ(b.own, 3);
  EXPECT_EQ(b.lines, std::vector<std::string>{"info [WorkPack] acquired background settlement ownership"});
}

TEST_F(SettleWorkerTest, ReportsAndFailuresLogTheirLinesAndWaits) {
  const auto fails = []() -> Result<std::size_t> { return fail("work_pack_settlement_unavailable"); };
  const auto throws = []() -> Result<std::size_t> { throw std::runtime_error("pool gone"); };
  const auto four = []() -> Result<std::size_t> { return std::size_t{4}; };
  const struct {
    std::function<Result<std::size_t>()> report;
    const char* owner_line;  // empty: nothing logged
    const char* own_line;
  } cases[] = {
      {none, "", ""},
      {four, "warn [WorkPack] background settlement: 4 runs need another check",
       "warn [WorkPack] settling this process's runs: 4 need another check"},
      {fails, "warn [WorkPack] background settlement unavailable; retrying next tick",
       "warn [WorkPack] settling this process's runs unavailable; retrying"},
      {throws, "warn [WorkPack] background settlement worker interrupted; retrying next tick",
       "warn [WorkPack] settling this process's runs unavailable; retrying"},
  };
  for (const auto& c : cases) {
    Recorder a, b;
    SettlementWorker owner(recorded(a, none, c.report));
    SettlementWorker other(recorded(b, c.report, none));
    EXPECT_EQ(owner.step(t0), 30s);
    EXPECT_EQ(other.step(t0), 3s);
    std::vector<std::string> owner_lines{"info [WorkPack] acquired background settlement ownership"};
    if (*c.owner_line) owner_lines.emplace_back(c.owner_line);
    EXPECT_EQ(a.lines, owner_lines);
    EXPECT_EQ(b.lines, *c.own_line ? std::vector<std::string>{c.own_line}
                                   : std::vector<std::string>{});
  }
  // An interrupted settlement starts the next one from the lowest id again.
  Recorder r;
  SettlementWorker owner(recorded(r, none, throws));
  owner.step(t0);
  EXPECT_EQ(owner.continuation(), std::nullopt);
}

TEST_F(SettleWorkerTest, AnOwnershipFailureWaitsTheIntervalAndSettlesNothing) {
  const struct {
    std::function<Result<std::optional<storage::FileLock>>()> acquire;
    const char* line;
  } cases[] = {
      {[]() -> Result<std::optional<storage::FileLock>> { return fail("Permission denied"); },
       "warn [WorkPack] cannot acquire background settlement ownership: Permission denied"},
      {[]() -> Result<std::optional<storage::FileLock>> { throw std::runtime_error("cancelled"); },
       "warn [WorkPack] background settlement ownership check interrupted: cancelled"},
  };
  for (const auto& c : cases) {
    Recorder r;
    SettleWorkerOperations ops = recorded(r, none, none);
    ops.acquire_ownership = c.acquire;
    SettlementWorker worker(std::move(ops));
    EXPECT_EQ(worker.step(t0), 30s);
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(r.own + r.due, 0);
  }
}

// The real settlements: refused by the read-only guard, nothing to do on an empty store.
TEST_F(SettleWorkerTest, TheRealSettlementsPassTheReadOnlyGuard) {
  SettleWorkerOperations ops = work_pack_settle_worker_operations();
  std::optional<std::string> continuation;
  auto own = ops.settle_own();
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, 0u);
  auto due = ops.settle_due(continuation, nullptr);
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_EQ(*due, 0u);
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  const std::string refusal =
      std::string(storage::kReadOnlyRefusal) + "opc.work_pack.instance.settle_due_runs";
  EXPECT_EQ(ops.settle_own().error().text(), refusal);
  EXPECT_EQ(ops.settle_due(continuation, nullptr).error().text(), refusal);
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
