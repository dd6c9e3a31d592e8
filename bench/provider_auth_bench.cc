// The OpenAI sign-in against the plain work under it:
//   - the callback from the accepted connection to the whole page (consume, token exchange at
//     an instant fake endpoint, vault, connection and catalog commits, projection sync), against
//     a bare one-shot HTTP exchange that makes one POST to the same fake followed by the seven
//     synced file commits a sign-in makes, and against the exchange alone;
//   - a projection sync with nothing to change, against the reads it must make (the three files
//     it looks at: auth-profiles.json, models.json, the configuration document; the registry
//     at each of its two locked reads; the account's secret in the vault) and its audit line, and
//     against the three files alone.
// The printed ratio is ours over the baseline (time), with quartiles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/config/config_paths.h"
#include "commands/config/provider_auth_projection.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/provider_auth/openai_oauth.h"
#include "commands/provider_auth/provider_auth_commands.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "invoke/app_handle.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "loopback_rounds.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "synced_files.h"
#include "testing/fake_oauth_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace {

using loopback_rounds::bare_exchange_once;
using loopback_rounds::get_until_closed;
using loopback_rounds::print;
using loopback_rounds::seconds_of;
namespace cc = nuvra::commands::connectors;
namespace pa = nuvra::commands::provider_auth;
namespace config = nuvra::commands::config;
namespace rt = nuvra::runtime::nuvra_runtime;

nuvra_bench::BenchDir& root() {
  static nuvra_bench::BenchDir dir("nuvra-provider-auth-bench");
  return dir;
}

std::string query_value(const std::string& text, std::string_view key) {
  const std::size_t at = text.find(std::string(key) + "=");
  const std::size_t start = at + key.size() + 1;
  return text.substr(start, text.find_first_of("&\r\n", start) - start);
}

}  // namespace

int main() {
  setenv("NUVRA_DATA_DIR", (root().path() / "data").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (root().path() / "standin").c_str(), 1);
  setenv("OPENCLAW_STATE_DIR", (root().path() / "openclaw").c_str(), 1);
  if (!nuvra::wiring::register_all_app_migrations()) return 1;

  nuvra::testing::FakeOAuthServer provider;
  provider.add_client(std::string(pa::openai_oauth_client_id()));
  provider.add_client("cid");
  setenv("NUVRA_ENDPOINT_OPENAI_AUTH", provider.origin().c_str(), 1);
  const std::uint16_t port = loopback_rounds::free_loopback_port();
  setenv("NUVRA_OAUTH_CALLBACK_PORT_OPENAI", std::to_string(port).c_str(), 1);
  auto app = std::make_shared<nuvra::invoke::RecordingAppHandle>();
  pa::ProviderOAuthRuntimeState runtime;

  std::size_t page_size = 0;
  auto callback_round = [&]() -> double {
    auto prepared = pa::prepare_provider_oauth_start();
    if (!prepared) std::abort();
    auto task = pa::connect_openai_account(*app, runtime, prepared->session);
    runtime.listener_tasks->track("openai", task);
    const std::string authorize = nuvra::testing::http_get_raw(prepared->browser_url);
    const std::string code = query_value(authorize, "code");
    const std::string target =
        "/auth/callback?code=" + code + "&state=" + prepared->session.state_nonce;
    while (!task->listening()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::size_t bytes = 0;
    const double t = seconds_of([&] { bytes = get_until_closed(port, target); });
    while (!task->finished()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    page_size = bytes;
    return t;
  };
  const std::string token_url = provider.origin() + "/token";
  std::uint16_t bare_port = 0;
  const int bare = loopback_rounds::listen_loopback(bare_port);
  auto bare_round = [&]() -> double {
    std::thread server([&] { bare_exchange_once(bare, token_url, page_size); });
    const double t = seconds_of([&] { (void)get_until_closed(bare_port, "/cb"); });
    server.join();
    return t;
  };
  for (int i = 0; i < 3; ++i) {
    callback_round();
    bare_round();
  }
  // The durable commits a sign-in makes, by hand: the provider registry rewritten at each of
  // its five steps (consumed session, exchange, connected credential, model catalog, projection
  // outcome), the token bundle's vault file and the projected auth profile, each written to a
  // temporary file, synced, renamed over and its folder synced.
  const std::filesystem::path floor_dir = root().path() / "floor";
  std::filesystem::create_directories(floor_dir);
  const auto size_of = [](const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? std::size_t{1024} : static_cast<std::size_t>(n);
  };
  const std::string registry_text(size_of(rt::provider_auth_registry_path()), 'r');
  const std::string profile_text(size_of(config::runtime_auth_profiles_path()), 'p');
  const std::string secret_text(1024, 's');
  auto durable_write = [&](const std::string& name, const std::string& text) {
    const std::filesystem::path target = floor_dir / name;
    const std::filesystem::path temp = floor_dir / (name + ".tmp");
    bench_files::write_synced(temp, text);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
    bench_files::sync_folder(floor_dir);
  };
  auto bare_durable_round = [&]() -> double {
    std::thread server([&] { bare_exchange_once(bare, token_url, page_size); });
    const double t = seconds_of([&] {
      (void)get_until_closed(bare_port, "/cb");
      for (int i = 0; i < 5; ++i) durable_write("registry.json", registry_text);
      durable_write("secret.json", secret_text);
      durable_write("auth-profiles.json", profile_text);
    });
    server.join();
    return t;
  };
  bare_durable_round();
  {
    std::vector<double> ours, base, floor;
    for (int round = 0; round < 31; ++round) {
      if (round % 2 == 0) {
        ours.push_back(callback_round());
        base.push_back(bare_round());
        floor.push_back(bare_durable_round());
      } else {
        floor.push_back(bare_durable_round());
        base.push_back(bare_round());
        ours.push_back(callback_round());
      }
    }
    print("OpenAI callback accept-to-page vs bare exchange + POST + its 7 commits (goal <= 2)",
          ours, floor);
    print("OpenAI callback accept-to-page vs bare exchange + one POST", ours, base);
  }
  ::close(bare);

  // The account is connected now; a models.json of the gateway's own is there too.
  if (!nuvra::storage::write_file_atomic(
          config::runtime_models_path(),
          R"({"providers":{"openai-codex":{"models":[{"id":"gpt-5.6-sol"}]}}})")) {
    return 1;
  }
  const pa::ProviderAuthService service = pa::open_provider_auth_service();
  if (!pa::sync_provider_projection(service, "openai")) return 1;
  const std::vector<std::filesystem::path> files = {config::runtime_auth_profiles_path(),
                                                    config::runtime_models_path(),
                                                    config::nuvra_runtime_config_file()};
  auto read_three = [&] {
    for (const auto& f : files) {
      auto bytes = nuvra::storage::read_file_if_exists(f);
      if (!bytes || !*bytes || !nuvra::json::parse(**bytes)) std::abort();
    }
  };
  auto sync_once = [&] {
    auto synced = pa::sync_provider_projection(service, "openai");
    if (!synced || synced->changed) std::abort();
  };
  // What the sync must read besides them: the registry at each of the two steps that look at
  // it (the expiry, whose record the projection goes on from; the outcome record's own read,
  // which must see another process's change), the signed-in account's secret from the vault;
  // and the audit line it appends.
  const std::filesystem::path registry_path = rt::provider_auth_registry_path();
  const auto registry = rt::read_provider_auth_registry(registry_path);
  if (!registry || !registry->providers.contains("openai") ||
      !registry->providers.at("openai").auth ||
      !registry->providers.at("openai").auth->secret_ref) {
    return 1;
  }
  const rt::ProviderSecretRef secret_ref = *registry->providers.at("openai").auth->secret_ref;
  const std::filesystem::path audit_path = nuvra::storage::manager_audit_log_path();
  auto required_reads = [&] {
    read_three();
    for (int i = 0; i < 2; ++i) {
      auto bytes = nuvra::storage::read_file_if_exists(registry_path);
      if (!bytes || !*bytes || !nuvra::json::parse(**bytes)) std::abort();
    }
    auto secret = rt::resolve_provider_secret(secret_ref);
    if (!secret || !*secret) std::abort();
    const int fd = ::open(audit_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    const std::string line = "[bench] [provider_auth.projection.sync] provider=openai\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) std::abort();
    ::close(fd);
  };
  for (int i = 0; i < 3; ++i) {
    sync_once();
    read_three();
    required_reads();
  }
  std::vector<double> ours, base, floor;
  for (int round = 0; round < 41; ++round) {
    if (round % 2 == 0) {
      ours.push_back(seconds_of(sync_once));
      base.push_back(seconds_of(read_three));
      floor.push_back(seconds_of(required_reads));
    } else {
      floor.push_back(seconds_of(required_reads));
      base.push_back(seconds_of(read_three));
      ours.push_back(seconds_of(sync_once));
    }
  }
  print("projection sync, nothing to change, vs its reads and audit line (goal <= 1.5)", ours,
        floor);
  print("projection sync, nothing to change, vs reading the three files", ours, base);
  return 0;
}
