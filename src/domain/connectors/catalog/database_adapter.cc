// The database adapter's catalog. It reads only the registry: no network, no writes.
#include "domain/connectors/catalog/database_adapter.h"

#include <array>

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

constexpr std::string_view kConnectorId = "database";

std::optional<std::string_view> config_value(const auth::ConnectionAuthState* entry,
                                             std::string_view key) {
  if (entry == nullptr || !entry->auth) return std::nullopt;
  auto it = entry->auth->connection_config.find(std::string(key));
  if (it == entry->auth->connection_config.end()) return std::nullopt;
  return it->second;
}

bj::object choice(std::string_view value, std::string_view label, std::string_view description) {
  return bj::object{{"value", value}, {"label", label}, {"description", description}};
}

bj::array build_connection_fields() {
  bj::object tls{
      {"key", "tls"},
      {"type", "select"},
      {"title", "Encryption"},
      {"optional", false},
      {"order", 8},
      {"secret", false},
      {"defaultValue", "verify"},
      {"options",
       bj::array{choice("verify", "Encrypted, verify certificate",
                        "Required for a database on the internet. For a server signed by your "
                        "company's own certificate authority: paste its CA certificate below."),
                 choice("require", "Encrypted, any certificate",
                        "For a server on your own network with a self-signed certificate."),
                 choice("disable", "Not encrypted", "Only on this computer or your own network.")}},
  };
  return bj::array{
      connect_form_field("name", "text", "Name", "Shown to assistants, e.g. Kingdee ERP", true, 2,
                         false),
      connect_form_field("host", "text", "Server", "db.example.com or 192.168.1.20", false, 3,
                         false),
      connect_form_field("port", "text", "Port",
                         "Empty: 5432 for PostgreSQL, 3306 for MySQL, 1433 for SQL Server", true, 4,
                         false),
      connect_form_field("database", "text", "Database", "erp", false, 5, false),
      connect_form_field("username", "text", "User name", "A read-only account", false, 6, false),
      std::move(tls),
      connect_form_field("caCertificate", "textarea", "CA certificate",
                         "-----BEGIN CERTIFICATE-----", true, 9, false),
      connect_form_field("sshHost", "text", "SSH jump host",
                         "Only if the database is behind a jump host, e.g. bastion.example.com",
                         true, 10, false),
      connect_form_field("sshPort", "text", "SSH port", "Empty: 22", true, 11, false),
      connect_form_field("sshUser", "text", "SSH user name", "", true, 12, false),
      connect_form_field("sshHostKey", "text", "SSH host key",
                         "Empty: trust the key seen on the first connection", true, 16, false),
  };
}

bj::array build_credential_fields() {
  return bj::array{
      connect_form_field("password", "password", "Password", "", false, 7, true),
      connect_form_field("sshPrivateKey", "textarea", "SSH private key",
                         "-----BEGIN OPENSSH PRIVATE KEY-----", true, 13, true),
      connect_form_field("sshKeyPassphrase", "password", "Key passphrase", "", true, 14, true),
      connect_form_field("sshPassword", "password", "SSH password",
                         "If the jump host takes a password instead of a key", true, 15, true),
  };
}

bj::object build_engine_choice(DatabaseEngine engine) {
  return bj::object{
      {"value", database_engine_id(engine)},
      {"defaultValue", "postgres"},
      {"label", "Database type"},
      {"order", 1},
      {"options",
       bj::array{choice("postgres", "PostgreSQL",
                        "Also Odoo, Supabase and most PostgreSQL-based systems."),
                 choice("mysql", "MySQL", "MySQL 5.7 and later."),
                 choice("mariadb", "MariaDB", "MariaDB 10.3 and later."),
                 choice("sqlserver", "SQL Server",
                        "SQL Server 2016 and later, with an account that can only read.")}}};
}

// The form's fields and choices are the same for every connection: built once per process.
bj::array connection_fields() {
  static const bj::array* const kFields = new bj::array(build_connection_fields());
  return *kFields;
}

bj::array credential_fields() {
  static const bj::array* const kFields = new bj::array(build_credential_fields());
  return *kFields;
}

bj::object engine_choice(DatabaseEngine engine) {
  static const std::array<bj::object, 4>* const kChoices = new std::array<bj::object, 4>{
      build_engine_choice(DatabaseEngine::kPostgres), build_engine_choice(DatabaseEngine::kMysql),
      build_engine_choice(DatabaseEngine::kMariadb),
      build_engine_choice(DatabaseEngine::kSqlServer)};
  switch (engine) {
    case DatabaseEngine::kPostgres:
      return (*kChoices)[0];
    case DatabaseEngine::kMysql:
      return (*kChoices)[1];
    case DatabaseEngine::kMariadb:
      return (*kChoices)[2];
    case DatabaseEngine::kSqlServer:
      return (*kChoices)[3];
  }
  return build_engine_choice(engine);
}

ConnectionInstance database_entry(const ProjectionContext& context,
                                  const ConnectorDefinition& record,
                                  const std::vector<std::string>& capabilities,
                                  const std::string& id) {
  const auth::ConnectionAuthState* entry = nullptr;
  if (auto it = context.registry.connections.find(id); it != context.registry.connections.end()) {
    entry = &it->second;
  }
  const bool ready = is_database_connection_ready(context.registry, id);
  const DatabaseEngine engine =
      parse_database_engine(entry && entry->auth && entry->auth->token_type
                                ? std::optional<std::string_view>(*entry->auth->token_type)
                                : std::nullopt);
  const std::string database(config_value(entry, "database").value_or(""));
  const std::string name(trim(config_value(entry, "name").value_or("")));
  const std::string display_name =
      !ready          ? std::string("Database")
      : !name.empty() ? name
                      : std::string(database_engine_display_name(engine)) + " \xC2\xB7 " + database;
  bj::object scope{{"mode", "default"}};
  if (auto tables = read_database_table_scope(config_value(entry, "tableScope"))) {
    scope = bj::object{{"count", tables->size()}, {"mode", "listed"}};
  }
  const std::string note = read_database_connection_note(config_value(entry, "notes"));
  bj::value api_key = auth::connection_auth_snapshot_json(context.registry, id, kConnectorId,
                                                          display_name, "api-key");
  if (bj::object* o = api_key.if_object()) (*o)["connected"] = ready;
  // Keys in ascending order.
  bj::object metadata{
      {"adapterId", kConnectorId},
      {"apiKey", std::move(api_key)},
      {"apiKeyTokenType", engine_choice(engine)},
      {"baseUrlInput", false},
      {"configured", ready},
      {"connectionConfig", connection_fields()},
      {"credentialFields", credential_fields()},
      {"databaseConnectionNote", note.empty() ? bj::value(nullptr) : bj::value(note)},
      {"databaseEngine", database_engine_id(engine)},
      {"databaseName", ready ? bj::value(database) : bj::value(nullptr)},
      {"databaseTableScope", std::move(scope)},
      {"formHint",
       "Nuvra only reads: every query runs in a read-only transaction. Use a database account "
       "that can only read, since the account is the real limit. After connecting, choose which "
       "tables assistants may read. Nuvra keeps the password and never shows it to assistants. "
       "SQL Server has no read-only transaction, so Nuvra connects to it only with an account "
       "that can only read."},
      {"formLayout", "labeled"},
      {"i18n", bj::object{{"configSummaryKey", ready ? "appConnections.auth.secretStored"
                                                     : "appConnections.auth.secretMissing"}}},
      {"namedCredentialInput", true},
      {"projectionManaged", true},
      {"providerId", kConnectorId},
      {"schemaVersion", 1},
  };
  return new_connector_app_entry(id, kConnectorId, "app", record.source_kind, display_name,
                                 ready ? "configured" : "not-configured", "api-key",
                                 ready ? "Password saved in Nuvra" : "Not connected", 0,
                                 capabilities, record.surfaces, record.links, std::move(metadata));
}

class DatabaseAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kConnectorId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return database_catalog_entry(context);
  }
  // The rows come from the registry alone, but for whether a refresh authorization has run out.
  std::optional<std::string> catalog_cache_key(const ProjectionContext& context) const override {
    return auth::refresh_expiry_marks(context.registry);
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    if (instance.connector_id != kConnectorId || !context.database_connection_test) {
      return std::nullopt;
    }
    return context.database_connection_test(instance.id);
  }
};

}  // namespace

DatabaseEngine parse_database_engine(std::optional<std::string_view> text) {
  std::string_view t = trim(text.value_or(""));
  if (t == "sqlserver" || t == "mssql") return DatabaseEngine::kSqlServer;
  if (t == "mariadb") return DatabaseEngine::kMariadb;
  if (t == "mysql") return DatabaseEngine::kMysql;
  return DatabaseEngine::kPostgres;
}

std::string_view database_engine_id(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::kPostgres:
      return "postgres";
    case DatabaseEngine::kMysql:
      return "mysql";
    case DatabaseEngine::kMariadb:
      return "mariadb";
    case DatabaseEngine::kSqlServer:
      return "sqlserver";
  }
  return "postgres";
}

std::string_view database_engine_display_name(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::kPostgres:
      return "PostgreSQL";
    case DatabaseEngine::kMysql:
      return "MySQL";
    case DatabaseEngine::kMariadb:
      return "MariaDB";
    case DatabaseEngine::kSqlServer:
      return "SQL Server";
  }
  return "PostgreSQL";
}

std::string_view database_placeholder_hint(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::kMysql:
    case DatabaseEngine::kMariadb:
      return "?";
    case DatabaseEngine::kSqlServer:
      return "@P1, @P2, \xE2\x80\xA6";
    case DatabaseEngine::kPostgres:
      break;
  }
  return "$1, $2, \xE2\x80\xA6";
}

std::optional<std::uint32_t> parse_database_connection_number(std::string_view id) {
  if (id.size() <= kDatabasePrefix.size()) return std::nullopt;
  return parse_connection_number(id, kDatabasePrefix);
}

bool is_database_connection_ready(const auth::ConnectionAuthRegistry& registry,
                                  std::string_view instance_id) {
  return secret_connection_ready(registry, instance_id, kConnectorId, {"host", "database"});
}

std::vector<std::string> normalize_table_names(const std::vector<std::string>& names,
                                               std::size_t cap) {
  std::vector<std::string> kept;
  for (const std::string& raw : names) {
    if (kept.size() == cap) break;
    std::string_view name = trim(raw);
    if (name.empty() || name.size() > 260 || has_control_character(name)) continue;
    kept.emplace_back(name);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::string clean_database_note(std::string_view note, std::size_t max_chars) {
  const std::string_view trimmed = trim(note);
  std::string kept;
  kept.reserve(trimmed.size());
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(trimmed, i);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(trimmed.substr(start, i - start));
  }
  return std::string(truncate_chars(kept, max_chars));
}

DatabaseNotes normalize_database_notes(
    std::string_view connection_note,
    const std::vector<std::pair<std::string, std::string>>& table_notes) {
  DatabaseNotes notes;
  notes.connection = clean_database_note(connection_note, 2000);
  for (const auto& [raw_name, raw_note] : table_notes) {
    const std::string_view name = trim(raw_name);
    std::string note = clean_database_note(raw_note, 500);
    if (name.empty() || name.size() > 260 || note.empty()) continue;
    notes.tables.insert_or_assign(std::string(name), std::move(note));
  }
  // The first 2000 in table-name order stay.
  while (notes.tables.size() > 2000) notes.tables.erase(std::prev(notes.tables.end()));
  return notes;
}

DatabaseNotes read_database_notes(std::optional<std::string_view> text) {
  if (!text) return {};
  auto stored = from_json_text<DatabaseNotes>(*text);
  if (!stored) return {};
  return normalize_database_notes(stored->connection,
                                  {stored->tables.begin(), stored->tables.end()});
}

std::optional<std::vector<std::string>> read_database_table_scope(
    std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto stored = from_json_text<Stored>(*text);
  if (!stored) return std::nullopt;
  return normalize_table_names(stored->tables, 2000);
}

std::string read_database_connection_note(std::optional<std::string_view> text) {
  return read_database_notes(text).connection;
}

std::vector<std::uint32_t> database_connection_numbers(
    const auth::ConnectionAuthRegistry& registry) {
  std::vector<std::uint32_t> numbers;
  for (const auto& [id, entry] : registry.connections) {
    if (entry.connector_id != kConnectorId) continue;
    if (auto n = parse_database_connection_number(id)) numbers.push_back(*n);
  }
  return numbers;
}

ConnectorCatalogContribution database_catalog_entry(const ProjectionContext& context) {
  std::uint64_t largest = 0;
  for (std::uint32_t n : database_connection_numbers(context.registry)) {
    largest = std::max<std::uint64_t>(largest, n);
  }
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  for (const auto& [id, entry] : context.registry.connections) {
    if (entry.connector_id != kConnectorId) continue;
    auto n = parse_database_connection_number(id);
    if (n && is_database_connection_ready(context.registry, id)) rows.emplace_back(*n, id);
  }
  std::sort(rows.begin(), rows.end());
  ConnectorDefinition record = new_provider_catalog_record(
      kConnectorId, "Database",
      "Let assistants read your own PostgreSQL, MySQL, MariaDB or SQL Server database (an ERP, "
      "CRM or in-house system). Read-only.",
      "data", "provider-api", rows.empty() ? "available" : "configured", "api-key",
      {new_action_descriptor("database.schema", "database.schema",
                             "List tables and columns (read-only)", "database", "query", "schema",
                             true),
       new_action_descriptor("database.query", "database.query", "Run a read-only SQL query",
                             "database", "query", "rows", true)},
      {}, {new_app_connections_group("page", "App Connections", "appConnections")},
      {new_surface_link("Open App Connections", "appConnections")},
      ConnectorDefinitionStats{0, 0, 2, std::nullopt},
      {"database", "sql", "postgres", "postgresql", "mysql", "mariadb", "erp", "crm",
       "\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93"},
      {"Each database is its own connection.",
       "Read-only: every query runs in a read-only transaction that is rolled back.",
       "Use a database account that can only read; the table list guards against mistakes, the "
       "account is the real limit.",
       "Testing the connection signs in, lists tables and changes nothing."});
  const std::vector<std::string> capabilities = collect_distinct_action_values(record.capabilities);
  ConnectorCatalogContribution out;
  for (const auto& row : rows) {
    out.instances.push_back(database_entry(context, record, capabilities, row.second));
  }
  // Past the largest 32-bit number there is no id to offer.
  if (largest < std::numeric_limits<std::uint32_t>::max()) {
    out.instances.push_back(database_entry(
        context, record, capabilities, std::string(kDatabasePrefix) + std::to_string(largest + 1)));
  }
  out.definitions.push_back(std::move(record));
  return out;
}

std::unique_ptr<ConnectorAdapter> make_database_adapter() {
  return std::make_unique<DatabaseAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
