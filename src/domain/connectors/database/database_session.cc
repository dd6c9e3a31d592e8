// Opening a session: the target (directly or through the tunnel, with the key pin), the trust
// roots, then the engine's own connect and read-only preparation.
#include "domain/connectors/database/database_session.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "domain/connectors/auth/connection_config_patch.h"
#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/database/ssh_tunnel.h"
#include "utils/hash.h"

namespace nuvra::domain::connectors::database {
namespace {

// Opens a session in three stages: find the target to dial, directly or through the SSH tunnel,
// let the chosen engine connect to it, then record on the session how it was reached. Trust roots
// are read from disk once and shared by the whole process. The step limits are also process-wide,
// and both accessors copy them under this mutex, so a reader gets a consistent set.
std::mutex limits_mutex;
DatabaseStepLimits step_limits;

std::string der_to_pem(std::string_view der) {
  std::string b64 = base64_encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // PEM bodies are wrapped at 64 characters: 100 characters of base64 become lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace

// Compares the whole text, so a deadline error must be passed up unchanged; a prefix or suffix
// would stop it from matching.
bool is_deadline_error(const Error& error) { return error.text() == kDeadlineReached; }

void set_database_step_limits_for_testing(DatabaseStepLimits limits) {
  std::lock_guard guard(limits_mutex);
  step_limits = limits;
}

DatabaseStepLimits database_step_limits() {
  std::lock_guard guard(limits_mutex);
  return step_limits;
}

const std::string& system_root_certificates_pem() {
  // Loaded once per process; OpenSSL's default file honours SSL_CERT_FILE.
  static const std::string roots = [] {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    // An empty variable counts as unset. A file that cannot be opened gives empty text, which is
    // then kept for the life of the process.
    const std::string path = env != nullptr && *env ? env : X509_get_default_cert_file();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return roots;
}

std::string trust_bundle_pem(const DatabaseConnectionSettings& settings) {
  std::string bundle = system_root_certificates_pem();
  // Without this newline the first appended BEGIN line could run on from the last line of the
  // roots.
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  for (const std::string& der : settings.ca_certificates) bundle += der_to_pem(der);
  return bundle;
}

Result<std::unique_ptr<DatabaseSession>> open_database_session(
    const DatabaseConnectionSettings& settings, Deadline deadline) {
  DatabaseTarget target;
  std::optional<std::string> fingerprint;
  if (settings.ssh) {
    // Checked before the tunnel opens, so a refused address never causes an SSH connection.
    if (auto literal = parse_ip_literal(settings.host, settings.port);
        literal && is_forbidden_database_address(*literal)) {
      return fail(database_error(
          "database_address_not_allowed",
          "This address is link-local or a cloud metadata service; Nuvra does not connect to it."));
    }
    NUVRA_TRY_LET(SshTunnel tunnel, open_ssh_tunnel(settings));
    // The tunnel object ends with this block, so whatever the session still needs from it must
    // travel in target.
    target = std::move(tunnel.target);
    fingerprint = tunnel.fingerprint;
    // Trust on first use: the first key seen is pinned for this host and port. A failed pin
    // leaves the connection working; the next one pins again.
    if (!settings.ssh->host_key && !settings.ssh->pinned_host_key && settings.instance_id) {
      // The pin is built from the same host and port that database_settings_from_values later
      // compares. A fingerprint of the wrong shape gives no pin, and opening carries on.
      if (auto pin = ssh_host_key_pin(settings.ssh->host, settings.ssh->port, tunnel.fingerprint)) {
        (void)auth::pin_database_ssh_host_key(*settings.instance_id, *pin);
      }
    }
  } else {
    NUVRA_TRY_ASSIGN(target, resolve_database_target(settings.host, settings.port, settings.tls));
  }
  // Called only to fill the cache before the engine connects, so the result is dropped.
  if (settings.tls == DatabaseTlsMode::kVerify) (void)system_root_certificates_pem();
  Result<std::unique_ptr<DatabaseSession>> session = [&] {
    switch (settings.engine) {
      case DatabaseEngine::kMysql:
      case DatabaseEngine::kMariadb:
        return open_mysql_session(settings, target, deadline);
      case DatabaseEngine::kSqlServer:
        return open_sqlserver_session(settings, target, deadline);
      case DatabaseEngine::kPostgres:
        break;
    }
    return open_postgres_session(settings, target, deadline);
  }();
  // The fields below exist only on an opened session. A direct connection leaves the jump host
  // fingerprint empty.
  if (!session) return session;
  (*session)->network_class = target.network_class;
  (*session)->jump_host_fingerprint = fingerprint;
  return session;
}

}  // namespace nuvra::domain::connectors::database
