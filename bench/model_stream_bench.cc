// A streamed text-model turn of 10,000 small SSE chunks through the worker's model backend
// (fake server write to a whole worker line) against a bare libcurl reader of the same stream;
// then the per-chunk relay latency beside the bare reader's own on the same stream (the server
// writes every piece at once, so both wait behind the pieces queued before theirs), the same
// for a stream paced as a model streams, and the time from a cancel to the closed connection.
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

// Pieces a paced stream sends, one a millisecond.
constexpr int kPacedChunks = 300;

FakeModelReply stream_reply(int chunks = kChunks,
                            std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
  FakeModelReply reply;
  reply.pace = pace;
  for (int i = 0; i < chunks; ++i) reply.pieces.push_back(FakeModelServer::chat_delta("tok"));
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

// The arrival time of each whole SSE event (a blank line ends it).
struct EventTimes {
  char last = 0;
  std::vector<Clock::time_point> ends;
};

std::size_t on_timed_body(char* data, std::size_t size, std::size_t n, void* events) {
  auto* seen = static_cast<EventTimes*>(events);
  const auto now = Clock::now();
  for (std::size_t i = 0; i < size * n; ++i) {
    if (data[i] == '\n' && seen->last == '\n') seen->ends.push_back(now);
    seen->last = data[i];
  }
  return size * n;
}

void bare_curl(const FakeModelServer& server, EventTimes* events = nullptr) {
  CURL* easy = curl_easy_init();
  const std::string url = server.base_url() + "/chat/completions";
  std::size_t lines = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (events != nullptr) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_timed_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, events);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &lines);
  }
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

// Milliseconds from the server's write of piece i to arrival i + `skip` (the worker's lines
// start with four phase lines), for the first `chunks` pieces.
std::vector<double> relay_times(const std::vector<Clock::time_point>& written,
                                const std::vector<Clock::time_point>& arrived, int chunks,
                                std::size_t skip) {
  std::vector<double> out;
  for (int i = 0; i < chunks; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (at >= written.size() || at + skip >= arrived.size()) break;
    out.push_back(
        std::chrono::duration<double, std::milli>(arrived[at + skip] - written[at]).count());
  }
  return out;
}

// One turn of the worker and one of the bare reader over `reply`, each on a server of its own;
// prints both sides' p50 and p99.
void print_relay(const char* label, const FakeModelReply& reply, int chunks) {
  FakeModelServer ours_server;
  ours_server.push(reply);
  auto backends = rt::text_model_backends({env_for(ours_server)});
  TimedSink sink;
  worker_turn(ours_server, *backends, sink);
  const std::vector<double> ours = relay_times(ours_server.piece_times(), sink.times(), chunks, 4);
  FakeModelServer bare_server;
  bare_server.push(reply);
  EventTimes events;
  bare_curl(bare_server, &events);
  const std::vector<double> bare = relay_times(bare_server.piece_times(), events.ends, chunks, 0);
  if (ours.size() != static_cast<std::size_t>(chunks) ||
      bare.size() != static_cast<std::size_t>(chunks)) {
    std::fprintf(stderr, "%s: %zu and %zu of %d chunks arrived\n", label, ours.size(), bare.size(),
                 chunks);
    std::exit(1);
  }
  std::printf(
      "per-chunk relay, %s: p50 %.3f ms, p99 %.3f ms (goal < 5 ms); bare libcurl reader "
      "p50 %.3f ms, p99 %.3f ms\n",
      label, percentile(ours, 0.5), percentile(ours, 0.99), percentile(bare, 0.5),
      percentile(bare, 0.99));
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

  // Per-chunk relay: fake write of piece i to the worker line of delta i (to the end of event
  // i for the bare reader).
  print_relay("10k pieces written at once", stream_reply(), kChunks);
  print_relay("one piece a millisecond", stream_reply(kPacedChunks, std::chrono::milliseconds(1)),
              kPacedChunks);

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
