// The read-only statement check: exactly one read query (SELECT, WITH … SELECT, VALUES or
// EXPLAIN without ANALYZE), parsed with PostgreSQL's own parser for PostgreSQL and with a
// tokenizer of our own for MariaDB/MySQL and T-SQL; and the table-scope check over the names
// it found. Both run before any round trip to the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/database/database_settings.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::database {

// One to three identifier parts as written, without their quotes (PostgreSQL folds unquoted
// identifiers to lower case).
using RelationName = std::vector<std::string>;

// The relations the statement reads, sorted and each once, or
// "[database_statement_rejected] ...".
Result<std::vector<RelationName>> check_read_only_statement(DatabaseEngine engine,
                                                            std::string_view sql);

// The first name outside `allowed` (its parts joined with "."), or empty when all pass.
std::string find_table_outside_scope(DatabaseEngine engine,
                                     const std::vector<RelationName>& relations,
                                     const std::vector<std::string>& allowed,
                                     std::string_view database_name);

bool is_system_schema(std::string_view schema);

// The refusal of a call of a server function that reads the server's files, reaches other
// servers, takes locks or changes session settings; `name` is the call's last name part, in
// any case. None for every other name.
std::optional<std::string> blocked_function_violation(std::string_view name);

std::string join_relation_name(const RelationName& name);

}  // namespace nuvra::domain::connectors::database
