// The numbered app.db migrations: the one process-wide ordered list that every store adds its
// steps to, and the runner that applies the steps `schema_migrations` does not yet record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::storage {

class Connection;

// A programmatic step. It runs inside the step's transaction, so it must not begin or end one.
using MigrationFn = Status (*)(Connection&);

// One step: its id (the version text recorded in `schema_migrations`) and either one SQL batch
// or a function. The texts must have static storage duration; the registry keeps views.
//
// `position` fixes the step's place in the one ordered list, whoever registers it and whenever:
// by convention the id's number times ten, plus a small offset where several ids share a
// number or an id has none ("media_job_recovery_ownership_v1" sits after 0095 as 951).
//
// `foreign_keys_off` runs the step with the connection's foreign key enforcement off, set back
// as it was afterwards whatever the outcome (SQLite ignores the switch inside a transaction, so
// the runner turns it off before the step's own): a step that rebuilds a table to give it its
// keys copies rows whose references point nowhere as they are instead of losing them or
// failing, and dropping a table other tables refer to does not first delete its rows and fire
// the children's ON DELETE actions.
struct Migration {
  std::uint32_t position = 0;
  std::string_view id;
  std::string_view sql;
  MigrationFn run = nullptr;
  bool foreign_keys_off = false;
};

// Adds a store's steps to the process-wide list. The list is kept sorted by position, so the
// order of registration (static initialisers, start-up calls) never changes the applied order.
// Registering a step again with the same id and position is a no-op; a different step under a
// used id or position is refused, and the refusal is also returned by every later
// apply_app_db_migrations, so a clash can never be applied half.
Status register_app_migrations(std::span<const Migration> migrations);

// For stores that register from a static object:
//   const AppMigrationRegistrar kRegistrar{kMyStoreMigrations};
// The object file must be linked in (something in it referenced), as with any static library.
struct AppMigrationRegistrar {
  explicit AppMigrationRegistrar(std::span<const Migration> migrations);
};

// The registered steps in list order.
std::vector<Migration> app_migrations();
// Grows with every change of the list; a path opened under an older generation is migrated
// again on its next open, so steps registered late still apply.
std::uint64_t app_migrations_generation();

// Applies, in the order given, each step whose id `schema_migrations` does not record, each in
// its own BEGIN IMMEDIATE transaction together with its `schema_migrations` row. A failing step
// rolls back (the table and the schema stay as they were) and stops the run: a programmatic
// step's own error text is returned unchanged, an SQL batch's error names the step.
Status apply_migrations(Connection& connection, std::span<const Migration> ordered);

// apply_migrations over the registered list, or the registration error.
Status apply_app_db_migrations(Connection& connection);

// The recorded ids in the order they were applied.
Result<std::vector<std::string>> applied_migration_ids(Connection& connection);

// Empties the list (and forgets a registration error) so a test starts from nothing.
void reset_app_migrations_for_testing();

}  // namespace nuvra::storage
