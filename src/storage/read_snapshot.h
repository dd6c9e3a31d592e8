// One snapshot of the database for a read made of several statements.
#pragma once

#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

// Holds a deferred read transaction open for as long as it lives, so every statement of a read
// sees the database as of one commit. A writer that commits two rows together (a domain row and
// its ledger run, say) is then seen either before or after, never half. On a connection already
// inside a transaction the caller's own snapshot serves and nothing is opened. Nothing is
// written through it; going out of scope only lets the snapshot go.
class ReadSnapshot {
 public:
  ReadSnapshot() = default;
  ReadSnapshot(ReadSnapshot&&) noexcept = default;
  ReadSnapshot& operator=(ReadSnapshot&&) noexcept;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

  // The error is SQLite's, for the caller to say what it was reading.
  static Result<ReadSnapshot> take(Connection& connection);
  // The same, a failure's text led by `prefix` ("Failed to read …: ").
  static Result<ReadSnapshot> take(Connection& connection, std::string_view prefix);

 private:
  void release();
  Transaction tx_;
};

}  // namespace nuvra::storage
