// How each table of a SQLite database finds the owner of its rows: its own tenant, project or
// company column ("direct"), a parent table or an explicit scope pair ("indirect"), or not at
// all ("missing"). Only metadata is read: names, row counts and derivation notes.
#pragma once

#include <boost/json/object.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

Result<boost::json::object> audit_sqlite_table_scopes(Connection& connection);
// The same over app.db, with its path as "databasePath".
Result<boost::json::object> audit_app_db_table_scopes();

}  // namespace nuvra::storage
