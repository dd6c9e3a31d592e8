// The migration registry and runner.
#include "storage/migrations.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "storage/sqlite.h"

namespace nuvra::storage {

namespace {

// Keeps a process-wide list of schema steps sorted by position and applies those a database has
// not yet recorded in schema_migrations. Registration checks each step and keeps the first
// failure, which then blocks every application through the registry until it is reset. Applying
// copies the list under the mutex and runs it after release, each step in its own transaction
// together with the row that records it. After a failure the earlier steps therefore stay applied,
// and the next run continues from the failed one. The table must exist before the recorded ids are
// read.
constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version TEXT PRIMARY KEY NOT NULL, "
    "applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))";

// The mutex guards the other members. The generation rises with each inserted step and each reset,
// so a changed number means the list may differ from a copy taken earlier.
struct Registry {
  std::mutex mutex;
  std::vector<Migration> steps;  // sorted by position
  std::optional<Error> error;
  std::uint64_t generation = 1;
};

// Never destroyed: stores may register from static objects in any order, and opens may run
// while other statics are torn down.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// Tells a harmless repeated registration from a conflicting one. A field added to Migration must
// be compared here too, or steps differing only in it would pass as the same.
bool same_step(const Migration& a, const Migration& b) {
  return a.position == b.position && a.id == b.id && a.sql == b.sql && a.run == b.run &&
         a.foreign_keys_off == b.foreign_keys_off;
}

Status check_step(const Migration& m) {
  if (m.id.empty()) return fail("app.db migration at position {} has no id", m.position);
  // The two sides are equal when both an SQL batch and a function are given (false and false) or
  // neither is (true and true).
  if ((m.run == nullptr) == m.sql.empty()) {
    return fail("app.db migration {} needs exactly one of an SQL batch and a function", m.id);
  }
  return ok();
}

// The caller must hold the registry's mutex. Steps are inserted one by one, so those ahead of a
// refused one stay registered.
Status register_locked(Registry& r, std::span<const Migration> migrations) {
  for (const Migration& m : migrations) {
    NUVRA_TRY(check_step(m));
    auto same_id = std::find_if(r.steps.begin(), r.steps.end(),
                                [&](const Migration& s) { return s.id == m.id; });
    if (same_id != r.steps.end()) {
      if (same_step(*same_id, m)) continue;
      return fail("app.db migration {} is registered twice with different steps", m.id);
    }
    // Finds the first step not below the new position. With 10 and 30 present, 20 goes in before
    // 30, while another 30 lands on its equal and is refused.
    auto at = std::lower_bound(
        r.steps.begin(), r.steps.end(), m.position,
        [](const Migration& s, std::uint32_t position) { return s.position < position; });
    if (at != r.steps.end() && at->position == m.position) {
      return fail("app.db migrations {} and {} share position {}", at->id, m.id, m.position);
    }
    r.steps.insert(at, m);
    ++r.generation;
  }
  return ok();
}

Result<bool> recorded(Connection& connection, std::string_view id) {
  Statement check;
  NUVRA_TRY_ASSIGN(check, connection.prepare("SELECT 1 FROM schema_migrations WHERE version = ?1"));
  NUVRA_TRY(check.bind_text(1, id));
  StepResult r = StepResult::kDone;
  NUVRA_TRY_ASSIGN(r, check.step());
  return r == StepResult::kRow;
}

// Foreign keys off from begin() for the life of the object; then as they were before.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& connection) : connection_(connection) {}
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;
  ~ForeignKeysOff() {
    if (was_on_) (void)connection_.exec("PRAGMA foreign_keys = ON;");
  }
  // Must run before the transaction starts, because SQLite ignores a change of foreign_keys inside
  // one.
  Status begin() {
    Statement state;
    NUVRA_TRY_ASSIGN(state, connection_.prepare("PRAGMA foreign_keys"));
    StepResult r = StepResult::kDone;
    NUVRA_TRY_ASSIGN(r, state.step());
    const bool on = r == StepResult::kRow && state.column_int64(0) != 0;
    NUVRA_TRY(state.reset());
    if (!on) return ok();
    NUVRA_TRY(connection_.exec("PRAGMA foreign_keys = OFF;"));
    // Set only after the switch succeeded, so the destructor turns on only what this object turned
    // off.
    was_on_ = true;
    return ok();
  }

 private:
  Connection& connection_;
  bool was_on_ = false;
};

Status apply_in_transaction(Connection& connection, const Migration& m) {
  Transaction tx;
  // An immediate transaction takes the write lock at its start, before the check below and not at
  // the first change.
  NUVRA_TRY_ASSIGN(tx, Transaction::immediate(connection));
  // Another process may have applied it since the list was read; the write lock makes this
  // check final.
  bool done = false;
  NUVRA_TRY_ASSIGN(done, recorded(connection, m.id));
  if (done) return tx.commit();

  // The function runs inside this transaction, so it must not begin one of its own. Its error is
  // passed on as it is, while a failed SQL batch gets the migration id added.
  if (m.run != nullptr) {
    NUVRA_TRY(m.run(connection));
  } else if (Status s = connection.exec(m.sql); !s) {
    return fail("app.db migration {} failed: {}", m.id, s.error().text());
  }

  // The record shares the transaction with the step, so neither can be committed without the
  // other. applied_at is filled by the column's default.
  Statement insert;
  NUVRA_TRY_ASSIGN(insert,
                   connection.prepare("INSERT INTO schema_migrations (version) VALUES (?1)"));
  NUVRA_TRY(insert.bind_text(1, m.id));
  if (Status s = insert.run(); !s) {
    return fail("app.db migration {} failed: {}", m.id, s.error().text());
  }
  if (Status s = tx.commit(); !s) {
    return fail("app.db migration {} failed: {}", m.id, s.error().text());
  }
  return ok();
}

Status apply_one(Connection& connection, const Migration& m) {
  if (!m.foreign_keys_off) return apply_in_transaction(connection, m);
  // Declared out here so that it outlives the transaction in apply_in_transaction; the setting is
  // restored only after that has ended.
  ForeignKeysOff off(connection);
  if (Status s = off.begin(); !s) {
    return fail("app.db migration {} failed: {}", m.id, s.error().text());
  }
  return apply_in_transaction(connection, m);
}

}  // namespace

Status register_app_migrations(std::span<const Migration> migrations) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Status status = register_locked(r, migrations);
  // Later failures do not replace the first one, though each is still returned to its own caller.
  if (!status && !r.error) r.error = status.error();
  return status;
}

AppMigrationRegistrar::AppMigrationRegistrar(std::span<const Migration> migrations) {
  // A failure is kept in the registry and returned by every apply.
  (void)register_app_migrations(migrations);
}

std::vector<Migration> app_migrations() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.steps;
}

std::uint64_t app_migrations_generation() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.generation;
}

// Steps run in the order given; nothing is sorted here, so the caller must pass them by position.
Status apply_migrations(Connection& connection, std::span<const Migration> ordered) {
  NUVRA_TRY(connection.exec(kCreateSchemaMigrations));
  std::vector<std::string> applied;
  NUVRA_TRY_ASSIGN(applied, applied_migration_ids(connection));
  // The set holds views into applied, which must stay unchanged while the loop runs. It is only a
  // first filter, as each remaining step is checked again under the write lock.
  std::unordered_set<std::string_view> known(applied.begin(), applied.end());
  for (const Migration& m : ordered) {
    if (known.contains(m.id)) continue;
    NUVRA_TRY(apply_one(connection, m));
  }
  return ok();
}

Status apply_app_db_migrations(Connection& connection) {
  std::vector<Migration> steps;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.error) return fail(*r.error);
    // Copying lets the mutex go before any SQL runs, so a slow migration does not hold up
    // registration.
    steps = r.steps;
  }
  return apply_migrations(connection, steps);
}

Result<std::vector<std::string>> applied_migration_ids(Connection& connection) {
  Statement select;
  // Rowid order lists the ids as they were inserted, which is the order of application and not
  // that of their names.
  NUVRA_TRY_ASSIGN(select,
                   connection.prepare("SELECT version FROM schema_migrations ORDER BY rowid"));
  std::vector<std::string> ids;
  for (;;) {
    StepResult r = StepResult::kDone;
    NUVRA_TRY_ASSIGN(r, select.step());
    if (r == StepResult::kDone) break;
    ids.push_back(select.column_text(0));
  }
  return ids;
}

void reset_app_migrations_for_testing() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.steps.clear();
  r.error.reset();
  // Raised and not set back to 1, so a number seen before the reset does not come up again for a
  // different list.
  ++r.generation;
}

}  // namespace nuvra::storage
