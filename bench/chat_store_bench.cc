// Chat store costs side by side with their baselines in the same run: a session ledger append
// against one bare BEGIN IMMEDIATE row insert plus one flushed line, and a chat run's admission
// and finish against the execution ledger's own create and complete of a domain run. Also
// reports a message store with its session folder refresh in a thread of 1000 messages.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/domain_projection.h"
#include "paired.h"
#include "storage/app_database.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace cs = nuvra::domain::chat_store;
namespace el = nuvra::domain::execution_ledger;

// The first call creates the folder and points both environment variables into it; later calls
// return the same path. It has to run before storage is used, which is why main starts with it.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "nuvra-chat-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern holds the real folder name from
    // here on.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("NUVRA_DATA_DIR", (pattern + "/data").c_str(), 1);
    setenv("NUVRA_WORK_ROOT", (pattern + "/work").c_str(), 1);
    return fs::path(pattern);
  }();
  return dir;
}

// Shared by the benchmark and both sides of the second pair, so no id with the same prefix repeats
// within a run.
std::atomic<long> g_id{0};

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// Fills a thread that belongs to a project with 1000 messages, then times further stores into it.
// The thread keeps growing while it is timed: after 50 iterations it has 1050 messages.
void BM_MessageStoreWithFolderRefreshAt1000(benchmark::State& state) {
  auto c = nuvra::storage::open_app_database();
  must(c.has_value(), "open");
  auto tenant = nuvra::domain::company::resolve_local_tenant_context();
  auto company =
      nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  auto project = nuvra::domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                                tenant->owner_user_id);
  must(project.has_value(), "project");
  cs::UpsertChatThreadInput thread{"folder",    "folder", "chat_v2", "Folder", {}, false, {},
                                   project->id, {},       {},        "active", {}, {}};
  // An upsert, because Google Benchmark may call this function several times while it settles the
  // iteration count, and the thread is then already there.
  must(cs::upsert_chat_thread_row(*c, thread).has_value(), "thread");
  cs::AppendChatMessageInput m;
  m.thread_id = "folder";
  m.role = "user";
  m.source = "chat_v2";
  m.status = "complete";
  m.parts_json = boost::json::array{boost::json::object{{"type", "text"}, {"text", "hello"}}};
  m.metadata_json = boost::json::object();
  for (int i = 0; i < 1000; ++i) {
    m.message_id = fmt::format("seed-{}", i);
    must(cs::store_chat_message(*c, m).has_value(), "seed");
  }
  for (auto _ : state) {
    // Numbered from g_id instead of a local counter, so a repeated call of this function does not
    // reuse ids of the call before.
    m.message_id = fmt::format("m-{}", g_id++);
    must(cs::store_chat_message(*c, m).has_value(), "store");
  }
}
BENCHMARK(BM_MessageStoreWithFolderRefreshAt1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_dir();
  // Comes before the benchmarks run, since the registered one opens the app database itself.
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  const bool pairs = bench_paired::run_benchmarks(argc, argv);
  if (!pairs) return 0;
  auto c = nuvra::storage::open_app_database();
  must(c.has_value(), "open");
  must(c->exec("CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY, body TEXT)")
           .has_value(),
       "baseline table");
  const fs::path line_file = bench_dir() / "baseline.jsonl";
  // Opened once and kept for all rounds, so the baseline is charged for writing and flushing but
  // not for opening the file.
  const int fd = ::open(line_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  must(fd >= 0, "baseline file");

  // Events go to one session, so its ledger grows from round to round.
  auto ledger_append = [&] {
    cs::AppendChatV2LedgerEventInput in;
    in.session_id = "bench-session";
    in.source_id = "nuvra_runtime";
    in.event_type = "message.delta";
    in.payload_json = boost::json::object{{"delta", "hello"}};
    must(cs::append_chat_v2_ledger_event(*c, in).has_value(), "ledger append");
  };
  // The least work that still stores an event twice, as a row and as a line. The line is flushed
  // before the row commits, so a committed row has its line on disk.
  auto bare_append = [&] {
    auto tx = nuvra::storage::Transaction::immediate(*c);
    auto s = c->prepare("INSERT INTO bench_rows (body) VALUES (?1)");
    const std::string line =
        R"({"eventType":"message.delta","payloadJson":{"delta":"hello"},"sequence":1})"
        "\n";
    // The tests run from left to right, so neither the transaction nor the statement is used
    // unless it was obtained.
    must(tx && s && s->bind_text(1, line) && s->run(), "bare insert");
    must(::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()), "write");
    // fdatasync waits for the data and the file size needed to read it back, but not for details
    // such as timestamps.
    must(::fdatasync(fd) == 0, "flush");
    must(tx->commit().has_value(), "commit");
  };
  bench_paired::print_ratio("bare insert+line / ledger append",
                            bench_paired::paired_ratio(ledger_append, bare_append, 15));

  // Each round takes a new run through its whole life, from in_progress to complete, under an id
  // such as chat-bench-7, so it does not meet a run that has already ended.
  auto admission_and_finish = [&] {
    const std::string run = fmt::format("chat-bench-{}", g_id++);
    cs::StartChatRunInput start{run,     "no-thread",   std::nullopt, "chat_v2",    "nuvra",
                                "local", "in_progress", std::nullopt, std::nullopt, std::nullopt};
    must(cs::insert_chat_run_transaction(*c, start).has_value(), "admission");
    cs::FinishChatRunInput finish;
    finish.run_id = run;
    finish.state = "complete";
    must(cs::commit_chat_run_terminal(*c, finish).has_value(), "finish");
  };
  // Performs the same two state changes directly on the execution ledger, in two separate
  // transactions. Both steps name the run by the same owner kind and owner id, which is how the
  // second finds what the first created.
  auto ledger_create_and_complete = [&] {
    const std::string owner = fmt::format("ledger-bench-{}", g_id++);
    {
      // This scope ends the first transaction before the next one begins on the same connection.
      auto tx = nuvra::storage::Transaction::immediate(*c);
      // Commit is reached only if registering succeeded; otherwise must ends the program.
      must(tx &&
               el::register_domain_execution(*c, {.kind = el::ExecutionRunKind::kChat,
                                                  .owner_kind = "chat_run",
                                                  .owner_id = owner,
                                                  .scope = {},
                                                  .parent_run_id = std::nullopt,
                                                  .desired_state = el::ExecutionRunState::kRunning})
                   .has_value() &&
               tx->commit().has_value(),
           "ledger create");
    }
    auto tx = nuvra::storage::Transaction::immediate(*c);
    must(tx &&
             el::project_domain_lifecycle_to_execution(
                 *c, {.owner_kind = "chat_run",
                      .owner_id = owner,
                      .target_state = el::ExecutionRunState::kCompleted,
                      .event_type = "chat.lifecycle_projected",
                      .worker_instance_id = el::domain_projection_worker_id("chat_run", owner)})
                 .has_value() &&
             tx->commit().has_value(),
         "ledger complete");
  };
  bench_paired::print_ratio(
      "ledger create+complete / admission+finish",
      bench_paired::paired_ratio(admission_and_finish, ledger_create_and_complete, 15));
  ::close(fd);
  // With an error code, remove_all reports a failed clean-up there instead of throwing, so it
  // cannot spoil a finished run.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
