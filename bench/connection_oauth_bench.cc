// Connections against the plain work under them:
//   - route resolution over 1,000 grants and 200 instances against plain SELECTs of the three
//     tables (every row stepped and its columns read);
//   - an OAuth callback from the accepted connection to the whole page (claim, token exchange at
//     an instant fake endpoint, vault, commit, row refresh), against a bare one-shot HTTP
//     exchange that makes one POST to the same fake followed by the synced file commits the
//     callback makes (two registry rewrites, one vault file) and the one database transaction
//     of its row refresh (one row rewritten), and against the exchange alone.
// The printed ratio is ours over the baseline (time), with quartiles.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench_dir.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/oauth_start.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/store/route_resolution.h"
#include "invoke/app_handle.h"
#include "loopback_rounds.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "synced_files.h"
#include "testing/fake_oauth_server.h"
#include "utils/http_client/http_client.h"
#include "wiring/app_migrations.h"

namespace {

using loopback_rounds::bare_exchange_once;
using loopback_rounds::get_until_closed;
using loopback_rounds::print;
using loopback_rounds::seconds_of;
namespace cc = nuvra::commands::connectors;
namespace auth = nuvra::domain::connectors::auth;
namespace oauth = nuvra::domain::connectors::oauth;
namespace store = nuvra::domain::connectors::store;
using Clock = std::chrono::steady_clock;

nuvra_bench::BenchDir& root() {
  static nuvra_bench::BenchDir dir("nuvra-oauth-bench");
  return dir;
}

void fill_store(nuvra::storage::Connection& c) {
  (void)c.exec("BEGIN IMMEDIATE");
  for (int i = 0; i < 200; ++i) {
    (void)c.exec(fmt::format(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
        "status, auth_kind, capability_ids_json, metadata_json, created_at, updated_at) VALUES "
        "('app:i{0}', 'svc', 'app', 'provider-api', 'Instance {0}', 'configured', 'api-key', "
        "'[\"cap.0\",\"cap.1\",\"cap.2\",\"cap.3\",\"cap.4\",\"cap.5\",\"cap.6\",\"cap.7\",\"cap."
        "8\","
        "\"cap.9\"]', '{{\"profileIdentity\":{{\"accountId\":\"a{0}\"}}}}', 't', 't')",
        i));
    (void)c.exec(fmt::format(
        "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, display_name, "
        "status, capability_ids_json, source_ref, created_at, updated_at) VALUES ('r{0}', "
        "'app:i{0}', 'svc', 'box', 'Box {0}', 'configured', '[]', 'box/{0}', 't', 't')",
        i));
  }
  for (int g = 0; g < 1000; ++g) {
    const int instance = g % 200;
    const int capability = (g / 200) * 2 + (g % 2);
    (void)c.exec(fmt::format(
        "INSERT INTO app_connection_grants (id, instance_id, capability_id, scope_kind, scope_id, "
        "status, created_at, updated_at) VALUES ('g{0}', 'app:i{1}', 'cap.{2}', '{3}', '{4}', "
        "'active', 't', 't')",
        g, instance, capability, g % 3 == 0 ? "role" : "capability",
        g % 3 == 0 ? fmt::format("role-{}", g % 7) : fmt::format("cap.{}", capability)));
  }
  (void)c.exec("COMMIT");
}

void plain_selects(nuvra::storage::Connection& c) {
  for (const char* sql :
       {"SELECT * FROM app_connection_grants", "SELECT * FROM app_connection_instances",
        "SELECT * FROM app_connection_resources"}) {
    auto s = c.prepare(sql);
    while (true) {
      auto r = s->step();
      if (!r || *r != nuvra::storage::StepResult::kRow) break;
      for (int i = 0; i < s->column_count(); ++i) benchmark::DoNotOptimize(s->column_text(i));
    }
  }
}

void BM_RouteResolution(benchmark::State& state) {
  auto c = nuvra::storage::open_app_database();
  store::ResolveConnectionRouteInput in;
  in.capability_id = "cap.3";
  in.role_id = "role-3";
  bench_paired::time_checked(state, [&] { return store::resolve_connection_route(*c, in); });
}
BENCHMARK(BM_RouteResolution);

void BM_PlainSelects(benchmark::State& state) {
  auto c = nuvra::storage::open_app_database();
  for (auto _ : state) plain_selects(*c);
}
BENCHMARK(BM_PlainSelects);

std::string query_value(const std::string& location, std::string_view key) {
  const std::size_t at = location.find(std::string(key) + "=");
  const std::size_t start = at + key.size() + 1;
  return location.substr(start, location.find('&', start) - start);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("NUVRA_DATA_DIR", (root().path() / "data").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (root().path() / "standin").c_str(), 1);
  if (!nuvra::wiring::register_all_app_migrations()) return 1;
  {
    auto c = nuvra::storage::open_app_database();
    if (!c) return 1;
    fill_store(*c);
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  {
    auto c = nuvra::storage::open_app_database();
    store::ResolveConnectionRouteInput in;
    in.capability_id = "cap.3";
    in.role_id = "role-3";
    if (!store::resolve_connection_route(*c, in)) return 1;
    std::vector<double> ours, base;
    for (int round = 0; round < 31; ++round) {
      auto resolve = [&] {
        for (int i = 0; i < 20; ++i)
          benchmark::DoNotOptimize(store::resolve_connection_route(*c, in));
      };
      auto selects = [&] {
        for (int i = 0; i < 20; ++i) plain_selects(*c);
      };
      if (round % 2 == 0) {
        ours.push_back(seconds_of(resolve));
        base.push_back(seconds_of(selects));
      } else {
        base.push_back(seconds_of(selects));
        ours.push_back(seconds_of(resolve));
      }
    }
    print("route resolution vs plain SELECTs of the three tables", ours, base);
  }

  // The callback: the fake provider answers at once; both sides make one POST to it.
  nuvra::testing::FakeOAuthServer provider;
  provider.add_client("cid", "csecret");
  setenv("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", (provider.origin() + "/token").c_str(), 1);
  setenv("NUVRA_ENDPOINT_GOOGLE_APIS", provider.origin().c_str(), 1);
  nuvra::invoke::RecordingAppHandle app;
  auto runtime = std::make_shared<cc::ConnectionOAuthRuntimeState>();
  const std::uint16_t port = loopback_rounds::free_loopback_port();
  setenv("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(port).c_str(), 1);
  const std::string redirect = cc::default_redirect_uri(cc::kGoogleCallback);
  const oauth::GoogleOAuthClient client{"default", "cid", "csecret"};
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  // One round of ours, untimed up to the connection: a session, its task, a code.
  std::size_t page_size = 0;
  auto callback_round = [&]() -> double {
    auth::PendingOAuthStart start;
    start.instance_id = "app:google-drive";
    start.connector_id = "google";
    start.pkce_verifier = *oauth::random_token();
    auto session = auth::create_pending_oauth_session(location, start);
    auto listener = cc::BoundCallbackListener::bind(port);
    if (!session || !listener) std::abort();
    auto task = cc::OAuthCallbackTask::spawn(
        cc::CallbackTaskSpec{cc::AppRef(app), runtime, "app:google-drive", session->instance_id,
                             *session, cc::kGoogleCallback,
                             cc::connection_callback_policy(cc::kGoogleCallback),
                             cc::google_callback_steps(*session, client)},
        std::move(*listener));
    runtime->track("app:google-drive", task);
    const std::string authorize = nuvra::testing::http_get_raw(
        provider.origin() + "/o/oauth2/v2/auth?client_id=cid&redirect_uri=" +
        oauth::form_encode(redirect) + "&state=" + session->state_nonce +
        "&code_challenge=" + oauth::pkce_s256_challenge(*session->pkce_verifier));
    const std::string code = query_value(authorize, "code");
    const std::string target =
        std::string(cc::kGoogleCallback.path) + "?code=" + code + "&state=" + session->state_nonce;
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
    const double t =
        seconds_of([&] { benchmark::DoNotOptimize(get_until_closed(bare_port, "/cb")); });
    server.join();
    return t;
  };
  for (int i = 0; i < 3; ++i) {
    callback_round();
    bare_round();
  }
  // The durable commits of a callback, by hand, as the registry and the vault make them: the
  // registry rewritten at the claim and at the commit (a synced temporary file, the old file
  // kept as a backup, the new one renamed in), and the token bundle's vault file (synced,
  // renamed in, its folder synced).
  const std::filesystem::path floor_dir = root().path() / "floor";
  std::filesystem::create_directories(floor_dir);
  std::error_code size_ec;
  const std::string registry_text(
      std::max<std::size_t>(std::filesystem::file_size(location.path, size_ec), 1024), 'r');
  const std::string secret_text(1024, 's');
  auto registry_commit = [&] {
    bench_files::write_synced(floor_dir / "registry.json.tmp", registry_text);
    std::error_code ec;
    std::filesystem::rename(floor_dir / "registry.json", floor_dir / "registry.bak", ec);
    std::filesystem::rename(floor_dir / "registry.json.tmp", floor_dir / "registry.json");
  };
  auto secret_commit = [&] {
    bench_files::write_synced(floor_dir / "secret.tmp", secret_text);
    std::filesystem::rename(floor_dir / "secret.tmp", floor_dir / "secret.json");
    bench_files::sync_folder(floor_dir);
  };
  // The row refresh before the page commits one transaction in app.db (the connection's row
  // changes its state): one row rewritten in an immediate transaction, as the sync takes it.
  auto floor_db = nuvra::storage::open_app_database();
  if (!floor_db) return 1;
  std::uint64_t row_round = 0;
  auto row_commit = [&] {
    auto tx = nuvra::storage::Transaction::immediate(*floor_db);
    auto s = floor_db->prepare("UPDATE app_connection_instances SET updated_at = ?1 WHERE id = ?2");
    if (!tx || !s || !s->bind_text(1, std::to_string(++row_round)) || !s->bind_text(2, "app:i0") ||
        !s->run() || !tx->commit()) {
      std::abort();
    }
  };
  auto bare_durable_round = [&]() -> double {
    std::thread server([&] { bare_exchange_once(bare, token_url, page_size); });
    const double t = seconds_of([&] {
      benchmark::DoNotOptimize(get_until_closed(bare_port, "/cb"));
      registry_commit();
      secret_commit();
      registry_commit();
      row_commit();
    });
    server.join();
    return t;
  };
  bare_durable_round();
  std::vector<double> ours, base, floor;
  for (int round = 0; round < 41; ++round) {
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
  print(
      "callback accept-to-page vs bare exchange + POST + its 3 file commits and row refresh "
      "(goal <= 2)",
      ours, floor);
  print("callback accept-to-page vs bare exchange + one POST", ours, base);
  ::close(bare);
  return 0;
}
