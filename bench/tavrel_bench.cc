// tavrel's HTTP path: "/health" answers per second with 1 and 64 concurrent clients against a
// minimal Asio accept-read-write loop on as many threads (the baseline), and a bridged
// durable_execution_ledger_run_get against its body called in process and against the minimal
// loop running the same body on the blocking pool (one connection and two thread hand-overs
// per call, the least the bridge can cost), and a snapshot push against writing its three
// files (snapshot, capability run, bridge state) by hand and against only the durable writes a
// push makes, its live artifact's included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "aux_bins/tavrel/server.h"
#include "commands/execution_ledger/execution_ledger_commands.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/live_artifacts/store.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/blocking.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// The baseline: accept, read up to the end of the head, write a fixed answer, close. Given a
// body, it reads up to the end of a one-line JSON request body instead and answers what the
// body gives, run on the blocking pool, from the event loop.
class MinimalLoop {
 public:
  using Body = std::function<std::string()>;
  explicit MinimalLoop(std::size_t threads, Body body = nullptr)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), body_(std::move(body)) {
    accept();
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, const Body& b) : socket(std::move(s)), body(b) {}
    void start() {
      asio::async_read_until(
          socket, buffer, body ? "}" : "\r\n\r\n",
          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            if (!self->body) return self->answer(std::string(kHealthAnswer));
            nuvra::run_blocking("bench_body", self->body, [self](nuvra::Result<std::string> made) {
              asio::post(self->socket.get_executor(),
                         [self, made = std::move(made)] { self->answer(*made); });
            });
          });
    }
    void answer(std::string text) {
      out = std::move(text);
      asio::async_write(socket, asio::buffer(out),
                        [self = shared_from_this()](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        });
    }
    tcp::socket socket;
    const Body& body;
    asio::streambuf buffer;
    std::string out;
  };
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](boost::system::error_code ec, tcp::socket socket) {
                             if (!ec) std::make_shared<Session>(std::move(socket), body_)->start();
                             accept();
                           });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Body body_;
  std::vector<std::thread> threads_;
};

struct Fixture {
  std::unique_ptr<nuvra::tavrel::HttpServer> server;
  int port = 0;
  std::unique_ptr<MinimalLoop> baseline;
  std::unique_ptr<MinimalLoop> body_loop;
  std::string run_id = "bench-run";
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
    }
    auto server = nuvra::tavrel::HttpServer::bind("127.0.0.1:0", false);
    if (!server) std::abort();
    out->port = (*server)->local_address()->port;
    (*server)->start(std::make_shared<const nuvra::tavrel::ServiceConfig>(),
                     nuvra::tavrel::ServerLimits{}, [](nuvra::Error) { std::abort(); });
    out->server = std::move(*server);
    out->baseline =
        std::make_unique<MinimalLoop>(nuvra::runtime::Runtime::shared().worker_threads());
    out->body_loop = std::make_unique<MinimalLoop>(
        nuvra::runtime::Runtime::shared().worker_threads(), [run_id = out->run_id] {
          auto detail = nuvra::commands::execution_ledger::durable_execution_ledger_run_get(run_id);
          if (!detail || !*detail) std::abort();
          const std::string json = nuvra::json::write(nuvra::to_json_value(**detail));
          return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(json.size()) +
                 "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + json;
        });
    return out;
  }();
  return *f;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string bridge_request() {
  std::string body = "{\"runId\":\"" + fixture().run_id + "\"}";
  return "POST /__api/durable_execution_ledger_run_get HTTP/1.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_TavrelHealth(benchmark::State& state) {
  Fixture& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) burst(f.port, clients, 8, kHealth);
  state.SetItemsProcessed(state.iterations() * clients * 8);
}
BENCHMARK(BM_TavrelHealth)->Arg(1)->Arg(64)->UseRealTime();

void BM_MinimalAsioHealth(benchmark::State& state) {
  Fixture& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) burst(f.baseline->port(), clients, 8, kHealth);
  state.SetItemsProcessed(state.iterations() * clients * 8);
}
BENCHMARK(BM_MinimalAsioHealth)->Arg(1)->Arg(64)->UseRealTime();

void BM_BridgeRunGet(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string request = bridge_request();
  for (auto _ : state) one_request(f.port, request);
}
BENCHMARK(BM_BridgeRunGet)->UseRealTime();

void BM_MinimalAsioRunGet(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string request = bridge_request();
  for (auto _ : state) one_request(f.body_loop->port(), request);
}
BENCHMARK(BM_MinimalAsioRunGet)->UseRealTime();

void BM_RunGetInProcess(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto detail = nuvra::commands::execution_ledger::durable_execution_ledger_run_get(f.run_id);
    if (!detail || !*detail) std::abort();
    benchmark::DoNotOptimize(detail);
  }
}
BENCHMARK(BM_RunGetInProcess)->UseRealTime();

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
    auto folder = nuvra::domain::live_artifacts::live_artifact_folder(std::nullopt,
                                                                      id_of("artifactId"));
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

// The bridge state as it stands, read as a hand-written push reads it before writing it back.
std::string current_state() {
  auto bytes = nuvra::storage::read_file_if_exists(nuvra::storage_plane::state_dir() /
                                                   "extension" / "state.json");
  if (!bytes || !*bytes) std::abort();
  return std::move(**bytes);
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
  for (const auto& [path, bytes] : files) {
    if (!nuvra::storage::write_file_atomic(path, bytes)) std::abort();
  }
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
// them: the bridge state (target) beside the snapshot and its run, the bridge state (latest
// snapshot), then the bridge state (tab binding) beside the live artifact's files, with one
// flush of their folder, and its row in app.db.
void write_push_floor() {
  const PushFiles& files = push_files();
  const auto root = hand_root();
  const std::string name = next_record_name();
  const auto state_file = root / "extension" / "state.json";
  const std::string state = current_state();
  std::mutex state_lock;
  auto write_state = [&] {
    std::lock_guard lock(state_lock);
    write_each({{state_file, state}});
  };
  const nuvra::storage::PlacedFile records[] = {{root / "snapshots" / name, files.snapshot},
                                                {root / "runs" / name, files.run}};
  {
    std::thread target(write_state);
    if (!nuvra::storage::write_files_atomic_together(records)) std::abort();
    target.join();
  }
  write_state();
  std::thread binding(write_state);
  std::vector<nuvra::storage::FolderFile> artifact;
  for (const auto& [file, bytes] : files.artifact) artifact.push_back({file, bytes});
  bool written = nuvra::storage::write_files_atomic(root / "artifact", artifact).has_value();
  static auto db = [] {
    auto c = nuvra::storage::open_app_database();
    if (!c || !c->exec("CREATE TABLE IF NOT EXISTS bench_floor (id TEXT PRIMARY KEY, "
                       "body TEXT NOT NULL)")) {
      std::abort();
    }
    return std::make_unique<nuvra::storage::Connection>(std::move(*c));
  }();
  auto insert = db->prepare("INSERT OR REPLACE INTO bench_floor (id, body) VALUES (?1, ?2)");
  written = written && insert && insert->bind_text(1, name) &&
            insert->bind_text(2, files.run) && insert->run();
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
    bench_paired::print_ratio(clients == 1 ? "tavrel /health vs minimal asio, 1 client"
                                           : "tavrel /health vs minimal asio, 64 clients",
                              r);
  }
  const std::string request = bridge_request();
  // A refusal answers fast: each side's work must succeed before it is timed, and the floor
  // must answer what the bridge answers.
  {
    auto body_of = [](const std::string& answer) {
      const auto end = answer.find("\r\n\r\n");
      return end == std::string::npos ? std::string() : answer.substr(end + 4);
    };
    std::string bridged, minimal, pushed;
    one_request(f.port, request, &bridged);
    one_request(f.body_loop->port(), request, &minimal);
    one_request(f.port, snapshot_push_request(), &pushed);
    keep_twenty_tab_bindings();
    for (const auto* answer : {&bridged, &minimal, &pushed}) {
      if (!answer->starts_with("HTTP/1.1 200")) {
        std::fprintf(stderr, "refused: %s\n", answer->substr(0, 200).c_str());
        return 1;
      }
    }
    if (body_of(bridged).empty() || body_of(bridged) != body_of(minimal)) {
      std::fprintf(stderr, "the minimal loop answers %zu bytes, the bridge %zu\n",
                   body_of(minimal).size(), body_of(bridged).size());
      return 1;
    }
  }
  auto bridge = bench_paired::paired_ratio(
      [&] { one_request(f.port, request); },
      [&] {
        auto d = nuvra::commands::execution_ledger::durable_execution_ledger_run_get(f.run_id);
        benchmark::DoNotOptimize(d);
      },
      15, std::chrono::milliseconds(100));
  bench_paired::print_ratio("bridge run_get vs body in process", bridge);
  auto floor = bench_paired::paired_ratio([&] { one_request(f.port, request); },
                                          [&] { one_request(f.body_loop->port(), request); }, 15,
                                          std::chrono::milliseconds(100));
  bench_paired::print_ratio("bridge run_get vs minimal asio + blocking body", floor);

  const std::string& push = snapshot_push_request();
  auto snapshots = bench_paired::paired_ratio_between(
      [&] { one_request(f.port, push); }, [&] { write_three_files_in_one_folder(kPage); },
      keep_twenty_tab_bindings, 61, std::chrono::milliseconds(50));
  bench_paired::print_ratio("snapshot push vs its three files written by hand", snapshots);
  auto folders = bench_paired::paired_ratio_between([&] { one_request(f.port, push); },
                                                    write_three_files, keep_twenty_tab_bindings,
                                                    61, std::chrono::milliseconds(50));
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
