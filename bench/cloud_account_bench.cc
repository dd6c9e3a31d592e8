// Saving the cloud account with its secrets (a new vault secret, the document through a flushed
// temporary file and a rename, the replaced secret removed) against the same work by hand: the
// envelope sealed and written atomically, the document bytes written to a temporary file,
// flushed, renamed and the folder flushed. The printed ratio is the baseline's time over ours.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_dir.h"
#include "commands/cloud_account/cloud_account.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "paired.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"

namespace {

namespace ca = nuvra::commands::cloud_account;
namespace sv = nuvra::domain::connectors::secret_vault;

nuvra_bench::BenchDir& root() {
  static nuvra_bench::BenchDir dir("nuvra-cloud-account-bench");
  return dir;
}

void use_root() {
  setenv("NUVRA_DATA_DIR", (root().path() / "data").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (root().path() / "standin").c_str(), 1);
  unsetenv("NUVRA_PORTABLE_ROOT");
}

ca::CloudAccountSettings account(long n) {
  ca::CloudAccountSettings s;
  s.verified = true;
  // A new key each call, so every save writes a new secret as a sign-in does.
  s.api_key = std::string(ca::cloud_api_key_prefix()) + "_bench_key_" + std::to_string(n);
  s.gateway_token = "gateway-token";
  s.cloud_base_url = "https://cloud.example";
  s.portal_base_url = "https://cloud.example";
  s.account_id = "acc-bench";
  s.user_name = "Bench User";
  s.device_id = "dev_bench";
  s.has_gateway = true;
  s.gateway_base_url = "https://gw.example";
  return s;
}

void BM_SaveWithCredentials(benchmark::State& state) {
  long n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(ca::save_cloud_account_with_credentials(account(++n)));
}
BENCHMARK(BM_SaveWithCredentials);

}  // namespace

int main(int argc, char** argv) {
  use_root();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  long n = 0;
  auto ours = [&] {
    benchmark::DoNotOptimize(ca::save_cloud_account_with_credentials(account(++n)));
  };

  const sv::SecretVault vault = ca::open_cloud_credential_vault();
  const std::string key_id = *sv::ensure_current_vault_key_id(vault);
  const std::string document = ca::cloud_account_document_text(account(0));
  const auto folder = nuvra::storage_plane::state_dir();
  const auto envelope_path = root().path() / "by-hand-envelope.json";
  const auto document_path = folder / "by-hand-cloud-account.json";
  long m = 0;
  auto by_hand = [&] {
    sv::ConnectionSecretValue value;
    value.access_token = account(++m).api_key;
    value.credential_values.emplace("gatewayToken", "gateway-token");
    sv::ConnectionSecretEnvelopeAad aad;
    aad.instance_id = "cloud-account";
    aad.generation = 1;
    aad.secret_ref_id = "by-hand";
    auto envelope = sv::seal_secret_envelope(vault, value, aad, key_id);
    benchmark::DoNotOptimize(envelope);
    benchmark::DoNotOptimize(nuvra::storage::write_file_atomic(
        envelope_path, nuvra::to_json_text(*envelope)));
    benchmark::DoNotOptimize(nuvra::storage::write_file_atomic(document_path, document));
  };
  bench_paired::print_ratio("cloud account save with credentials vs envelope+document by hand",
                            bench_paired::paired_ratio(ours, by_hand, 21));
  return 0;
}
