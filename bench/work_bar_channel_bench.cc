// 200 `desktop.action.abort` requests to the work bar's command channel, each on a fresh
// loopback connection (connect, write the line, read the reply to the close, close), against
// the same exchanges with a bare loopback server that reads one line and answers the same reply
// line, in one run. The printed ratio is the baseline's time over ours (our throughput as a
// multiple of the baseline's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "aux_bins/work_bar/channel.h"
#include "loopback_rounds.h"
#include "paired.h"

namespace {

constexpr int kRequests = 200;
const std::string kLine =
    R"({"schemaVersion":1,"command":"desktop.action.abort","payload":{"source":"nuvra-desktop"}})"
    "\n";
const std::string kReply =
    R"({"driverHost":"workbar_native","ok":true,"schemaVersion":1,"status":"aborted","substrateId":"windows_uia"})"
    "\n";

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange as the desktop's client makes it; whether the whole reply came back.
bool exchange(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  if (::send(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kLine.size())) {
    ::close(fd);
    return false;
  }
  char buffer[512];
  std::size_t got = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got += static_cast<std::size_t>(n);
  ::close(fd);
  return got == kReply.size();
}

bool rounds(std::uint16_t port) {
  for (int i = 0; i < kRequests; ++i)
    if (!exchange(port)) return false;
  return true;
}

// The baseline: accept, read to the line feed, write the same reply, close; one at a time.
void bare_server(int listener) {
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    char buffer[8192];
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = ::read(c, buffer, sizeof buffer)) > 0)
      line.append(buffer, static_cast<std::size_t>(n));
    (void)::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

std::uint16_t g_ours = 0;
std::uint16_t g_bare = 0;

void BM_WorkBarAbort200(benchmark::State& state) {
  bench_paired::time_checked(state, [] { return rounds(g_ours); });
}
BENCHMARK(BM_WorkBarAbort200)->Unit(benchmark::kMillisecond);

void BM_BareEcho200(benchmark::State& state) {
  bench_paired::time_checked(state, [] { return rounds(g_bare); });
}
BENCHMARK(BM_BareEcho200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_ours = loopback_rounds::free_loopback_port();
  std::thread(nuvra::work_bar::run_command_listener, "127.0.0.1:" + std::to_string(g_ours),
              nuvra::work_bar::WindowPoster([](nuvra::work_bar::WindowMessage) {}))
      .detach();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 128);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  g_bare = ntohs(a.sin_port);
  std::thread(bare_server, listener).detach();
  // Both must answer the same line before they are timed.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = exchange(g_ours);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready || !exchange(g_bare)) {
    std::fprintf(stderr, "the work bar's channel or the bare server did not answer\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bench_paired::print_ratio("work bar abort x200 vs bare loopback echo x200",
                            bench_paired::paired_ratio([] { benchmark::DoNotOptimize(rounds(g_ours)); },
                                                       [] { benchmark::DoNotOptimize(rounds(g_bare)); },
                                                       15, std::chrono::milliseconds(50)));
  return 0;
}
