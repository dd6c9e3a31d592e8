// The database connector's error texts ("[code] message") and the mappings of PostgreSQL,
// MariaDB/MySQL, SQL Server and SSH client failures onto them. Server details pass the
// redaction and the 500-character cut before they reach a user or an assistant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::connectors::database {

// "[code] message".
std::string database_error(std::string_view code, std::string_view message);

// Secrets and private-key blocks replaced, then cut to the first 500 characters.
std::string redact_database_error_text(std::string_view text);
inline std::string trim_database_message(std::string_view text) {
  return redact_database_error_text(text);
}

// A PostgreSQL failure: the server's SQLSTATE and primary message when the server answered
// with an error, else the client's display text.
struct PostgresClientError {
  std::optional<std::string> sqlstate;
  std::string message;
};
std::string map_postgres_error(const PostgresClientError& error);

// A MariaDB/MySQL failure: the server's error number (0 for client errors, which are 2000 and
// above in Connector/C) and its message.
struct MysqlClientError {
  unsigned int number = 0;
  std::string message;
  bool from_server = false;
};
std::string map_mysql_error(const MysqlClientError& error);

enum class SqlServerErrorKind { kIo, kServer, kTls, kRouting, kOther };
struct SqlServerClientError {
  SqlServerErrorKind kind = SqlServerErrorKind::kOther;
  int number = 0;
  std::string message;
};
std::string map_sqlserver_error(const SqlServerClientError& error);

// Connection-level failures (the network) give "database_ssh_unreachable", all others
// "database_ssh_failed".
std::string map_ssh_error(bool connection_level);

inline constexpr std::string_view kReadOnlyRefusal =
    "The database refused a change: this connection is read-only.";
inline constexpr std::string_view kStatementTimeout =
    "The query took longer than 30 seconds or waited too long for a lock. Narrow it (filters, "
    "LIMIT) and try again.";
inline constexpr std::string_view kNoAnswer = "The database did not answer in time.";

}  // namespace nuvra::domain::connectors::database
