// Deploying a 200-file folder to a loopback Vercel (digests, the create that names every file
// missing, the uploads and the second create) against a bare libcurl POST of the same bytes
// per file, one after another, side by side in the same run.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/app_capsules/vercel_client.h"
#include "paired.h"

namespace {

namespace fs = std::filesystem;
namespace ac = nuvra::domain::app_capsules;

// 200 files of 4 KiB each.
const fs::path& tree() {
  static nuvra_bench::BenchDir dir("app-capsule-upload-bench");
  static const bool made = [] {
    for (int f = 0; f < 200; ++f) {
      // The index at the end keeps the contents distinct once the letters repeat: files 0 and 26
      // are both 4096 times 'a', but end in "0" and "26". Each file therefore has its own digest.
      std::ofstream(dir.path() / fmt::format("asset{}.js", f))
          << std::string(4096, 'a' + f % 26) << f;
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

// A loopback Vercel that keeps nothing: each connection is read, answered and closed on a
// thread of its own. Every first create asks for all files, every second one succeeds.
class LoopbackVercel {
 public:
  LoopbackVercel() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address starts zeroed, so the port is 0 and bind lets the kernel choose a free one. The
    // getsockname call below reads back which port that was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 256) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The socket is already listening when this thread starts, so a client may connect as soon as
    // the constructor returns. The thread is detached and uses this for as long as the process
    // runs, so the object must not be destroyed before then.
    std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        // fd is captured by value because the accept loop moves on at once. From here serve owns
        // the descriptor and closes it.
        std::thread([this, fd] { serve(fd); }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads one request up to its declared length, then answers it. A peer that closes early, or a
  // failed recv, also ends the reading, and whatever arrived is still answered.
  void serve(int fd) {
    std::string in;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        // The search covers everything received so far, so a blank line split between two recv
        // calls is still found.
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string head = in.substr(0, head_end);
        // Header names are case-insensitive, so a lowercased copy of the head is searched. The
        // request in `in` keeps its case for the path check below.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length:");
        // 15 is the length of "content-length:". stoul skips the space after it and stops at the
        // carriage return. A request without the header is taken to have no body.
        need = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
      }
      // The 4 is the blank line's "\r\n\r\n". With head_end at 120 and a body of 4097 bytes,
      // reading stops once 4221 bytes are in.
      if (in.size() >= head_end + 4 + need) break;
    }
    std::string body = "{}";
    int status = 200;
    if (in.starts_with("POST /v13/deployments")) {
      // The count belongs to the server, not to one deployment: create 0 gets the 400, create 1
      // the READY answer, create 2 the 400 again. This fits only deployments that run one after
      // another and send their creates in pairs.
      if (creates_++ % 2 == 0) {
        status = 400;
        body = R"({"error":{"code":"missing_files"}})";
      } else {
        body = R"({"url":"bench.vercel.app","readyState":"READY"})";
      }
    }
    // Content-Length tells the client where the body ends, and Connection: close tells it not to
    // reuse a connection that serve is about to close.
    const std::string out = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, body.size(), body);
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<long> creates_{0};
};

// Allocated and never deleted, because the detached accept thread still uses the object while the
// process exits.
LoopbackVercel& server() {
  static LoopbackVercel* s = new LoopbackVercel();
  return *s;
}

std::string base() { return "http://127.0.0.1:" + std::to_string(server().port()); }

// Nothing here names the loopback server: main must have put its address and the token into the
// environment before the first call.
bool ours() {
  ac::AppCapsuleManifest m;
  m.capsule_id = "cap_bench";
  m.title = "Bench";
  m.source_kind = "static_dir";
  m.source_path = tree().string();
  ac::AppCapsulePublishProviderApiInput input;
  input.capsule_id = m.capsule_id;
  input.provider_team_id = "team";
  auto got = ac::deploy_app_capsule_to_vercel(m, {}, input);
  return got.has_value();
}

// Returning the full byte count tells libcurl the data was taken; a smaller number would make the
// transfer fail. Without a callback libcurl would write the replies to stdout.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

bool bare_curl() {
  const std::string url = base() + "/v2/files";
  for (const auto& entry : fs::directory_iterator(tree())) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals, which matters here because the server's threads run in the
    // same process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer without copying the data, so bytes has to outlive
    // curl_easy_perform. The explicit size below saves it from looking for a terminating zero.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(bytes.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    const bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    if (!ok) return false;
  }
  return true;
}

void BM_VercelDeploy200Files(benchmark::State& state) {
  for (auto _ : state) {
    if (!ours()) {
      state.SkipWithError("deploy failed");
      break;
    }
  }
}
BENCHMARK(BM_VercelDeploy200Files)->UseRealTime();

void BM_BareCurlPost200Files(benchmark::State& state) {
  bench_paired::time_checked(state, bare_curl);
}
BENCHMARK(BM_BareCurlPost200Files)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Comes first because base() on the next line creates the server and with it the first extra
  // threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  setenv("VERCEL_API_BASE_URL", base().c_str(), 1);
  setenv("VERCEL_TOKEN", "bench-token", 1);
  // An untimed deployment that also writes the 200 files, so a broken setup ends the program
  // before any measuring.
  if (!ours()) {
    std::fprintf(stderr, "the deployment to the bench server failed\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "digest + upload of 200 files vs a bare curl POST of each",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !bare_curl(); }, 11,
                                 std::chrono::milliseconds(300)));
  return failed ? 1 : 0;
}
