// Connection action branches against the plain work under them, in one run:
//   - "database.query" of a 10,000-row result (settings from the registry and vault, a permit,
//     a read-only transaction, rows as JSON) against PQconnectdb + PQexec of the same statement
//     with every cell read;
//   - Google "document.read" of a 1 MB document (token from the registry and vault, GET, JSON,
//     text runs) against one bare libcurl GET of the same bytes and a JSON parse;
//   - Notion "document.read" of a page whose children come in 32 pages of 100 blocks (the
//     read's page limit) against the same 33 bare GETs with a JSON parse each;
//   - a Slack "message.send" through the pinned runner (ledger, key, quota) and the executor
//     (write gates and their audit, then the branch) against its floor written by hand (one
//     bare libcurl POST of the same body to the same fake, the two audit lines and the two
//     ledger transactions; the steps are listed at the floor below), with a ledger of a few
//     rows and of 20,000, and against the bare POST alone.
// The printed ratio is the baseline's time over ours (our throughput as a multiple of it).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "bare_http.h"
#include "bench_dir.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/database/postgres_test_server.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/builtin_branches.h"
#include "domain/connectors/service/usage_store.h"
#include "domain/operations/audit_log.h"
#include "hand_sql.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
namespace auth = nuvra::domain::connectors::auth;
namespace br = nuvra::domain::connectors::service::branches;
namespace brt = nuvra::domain::connectors::service::branches::testing;
namespace dbt = nuvra::domain::connectors::database::testing;
namespace fs = std::filesystem;

// One fixed answer to every request, a connection each.
class FixedHttpServer {
 public:
  explicit FixedHttpServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    head_ =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n";
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      send_all(c, head_);
      send_all(c, body_);
      ::close(c);
    }
  }
  static void send_all(int c, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  std::string body_;
  std::string head_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The baselines' one GET: a fresh easy handle, the whole body, one parse.
void bare_get_and_parse(const std::string& url) {
  const std::string got = nuvra_bench::bare_http(url);
  auto parsed = nuvra::json::parse(got);
  if (!parsed) std::abort();
  benchmark::DoNotOptimize(parsed);
}

void store_connection(const std::string& id, const std::string& connector,
                      const auth::ConnectionSecretValue& secret,
                      std::map<std::string, std::string> config, std::optional<std::string> type) {
  auth::ConnectionAuthSnapshot snapshot;
  snapshot.token_type = std::move(type);
  snapshot.connection_config = std::move(config);
  snapshot.expires_at = "2999-01-01T00:00:00+00:00";
  if (!brt::store_test_connection(id, connector, secret, snapshot)) std::abort();
}

void database_pair() {
  dbt::PostgresTestServer server;
  if (server.error()) {
    std::printf("database pair skipped: %s\n", server.error()->c_str());
    return;
  }
  server.exec(
      "CREATE TABLE rows10k AS SELECT g AS id, 'name ' || g AS name, g * 0.5 AS price, "
      "g % 3 = 0 AS flag FROM generate_series(1, 10000) g");
  auth::ConnectionSecretValue secret;
  secret.credential_values["password"] = dbt::PostgresTestServer::kPassword;
  store_connection("app:database:1", "database", secret,
                   {{"host", "127.0.0.1"},
                    {"port", std::to_string(server.port())},
                    {"database", "postgres"},
                    {"username", dbt::PostgresTestServer::kUser},
                    {"tls", "disable"}},
                   "postgres");
  const std::string sql = "SELECT id, name, price, flag FROM rows10k";
  const bj::value input = bj::object{{"sql", sql}, {"limit", 1000}};
  auto route = brt::test_route("database", "database.query", std::nullopt, "app:database:1");
  const auto request = brt::action_input("database.query");
  const std::string conninfo = server.conninfo();
  auto ours = [&] {
    auto result = br::execute_database_action({}, request, route, input);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message.c_str());
      std::abort();
    }
  };
  auto base = [&] {
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
    std::size_t bytes = 0;
    for (int row = 0; row < PQntuples(r); ++row) {
      for (int col = 0; col < PQnfields(r); ++col) bytes += std::strlen(PQgetvalue(r, row, col));
    }
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
    PQfinish(c);
  };
  bench_paired::print_ratio("10,000-row query vs PQexec",
                            bench_paired::paired_ratio(ours, base, 15));
}

void docs_pair() {
  // About 1 MB of document JSON: paragraphs of text runs.
  bj::array content;
  std::size_t size = 0;
  for (int i = 0; size < (1 << 20); ++i) {
    std::string text = "Paragraph " + std::to_string(i) + " " + std::string(180, 'x') + "\n";
    size += text.size() + 120;
    content.emplace_back(bj::object{
        {"startIndex", i * 200},
        {"endIndex", i * 200 + 199},
        {"paragraph", bj::object{{"elements", bj::array{bj::object{
                                                  {"textRun", bj::object{{"content", text}}}}}}}}});
  }
  const std::string body = nuvra::json::write(bj::object{
      {"title", "Big"}, {"revisionId", "r1"}, {"body", bj::object{{"content", content}}}});
  FixedHttpServer server(body);
  ::setenv("NUVRA_ENDPOINT_GOOGLE_DOCS", server.origin().c_str(), 1);
  auth::ConnectionSecretValue secret;
  secret.access_token = "ya29.bench-token";
  store_connection("app:google-drive", "google", secret, {}, std::nullopt);
  auto resource =
      brt::test_resource("google", "google.document", {"document.read"}, "google/docs/DOC1");
  auto route = brt::test_route("google", "document.read", resource, "app:google-drive");
  const auto request = brt::action_input("document.read");
  const auto env = brt::env_with_config(bj::object());
  const bj::value input = bj::object();
  const std::string url = server.origin() + "/v1/documents/DOC1";
  auto ours = [&] {
    auto result = br::execute_google_action(env, request, route, input);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message.c_str());
      std::abort();
    }
  };
  auto base = [&] { bare_get_and_parse(url); };
  std::printf("document body: %zu bytes\n", body.size());
  bench_paired::print_ratio("1 MB Docs read vs bare GET + parse",
                            bench_paired::paired_ratio(ours, base, 15));
}

void notion_pair() {
  // One answer serves both the page and every children page: its properties, 100 paragraph
  // blocks and always one more page, so the read stops at its limit of 32 block pages.
  bj::array blocks;
  for (int i = 0; i < 100; ++i) {
    blocks.emplace_back(bj::object{
        {"id", "block-" + std::to_string(i)},
        {"type", "paragraph"},
        {"has_children", false},
        {"paragraph",
         bj::object{{"rich_text",
                     bj::array{bj::object{{"plain_text", "Line " + std::to_string(i) +
                                                             " of the plan and its numbers"}}}}}}});
  }
  const std::string body = nuvra::json::write(bj::object{{"object", "page"},
                                                         {"properties", bj::object()},
                                                         {"results", blocks},
                                                         {"has_more", true},
                                                         {"next_cursor", "next"}});
  FixedHttpServer server(body);
  const std::string page_id = "0123456789abcdef0123456789abcdef";
  const bj::value config = bj::object{
      {"appConnections", bj::object{{"notion", bj::object{{"enabled", true},
                                                          {"apiToken", "secret_notion_bench"},
                                                          {"baseUrl", server.origin() + "/"}}}}}};
  auto resource =
      brt::test_resource("notion", "notion.page", {"document.read"}, "notion/page/Plan-" + page_id);
  auto route = brt::test_route("notion", "document.read", resource, "app:notion");
  const auto request = brt::action_input("document.read");
  const auto env = brt::env_with_config(config);
  const bj::value input = bj::object();
  auto ours = [&] {
    auto result = br::execute_notion_action(env, request, route, input);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message.c_str());
      std::abort();
    }
  };
  auto base = [&] {
    bare_get_and_parse(server.origin() + "/v1/pages/" + page_id);
    for (int i = 0; i < 32; ++i) {
      bare_get_and_parse(server.origin() + "/v1/blocks/" + page_id + "/children?page_size=100");
    }
  };
  bench_paired::print_ratio("Notion read of 32 x 100 blocks vs the same GETs + parses",
                            bench_paired::paired_ratio(ours, base, 9));
}

// ---- The floor of a Slack send, by hand ------------------------------------------------------
// One send by a workflow caller with its own idempotency key and neither tenant nor account (so
// no quota is looked up or reserved), each step with what asks for it:
//  1. the ledger row: in one immediate transaction the row of the key's scope is looked up,
//     every column read, and, none being found, the in-progress row is inserted (one row per
//     key: a repeated key replays its stored result, a running one is refused, and two runs
//     cannot both pass);
//  2. the read-only mode: the system mode file looked for, absent here so writes are allowed
//     (an external write is refused while the system is read-only);
//  3. the attempted audit: the event serialised and appended as one line to the operations
//     audit log, its folder made first and a line break put before the line when the log's
//     last byte is not one (an approved write records its attempt before it is sent);
//  4. the send: one POST of the channel and the text to chat.postMessage with the bot token,
//     the whole answer read and parsed and its "ok" checked;
//  5. the completed audit, appended the same way (a write that happened records that it did);
//  6. the terminal record: the stored result serialised, then in one immediate transaction the
//     row read by its id and found in progress, made terminal, its usage event and outbox row
//     inserted, its reservations committed, and its bounded result stored (the terminal state,
//     its usage and its reservation land together; the stored copy is what a repeated key
//     replays; ours writes it in the same transaction, so the floor does too).
// Route resolution and the configuration view are the benchmark's own stand-ins on both sides,
// and the documents serialised are the ones ours wrote, with fresh ids.
namespace hand_send {

struct Floor {
  nuvra::storage::Connection& c;
  std::string url;
  std::string body;
  fs::path audit;       // the operations audit log
  fs::path mode;        // the system mode file
  bj::value attempted;  // the audit events and the stored result as ours wrote them
  bj::value completed;
  bj::value stored;
  std::vector<hand_sql::Value> scope;  // the ledger row's fixed columns, as ours wrote them
  std::mt19937_64 random{174};
  long key = 0;
};

std::string uuid(Floor& f) {
  const std::uint64_t a = f.random();
  const std::uint64_t b = f.random();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

std::string stamp() {
  const auto t = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

void append_audit(const Floor& f, bj::value& event, const std::string& id) {
  event.as_object()["id"] = id;
  event.as_object()["occurredAt"] = stamp();
  std::string line = bj::serialize(event);
  line += '\n';
  ::mkdir(f.audit.parent_path().c_str(), 0755);  // there already
  const int fd = ::open(f.audit.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) != 0) std::abort();
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) std::abort();
  if (last != '\n') line.insert(line.begin(), '\n');
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::close(fd);
}

void set_member(bj::value& v, const char* object, const char* key, const std::string& text) {
  if (auto* o = v.as_object().if_contains("detailJson"); o && o->is_object()) {
    if (auto* inner = o->as_object().if_contains(object); inner && inner->is_object())
      inner->as_object()[key] = text;
  }
}

void send(Floor& f) {
  auto& c = f.c;
  const std::string key = "slack-floor-" + std::to_string(f.key++);
  const std::string id = "connector-invocation-" + uuid(f);
  const auto& sc = f.scope;  // connector, action, instance, caller kind, caller id, run id
  // 1. The ledger row.
  std::string at = stamp();
  if (!c.exec("BEGIN IMMEDIATE")) std::abort();
  if (hand_sql::step(c,
                     "SELECT * FROM connector_action_invocations WHERE connector_id = ?1 AND "
                     "action_id = ?2 AND idempotency_key = ?3 AND "
                     "COALESCE(connection_instance_id, '') = COALESCE(?4, '') AND "
                     "tenant_id = COALESCE(?5, '') AND account_id = COALESCE(?6, '')",
                     {sc[0], sc[1], key, sc[2], std::monostate{}, std::monostate{}})
          .rows != 0)
    std::abort();
  hand_sql::step(c,
                 "INSERT INTO connector_action_invocations (id, schema_version, connector_id, "
                 "action_id, connection_instance_id, idempotency_key, caller_kind, caller_id, "
                 "run_id, tenant_id, account_id, bounded_result_json, status, unit_kind, "
                 "unit_quantity, terminal_at, created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?4, "
                 "?5, ?6, ?7, ?8, '', '', '{}', 'in_progress', 'action_call', 1, NULL, ?9, ?9)",
                 {id, sc[0], sc[1], sc[2], key, sc[3], sc[4], sc[5], at});
  if (!c.exec("COMMIT")) std::abort();
  // 2. The read-only mode.
  struct stat mode {};
  if (::stat(f.mode.c_str(), &mode) == 0) std::abort();  // read-only would refuse the send
  // 3. The attempted audit.
  append_audit(f, f.attempted, "connection-write-attempted-" + std::to_string(f.random()));
  // 4. The send.
  const std::string got = nuvra_bench::bare_http(
      f.url, {"Content-Type: application/json", "Authorization: Bearer xoxb-bench-token"}, &f.body);
  auto answer = bj::parse(got);
  if (!answer.is_object() || answer.as_object()["ok"] != true) std::abort();
  // 5. The completed audit.
  append_audit(f, f.completed, "connection-write-completed-" + std::to_string(f.random()));
  // 6. The terminal record.
  at = stamp();
  const std::string event = "connector-usage-event-" + uuid(f);
  const std::string outbox = "connector-usage-outbox-" + uuid(f);
  set_member(f.stored, "actionRunner", "invocationId", id);
  set_member(f.stored, "actionRunner", "idempotencyKey", key);
  set_member(f.stored, "usageEvent", "id", event);
  set_member(f.stored, "outbox", "id", outbox);
  const std::string stored = bj::serialize(f.stored);
  if (!c.exec("BEGIN IMMEDIATE")) std::abort();
  const auto row =
      hand_sql::step(c, "SELECT status, * FROM connector_action_invocations WHERE id = ?1", {id});
  if (row.rows != 1 || row.first != "in_progress") std::abort();
  hand_sql::step(c,
                 "UPDATE connector_action_invocations SET status = 'succeeded', terminal_at = ?2, "
                 "updated_at = ?2 WHERE id = ?1 AND status = 'in_progress'",
                 {id, at});
  hand_sql::step(c,
                 "INSERT INTO connector_usage_events (id, schema_version, invocation_id, "
                 "connector_id, action_id, event_type, outcome, unit_kind, unit_quantity, "
                 "caller_kind, caller_id, run_id, tenant_id, account_id, capability_id, "
                 "connection_instance_id, status, quota_unit_kind, quota_unit_quantity, "
                 "occurred_at, created_at) VALUES (?1, 1, ?2, ?3, ?4, 'terminal', 'succeeded', "
                 "'action_call', 1, ?5, ?6, ?7, '', '', ?4, ?8, 'succeeded', 'action_call', 1, "
                 "?9, ?9)",
                 {event, id, sc[0], sc[1], sc[3], sc[4], sc[5], sc[2], at});
  hand_sql::step(c,
                 "INSERT INTO connector_usage_outbox (id, usage_event_id, state, lease_owner, "
                 "lease_expires_at, attempt_count, last_error_summary, delivered_at, "
                 "dead_lettered_at, created_at, updated_at) VALUES (?1, ?2, 'pending', NULL, "
                 "NULL, 0, NULL, NULL, NULL, ?3, ?3)",
                 {outbox, event, at});
  hand_sql::step(c,
                 "UPDATE connector_quota_reservations SET status = 'committed', committed_at = ?2, "
                 "updated_at = ?2 WHERE invocation_id = ?1 AND status = 'reserved'",
                 {id, at});
  if (hand_sql::step(c,
                     "UPDATE connector_action_invocations SET bounded_result_json = ?2, "
                     "updated_at = ?3 WHERE id = ?1",
                     {id, stored, at})
          .changes != 1)
    std::abort();
  if (!c.exec("COMMIT")) std::abort();
}

// The rows one send leaves: invocations, usage events, outbox rows and audit lines.
std::string footprint(nuvra::storage::Connection& c, const fs::path& audit) {
  const auto rows = hand_sql::step(
      c,
      "SELECT (SELECT COUNT(*) FROM connector_action_invocations WHERE status = 'succeeded') || "
      "'/' || (SELECT COUNT(*) FROM connector_usage_events) || '/' || "
      "(SELECT COUNT(*) FROM connector_usage_outbox)",
      {});
  std::ifstream in(audit, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return rows.first + "/" + std::to_string(lines);
}

// The last `n`-th line of the audit log, parsed (1 the last).
bj::value audit_line(const fs::path& audit, std::size_t n) {
  std::ifstream in(audit, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < n) std::abort();
  return bj::parse(lines[lines.size() - n]);
}

// `rows` more terminal sends in the ledger, each with its usage event and outbox row.
void grow_ledger(nuvra::storage::Connection& c, int rows) {
  const std::string n = std::to_string(rows);
  if (!c.exec("BEGIN IMMEDIATE")) std::abort();
  const char* with = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ";
  const bool done =
      c.exec(std::string(with) + n +
             ") INSERT INTO connector_action_invocations (id, connector_id, action_id, "
             "connection_instance_id, idempotency_key, caller_kind, status, unit_kind, "
             "unit_quantity, terminal_at, created_at, updated_at, bounded_result_json) SELECT "
             "'connector-invocation-past-' || i, 'slack', 'message.send', 'app:slack', "
             "'slack-past-' || i, 'workflow', 'succeeded', 'action_call', 1, "
             "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
             "'2026-01-01T00:00:00+00:00', printf('%.*c', 3000, 'x') FROM k") &&
      c.exec(std::string(with) + n +
             ") INSERT INTO connector_usage_events (id, invocation_id, connector_id, action_id, "
             "event_type, outcome, unit_kind, unit_quantity, occurred_at, created_at) SELECT "
             "'connector-usage-event-past-' || i, 'connector-invocation-past-' || i, 'slack', "
             "'message.send', 'terminal', 'succeeded', 'action_call', 1, "
             "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM k") &&
      c.exec(std::string(with) + n +
             ") INSERT INTO connector_usage_outbox (id, usage_event_id, created_at, updated_at) "
             "SELECT 'connector-usage-outbox-past-' || i, 'connector-usage-event-past-' || i, "
             "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM k") &&
      c.exec("COMMIT");
  if (!done) std::abort();
}

}  // namespace hand_send

void slack_pair() {
  namespace service = nuvra::domain::connectors::service;
  FixedHttpServer server(R"({"ok":true,"channel":"C0BENCH","ts":"1700000000.000100"})");
  const bj::value config = bj::object{
      {"channels", bj::object{{"slack", bj::object{{"botToken", "xoxb-bench-token"},
                                                   {"baseUrl", server.origin() + "/api"}}}}}};
  auto resource =
      brt::test_resource("slack", "conversation", {"message.send"}, "slack/channel/C0BENCH");
  auto route = brt::test_route("slack", "message.send", resource, "app:slack");
  service::ConnectionActionServices services;
  services.store.app_db = nuvra::storage_plane::app_db_path();
  services.env = brt::env_with_config(config);
  services.env.app_db = services.store.app_db;
  services.executor = service::execute_connection_action;
  services.resolve_route = [route](const service::ExecuteConnectionCapabilityInput&)
      -> nuvra::Result<nuvra::domain::connectors::records::ResolvedConnectionRoute> {
    return route;
  };
  service::install_builtin_branch_lookup(&service::find_builtin_branch);
  const bj::value input = bj::object{
      {"text", "Deploy finished: all checks green."},
      {"writeIntent", bj::object{{"reason", "bench"},
                                 {"confirmed", true},
                                 {"riskAccepted", true},
                                 {"approval", bj::object{{"status", "approved"},
                                                         {"approvalId", "approval-bench"}}}}}};
  long key = 0;
  bool bad = false;
  auto ours = [&] {
    service::ExecuteConnectionCapabilityInput in = brt::action_input("message.send");
    in.input_json = input;
    service::ConnectionActionContext ctx;
    ctx.caller = service::ConnectionActionCaller::kWorkflow;
    ctx.idempotency_key = "slack-bench-" + std::to_string(key++);
    in.invocation_context = ctx;
    auto result = service::run_pinned_connection_action(services, std::move(in));
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().text().c_str());
      bad = true;
    }
  };
  const std::string url = server.origin() + "/api/chat.postMessage";
  const std::string body = nuvra::json::write(
      bj::object{{"channel", "C0BENCH"}, {"text", "Deploy finished: all checks green."}});
  auto base = [&] {
    const std::string got = nuvra_bench::bare_http(
        url, {"Content-Type: application/json", "Authorization: Bearer xoxb-bench-token"}, &body);
    auto parsed = nuvra::json::parse(got);
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
  };
  ours();
  if (bad) std::abort();

  // The floor starts from what one send of ours left: its row's fixed columns, its two audit
  // events and its stored result; then it must leave what a send of ours leaves.
  auto app_db = nuvra::storage::open_configured_database(services.store.app_db);
  if (!app_db) std::abort();
  const fs::path audit = nuvra::domain::operations::operations_audit_log_path();
  hand_send::Floor f{*app_db,
                     url,
                     body,
                     audit,
                     nuvra::storage::state_system_mode_path(),
                     hand_send::audit_line(audit, 2),
                     hand_send::audit_line(audit, 1),
                     bj::value(),
                     {}};
  {
    auto st = app_db->prepare(
        "SELECT connector_id, action_id, connection_instance_id, caller_kind, caller_id, run_id, "
        "bounded_result_json FROM connector_action_invocations WHERE idempotency_key = ?1");
    if (!st || !st->bind_text(1, "slack-bench-0") || sqlite3_step(st->handle()) != SQLITE_ROW)
      std::abort();
    for (int i = 0; i < 6; ++i) {
      if (sqlite3_column_type(st->handle(), i) == SQLITE_NULL)
        f.scope.emplace_back(std::monostate{});
      else
        f.scope.emplace_back(st->column_text(i));
    }
    f.stored = bj::parse(st->column_text(6));
  }
  const std::string before = hand_send::footprint(*app_db, audit);
  ours();
  const std::string after_ours = hand_send::footprint(*app_db, audit);
  hand_send::send(f);
  const std::string after_floor = hand_send::footprint(*app_db, audit);
  std::printf("Slack send leaves (sends/events/outbox/audit lines): %s, then %s, then %s\n",
              before.c_str(), after_ours.c_str(), after_floor.c_str());
  {
    auto split = [](const std::string& t) {
      std::vector<long> out;
      for (std::size_t at = 0; at <= t.size();) {
        const std::size_t end = std::min(t.find('/', at), t.size());
        out.push_back(std::stol(t.substr(at, end - at)));
        at = end + 1;
      }
      return out;
    };
    const auto a = split(before), b = split(after_ours), c = split(after_floor);
    for (std::size_t i = 0; i < a.size(); ++i)
      if (b[i] - a[i] != c[i] - b[i] || b[i] == a[i]) std::abort();
  }
  auto floor = [&] { hand_send::send(f); };
  bench_paired::print_ratio("Slack send vs bare POST + its statements by hand (goal >= 0.67)",
                            bench_paired::paired_ratio(ours, floor, 15));
  hand_send::grow_ledger(*app_db, 20000);
  bench_paired::print_ratio(
      "Slack send vs bare POST + its statements by hand, 20,000 sends before (goal >= 0.67)",
      bench_paired::paired_ratio(ours, floor, 15));
  bench_paired::print_ratio("Slack send through runner and executor vs bare POST",
                            bench_paired::paired_ratio(ours, base, 15));
  // Where the time goes: the executor (gates, write audit, branch) without the runner.
  auto executor_only = [&] {
    service::ExecuteConnectionCapabilityInput in = brt::action_input("message.send");
    in.input_json = input;
    if (!service::execute_connection_action(services.env, in, route, input)) bad = true;
  };
  bench_paired::print_ratio("Slack send through the executor alone vs bare POST",
                            bench_paired::paired_ratio(executor_only, base, 15));
  if (bad) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  nuvra_bench::BenchDir dir("nuvra-branches-bench");
  ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  nuvra::storage::reset_app_migrations_for_testing();
  if (!nuvra::domain::connectors::service::register_connector_usage_migrations()) return 1;
  if (!nuvra::storage::open_app_database()) return 1;
  database_pair();
  docs_pair();
  notion_pair();
  slack_pair();
  return 0;
}
