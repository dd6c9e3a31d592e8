// The chat view side by side with its baselines in one run: the newest 400 messages of a
// session listed against the bare select of the same rows, a debug export of a 2000-message
// session against writing the same rows as pretty JSON by hand, and a render frame opened and
// fetched against a bare one-shot loopback HTTP answer.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/chat/render_frame.h"
#include "commands/chat/session_debug_export.h"
#include "domain/chat_store/session_listing.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "paired.h"
#include "storage/app_database.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace cs = nuvra::domain::chat_store;

// Seeds a throwaway database with two threads, "view" with 400 messages and "export" with 2000,
// then times reading them through the chat store and the debug export beside hand-written
// equivalents. The environment has to point at the temporary directory before migrations run, and
// seeding has to finish before the benchmarks, which look the threads up by name. The registered
// benchmarks run first, and the paired ratios follow only when run_benchmarks returns true. Setup
// and the paired comparisons share one check that exits with status 1, so a failed step is not
// mistaken for a fast one.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

fs::path make_bench_dir() {
  // mkdtemp replaces the six X characters inside this string, so it must be writable; afterwards
  // it holds the real directory name that the two variables and the return value are built from.
  std::string pattern = (fs::temp_directory_path() / "nuvra-chat-view-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  setenv("NUVRA_DATA_DIR", (pattern + "/data").c_str(), 1);
  setenv("NUVRA_WORK_ROOT", (pattern + "/work").c_str(), 1);
  return pattern;
}

void seed_thread(nuvra::storage::Connection& c, const std::string& id, int messages) {
  auto tenant = nuvra::domain::company::resolve_local_tenant_context();
  auto company =
      nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  auto project = nuvra::domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                                tenant->owner_user_id);
  must(project.has_value(), "project");
  cs::UpsertChatThreadInput thread;
  thread.thread_id = id;
  thread.source_session_key = id;
  thread.source = "chat_v2";
  thread.title = "Bench " + id;
  thread.status = "active";
  thread.project_id = project->id;
  must(cs::upsert_chat_thread_row(c, thread).has_value(), "thread");
  // One transaction covers all the inserts; otherwise SQLite would commit each row separately and
  // seeding 2000 messages would be far slower. A failed step exits before COMMIT, so no part of
  // the batch is kept.
  must(c.exec("BEGIN").has_value(), "begin");
  auto st = c.prepare(
      "INSERT INTO chat_messages (message_id, thread_id, role, source, status, "
      "schema_version, protocol_version, parts_json, attachments_json, metadata_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, 'chat_v2', 'complete', 1, 1, ?4, '[]', '{}', "
      "?5, ?5)");
  must(st.has_value(), "prepare seed");
  for (int i = 0; i < messages; ++i) {
    // Each index gets its own second, so text order equals insertion order: 65 gives 00:01:05.065
    // and 1999 gives 00:33:19.999. The minutes wrap at 3600 messages, after which newer rows would
    // sort among the oldest.
    const std::string at =
        fmt::format("2026-01-01T00:{:02}:{:02}.{:03}+00:00", (i / 60) % 60, i % 60, i % 1000);
    // Doubled braces are fmt escapes for literal ones, so the stored value is a JSON array holding
    // one text part.
    const std::string parts = fmt::format(
        R"([{{"type":"text","text":"message {} about the quarterly plan and its numbers"}}])", i);
    // Even indexes become user messages and odd ones assistant messages. The chain stops at the
    // first failing call, and the closing reset readies the statement for the next row.
    must(st->bind_text(1, fmt::format("{}-m{}", id, i)) && st->bind_text(2, id) &&
             st->bind_text(3, i % 2 ? "assistant" : "user") && st->bind_text(4, parts) &&
             st->bind_text(5, at) && st->run() && st->reset(),
         "seed message");
  }
  must(c.exec("COMMIT").has_value(), "commit");
}

// The rows as the bare select reads them: every column as text.
std::vector<std::vector<std::string>> bare_select(nuvra::storage::Connection& c,
                                                  const std::string& thread, int limit) {
  // The column order is a contract with by_hand in main, which names the values by position. The
  // rowid key settles equal created_at values, so the LIMIT cuts at a definite row.
  auto st = c.prepare(
      "SELECT message_id, thread_id, run_id, role, source, source_message_id, status, "
      "schema_version, protocol_version, parts_json, attachments_json, metadata_json, "
      "created_at, updated_at FROM chat_messages WHERE thread_id = ?1 ORDER BY created_at DESC, "
      "rowid DESC LIMIT ?2");
  must(st && st->bind_text(1, thread) && st->bind_int64(2, limit), "bare select");
  std::vector<std::vector<std::string>> rows;
  while (*st->step() == nuvra::storage::StepResult::kRow) {
    std::vector<std::string> row;
    // The bound must equal the number of columns selected above; a new column needs this loop, the
    // one in by_hand and its key table changed together.
    for (int i = 0; i < 14; ++i) row.push_back(st->column_text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns the port of a server that answers a single connection and then closes both sockets. The
// caller must join the thread it receives, since destroying a joinable std::thread terminates the
// program.
int one_shot_server(std::thread& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one, which getsockname then reports.
  // Listening before the thread starts lets a client connect at once: the connection waits in the
  // backlog until accept takes it.
  must(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0,
       "listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  server = std::thread([fd] {
    const int peer = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::read(peer, buf, sizeof buf);
    // Content-Length must match the body by hand: the tags and the word take 3 + 5 + 4 = 12 bytes.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n"
        "Connection: close\r\n\r\n<b>frame</b>";
    (void)::write(peer, answer.data(), answer.size());
    ::close(peer);
    ::close(fd);
  });
  return ntohs(addr.sin_port);
}

// Returns the whole raw response, status line and headers included, which is why callers test only
// how it ends.
std::string fetch(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  must(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", path, port);
  must(::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()), "send");
  std::string got;
  char buf[4096];
  // The end of the answer is the peer closing the connection; Content-Length is not parsed, so a
  // server that kept the connection open would leave this loop waiting.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

void BM_ListChatMessages400(benchmark::State& state) {
  // Opened outside the loop, so the timing covers the listing and not the opening of the database.
  auto c = nuvra::storage::open_app_database();
  for (auto _ : state) {
    auto listed = cs::list_chat_messages_by_session_key(*c, "view", 400);
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListChatMessages400);

void BM_DebugExport2000(benchmark::State& state) {
  for (auto _ : state) {
    must(nuvra::commands::chat::export_chat_session_debug_dir("export").has_value(), "export");
  }
}
BENCHMARK(BM_DebugExport2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = make_bench_dir();
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  {
    // The connection belongs to this block and is destroyed before any benchmark starts.
    auto c = nuvra::storage::open_app_database();
    must(c.has_value(), "open");
    seed_thread(*c, "view", 400);
    seed_thread(*c, "export", 2000);
  }
  const bool pairs = bench_paired::run_benchmarks(argc, argv);
  if (!pairs) return 0;
  auto c = nuvra::storage::open_app_database();

  // The size check keeps both sides honest: the listing and the bare select must each yield all
  // 400 rows.
  auto listing = [&] {
    auto listed = cs::list_chat_messages_by_session_key(*c, "view", 400);
    must(listed && listed->size() == 400, "listing");
  };
  auto bare = [&] { must(bare_select(*c, "view", 400).size() == 400, "bare listing"); };
  bench_paired::print_ratio("bare select / list_chat_messages 400",
                            bench_paired::paired_ratio(listing, bare, 15));

  int by_hand_round = 0;
  auto exported = [&] {
    must(nuvra::commands::chat::export_chat_session_debug_dir("export").has_value(), "export");
  };
  auto by_hand = [&] {
    // Each round writes into a new numbered folder, by-hand/0, then by-hand/1, so creating the
    // folder and the file is part of every round.
    const fs::path out = dir / "by-hand" / std::to_string(by_hand_round++);
    fs::create_directories(out);
    bj::array messages;
    for (auto& row : bare_select(*c, "export", 2000)) {
      bj::object m;
      // Entry i names column i of bare_select, so reordering one without the other would mislabel
      // values without any error.
      static const char* kKeys[] = {
          "messageId",       "threadId",        "runId",           "role",
          "source",          "sourceMessageId", "status",          "messageSchemaVersion",
          "protocolVersion", "partsJson",       "attachmentsJson", "metadataJson",
          "createdAt",       "updatedAt"};
      for (int i = 0; i < 14; ++i) m[kKeys[i]] = row[static_cast<std::size_t>(i)];
      messages.push_back(std::move(m));
    }
    const std::string text = nuvra::json::write(
        bj::object{{"generatedAt", "2026-01-01T00:00:00+00:00"}, {"messages", messages}},
        nuvra::json::Style::kPretty);
    std::ofstream(out / "messages.json", std::ios::binary) << text;
  };
  bench_paired::print_ratio(
      "by hand / debug export 2000",
      bench_paired::paired_ratio(exported, by_hand, 7, std::chrono::milliseconds(200)));

  auto frame = [&] {
    // A served frame gives its permit back just after its answer; wait for it rather than fail.
    auto url = nuvra::commands::chat::open_artifact_render_frame("<b>frame</b>");
    // Yields the processor between attempts and gives up after 100000 of them; the check below
    // then reports the missing frame.
    for (int i = 0; !url && i < 100000; ++i) {
      std::this_thread::yield();
      url = nuvra::commands::chat::open_artifact_render_frame("<b>frame</b>");
    }
    must(url.has_value(), "frame");
    const std::string prefix = "http://localhost:";
    const std::size_t slash = url->find('/', prefix.size());
    const int port = std::stoi(url->substr(prefix.size(), slash - prefix.size()));
    must(fetch(port, url->substr(slash)).ends_with("<b>frame</b>"), "frame fetch");
  };
  auto bare_answer = [&] {
    std::thread server;
    const int port = one_shot_server(server);
    must(fetch(port, "/x").ends_with("<b>frame</b>"), "bare fetch");
    // Joining inside the lambda counts the server's thread start and finish in the baseline and
    // leaves nothing running for the next round.
    server.join();
  };
  bench_paired::print_ratio("bare loopback answer / frame open+fetch",
                            bench_paired::paired_ratio(frame, bare_answer, 15));
  // The error_code overload does not throw on a file system error, so a failed cleanup cannot turn
  // a finished run into a crash.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
