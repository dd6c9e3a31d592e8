// read_skill_file of a 200 KiB file through head-less nuvra_desktop's outside test channel,
// against the same read by hand (realpath, open, fstat, read) answered as one JSON line each
// way over a bare Unix socket.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "desktop_process.h"
#include "line_socket.h"
#include "paired.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// 204800 bytes. The generated file is cut to this size and both clients compare their answers with
// it, so the three uses have to agree.
constexpr std::size_t kFileBytes = 200 * 1024;

// Makes the parent folders first, because ofstream does not. The temporary stream closes within
// the statement, so the file can be read once this returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using line_socket::connect_to;
using line_socket::read_line;
using line_socket::write_all;

// A client of the desktop's channel that reads its answers as the by-hand client does, so
// the two sides differ only in what serves the line.
class ChannelClient {
 public:
  // The connection is made once and kept, so the timed reads do not include connecting.
  explicit ChannelClient(const std::string& socket) : fd_(connect_to(socket)) {}
  // The object owns the descriptor, so it must not be copied: two copies would close the same
  // number twice.
  ~ChannelClient() { ::close(fd_); }
  // Returns the length of the file's text, or 0 for any failure, which the caller's comparison
  // with kFileBytes then rejects.
  std::size_t read(const bj::object& args) {
    // The id is raised before it is sent, so the first request carries 1 and id_ holds the id of
    // the pending call while the loop below waits.
    const bj::object request{
        {"id", ++id_}, {"window", "main"}, {"command", "read_skill_file"}, {"args", args}};
    // Serializing escapes newlines inside strings, so the one added here is the only one and ends
    // the request.
    if (!write_all(fd_, bj::serialize(request) + "\n")) return 0;
    // Events the desktop emits (the install's, a watcher's) come on the same connection
    // between answers; only the line answering this call counts.
    std::string line;
    for (;;) {
      if (!read_line(fd_, buffer_, line)) return 0;
      const bj::value answer = bj::parse(line);
      const bj::object& fields = answer.as_object();
      const bj::value* id = fields.if_contains("id");
      // With id_ at 3, a line without an id or one with id 2 is passed over and the next line is
      // read.
      if (id == nullptr || !id->is_int64() || id->as_int64() != id_) continue;
      const bj::value* ok = fields.if_contains("ok");
      const bj::value* value = fields.if_contains("value");
      if (ok == nullptr || !ok->is_bool() || !ok->as_bool() || value == nullptr ||
          !value->is_string()) {
        return 0;
      }
      return value->as_string().size();
    }
  }

 private:
  int fd_;
  int id_ = 0;
  std::string buffer_;
};

// The by-hand side's server: each request line names a file; the answer line holds its text.
class BareServer {
 public:
  // Listening comes first, since the thread accepts on that socket and the connect needs it. The
  // connect can succeed before the thread reaches accept, because the kernel queues the
  // connection.
  explicit BareServer(const fs::path& socket) {
    listener_ = line_socket::listen_at(socket.string());
    thread_ = std::thread([this] { serve(); });
    client_ = connect_to(socket.string());
  }
  // Shutting the client side down ends the server's read_line loop, which lets the join return.
  // The listener is closed only after that, as the thread uses it.
  ~BareServer() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    thread_.join();
    ::close(listener_);
  }
  // True only if the text has exactly kFileBytes bytes, so a short or empty answer counts as a
  // failure.
  bool read(const std::string& path) {
    if (!write_all(client_, bj::serialize(bj::object{{"path", path}}) + "\n")) return false;
    std::string line;
    if (!read_line(client_, client_buffer_, line)) return false;
    const bj::value answer = bj::parse(line);
    return answer.at("value").as_string().size() == kFileBytes;
  }

 private:
  void serve() {
    // One connection is accepted and served until it ends; a second client would never be
    // answered.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buffer;
    std::string line;
    while (read_line(fd, buffer, line)) {
      const bj::value request = bj::parse(line);
      char resolved[PATH_MAX];
      std::string text;
      // If the path cannot be resolved or opened, text stays empty and the size check in read()
      // turns the answer down.
      if (::realpath(request.at("path").as_string().c_str(), resolved) != nullptr) {
        const int file = ::open(resolved, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file >= 0 && ::fstat(file, &st) == 0) {
          text.resize(static_cast<std::size_t>(st.st_size));
          std::size_t got = 0;
          // A read may return less than was asked: 131072 of 204800 bytes leaves 73728 for the
          // next turn. Zero or an error ends the loop.
          while (got < text.size()) {
            const ssize_t n = ::read(file, text.data() + got, text.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
        }
        // Also reached when fstat failed, so an opened file is closed on either path.
        if (file >= 0) ::close(file);
      }
      if (!write_all(fd, bj::serialize(bj::object{{"ok", true}, {"value", text}}) + "\n")) break;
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
  static nuvra_bench::BenchDir dir("nuvra-skill-file-bench");
  nuvra_bench::isolate_desktop_environment(dir.path());
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const fs::path source = dir.path() / "deck";
  write(source / "SKILL.md", "---\nname: Deck\ndescription: Builds decks\n---\n\n# Deck\n");
  std::string text;
  for (std::size_t i = 0; text.size() < kFileBytes; ++i) text += "line " + std::to_string(i) + "\n";
  // The loop stops at the first whole line that reaches the size; this cuts the overshoot, perhaps
  // within a line.
  text.resize(kFileBytes);
  write(source / "references" / "guide.md", text);

  nuvra_bench::DesktopProcess desktop(dir.path(), NUVRA_DESKTOP_PATH);
  // Both sides read the installed copy, so without the install there is nothing to compare.
  if (!desktop.call("install_skill_from_local", bj::object{{"localPath", source.string()}})) {
    std::abort();
  }
  const fs::path installed = dir.path() / "data" / "components" / "skills" / "deck";
  // The server and both connections are up before the pairs run, which keeps their setup out of
  // the times.
  BareServer bare(dir.path() / "bare.sock");
  const bj::object args{{"skillId", "deck"}, {"path", "references/guide.md"}};
  ChannelClient client(desktop.socket_path());
  auto ours = [&] {
    // Aborting on a wrong size keeps a failed, and so perhaps faster, read from entering the
    // ratio.
    if (client.read(args) != kFileBytes) std::abort();
  };
  const std::string by_hand_path = (installed / "references" / "guide.md").string();
  auto by_hand = [&] {
    if (!bare.read(by_hand_path)) std::abort();
  };
  bench_paired::print_ratio(
      "read_skill_file of 200 KiB on the test channel vs realpath, open, fstat and read by hand "
      "over a bare Unix socket",
      bench_paired::paired_ratio(ours, by_hand, 15, std::chrono::milliseconds(50)));
  return 0;
}
