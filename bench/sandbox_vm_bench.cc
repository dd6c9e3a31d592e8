// The sandbox helper protocol's two costs, each beside its baseline in the same run:
//   - reading and checking a 1 MiB setup frame (decode_setup_frame) against parsing the same
//     bytes with the JSON reader and writing them back canonically;
//   - relaying 10,000 stdout events of 1 KiB from the service's relay loop through the helper's
//     relay to its standard output, against copying the same frames over a bare Unix socket
//     pair into the same kind of pipe.
// After the run it prints each ratio (baseline time / ours: our throughput as a multiple).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

#include "helper/helper.h"
#include "paired.h"
#include "platform/process.h"
#include "platform/stream_socket.h"
#include "project_runs/event_channel.h"
#include "project_session/project_session.h"
#include "proto/setup_request.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
using nuvra::platform::StreamSocket;

// A valid request of about 1 MiB: its weight is in the read-only dependency roots.
std::string big_frame() {
  bj::array roots;
  std::size_t size = 0;
  // Adds 3 per path for its two quotes and comma in the JSON array. The first path has 40
  // characters and counts as 43; the loop stops once the sum reaches 1,000,000.
  for (int i = 0; size < 1'000'000; ++i) {
    std::string path = "node_modules/package-" + std::to_string(i) + "/lib/dist/index.js";
    size += path.size() + 3;
    roots.emplace_back(std::move(path));
  }
  bj::object request{
      {"kind", "setup"},
      {"version", 2},
      {"run_ref", "run-0123456789abcdef"},
      {"image_digest", std::string(64, 'a')},
      {"architecture", "x86_64"},
      {"sandbox_image_store_root", "/var/lib/nuvra/runtime/sandbox-vm"},
      {"host_workspace_path", "/home/user/project"},
      {"workspace_identity", "windows:0000000000000001:00000000000000000000000000000002"},
      {"policy_id", "project-command-v1"},
      {"guest_command", bj::object{{"workspace_root", "/workspace"},
                                   {"cwd", "."},
                                   {"executable", "git"},
                                   {"argv", bj::array{"status"}},
                                   {"timeout_ms", 30000},
                                   {"output_budget_bytes", 4096}}},
      {"readonly_dependency_roots", std::move(roots)},
      {"readonly_hardlinked_files", bj::array()}};
  return nuvra::proto::frame_bytes(nuvra::json::write(request));
}

// Built on the first call and kept, so both sides work on the same bytes.
const std::string& frame() {
  static const std::string f = big_frame();
  return f;
}

void parse_ours() {
  auto request = nuvra::proto::decode_setup_frame(frame(), nuvra::proto::kMaxGuestCommandTimeoutMs,
                                                  nuvra::proto::kMaxGuestOutputBudgetBytes);
  // A rejected request would end early and time the wrong path, so it stops the process.
  if (!request) std::abort();
  benchmark::DoNotOptimize(request);
}

void parse_baseline() {
  // Skips the four-byte length prefix, which is not part of the JSON text.
  auto value = nuvra::json::parse(std::string_view(frame()).substr(4));
  if (!value) std::abort();
  std::string text = nuvra::json::write(*value);
  benchmark::DoNotOptimize(text);
}

void BM_SetupFrameParse(benchmark::State& state) {
  for (auto _ : state) parse_ours();
  // Both benchmarks count the whole frame with its prefix, so their byte rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(BM_SetupFrameParse);

void BM_SetupFrameBaseline(benchmark::State& state) {
  for (auto _ : state) parse_baseline();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(BM_SetupFrameBaseline);

constexpr int kEvents = 10'000;
// With kEvents this makes 10,000 * 1,024 = 10,240,000 bytes of text per relay run.
const std::string kText(1024, 'o');

// Reads the pipe to its end, as the desktop reads the helper's standard output.
struct Drain {
  int read_end = -1;
  // Set to -1 by whoever takes the descriptor over, which tells finish() not to close it a second
  // time.
  int write_end = -1;
  std::thread thread;
  Drain() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(write_end, F_SETPIPE_SZ, 1 << 20);
    // The thread takes the descriptor by value and reads until every copy of the write end is
    // closed, or a read fails.
    thread = std::thread([fd = read_end] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  // The order is fixed: with the write end still open the thread's read would block and join()
  // would never return, and the read end must stay open until the thread is done with it.
  void finish() {
    if (write_end >= 0) ::close(write_end);
    thread.join();
    ::close(read_end);
  }
};

// Events pass from the guest thread through the channel to the service thread, over the socket
// pair to the relay on the calling thread, and from there into the pipe that Drain empties. All of
// these stages run at once.
void relay_ours() {
  auto [service_end, helper_end] = nuvra::platform::stream_socket_pair().value();
  auto channel = std::make_shared<nuvra::sandbox_vm::EventChannel>(8);
  nuvra::platform::WakeEvent stop;
  std::thread guest([channel] {
    nuvra::sandbox_vm::EventSender sender(channel);
    for (int i = 0; i < kEvents; ++i) sender.send(nuvra::proto::EventStdout{kText});
  });
  // The init capture gives the structured binding a plain name, which also works on compilers that
  // refuse to capture a binding directly.
  std::thread service([&, &pipe = service_end] {
    char ready;
    // Nothing is relayed until one byte arrives from the helper's end, so relay_service_events on
    // the calling thread has to be running for this thread to get on.
    if (!pipe.read_exact(&ready, 1)) std::abort();
    auto outcome = nuvra::sandbox_vm::relay_guest_events(*channel, pipe, stop.handle());
    // Any other end would mean that the events were cut short and the time measured less work.
    if (outcome.end != nuvra::sandbox_vm::RelayEnd::kChannelClosed) std::abort();
    // Goes out on the same socket once the relay has returned, so it follows the last event: one
    // 0x01 byte, then a framed JSON object.
    std::string result(1, '\x01');
    result += nuvra::proto::frame_bytes(R"({"run":"r"})");
    if (!pipe.write_all(result)) std::abort();
  });
  // The drain must be running before the relay starts: the events exceed the pipe's capacity, and
  // an unread pipe would block the writer.
  Drain out;
  {
    nuvra::sandbox_vm::HelperOutput helper_out{nuvra::platform::FileHandle(out.write_end)};
    // The handle owns the descriptor now. The enclosing block ends its life before finish(), which
    // needs the write end closed.
    out.write_end = -1;
    nuvra::sandbox_vm::BufferedPipe pipe(helper_end);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = nuvra::sandbox_vm::relay_service_events(pipe, helper_out, cancel);
    if (!result) std::abort();
  }
  // Both threads use locals of this function, so they are joined before it returns.
  guest.join();
  service.join();
  out.finish();
}

// Encoded once and reused, so the baseline's loop measures copying and not encoding.
const std::string& encoded_frame() {
  static const std::string f =
      nuvra::proto::encode_helper_event_frame(nuvra::proto::EventStdout{kText}).value();
  return f;
}

void relay_baseline() {
  auto [writer_end, reader_end] = nuvra::platform::stream_socket_pair().value();
  std::thread writer([&, &pipe = writer_end] {
    for (int i = 0; i < kEvents; ++i) {
      if (!pipe.write_all(encoded_frame())) std::abort();
    }
  });
  Drain out;
  nuvra::platform::FileHandle sink(out.write_end);
  out.write_end = -1;
  std::string payload;
  // Splits the stream by its big-endian length prefix and forwards header and body in one write. A
  // header of 00 00 04 00 means 1,024 bytes of body and a write of 1,028.
  for (int i = 0; i < kEvents; ++i) {
    char header[4];
    if (!reader_end.read_exact(header, 4)) std::abort();
    const auto length = nuvra::proto::read_be32(reinterpret_cast<const unsigned char*>(header));
    // The buffer is reused, and since all frames have the same size it grows only for the first.
    payload.resize(4 + length);
    std::copy(header, header + 4, payload.begin());
    if (!reader_end.read_exact(payload.data() + 4, length)) std::abort();
    if (!sink.write_all(payload)) std::abort();
  }
  // Must come before finish(), which would otherwise wait forever for the end of the pipe.
  sink.close();
  writer.join();
  out.finish();
}

void BM_RelayEvents(benchmark::State& state) {
  for (auto _ : state) relay_ours();
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RelayEvents)->Unit(benchmark::kMillisecond);

void BM_RelayBaseline(benchmark::State& state) {
  for (auto _ : state) relay_baseline();
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RelayBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, a write to a closed pipe fails with an error that the checks here can
  // see, instead of killing the process.
  nuvra::platform::ignore_broken_pipe_signal();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bench_paired::print_ratio("1 MiB setup frame: reader+writer / ours",
                            bench_paired::paired_ratio(parse_ours, parse_baseline, 15));
  bench_paired::print_ratio("10,000 stdout events: bare copy / ours",
                            bench_paired::paired_ratio(relay_ours, relay_baseline, 15));
  return 0;
}
