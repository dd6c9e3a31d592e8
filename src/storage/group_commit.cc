// Grouped write transactions within one process.
#include "storage/group_commit.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "storage/app_database.h"

namespace nuvra::storage {
namespace {

using Labels = GroupCommitQueue::Labels;

Status run_body(const GroupCommitQueue::Body& body, Connection& c) {
  // A throwing body must not leave the queue without a writer.
  try {
    return body(c);
  } catch (const std::exception& e) {
    return fail("write failed: {}", e.what());
  } catch (...) {
    return fail("write failed");
  }
}

// Through the connection's statement cache: exec would parse the text again on every call.
Status run_cached(Connection& c, std::string_view sql) {
  NUVRA_TRY_LET(Statement s, c.prepare(sql));
  return s.run();
}

// COMMIT with the WAL checkpoint it would run left for later: the pages the WAL holds after it,
// or nothing when the commit failed.
Result<int> commit_keeping_checkpoint(Connection& c, Transaction& tx) {
  int wal_pages = 0;
  sqlite3_wal_hook(
      c.handle(),
      [](void* pages, sqlite3*, const char*, int n) {
        *static_cast<int*>(pages) = n;
        return SQLITE_OK;
      },
      &wal_pages);
  Status committed = tx.commit();
  sqlite3_wal_autocheckpoint(c.handle(), kWalAutocheckpointPages);
  if (!committed) return fail(std::move(committed).error());
  return wal_pages;
}

// One write in its own transaction; the WAL's pages after it.
int run_alone(Connection& c, const GroupCommitQueue::Body& body, Status& result, Labels labels) {
  auto tx = Transaction::immediate(c);
  if (!tx) {
    result = fail("start {} transaction failed: {}", labels.start, tx.error().text());
    return 0;
  }
  result = run_body(body, c);
  if (!result) return 0;  // rolled back by tx
  auto pages = commit_keeping_checkpoint(c, *tx);
  if (!pages) {
    // Asked now, after the body ran: the text follows what it did.
    result = fail("{}: {}", (*labels.commit)(), pages.error().text());
    return 0;
  }
  return *pages;
}

// Every write of the group in one transaction; nothing when the group's own statements failed
// (its transaction is rolled back then, whatever the bodies answered).
std::optional<int> run_together(Connection& c,
                                const std::vector<const GroupCommitQueue::Body*>& bodies,
                                std::vector<Status>& results) {
  auto tx = Transaction::immediate(c);
  if (!tx) return std::nullopt;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (!run_cached(c, "SAVEPOINT group_write")) return std::nullopt;
    results[i] = run_body(*bodies[i], c);
    if (!results[i]) {
      // A failed statement may have ended the whole transaction (SQLITE_FULL, I/O errors):
      // then the savepoint is gone and the group runs again write by write.
      if (!run_cached(c, "ROLLBACK TO group_write")) return std::nullopt;
    }
    if (!run_cached(c, "RELEASE group_write")) return std::nullopt;
  }
  auto pages = commit_keeping_checkpoint(c, *tx);
  if (!pages) return std::nullopt;
  return *pages;
}

}  // namespace

// Every write of the group, together or, when the group's own statements failed, one by one;
// the WAL's pages after the last commit.
int GroupCommitQueue::write_group(Connection& connection, const std::vector<Request*>& group) {
  if (group.size() == 1) {
    Request& r = *group[0];
    return run_alone(connection, *r.body, r.result, r.labels);
  }
  std::vector<const Body*> bodies;
  bodies.reserve(group.size());
  for (Request* r : group) bodies.push_back(r->body);
  std::vector<Status> results(group.size());
  if (auto pages = run_together(connection, bodies, results)) {
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->result = std::move(results[i]);
    return *pages;
  }
  int wal_pages = 0;
  for (Request* r : group) {
    wal_pages = std::max(wal_pages, run_alone(connection, *r->body, r->result, r->labels));
  }
  return wal_pages;
}

Status GroupCommitQueue::run(Connection& connection, const Body& body, std::string_view label,
                             const CommitError& commit_error) {
  Request mine;
  mine.connection = &connection;
  mine.body = &body;
  mine.labels = {label, &commit_error};
  std::vector<Request*> group;
  {
    std::unique_lock lock(mutex_);
    waiting_.push_back(&mine);
    answered_.wait(lock, [&] { return mine.done || !writing_; });
    if (mine.done) return std::move(mine.result);
    writing_ = true;
    // Only writes for this writer's database file run on its connection; the others wait for
    // the next writer.
    const auto same_file = [&](const Request* r) {
      return r->connection->path() == connection.path();
    };
    std::copy_if(waiting_.begin(), waiting_.end(), std::back_inserter(group), same_file);
    std::erase_if(waiting_, same_file);
  }

  const int wal_pages = write_group(connection, group);
  Status answer;
  {
    std::lock_guard lock(mutex_);
    answer = std::move(mine.result);
    for (Request* r : group) r->done = true;  // a waiter may return (and its request go) now
    writing_ = false;
  }
  answered_.notify_all();
  if (wal_pages >= kWalAutocheckpointPages) {
    // What the commit's own checkpoint would have done, now that nobody waits for this writer
    // but its caller; one that fails or cannot finish is asked for again by a later commit, as
    // SQLite's own would be.
    (void)sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                    nullptr, nullptr);
  }
  return answer;
}

std::size_t GroupCommitQueue::queued() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace nuvra::storage
