// Short write transactions of many threads of one process on one database, committed in
// groups: one writer at a time runs every write waiting by then in one immediate transaction,
// each in a savepoint of its own. A burst of writers then pays for one lock hand-over and one
// commit per group instead of one per write, and the waiters of a group wake together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

class GroupCommitQueue {
 public:
  GroupCommitQueue() = default;
  GroupCommitQueue(const GroupCommitQueue&) = delete;
  GroupCommitQueue& operator=(const GroupCommitQueue&) = delete;
  // Waits for a checkpoint under way.
  ~GroupCommitQueue();
  // A write's statements, run on the connection it is given (the one of the thread running
  // the group, not necessarily the caller's) and nowhere else. It may run more than once (see
  // run), so whatever it returns it sets afresh on each run.
  using Body = std::function<Status(Connection&)>;

  // Returns once `body`'s writes are committed, or with its failure: never before. A body that
  // fails is rolled back to its own savepoint and leaves the other writes of its group alone.
  // When the group's own BEGIN, savepoints or COMMIT fail, every write of the group runs again
  // in a transaction of its own, so each gets the answer it would have had alone. Errors of
  // the queue itself: "start <label> transaction failed: <error>", "<commit_error>: <error>".
  // The WAL checkpoint a commit would start runs on the queue's own thread instead, so no
  // writer waits for it (a checkpoint is no durability point: the commit is). A body must not
  // use the queue again.
  Status run(Connection& connection, const Body& body, std::string_view label,
             std::string_view commit_error);

  // Writes waiting for a writer to take them up now.
  std::size_t queued();

  // run for a body with a value: its value once committed.
  template <typename T, typename F>
  Result<T> run_for(Connection& connection, F&& body, std::string_view label,
                    std::string_view commit_error) {
    std::optional<Result<T>> out;
    Status s = run(
        connection,
        [&](Connection& c) -> Status {
          out.emplace(body(c));
          if (!*out) return fail(out->error());
          return ok();
        },
        label, commit_error);
    if (!s) return fail(std::move(s).error());
    return std::move(*out);
  }

 public:
  // A write's own error texts (see run).
  struct Labels {
    std::string_view start;
    std::string_view commit;
  };

 private:
  struct Request {
    const Body* body = nullptr;
    Labels labels;
    Status result;
    bool done = false;
  };

  int write_group(Connection& connection, const std::vector<Request*>& group);

  void checkpoint_later(const std::filesystem::path& db);
  void checkpoint_loop();

  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Request*> waiting_;
  bool writing_ = false;

  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  std::vector<std::filesystem::path> checkpoint_due_;
  bool stopping_ = false;
  std::unique_ptr<std::thread> checkpointer_;
  pid_t checkpointer_pid_ = 0;  // a child after fork() has no such thread yet
};

}  // namespace nuvra::storage
