// Connection action branches against the plain work under them, in one run:
//   - "database.query" of a 10,000-row result (settings from the registry and vault, a permit,
//     a read-only transaction, rows as JSON) against PQconnectdb + PQexec of the same statement
//     with every cell read;
//   - Google "document.read" of a 1 MB document (token from the registry and vault, GET, JSON,
//     text runs) against one bare libcurl GET of the same bytes and a JSON parse;
//   - Notion "document.read" of a page whose children come in 32 pages of 100 blocks (the
//     read's page limit) against the same 33 bare GETs with a JSON parse each;
//   - a Slack "message.send" through the pinned runner (ledger, key, quota) and the executor
//     (write gates and their audit, then the branch) against its floor (one bare libcurl POST
//     of the same body to the same fake plus the send's ledger statements replayed by hand in
//     the same transactions) and against the bare POST alone.
// The printed ratio is the baseline's time over ours (our throughput as a multiple of it).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
#include "paired.h"
#include "statement_replay.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
namespace auth = nuvra::domain::connectors::auth;
namespace br = nuvra::domain::connectors::service::branches;
namespace brt = nuvra::domain::connectors::service::branches::testing;
namespace dbt = nuvra::domain::connectors::database::testing;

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
  // The floor: the bare POST and the statements one send issues on app.db (the runner's two
  // ledger transactions), replayed by hand; checked first to change as many rows as a send.
  auto app_db = nuvra::storage::open_configured_database(services.store.app_db);
  if (!app_db) std::abort();
  std::uint64_t round = 0;
  const auto recorded = bench_replay::checked_floor(
      *app_db, services.store.app_db, [&] { return ours(), !bad; },
      {"slack-bench-" + std::to_string(key)}, "Slack send", round);
  if (!recorded) std::abort();
  const auto& statements = *recorded;
  auto floor = [&] {
    base();
    bad |= !bench_replay::replay(*app_db, statements, ++round);
  };
  bench_paired::print_ratio("Slack send vs bare POST + its statements by hand (goal >= 0.67)",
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
