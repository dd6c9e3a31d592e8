// Dispatch overhead of one synchronous invoke with three arguments, against the baseline of
// reading the same three values by hand and calling the body directly.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

#include "invoke/dispatch.h"
#include "invoke/handler_frame.h"
#include "utils/json_reader.h"

namespace {

using namespace nuvra;
using namespace nuvra::invoke;

std::string body(const std::string& name, std::uint32_t count, bool enabled) {
  return name.size() + count + enabled > 0 ? "ok" : "no";
}

boost::json::value payload() {
  return *json::parse(R"({"name":"workspace-one","count":42,"enabled":true,"extra":[1,2]})");
}

// Baseline: the same lookups and conversions without the table, the frame or the resolver.
void BM_DirectCallBaseline(benchmark::State& state) {
  const boost::json::value value = payload();
  for (auto _ : state) {
    boost::json::value copy = value;
    const auto& o = copy.as_object();
    std::string name(o.at("name").as_string());
    auto count = static_cast<std::uint32_t>(o.at("count").as_uint64());
    bool enabled = o.at("enabled").as_bool();
    std::string out;
    json::append_string(out, body(name, count, enabled));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DirectCallBaseline);

// One full invoke: build the invocation (payload copied as the shell would hand it over),
// look the name up, read three arguments, run the body, write the answer, resolve.
void BM_DispatchSyncThreeArgs(benchmark::State& state) {
  CommandTable table;
  if (!add_sync_command(
          table, "bench_three_args",
          [](std::string name, std::uint32_t count, bool enabled) {
            return body(name, count, enabled);
          },
          json_arg<std::string>("name"), json_arg<std::uint32_t>("count"),
          json_arg<bool>("enabled"))) {
    state.SkipWithError("registration failed");
    return;
  }
  RecordingAppHandle app;
  const boost::json::value value = payload();
  std::string last;
  for (auto _ : state) {
    Invocation inv{"bench_three_args",
                   Payload(value),
                   Resolver("bench_three_args", [&last](Answer a) { last = std::move(a.json); }),
                   {"main", "main"},
                   {},
                   app};
    benchmark::DoNotOptimize(dispatch_invoke_command(std::move(inv), table));
  }
  if (last != "\"ok\"") state.SkipWithError("unexpected answer");
}
BENCHMARK(BM_DispatchSyncThreeArgs);

}  // namespace
