// Short write transactions of many threads of one process, committed in groups: one writer at
// a time runs every write waiting by then for its own database file in one immediate
// transaction, each in a savepoint of its own. A burst of writers then pays for one lock
// hand-over and one commit per group instead of one per write, and the waiters of a group wake
// together. Writes for other files wait for the next writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

class GroupCommitQueue {
 public:
  GroupCommitQueue() = default;
  GroupCommitQueue(const GroupCommitQueue&) = delete;
  GroupCommitQueue& operator=(const GroupCommitQueue&) = delete;
  // A write's statements, run on the connection it is given (the one of the thread running
  // the group, not necessarily the caller's) and nowhere else. It may run more than once (see
  // run), so whatever it returns it sets afresh on each run.
  using Body = std::function<Status(Connection&)>;
  // The text a failed commit of a write starts with, asked after its body ran, so that it can
  // follow what the body did.
  using CommitError = std::function<std::string_view()>;

  // Returns once `body`'s writes are committed, or with its failure: never before. The body runs
  // on a connection to the same database file as `connection`. A body that
  // fails is rolled back to its own savepoint and leaves the other writes of its group alone.
  // When the group's own BEGIN, savepoints or COMMIT fail, every write of the group runs again
  // in a transaction of its own, so each gets the answer it would have had alone. Errors of
  // the queue itself: "start <label> transaction failed: <error>", "<commit_error>: <error>".
  // The WAL checkpoint a commit would start is run by the writer of the group only once it has
  // answered the others and handed its place on, so none of them waits for it (a checkpoint is
  // no durability point: the commit is). A body must not use the queue again.
  Status run(Connection& connection, const Body& body, std::string_view label,
             const CommitError& commit_error);
  Status run(Connection& connection, const Body& body, std::string_view label,
             std::string_view commit_error) {
    return run(connection, body, label, CommitError([commit_error] { return commit_error; }));
  }

  // Writes waiting for a writer to take them up now.
  std::size_t queued();

  // run for a body with a value: its value once committed; `commit_error` is asked with the
  // value the body gave.
  template <typename T, typename F>
  Result<T> run_for(Connection& connection, F&& body, std::string_view label,
                    const std::function<std::string_view(const T&)>& commit_error) {
    std::optional<Result<T>> out;
    Status s = run(
        connection,
        [&](Connection& c) -> Status {
          out.emplace(body(c));
          if (!*out) return fail(out->error());
          return ok();
        },
        label, CommitError([&]() -> std::string_view {
          // Only a body that succeeded is committed.
          return out && *out ? commit_error(**out) : std::string_view("commit failed");
        }));
    if (!s) return fail(std::move(s).error());
    return std::move(*out);
  }
  template <typename T, typename F>
  Result<T> run_for(Connection& connection, F&& body, std::string_view label,
                    std::string_view commit_error) {
    return run_for<T>(connection, std::forward<F>(body), label,
                      std::function<std::string_view(const T&)>(
                          [commit_error](const T&) { return commit_error; }));
  }

 public:
  // A write's own error texts (see run).
  struct Labels {
    std::string_view start;
    const CommitError* commit = nullptr;
  };

 private:
  struct Request {
    Connection* connection = nullptr;
    const Body* body = nullptr;
    Labels labels;
    Status result;
    bool done = false;
  };

  int write_group(Connection& connection, const std::vector<Request*>& group);

  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Request*> waiting_;
  bool writing_ = false;
};

}  // namespace nuvra::storage
