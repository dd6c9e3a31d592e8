// The database connector's operations over one session each: "database.schema",
// "database.query", the account probe, the tables view of App Connections and the connection
// test. Failures are "[code] message" texts; a call that reached its deadline gives
// kDeadlineReached, which the caller words.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/database/database_session.h"
#include "domain/connectors/records/connection_records.h"

namespace nuvra::domain::connectors::database {

struct DatabaseActionOutput {
  boost::json::value output;
  boost::json::value summary;
};

Result<DatabaseActionOutput> run_database_schema_action(const DatabaseConnectionSettings& settings,
                                                        const boost::json::value& input,
                                                        Deadline deadline);

// The chat a query came from, and where its run keeps its analysis files.
struct DatabaseChatContext {
  std::optional<std::string> thread_id;
  std::optional<std::string> run_id;
  std::function<Result<std::filesystem::path>(std::string_view thread_id, std::string_view run_id)>
      analysis_folder;
};

Result<DatabaseActionOutput> run_database_query_action(const DatabaseConnectionSettings& settings,
                                                       const boost::json::value& input,
                                                       const DatabaseChatContext& chat,
                                                       Deadline deadline);

struct DatabaseProbeResult {
  std::vector<DatabaseTableEntry> tables;
  bool account_can_write = true;
  std::optional<std::string> server_version;
  DatabaseEngine engine = DatabaseEngine::kPostgres;
  DatabaseNetworkClass network_class = DatabaseNetworkClass::kLocal;
  std::optional<std::string> jump_host_fingerprint;
};
Result<DatabaseProbeResult> probe_database_account(const DatabaseConnectionSettings& settings,
                                                   Deadline deadline);

// `connection_database_tables`: the JSON text of the tables view.
Result<std::string> connection_database_tables(std::string_view instance_id);

// The connection test, on a thread of its own that the caller waits for.
records::ConnectionTestResult run_database_connection_test(std::string_view instance_id);

// Test seam: the 45 s limit of probes and tests.
void set_database_probe_limit_for_testing(std::chrono::milliseconds limit);

}  // namespace nuvra::domain::connectors::database
