// The settings of one database connection, read from its entry in the connection auth
// registry (configuration values and the password secret), and the process-wide query permits.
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

namespace nuvra::domain::connectors::service::branches {

using catalog::database_engine_id;
using catalog::DatabaseEngine;
using catalog::parse_database_engine;
enum class DatabaseTlsMode { kVerify, kRequire, kDisable };

struct DatabaseSettings {
  std::string instance_id;
  std::optional<std::string> password;
  DatabaseEngine engine = DatabaseEngine::kPostgres;
  std::string host;
  std::uint16_t port = 5432;
  std::string database;
  std::string username;
  std::string display_name;
  DatabaseTlsMode tls = DatabaseTlsMode::kVerify;
  std::optional<std::string> ca_certificate_pem;
  std::optional<std::vector<std::string>> allowed_tables;
};

// Blocking: reads the registry and the vault.
Result<DatabaseSettings> load_database_settings(std::string_view instance_id);

// The settings checks alone, over the configuration values of the entry.
Result<DatabaseSettings> database_settings_from_values(
    std::string_view instance_id, std::optional<std::string_view> token_type,
    const std::map<std::string, std::string>& config, std::optional<std::string> password);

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

}  // namespace nuvra::domain::connectors::service::branches
