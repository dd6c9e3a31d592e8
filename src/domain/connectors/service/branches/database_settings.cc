// Database connection settings and the query permits.
#include "domain/connectors/service/branches/database_settings.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace {

// Pairs the code database_config_invalid with a message about one setting. It returns whatever
// fail returns, so functions with different Result types can all return it directly.
auto invalid(std::string_view message) {
  return fail(format_with_owned_detail("database_config_invalid", message));
}

// The view points into the map's own string, so it must not outlive config. A missing key gives
// nullopt; the callers here turn that into "", which makes missing and blank the same case.
std::optional<std::string_view> config_value(const std::map<std::string, std::string>& config,
                                             std::string_view key) {
  auto it = config.find(std::string(key));
  if (it == config.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Trims first, so a blank optional setting comes back as an empty string and not as an error. The
// length is counted in bytes: 128 pass, 129 are refused.
Result<std::string> text_setting(const std::map<std::string, std::string>& config,
                                 std::string_view key, std::string_view label, bool required) {
  std::string_view value = trim(config_value(config, key).value_or(""));
  if (value.empty()) {
    if (required) return invalid(fmt::format("The {} is missing.", label));
    return std::string();
  }
  if (value.size() > 128 || has_control_character(value)) {
    return invalid(fmt::format("The {} is invalid.", label));
  }
  return std::string(value);
}

Result<std::string> host_setting(std::string_view text) {
  std::string_view host = trim(text);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lowered = ascii_lowercase(host);
  std::string_view h = lowered;
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  bool ok = !h.empty() && h.size() <= 253;
  for (char c : h) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                         c == ':' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) {
    return invalid(
        "The server should be a host name or IP address such as db.example.com or 192.168.1.20, "
        "without a scheme or port.");
  }
  return std::string(h);
}

// Blank text takes the engine's fallback, and one leading '+' is dropped, so "+5432" gives 5432. 0
// and 65536 are refused, which is what keeps the narrowing cast at the end lossless.
Result<std::uint16_t> port_setting(std::string_view text, std::uint16_t fallback) {
  std::string_view port = trim(text);
  if (port.empty()) return fallback;
  if (port.starts_with('+')) port.remove_prefix(1);
  auto number = parse_decimal_u32(port);
  if (!number || *number < 1 || *number > 65535) {
    return invalid("The port should be a number such as 5432 or 3306.");
  }
  return static_cast<std::uint16_t>(*number);
}

// Without a default label a compiler can warn about an engine added with no port. The last return
// covers a value outside the enumerators.
std::uint16_t default_port(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::kPostgres:
      return 5432;
    case DatabaseEngine::kMysql:
    case DatabaseEngine::kMariadb:
      return 3306;
    case DatabaseEngine::kSqlServer:
      return 1433;
  }
  return 5432;
}

}  // namespace

Result<DatabaseSettings> database_settings_from_values(
    std::string_view instance_id, std::optional<std::string_view> token_type,
    const std::map<std::string, std::string>& config, std::optional<std::string> password) {
  DatabaseSettings settings;
  settings.instance_id = std::string(instance_id);
  settings.password = std::move(password);
  // The engine has to be known before the port is read, since it supplies the default port.
  settings.engine = parse_database_engine(token_type);
  NUVRA_TRY_ASSIGN(settings.host, host_setting(config_value(config, "host").value_or("")));
  NUVRA_TRY_ASSIGN(settings.port, port_setting(config_value(config, "port").value_or(""),
                                               default_port(settings.engine)));
  NUVRA_TRY_ASSIGN(settings.database, text_setting(config, "database", "database name", true));
  NUVRA_TRY_ASSIGN(settings.username, text_setting(config, "username", "user name", true));
  NUVRA_TRY_ASSIGN(settings.display_name, text_setting(config, "name", "connection name", false));
  const std::string_view tls = trim(config_value(config, "tls").value_or(""));
  // The match is exact, so a missing value, "Require" or a typing error ends as kVerify and not as
  // a weaker mode.
  settings.tls = tls == "require"   ? DatabaseTlsMode::kRequire
                 : tls == "disable" ? DatabaseTlsMode::kDisable
                                    : DatabaseTlsMode::kVerify;
  const std::string_view ca = trim(config_value(config, "caCertificate").value_or(""));
  if (!ca.empty()) {
    // A pasted private key is refused so that it never lands among the settings. The certificate
    // marker may stand anywhere in the text, and blank text leaves the field unset.
    if (ca.size() > 65536 || ca.find("PRIVATE KEY") != std::string_view::npos ||
        ca.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
      return invalid(
          "The CA certificate should be PEM text starting with -----BEGIN CERTIFICATE-----.");
    }
    settings.ca_certificate_pem = std::string(ca);
  }
  // Refuses the connection when a jump host is configured; ignoring the value would mean
  // connecting directly, against the configuration.
  if (!trim(config_value(config, "sshHost").value_or("")).empty()) {
    return fail(format_with_owned_detail("database_config_invalid",
                                         "SSH jump hosts are not available for databases yet."));
  }
  return settings;
}

Result<DatabaseSettings> load_database_settings(std::string_view instance_id) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                auth::load_connection_auth_registry(location));
  auto it = registry.connections.find(std::string(instance_id));
  // Missing entry, wrong connector, missing auth and missing secret share this answer. A registry
  // or vault read that fails keeps its own error.
  const auto reauth = [] {
    return fail(format_with_owned_detail("connection_reauth_required",
                                         "Connect this database again in App Connections."));
  };
  if (it == registry.connections.end() || it->second.connector_id != "database") return reauth();
  // Borrows from the local registry, which must stay alive until the settings are built.
  const auth::ConnectionAuthState& state = it->second;
  if (!state.auth || !state.auth->secret_ref) return reauth();
  NUVRA_TRY_LET(auto secret, auth::read_connection_secret(state.instance_id, state.generation,
                                                          *state.auth->secret_ref));
  if (!secret) return reauth();
  std::optional<std::string> password;
  // A secret without a password entry is accepted and leaves the password unset, which stays
  // distinct from an empty one.
  if (auto p = secret->credential_values.find("password"); p != secret->credential_values.end()) {
    password = p->second;
  }
  std::optional<std::string_view> token_type;
  if (state.auth->token_type) token_type = *state.auth->token_type;
  return database_settings_from_values(instance_id, token_type, state.auth->connection_config,
                                       std::move(password));
}

// State shared by the permits and waiters of one instance; mutex guards the three members below
// it.
struct DatabasePermit::Slots {
  std::mutex mutex;
  std::condition_variable freed;
  int available = 2;
  // Waiters in arrival order; only the front one may take a free permit.
  std::deque<std::uint64_t> queue;
  std::uint64_t next_ticket = 0;
};

DatabasePermit::DatabasePermit(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
// Moving empties the source's pointer, which the destructor tests, so one permit is given back
// once.
DatabasePermit::DatabasePermit(DatabasePermit&& other) noexcept : slots_(std::move(other.slots_)) {}

DatabasePermit::~DatabasePermit() {
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->mutex);
    ++slots_->available;
  }
  // Wakes all waiters because only the front ticket can proceed; a single wake-up could reach
  // another one and be lost.
  slots_->freed.notify_all();
}

std::optional<DatabasePermit> acquire_database_permit(std::string_view instance_id,
                                                      std::chrono::milliseconds wait) {
  // Guards the lookup only and is released before the wait, so waiting on one instance does not
  // hold up others.
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<DatabasePermit::Slots>, std::less<>> registry;
  std::shared_ptr<DatabasePermit::Slots> slots;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(instance_id);
    if (it == registry.end()) {
      it = registry.emplace(std::string(instance_id), std::make_shared<DatabasePermit::Slots>())
               .first;
    }
    slots = it->second;
  }
  std::unique_lock lock(slots->mutex);
  const std::uint64_t ticket = slots->next_ticket++;
  slots->queue.push_back(ticket);
  const bool got = slots->freed.wait_for(
      lock, wait, [&] { return slots->queue.front() == ticket && slots->available > 0; });
  // The ticket leaves the queue on a timeout too. If tickets 2 and 3 wait and 2 gives up, leaving
  // it at the front would block 3 for good.
  slots->queue.erase(std::find(slots->queue.begin(), slots->queue.end(), ticket));
  // Still under the lock that saw available above 0, so the count cannot go negative. The permit's
  // destructor adds it back.
  if (got) --slots->available;
  lock.unlock();
  // The next waiter may now be at the front.
  slots->freed.notify_all();
  if (!got) return std::nullopt;
  return DatabasePermit(std::move(slots));
}

}  // namespace nuvra::domain::connectors::service::branches
