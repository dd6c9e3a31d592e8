// The OpenAI sign-in against the plain work under it:
//   - the callback from the accepted connection to the whole page (consume, token exchange at
//     an instant fake endpoint, vault, connection and catalog commits, projection sync), against
//     a floor written by hand with the libraries alone (below), and against a bare one-shot
//     HTTP exchange that makes one POST to the same fake;
//   - a projection sync with nothing to change, against a floor by hand (below) and against
//     reading its three files alone.
// The printed ratio is ours over the baseline (time), with quartiles.
//
// The sign-in floor, each step with what asks for it:
//   1. accept the callback, read its request, POST the code to the token endpoint and answer
//      the page (the listener and its token exchange);
//   2. the registry under its exclusive lock file, read, parsed and rewritten durably (temporary
//      file synced, renamed over, folder synced) with the pending session consumed: the consume
//      settles the session before the exchange;
//   3. the token bundle sealed into the vault under its lock: the key read on a worker thread
//      with a bounded wait, AES-256-GCM under a fresh nonce, the envelope written durably (the
//      vault keeps every token bundle);
//   4. the registry rewritten durably with the connected account and its secret reference (the
//      connect commit, refused on another generation);
//   5. the registry rewritten durably with the model catalog (the catalog commit, its own step);
//   6. the projection: the gateway's three files read and the auth profile written durably
//      (the account is new to the gateway);
//   7. the registry rewritten durably with the projection outcome, and its audit line appended.
// The sync floor, each step with what asks for it:
//   1. the registry read under its shared lock and parsed (stale access tokens are expired
//      first; the overview row and the generation come from it);
//   2. the gateway's three files read and parsed (auth-profiles.json, models.json, the
//      configuration document: the projection compares what is there), and the document's
//      load around it: the skills folder made sure of, the active runtime payload's record read
//      (the plugin folders lie under its folder), the legacy folders of the three built-in
//      plugins looked for, the four files it merges in looked for;
//   3. the account's secret resolved: its vault file looked up, the vault lock taken (a read
//      takes it: the process mutex, the vault folder made sure of, the lock file), the envelope
//      read, parsed and its binding checked, the key read on a worker
//      thread with a bounded wait, AES-256-GCM opened and the plaintext parsed, and the legacy
//      secret file looked for (a left-over must match and go);
//   4. the registry read again under its lock for the outcome record (it must see another
//      process's change; nothing changed, so nothing is written);
//   5. the audit line appended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/config/config_paths.h"
#include "commands/config/provider_auth_projection.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/provider_auth/openai_oauth.h"
#include "commands/provider_auth/provider_auth_commands.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "hand_vault.h"
#include "invoke/app_handle.h"
#include "loopback_rounds.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/state_layout.h"
#include "synced_files.h"
#include "testing/fake_oauth_server.h"
#include "utils/http_client/http_client.h"
#include "wiring/app_migrations.h"

namespace {

using namespace hand_vault;
using loopback_rounds::bare_exchange_once;
using loopback_rounds::get_until_closed;
using loopback_rounds::print;
using loopback_rounds::seconds_of;
namespace cc = nuvra::commands::connectors;
namespace pa = nuvra::commands::provider_auth;
namespace config = nuvra::commands::config;
namespace rt = nuvra::runtime::nuvra_runtime;
namespace sv = nuvra::domain::connectors::secret_vault;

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
  // The sign-in floor of the header, on files of its own beside ours: the registry as ours
  // left it, a vault folder with its lock file, the gateway's auth profile.
  const std::filesystem::path floor_dir = root().path() / "floor";
  const std::filesystem::path floor_vault = floor_dir / "vault";
  std::filesystem::create_directories(floor_vault);
  const std::filesystem::path registry_path = rt::provider_auth_registry_path();
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  const std::string key_id =
      parse_or_abort(read_whole(vault.directory / std::string(sv::kVaultKeyFile)))
          .at("currentKeyId")
          .as_string()
          .c_str();
  const std::string profile_text(read_whole(config::runtime_auth_profiles_path()).size(), 'p');
  const std::filesystem::path audit_path = nuvra::storage::manager_audit_log_path();
  auto durable_write = [&](const std::filesystem::path& folder, const std::string& name,
                           const std::string& text) {
    const std::filesystem::path target = folder / name;
    const std::filesystem::path temp = folder / (name + ".tmp");
    bench_files::write_synced(temp, text);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
    bench_files::sync_folder(folder);
  };
  auto append_audit = [&](const std::string& line) {
    const int fd = ::open(audit_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) std::abort();
    ::close(fd);
  };
  const std::vector<std::filesystem::path> files = {config::runtime_auth_profiles_path(),
                                                    config::runtime_models_path(),
                                                    config::nuvra_runtime_config_file()};
  // A file the gateway has not written yet is an open that finds nothing.
  auto read_three = [&] {
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) std::abort();
        continue;
      }
      ::close(fd);
      benchmark::DoNotOptimize(parse_or_abort(read_whole(f)));
    }
  };
  bench_files::write_synced(floor_dir / "registry.json", read_whole(registry_path));
  std::uint64_t revision = 0;
  auto registry_step = [&](std::string_view member) {
    FlockHeld lock(floor_dir / "registry.json.lock", LOCK_EX);
    boost::json::value registry = parse_or_abort(read_whole(floor_dir / "registry.json"));
    boost::json::object& doc = registry.as_object();
    doc["revision"] = ++revision;
    doc[member] = revision;
    durable_write(floor_dir, "registry.json", boost::json::serialize(registry));
  };
  const std::string tokens = boost::json::serialize(boost::json::object{
      {"accessToken", std::string(900, 'a')}, {"refreshToken", std::string(100, 'r')}});
  auto vault_step = [&] {
    std::lock_guard process(vault_mutex());
    FlockHeld lock(floor_vault / "vault.lock", LOCK_EX | LOCK_NB);
    const std::string key = key_on_worker(key_id);
    const std::string id = "openai-1-" + std::to_string(revision);
    const boost::json::object aad{{"envelopeVersion", 1},
                                  {"keyId", key_id},
                                  {"instanceId", "ai-provider-openai"},
                                  {"generation", 1},
                                  {"secretRefId", id}};
    const boost::json::object envelope = hand_vault::sealed_envelope(key, key_id, aad, tokens);
    durable_write(floor_vault, id + ".json", boost::json::serialize(envelope));
  };
  auto bare_durable_round = [&]() -> double {
    std::thread server([&] { bare_exchange_once(bare, token_url, page_size); });
    const double t = seconds_of([&] {
      (void)get_until_closed(bare_port, "/cb");
      registry_step("consumed");
      vault_step();
      registry_step("connected");
      registry_step("catalog");
      read_three();
      durable_write(floor_dir, "auth-profiles.json", profile_text);
      registry_step("projection");
      append_audit("[bench] [provider_auth.projection.sync] provider=openai, changed=true\n");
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
    print("OpenAI callback accept-to-page vs its floor by hand (goal <= 2)", ours, floor);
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
  auto sync_once = [&] {
    auto synced = pa::sync_provider_projection(service, "openai");
    if (!synced || synced->changed) std::abort();
  };
  // The sync floor of the header, on our own files (it writes none of them).
  const auto registry = rt::read_provider_auth_registry(registry_path);
  if (!registry || !registry->providers.contains("openai") ||
      !registry->providers.at("openai").auth ||
      !registry->providers.at("openai").auth->secret_ref) {
    return 1;
  }
  const std::string secret_id = registry->providers.at("openai").auth->secret_ref->id;
  const std::uint64_t generation = registry->providers.at("openai").generation;
  const std::filesystem::path registry_lock = registry_path.string() + ".lock";
  const std::filesystem::path envelope_path = vault.directory / (secret_id + ".json");
  const std::filesystem::path legacy_path =
      nuvra::storage_plane::provider_auth_secrets_dir() / (secret_id + ".json");
  auto read_registry = [&] {
    FlockHeld lock(registry_lock, LOCK_SH);
    benchmark::DoNotOptimize(parse_or_abort(read_whole(registry_path)));
  };
  auto resolve_secret = [&] {
    struct ::stat info {};
    if (::lstat(envelope_path.c_str(), &info) != 0) std::abort();
    std::lock_guard process(vault_mutex());
    std::filesystem::create_directories(vault.directory);
    FlockHeld lock(vault.directory / std::string(sv::kVaultLockFile), LOCK_EX | LOCK_NB);
    const boost::json::value envelope = parse_or_abort(read_whole(envelope_path));
    const boost::json::object& aad = envelope.at("aad").as_object();
    if (envelope.at("version").to_number<int>() != 1 ||
        aad.at("secretRefId").as_string() != secret_id ||
        aad.at("instanceId").as_string() != "ai-provider-openai" ||
        aad.at("generation").to_number<std::uint64_t>() != generation ||
        aad.at("keyId").as_string() != envelope.at("keyId").as_string()) {
      std::abort();
    }
    const std::string key = key_on_worker(envelope.at("keyId").as_string().c_str());
    const std::string plain =
        gcm_open(key, base64_decoded(envelope.at("nonce").as_string()), boost::json::serialize(aad),
                 base64_decoded(envelope.at("ciphertext").as_string()));
    benchmark::DoNotOptimize(parse_or_abort(plain));
    if (::open(legacy_path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != ENOENT) std::abort();
  };
  // The configuration document's load around its read: the skills folder made sure of, the
  // legacy folders of the three built-in plugins looked for, the four files merged into what it
  // gives (provider metadata, app connections, the managed gateway, media defaults), and the
  // active runtime payload's record, whose folder holds the plugin folders.
  const std::filesystem::path runtime_state = config::nuvra_runtime_config_file().parent_path();
  std::vector<std::filesystem::path> looked_for = {root().path() / "data" / "components" /
                                                   "skills"};
  for (const char* plugin : {"feishu", "openclaw-weixin", "openclaw-qqbot"}) {
    looked_for.push_back(config::legacy_runtime_plugin_dir(plugin));
  }
  const std::vector<std::filesystem::path> merged = {
      runtime_state / "provider-runtime-metadata.json", runtime_state / "app-connections.json",
      runtime_state / "nuvra-cloud-gateway.json", runtime_state / "nuvra-media-model-defaults.json",
      root().path() / "data" / "components" / "runtime-payload" / "active.json"};
  auto config_load = [&] {
    struct ::stat info {};
    for (const auto& p : looked_for) benchmark::DoNotOptimize(::stat(p.c_str(), &info));
    for (const auto& p : merged) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        benchmark::DoNotOptimize(parse_or_abort(read_whole(p)));
      }
    }
  };
  auto required_reads = [&] {
    read_registry();
    read_three();
    config_load();
    resolve_secret();
    read_registry();
    append_audit("[bench] [provider_auth.projection.sync] provider=openai\n");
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
  print("projection sync, nothing to change, vs its floor by hand (goal <= 1.5)", ours, floor);
  print("projection sync, nothing to change, vs reading the three files", ours, base);
  return 0;
}
