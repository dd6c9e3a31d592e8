// Database error texts and client error mappings.
#include "domain/connectors/database/database_errors.h"

#include <fmt/format.h>

#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

// Plain case-sensitive substring search, so callers lowercase the text first and pass lowercase
// words. An empty word list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::string_view kAuthFailed = "The database refused the user name or password.";
constexpr std::string_view kTlsFailed =
    "The secure connection failed. Check the encryption setting, or whether the server's "
    "certificate matches its name.";
// Ends in a colon and a space because the mappings append the server's own message, already
// redacted.
constexpr std::string_view kMaySeeNot = "The database account may not read this: ";

}  // namespace

// Joins the two parts as they are, without redaction or a length cut, so server text must go
// through redact_database_error_text before it is passed in.
std::string database_error(std::string_view code, std::string_view message) {
  return fmt::format("[{}] {}", code, message);
}

// Redaction runs before the cut: cutting first could split a secret at character 500 and leave a
// fragment that its pattern no longer matches.
std::string redact_database_error_text(std::string_view text) {
  const SecretRedaction redacted = redact_secret_patterns(text);
  return std::string(truncate_chars(redacted.text, 500));
}

// The presence of a SQLSTATE decides the path: with one, the code picks the text; without one, the
// client's wording is only searched for keywords and never quoted.
std::string map_postgres_error(const PostgresClientError& error) {
  if (error.sqlstate) {
    const std::string& state = *error.sqlstate;
    const std::string message = redact_database_error_text(trim(error.message));
    if (state == "28000" || state == "28P01")
      return database_error("database_auth_failed", kAuthFailed);
    if (state == "3D000") {
      return database_error("database_config_invalid",
                            "That database does not exist on this server.");
    }
    // 25006 is PostgreSQL's refusal of a write inside a read-only transaction.
    if (state == "25006") return database_error("database_statement_rejected", kReadOnlyRefusal);
    if (state == "42501") {
      return database_error("database_permission_denied", std::string(kMaySeeNot) + message);
    }
    // 57014 is a cancelled statement, which is how a statement timeout arrives; 55P03 is a lock
    // that could not be obtained.
    if (state == "57014" || state == "55P03") {
      return database_error("database_timeout", kStatementTimeout);
    }
    // State "42P01" with message "relation "x" does not exist" gives "[database_query_failed]
    // PostgreSQL 42P01: relation "x" does not exist".
    return database_error("database_query_failed",
                          fmt::format("PostgreSQL {}: {}", state, message));
  }
  const std::string lowered = ascii_lowercase(error.message);
  // Checked before the timeout words, so "SSL handshake timed out" is reported as a TLS failure
  // and not as a missing answer.
  if (contains_any(lowered, {"tls", "ssl", "certificate"})) {
    return database_error("database_tls_failed", kTlsFailed);
  }
  if (contains_any(lowered, {"timed out", "timeout"})) {
    return database_error("database_timeout", kNoAnswer);
  }
  return database_error("database_unreachable", "The connection to the database failed.");
}

std::string map_mysql_error(const MysqlClientError& error) {
  // The flag, not the number, selects the server branch; a client error's number is never looked
  // at.
  if (error.from_server) {
    const std::string message = redact_database_error_text(trim(error.message));
    switch (error.number) {
      // 1044 is a refusal for one database rather than a failed login, yet it shares the login
      // text.
      case 1044:
      case 1045:
      case 1698:
        return database_error("database_auth_failed", kAuthFailed);
      case 1049:
        return database_error("database_config_invalid",
                              "That database does not exist on this server.");
      case 1142:
      case 1143:
      case 1227:
        return database_error("database_permission_denied", std::string(kMaySeeNot) + message);
      // In order: lock wait timeout, interrupted query, MariaDB's statement time limit and MySQL's
      // execution time limit.
      case 1205:
      case 1317:
      case 1969:
      case 3024:
        return database_error("database_timeout", kStatementTimeout);
      // 1290 means a server option such as read-only mode blocks the statement; 1792 is a write
      // inside a read-only transaction.
      case 1290:
      case 1792:
        return database_error("database_statement_rejected", kReadOnlyRefusal);
      default:
        return database_error("database_query_failed",
                              fmt::format("MySQL {}: {}", error.number, message));
    }
  }
  const std::string lowered = ascii_lowercase(error.message);
  if (contains_any(lowered, {"tls", "ssl", "certificate"})) {
    return database_error("database_tls_failed", kTlsFailed);
  }
  // Matches client messages that name LOAD DATA LOCAL INFILE, where a server asks the client to
  // send one of its files.
  if (lowered.find("infile") != std::string::npos) {
    return database_error("database_statement_rejected",
                          "The server asked to read a local file; Nuvra refused.");
  }
  return database_error("database_unreachable", "The connection to the database failed.");
}

std::string map_sqlserver_error(const SqlServerClientError& error) {
  const std::string message = redact_database_error_text(trim(error.message));
  // Every kind except kServer returns here, so the error number below is read only for errors the
  // server sent.
  switch (error.kind) {
    case SqlServerErrorKind::kIo:
      return database_error(
          "database_unreachable",
          "Could not reach the database. Check the server, port and network (VPN).");
    case SqlServerErrorKind::kTls:
      return database_error(
          "database_tls_failed",
          fmt::format("The encrypted connection failed ({}). Check the encryption setting, or the "
                      "CA certificate if the server's certificate is signed by your company.",
                      message));
    case SqlServerErrorKind::kRouting:
      return database_error("database_unreachable",
                            "The server asked to be reached at another address (Azure SQL "
                            "redirect). Use the server's direct address or the proxy connection "
                            "policy.");
    // Also the kind of a default-constructed error. The message is left out of the text.
    case SqlServerErrorKind::kOther:
      return database_error("database_query_failed", "The database connection failed.");
    case SqlServerErrorKind::kServer:
      break;
  }
  switch (error.number) {
    case 229:
    case 230:
    case 262:
    case 297:
    case 300:
      return database_error("database_permission_denied", std::string(kMaySeeNot) + message);
    // Lock request timeout. It has its own wording because kStatementTimeout also speaks of the
    // 30-second limit and of LIMIT, which T-SQL does not have.
    case 1222:
      return database_error("database_timeout",
                            "The query waited too long for a lock. Try again, or narrow it.");
    // SQL Server sends 4060 both for a missing database and for one the login may not open, so the
    // text names both.
    case 4060:
      return database_error(
          "database_config_invalid",
          "That database does not exist on this server, or this account may not open it.");
    // Besides wrong credentials, these cover disabled and locked logins and passwords that have
    // expired or must be changed.
    case 18452:
    case 18456:
    case 18470:
    case 18486:
    case 18487:
    case 18488:
      return database_error("database_auth_failed", kAuthFailed);
    default:
      return database_error("database_query_failed", "The database said: " + message);
  }
}

// Takes only a flag, so no detail from the SSH client can reach the text and no redaction is
// needed.
std::string map_ssh_error(bool connection_level) {
  if (connection_level) {
    return database_error(
        "database_ssh_unreachable",
        "Could not reach the SSH server. Check its address, port and network (VPN).");
  }
  return database_error("database_ssh_failed", "The SSH connection failed.");
}

}  // namespace nuvra::domain::connectors::database
