// The web media proxy: request heads, one connection from head to close, and the instance
// that runs its listener on a thread of its own.
#include "domain/video_editor/web_media/web_media_proxy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url.hpp>

#include "domain/video_editor/web_media/web_media_download.h"
#include "utils/blocking_future.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::video_editor::web_media {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Runs an HTTP proxy on the loopback address that forwards a local client's requests to hosts
// passing a target check. The start function launches a thread with its own event loop, whose
// accept loop spawns one task per admitted connection. A task reads the head, parses and
// authenticates it, connects to a checked address and then copies bytes both ways. Connections
// share a byte budget and a count of free permits; lifetime, connection count and idle time are
// bounded as well. Everything but the target check runs on that one thread, so a blocking call
// there would stall all connections.
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kAuthRequired = "407 Proxy Authentication Required";

// Splits on a non-empty separator and keeps empty parts: "a,,b" at "," gives "a", "" and "b", and
// an empty text gives one empty part. The result therefore has at least one element, which the
// head parser relies on for the request line. The parts are views into the given text and must not
// outlive it.
std::vector<std::string_view> split_on(std::string_view text, std::string_view at) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto next = text.find(at);
    parts.push_back(text.substr(0, next));
    if (next == std::string_view::npos) break;
    text.remove_prefix(next + at.size());
  }
  return parts;
}

// Parses and normalises an absolute address; none when it is not one.
std::optional<boost::urls::url> absolute_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // Normalising puts the scheme in lower case, which the plain comparisons with "http" and "https"
  // further down depend on.
  url.normalize();
  return url;
}

// The host as it is written in a Host header: an IPv6 address gets back the brackets that the
// address accessor leaves out, so that a port can follow it.
std::string host_text(const boost::urls::url& url) {
  std::string host(url.encoded_host_address());
  if (url.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  return host;
}

std::uint16_t effective_port(const boost::urls::url& url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  return url.scheme() == "https" ? 443 : 80;
}

bool default_port(const boost::urls::url& url) {
  return !url.has_port() || url.port().empty() || effective_port(url) == (url.scheme() == "https" ? 443 : 80);
}

}  // namespace

// Gives the name and trimmed value of one header line, or the status line to answer with. Names
// may hold ASCII letters, digits and hyphens alone, so "Host : x" with a blank before the colon is
// refused, as is "X_Trace: 1".
std::variant<std::pair<std::string, std::string>, std::string> parse_proxy_header_line(
    std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(kBadRequest);
  const auto name = line.substr(0, colon);
  for (char c : name) {
    // The cast comes first because the character test is undefined for negative values; the bound
    // of 0x80 keeps a locale from admitting further letters.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-') ||
        static_cast<unsigned char>(c) >= 0x80) {
      return std::string(kBadRequest);
    }
  }
  const auto value = line.substr(colon + 1);
  // The head was split at "\r\n" pairs, so a lone carriage return or line feed can still sit in a
  // value and would be copied into the forwarded head. The explicit length of 3 keeps the zero
  // byte in the searched set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::string(kBadRequest);
  }
  return std::pair{std::string(name), std::string(trim(value))};
}

// Turns a head into the target to connect to and, for plain requests, the rewritten head to send
// there; a string result is the status line of the refusal. Syntax of the request line and headers
// is checked first, then the credentials, and after that the method and target, so a caller
// without the password gets no answer about the target.
std::variant<ProxyRequest, std::string> parse_proxy_request_head(std::string_view head,
                                                                 std::string_view expected_auth) {
  const auto bad = std::string(kBadRequest);
  const auto pieces = split_on(head, "\r\n");
  const auto fields = split_white_space_words(pieces[0]);
  if (fields.size() != 3 || (fields[2] != "HTTP/1.0" && fields[2] != "HTTP/1.1")) return bad;
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // The blank line that ends the head yields empty pieces after the split; they are no headers.
    if (pieces[i].empty()) continue;
    auto header = parse_proxy_header_line(pieces[i]);
    if (auto* error = std::get_if<std::string>(&header)) return *error;
    headers.push_back(std::get<0>(std::move(header)));
  }
  const auto named = [&](std::string_view name) {
    std::vector<const std::pair<std::string, std::string>*> found;
    for (const auto& h : headers) {
      if (equals_ignoring_ascii_case(h.first, name)) found.push_back(&h);
    }
    return found;
  };
  const auto auth = named("Proxy-Authorization");
  // Exactly one credential header is accepted, and its value is compared whole, including the
  // spelling of "Basic".
  if (auth.size() != 1 || auth[0]->second != expected_auth) return std::string(kAuthRequired);

  const std::string_view method = fields[0];
  const std::string_view target = fields[1];
  std::optional<boost::urls::url> url;
  const bool tunnel = method == "CONNECT";
  if (tunnel) {
    if (target.find_first_of("/\\@?#") != std::string_view::npos) return bad;
    url = absolute_url("https://" + std::string(target) + "/");
  } else if (method == "GET" || method == "HEAD" || method == "POST") {
    url = absolute_url(target);
  } else {
    return bad;
  }
  if (!url || !url->has_authority() || url->encoded_host().empty() || url->has_userinfo() ||
      url->has_fragment()) {
    return bad;
  }
  // Plain requests are limited to "http"; a client reaches an https site through CONNECT and does
  // the encryption itself.
  if (!tunnel && url->scheme() != "http") return bad;
  ProxyRequest request;
  request.target = std::string(url->buffer());
  // This is the host without IPv6 brackets, the form handed to the target check; the Host header
  // uses the bracketed one.
  request.host = std::string(url->encoded_host_address());
  request.port = effective_port(*url);
  request.tunnel = tunnel;
  // A tunnel has no forwarded head: what follows its request is opaque bytes, so the header rules
  // below do not apply.
  if (tunnel) return request;

  // The end of the body must be stated in a single way, or the upstream server could see another
  // boundary than the client meant. Upgrade is refused because it would switch the connection to a
  // different protocol.
  if (named("Content-Length").size() > 1 ||
      (!named("Content-Length").empty() && !named("Transfer-Encoding").empty()) ||
      !named("Upgrade").empty()) {
    return bad;
  }
  // These headers concern the hop between client and proxy, or are written anew below.
  // Proxy-Authorization in particular must stay here, since it holds this instance's password.
  std::vector<std::string> dropped = {"Host",       "Connection", "Proxy-Connection",
                                      "Proxy-Authorization", "Keep-Alive", "TE", "Trailer"};
  for (const auto* connection : named("Connection")) {
    // Connection may name further headers meant for this hop: "Connection: close, X-Trace" drops
    // X-Trace as well.
    for (auto token : split_on(connection->second, ",")) {
      token = trim(token);
      if (!token.empty()) dropped.emplace_back(token);
    }
  }
  std::string path(url->encoded_path());
  if (path.empty()) path = "/";
  if (url->has_query()) path += "?" + std::string(url->encoded_query());
  std::string host = host_text(*url);
  if (!default_port(*url)) host += ":" + std::to_string(effective_port(*url));
  std::string out = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) {
    if (std::any_of(dropped.begin(), dropped.end(),
                    [&](const std::string& d) { return equals_ignoring_ascii_case(d, name); })) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  request.forwarded_head = std::move(out);
  return request;
}

// The exact header value a client sends for user "nuvra" and this password. The user name must
// match the one in the address built by the start function.
std::string proxy_credential_value(std::string_view password) {
  return "Basic " + base64_encode("nuvra:" + std::string(password));
}

namespace {

using Budget = std::shared_ptr<std::atomic<std::uint64_t>>;

// Takes all of `n` or nothing: with 10 left, a request for 12 fails and leaves 10. A failed
// exchange reloads `seen`, so the loop tests the fresh value and the count cannot wrap below zero.
bool take_budget(std::atomic<std::uint64_t>& budget, std::uint64_t n) {
  std::uint64_t seen = budget.load();
  while (seen >= n) {
    if (budget.compare_exchange_weak(seen, seen - n)) return true;
  }
  return false;
}

// Waits `limit` for `op`; false on the time limit.
template <class T>
awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Wrapped, because `||` flattens a variant result into its own and would mix up the indices.
  auto wrapped = [](awaitable<T> inner) -> awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  // The loser is cancelled and has finished before this resumes, so `op` may refer to the caller's
  // locals. Index 0 means that `op` ended first.
  auto result = co_await (wrapped(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

// Writes everything or reports false, also when a time limit cancels it midway. The bytes are not
// copied, so they must stay alive until it returns.
awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Reads up to the blank line and gives the head, blank line included, together with the bytes that
// arrived behind it. Those belong to the body or the tunnel and would be lost if the caller
// dropped them. None stands for a closed connection, a read error, a head over the limit or one
// that is not UTF-8.
awaitable<std::optional<std::pair<std::string, std::string>>> read_head(tcp::socket& client) {
  std::string buffer;
  char scratch[2048];
  while (true) {
    if (buffer.size() >= 4) {
      const auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer.substr(0, end + 4);
        if (utf8_lossy(head) != head) co_return std::nullopt;
        co_return std::pair{std::move(head), buffer.substr(end + 4)};
      }
    }
    if (buffer.size() > kProxyHeadLimit - 1) co_return std::nullopt;
    // Reading no more than the remaining room keeps the buffer within the limit. The search above
    // runs before the size test, so a head that fills the limit exactly is still accepted.
    const std::size_t want = std::min<std::size_t>(2048, kProxyHeadLimit - buffer.size());
    auto [ec, n] = co_await client.async_read_some(asio::buffer(scratch, want),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(scratch, n);
  }
}

awaitable<void> write_proxy_error_response(tcp::socket& client, std::string_view status) {
  const std::string response =
      "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  co_await within(1s, write_all(client, response));
  boost::system::error_code ignored;
  // Ending the sending side first and then reading what the client still sends lets the answer
  // arrive: closing a socket with unread input can make TCP reset the connection and discard the
  // answer.
  client.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&]() -> awaitable<bool> {
    char scratch[2048];
    std::size_t total = 0;
    // The drain is bounded by size as well as by time, so a client that keeps sending cannot hold
    // the connection open.
    while (total <= 65535) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(scratch),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      total += n;
    }
    co_return true;
  };
  co_await within(250ms, drain());
  client.close(ignored);
}

using TargetCheck = WebMediaTargetCheck;

// A fair coin, for the order in which two waits that may both be ready are looked at.
bool coin() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

// Gives a connected socket or the status line to answer with: 504 when the check takes over 5 s,
// 403 when it refuses the host, 502 when no address accepts a connection.
awaitable<std::variant<tcp::socket, std::string>> connect_proxy_target(const ProxyRequest& request,
                                                                       const TargetCheck& check) {
  auto executor = co_await asio::this_coro::executor;
  // The check resolves names, which blocks: it runs as blocking work of the shared runtime
  // under its limit, so one left behind is still awaited by the program's stop.
  auto future = run_blocking_future(
      "video_web_media_proxy_check",
      [check, host = request.host, port = request.port] { return check(host, port); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  asio::steady_timer wait(executor);
  // Polling every 20 ms gives the thread back between looks; waiting on the future itself would
  // block the event loop and every other connection with it.
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= until) co_return std::string("504 Gateway Timeout");
    wait.expires_after(20ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
  auto addresses = future.get();
  if (!addresses) co_return std::string("403 Forbidden");
  // Only the checked addresses are connected; the request's host is never resolved again.
  for (const auto& address : *addresses) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    // An entry that is not a literal address is passed over, not resolved.
    if (ec) continue;
    tcp::socket upstream(executor);
    auto connect = [&]() -> awaitable<boost::system::error_code> {
      auto [error] = co_await upstream.async_connect(tcp::endpoint(ip, request.port),
                                                     asio::as_tuple(asio::use_awaitable));
      co_return error;
    };
    auto done = co_await within(5s, connect());
    // An outer none is the time limit and an inner error code a failed connect; both move on to
    // the next address with a new socket.
    if (done && !*done) co_return std::move(upstream);
  }
  co_return std::string("502 Bad Gateway");
}

// Time of the last bytes read in either direction of one relay. Both directions share it, so a
// long download keeps its silent request side alive.
struct Activity {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void touch() {
    std::lock_guard lock(mutex);
    last = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point get() {
    std::lock_guard lock(mutex);
    return last;
  }
};

// One direction: true when it ended cleanly at the end of its source.
awaitable<bool> copy_proxy_direction(tcp::socket& from, tcp::socket& to, Budget budget,
                                     Activity& activity) {
  std::vector<char> buffer(16384);
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      boost::system::error_code ignored;
      // Passing the end on as a half close lets the other direction continue: a client may finish
      // sending its request and still wait for the answer.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return true;
    }
    if (ec) co_return false;
    activity.touch();
    // The bytes are paid for before they are sent, so a block that no longer fits the budget is
    // not forwarded, not even in part.
    if (!take_budget(*budget, n)) co_return false;
    // The next read waits for this write, so a slow receiver slows the sender and one 16 KB buffer
    // per direction is enough.
    auto wrote = co_await within(30s, write_all(to, std::string_view(buffer.data(), n)));
    if (!wrote || !*wrote) co_return false;
  }
}

// Returns once nothing was read for `idle`. Traffic does not touch the timer: with 60 s idle and
// bytes at second 40, it wakes at 60, finds the new end at 100 and sleeps again.
awaitable<void> idle_watch(Activity& activity, std::chrono::steady_clock::duration idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    const auto wake = activity.get() + idle;
    if (std::chrono::steady_clock::now() >= wake) co_return;
    timer.expires_at(wake);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Copies both ways until both directions have ended, one has failed or the connection has been
// idle too long. The sockets and the activity record are borrowed by the inner tasks, which have
// ended before this returns.
awaitable<void> relay_proxy_streams(tcp::socket& client, tcp::socket& upstream, Budget budget,
                                    std::chrono::steady_clock::duration idle) {
  Activity activity;
  auto direction = [&](tcp::socket& from, tcp::socket& to) -> awaitable<void> {
    if (!co_await copy_proxy_direction(from, to, budget, activity)) {
      // Joining two tasks with `&&` cancels the other one on an exception alone, so a false result
      // has to be turned into one here.
      throw boost::system::system_error(asio::error::connection_aborted);
    }
  };
  // Ends, without an exception, when one direction fails (the other is cancelled at once) or
  // both have finished cleanly; an exception would not end the race with the idle watch below.
  auto directions = [&]() -> awaitable<void> {
    try {
      co_await (direction(client, upstream) && direction(upstream, client));
    } catch (const std::exception&) {
      // One failure, or the failure and the cancelled other direction together.
    }
  };
  if (coin()) {
    co_await (directions() || idle_watch(activity, idle));
  } else {
    co_await (idle_watch(activity, idle) || directions());
  }
}

// Serves one connection from its head to its end. It owns both sockets, so returning at any point
// closes them; once the tunnel is confirmed or the head forwarded, failures end without a status
// line, since one could land in the middle of the peer's data.
awaitable<void> handle_proxy_connection(tcp::socket client, std::string expected, TargetCheck check,
                                        Budget budget, std::chrono::steady_clock::duration idle,
                                        std::chrono::steady_clock::duration head_wait) {
  auto head = co_await within(head_wait, read_head(client));
  // The outer none is the time limit and the inner one an unusable head; both get the same answer.
  if (!head || !*head) {
    co_await write_proxy_error_response(client, kBadRequest);
    co_return;
  }
  auto parsed = parse_proxy_request_head((*head)->first, expected);
  if (auto* status = std::get_if<std::string>(&parsed)) {
    co_await write_proxy_error_response(client, *status);
    co_return;
  }
  const auto& request = std::get<ProxyRequest>(parsed);
  // The check has 5 s and each address 5 s, all of it 15 s.
  auto connected = co_await within(15s, connect_proxy_target(request, check));
  if (!connected) {
    co_await write_proxy_error_response(client, "504 Gateway Timeout");
    co_return;
  }
  if (auto* status = std::get_if<std::string>(&*connected)) {
    co_await write_proxy_error_response(client, *status);
    co_return;
  }
  tcp::socket upstream = std::get<tcp::socket>(std::move(*connected));
  // A tunnel is confirmed to the client after the upstream connection exists, and for a plain
  // request the rewritten head goes upstream. Neither of these counts against the byte budget.
  auto answered = request.tunnel
                      ? co_await within(30s, write_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n"))
                      : co_await within(30s, write_all(upstream, request.forwarded_head));
  if (!answered || !*answered) co_return;
  const std::string& leftover = (*head)->second;
  // Bytes that came in along with the head must go out before the relay starts, or they would be
  // missing or out of order. They are charged to the budget like relayed ones.
  if (!leftover.empty()) {
    if (!take_budget(*budget, leftover.size())) co_return;
    auto sent = co_await within(30s, write_all(upstream, leftover));
    if (!sent || !*sent) co_return;
  }
  co_await relay_proxy_streams(client, upstream, budget, idle);
}

}  // namespace

// Shared by the handle and the proxy thread. The mutex guards the context pointer and the stop
// flag, so a stop from another thread cannot reach an event loop that is being destroyed.
struct WebMediaProxyHandle::State {
  std::mutex mutex;
  asio::io_context* context = nullptr;  // while the proxy thread runs it
  bool stopping = false;
  // Joined by whoever stopped it: the handle, or the start that gave up on it.
  std::thread thread;

  void stop() {
    std::lock_guard lock(mutex);
    // The flag covers a stop that comes before the thread has published its event loop; the thread
    // looks at it when it does so.
    stopping = true;
    if (context != nullptr) context->stop();
  }
};

WebMediaProxyHandle::WebMediaProxyHandle(std::shared_ptr<State> state, std::string url)
    : state_(std::move(state)), url_(std::move(url)) {}

// Stops the loop and waits for the thread, cutting off connections still open. It must not run on
// the proxy thread, which would then wait for itself.
WebMediaProxyHandle::~WebMediaProxyHandle() {
  if (!state_) return;
  state_->stop();
  // Bounded: a stopped event loop returns at once, and leaving it only closes sockets.
  if (state_->thread.joinable()) state_->thread.join();
}

namespace {

constexpr std::string_view kBusy = "HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Accepts connections until the lifetime ends, accepting fails or the connection count is used up.
// Returning also ends connections still being served, because the completion handler of this task
// stops the event loop.
awaitable<void> serve_web_media_proxy(tcp::acceptor acceptor, std::string expected,
                                      WebMediaProxyLimits limits, TargetCheck check) {
  auto executor = co_await asio::this_coro::executor;
  auto budget = std::make_shared<std::atomic<std::uint64_t>>(limits.byte_budget);
  // A plain integer will do, since the loop and the connection tasks run on one thread; it is
  // shared because completion handlers hold it too.
  auto permits = std::make_shared<int>(limits.permits);
  // Set once for the whole instance. A won accept cancels the wait but leaves the expiry time
  // alone, so new connections do not extend the lifetime.
  asio::steady_timer deadline(executor, limits.lifetime);
  std::size_t accepted = 0;
  while (true) {
    std::optional<tcp::socket> socket;
    bool expired = false;
    auto accept = [&]() -> awaitable<void> {
      auto [ec, next] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) socket.emplace(std::move(next));
    };
    auto until_deadline = [&]() -> awaitable<void> {
      auto [ec] = co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
      // A wait cancelled by an accept reports an error and must not count as the end of the
      // lifetime.
      if (!ec) expired = true;
    };
    if (coin()) {
      co_await (accept() || until_deadline());
    } else {
      co_await (until_deadline() || accept());
    }
    if (expired || !socket) break;
    // Past the last admitted connection the instance ends; this one is closed unanswered.
    if (++accepted > limits.connections) break;
    if (*permits == 0) {
      // The accept loop itself waits for this answer, hence the short limit.
      co_await within(100ms, write_all(*socket, kBusy));
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    // The permit is taken before the task starts and given back by its completion handler, which
    // runs on a normal end and on an exception alike.
    --*permits;
    asio::co_spawn(executor, handle_proxy_connection(std::move(*socket), expected, check, budget,
                                                           limits.idle, limits.head_wait),
                   [permits](std::exception_ptr) { ++*permits; });
  }
  // Returning stops the runtime; its destruction closes the listener and ends every task.
}

}  // namespace

// Starts an instance and returns once its port is known, or fails after about 2 s. The result
// holds the proxy address with the password in it, and destroying the handle ends the proxy.
Result<std::unique_ptr<WebMediaProxyHandle>> start_web_media_proxy(const WebMediaProxyLimits& limits,
                                                                   WebMediaTargetCheck check) {
  // Every instance gets a password of its own, so the address of one does not open another.
  const std::string password = new_uuid_v4();
  const std::string expected = proxy_credential_value(password);
  auto state = std::make_shared<WebMediaProxyHandle::State>();
  // Carries the port from the thread to this function, or none when setting up the listener
  // failed.
  auto ready = std::make_shared<std::promise<std::optional<std::uint16_t>>>();
  auto ready_future = ready->get_future();
  try {
    if (!check) {
      check = [](const std::string& host, std::uint16_t port) {
        return check_public_web_media_host(host, port);
      };
    }
    state->thread = std::thread([state, ready, expected, limits, check] {
      // The system keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "video-media-pro");
      try {
        asio::io_context context(1);
        // Declared after the context and so destroyed before it: the pointer is cleared under the
        // lock while the event loop still exists, on the normal way out and on an exception.
        struct Unregister {
          WebMediaProxyHandle::State& state;
          ~Unregister() {
            std::lock_guard lock(state.mutex);
            state.context = nullptr;
          }
        } unregister{*state};
        tcp::acceptor acceptor(context);
        // Port 0 lets the system choose a free one, which is read back below; the loopback address
        // keeps other machines from connecting.
        const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor.open(at.protocol());
        acceptor.bind(at);
        acceptor.listen();
        const std::uint16_t port = acceptor.local_endpoint().port();
        {
          // Publishing the pointer and reading the flag under one lock leaves no gap: an earlier
          // stop is seen here, a later one finds the pointer. A context stopped at this point
          // makes the run below return at once.
          std::lock_guard lock(state->mutex);
          state->context = &context;
          if (state->stopping) context.stop();
        }
        // The listener is already open, so a client that connects before the loop runs waits in
        // the system's queue.
        ready->set_value(port);
        asio::co_spawn(context, serve_web_media_proxy(std::move(acceptor), expected, limits, check),
                       [&context](std::exception_ptr) { context.stop(); });
        context.run();
        // Leaving this scope destroys the runtime: its listener and connections close and the
        // connection tasks are ended.
      } catch (...) {
        // The port may have been delivered before the exception, and setting a promise twice
        // throws. That is swallowed, because an exception leaving the thread would end the
        // program.
        try {
          ready->set_value(std::nullopt);
        } catch (...) {
        }
      }
    });
  } catch (...) {
    return fail("video_web_media_proxy_unavailable");
  }
  // The thread must be joined on this path too, since destroying a joinable thread object ends the
  // program. The stop comes first so that a late starter does not keep the join waiting for its
  // whole lifetime.
  const auto give_up = [&state] {
    state->stop();
    state->thread.join();
    return fail("video_web_media_proxy_unavailable");
  };
  if (ready_future.wait_for(2s) != std::future_status::ready) return give_up();
  const auto port = ready_future.get();
  if (!port) return give_up();
  return std::make_unique<WebMediaProxyHandle>(
      state, "http://nuvra:" + password + "@127.0.0.1:" + std::to_string(*port));
}

}  // namespace nuvra::domain::video_editor::web_media
