// A test-only driver of the connection secret vault and the connection auth registry, started
// by the process tests on their data folder and killed at random points:
//   vault_driver rotate              rotates the installed key (resumes a pending journal)
//   vault_driver migrate <n>         seals legacy files legacy-0 .. legacy-<n-1> in place
//   vault_driver hold-lock <ms>      holds the vault lock, says "held", then lets go
//   vault_driver bump <n>            raises the generation of "app:bump" n times (disconnects)
// Prints one line with the outcome and exits 0, or the error and exits 1.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/secret_vault/secret_vault.h"

namespace {

namespace sv = nuvra::domain::connectors::secret_vault;
namespace auth = nuvra::domain::connectors::auth;

int answer(bool ok, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return answer(false, "usage: vault_driver rotate|migrate|hold-lock|bump");
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  if (args[0] == "rotate") {
    auto rotated = sv::rotate_vault_key(vault);
    if (!rotated) return answer(false, rotated.error().text());
    return answer(true, nuvra::to_json_text(*rotated));
  }
  if (args[0] == "migrate" && args.size() == 2) {
    std::vector<sv::LegacySecretBinding> bindings;
    for (int i = 0; i < std::stoi(args[1]); ++i) {
      bindings.push_back({"app:legacy-" + std::to_string(i), "legacy-" + std::to_string(i),
                          static_cast<std::uint64_t>(i + 1)});
    }
    auto migrated = sv::migrate_legacy_connection_secrets(vault, bindings);
    if (!migrated) return answer(false, migrated.error().text());
    return answer(true, std::to_string(*migrated));
  }
  if (args[0] == "hold-lock" && args.size() == 2) {
    auto lock = sv::lock_connection_vault(vault);
    if (!lock) return answer(false, lock.error().text());
    answer(true, "held");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[1])));
    return 0;
  }
  if (args[0] == "bump" && args.size() == 2) {
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    for (int i = 0; i < std::stoi(args[1]); ++i) {
      auto bumped = auth::disconnect_connection_auth_state(location, "app:bump", "c", "oauth");
      if (!bumped) return answer(false, bumped.error().text());
    }
    return answer(true, "bumped");
  }
  return answer(false, "unknown mode");
}
