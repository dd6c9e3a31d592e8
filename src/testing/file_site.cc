// The loopback file site of the download tests.
#include "testing/file_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "testing/files.h"

namespace nuvra::testing {
namespace {

// "a/b.txt" below the folder; no empty, "." or ".." segment can leave it.
bool plain_relative_name(const std::string& name) {
  if (name.empty()) return false;
  std::size_t at = 0;
  // The bound is <= so that a trailing slash still yields its empty last segment: for "a/" the
  // size is 2, `at` becomes 2, and the empty segment is refused.
  while (at <= name.size()) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    const std::string segment = name.substr(at, end - at);
    // A leading slash gives an empty first segment. Were it let through, joining an absolute name
    // to the folder would replace the folder.
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

FileSite::FileSite(std::filesystem::path folder) : folder_(std::move(folder)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener_, 16);
  socklen_t size = sizeof at;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
  port_ = ntohs(at.sin_port);
  // Started last, because serve() accepts on the listener as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

// The shutdown makes a blocked accept fail, which ends the loop in serve() and lets the join
// return.
FileSite::~FileSite() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

void FileSite::serve() {
  for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // Counts each accepted connection, whether it ends in a 200 or a 404.
    ++requests_;
    std::optional<std::string> body;
    if (const auto start = request.find(" /"); start != std::string::npos) {
      const auto end = request.find(' ', start + 2);
      // In "GET /a/b.txt HTTP/1.1" `start` is 3 and `end` is 12, so 7 characters from index 5 give
      // "a/b.txt".
      const std::string name = request.substr(start + 2, end - start - 2);
      if (plain_relative_name(name)) {
        body = read_file_if_present(folder_ / name);
      }
    }
    std::string reply =
        body ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                   "\r\nConnection: close\r\n\r\n"
             : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // HEAD still gets the length of the body it leaves out.
    if (body && !request.starts_with("HEAD ")) reply += *body;
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace nuvra::testing
