// The connection secret vault and registry against the plain work under them:
//   - an installed seal + open of a 1 KiB secret (two platform key reads, each on a thread of
//     its own) against reading the envelope file and the store entry on the calling thread;
//   - a portable open against one bare argon2id_hash_raw with the same parameters;
//   - a change of a 200-entry connection auth registry (lock, load, change, save) against an
//     atomic write of the same bytes.
// The printed ratio is the baseline's time over ours.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_dir.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "paired.h"
#include "platform/credential_store.h"
#include "platform/private_files.h"
#include "storage/atomic_file.h"

namespace {

namespace sv = nuvra::domain::connectors::secret_vault;
namespace auth = nuvra::domain::connectors::auth;

nuvra_bench::BenchDir& root() {
  static nuvra_bench::BenchDir dir("nuvra-vault-bench");
  return dir;
}

void use_root() {
  setenv("NUVRA_DATA_DIR", (root().path() / "data").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (root().path() / "standin").c_str(), 1);
  unsetenv("NUVRA_PORTABLE_ROOT");
  unsetenv("NUVRA_DOGFOOD_DISABLE_KEYCHAIN");
}

sv::ConnectionSecretValue kib_value() {
  sv::ConnectionSecretValue value;
  value.access_token = std::string(900, 'a');
  value.refresh_token = std::string(124, 'r');
  return value;
}

sv::ConnectionSecretEnvelopeAad aad_for(std::string id) {
  sv::ConnectionSecretEnvelopeAad aad;
  aad.instance_id = "app:bench";
  aad.generation = 1;
  aad.secret_ref_id = std::move(id);
  return aad;
}

void BM_InstalledSealOpen(benchmark::State& state) {
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  const std::string key_id = *sv::ensure_current_vault_key_id(vault);
  const sv::ConnectionSecretValue value = kib_value();
  for (auto _ : state) {
    auto envelope = sv::seal_secret_envelope(vault, value, aad_for("bench"), key_id);
    auto opened = sv::open_secret_envelope(vault, *envelope);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_InstalledSealOpen);

// The two parts of the installed pair on their own: one store read on the calling thread, and
// one through a reader thread.
void BM_StoreEntryRead(benchmark::State& state) {
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  const std::string key_id = *sv::ensure_current_vault_key_id(vault);
  auto entry = nuvra::platform::CredentialEntry::open(sv::kConnectionVaultService, key_id);
  for (auto _ : state) benchmark::DoNotOptimize(entry->get_secret_text());
}
BENCHMARK(BM_StoreEntryRead);
void BM_PlatformKeyRead(benchmark::State& state) {
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  const std::string key_id = *sv::ensure_current_vault_key_id(vault);
  bench_paired::time_checked(state, [&] { return sv::read_platform_vault_key(vault, key_id); });
}
BENCHMARK(BM_PlatformKeyRead);

}  // namespace

int main(int argc, char** argv) {
  use_root();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  // Installed: seal + open against the two reads it cannot do without.
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  auto ref = sv::create_connection_secret(vault, "app:bench", 1, kib_value());
  if (!ref) return 1;
  const std::string key_id = *sv::ensure_current_vault_key_id(vault);
  const auto envelope_path = *sv::connection_secret_path(vault, ref->id);
  const sv::ConnectionSecretValue value = kib_value();
  auto seal_open = [&] {
    auto envelope = sv::seal_secret_envelope(vault, value, aad_for(ref->id), key_id);
    auto opened = sv::open_secret_envelope(vault, *envelope);
    benchmark::DoNotOptimize(opened);
  };
  auto entry = nuvra::platform::CredentialEntry::open(sv::kConnectionVaultService, key_id);
  auto read_files = [&] {
    auto envelope = nuvra::platform::read_private_file(envelope_path);
    auto key = entry->get_secret_text();
    benchmark::DoNotOptimize(envelope);
    benchmark::DoNotOptimize(key);
  };
  bench_paired::print_ratio("installed seal+open vs envelope+entry reads",
                            bench_paired::paired_ratio(seal_open, read_files, 21));

  // Portable: one open is one derivation.
  const sv::SecretVault portable = sv::open_secret_vault_with(
      root().path() / "portable-vault", nullptr, true,
      std::make_shared<sv::PortableVaultSession>("a portable pass phrase"));
  auto sealed = sv::seal_secret_envelope(portable, value, aad_for("p"), "portable-v1");
  if (!sealed) return 1;
  auto portable_open = [&] {
    auto opened = sv::open_secret_envelope(portable, *sealed);
    benchmark::DoNotOptimize(opened);
  };
  const std::string phrase = "a portable pass phrase";
  const std::string salt(16, 's');
  auto bare_argon2 = [&] {
    std::string key(32, '\0');
    const int rc = argon2id_hash_raw(3, 65536, 1, phrase.data(), phrase.size(), salt.data(),
                                     salt.size(), key.data(), key.size());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(key);
  };
  bench_paired::print_ratio(
      "portable open vs argon2id_hash_raw",
      bench_paired::paired_ratio(portable_open, bare_argon2, 11, std::chrono::milliseconds(400)));

  // A change of a 200-entry registry against an atomic write of its bytes.
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  auth::ConnectionAuthRegistry registry;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "app:connection-" + std::to_string(i);
    auth::ConnectionAuthState state =
        auth::default_connection_auth_state(id, "connector", "oauth", "2026-03-01T10:00:00+00:00");
    state.generation = 3;
    state.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    state.auth.emplace();
    state.auth->account_email = "user" + std::to_string(i) + "@example.com";
    state.auth->scopes = {"read", "write"};
    state.auth->secret_ref = sv::ConnectionSecretRef{"s-" + std::to_string(i), "t"};
    state.auth->expires_at = "2099-01-01T00:00:00+00:00";
    registry.connections[id] = state;
  }
  if (!auth::save_connection_auth_registry(location.path, registry)) return 1;
  const std::string bytes = nuvra::to_json_text(registry, nuvra::json::Style::kPretty);
  const auto plain = location.path.parent_path() / "plain-copy.json";
  auto change = [&] {
    auto changed = auth::disconnect_connection_auth_state(location, "app:changed", "c", "oauth");
    benchmark::DoNotOptimize(changed);
  };
  auto atomic_write = [&] {
    auto written = nuvra::storage::write_file_atomic(plain, bytes);
    benchmark::DoNotOptimize(written);
  };
  bench_paired::print_ratio("200-entry registry change vs atomic write",
                            bench_paired::paired_ratio(change, atomic_write, 21));
  return 0;
}
