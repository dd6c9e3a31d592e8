// Database connection settings and the action permits.
#include "domain/connectors/database/database_settings.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/database/database_errors.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {

namespace {

// Turns stored connection values into checked settings and limits how many actions run on one
// connection at once. Loading finds the connection in the registry, reads its secret and passes
// both to database_settings_from_values, which runs each field through its own rule and stops at
// the first refusal. Those refusals share one error code and differ in their message. The permits
// are separate from the settings: their state lives in a process-wide map with one entry per
// instance id, and waiting callers are served in order of arrival.
Error invalid(std::string_view message) {
  return Error(database_error("database_config_invalid", message));
}

// The returned view points into the map, so the map must outlive it. Nullopt means the key is
// absent, while a stored empty text comes back as an empty view.
std::optional<std::string_view> value_of(const std::map<std::string, std::string>& values,
                                         std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decodes whole characters because single bytes would mislead: "À" is stored as C3 80, and its
    // second byte alone would look like a control character. next_utf8_scalar moves i forward,
    // which is what ends the loop.
    const char32_t c = next_utf8_scalar(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Result<std::uint16_t> port_rule(std::optional<std::string_view> text, std::uint16_t fallback,
                                std::string_view message) {
  std::string_view port = trim(text.value_or(""));
  // Missing and blank both mean the fallback, while "0" and "65536" are refused. One leading plus
  // is dropped, so "+5432" gives 5432.
  if (port.empty()) return fallback;
  if (port.starts_with('+')) port.remove_prefix(1);
  auto number = parse_decimal_u32(port);
  if (!number || *number < 1 || *number > 65535) return std::unexpected(invalid(message));
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

// Gives the same words that database_settings_from_values reads from "tls", so a mode survives
// being written and read back. A new mode needs a change in both places.
std::string_view database_tls_mode_id(DatabaseTlsMode mode) {
  switch (mode) {
    case DatabaseTlsMode::kRequire:
      return "require";
    case DatabaseTlsMode::kDisable:
      return "disable";
    case DatabaseTlsMode::kVerify:
      break;
  }
  return "verify";
}

std::uint16_t default_database_port(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::kMysql:
    case DatabaseEngine::kMariadb:
      return 3306;
    case DatabaseEngine::kSqlServer:
      return 1433;
    case DatabaseEngine::kPostgres:
      break;
  }
  return 5432;
}

Result<std::string> normalize_database_host(std::string_view text) {
  std::string_view host = trim(text);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lowered = ascii_lowercase(host);
  std::string_view h = lowered;
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  bool ok = !h.empty() && h.size() <= 253;
  for (char c : h) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '_');
  }
  if (!ok) {
    return std::unexpected(
        invalid("The server should be a host name or IP address such as db.example.com or "
                "10.0.0.5, without a scheme or port."));
  }
  return std::string(h);
}

// A blank optional field succeeds with an empty string, so callers must test for that themselves.
// The limit of 128 counts bytes after trimming, not characters, so accented names reach it sooner.
Result<std::string> read_database_text_field(std::optional<std::string_view> value,
                                             std::string_view label, bool required) {
  const std::string_view v = trim(value.value_or(""));
  if (v.empty()) {
    if (required) return std::unexpected(invalid(fmt::format("The {} is missing.", label)));
    return std::string();
  }
  if (v.size() > 128 || control_character(v)) {
    return std::unexpected(invalid(fmt::format("The {} is invalid.", label)));
  }
  return std::string(v);
}

Result<std::string> normalize_ssh_fingerprint(std::string_view text) {
  std::string_view v = trim(text);
  while (v.starts_with("SHA256:")) v.remove_prefix(7);
  while (v.ends_with('=')) v.remove_suffix(1);
  // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters plus one "=". The padding
  // was removed above, so exactly 43 must remain.
  bool ok = v.size() == 43;
  for (char c : v) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '/');
  }
  if (!ok) {
    return std::unexpected(invalid(
        "The SSH host key should be a fingerprint such as SHA256:abc\xE2\x80\xA6 (ssh-keygen -lf "
        "shows it)."));
  }
  return "SHA256:" + std::string(v);
}

// Builds the stored form "host:port SHA256:...", normalizing the fingerprint first. The host is
// taken as given, so it must already be normalized or the later prefix comparison will not match.
Result<std::string> ssh_host_key_pin(std::string_view host, std::uint16_t port,
                                     std::string_view fingerprint) {
  NUVRA_TRY_LET(std::string kept, normalize_ssh_fingerprint(fingerprint));
  return fmt::format("{}:{} {}", host, port, kept);
}

Result<std::vector<std::string>> read_database_ca_certificates(std::string_view text) {
  const auto refused = [] {
    return std::unexpected(invalid(
        "The CA certificate should be PEM text starting with -----BEGIN CERTIFICATE-----."));
  };
  // The size check also keeps the cast to int below in range. Text holding a private key is
  // refused whole, so a key pasted along with the certificate is never kept.
  if (text.size() > 65536 || text.find("PRIVATE KEY") != std::string_view::npos) return refused();
  std::vector<std::string> certificates;
  // The BIO reads the caller's bytes in place without copying them, so text must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return refused();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself, so it is released with
    // OPENSSL_free after the bytes are copied. A length of zero or less means encoding failed, and
    // that certificate is not added.
    const int length = i2d_X509(cert, &der);
    if (length > 0) certificates.emplace_back(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
    X509_free(cert);
    // Ten certificates are accepted. The eleventh is enough to refuse the text, so the rest is not
    // parsed.
    if (certificates.size() > 10) break;
  }
  BIO_free(bio);
  if (certificates.empty() || certificates.size() > 10) return refused();
  return certificates;
}

Result<DatabaseConnectionSettings> database_settings_from_values(
    std::optional<std::string_view> instance_id, std::optional<std::string_view> token_type,
    const std::map<std::string, std::string>& config,
    const std::map<std::string, std::string>& secrets) {
  DatabaseConnectionSettings s;
  // The password is not trimmed, since spaces may belong to it, and a missing one becomes empty
  // rather than an error.
  s.password = std::string(value_of(secrets, "password").value_or(""));
  s.engine = parse_database_engine(token_type);
  NUVRA_TRY_ASSIGN(s.host, normalize_database_host(value_of(config, "host").value_or("")));
  // The engine must be set before this, because it chooses the fallback port.
  NUVRA_TRY_ASSIGN(s.port, port_rule(value_of(config, "port"), default_database_port(s.engine),
                                     "The port should be a number such as 5432 or 3306."));
  NUVRA_TRY_ASSIGN(s.database,
                   read_database_text_field(value_of(config, "database"), "database name", true));
  NUVRA_TRY_ASSIGN(s.username,
                   read_database_text_field(value_of(config, "username"), "user name", true));
  NUVRA_TRY_ASSIGN(s.name,
                   read_database_text_field(value_of(config, "name"), "connection name", false));
  // The default name uses the database name, so this has to follow the database field.
  if (s.name.empty()) {
    s.name = fmt::format("{} \xC2\xB7 {}", database_engine_display_name(s.engine), s.database);
  }
  const std::string_view tls = trim(value_of(config, "tls").value_or(""));
  // Only the exact lowercase words loosen the check. A missing, misspelled or capitalized value
  // such as "Disable" falls to kVerify, the strictest mode.
  s.tls = tls == "require"   ? DatabaseTlsMode::kRequire
          : tls == "disable" ? DatabaseTlsMode::kDisable
                             : DatabaseTlsMode::kVerify;
  if (const std::string_view ca = trim(value_of(config, "caCertificate").value_or(""));
      !ca.empty()) {
    NUVRA_TRY_ASSIGN(s.ca_certificates, read_database_ca_certificates(ca));
  }
  s.table_scope = catalog::read_database_table_scope(value_of(config, "tableScope"));
  s.notes = catalog::read_database_notes(value_of(config, "notes"));
  // A blank SSH host means a direct connection: s.ssh stays empty and the other SSH values are not
  // looked at.
  if (const std::string_view ssh_host = trim(value_of(config, "sshHost").value_or(""));
      !ssh_host.empty()) {
    DatabaseSshSettings ssh;
    NUVRA_TRY_ASSIGN(ssh.host, normalize_database_host(ssh_host));
    NUVRA_TRY_ASSIGN(ssh.port, port_rule(value_of(config, "sshPort"), 22,
                                         "The SSH port should be a number such as 22."));
    NUVRA_TRY_ASSIGN(ssh.user,
                     read_database_text_field(value_of(config, "sshUser"), "SSH user name", true));
    if (const std::string_view key = trim(value_of(config, "sshHostKey").value_or(""));
        !key.empty()) {
      // A key the user typed must be valid, otherwise the whole load is refused. A bad stored pin
      // below is merely ignored.
      NUVRA_TRY_LET(std::string fingerprint, normalize_ssh_fingerprint(key));
      ssh.host_key = std::move(fingerprint);
    }
    // A pin counts only for the host and port it was made for, so changing either one drops it.
    // The closing space matters: without it, port 22 would also match a pin that starts with
    // "host:2222".
    const std::string pin_prefix = fmt::format("{}:{} ", ssh.host, ssh.port);
    if (auto pinned = value_of(config, "sshHostKeyPinned");
        pinned && pinned->starts_with(pin_prefix)) {
      if (auto fingerprint = normalize_ssh_fingerprint(pinned->substr(pin_prefix.size()))) {
        ssh.pinned_host_key = std::move(*fingerprint);
      }
    }
    if (auto key = value_of(secrets, "sshPrivateKey")) {
      const std::string_view trimmed = trim(*key);
      // An oversized key is left out instead of failing the load, so ssh.private_key stays empty.
      if (!trimmed.empty() && trimmed.size() <= 32768) ssh.private_key = std::string(trimmed);
    }
    if (auto v = value_of(secrets, "sshKeyPassphrase"); v && !v->empty()) {
      ssh.key_passphrase = std::string(*v);
    }
    if (auto v = value_of(secrets, "sshPassword"); v && !v->empty()) {
      ssh.password = std::string(*v);
    }
    s.ssh = std::move(ssh);
  }
  // Without an id the settings still work, but open_database_session then stores no host key pin.
  if (instance_id) s.instance_id = std::string(*instance_id);
  return s;
}

// Asks the user to connect again when the entry is absent, belongs to another connector, is not
// connected or has no secret. Failures while reading the registry or the secret are passed on as
// they are.
Result<DatabaseConnectionSettings> load_database_connection_settings(std::string_view instance_id) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                auth::load_connection_auth_registry(location));
  auto it = registry.connections.find(std::string(instance_id));
  const auto reauth = [] {
    return std::unexpected(Error(database_error(
        "connection_reauth_required", "Connect this database again in App Connections.")));
  };
  if (it == registry.connections.end() || it->second.connector_id != "database" ||
      it->second.lifecycle_state != auth::ConnectionLifecycleState::kConnected) {
    return reauth();
  }
  const auth::ConnectionAuthState& state = it->second;
  if (!state.auth || !state.auth->secret_ref) return reauth();
  NUVRA_TRY_LET(auto secret, auth::read_connection_secret(state.instance_id, state.generation,
                                                          *state.auth->secret_ref));
  if (!secret) return reauth();
  std::optional<std::string_view> token_type;
  // This view points into the local registry, which lives until the settings have been built.
  if (state.auth->token_type) token_type = *state.auth->token_type;
  return database_settings_from_values(instance_id, token_type, state.auth->connection_config,
                                       secret->credential_values);
}

// Permit state of one connection, shared by its permits and waiters through shared_ptr. The mutex
// guards all the other fields except the condition variable, and available stays between 0 and 2.
struct DatabasePermit::Slots {
  std::mutex mutex;
  std::condition_variable freed;
  int available = 2;
  // Waiters in arrival order; only the front one may take a free permit.
  std::deque<std::uint64_t> queue;
  std::uint64_t next_ticket = 0;
};

DatabasePermit::DatabasePermit(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
// Moving empties the source, so its destructor returns early and the permit is given back once
// only.
DatabasePermit::DatabasePermit(DatabasePermit&& other) noexcept : slots_(std::move(other.slots_)) {}

DatabasePermit::~DatabasePermit() {
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->mutex);
    ++slots_->available;
  }
  // Wakes every waiter, because only the one at the front may proceed and notify_one could pick
  // another. The shared_ptr keeps the slots alive during the call.
  slots_->freed.notify_all();
}

std::optional<DatabasePermit> acquire_database_permit(std::string_view instance_id,
                                                      std::chrono::milliseconds wait) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<DatabasePermit::Slots>, std::less<>> registry;
  std::shared_ptr<DatabasePermit::Slots> slots;
  {
    // Held only for the lookup, so a caller waiting on one connection does not hold up callers of
    // another.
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
  // The condition is tested before any waiting, so a free permit is taken at once. If tickets 0
  // and 1 hold both permits, ticket 2 waits until a destructor raises available from 0 to 1. On
  // timeout the result is false.
  const bool got = slots->freed.wait_for(
      lock, wait, [&] { return slots->queue.front() == ticket && slots->available > 0; });
  // The ticket must leave the queue after a timeout as well; left at the front, it would block
  // every later caller.
  slots->queue.erase(std::find(slots->queue.begin(), slots->queue.end(), ticket));
  if (got) --slots->available;
  lock.unlock();
  // The next waiter may now be at the front.
  slots->freed.notify_all();
  if (!got) return std::nullopt;
  return DatabasePermit(std::move(slots));
}

}  // namespace nuvra::domain::connectors::database
