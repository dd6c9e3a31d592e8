// Harness host and turn restore costs side by side with their baselines in one run: all eight
// executor launch specs against the same PATH lookups done by hand; a 700-event restore
// descriptor against the bare joined run select plus the events select (with and without
// parsing the payloads the descriptor hands back parsed); capturing a 1 MiB file against
// reading it, hashing it and copying it by hand.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/file_checkpoints.h"
#include "domain/chat_store/restore_descriptor.h"
#include "domain/chat_store/run_events.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "domain/execution/agent_executor_sources.h"
#include "paired.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/openclaw.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace cs = nuvra::domain::chat_store;
namespace ex = nuvra::domain::execution;
namespace tl = nuvra::tool_launch;

// Ends the process with status 1 on a failed step. The timed lambdas use it too, so a step that
// fails midway can't produce a ratio for work that was not done.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// Each call works out the extended path again and spawns one process, and both costs belong to the
// baseline. A process that can't be started counts as not found, the same as one that exits with a
// failure.
bool where(std::string_view name) {
  nuvra::platform::SpawnRequest r{.program = "where", .args = {std::string(name)}};
  r.env["PATH"] = tl::get_shell_extended_path();
  auto run = nuvra::platform::run_captured(r, std::nullopt);
  return run && run->status.success();
}

// Probes every path even after a hit, because fs::exists stands before found in the expression;
// swapping them would skip the remaining probes and make the baseline cheaper. The error_code
// overload turns a failed probe into "not there" instead of an exception.
bool any_exists(std::initializer_list<fs::path> paths) {
  bool found = false;
  for (const fs::path& p : paths) {
    std::error_code ec;
    found = fs::exists(p, ec) || found;
  }
  return found;
}

// The lookups of one source's program as its resolution makes them, by hand.
void locate(const fs::path& home, std::string_view cmd) {
  // For "codex" the three candidates end in npm/codex.cmd, .local/bin/codex.exe and
  // nodejs/codex.cmd.
  const std::string c(cmd);
  benchmark::DoNotOptimize(
      any_exists({home / "AppData/Roaming/npm" / (c + ".cmd"), home / ".local/bin" / (c + ".exe"),
                  tl::program_files_dir() / "nodejs" / (c + ".cmd")}));
  // A program that is found costs two spawns, a missing one costs a single spawn.
  if (where(cmd)) benchmark::DoNotOptimize(where(cmd));
}

}  // namespace

// The order matters: environment and stub programs first, then migrations, then the registered
// benchmarks, and last the paired ratios, which share one database connection.
int main(int argc, char** argv) {
  nuvra_bench::BenchDir dir("nuvra-turn-restore-bench");
  setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  setenv("NUVRA_WORK_ROOT", (dir.path() / "work").c_str(), 1);
  const fs::path home = dir.path() / "home";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  setenv("HOME", home.c_str(), 1);
  // Stub scripts give the lookups something to find. They need the execute permission to count as
  // programs on PATH. No stub is made for gemini or pi, although both are looked up below.
  for (const char* name : {"codex", "claude", "opencode", "hermes", "npx"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // The stub directory goes in front, so a stub wins over a program of the same name installed on
  // the machine.
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  // A false result skips the whole paired part and still exits with status 0.
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  // Launch specs.
  auto specs = [] {
    // Walks the source table itself, so a source added there is timed here at once, while the list
    // of lookups by hand has to be extended separately.
    for (const auto& entry : ex::executor_source_entries()) {
      benchmark::DoNotOptimize(ex::resolve_executor_source_launch(entry.source_id, false));
    }
  };
  // Written out source by source to match the resolver's work, which is why npx is looked up
  // twice, once after codex and once after claude.
  auto lookups = [&] {
    locate(home, "codex");
    benchmark::DoNotOptimize(any_exists({tl::get_shell_extended_path()}));
    benchmark::DoNotOptimize(where("npx"));
    locate(home, "claude");
    benchmark::DoNotOptimize(where("npx"));
    locate(home, "gemini");
    benchmark::DoNotOptimize(where("opencode"));
    locate(home, "pi");
    benchmark::DoNotOptimize(where("hermes"));
    benchmark::DoNotOptimize(tl::resolve_openclaw_cmd());
    benchmark::DoNotOptimize(tl::detect_openclaw_runtime_source());
  };
  // The timed code goes first and the baseline second. The label reads baseline / ours, so a
  // larger number favours our side.
  bench_paired::print_ratio("PATH lookups by hand / eight launch specs",
                            bench_paired::paired_ratio(specs, lookups, 9));

  // Restore descriptor of a run with 700 events.
  auto c = nuvra::storage::open_app_database();
  must(c.has_value(), "open");
  auto tenant = nuvra::domain::company::resolve_local_tenant_context();
  auto company =
      nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  auto project = nuvra::domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                                tenant->owner_user_id);
  must(project.has_value(), "project");
  // Filled by position, so the values must stay in the struct's field order. The thread is stored
  // before the run that refers to t1.
  cs::UpsertChatThreadInput thread{"t1",        "t1", "chat_v2", "Bench",  {}, false, {},
                                   project->id, {},   {},        "active", {}, {}};
  must(cs::upsert_chat_thread_row(*c, thread).has_value(), "thread");
  cs::StartChatRunInput start{"r1",    "t1",          std::nullopt, "chat_v2",    "nuvra",
                              "local", "in_progress", std::nullopt, std::nullopt, std::nullopt};
  must(cs::insert_chat_run_transaction(*c, start).has_value(), "run");
  std::vector<boost::json::value> events;
  // 700 events are more than the 500 a descriptor returns, so its limit takes effect. Every
  // fiftieth event is a permission request: 14 in all, at i = 0, 50, up to 650.
  for (int i = 0; i < 700; ++i) {
    events.push_back(
        boost::json::object{{"type", i % 50 == 0 ? "permission.requested" : "message.delta"},
                            {"delta", fmt::format("piece {} of the answer", i)},
                            {"permission", boost::json::object{{"permissionId", i}}}});
  }
  must(cs::append_canonical_chat_events(*c, "r1", events, {}).has_value(), "events");
  // Checks three things in turn: the read succeeded, the run was found, and exactly 500 events
  // came back.
  auto descriptor = [&] {
    auto d = cs::read_chat_run_restore_descriptor(*c, "t1", "r1");
    must(d && *d && (*d)->events.size() == 500, "descriptor");
  };
  // Does the descriptor's two reads on the same connection. The flag adds the parsing of payloads,
  // so the two ratios below differ only in that cost.
  auto bare_selects = [&](bool parse) {
    auto run = c->prepare(std::string(cs::kRunSelect) +
                          "WHERE r.thread_id = ?1 AND r.run_id = ?2 AND e.id IS NOT NULL");
    must(run && run->bind_text(1, "t1") && run->bind_text(2, "r1"), "bare run");
    // A step error is turned into kDone, so an error and a missing run both fail this check.
    must(
        run->step().value_or(nuvra::storage::StepResult::kDone) == nuvra::storage::StepResult::kRow,
        "bare run row");
    // Fetching each column's text makes the baseline pay for reading the values, not just for
    // finding the row.
    for (int col = 0; col < run->column_count(); ++col) {
      benchmark::DoNotOptimize(run->column_text(col));
    }
    // The inner select takes the 500 highest sequences and the outer one puts them back in
    // ascending order. With 700 events the oldest 200 drop out.
    auto rows = c->prepare(
        "SELECT id, run_id, sequence, event_type, payload_json, occurred_at FROM (SELECT * FROM "
        "chat_run_events WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 500) ORDER BY sequence");
    must(rows && rows->bind_text(1, "r1"), "bare events");
    int n = 0;
    while (rows->step().value_or(nuvra::storage::StepResult::kDone) ==
           nuvra::storage::StepResult::kRow) {
      for (int col = 0; col < 6; ++col) benchmark::DoNotOptimize(rows->column_text(col));
      // Column 4 is payload_json, counting from 0 in the select list above.
      if (parse) benchmark::DoNotOptimize(boost::json::parse(rows->column_text(4)));
      ++n;
    }
    // An error while stepping also ends the loop, and this count is what catches it.
    must(n == 500, "bare count");
  };
  bench_paired::print_ratio("bare selects, payloads parsed / 700-event descriptor",
                            bench_paired::paired_ratio(
                                descriptor, [&] { bare_selects(true); }, 15));
  bench_paired::print_ratio("bare selects / 700-event restore descriptor",
                            bench_paired::paired_ratio(
                                descriptor, [&] { bare_selects(false); }, 15));

  // Capture of a 1 MiB file.
  const fs::path root = fs::canonical(*project->workspace_root);
  const fs::path file = root / "big.bin";
  // The temporary stream is destroyed at the end of the statement, so all 1,048,576 bytes are
  // written out before the first capture.
  std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'z');
  // Looked up once here, outside the timed code.
  const fs::path checkpoints = cs::file_checkpoint_paths(*c, "t1", "r1")->checkpoint_dir;
  auto capture = [&] {
    must(cs::record_file_checkpoint_target(*c, "t1", "r1", file.string()).has_value(), "capture");
    // The next capture of the path is a first one again.
    fs::remove(checkpoints / "manifest.json");
  };
  const fs::path copy_dir = dir.path() / "copies";
  fs::create_directories(copy_dir);
  // The content never changes, so neither does the hash, and each round rewrites the same file
  // through O_TRUNC instead of adding a new one.
  auto by_hand = [&] {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string name = nuvra::sha256_hex_of_bytes(bytes);
    const int fd = ::open((copy_dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A short write counts as a failure. The fsync is part of the timed work, so the baseline
    // includes getting the data to disk.
    must(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
             ::fsync(fd) == 0,
         "copy");
    ::close(fd);
  };
  bench_paired::print_ratio("read+hash+copy by hand / 1 MiB capture",
                            bench_paired::paired_ratio(capture, by_hand, 15));
  return 0;
}
