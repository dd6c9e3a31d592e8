// One snapshot of the database for a read made of several statements.
#include "storage/read_snapshot.h"

#include <string_view>
#include <utility>

namespace nuvra::storage {

Result<ReadSnapshot> ReadSnapshot::take(Connection& connection) {
  ReadSnapshot snapshot;
  if (connection.in_transaction()) return snapshot;
  NUVRA_TRY_ASSIGN(snapshot.tx_, Transaction::begin(connection, TransactionMode::kDeferred));
  return snapshot;
}

Result<ReadSnapshot> ReadSnapshot::take(Connection& connection, std::string_view prefix) {
  auto snapshot = take(connection);
  if (!snapshot) return fail(snapshot.error().with_prefix(prefix));
  return snapshot;
}

ReadSnapshot& ReadSnapshot::operator=(ReadSnapshot&& other) noexcept {
  if (this != &other) {
    release();
    tx_ = std::move(other.tx_);
  }
  return *this;
}

ReadSnapshot::~ReadSnapshot() { release(); }

// Ended by COMMIT rather than ROLLBACK: nothing was written, and a COMMIT leaves a statement
// that is still stepping through rows on the connection untouched.
void ReadSnapshot::release() {
  if (tx_.active()) (void)tx_.commit();
}

}  // namespace nuvra::storage
