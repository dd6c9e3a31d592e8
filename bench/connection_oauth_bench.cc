// Connections against the plain work under them:
//   - route resolution over 1,000 grants and 200 instances against plain SELECTs of the three
//     tables (every row stepped and its columns read);
//   - an OAuth callback from the accepted connection to the whole page (claim, token exchange at
//     an instant fake endpoint, vault, commit, capability view), against a floor written by hand
//     with the libraries alone (below), and against the bare exchange alone.
// The printed ratio is ours over the baseline (time), with quartiles.
//
// The callback floor, each step with what asks for it:
//   1. accept the callback, read its request, POST the code to the token endpoint and answer
//      the page (the loopback listener and the Google code exchange);
//   2. the registry's location resolved: the cloud account settings looked for, the database
//      opened read-only and asked whether the machine was ever linked (every registry operation
//      resolves it anew);
//   3. the claim: under the process-wide registry lock the registry looked at, read and parsed,
//      the session marked and the registry saved: a temporary file written (and synced, the
//      durable point of ours), the old file renamed to a backup, the new one renamed in, the
//      backup removed;
//   4. the token set stored in the vault under its lock (process mutex, the folder made sure
//      of, the lock file taken at once, the rotation journal looked for): the current key id
//      read from the key file, the key read on a worker thread with a bounded wait,
//      AES-256-GCM under a fresh nonce, the envelope created exclusively, written, synced and
//      renamed in;
//   5. the commit: load and save as in 3 (refused on another generation or without an active
//      attempt);
//   6. the secret the re-authorization's start wrote deleted from the vault under its lock
//      (the commit drops a replaced reference);
//   7. the connection capability view rebuilt before the page: the configuration load's reads,
//      the MCP servers file looked for, the registry resolved and loaded, the stored projection
//      rows read to compare and the changed one rewritten in one immediate transaction, the
//      active capability grants listed. (Building the catalog projection in memory has no
//      hand-written form and is left out of the floor.)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench_dir.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/oauth_start.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/store/route_resolution.h"
#include "hand_sql.h"
#include "hand_vault.h"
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
namespace sv = nuvra::domain::connectors::secret_vault;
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
  // The callback floor of the header, on files of its own beside ours: the registry as ours
  // left it, a vault folder with its lock file, and the application database.
  const std::filesystem::path floor_dir = root().path() / "floor";
  const std::filesystem::path floor_vault = floor_dir / "vault";
  std::filesystem::create_directories(floor_vault);
  const std::filesystem::path data = root().path() / "data";
  const std::filesystem::path floor_registry = floor_dir / "registry.json";
  bench_files::write_synced(floor_registry, hand_vault::read_whole(location.path));
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  const std::filesystem::path key_file = vault.directory / std::string(sv::kVaultKeyFile);
  const std::string app_db = (data / "app.db").string();
  std::mutex registry_mutex;
  std::uint64_t saves = 0;
  auto new_name = [&](std::string_view suffix) {
    return fmt::format("registry.{}-{}{}", ::getpid(), ++saves, suffix);
  };
  // The location: the cloud account settings looked for, then the database asked read-only
  // whether this machine was ever linked.
  auto resolve_location = [&] {
    const int fd = ::open((data / "state" / "cloud-account.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    // Any failure reads as "never linked", as the resolver takes it.
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(app_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT EXISTS(SELECT 1 FROM cloud_account_links)", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  };
  auto load_registry = [&] {
    struct ::stat info {};
    if (::stat(floor_registry.c_str(), &info) != 0) std::abort();
    return hand_vault::parse_or_abort(hand_vault::read_whole(floor_registry));
  };
  // One load-change-save under the process-wide registry lock: the temporary file written and
  // synced, the old file renamed to a backup, the new one renamed in, the backup removed.
  auto registry_step = [&](std::string_view member) {
    std::lock_guard lock(registry_mutex);
    boost::json::value registry = load_registry();
    registry.as_object()[member] = saves;
    const std::string text = boost::json::serialize(registry);
    std::filesystem::create_directories(floor_dir);
    const std::filesystem::path temporary = floor_dir / new_name(".tmp");
    const std::filesystem::path backup = floor_dir / new_name(".bak");
    bench_files::write_synced(temporary, text);
    if (::rename(floor_registry.c_str(), backup.c_str()) != 0 ||
        ::rename(temporary.c_str(), floor_registry.c_str()) != 0 || ::unlink(backup.c_str()) != 0) {
      std::abort();
    }
  };
  // The vault lock: the process mutex, the folder made sure of, the lock file taken at once;
  // then the rotation journal looked for (a write is refused during one).
  auto vault_locked = [&](auto&& work) {
    std::lock_guard process(hand_vault::vault_mutex());
    std::filesystem::create_directories(floor_vault);
    hand_vault::FlockHeld lock(floor_vault / "vault.lock", LOCK_EX | LOCK_NB);
    struct ::stat info {};
    if (::stat((floor_vault / "vault-rotation.json").c_str(), &info) == 0) std::abort();
    work();
  };
  const std::string tokens = boost::json::serialize(boost::json::object{
      {"accessToken", std::string(200, 'a')}, {"refreshToken", std::string(100, 'r')}});
  std::optional<std::filesystem::path> previous_secret;
  auto store_secret = [&] {
    vault_locked([&] {
      const std::string key_id = hand_vault::parse_or_abort(hand_vault::read_whole(key_file))
                                     .at("currentKeyId")
                                     .as_string()
                                     .c_str();
      const std::string key = hand_vault::key_on_worker(key_id);
      const std::string id = fmt::format("app-google-drive-{}-{}", saves, ::getpid());
      const boost::json::object aad{{"envelopeVersion", 1},
                                    {"keyId", key_id},
                                    {"instanceId", "app:google-drive"},
                                    {"generation", saves},
                                    {"secretRefId", id}};
      const boost::json::object envelope = hand_vault::sealed_envelope(key, key_id, aad, tokens);
      const std::filesystem::path target = floor_vault / (id + ".json");
      const std::filesystem::path temporary = floor_vault / (id + ".tmp");
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const std::string text = boost::json::serialize(envelope);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
          ::fsync(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        std::abort();
      }
      ::close(fd);
      previous_secret = target;
    });
  };
  std::optional<std::filesystem::path> replaced_secret;
  auto delete_replaced = [&] {
    if (!replaced_secret) return;
    vault_locked([&] {
      if (::unlink(replaced_secret->c_str()) != 0) std::abort();
    });
  };
  // The capability view: the configuration document's load (no document here: the skills
  // folder made sure of, both document files looked for, the app connections sidecar, the
  // managed gateway file and the media defaults read), the MCP servers file looked for, the
  // registry resolved and loaded again, then one immediate transaction that reads the stored
  // projection rows to compare and rewrites the one that changed, and the active capability
  // grants listed.
  const std::filesystem::path runtime_state = data / "state" / "runtime";
  const std::vector<std::filesystem::path> config_files = {
      runtime_state / "nuvra-runtime-config.json",
      runtime_state / "runtime-config.json",
      runtime_state / "app-connections.json",
      runtime_state / "nuvra-cloud-gateway.json",
      runtime_state / "nuvra-media-model-defaults.json",
      data / "state" / "mcp" / "servers.json"};
  auto floor_db = nuvra::storage::open_app_database();
  if (!floor_db) return 1;
  std::uint64_t row_round = 0;
  auto capability_view = [&] {
    std::filesystem::create_directories(data / "components" / "skills");
    for (const auto& f : config_files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::close(fd);
      benchmark::DoNotOptimize(hand_vault::parse_or_abort(hand_vault::read_whole(f)));
    }
    resolve_location();
    benchmark::DoNotOptimize(load_registry());
    auto tx = nuvra::storage::Transaction::immediate(*floor_db);
    if (!tx) std::abort();
    hand_sql::step(*floor_db, "SELECT * FROM app_connection_instances WHERE projection_managed = 1",
                   {});
    hand_sql::step(*floor_db, "SELECT * FROM app_connection_resources WHERE projection_managed = 1",
                   {});
    hand_sql::step(*floor_db, "UPDATE app_connection_instances SET updated_at = ?1 WHERE id = ?2",
                   {std::to_string(++row_round), std::string("app:google-drive")});
    if (!tx->commit()) std::abort();
    hand_sql::step(*floor_db,
                   "SELECT * FROM app_connection_grants WHERE scope_kind = 'capability' AND "
                   "status = 'active'",
                   {});
  };
  auto bare_durable_round = [&]() -> double {
    std::thread server([&] { bare_exchange_once(bare, token_url, page_size); });
    const double t = seconds_of([&] {
      benchmark::DoNotOptimize(get_until_closed(bare_port, "/cb"));
      resolve_location();
      registry_step("claimed");
      replaced_secret = previous_secret;
      store_secret();
      registry_step("committed");
      delete_replaced();
      capability_view();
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
  print("callback accept-to-page vs its floor by hand (goal <= 2)", ours, floor);
  print("callback accept-to-page vs bare exchange + one POST", ours, base);
  ::close(bare);
  return 0;
}
