// A streamed text-model turn of 10,000 small SSE chunks through the worker's model backend
// (fake server write to a whole worker line) against a bare libcurl reader of the same stream;
// then the per-chunk relay latency and the time from a cancel to the closed connection.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "paired.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model_turn.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"

namespace {

namespace rt = nuvra::runtime::nuvra_runtime;
namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 10000;

FakeModelReply stream_reply() {
  FakeModelReply reply;
  for (int i = 0; i < kChunks; ++i) reply.pieces.push_back(FakeModelServer::chat_delta("tok"));
  reply.pieces.push_back(FakeModelServer::chat_finish("stop"));
  reply.pieces.push_back(FakeModelServer::sse_done());
  return reply;
}

// Counts lines and keeps the arrival time of each.
class TimedSink final : public rt::LineSink {
 public:
  nuvra::Status write_line(std::string_view) override {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
    return {};
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

rt::EnvLookup env_for(const FakeModelServer& server) {
  const std::string base = server.base_url();
  return [base](std::string_view name) -> std::optional<std::string> {
    if (name == "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL") return base;
    if (name == "NUVRA_RUNTIME_TEXT_MODEL_API_KEY") return std::string("k");
    if (name == "NUVRA_RUNTIME_TEXT_MODEL_MODEL") return std::string("m");
    return std::nullopt;
  };
}

const bj::value& prompt_params() {
  static const bj::value kParams = *nuvra::json::parse(
      R"({"sessionId":"s","prompt":[{"text":"hi"}],"_meta":{"nuvraRunEnvelope":{"run":{"runId":"r"}}}})");
  return kParams;
}

void worker_turn(FakeModelServer& server, rt::ModelBackends& backends, TimedSink& sink,
                 rt::RunCancellation cancellation = {}) {
  (void)server;
  const std::optional<bj::value> id = bj::value(1);
  rt::PromptLineWriter writer(sink, id, cancellation);
  rt::PromptInputs inputs{writer, id, prompt_params(), rt::ServeMode::kModel, "", cancellation};
  (void)rt::run_prompt(inputs, backends);
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* lines) {
  auto* count = static_cast<std::size_t*>(lines);
  for (std::size_t i = 0; i < size * n; ++i) *count += data[i] == '\n';
  return size * n;
}

void bare_curl(const FakeModelServer& server) {
  CURL* easy = curl_easy_init();
  const std::string url = server.base_url() + "/chat/completions";
  std::size_t lines = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &lines);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  benchmark::DoNotOptimize(lines);
}

void BM_WorkerTurn10kChunks(benchmark::State& state) {
  FakeModelServer server;
  server.push(stream_reply());
  auto backends = rt::text_model_backends({env_for(server)});
  for (auto _ : state) {
    TimedSink sink;
    worker_turn(server, *backends, sink);
  }
}
BENCHMARK(BM_WorkerTurn10kChunks)->Unit(benchmark::kMillisecond);

void BM_BareCurl10kChunks(benchmark::State& state) {
  FakeModelServer server;
  server.push(stream_reply());
  for (auto _ : state) bare_curl(server);
}
BENCHMARK(BM_BareCurl10kChunks)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  FakeModelServer server;
  server.push(stream_reply());
  auto backends = rt::text_model_backends({env_for(server)});
  const auto ratio = bench_paired::paired_ratio(
      [&] {
        TimedSink sink;
        worker_turn(server, *backends, sink);
      },
      [&] { bare_curl(server); }, 11);
  // The figure is baseline time / ours: wall time of ours is 1/ratio times the baseline's.
  bench_paired::print_ratio("worker turn vs bare libcurl (10k chunks)", ratio);
  std::printf("wall-time ratio worker/bare libcurl: %.2fx (goal <= 1.5x)\n", 1.0 / ratio.median);

  // Per-chunk relay: fake write of piece i to the worker line of delta i.
  TimedSink sink;
  worker_turn(server, *backends, sink);
  const auto written = server.piece_times();
  const auto lines = sink.times();
  // Lines: four phases, then one per delta.
  std::vector<double> relay_ms;
  for (int i = 0; i < kChunks && static_cast<std::size_t>(i) < written.size() &&
                  static_cast<std::size_t>(i + 4) < lines.size();
       ++i) {
    relay_ms.push_back(
        std::chrono::duration<double, std::milli>(lines[i + 4] - written[i]).count());
  }
  std::printf("per-chunk relay p50 %.3f ms, p99 %.3f ms (goal < 5 ms)\n", percentile(relay_ms, 0.5),
              percentile(relay_ms, 0.99));

  // Cancel to close, over 20 held streams.
  std::vector<double> close_ms;
  for (int round = 0; round < 20; ++round) {
    FakeModelServer held;
    FakeModelReply reply;
    reply.pieces = {FakeModelServer::chat_delta("x")};
    reply.hold = true;
    held.push(reply);
    auto held_backends = rt::text_model_backends({env_for(held)});
    rt::RunCancellation cancellation;
    TimedSink held_sink;
    std::thread turn([&] { worker_turn(held, *held_backends, held_sink, cancellation); });
    held.wait_for_requests(1, std::chrono::seconds(5));
    while (held.pieces_written() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto cancelled = Clock::now();
    (void)cancellation.cancel();
    const auto closed = held.wait_for_disconnect(std::chrono::seconds(5));
    turn.join();
    if (closed)
      close_ms.push_back(std::chrono::duration<double, std::milli>(*closed - cancelled).count());
  }
  std::printf("cancel-to-close p50 %.2f ms, max %.2f ms (goal < 50 ms)\n",
              percentile(close_ms, 0.5), percentile(close_ms, 1.0));
  return 0;
}
