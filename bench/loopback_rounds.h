// What the OAuth callback benchmarks share: timed rounds and their quartiles, the printed
// ratio (ours over the baseline, in time), a GET read until the server closes, and the
// baseline server (accept one connection, read to the blank line, one POST to a token
// endpoint, answer a page of the same size, close).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/connectors/oauth_callback_request.h"
#include "utils/http_client/http_client.h"

namespace loopback_rounds {

struct Quartiles {
  double low, median, high;
};
inline Quartiles quartiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 4], v[v.size() / 2], v[(3 * v.size()) / 4]};
}

inline void print(const char* label, const std::vector<double>& ours,
                  const std::vector<double>& base) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / base[i]);
  const Quartiles r = quartiles(ratios);
  std::printf(
      "ratio %-58s %.2f  (our time / baseline; quartiles %.2f..%.2f; ours %.0f us, baseline %.0f "
      "us)\n",
      label, r.median, r.low, r.high, quartiles(ours).median * 1e6, quartiles(base).median * 1e6);
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A port on 127.0.0.1 that was free a moment ago, for servers that bind it themselves.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on 127.0.0.1 at a port the system picks, and that port.
inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd, 16);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A GET on a fresh connection, read until the server closes; the bytes read.
inline std::size_t get_until_closed(std::uint16_t port, const std::string& target) {
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = connect_to(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (fd < 0) std::abort();
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[8192];
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

inline void bare_exchange_once(int listener, const std::string& token_url, std::size_t page_size) {
  const int fd = ::accept(listener, nullptr, nullptr);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  nuvra::utils::http_client::HttpRequest post;
  post.method = "POST";
  post.url = token_url;
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = "grant_type=authorization_code&client_id=cid&code=x";
  benchmark::DoNotOptimize(nuvra::utils::http_client::fetch(post));
  const std::string page = nuvra::commands::connectors::oauth_callback_response(
      nuvra::commands::connectors::kStatusOk, std::string(page_size, 'p'));
  (void)::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace loopback_rounds
