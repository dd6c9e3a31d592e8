// The settings of one database connection, read from its entry in the connection auth
// registry (configuration values, the engine in the token type, secrets from the vault), and
// the process-wide permits that let two actions at a time run on one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/database_adapter.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::database {

using catalog::database_engine_display_name;
using catalog::database_engine_id;
using catalog::DatabaseEngine;
using catalog::DatabaseNotes;
using catalog::parse_database_engine;

enum class DatabaseTlsMode { kVerify, kRequire, kDisable };
std::string_view database_tls_mode_id(DatabaseTlsMode mode);

struct DatabaseSshSettings {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::optional<std::string> private_key;
  std::optional<std::string> key_passphrase;
  std::optional<std::string> password;
  std::optional<std::string> host_key;
  std::optional<std::string> pinned_host_key;
};

struct DatabaseConnectionSettings {
  std::optional<std::string> instance_id;
  DatabaseEngine engine = DatabaseEngine::kPostgres;
  std::string name;
  std::string host;
  std::uint16_t port = 5432;
  std::string database;
  std::string username;
  std::string password;
  DatabaseTlsMode tls = DatabaseTlsMode::kVerify;
  // DER, in the order pasted.
  std::vector<std::string> ca_certificates;
  std::optional<std::vector<std::string>> table_scope;
  DatabaseNotes notes;
  std::optional<DatabaseSshSettings> ssh;
};

std::uint16_t default_database_port(DatabaseEngine engine);

// The field rules, each failing with "[database_config_invalid] ...".
Result<std::string> normalize_database_host(std::string_view text);
Result<std::string> read_database_text_field(std::optional<std::string_view> value,
                                             std::string_view label, bool required);
// The host key rule. A key with the prefix written more than once is still taken, as pins
// written that way are on disk; the kept form always has one prefix.
Result<std::string> normalize_ssh_fingerprint(std::string_view text);
// The "sshHostKeyPinned" value for a key seen on first use: "<host>:<port> SHA256:<43>", the
// fingerprint in its kept form (one prefix); the error of the host key rule otherwise.
Result<std::string> ssh_host_key_pin(std::string_view host, std::uint16_t port,
                                     std::string_view fingerprint);
// 1 to 10 PEM certificates in DER form.
Result<std::vector<std::string>> read_database_ca_certificates(std::string_view text);

// The rules over an entry's values; `secrets` are the vault's credential values.
Result<DatabaseConnectionSettings> database_settings_from_values(
    std::optional<std::string_view> instance_id, std::optional<std::string_view> token_type,
    const std::map<std::string, std::string>& config,
    const std::map<std::string, std::string>& secrets);

// Blocking: reads the registry and the vault.
Result<DatabaseConnectionSettings> load_database_connection_settings(std::string_view instance_id);

// Two permits per connection instance, shared by queries and schema reads, handed out first
// come, first served; the registry keeps an instance's permits for the life of the process.
class DatabasePermit {
 public:
  DatabasePermit(DatabasePermit&& other) noexcept;
  DatabasePermit& operator=(DatabasePermit&&) = delete;
  ~DatabasePermit();

 private:
  friend std::optional<DatabasePermit> acquire_database_permit(std::string_view instance_id,
                                                               std::chrono::milliseconds wait);
  struct Slots;
  explicit DatabasePermit(std::shared_ptr<Slots> slots);
  std::shared_ptr<Slots> slots_;
};

// None when no permit came free within `wait`.
std::optional<DatabasePermit> acquire_database_permit(std::string_view instance_id,
                                                      std::chrono::milliseconds wait);

}  // namespace nuvra::domain::connectors::database
