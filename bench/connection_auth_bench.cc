// Three paired figures of connection auth and the workflow capability projection, each against
// its named baseline in the same run:
// - a projection cache hit vs computing the two fingerprints alone;
// - a 500-grant projection rebuild vs its four list reads;
// - an MCP connection refresh (binding, status, registry begin, token POST, vault and registry
//   commit, connection view, audit line, status) vs its floor by hand (below) and vs a bare
//   libcurl POST of the same form to the same loopback fake.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "commands/config/config_paths.h"
#include "commands/connectors/connection_refresh.h"
#include "commands/connectors/connector_definitions.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/workflow_capability_projection.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/mcp/mcp_registry.h"
#include "hand_sql.h"
#include "hand_vault.h"
#include "invoke/app_handle.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "synced_files.h"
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

// The floor of one MCP refresh, by hand with the libraries alone, on files of its own (its
// registry, its lock files, its vault folder) beside ours, reading our MCP registry and
// database where a step only reads. Each step with what asks for it:
//   1. the read-only mode's file looked for (the refresh is a guarded write);
//   2. the MCP server registry read and parsed, its server and reviewed descriptor found (the
//      route is chosen by the binding; nothing is stale, so nothing is written);
//   3. the registry's location: the application database opened read-only and
//      "SELECT EXISTS(SELECT 1 FROM cloud_account_links)" (no cloud account is signed in here,
//      so its settings read as signed out);
//   4. the status before the refresh, for its scopes: the registry read and parsed under its
//      lock (the token-expiry sweep, which finds nothing to change, and the load, one read),
//      and the secret's file looked for (whether the secret is there);
//   5. begin: under the registry lock, the registry read and parsed, overdue sessions and the
//      entry's state checked, the secret read under the vault lock (envelope read and parsed,
//      its binding checked, the key read on a worker, AES-256-GCM opened, the value parsed and
//      its refresh token checked), the entry marked refreshing and the registry saved (a
//      temporary file written and flushed, the registry moved to a backup, the temporary file
//      moved in, the backup removed);
//   6. the token POST of the form fields to the loopback endpoint, its reply parsed and
//      checked (access token, token type, expiry);
//   7. commit: under the registry lock, the registry read, parsed and the generation and state
//      checked; the new secret sealed under the vault lock (rotation journal looked for, the
//      current key id read from the key file, the key read on a worker, a fresh nonce,
//      AES-256-GCM, the envelope written to an exclusive temporary file, flushed and renamed
//      in); the entry moved to the next generation and the registry saved as in 5; the old
//      secret deleted under the vault lock (rotation journal looked for, the file removed);
//   8. the connection view brought up to date: the configuration document's load (the skills
//      folder made sure of, the document and the three files it merges in), the MCP servers
//      configuration read, the location resolved and the registry read again, and the
//      projected rows upserted in one immediate transaction (nothing differs, so nothing is
//      written) with the offline browser sessions looked for;
//   9. the audit line appended;
//  10. the status returned: the registry read under its lock and the new secret's file looked
//      for.
namespace floor_by_hand {

using hand_vault::FlockHeld;
using hand_vault::parse_or_abort;
using hand_vault::read_whole;

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

std::string now_text(std::time_t later = 0) {
  const std::time_t t = std::time(nullptr) + later;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

bool is_there(const fs::path& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void write_flushed(const fs::path& path, std::string_view text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}

std::size_t keep_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A stored value as the row holds it: NULL, an integer or text.
using hand_sql::Value;
struct Row {
  std::vector<Value> values;
};

struct Floor {
  fs::path folder, vault, registry, registry_lock;
  fs::path servers, app_db, system_mode, audit, config_doc, skills;
  std::vector<fs::path> merged;
  std::string instance = "mcp.bench";
  std::string secret_id;
  std::uint64_t generation = 1;
  std::string access = "seed-access", refresh = "bench-refresh", client = "bench-client";
  std::mutex registry_mutex;
  sqlite3* db = nullptr;
  sqlite3* read_only = nullptr;
  std::map<const char*, sqlite3_stmt*> prepared;
  std::vector<Row> instance_rows, resource_rows;

  // The registry, read and parsed as a writer or reader sees it.
  bj::value load() { return parse_or_abort(read_whole(registry)); }

  void save(const bj::value& doc) {
    const fs::path temporary = registry.string() + ".tmp-" + random_uuid();
    write_flushed(temporary, bj::serialize(doc), O_TRUNC);
    const fs::path backup = folder / ("registry." + random_uuid() + ".bak");
    if (::rename(registry.c_str(), backup.c_str()) != 0 ||
        ::rename(temporary.c_str(), registry.c_str()) != 0) {
      std::abort();
    }
    ::unlink(backup.c_str());
  }

  bj::object& entry(bj::value& doc) { return doc.at("connections").at(instance).as_object(); }

  fs::path envelope_path(const std::string& id) const { return vault / (id + ".json"); }

  // A statement of the connection's own, prepared once and reset for every use, as a
  // statement cache keeps it.
  sqlite3_stmt* statement(sqlite3* on, const char* sql) {
    sqlite3_stmt*& st = prepared[sql];
    if (st == nullptr &&
        sqlite3_prepare_v3(on, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return st;
  }

  // On a read-only connection kept open, as our pool keeps its connections.
  bool linked_to_cloud() {
    sqlite3_stmt* st = statement(read_only, "SELECT EXISTS(SELECT 1 FROM cloud_account_links)");
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    return sqlite3_column_int64(st, 0) != 0;
  }

  bj::object aad_of(const std::string& key_id, const std::string& id, std::uint64_t g) const {
    return bj::object{{"envelopeVersion", 1},      {"keyId", key_id},
                      {"kdfSalt", nullptr},        {"kdfAlgorithm", nullptr},
                      {"kdfMemoryKib", nullptr},   {"kdfIterations", nullptr},
                      {"kdfParallelism", nullptr}, {"instanceId", instance},
                      {"generation", g},           {"secretRefId", id}};
  }

  // Sealed and written as a new envelope, under the vault lock.
  void store_secret(const std::string& id, std::uint64_t g) {
    std::lock_guard process(hand_vault::vault_mutex());
    FlockHeld lock(vault / std::string(sv::kVaultLockFile), LOCK_EX | LOCK_NB);
    if (is_there(vault / std::string(sv::kRotationJournalFile))) std::abort();
    const std::string key_id = parse_or_abort(read_whole(vault / std::string(sv::kVaultKeyFile)))
                                   .at("currentKeyId")
                                   .as_string()
                                   .c_str();
    const std::string key = hand_vault::key_on_worker(key_id);
    const bj::object aad = aad_of(key_id, id, g);
    const std::string plain = bj::serialize(bj::object{{"accessToken", access},
                                                       {"refreshToken", refresh},
                                                       {"oauthClientId", client},
                                                       {"oauthClientSecret", nullptr},
                                                       {"credentialValues", bj::object{}}});
    const bj::object envelope = hand_vault::sealed_envelope(key, key_id, aad, plain);
    const fs::path temporary = vault / (id + "." + random_uuid() + ".tmp");
    write_flushed(temporary, bj::serialize(envelope), O_EXCL);
    if (is_there(envelope_path(id)) ||
        ::rename(temporary.c_str(), envelope_path(id).c_str()) != 0) {
      std::abort();
    }
  }

  // Read under the vault lock, its binding checked, opened and parsed: the refresh token.
  std::string read_refresh_token(const std::string& id, std::uint64_t g) {
    std::lock_guard process(hand_vault::vault_mutex());
    FlockHeld lock(vault / std::string(sv::kVaultLockFile), LOCK_EX | LOCK_NB);
    const bj::value envelope = parse_or_abort(read_whole(envelope_path(id)));
    const bj::object& aad = envelope.at("aad").as_object();
    if (envelope.at("version").to_number<int>() != 1 || aad.at("secretRefId").as_string() != id ||
        aad.at("instanceId").as_string() != instance ||
        aad.at("envelopeVersion").to_number<int>() != 1 ||
        aad.at("generation").to_number<std::uint64_t>() != g ||
        aad.at("keyId").as_string() != envelope.at("keyId").as_string() ||
        !aad.at("kdfSalt").is_null()) {
      std::abort();
    }
    const std::string key = hand_vault::key_on_worker(envelope.at("keyId").as_string().c_str());
    const std::string plain = hand_vault::gcm_open(
        key, hand_vault::base64_decoded(envelope.at("nonce").as_string()), bj::serialize(aad),
        hand_vault::base64_decoded(envelope.at("ciphertext").as_string()));
    const bj::value value = parse_or_abort(plain);
    const bj::value& token = value.at("refreshToken");
    if (!token.is_string() || token.as_string().empty()) std::abort();
    return token.as_string().c_str();
  }

  void delete_secret(const std::string& id) {
    std::lock_guard process(hand_vault::vault_mutex());
    FlockHeld lock(vault / std::string(sv::kVaultLockFile), LOCK_EX | LOCK_NB);
    if (is_there(vault / std::string(sv::kRotationJournalFile))) std::abort();
    if (::unlink(envelope_path(id).c_str()) != 0) std::abort();
  }

  // The status's read: the sweep and the load under the lock, and the secret looked for.
  std::string status_scopes() {
    bj::value doc;
    {
      std::lock_guard process(registry_mutex);
      FlockHeld lock(registry_lock, LOCK_EX);
      doc = load();
    }
    const bj::object& e = entry(doc);
    const bj::object& auth = e.at("auth").as_object();
    const std::string now = now_text();
    if (e.at("lifecycleState").as_string() == "connected" && auth.at("expiresAt").is_string() &&
        std::string_view(auth.at("expiresAt").as_string()) <= now) {
      std::abort();
    }
    if (!is_there(envelope_path(auth.at("secretRef").at("id").as_string().c_str()))) std::abort();
    return bj::serialize(auth.at("scopes"));
  }

  void upsert_rows() {
    static constexpr const char* kInstance =
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, config_summary, resource_count, capability_ids_json, "
        "surfaces_json, links_json, metadata_json, projection_managed, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14, ?14) "
        "ON CONFLICT(id) DO UPDATE SET connector_id = excluded.connector_id, kind = "
        "excluded.kind, source_kind = excluded.source_kind, display_name = excluded.display_name, "
        "status = excluded.status, auth_kind = excluded.auth_kind, config_summary = "
        "excluded.config_summary, resource_count = excluded.resource_count, capability_ids_json "
        "= excluded.capability_ids_json, surfaces_json = excluded.surfaces_json, links_json = "
        "excluded.links_json, metadata_json = excluded.metadata_json, updated_at = "
        "excluded.updated_at WHERE app_connection_instances.connector_id IS NOT "
        "excluded.connector_id OR app_connection_instances.kind IS NOT excluded.kind OR "
        "app_connection_instances.source_kind IS NOT excluded.source_kind OR "
        "app_connection_instances.display_name IS NOT excluded.display_name OR "
        "app_connection_instances.status IS NOT excluded.status OR "
        "app_connection_instances.auth_kind IS NOT excluded.auth_kind OR "
        "app_connection_instances.config_summary IS NOT excluded.config_summary OR "
        "app_connection_instances.resource_count IS NOT excluded.resource_count OR "
        "app_connection_instances.capability_ids_json IS NOT excluded.capability_ids_json OR "
        "app_connection_instances.surfaces_json IS NOT excluded.surfaces_json OR "
        "app_connection_instances.links_json IS NOT excluded.links_json OR "
        "app_connection_instances.metadata_json IS NOT excluded.metadata_json";
    static constexpr const char* kResource =
        "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, "
        "display_name, status, capability_ids_json, source_ref, metadata_json, "
        "projection_managed, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, 1, ?10, ?10) ON CONFLICT(id) DO UPDATE SET instance_id = excluded.instance_id, "
        "connector_id = excluded.connector_id, kind = excluded.kind, display_name = "
        "excluded.display_name, status = excluded.status, capability_ids_json = "
        "excluded.capability_ids_json, source_ref = excluded.source_ref, metadata_json = "
        "excluded.metadata_json, updated_at = excluded.updated_at WHERE "
        "app_connection_resources.instance_id IS NOT excluded.instance_id OR "
        "app_connection_resources.connector_id IS NOT excluded.connector_id OR "
        "app_connection_resources.kind IS NOT excluded.kind OR "
        "app_connection_resources.display_name IS NOT excluded.display_name OR "
        "app_connection_resources.status IS NOT excluded.status OR "
        "app_connection_resources.capability_ids_json IS NOT excluded.capability_ids_json OR "
        "app_connection_resources.source_ref IS NOT excluded.source_ref OR "
        "app_connection_resources.metadata_json IS NOT excluded.metadata_json";
    const std::string now = now_text();
    auto run = [&](const char* sql, const std::vector<Row>& rows) {
      for (const Row& row : rows) {
        sqlite3_stmt* st = statement(db, sql);
        const int at = hand_sql::bind_values(st, row.values, SQLITE_STATIC);
        sqlite3_bind_text(st, at, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(db) != 0) std::abort();
      }
    };
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    run(kInstance, instance_rows);
    run(kResource, resource_rows);
    sqlite3_stmt* offline =
        statement(db,
                  "SELECT r.id FROM app_connection_resources r WHERE r.projection_managed = 1 "
                  "AND r.instance_id = 'app:browser_automation' AND r.kind = 'browser_session' "
                  "AND EXISTS (SELECT 1 FROM app_connection_grants g WHERE g.resource_id = r.id)");
    while (sqlite3_step(offline) == SQLITE_ROW) {
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  void read_configuration() {
    struct ::stat info {};
    if (::stat(skills.c_str(), &info) != 0) std::abort();
    for (const fs::path& p : merged) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        benchmark::DoNotOptimize(parse_or_abort(read_whole(p)));
      } else if (errno != ENOENT) {
        std::abort();
      }
    }
  }

  bool refresh_once() {
    // 1.
    if (is_there(system_mode)) std::abort();
    // 2.
    const bj::value mcp = parse_or_abort(read_whole(servers));
    const bj::object* descriptor = nullptr;
    for (const bj::value& server : mcp.at("servers").as_array()) {
      if ("mcp." + std::string(server.at("id").as_string()) != instance) continue;
      const bj::value* found = mcp.at("oauthDescriptors").as_object().if_contains("bench");
      if (found && server.at("url") == found->at("resourceUrl")) descriptor = &found->as_object();
    }
    if (descriptor == nullptr) std::abort();
    // 3, 4.
    if (linked_to_cloud()) std::abort();
    benchmark::DoNotOptimize(status_scopes());
    // 5.
    std::string refresh_token;
    {
      std::lock_guard process(registry_mutex);
      FlockHeld lock(registry_lock, LOCK_EX);
      bj::value doc = load();
      const std::string now = now_text();
      for (const bj::value& s : doc.at("pendingSessions").as_array()) {
        if (std::string_view(s.at("expiresAt").as_string()) < now ||
            s.at("instanceId").as_string() == instance) {
          std::abort();
        }
      }
      bj::object& e = entry(doc);
      bj::object& auth = e.at("auth").as_object();
      if (e.at("lifecycleState").as_string() != "connected" ||
          !auth.at("refreshExhaustedAt").is_null()) {
        std::abort();
      }
      refresh_token = read_refresh_token(secret_id, generation);
      e.at("lifecycleState") = "refreshing";
      auth.at("lastError") = nullptr;
      e.at("updatedAt") = now;
      save(doc);
    }
    // 6.
    std::string form = "grant_type=refresh_token&client_id=";
    CURL* easy = curl_easy_init();
    auto escaped = [&](std::string_view v) {
      char* e = curl_easy_escape(easy, v.data(), static_cast<int>(v.size()));
      std::string out(e);
      curl_free(e);
      return out;
    };
    form += escaped(descriptor->at("clientId").as_string()) +
            "&refresh_token=" + escaped(refresh_token) +
            "&resource=" + escaped(descriptor->at("resourceUrl").as_string());
    const std::string url(descriptor->at("tokenEndpoint").as_string());
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      std::abort();
    }
    curl_easy_cleanup(easy);
    const bj::value tokens = parse_or_abort(reply);
    if (tokens.at("token_type").as_string() != "Bearer") std::abort();
    access = tokens.at("access_token").as_string().c_str();
    refresh = tokens.at("refresh_token").as_string().c_str();
    const std::int64_t expires_in = tokens.at("expires_in").to_number<std::int64_t>();
    // 7.
    {
      std::lock_guard process(registry_mutex);
      FlockHeld lock(registry_lock, LOCK_EX);
      bj::value doc = load();
      bj::object& e = entry(doc);
      if (e.at("generation").to_number<std::uint64_t>() != generation ||
          e.at("lifecycleState").as_string() != "refreshing") {
        std::abort();
      }
      const std::string old_id = secret_id;
      ++generation;
      secret_id = "mcp.bench-" + std::to_string(generation) + "-" + random_uuid();
      const std::string now = now_text();
      store_secret(secret_id, generation);
      bj::object& auth = e.at("auth").as_object();
      auth.at("expiresAt") = now_text(expires_in);
      auth.at("tokenType") = "Bearer";
      auth.at("secretRef") = bj::object{{"id", secret_id}, {"createdAt", now}};
      auth.at("refreshAvailable") = true;
      auth.at("lastRefreshSuccessAt") = now;
      auth.at("lastRefreshFailureAt") = nullptr;
      auth.at("refreshAttempts") = nullptr;
      e.at("generation") = generation;
      e.at("lifecycleState") = "connected";
      e.at("updatedAt") = now;
      save(doc);
      delete_secret(old_id);
    }
    // 8.
    read_configuration();
    benchmark::DoNotOptimize(parse_or_abort(read_whole(servers)));
    if (linked_to_cloud()) std::abort();
    benchmark::DoNotOptimize(load());
    upsert_rows();
    // 9.
    const std::string line = "[" + now_text() +
                             "] [connection_auth.refresh] instance=mcp.bench, connector=mcp, "
                             "generation=" +
                             std::to_string(generation) + ", runtime=mcp_oauth_v1\n";
    const int fd = ::open(audit.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) std::abort();
    ::close(fd);
    // 10.
    benchmark::DoNotOptimize(status_scopes());
    return true;
  }
};

// The rows of one table as our projection left them, in the upsert's order of values.
std::vector<Row> stored_rows(sqlite3* db, const char* sql) {
  std::vector<Row> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
          row.values.emplace_back(std::monostate{});
          break;
        case SQLITE_INTEGER:
          row.values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
          break;
        default:
          row.values.emplace_back(
              std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

// The floor's files: our registry's bytes with its own secret, sealed into its own vault with
// our key, and our projected rows to upsert.
Floor& the_floor() {
  static Floor* f = [] {
    auto* f = new Floor();
    f->folder = setup().dir.path() / "floor";
    f->vault = f->folder / "vault";
    f->registry = f->folder / "registry.json";
    f->registry_lock = f->folder / "registry.lock";
    f->servers = mcp::mcp_servers_json_path();
    f->app_db = nuvra::storage_plane::app_db_path();
    f->system_mode = nuvra::storage::state_system_mode_path();
    f->audit = f->folder / "manager-audit.log";
    f->skills = nuvra::commands::config::skills_component_dir();
    const fs::path runtime = nuvra::commands::config::nuvra_runtime_config_file().parent_path();
    f->merged = {nuvra::commands::config::nuvra_runtime_config_file(),
                 runtime / "app-connections.json", runtime / "nuvra-cloud-gateway.json",
                 runtime / "nuvra-media-model-defaults.json"};
    std::error_code ec;
    fs::create_directories(f->vault, ec);
    if (ec) std::abort();
    const fs::path ours_vault = sv::open_connection_secret_vault().directory;
    fs::copy_file(ours_vault / std::string(sv::kVaultKeyFile),
                  f->vault / std::string(sv::kVaultKeyFile), ec);
    if (ec) std::abort();
    bj::value doc = parse_or_abort(read_whole(auth::resolve_connection_auth_registry_path().path));
    bj::object& e = f->entry(doc);
    f->generation = e.at("generation").to_number<std::uint64_t>();
    f->secret_id = "mcp.bench-" + std::to_string(f->generation) + "-" + random_uuid();
    e.at("auth").at("secretRef") = bj::object{{"id", f->secret_id}, {"createdAt", now_text()}};
    bench_files::write_synced(f->registry, bj::serialize(doc));
    f->store_secret(f->secret_id, f->generation);
    if (sqlite3_open_v2(f->app_db.c_str(), &f->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(f->db, 5000);
    if (sqlite3_open_v2(f->app_db.c_str(), &f->read_only, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    f->instance_rows = stored_rows(
        f->db,
        "SELECT id, connector_id, kind, source_kind, display_name, status, auth_kind, "
        "config_summary, resource_count, capability_ids_json, surfaces_json, links_json, "
        "metadata_json FROM app_connection_instances WHERE projection_managed = 1");
    f->resource_rows =
        stored_rows(f->db,
                    "SELECT id, instance_id, connector_id, kind, display_name, status, "
                    "capability_ids_json, source_ref, metadata_json FROM "
                    "app_connection_resources WHERE projection_managed = 1");
    return f;
  }();
  return *f;
}

}  // namespace floor_by_hand

bool floor_refresh() { return floor_by_hand::the_floor().refresh_once(); }

void BM_ProjectionCacheHit(benchmark::State& state) {
  bench_paired::time_checked(state, ours_cache_hit);
}
BENCHMARK(BM_ProjectionCacheHit);

void BM_ProjectionRebuild500Grants(benchmark::State& state) {
  bench_paired::time_checked(state, ours_rebuild);
}
BENCHMARK(BM_ProjectionRebuild500Grants)->Unit(benchmark::kMillisecond);

void BM_McpRefresh(benchmark::State& state) { bench_paired::time_checked(state, ours_refresh); }
BENCHMARK(BM_McpRefresh)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!ours_rebuild() || !ours_cache_hit() || !ours_refresh() || !baseline_post()) return 1;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  if (!floor_refresh()) return 1;
  bench_bare::print_overhead("projection cache hit vs the two fingerprints",
                             bench_paired::paired_ratio([&] { failed |= !ours_cache_hit(); },
                                                        [&] { failed |= !baseline_fingerprints(); },
                                                        15, std::chrono::milliseconds(100)));
  bench_bare::print_overhead("500-grant projection rebuild vs its four list reads",
                             bench_paired::paired_ratio([&] { failed |= !ours_rebuild(); },
                                                        [&] { failed |= !baseline_list_reads(); },
                                                        9, std::chrono::milliseconds(200)));
  bench_bare::print_overhead("MCP refresh vs its floor by hand (goal <= 1.5)",
                             bench_paired::paired_ratio([&] { failed |= !ours_refresh(); },
                                                        [&] { failed |= !floor_refresh(); }, 15,
                                                        std::chrono::milliseconds(100)));
  bench_bare::print_overhead("MCP refresh vs a bare libcurl POST to the same fake",
                             bench_paired::paired_ratio([&] { failed |= !ours_refresh(); },
                                                        [&] { failed |= !baseline_post(); }, 15,
                                                        std::chrono::milliseconds(100)));
  return failed ? 1 : 0;
}
