// The SSH jump-host tunnel: the jump host's key is checked against the configured or pinned
// fingerprint before any authentication, one direct TCP/IP channel to the database is opened
// and served on an ephemeral loopback port to exactly one local peer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connectors/database/address_policy.h"
#include "domain/connectors/database/database_settings.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::database {

// The fingerprint the server showed, shared by the key check and its caller.
struct SshHostKeyCheck {
  std::optional<std::string> expected;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::string>> observed =
      std::make_shared<std::optional<std::string>>();
};

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key blob, as ssh-keygen -lf
// prints it.
std::string ssh_fingerprint_of_blob(std::string_view key_blob);

// Records the observed fingerprint (also on a refusal) and accepts when nothing is expected or
// the two texts are equal byte for byte.
bool check_ssh_server_key(const SshHostKeyCheck& check, std::string_view observed_fingerprint);

struct SshTunnel {
  DatabaseTarget target;  // 127.0.0.1:<local port>, class ssh
  std::string fingerprint;
};

// Opens the tunnel; the forwarder runs on its own thread until its one connection ends.
Result<SshTunnel> open_ssh_tunnel(const DatabaseConnectionSettings& settings);

}  // namespace nuvra::domain::connectors::database
