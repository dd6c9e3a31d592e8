// operations_get_system_mode as the page calls it, 1,000 calls a round through the command
// table and the handler frame, against reading and parsing the same file by hand as often.
// The command reads the file on every call; prints the by-hand time as a multiple of the
// command's (the goal is at least 1 / 2).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/operations/system_mode.h"
#include "invoke/dispatch.h"
#include "invoke/invocation.h"
#include "paired.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"
#include "wiring/program_wiring.h"

namespace {

namespace invoke = nuvra::invoke;

constexpr int kCalls = 1000;

// The state both sides share: command table, app handle and the mode file. ready stays false if
// the migrations fail or either side fails its trial round.
struct Seeded {
  invoke::CommandTable table;
  invoke::RecordingAppHandle app;
  std::filesystem::path path;
  bool ready = false;
  Seeded() {
    const std::filesystem::path dir = bench_bare::make_bench_data_dir("nuvra-system-mode-bench");
    setenv("NUVRA_WORK_ROOT", (dir / "work").c_str(), 1);
    if (!nuvra::wiring::register_all_app_migrations()) return;
    // A family that fails to register is only reported; the trial round below decides whether the
    // measured command works.
    for (const auto& failure : nuvra::wiring::register_command_families(table)) {
      std::fprintf(stderr, "%s commands not registered: %s\n", failure.family.c_str(),
                   failure.error.text().c_str());
    }
    nuvra::wiring::register_managed_states(app.states(), nuvra::wiring::create_managed_states());
    path = nuvra::domain::operations::operations_system_mode_path();
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before the first read.
    std::ofstream(path) << R"({"readOnly":true,"reason":"maintenance",)"
                           R"("updatedAt":"2026-12-29T10:00:00Z"})";
    ready = command() && by_hand();
  }
  // Sends one call through dispatch and blocks until it is answered, so the time includes any wait
  // for the runtime. The resolver holds the promise by reference, which is why this frame must
  // last until get() returns.
  bool command_once() {
    auto payload = invoke::payload_from_json_text("{}");
    if (!payload) return false;
    std::promise<invoke::Answer> promise;
    std::future<invoke::Answer> answered = promise.get_future();
    invoke::Invocation invocation{
        .command = "operations_get_system_mode",
        .payload = std::move(*payload),
        .resolver = invoke::Resolver("operations_get_system_mode",
                                     [&promise](invoke::Answer a) { promise.set_value(std::move(a)); }),
        .webview = {.label = "main", .window_label = "main"},
        .access = {},
        .app = app,
    };
    invoke::dispatch_invoke_command(std::move(invocation), table,
                                    nuvra::runtime::Runtime::shared());
    invoke::Answer answer = answered.get();
    // An ok answer is not enough: the text must also carry the seeded flag, written without a
    // space after the colon.
    return answer.ok && answer.json.find("\"readOnly\":true") != std::string::npos;
  }
  bool command() {
    bool all = true;
    // The call stands before && so that it runs even after a failure; the other order would skip
    // the rest and shorten the round.
    for (int i = 0; i < kCalls; ++i) all = command_once() && all;
    return all;
  }
  // The baseline: open, read, parse, take the flag.
  bool by_hand() const {
    bool all = true;
    for (int i = 0; i < kCalls; ++i) {
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      boost::json::value v = boost::json::parse(text);
      all = v.as_object().at("readOnly").as_bool() && all;
    }
    return all;
  }
};

// Built on first use, which the benchmarks reach before their timing loop, so seeding is not
// timed.
Seeded& seeded() {
  static Seeded s;
  return s;
}

// One iteration is 1,000 calls, so a result of 5 ms reads as 5 µs a call.
void BM_GetSystemModeCommand(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, [] { return seeded().command(); });
}
BENCHMARK(BM_GetSystemModeCommand)->Unit(benchmark::kMillisecond);

void BM_SystemModeFileByHand(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, [] { return seeded().by_hand(); });
}
BENCHMARK(BM_SystemModeFileByHand)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Also covers a run whose filter chose neither benchmark: seeding then happens here, and its
  // failure still ends with 1.
  if (!seeded().ready) return 1;
  // If a round by hand takes 3 ms and the command's 6 ms, this prints 0.50, just at the goal.
  bench_paired::print_ratio("by hand / operations_get_system_mode command",
                            bench_paired::paired_ratio([] { return seeded().command(); },
                                                       [] { return seeded().by_hand(); }, 15));
  return 0;
}
