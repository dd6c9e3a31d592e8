// Reading a 64 MiB workspace file over the 9P share in msize chunks (Tread after Tread on one
// opened fid, through a socket pair to the share's session thread), against pread of the same
// chunks from the file by hand, each request and reply moved over a bare socket pair as any
// share must move them (and pread alone, which leaves that out). Goal: the share takes at most
// twice the socket baseline's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "bench_dir.h"
#include "confined/confined.h"
#include "paired.h"
#include "platform/stream_socket.h"
#include "user_share/share_session.h"
#include "user_share/wire.h"

namespace {

namespace fs = std::filesystem;
namespace sv = nuvra::sandbox_vm;

constexpr std::size_t kFileSize = 64u << 20;
constexpr std::uint32_t kChunk = sv::kShareDefaultMsize - 11;

using Msg = sv::ninep::Writer;
using sv::ninep::read_le32;

class Share {
 public:
  Share() : dir_("nuvra-share-bench") {
    std::ofstream(dir_.path() / "big.bin", std::ios::binary) << std::string(kFileSize, 'w');
    fd_ = ::open((dir_.path() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    auto root = sv::open_confined_root(dir_.path().string());
    auto pair = nuvra::platform::stream_socket_pair();
    if (!root || !pair) std::abort();
    client_ = std::move(pair->second);
    server_ = std::thread([this, socket = std::move(pair->first), node = *root]() mutable {
      (void)sv::serve_share_connection(std::move(socket), node, stop_, std::chrono::hours(1));
    });
    rpc(100, Msg{}.n(sv::kShareDefaultMsize, 4).str("9P2000.L"));
    rpc(104, Msg{}.n(0, 4).n(0xFFFFFFFF, 4).str("u").str("nuvra-workspace").n(0, 4));
    rpc(110, Msg{}.n(0, 4).n(1, 4).n(1, 2).str("big.bin"));
    rpc(12, Msg{}.n(1, 4).n(0, 4));
    auto bare = nuvra::platform::stream_socket_pair();
    if (!bare) std::abort();
    bare_client_ = std::move(bare->second);
    bare_server_ = std::thread([this, socket = std::move(bare->first)]() mutable {
      std::string frame(11 + std::size_t{kChunk}, '\0');
      char request[12];
      while (socket.read_exact(request, sizeof request)) {
        std::uint64_t offset;
        std::uint32_t count;
        std::memcpy(&offset, request, 8);
        std::memcpy(&count, request + 8, 4);
        const ssize_t n = ::pread(fd_, frame.data() + 11, count, static_cast<off_t>(offset));
        const std::uint32_t got = n > 0 ? static_cast<std::uint32_t>(n) : 0;
        const std::uint32_t size = 11 + got;
        std::memcpy(frame.data(), &size, 4);
        std::memcpy(frame.data() + 7, &got, 4);
        if (!socket.write_all(std::string_view(frame.data(), size))) return;
      }
    });
  }
  ~Share() {
    stop_ = true;
    client_.close();
    server_.join();
    bare_client_.close();
    bare_server_.join();
    ::close(fd_);
  }
  std::string& rpc(std::uint8_t type, const Msg& m) {
    Msg frame;
    frame.n(m.data.size() + 7, 4).n(type, 1).n(1, 2);
    frame.data += m.data;
    if (!client_.write_all(frame.data)) std::abort();
    char header[7];
    if (!client_.read_exact(header, 7)) std::abort();
    reply_.resize(read_le32(header) - 7);
    if (!client_.read_exact(reply_.data(), reply_.size())) std::abort();
    if (static_cast<std::uint8_t>(header[4]) != type + 1) std::abort();
    return reply_;
  }
  // The whole file over the share.
  std::size_t read_over_share() {
    std::size_t total = 0;
    for (;;) {
      const std::string& r = rpc(116, Msg{}.n(1, 4).n(total, 8).n(kChunk, 4));
      const std::uint32_t count = read_le32(r.data());
      if (count == 0) return total;
      total += count;
    }
  }
  // The same chunks by hand, each asked for and answered over a bare socket pair: a small
  // request out, then the reply's header and bytes read into place on the other side, as any
  // share must move them.
  std::size_t read_over_bare_socket() {
    std::size_t total = 0;
    for (;;) {
      char request[12];
      const std::uint64_t offset = total;
      std::memcpy(request, &offset, 8);
      std::memcpy(request + 8, &kChunk, 4);
      if (!bare_client_.write_all(std::string_view(request, sizeof request))) std::abort();
      char header[11];
      if (!bare_client_.read_exact(header, sizeof header)) std::abort();
      const std::uint32_t count = read_le32(header + 7);
      if (count == 0) return total;
      if (count > bare_reply_.size() || !bare_client_.read_exact(bare_reply_.data(), count))
        std::abort();
      total += count;
    }
  }
  // The same chunks by hand, pread alone.
  std::size_t read_by_hand() {
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer_.data(), kChunk, static_cast<off_t>(total));
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  nuvra_bench::BenchDir dir_;
  int fd_ = -1;
  nuvra::platform::StreamSocket client_;
  std::atomic<bool> stop_{false};
  std::thread server_;
  nuvra::platform::StreamSocket bare_client_;
  std::thread bare_server_;
  std::string reply_;
  std::string buffer_ = std::string(kChunk, '\0');
  std::string bare_reply_ = std::string(kChunk, '\0');
};

Share& share() {
  static Share s;
  return s;
}

void BM_ReadOverShare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(share().read_over_share());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadOverShare)->Unit(benchmark::kMillisecond);

void BM_ReadByHand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(share().read_by_hand());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadByHand)->Unit(benchmark::kMillisecond);

void BM_ReadOverBareSocket(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(share().read_over_bare_socket());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadOverBareSocket)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  if (share().read_over_bare_socket() != kFileSize) return 1;
  bench_paired::print_ratio(
      "64 MiB in msize chunks: pread + bare socket pair / over the share (goal >= 0.5)",
      bench_paired::paired_ratio([] { share().read_over_share(); },
                                 [] { share().read_over_bare_socket(); }, 11));
  bench_paired::print_ratio("64 MiB in msize chunks: pread alone / over the share",
                            bench_paired::paired_ratio([] { share().read_over_share(); },
                                                       [] { share().read_by_hand(); }, 11));
  return 0;
}
