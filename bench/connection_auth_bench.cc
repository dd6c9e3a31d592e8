// Three paired figures of connection auth and the workflow capability projection, each against
// its named baseline in the same run:
// - a projection cache hit vs computing the two fingerprints alone;
// - a 500-grant projection rebuild vs its four list reads;
// - an MCP connection refresh (registry begin, token POST, vault and registry commit) vs its
//   floor (a bare libcurl POST of the same form to the same loopback fake, plus the same three
//   durable writes by hand: the registry, a new vault file, the registry again, and the old
//   vault file removed) and vs the bare POST alone.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "commands/connectors/connection_refresh.h"
#include "commands/connectors/connector_definitions.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/workflow_capability_projection.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/mcp/mcp_registry.h"
#include "invoke/app_handle.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "testing/fake_oauth_server.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cc = nuvra::commands::connectors;
namespace auth = nuvra::domain::connectors::auth;
namespace st = nuvra::domain::connectors::store;
namespace mcp = nuvra::domain::mcp;
namespace sv = nuvra::domain::connectors::secret_vault;

constexpr int kGrants = 500;
const std::string kTokenReply =
    R"({"access_token":"bench-access","refresh_token":"bench-refresh","expires_in":3600,)"
    R"("token_type":"Bearer"})";

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-connection-auth-bench"};
  nuvra::testing::FakeOAuthServer fake;
  nuvra::invoke::RecordingAppHandle app;
  std::string form;
  Setup() {
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    if (!cc::load_connection_capability_view()) std::abort();
    seed_grants();
    seed_mcp_connection();
  }

  // One configured custom API instance, 500 grants of its two executable actions.
  void seed_grants() {
    auto db = nuvra::storage::open_app_database();
    if (!db) std::abort();
    if (!db->exec("INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
                  "display_name, status, auth_kind, capability_ids_json, metadata_json, "
                  "created_at, updated_at) VALUES ('app:bench', 'custom-api', 'app', "
                  "'provider-api', 'Bench', 'configured', 'api-key', "
                  "'[\"http.read\",\"http.write\"]', '{}', 't', 't')")) {
      std::abort();
    }
    for (int i = 0; i < kGrants; ++i) {
      const std::string sql =
          "INSERT INTO app_connection_grants (id, instance_id, resource_id, "
          "capability_id, scope_kind, scope_id, grantee_label, status, "
          "created_at, updated_at) VALUES ('g-" +
          std::to_string(i) + "', 'app:bench', NULL, '" + (i % 2 ? "http.write" : "http.read") +
          "', 'capability', 'scope-" + std::to_string(i) + "', NULL, 'active', 't', 't" +
          std::to_string(i) + "')";
      if (!db->exec(sql)) std::abort();
    }
  }

  // A connected MCP server whose token endpoint always answers the same tokens.
  void seed_mcp_connection() {
    nuvra::testing::OAuthScriptedReply tokens;
    tokens.body = kTokenReply;
    fake.route("/mcp-token", tokens);
    auto written =
        mcp::update_mcp_registry([&](mcp::McpRegistry& r) -> nuvra::Result<mcp::RegistryWrite> {
          mcp::McpServer s;
          s.id = "bench";
          s.name = "Bench";
          s.transport = mcp::McpTransport::kStreamableHttp;
          s.url = fake.origin() + "/mcp";
          s.added_at = "2026-01-01T00:00:00+00:00";
          r.servers.push_back(s);
          mcp::McpOAuthReviewedDescriptor d;
          d.resource_url = fake.origin() + "/mcp";
          d.authorization_endpoint = fake.origin() + "/oauth/authorize";
          d.token_endpoint = fake.origin() + "/mcp-token";
          d.code_challenge_methods_supported = {"S256"};
          d.metadata_digest = "sha256:" + std::string(64, 'b');
          d.client_id = "bench-client";
          r.oauth_descriptors["bench"] = d;
          return mcp::RegistryWrite::kSave;
        });
    if (!written) std::abort();
    const auto location = auth::resolve_connection_auth_registry_path();
    auth::PendingOAuthStart start;
    start.instance_id = "mcp.bench";
    start.connector_id = "mcp";
    auto session = auth::create_pending_oauth_session(location, start);
    if (!session) std::abort();
    auto claimed = auth::claim_pending_oauth_session(location, "mcp.bench", session->state_nonce);
    if (!claimed) std::abort();
    nuvra::domain::connectors::oauth::OAuthTokenGrant grant;
    grant.secret.access_token = "seed-access";
    grant.secret.refresh_token = "bench-refresh";
    grant.secret.oauth_client_id = "bench-client";
    grant.token_type = "Bearer";
    if (!cc::commit_connection_oauth(location, "mcp.bench", "mcp", claimed->generation, grant,
                                     {})) {
      std::abort();
    }
    form =
        "grant_type=refresh_token&client_id=bench-client&refresh_token=bench-refresh&"
        "resource=" +
        nuvra::form_encode(fake.origin() + "/mcp");
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

bool ours_cache_hit() { return cc::rebuild_workflow_capability_projection().has_value(); }

bool baseline_fingerprints() {
  return cc::compute_connection_inputs_fingerprint().has_value() &&
         cc::compute_connection_store_fingerprint().has_value();
}

bool ours_rebuild() {
  auto built = cc::compute_workflow_capability_projection();
  return built && built->ready_count == kGrants;
}

bool baseline_list_reads() {
  return cc::list_connector_definitions({}).has_value() &&
         st::query_connection_instances({}).has_value() &&
         st::list_connection_resources({}).has_value() &&
         st::list_connection_grants({}).has_value();
}

bool ours_refresh() { return cc::refresh_connection_auth(setup().app, "mcp.bench").has_value(); }

std::size_t drop_body(char*, std::size_t size, std::size_t n, void* bytes) {
  *static_cast<std::size_t*>(bytes) += size * n;
  return size * n;
}

bool baseline_post() {
  CURL* easy = curl_easy_init();
  const std::string url = setup().fake.origin() + "/mcp-token";
  std::size_t bytes = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, setup().form.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &drop_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return rc == CURLE_OK && bytes > 0;
}

std::set<fs::path> vault_files() {
  std::set<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(sv::open_connection_secret_vault().directory, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.insert(it->path());
  }
  return files;
}

// The bytes one refresh leaves (the registry and its new vault file), found by a refresh that
// must change exactly those: the registry rewritten, one vault file in, the old one out.
struct RefreshFiles {
  std::string registry;
  std::string vault_file;
};

std::optional<RefreshFiles> files_of_one_refresh() {
  const std::set<fs::path> before = vault_files();
  if (!ours_refresh()) return std::nullopt;
  const std::set<fs::path> after = vault_files();
  std::vector<fs::path> added, removed;
  for (const auto& f : after)
    if (!before.contains(f)) added.push_back(f);
  for (const auto& f : before)
    if (!after.contains(f)) removed.push_back(f);
  if (added.size() != 1 || removed.size() != 1) {
    std::fprintf(stderr, "a refresh added %zu vault files and removed %zu\n", added.size(),
                 removed.size());
    return std::nullopt;
  }
  auto registry =
      nuvra::storage::read_file_if_exists(auth::resolve_connection_auth_registry_path().path);
  auto vault_file = nuvra::storage::read_file_if_exists(added.front());
  if (!registry || !*registry || !vault_file || !*vault_file) return std::nullopt;
  return RefreshFiles{std::move(**registry), std::move(**vault_file)};
}

// The registry's write: flushed temporary file, then swapped in over the old one.
bool write_swapped(const fs::path& target, const std::string& bytes) {
  const fs::path temporary = target.string() + ".tmp-bench";
  return nuvra::storage::write_file_synced(temporary, bytes) &&
         nuvra::storage::replace_with_uuid_backup(temporary, target);
}

// The floor: the bare POST, the registry written, a new vault file written, the registry
// written again and the previous vault file removed, in a folder of its own.
bool floor_refresh(const RefreshFiles& files) {
  static long generation = 0;
  const fs::path folder = setup().dir.path() / "floor";
  const auto vault_file = [&](long g) { return folder / ("secret-" + std::to_string(g) + ".json"); };
  const fs::path registry = folder / "registry.json";
  if (!baseline_post() || !write_swapped(registry, files.registry)) return false;
  ++generation;
  if (!write_swapped(vault_file(generation), files.vault_file)) return false;
  if (!write_swapped(registry, files.registry)) return false;
  return generation == 1 || ::unlink(vault_file(generation - 1).c_str()) == 0;
}

void BM_ProjectionCacheHit(benchmark::State& state) {
  bench_paired::time_checked(state, ours_cache_hit);
}
BENCHMARK(BM_ProjectionCacheHit);

void BM_ProjectionRebuild500Grants(benchmark::State& state) {
  bench_paired::time_checked(state, ours_rebuild);
}
BENCHMARK(BM_ProjectionRebuild500Grants)->Unit(benchmark::kMillisecond);

void BM_McpRefresh(benchmark::State& state) {
  bench_paired::time_checked(state, ours_refresh);
}
BENCHMARK(BM_McpRefresh)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!ours_rebuild() || !ours_cache_hit() || !ours_refresh() || !baseline_post()) return 1;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  const auto files = files_of_one_refresh();
  std::error_code ec;
  fs::create_directories(setup().dir.path() / "floor", ec);
  if (!files || ec || !floor_refresh(*files)) return 1;
  bench_bare::print_overhead("projection cache hit vs the two fingerprints",
                             bench_paired::paired_ratio([&] { failed |= !ours_cache_hit(); },
                                                        [&] { failed |= !baseline_fingerprints(); },
                                                        15, std::chrono::milliseconds(100)));
  bench_bare::print_overhead("500-grant projection rebuild vs its four list reads",
                             bench_paired::paired_ratio([&] { failed |= !ours_rebuild(); },
                                                        [&] { failed |= !baseline_list_reads(); },
                                                        9, std::chrono::milliseconds(200)));
  bench_bare::print_overhead("MCP refresh vs bare POST + its 3 writes by hand (goal <= 1.5)",
                             bench_paired::paired_ratio([&] { failed |= !ours_refresh(); },
                                                        [&] { failed |= !floor_refresh(*files); },
                                                        15, std::chrono::milliseconds(100)));
  bench_bare::print_overhead("MCP refresh vs a bare libcurl POST to the same fake",
                             bench_paired::paired_ratio([&] { failed |= !ours_refresh(); },
                                                        [&] { failed |= !baseline_post(); }, 15,
                                                        std::chrono::milliseconds(100)));
  return failed ? 1 : 0;
}
