#include "aux_bins/cli/provider_auth_callback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/core.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commands/connectors/oauth_callback_request.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestLimit = 16384;

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

// Milliseconds left, capped so a poll wakes up now and then; 0 when passed.
int millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// false: the deadline passed first.
Result<bool> wait_readable(int fd, Clock::time_point deadline) {
  while (true) {
    const int wait = millis_left(deadline);
    if (wait == 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) return fail(errno_text());
    if (ready > 0) return true;
  }
}

void write_best_effort(int fd, std::string_view bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty() && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The head up to CR LF CR LF, a full buffer or the end of the stream. false: the peer said
// nothing before the deadline.
Result<std::optional<std::string>> read_head(int fd, Clock::time_point deadline) {
  std::string bytes;
  std::array<char, 4096> chunk{};
  while (bytes.size() < kRequestLimit && bytes.find("\r\n\r\n") == std::string::npos) {
    auto ready = wait_readable(fd, deadline);
    if (!ready) return fail("Failed to read OAuth callback request: {}", ready.error());
    if (!*ready) return std::optional<std::string>();
    const ssize_t n =
        ::recv(fd, chunk.data(), std::min(chunk.size(), kRequestLimit - bytes.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to read OAuth callback request: {}", errno_text());
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

Result<CallbackQuery> parse_harness_callback_request(std::string_view text, std::string_view path) {
  if (text.empty()) return fail("OAuth callback request is empty");
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t at = 0;
  while (at < line.size() && is_space(line[at])) ++at;
  while (at < line.size() && !is_space(line[at])) ++at;
  while (at < line.size() && is_space(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && !is_space(line[end])) ++end;
  if (at == end) return fail("OAuth callback request is missing the path");
  const std::string joined = "http://localhost" + std::string(line.substr(at, end - at));
  auto parsed = boost::urls::parse_uri(joined);
  if (!parsed) return fail("Failed to parse OAuth callback URL: {}", parsed.error().message());
  const std::string actual(parsed->encoded_path());
  if (actual != path) return fail("Invalid OAuth callback path: {}", actual);
  if (!parsed->has_query()) return CallbackQuery{};
  return commands::connectors::decode_oauth_callback_query(parsed->encoded_query());
}

std::string harness_callback_page(bool connected, std::string_view message) {
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Nuvra OAuth</title></head>"
      "<body><h1>{}</h1><p>{}</p></body></html>",
      connected ? "Connected" : "Connection failed",
      commands::connectors::escape_oauth_page_text(message));
}

std::string harness_callback_response(std::string_view status_line, std::string_view page) {
  return commands::connectors::oauth_callback_response(status_line, page);
}

Status serve_one_callback(std::uint16_t port, Clock::time_point deadline,
                          const std::function<HandledCallback(const CallbackQuery&)>& handle) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Failed to bind OpenAI OAuth callback port: {}", ec.message());

  auto ready = wait_readable(acceptor.native_handle(), deadline);
  if (!ready) return fail("Failed to accept OpenAI OAuth callback: {}", ready.error());
  if (!*ready) return fail("OpenAI OAuth callback waiting timed out");
  tcp::socket socket(io);
  acceptor.accept(socket, ec);
  if (ec) return fail("Failed to accept OpenAI OAuth callback: {}", ec.message());
  // One connection only.
  acceptor.close(ec);
  const int fd = socket.native_handle();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  // A peer that connects and stays silent is ended with the accept's own deadline.
  NUVRA_TRY_LET(std::optional<std::string> head, read_head(fd, deadline));
  if (!head) return fail("OpenAI OAuth callback waiting timed out");
  if (!is_valid_utf8(*head)) {
    return fail("OAuth callback request is not valid UTF-8: invalid utf-8 sequence");
  }
  NUVRA_TRY_LET(CallbackQuery query, parse_harness_callback_request(*head));
  HandledCallback handled = handle(query);
  if (!handled.reply.status_line.empty()) {
    write_best_effort(fd, harness_callback_response(handled.reply.status_line, handled.reply.page));
    ::shutdown(fd, SHUT_WR);
  }
  socket.close(ec);
  if (handled.after_reply) handled.after_reply();
  return handled.outcome;
}

}  // namespace nuvra::aux_bins::cli
