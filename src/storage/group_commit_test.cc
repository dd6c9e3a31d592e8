// Grouped writes: a failing write leaves the rest of its group alone, a group whose own
// transaction breaks answers each write as if it had run alone, nobody is answered before the
// commit, and the WAL is still checkpointed.
#include "storage/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "storage/app_database.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "g.db";
    auto c = open_configured_database(path_);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->exec("CREATE TABLE t (v TEXT PRIMARY KEY, payload BLOB)"));
  }

  Connection open() {
    auto c = open_configured_database(path_);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : Connection();
  }

  static Status insert(Connection& c, const std::string& v) {
    auto s = c.prepare("INSERT INTO t (v) VALUES (?1)");
    if (!s) return fail(s.error());
    if (auto b = s->bind_text(1, v); !b) return b;
    return s->run();
  }

  // The rows' values as another connection sees them, joined by ",".
  std::string committed() {
    Connection c = open();
    auto s = c.prepare("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY v)");
    if (!s || !s->step()) return "<error>";
    return s->column_is_null(0) ? "" : s->column_text(0);
  }

  // Runs `bodies` on threads of their own while a first write holds the queue, so that they
  // all wait and form one group; their answers by name.
  std::map<std::string, Status> run_grouped(
      const std::map<std::string, GroupCommitQueue::Body>& bodies) {
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      Connection c = open();
      GroupCommitQueue::Body hold = [&](Connection&) -> Status {
        holding = true;
        while (queue_.queued() < bodies.size()) std::this_thread::yield();
        return ok();
      };
      EXPECT_TRUE(queue_.run(c, hold, "hold", "commit hold failed"));
    });
    while (!holding) std::this_thread::yield();
    std::map<std::string, Status> answers;
    for (const auto& [name, body] : bodies) answers[name] = Status();
    std::vector<std::thread> threads;
    for (const auto& [name, body] : bodies) {
      threads.emplace_back([&, name = name, body = body] {
        Connection c = open();
        // Each write's own error texts, whichever writer runs its group.
        const std::string commit_error = "commit " + name + " failed";
        answers.at(name) = queue_.run(c, body, name, commit_error);
      });
    }
    for (auto& t : threads) t.join();
    holder.join();
    return answers;
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
  GroupCommitQueue queue_;
};

TEST_F(GroupCommitTest, AFailingWriteLeavesTheRestOfItsGroupAlone) {
  std::mutex seen_mutex;
  std::map<std::string, sqlite3*> ran_on;
  auto writes = [&](std::string v, bool refuse) -> GroupCommitQueue::Body {
    return [&, v, refuse](Connection& c) -> Status {
      {
        std::lock_guard lock(seen_mutex);
        ran_on[v] = c.handle();
      }
      if (auto s = insert(c, v); !s) return s;
      if (refuse) return fail("refused {}", v);
      return ok();
    };
  };
  auto answers = run_grouped({{"b", writes("b", false)},
                              {"c", writes("c", true)},
                              {"d", writes("d", false)},
                              {"e", writes("b", false)}});  // b again: the unique key says no
  // b and e write the same key: whichever ran first wins, and the other's refusal does not
  // undo it.
  ASSERT_NE(static_cast<bool>(answers["b"]), static_cast<bool>(answers["e"]));
  const Status& loser = answers["b"] ? answers["e"] : answers["b"];
  EXPECT_NE(loser.error().text().find("UNIQUE"), std::string::npos) << loser.error().text();
  EXPECT_TRUE(answers["d"]) << answers["d"].error().text();
  ASSERT_FALSE(answers["c"]);
  EXPECT_EQ(answers["c"].error().text(), "refused c");
  EXPECT_EQ(committed(), "b,d");
  // They did form one group: one writer ran them all.
  EXPECT_EQ(ran_on["c"], ran_on["d"]);
}

TEST_F(GroupCommitTest, AGroupWhoseTransactionBreaksAnswersEachWriteAsAlone) {
  std::atomic<int> plain_runs{0};
  std::atomic<int> broken_runs{0};
  auto plain = [&](std::string v) -> GroupCommitQueue::Body {
    return [&, v](Connection& c) -> Status {
      ++plain_runs;
      return insert(c, v);
    };
  };
  // Ends the transaction under the group's feet, as SQLite does itself after SQLITE_FULL.
  GroupCommitQueue::Body breaking = [&](Connection& c) -> Status {
    ++broken_runs;
    if (auto s = insert(c, "x"); !s) return s;
    return c.exec("ROLLBACK");
  };
  auto answers = run_grouped({{"a", plain("a")}, {"broken", breaking}, {"z", plain("z")}});
  EXPECT_TRUE(answers["a"]) << answers["a"].error().text();
  EXPECT_TRUE(answers["z"]) << answers["z"].error().text();
  // Alone, its ROLLBACK leaves nothing to commit.
  ASSERT_FALSE(answers["broken"]);
  EXPECT_EQ(answers["broken"].error().text().rfind("commit broken failed: ", 0), 0u)
      << answers["broken"].error().text();
  // The group stopped at the broken write and was rolled back whole; each write then ran alone,
  // so nothing was written twice (the key would have refused it) and x is gone.
  EXPECT_EQ(broken_runs.load(), 2);
  EXPECT_GE(plain_runs.load(), 2);
  EXPECT_LE(plain_runs.load(), 4);
  EXPECT_EQ(committed(), "a,z");
}

TEST_F(GroupCommitTest, AWriteIsAnsweredOnlyOnceCommittedAndValuesComeBack) {
  std::string seen_while_running = "<not run>";
  Connection c = open();
  auto value = queue_.run_for<int>(
      c,
      [&](Connection& w) -> Result<int> {
        if (auto s = insert(w, "v"); !s) return fail(s.error());
        seen_while_running = committed();
        return 42;
      },
      "test write", "commit test write failed");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(seen_while_running, "");
  EXPECT_EQ(committed(), "v");
}

TEST_F(GroupCommitTest, AThrowingWriteFailsAloneAndTheQueueGoesOn) {
  Connection c = open();
  GroupCommitQueue::Body throwing = [](Connection& w) -> Status {
    (void)insert(w, "t");
    throw std::runtime_error("boom");
  };
  Status thrown = queue_.run(c, throwing, "test write", "commit test write failed");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "write failed: boom");
  GroupCommitQueue::Body after = [](Connection& w) { return insert(w, "u"); };
  EXPECT_TRUE(queue_.run(c, after, "test write", "commit test write failed"));
  EXPECT_EQ(committed(), "u");
}

TEST_F(GroupCommitTest, TheWalIsStillCheckpointedAfterItsCommits) {
  // Well past the 1,000 pages at which a commit would checkpoint: the pages must reach the
  // database file, or the WAL would grow for ever.
  Connection c = open();
  const std::string blob(64 * 1024, 'x');
  for (int i = 0; i < 80; ++i) {
    GroupCommitQueue::Body big = [&, i](Connection& w) -> Status {
      auto s = w.prepare("INSERT INTO t (v, payload) VALUES (?1, ?2)");
      if (!s) return fail(s.error());
      if (auto b = s->bind_text(1, "row" + std::to_string(i)); !b) return b;
      if (auto b = s->bind_blob(2, std::as_bytes(std::span(blob))); !b) return b;
      return s->run();
    };
    ASSERT_TRUE(queue_.run(c, big, "test write", "commit test write failed"));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(path_) < 4u * 1024 * 1024 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::filesystem::file_size(path_), 4u * 1024 * 1024);
}

}  // namespace
}  // namespace nuvra::storage
