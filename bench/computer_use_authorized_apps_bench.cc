// computer_use_get_authorized_apps of a list of 40 apps through head-less nuvra_desktop's
// outside test channel, against the same file read and parsed in process by hand and answered
// as one JSON line each way over a bare Unix socket.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "desktop_process.h"
#include "domain/computer_use/authorized_apps.h"
#include "line_socket.h"
#include "paired.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kApps = 40;

// A client of the desktop's channel that reads its answers as the by-hand client does, so
// the two sides differ only in what serves the line.
class ChannelClient {
 public:
  explicit ChannelClient(const std::string& socket) : fd_(line_socket::connect_to(socket)) {}
  ~ChannelClient() { ::close(fd_); }
  std::size_t apps() {
    const bj::object request{{"id", ++id_},
                             {"window", "main"},
                             {"command", "computer_use_get_authorized_apps"},
                             {"args", bj::object{}}};
    if (!line_socket::write_all(fd_, bj::serialize(request) + "\n")) return 0;
    // The desktop's own events share the connection: the answer is the line with our id.
    std::string line;
    bj::value answer;
    do {
      if (!line_socket::read_line(fd_, buffer_, line)) return 0;
      answer = bj::parse(line);
    } while (!answer.as_object().contains("id") || answer.at("id") != id_);
    if (!answer.at("ok").as_bool()) return 0;
    return answer.at("value").at("apps").as_array().size();
  }

 private:
  int fd_;
  int id_ = 0;
  std::string buffer_;
};

// The by-hand side's server: each request line names the file; the answer line holds the
// document parsed from it.
class BareServer {
 public:
  explicit BareServer(const fs::path& socket) {
    listener_ = line_socket::listen_at(socket.string());
    thread_ = std::thread([this] { serve(); });
    client_ = line_socket::connect_to(socket.string());
  }
  ~BareServer() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    thread_.join();
    ::close(listener_);
  }
  std::size_t apps(const std::string& path) {
    if (!line_socket::write_all(client_, bj::serialize(bj::object{{"path", path}}) + "\n")) {
      return 0;
    }
    std::string line;
    if (!line_socket::read_line(client_, client_buffer_, line)) return 0;
    const bj::value answer = bj::parse(line);
    return answer.at("value").at("apps").as_array().size();
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buffer;
    std::string line;
    while (line_socket::read_line(fd, buffer, line)) {
      const bj::value request = bj::parse(line);
      std::string text;
      const int file = ::open(request.at("path").as_string().c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (file >= 0 && ::fstat(file, &st) == 0) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
          const ssize_t n = ::read(file, text.data() + got, text.size() - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
      }
      if (file >= 0) ::close(file);
      const bj::value document = bj::parse(text);
      const std::string answer = bj::serialize(bj::object{{"ok", true}, {"value", document}});
      if (!line_socket::write_all(fd, answer + "\n")) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  int client_ = -1;
  std::string client_buffer_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  static nuvra_bench::BenchDir dir("nuvra-cu-apps");
  nuvra_bench::isolate_desktop_environment(dir.path());
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  nuvra_bench::DesktopProcess desktop(dir.path(), NUVRA_DESKTOP_PATH);
  bj::array apps;
  for (std::size_t i = 0; i < kApps; ++i) {
    const std::string n = std::to_string(i);
    apps.push_back(bj::object{{"appName", "App " + n},
                              {"bundleId", "com.example.app" + n},
                              {"path", "/opt/apps/app" + n + "/bin/app"},
                              {"authorized", i % 4 != 0},
                              {"authorizedAt", "2026-12-01T10:00:00Z"}});
  }
  if (!desktop.call("computer_use_set_authorized_apps", bj::object{{"apps", apps}})) std::abort();
  // The file the desktop wrote, found from the same data folder.
  const std::string file = nuvra::domain::computer_use::computer_use_authorized_apps_path();
  if (!fs::exists(file)) std::abort();

  BareServer bare(dir.path() / "bare.sock");
  ChannelClient client(desktop.socket_path());
  auto ours = [&] {
    if (client.apps() != kApps) std::abort();
  };
  auto by_hand = [&] {
    if (bare.apps(file) != kApps) std::abort();
  };
  bench_paired::print_ratio(
      "computer_use_get_authorized_apps of 40 apps on the test channel vs open, read and JSON "
      "parse of the same file by hand over a bare Unix socket",
      bench_paired::paired_ratio(ours, by_hand, 15, std::chrono::milliseconds(50)));
  return 0;
}
