// A snapshot holds one view of the database across statements, and leaves a caller's own
// transaction as it found it.
#include "storage/read_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

class ReadSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = open();
    writer_ = open();
    ASSERT_TRUE(
        writer_.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); "
                     "INSERT INTO t VALUES ('before')"));
  }
  Connection open() {
    auto opened = Connection::open(dir_.path() / "t.db");
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::move(*opened) : Connection();
  }
  std::string value(Connection& c) {
    auto s = c.prepare("SELECT v FROM t");
    EXPECT_TRUE(s);
    EXPECT_EQ(*s->step(), StepResult::kRow);
    return s->column_text(0);
  }

  testing::TempDir dir_;
  Connection reader_;
  Connection writer_;
};

TEST_F(ReadSnapshotTest, ReadsKeepOneViewWhileAWriterCommits) {
  {
    auto snapshot = ReadSnapshot::take(reader_);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(value(reader_), "before");
    ASSERT_TRUE(writer_.exec("UPDATE t SET v = 'after'"));
    EXPECT_EQ(value(reader_), "before");
  }
  // Let go, the next read sees the commit, and the connection is back in autocommit.
  EXPECT_FALSE(reader_.in_transaction());
  EXPECT_EQ(value(reader_), "after");
}

TEST_F(ReadSnapshotTest, InsideACallersTransactionNothingIsOpenedOrEnded) {
  auto tx = Transaction::immediate(reader_);
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(reader_.exec("UPDATE t SET v = 'mine'"));
  {
    auto snapshot = ReadSnapshot::take(reader_);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(value(reader_), "mine");
  }
  // The caller's write is still its own to commit or drop.
  EXPECT_TRUE(reader_.in_transaction());
  ASSERT_TRUE(tx->rollback());
  EXPECT_EQ(value(reader_), "before");
}

}  // namespace
}  // namespace nuvra::storage
