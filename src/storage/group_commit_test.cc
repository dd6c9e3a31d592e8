// Grouped writes: a failing write leaves the rest of its group alone, a group whose own
// transaction breaks answers each write as if it had run alone with the error texts of what it
// did, writes for another database file never run on this one's connection, nobody is answered
// before the commit, and the WAL is still checkpointed.
#include "storage/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

  Connection open() { return open(path_); }
  static Connection open(const std::filesystem::path& path) {
    auto c = open_configured_database(path);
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
  std::string committed() { return committed(path_); }
  static std::string committed(const std::filesystem::path& path) {
    Connection c = open(path);
    auto s = c.prepare("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY v)");
    if (!s || !s->step()) return "<error>";
    return s->column_is_null(0) ? "" : s->column_text(0);
  }

  // A write waiting with the others: its body, the database file it is for (none: the
  // fixture's) or, instead of the body, one with a value and its commit error text chosen from
  // that value.
  struct Waiting {
    GroupCommitQueue::Body body;
    std::filesystem::path db;
    std::function<Result<std::string>(Connection&)> valued;
    std::function<std::string_view(const std::string&)> commit_error;
  };

  // Runs `writes` on threads of their own while a first write holds the queue, so that they
  // all wait and form one group; their answers by name.
  std::map<std::string, Status> run_grouped(const std::map<std::string, Waiting>& writes) {
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      Connection c = open();
      GroupCommitQueue::Body hold = [&](Connection&) -> Status {
        holding = true;
        while (queue_.queued() < writes.size()) std::this_thread::yield();
        return ok();
      };
      EXPECT_TRUE(queue_.run(c, hold, "hold", "commit hold failed"));
    });
    while (!holding) std::this_thread::yield();
    std::map<std::string, Status> answers;
    for (const auto& [name, write] : writes) answers[name] = Status();
    std::vector<std::thread> threads;
    for (const auto& [name, write] : writes) {
      threads.emplace_back([&, name = name, write = write] {
        Connection c = open(write.db.empty() ? path_ : write.db);
        if (write.valued) {
          auto done = queue_.run_for<std::string>(c, write.valued, name, write.commit_error);
          answers.at(name) = done ? ok() : fail(std::move(done).error());
          return;
        }
        // Each write's own error texts, whichever writer runs its group.
        const std::string commit_error = "commit " + name + " failed";
        answers.at(name) = queue_.run(c, write.body, name, commit_error);
      });
    }
    for (auto& t : threads) t.join();
    holder.join();
    return answers;
  }
  std::map<std::string, Status> run_grouped(
      const std::map<std::string, GroupCommitQueue::Body>& bodies) {
    std::map<std::string, Waiting> writes;
    for (const auto& [name, body] : bodies) writes[name] = Waiting{body, {}, {}, {}};
    return run_grouped(writes);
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

// A write's commit error names what the write did (a replay or a first run, say), as its body
// answered on the run whose commit failed: also when its group broke and it ran again alone.
TEST_F(GroupCommitTest, ACommitErrorFollowsWhatTheWriteDid) {
  ASSERT_TRUE(open().exec("INSERT INTO t (v) VALUES ('seen')"));
  // Looks for `key`: a replay when it is there, a first run that writes it when not; then ends
  // the transaction under the queue's feet, so that the commit fails.
  auto breaking = [&](std::string key) {
    return [key](Connection& c) -> Result<std::string> {
      auto s = c.prepare("SELECT COUNT(*) FROM t WHERE v = ?1");
      if (!s) return fail(s.error());
      if (auto b = s->bind_text(1, key); !b) return fail(std::move(b).error());
      if (!s->step()) return fail("no count");
      const bool found = s->column_int64(0) > 0;
      (void)s->reset();
      if (!found) {
        if (auto i = insert(c, key); !i) return fail(std::move(i).error());
      }
      if (auto r = c.exec("ROLLBACK"); !r) return fail(std::move(r).error());
      return std::string(found ? "replayed" : "started");
    };
  };
  const auto commit_error = [](const std::string& took) -> std::string_view {
    return took == "replayed" ? "commit replay failed" : "commit start failed";
  };
  GroupCommitQueue::Body plain = [](Connection& c) { return insert(c, "a"); };

  Connection c = open();
  auto alone = queue_.run_for<std::string>(c, breaking("seen"), "alone", commit_error);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text().rfind("commit replay failed: ", 0), 0u) << alone.error().text();

  auto answers = run_grouped({{"a", Waiting{plain, {}, {}, {}}},
                              {"replay", Waiting{{}, {}, breaking("seen"), commit_error}},
                              {"start", Waiting{{}, {}, breaking("fresh"), commit_error}}});
  EXPECT_TRUE(answers["a"]) << answers["a"].error().text();
  ASSERT_FALSE(answers["replay"]);
  EXPECT_EQ(answers["replay"].error().text().rfind("commit replay failed: ", 0), 0u)
      << answers["replay"].error().text();
  ASSERT_FALSE(answers["start"]);
  EXPECT_EQ(answers["start"].error().text().rfind("commit start failed: ", 0), 0u)
      << answers["start"].error().text();
  EXPECT_EQ(committed(), "a,seen");
}

// One queue may serve several database files: a write waiting for another file than the
// writer's must land in its own file, not run on the writer's connection.
TEST_F(GroupCommitTest, WritesForTwoDatabasesAtOnceEachLandInTheirOwnFile) {
  const std::filesystem::path other = dir_.path() / "other.db";
  ASSERT_TRUE(open(other).exec("CREATE TABLE t (v TEXT PRIMARY KEY, payload BLOB)"));
  auto inserting = [](std::string v) -> GroupCommitQueue::Body {
    return [v](Connection& c) { return insert(c, v); };
  };
  auto answers = run_grouped({{"a", Waiting{inserting("a"), path_, {}, {}}},
                              {"b", Waiting{inserting("b"), other, {}, {}}},
                              {"c", Waiting{inserting("c"), other, {}, {}}},
                              {"d", Waiting{inserting("d"), path_, {}, {}}}});
  for (const auto& [name, answer] : answers)
    EXPECT_TRUE(answer) << name << ": " << answer.error().text();
  EXPECT_EQ(committed(), "a,d");
  EXPECT_EQ(committed(other), "b,c");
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
  // Twice past the 1,000 pages at which a commit would checkpoint: the pages must reach the
  // database file, or the WAL would grow for ever. The writer checkpoints before it returns,
  // so they are there as soon as the last write is answered.
  Connection c = open();
  const std::string blob(64 * 1024, 'x');
  for (int i = 0; i < 160; ++i) {
    GroupCommitQueue::Body big = [&, i](Connection& w) -> Status {
      auto s = w.prepare("INSERT INTO t (v, payload) VALUES (?1, ?2)");
      if (!s) return fail(s.error());
      if (auto b = s->bind_text(1, "row" + std::to_string(i)); !b) return b;
      if (auto b = s->bind_blob(2, std::as_bytes(std::span(blob))); !b) return b;
      return s->run();
    };
    ASSERT_TRUE(queue_.run(c, big, "test write", "commit test write failed"));
  }
  EXPECT_GE(std::filesystem::file_size(path_), 6u * 1024 * 1024);
}

}  // namespace
}  // namespace nuvra::storage
