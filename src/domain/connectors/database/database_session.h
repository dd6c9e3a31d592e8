// One short read-only session on a user's database: opened (directly or through the SSH jump
// host), put into a read-only transaction before anything runs, used by one caller, rolled
// back and closed. Every call stops at the session's deadline; a statement still running then
// is cancelled on the server before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/connectors/database/address_policy.h"
#include "domain/connectors/database/database_scope.h"
#include "domain/connectors/database/database_settings.h"
#include "domain/connectors/database/database_values.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::database {

using Deadline = std::chrono::steady_clock::time_point;

// The error text of a call that reached its deadline; the action words it for the user.
inline constexpr std::string_view kDeadlineReached = "database_deadline_reached";
bool is_deadline_error(const Error& error);

using TextRow = std::vector<std::optional<std::string>>;

class DatabaseSession {
 public:
  virtual ~DatabaseSession() = default;

  virtual Result<std::vector<DatabaseTableEntry>> list_tables() = 0;
  // The same entries in the same order with only their key, schema and name: all the scope
  // check reads. Engines without a cheaper statement for it list the whole catalogue.
  virtual Result<std::vector<DatabaseTableEntry>> list_table_keys() { return list_tables(); }
  // A catalogue statement with text parameters; cells as optional texts.
  virtual Result<std::vector<TextRow>> query_texts(std::string_view sql,
                                                   const std::vector<std::string>& params) = 0;
  // The assistant's statement: parameters checked and bound, rows streamed into `rows` until
  // it wants no more.
  virtual Status run_query(std::string_view sql, const boost::json::array& params,
                           DatabaseRowCollector& rows) = 0;
  // Whether the account could change data (true when that cannot be told).
  virtual bool account_can_write() = 0;
  virtual std::optional<std::string> server_version() = 0;
  // Rolls back and disconnects, allowing 5 s a step; never fails.
  virtual void close() = 0;

  DatabaseNetworkClass network_class = DatabaseNetworkClass::kLocal;
  std::optional<std::string> jump_host_fingerprint;
};

// Test seam: how long each connect, sign-in and close step may take.
struct DatabaseStepLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds sign_in{10000};
  std::chrono::milliseconds close{5000};
};
void set_database_step_limits_for_testing(DatabaseStepLimits limits);
DatabaseStepLimits database_step_limits();

Result<std::unique_ptr<DatabaseSession>> open_database_session(
    const DatabaseConnectionSettings& settings, Deadline deadline);
inline void close_database_session(DatabaseSession& session) { session.close(); }

// The operating system's trusted roots as PEM text (SSL_CERT_FILE when set), loaded once.
const std::string& system_root_certificates_pem();
// The roots plus the connection's CA certificates, for clients that read one PEM file.
std::string trust_bundle_pem(const DatabaseConnectionSettings& settings);

// PostgreSQL's built-in types as (OID, name): their OIDs and names are fixed by the server's own
// catalogue, so columns of these types are named without asking the server.
std::span<const std::pair<std::uint32_t, std::string_view>> postgres_builtin_type_names();

// Engine sessions over a checked target (`connect_host` is what the client dials).
Result<std::unique_ptr<DatabaseSession>> open_postgres_session(
    const DatabaseConnectionSettings& settings, const DatabaseTarget& target, Deadline deadline);
Result<std::unique_ptr<DatabaseSession>> open_mysql_session(
    const DatabaseConnectionSettings& settings, const DatabaseTarget& target, Deadline deadline);
Result<std::unique_ptr<DatabaseSession>> open_sqlserver_session(
    const DatabaseConnectionSettings& settings, const DatabaseTarget& target, Deadline deadline);

}  // namespace nuvra::domain::connectors::database
