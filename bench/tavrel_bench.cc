// tavrel's HTTP path: "/health" answers per second with 1 and 64 concurrent clients against the
// same exchange written by hand, on as many threads blocking in accept (the floor), and a bridged
// durable_execution_ledger_run_get against its body called in process and against the same
// exchange written by hand on a plain socket and SQLite (for a run alone and for a run with a
// parent and twenty children), and a snapshot push against writing its three
// files (snapshot, capability run, bridge state) by hand and against only the durable writes a
// push makes, its live artifact's included.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>

#include "aux_bins/tavrel/bridge_table.h"
#include "aux_bins/tavrel/server.h"
#include "commands/execution_ledger/execution_ledger_commands.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/live_artifacts/store.h"
#include "line_socket.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace {

constexpr std::string_view kHealthAnswer =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 33\r\nContent-Type: "
    "application/json; charset=utf-8\r\n\r\n{\"mode\":\"local-tavrel\",\"ok\":true}";

// One request on a new connection, read to the server's close; the answer is kept when asked.
std::size_t one_request(int port, std::string_view request, std::string* answer = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  std::size_t got = 0;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (answer != nullptr) answer->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got == 0) std::abort();
  return got;
}

// `clients` threads, each sending `per_client` requests one after another.
void burst(int port, int clients, int per_client, std::string_view request) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([=] {
      for (int i = 0; i < per_client; ++i) one_request(port, request);
    });
  }
  for (auto& t : threads) t.join();
}

// ---- the exchanges written by hand ----------------------------------------------------------
//
// The floor of "/health" and of a bridged durable_execution_ledger_run_get: plain blocking
// threads on a loopback listener (one, with one SQLite connection on app.db, for the run read),
// each doing for a connection what the exchange must do and nothing else:
//  1. accept the connection (the service answers every connection it accepts);
//  2. read the peer address and whether it is loopback (kept beside every request);
//  3. read at most 4,096 bytes at a time until the head's CR LF CR LF, refusing a head past
//     1 MiB (the request reader's limits);
//  4. check that the head is UTF-8, split the request line into method and path, and the header
//     lines into lower-cased names and trimmed values (the request reader);
//  5. read Content-Length as a number, refuse it above the 5 MiB body limit, and read the body
//     to its length (the request reader's body step);
//  6. cut the path at its first "?" (the request target);
//  7. check the host header for localhost or a loopback address, as no access token is set
//     (the router's first check);
//  8. answer GET "/health" with its fixed JSON, a route without checks; route POST "/__api/" +
//     name with its origin check (no Origin header passes) and bearer check (no expected bearer
//     passes) (the router's table);
//  9. parse the body as JSON (the bridge's arguments);
// 10. look the name up in the read-only allow-list and find it a command that runs, not a
//     refused write family nor a name without an arm (the bridge's first two layers);
// 11. read "runId" as text (the command's one required argument);
// 12. select the run's summary columns by id, its parent's when it names one, and its children's
//     oldest first (the run detail read: run, parent, children);
// 13. write the detail as compact JSON with the summary keys in their order and the redaction
//     word (the record's own serialisation);
// 14. write the answer: status line, "Connection: close", Content-Length, the JSON content type
//     (no cross-origin headers without an Origin), the body; shut down sending and close (the
//     answer layout and the connection's end).
// The statements are prepared once and the connection opened once, with the settings every
// app.db connection has, as a pooled connection and a statement cache give them.
class HandServer {
 public:
  // With a database, one thread serves "/health" and the run read; without, `threads` threads
  // block in accept on the listener and serve "/health" alone.
  HandServer(std::size_t threads, const std::filesystem::path* database,
             std::unordered_set<std::string_view> runnable = {})
      : runnable_(std::move(runnable)) {
    if (database != nullptr) open(*database);
    listen(database != nullptr ? 1 : threads);
  }
  int port() const { return port_; }

 private:
  void open(const std::filesystem::path& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db_, 10000) != SQLITE_OK ||
        sqlite3_exec(db_,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA "
                     "foreign_keys = ON;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    const std::string columns =
        "id, kind, owner_kind, owner_id, root_run_id, parent_run_id, tenant_id, company_id, "
        "project_id, role_id, workflow_id, state, state_version, terminal_verdict, error_code, "
        "created_at, updated_at, started_at, finished_at";
    prepare(&by_id_, "SELECT " + columns + " FROM execution_runs WHERE id = ?1");
    prepare(&children_,
            "SELECT " + columns +
                " FROM execution_runs WHERE parent_run_id = ?1 ORDER BY created_at ASC");
  }

  void listen(std::size_t threads) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([this] {
        while (true) {
          int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) std::abort();
          serve(fd);
        }
      }).detach();
    }
  }

  void prepare(sqlite3_stmt** st, const std::string& sql) {
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
  }

  static bool utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      const std::size_t more = c < 0x80             ? 0
                               : (c & 0xe0) == 0xc0 ? 1
                               : (c & 0xf0) == 0xe0 ? 2
                               : (c & 0xf8) == 0xf0 ? 3
                                                    : 4;
      if (more > 3 || text.size() - i <= more) return false;
      for (std::size_t k = 1; k <= more; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
      }
      i += more + 1;
    }
    return true;
  }

  // localhost or a loopback address, its port and trailing dots left out.
  static bool loopback_host(std::string_view value) {
    std::string_view name;
    if (value.starts_with('[')) {
      name = value.substr(1, value.find(']') == std::string_view::npos ? std::string_view::npos
                                                                       : value.find(']') - 1);
    } else {
      name = value.substr(0, value.rfind(':'));
    }
    while (name.ends_with('.')) name.remove_suffix(1);
    std::string lowered(name);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, lowered.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, lowered.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }

  static std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
      text.remove_suffix(1);
    return text;
  }

  static void put_row(boost::json::object& out, sqlite3_stmt* st) {
    static constexpr const char* kKeys[] = {
        "id",          "kind",      "ownerKind",    "ownerId",         "rootRunId",
        "parentRunId", "tenantId",  "companyId",    "projectId",       "roleId",
        "workflowId",  "state",     "stateVersion", "terminalVerdict", "errorCode",
        "createdAt",   "updatedAt", "startedAt",    "finishedAt"};
    for (int i = 0; i < 19; ++i) {
      if (i == 12) {
        out[kKeys[i]] = sqlite3_column_int64(st, i);
      } else if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        out[kKeys[i]] = nullptr;
      } else {
        out[kKeys[i]] = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      }
    }
  }

  // The summary of the run of that id, or null.
  boost::json::value run_by_id(std::string_view id) {
    sqlite3_reset(by_id_);
    sqlite3_bind_text(by_id_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(by_id_);
    if (rc == SQLITE_DONE) return nullptr;
    if (rc != SQLITE_ROW) std::abort();
    boost::json::object out;
    put_row(out, by_id_);
    return out;
  }

  std::string detail(std::string_view id) {
    boost::json::value run = run_by_id(id);
    if (run.is_null()) return "null";
    boost::json::value parent = nullptr;
    if (const boost::json::value& named = run.as_object().at("parentRunId"); named.is_string()) {
      const std::string parent_id(named.as_string());
      parent = run_by_id(parent_id);
    }
    boost::json::array children;
    sqlite3_reset(children_);
    sqlite3_bind_text(children_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(children_)) == SQLITE_ROW) {
      boost::json::object child;
      put_row(child, children_);
      children.push_back(std::move(child));
    }
    if (rc != SQLITE_DONE) std::abort();
    boost::json::object out;
    out["run"] = std::move(run);
    out["parent"] = std::move(parent);
    out["children"] = std::move(children);
    out["redaction"] = "identity_scope_state_only";
    return boost::json::serialize(out);
  }

  void serve(int fd) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    bool peer_is_loopback = false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
        peer.ss_family == AF_INET) {
      peer_is_loopback =
          (ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
    }
    benchmark::DoNotOptimize(peer_is_loopback);
    std::string buffer;
    buffer.reserve(8192);
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0 || buffer.size() > (1u << 20)) return (void)::close(fd);
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (buffer.size() > 3) head_end = buffer.find("\r\n\r\n");
    }
    const std::string_view head(buffer.data(), head_end);
    if (!utf8(head)) return (void)::close(fd);
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    for (std::size_t at = 0, line_no = 0; at <= head.size(); ++line_no) {
      std::size_t eol = head.find("\r\n", at);
      if (eol == std::string_view::npos) eol = head.size();
      const std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      if (line_no == 0) {
        const std::size_t sp = line.find(' ');
        method = line.substr(0, sp);
        const std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
        target = rest.substr(0, rest.find(' '));
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(trimmed(line.substr(0, colon)));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers.emplace_back(std::move(name), trimmed(line.substr(colon + 1)));
    }
    if (method.empty() || target.empty()) return (void)::close(fd);
    auto header = [&](std::string_view name) -> const std::string* {
      const std::string* found = nullptr;
      for (const auto& [n, v] : headers) {
        if (n == name) found = &v;
      }
      return found;
    };
    std::size_t length = 0;
    if (const std::string* value = header("content-length")) {
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
      if (ec != std::errc() || end != value->data() + value->size()) return (void)::close(fd);
    }
    if (length > 5242880) return (void)::close(fd);
    const std::size_t body_at = head_end + 4;
    while (buffer.size() < body_at + length) {
      const ssize_t n =
          ::recv(fd, chunk, std::min(sizeof chunk, body_at + length - buffer.size()), 0);
      if (n <= 0) return (void)::close(fd);
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string_view body(buffer.data() + body_at, length);
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    if (const std::string* host = header("host"); host && !host->empty() && !loopback_host(*host))
      return (void)::close(fd);
    if (method == "GET" && path == "/health") return answer(fd, std::string(kHealthAnswer));
    if (db_ == nullptr || method != "POST" || !path.starts_with("/__api/") ||
        header("origin") != nullptr) {
      return (void)::close(fd);
    }
    boost::json::value args = boost::json::object();
    if (!body.empty()) {
      boost::system::error_code ec;
      args = boost::json::parse(body, ec);
      if (ec) return (void)::close(fd);
    }
    if (!runnable_.contains(path.substr(7))) return (void)::close(fd);
    const boost::json::object* object = args.if_object();
    const boost::json::value* run_id = object ? object->if_contains("runId") : nullptr;
    if (run_id == nullptr || !run_id->is_string()) return (void)::close(fd);
    const std::string json = detail(run_id->as_string());
    answer(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(json.size()) +
                   "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + json);
  }

  // All of it written, sending shut down, the connection closed.
  static void answer(int fd, const std::string& bytes) {
    (void)line_socket::write_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  std::unordered_set<std::string_view> runnable_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* by_id_ = nullptr;
  sqlite3_stmt* children_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
};

struct Fixture {
  std::unique_ptr<nuvra::tavrel::HttpServer> server;
  int port = 0;
  std::unique_ptr<HandServer> baseline;
  std::unique_ptr<HandServer> hand;
  // A run alone, and one with a parent and twenty children: the read grows with the family.
  std::string run_id = "bench-run";
  std::string family_id = "bench-family";
  std::filesystem::path dir;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture();
    auto dir =
        std::filesystem::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()));
    out->dir = dir;
    std::filesystem::create_directories(dir / "home");
    ::setenv("NUVRA_DATA_DIR", dir.c_str(), 1);
    // Projects, and so the live artifacts of pushed snapshots, lie under the home folder.
    ::setenv("HOME", (dir / "home").c_str(), 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    {
      auto c = nuvra::storage::open_app_database();
      if (!c) std::abort();
      nuvra::domain::execution_ledger::NewExecutionRun r;
      r.id = out->run_id;
      r.kind = nuvra::domain::execution_ledger::ExecutionRunKind::kChat;
      r.owner_kind = "chat_run";
      r.owner_id = "bench-owner";
      if (!nuvra::domain::execution_ledger::create_execution_run(*c, r)) std::abort();
      auto run = [&](const std::string& id, const std::optional<std::string>& parent) {
        nuvra::domain::execution_ledger::NewExecutionRun n;
        n.id = id;
        n.kind = nuvra::domain::execution_ledger::ExecutionRunKind::kWorkflow;
        n.owner_kind = "workflow_run";
        n.owner_id = id + "-owner";
        n.root_run_id = "bench-root";
        n.parent_run_id = parent;
        n.project_id = "bench-project";
        if (!nuvra::domain::execution_ledger::create_execution_run(*c, n)) std::abort();
      };
      run("bench-root", std::nullopt);
      run(out->family_id, "bench-root");
      for (int i = 0; i < 20; ++i) run("bench-child-" + std::to_string(i), out->family_id);
    }
    auto server = nuvra::tavrel::HttpServer::bind("127.0.0.1:0", false);
    if (!server) std::abort();
    out->port = (*server)->local_address()->port;
    (*server)->start(std::make_shared<const nuvra::tavrel::ServiceConfig>(),
                     nuvra::tavrel::ServerLimits{}, [](nuvra::Error) { std::abort(); });
    out->server = std::move(*server);
    out->baseline =
        std::make_unique<HandServer>(nuvra::runtime::Runtime::shared().worker_threads(), nullptr);
    std::unordered_set<std::string_view> runnable;
    for (std::string_view name : nuvra::tavrel::bridge_run_commands()) runnable.insert(name);
    const std::filesystem::path database = nuvra::storage_plane::app_db_path();
    out->hand = std::make_unique<HandServer>(1, &database, std::move(runnable));
    return out;
  }();
  return *f;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string bridge_request(const std::string& run_id) {
  std::string body = "{\"runId\":\"" + run_id + "\"}";
  return "POST /__api/durable_execution_ledger_run_get HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_TavrelHealth(benchmark::State& state) {
  Fixture& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) burst(f.port, clients, 8, kHealth);
  state.SetItemsProcessed(state.iterations() * clients * 8);
}
BENCHMARK(BM_TavrelHealth)->Arg(1)->Arg(64)->UseRealTime();

void BM_HandHealth(benchmark::State& state) {
  Fixture& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) burst(f.baseline->port(), clients, 8, kHealth);
  state.SetItemsProcessed(state.iterations() * clients * 8);
}
BENCHMARK(BM_HandHealth)->Arg(1)->Arg(64)->UseRealTime();

// Arg 0: a run alone; arg 1: a run with a parent and twenty children.
const std::string& run_of(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().run_id : fixture().family_id;
}

void BM_BridgeRunGet(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string request = bridge_request(run_of(state));
  for (auto _ : state) one_request(f.port, request);
}
BENCHMARK(BM_BridgeRunGet)->Arg(0)->Arg(1)->UseRealTime();

void BM_HandRunGet(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string request = bridge_request(run_of(state));
  for (auto _ : state) one_request(f.hand->port(), request);
}
BENCHMARK(BM_HandRunGet)->Arg(0)->Arg(1)->UseRealTime();

void BM_RunGetInProcess(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string& run_id = run_of(state);
  for (auto _ : state) {
    auto detail = nuvra::commands::execution_ledger::durable_execution_ledger_run_get(run_id);
    if (!detail || !*detail) std::abort();
    benchmark::DoNotOptimize(detail);
  }
  (void)f;
}
BENCHMARK(BM_RunGetInProcess)->Arg(0)->Arg(1)->UseRealTime();

// ---- the snapshot push ----------------------------------------------------------------------

std::string ask_port(int port, std::string_view request) {
  std::string answer;
  one_request(port, request, &answer);
  return answer;
}

// A page of about 6 KB of text, as a paired extension pushes it.
const std::string kPage =
    "{\"url\":\"https://docs.example.test/a\",\"title\":\"A page\",\"tabId\":7,"
    "\"text\":\"" +
    std::string(6000, 'x') + "\",\"headings\":[\"One\",\"Two\"]}";

const std::string& snapshot_push_request() {
  static const std::string request = [] {
    const std::string paired =
        ask_port(fixture().port, "POST /extension/pair HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    const std::size_t at = paired.find("\"sessionId\":\"");
    if (at == std::string::npos) std::abort();
    const std::string session = paired.substr(at + 13, paired.find('"', at + 13) - (at + 13));
    return "POST /extension/snapshots HTTP/1.1\r\nAuthorization: Bearer " + session +
           "\r\nContent-Length: " + std::to_string(kPage.size()) + "\r\n\r\n" + kPage;
  }();
  return request;
}

// What one push leaves, measured once: its snapshot, capability run and bridge state.
struct PushFiles {
  std::string snapshot;
  std::string run;
  std::string state;
  std::vector<std::pair<std::string, std::string>> artifact;  // the live artifact's files
};

const PushFiles& push_files() {
  static const PushFiles files = [] {
    namespace fs = std::filesystem;
    const std::string answer = ask_port(fixture().port, snapshot_push_request());
    auto id_of = [&](std::string_view key) {
      const std::size_t at = answer.find("\"" + std::string(key) + "\":\"");
      if (at == std::string::npos) std::abort();
      const std::size_t from = at + key.size() + 4;
      return answer.substr(from, answer.find('"', from) - from);
    };
    auto read = [](const fs::path& path) {
      auto bytes = nuvra::storage::read_file_if_exists(path);
      if (!bytes || !*bytes) std::abort();
      return std::move(**bytes);
    };
    const fs::path extension = nuvra::storage_plane::state_dir() / "extension";
    PushFiles out;
    out.snapshot = read(extension / "snapshots" / (id_of("artifactId") + ".json"));
    out.run = read(extension / "runs" / (id_of("capabilityRunId") + ".json"));
    out.state = read(extension / "state.json");
    auto folder =
        nuvra::domain::live_artifacts::live_artifact_folder(std::nullopt, id_of("artifactId"));
    if (!folder) std::abort();
    for (const auto& entry : fs::directory_iterator(*folder)) {
      if (entry.is_regular_file()) {
        out.artifact.emplace_back(entry.path().filename().string(), read(entry.path()));
      }
    }
    return out;
  }();
  return files;
}

std::filesystem::path hand_root() {
  static const auto root = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("tavrel-bench-files-" + std::to_string(::getpid()));
    for (const char* sub : {"one", "snapshots", "runs", "extension", "artifact"}) {
      std::filesystem::create_directories(dir / sub);
    }
    return dir;
  }();
  return root;
}

// ---- file writes by hand, for the floors: the system calls a crash-safe replacement needs ----

// The whole file, read by hand.
std::string hand_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::abort();
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// A temporary file beside the target, its bytes written; the descriptor stays open.
int hand_temporary(const std::filesystem::path& temporary, std::string_view bytes) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

void hand_sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// Temporary file, flushed, renamed over the target, the folder flushed.
void hand_replace(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = target.string() + ".tmp";
  const int fd = hand_temporary(temporary, bytes);
  if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
  if (::rename(temporary.c_str(), target.c_str()) != 0) std::abort();
  hand_sync_folder(target.parent_path());
}

// Several files at once: every temporary written, all flushed at the same time, renamed in
// order, then each folder flushed once, all at the same time.
void hand_replace_together(
    std::initializer_list<std::pair<std::filesystem::path, std::string_view>> files) {
  std::vector<std::filesystem::path> temporaries;
  std::vector<int> fds;
  for (const auto& [target, bytes] : files) {
    temporaries.push_back(target.string() + ".tmp");
    fds.push_back(hand_temporary(temporaries.back(), bytes));
  }
  auto at_once = [](std::size_t count, const auto& one) {
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < count; ++i) helpers.emplace_back(one, i);
    if (count > 0) one(0);
    for (std::thread& t : helpers) t.join();
  };
  at_once(fds.size(), [&](std::size_t i) {
    if (::fsync(fds[i]) != 0) std::abort();
  });
  std::vector<std::filesystem::path> folders;
  std::size_t i = 0;
  for (const auto& [target, bytes] : files) {
    ::close(fds[i]);
    if (::rename(temporaries[i++].c_str(), target.c_str()) != 0) std::abort();
    if (std::ranges::find(folders, target.parent_path()) == folders.end()) {
      folders.push_back(target.parent_path());
    }
  }
  at_once(folders.size(), [&](std::size_t k) { hand_sync_folder(folders[k]); });
}

// The bridge state as it stands, read as a hand-written push reads it before writing it back.
std::string current_state() {
  return hand_read(nuvra::storage_plane::state_dir() / "extension" / "state.json");
}

// Every push adds a tab binding to the bridge state: before each round it goes back to the
// newest twenty, so that rounds of both sides meet a state of the same size.
void keep_twenty_tab_bindings() {
  auto kept = nuvra::domain::browser_extension::with_extension_state_lock(
      [](nuvra::domain::browser_extension::ExtensionBridgeState& state) -> nuvra::Status {
        auto& bindings = state.tab_bindings;
        if (bindings.size() > 20) bindings.erase(bindings.begin(), bindings.end() - 20);
        return nuvra::ok();
      });
  if (!kept) std::abort();
}

// Each file through a temporary file that is flushed, renamed into place, and its folder
// flushed, one after another.
void write_each(std::initializer_list<std::pair<std::filesystem::path, std::string_view>> files) {
  for (const auto& [path, bytes] : files) hand_replace(path, bytes);
}

// Fifty record names go round, as the stores keep about that many.
std::string next_record_name() {
  static unsigned round = 0;
  return std::to_string(round++ % 50) + ".json";
}

// The pair of the earlier rounds: three files of fixed sizes in one folder.
void write_three_files_in_one_folder(const std::string& page) {
  const auto dir = hand_root() / "one";
  write_each({{dir / "snapshot.json", page + page},
              {dir / "run.json", std::string(1200, 'r')},
              {dir / "state.json", std::string(1500, 's')}});
}

// A careful hand-written push of the three files with the push's bytes, each in its folder: the
// bridge state read, then the snapshot, its run and the state written as write_each writes.
void write_three_files() {
  const PushFiles& files = push_files();
  const auto root = hand_root();
  const std::string name = next_record_name();
  const std::string state = current_state();
  write_each({{root / "snapshots" / name, files.snapshot},
              {root / "runs" / name, files.run},
              {root / "extension" / "state.json", state}});
}

// The floor: the durable writes a push must make and nothing else, flushed as the push flushes
// them, by hand: the bridge state read (the session check and the tab binding read it); the
// bridge state with the browser target written beside the snapshot record and its capability
// run, which are flushed together (the store is all-or-nothing); the bridge state with the latest
// snapshot and run; then the bridge state with the tab binding beside the live artifact's files,
// with one flush of their folder, and the artifact's row in app.db. Each bridge state write
// holds the state's file lock, which another process may hold too.
void write_push_floor() {
  const PushFiles& files = push_files();
  const auto root = hand_root();
  const std::string name = next_record_name();
  const auto state_file = root / "extension" / "state.json";
  static const std::string lock_file = (root / "extension" / "state.lock").string();
  const std::string state = current_state();
  auto write_state = [&] {
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) std::abort();
    hand_replace(state_file, state);
    ::close(lock);
  };
  {
    std::thread target(write_state);
    hand_replace_together(
        {{root / "snapshots" / name, files.snapshot}, {root / "runs" / name, files.run}});
    target.join();
  }
  write_state();
  std::thread binding(write_state);
  {
    std::vector<int> fds;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
    for (const auto& [file, bytes] : files.artifact) {
      const auto target = root / "artifact" / file;
      renames.emplace_back(target.string() + ".tmp", target);
      fds.push_back(hand_temporary(renames.back().first, bytes));
    }
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      helpers.emplace_back([fd = fds[i]] {
        if (::fsync(fd) != 0) std::abort();
      });
    }
    if (!fds.empty() && ::fsync(fds[0]) != 0) std::abort();
    for (std::thread& t : helpers) t.join();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      ::close(fds[i]);
      if (::rename(renames[i].first.c_str(), renames[i].second.c_str()) != 0) std::abort();
    }
    hand_sync_folder(root / "artifact");
  }
  static sqlite3_stmt* insert = [] {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(nuvra::storage_plane::app_db_path().c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE IF NOT "
                     "EXISTS bench_floor (id TEXT PRIMARY KEY, body TEXT NOT NULL)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, "INSERT OR REPLACE INTO bench_floor (id, body) VALUES (?1, ?2)", -1,
                           SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      std::abort();
    }
    return st;
  }();
  sqlite3_reset(insert);
  sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, files.run.data(), static_cast<int>(files.run.size()), SQLITE_STATIC);
  const bool written = sqlite3_step(insert) == SQLITE_DONE;
  binding.join();
  if (!written) std::abort();
}

void BM_SnapshotPush(benchmark::State& state) {
  const std::string& push = snapshot_push_request();
  for (auto _ : state) {
    one_request(fixture().port, push);
    state.PauseTiming();
    keep_twenty_tab_bindings();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotPush)->UseRealTime();

void BM_SnapshotPushFloor(benchmark::State& state) {
  for (auto _ : state) write_push_floor();
}
BENCHMARK(BM_SnapshotPushFloor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  Fixture& f = fixture();
  for (int clients : {1, 64}) {
    auto r = bench_paired::paired_ratio([&] { burst(f.port, clients, 4, kHealth); },
                                        [&] { burst(f.baseline->port(), clients, 4, kHealth); }, 15,
                                        std::chrono::milliseconds(100));
    bench_paired::print_ratio(clients == 1 ? "tavrel /health vs its exchange by hand, 1 client"
                                           : "tavrel /health vs its exchange by hand, 64 clients",
                              r);
  }
  // A refusal answers fast: each side's work must succeed before it is timed, and the floor
  // must answer what the bridge answers, byte for byte.
  {
    std::string pushed;
    one_request(f.port, snapshot_push_request(), &pushed);
    keep_twenty_tab_bindings();
    if (!pushed.starts_with("HTTP/1.1 200")) {
      std::fprintf(stderr, "refused: %s\n", pushed.substr(0, 200).c_str());
      return 1;
    }
    for (const std::string* run_id : {&f.run_id, &f.family_id}) {
      std::string bridged, hand;
      one_request(f.port, bridge_request(*run_id), &bridged);
      one_request(f.hand->port(), bridge_request(*run_id), &hand);
      // The same record: the floor writes the summary keys in their documented order.
      const auto body_of = [](const std::string& answer) {
        const std::size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? boost::json::value()
                                       : boost::json::parse(answer.substr(at + 4));
      };
      if (!bridged.starts_with("HTTP/1.1 200") || !hand.starts_with("HTTP/1.1 200") ||
          bridged.size() != hand.size() || body_of(bridged) != body_of(hand)) {
        std::fprintf(stderr, "the bridge answers\n%s\nthe hand-written floor\n%s\n",
                     bridged.c_str(), hand.c_str());
        return 1;
      }
    }
  }
  for (const std::string* run_id : {&f.run_id, &f.family_id}) {
    const std::string request = bridge_request(*run_id);
    const bool alone = run_id == &f.run_id;
    auto in_process = bench_paired::paired_ratio(
        [&] { one_request(f.port, request); },
        [&] {
          auto d = nuvra::commands::execution_ledger::durable_execution_ledger_run_get(*run_id);
          benchmark::DoNotOptimize(d);
        },
        15, std::chrono::milliseconds(100));
    bench_paired::print_ratio(alone ? "bridge run_get vs body in process, a run alone"
                                    : "bridge run_get vs body in process, parent and 20 children",
                              in_process);
    auto floor = bench_paired::paired_ratio([&] { one_request(f.port, request); },
                                            [&] { one_request(f.hand->port(), request); }, 15,
                                            std::chrono::milliseconds(100));
    bench_paired::print_ratio(
        alone ? "bridge run_get vs its exchange by hand, a run alone"
              : "bridge run_get vs its exchange by hand, parent and 20 children",
        floor);
  }

  const std::string& push = snapshot_push_request();
  auto snapshots = bench_paired::paired_ratio_between(
      [&] { one_request(f.port, push); }, [&] { write_three_files_in_one_folder(kPage); },
      keep_twenty_tab_bindings, 61, std::chrono::milliseconds(50));
  bench_paired::print_ratio("snapshot push vs its three files written by hand", snapshots);
  auto folders = bench_paired::paired_ratio_between([&] { one_request(f.port, push); },
                                                    write_three_files, keep_twenty_tab_bindings, 61,
                                                    std::chrono::milliseconds(50));
  bench_paired::print_ratio("snapshot push vs its three files, push bytes", folders);
  auto floor_writes = bench_paired::paired_ratio_between([&] { one_request(f.port, push); },
                                                         write_push_floor, keep_twenty_tab_bindings,
                                                         61, std::chrono::milliseconds(50));
  bench_paired::print_ratio("snapshot push vs only its durable writes", floor_writes);
  std::error_code ignored;
  std::filesystem::remove_all(hand_root(), ignored);
  std::filesystem::remove_all(f.dir, ignored);
  std::fflush(stdout);
  ::_exit(0);
}
