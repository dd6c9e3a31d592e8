// MCP servers against the least the same work can cost. A pooled tool call (registry record to
// projected answer, through the pool's session) against one JSON-RPC line written by hand to
// the same scripted server over a pipe and its answer line read back; and admission over 40
// tested servers of 50 tools each (file read, checks, scores, descriptors) against reading and
// parsing that servers.json alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "child_guard.h"
#include "domain/mcp/admission.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/pooled_calls.h"
#include "domain/mcp/stdio_pool.h"
#include "paired.h"

// BarePipe hands this environment to the child it spawns, so data() has to run first for the child
// to start with HOME and the data directory already moved.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace mcp = nuvra::domain::mcp;

constexpr int kServers = 40;
// 40 servers of 50 tools give 2000 tools in the registry file, from which an admission keeps
// kDefaultTurnToolLimit.
constexpr int kToolsPerServer = 50;

// Gives the run a temporary root with one data directory per workload, "calls" and "admission".
// The choice between them is an environment variable of the whole process, so code that needs one
// of them calls use() first and cannot count on what ran before.
class BenchData {
 public:
  BenchData() {
    // mkdtemp replaces the six X's inside this string's own buffer, so the string must be writable
    // and root_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "nuvra-mcp-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("NUVRA_WORK_ROOT", (root_ / "work").c_str(), 1);
    use("calls");
  }
  // The pool is closed before the tree that the environment still points to is removed. The
  // error_code form of remove_all reports failure without throwing, because an exception leaving a
  // destructor would terminate the process.
  ~BenchData() {
    mcp::close_all_pooled_mcp_sessions();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void use(const std::string& name) { setenv("NUVRA_DATA_DIR", (root_ / name).c_str(), 1); }

 private:
  fs::path root_;
};

// Built on first use and destroyed at exit in reverse order of construction. Because main calls
// this before bare() can run, the bare server is killed before the temporary root goes away.
BenchData& data() {
  static BenchData d;
  return d;
}

mcp::McpServer scripted_server() {
  mcp::McpServer s;
  s.id = "scripted";
  s.name = "Scripted";
  s.command = NUVRA_TOOLS_NODE;
  s.args = {NUVRA_MCP_FAKE_SERVER};
  s.added_at = "2026-01-01T00:00:00+00:00";
  return s;
}

// Both sides send this one value, so the pooled call and the bare line carry the same arguments.
const bj::value& echo_arguments() {
  static const bj::value args = bj::object{{"text", "hello from the benchmark"}};
  return args;
}

// The static server record is built once, which leaves the call itself to be measured. A failed
// call aborts, so an error path can't pass for a fast result.
void pooled_call() {
  static const mcp::McpServer server = scripted_server();
  auto answer = mcp::call_mcp_tool_pooled(server, "echo", echo_arguments(), std::nullopt);
  if (!answer) std::abort();
  benchmark::DoNotOptimize(answer);
}

// The same server started by hand: one request line out, lines in until the answer's.
class BarePipe {
 public:
  // The pipes are named from the child's side: it reads in[0] as stdin and writes out[1] as
  // stdout. O_CLOEXEC keeps the parent's ends out of the child, which would otherwise hold the
  // write end of its own stdin and never see it close.
  BarePipe() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptors that dup2 makes at 0 and 1 do not inherit close-on-exec, so these two
    // survive the exec while the originals close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string node = NUVRA_TOOLS_NODE;
    const std::string script = NUVRA_MCP_FAKE_SERVER;
    char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    nuvra_bench::guard_child(pid_);
    // The parent next drops the child's two ends. Were out[1] left open here, a dead child would
    // leave read() blocked instead of returning 0.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    write_fd_ = in[1];
    read_fd_ = out[0];
    // The handshake takes id 0 and waits for its answer. The notification after it has no id, so
    // nothing answers it and it goes through send() alone; waiting there would hang.
    request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~BarePipe() {
    ::close(write_fd_);
    ::close(read_fd_);
    // The guard gives up the pid before the child is reaped, since the kernel may reuse the number
    // after waitpid. SIGKILL ensures that the wait ends even if the server ignores its closed
    // stdin.
    nuvra_bench::release_child(pid_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Builds and serializes the message and parses the answer on each call, so the baseline pays for
  // JSON both ways. The id is raised before use, so the first tool call sends 1, after the
  // handshake's 0. The next line read is taken as the answer, which relies on one request being
  // outstanding at a time.
  void call() {
    const bj::value message =
        bj::object{{"jsonrpc", "2.0"},
                   {"id", ++id_},
                   {"method", "tools/call"},
                   {"params", bj::object{{"name", "echo"}, {"arguments", echo_arguments()}}}};
    bj::value answer = bj::parse(request(bj::serialize(message)));
    benchmark::DoNotOptimize(answer);
  }

 private:
  // The newline ends the message, so the line must not contain one; serialized JSON escapes those
  // inside strings. A short write counts as failure and is not resumed.
  void send(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(write_fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
      std::abort();
    }
  }
  // Bytes past the first newline stay in buffer_ for the next request. If a read brings "A\nB", A
  // is returned and B waits for the rest of its line. End of file or a read error aborts.
  std::string request(const std::string& line) {
    send(line);
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  long id_ = 0;
  std::string buffer_;
};

BarePipe& bare() {
  static BarePipe p;
  return p;
}

// 40 servers that passed their test, 50 tools each with full schemas and hints.
void make_admission_registry() {
  // The directory is switched before the early return, because another benchmark may have moved it
  // to "calls" since the file was written.
  data().use("admission");
  static bool made = false;
  if (made) return;
  made = true;
  mcp::McpRegistry registry;
  for (int s = 0; s < kServers; ++s) {
    mcp::McpServer server;
    server.id = "server-" + std::to_string(s);
    server.name = "Server " + std::to_string(s);
    server.command = "mcp-server-" + std::to_string(s);
    server.added_at = "2026-01-01T00:00:00+00:00";
    mcp::McpTestResult result;
    result.success = true;
    result.tested_at = "2026-02-01T00:00:00+00:00";
    result.server_name = server.name;
    for (int t = 0; t < kToolsPerServer; ++t) {
      mcp::McpToolInfo tool;
      // t = 0, 3, ..., 48 makes 17 search tools per server, 680 over 40 servers, for the query in
      // admission() to match by name.
      tool.name = "tool_" + std::to_string(t) + (t % 3 == 0 ? "_search_issues" : "_write_notes");
      tool.description = "Does thing " + std::to_string(t) + " with the project's issues and notes";
      tool.input_schema =
          bj::object{{"type", "object"},
                     {"properties", bj::object{{"query", bj::object{{"type", "string"}}},
                                               {"limit", bj::object{{"type", "number"}}}}},
                     {"required", bj::array{"query"}}};
      // 25 tools of a server are read-only and 10 destructive; t = 0, 10, 20, 30 and 40 carry both
      // hints.
      tool.read_only_hint = t % 2 == 0;
      tool.destructive_hint = t % 5 == 0;
      tool.schema_completeness = "complete";
      tool.last_validated_at = result.tested_at;
      result.tools.push_back(std::move(tool));
    }
    server.last_test_result = std::move(result);
    registry.servers.push_back(std::move(server));
  }
  if (!mcp::save_mcp_registry(registry)) std::abort();
}

// Anything but a full catalog aborts, so a run in which servers were turned away and too few tools
// remained is not timed as a cheap admission.
void admission() {
  mcp::McpRuntimeToolCatalogInput input;
  input.query = "search the issues";
  auto catalog = mcp::admit_mcp_tools_for_turn(input);
  if (!catalog || catalog->tools.size() != mcp::kDefaultTurnToolLimit) std::abort();
  benchmark::DoNotOptimize(catalog);
}

// The path is asked for on each call and follows the current data directory. A missing file gives
// empty text, on which bj::parse throws.
void parse_registry_file() {
  std::ifstream in(mcp::mcp_servers_json_path(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  bj::value parsed = bj::parse(text.str());
  benchmark::DoNotOptimize(parsed);
}

void BM_PooledToolCall(benchmark::State& state) {
  data().use("calls");
  for (auto _ : state) pooled_call();
}
BENCHMARK(BM_PooledToolCall)->Unit(benchmark::kMicrosecond);

void BM_BareLineEcho(benchmark::State& state) {
  for (auto _ : state) bare().call();
}
BENCHMARK(BM_BareLineEcho)->Unit(benchmark::kMicrosecond);

void BM_Admission40x50(benchmark::State& state) {
  make_admission_registry();
  for (auto _ : state) admission();
}
BENCHMARK(BM_Admission40x50)->Unit(benchmark::kMillisecond);

void BM_ParseServersJson(benchmark::State& state) {
  make_admission_registry();
  for (auto _ : state) parse_registry_file();
}
BENCHMARK(BM_ParseServersJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  data();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // The benchmarks may have left the data directory at "admission", so it is set back before the
  // pooled calls are paired.
  data().use("calls");
  bench_paired::print_ratio(
      "pooled tool call vs bare line over a pipe",
      bench_paired::paired_ratio(
          pooled_call, [] { bare().call(); }, 21, std::chrono::milliseconds(100)));
  make_admission_registry();
  bench_paired::print_ratio("admission 40x50 vs parsing servers.json",
                            bench_paired::paired_ratio(admission, parse_registry_file, 21,
                                                       std::chrono::milliseconds(100)));
  return 0;
}
