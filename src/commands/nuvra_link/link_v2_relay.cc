// The cloud relay: while an invite is open or a phone is paired, one outgoing control socket to
// the relay; each phone it announces gets an outgoing socket of its own, over which the usual
// handshake and session run end to end.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "commands/nuvra_link/link_blocking.h"
#include "commands/nuvra_link/link_host.h"
#include "commands/nuvra_link/link_v2_tasks.h"
#include "domain/nuvra_link/link_relay_rules.h"
#include "domain/nuvra_link/link_v2_files.h"
#include "utils/logging.h"
#include "utils/runtime_asio.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace link = domain::nuvra_link;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr std::string_view kRelayTarget = "nuvra_link_desktop::relay";
constexpr auto kDialLimit = 10s;
constexpr auto kKeepAlive = 30s;
constexpr auto kIdleWait = 300s;
constexpr auto kFirstBackOff = 2s;
constexpr auto kMostBackOff = 60s;
// In milliseconds, since it is added to now_epoch_millis(). A ticket expiring at 1,000,000 is
// still used at 940,000 and is replaced from 940,001 on.
constexpr std::uint64_t kRefreshMargin = 60'000;
// In bytes, and set on both kinds of relay socket: a larger message ends the read with an error,
// which ends that control connection or that phone's session.
constexpr std::size_t kMostRelayMessage = 65536;

// Operations awaited with this hand back their error code as the first tuple element instead of
// throwing, so the code after an await has to look at that element itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Ticket = link::RelayTicket;

// Nothing when the relay is not available to this account.
Result<std::optional<Ticket>> request_link_relay_ticket(const std::string& desktop_id) {
  std::optional<std::string> doubled_key_text;
  auto reply = link_host().cloud_post_json(
      "/api/link/relay-ticket", boost::json::object{{"desktopId", desktop_id}}, &doubled_key_text);
  if (!reply) {
    const std::string& text = reply.error().text();
    // The caller treats the two outcomes differently: an empty ticket makes run_link_relay wait up
    // to 300 s or until it is woken, while a failure is retried after the growing back-off.
    if (link::relay_unavailable_error(text)) {
      NUVRA_LOG_DEBUG(kRelayTarget, "[NuvraLinkV2] relay not available: {}", text);
      return std::optional<Ticket>();
    }
    // The text goes in as an argument, not as the format, so braces inside an error message are
    // printed as they are.
    return fail("{}", text);
  }
  if (!*reply) return std::optional<Ticket>();
  NUVRA_TRY_LET(Ticket ticket, link::read_relay_ticket(**reply, doubled_key_text));
  return std::optional<Ticket>(std::move(ticket));
}

// Built on first use and shared: TLS 1.2 and 1.3, the system's trusted roots.
ssl::context& relay_tls() {
  // A function-local static is initialised once even when several threads arrive together. The
  // context is not deleted, so the reference stays usable while other statics are being destroyed
  // at exit.
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
    boost::system::error_code ignored;
    c->set_default_verify_paths(ignored);
    // The result of loading the roots is dropped above. If none were loaded, this mode makes the
    // handshake fail, because no certificate chain can then be verified.
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *context;
}

using RelaySocket = std::variant<LinkPlainSocket, LinkTlsSocket>;

// Has to run before the WebSocket handshake, because the decorator adds its header to the upgrade
// request. The TLS path calls it after the TLS handshake, once the lower stream is ready.
template <class Ws>
void limit_and_authorize(Ws& ws, const std::string& authorization) {
  ws.read_message_max(kMostRelayMessage);
  // Starts from Beast's client defaults and turns them off. A control socket may stay silent for
  // long between two announcements, and an idle limit would cut it; the "ping" text of
  // keep_control_socket_alive and the session's own ping frames keep traffic going instead.
  websocket::stream_base::timeout none = websocket::stream_base::timeout::suggested(
      beast::role_type::client);
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  // The header text is captured by value, since Beast calls the decorator later, from inside the
  // asynchronous handshake.
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.set(beast::http::field::authorization, authorization);
  }));
  ws.auto_fragment(false);
}

// "" when it went well; the cause otherwise.
awaitable<std::string> open_link_relay_socket(const Ticket& ticket, const std::string& path,
                                              std::optional<RelaySocket>& out) {
  if (!link::relay_url_allowed(ticket.url)) co_return "relay url refused";
  const std::string address = link::trim_relay_url(ticket.url) + path;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->host().empty()) co_return "invalid URL";
  const bool tls = parsed->scheme() == "wss";
  const std::string host(parsed->encoded_host());
  // A port written in the address wins; without one, "wss" gives 443 and another scheme gives 80.
  const std::string port =
      parsed->has_port() ? std::string(parsed->port()) : std::string(tls ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  // Path and query are taken in their encoded form, so percent escapes reach the relay as they
  // were written.
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  const std::string authorization = "Bearer " + ticket.ticket;
  // A carriage return or line feed in the ticket would end the header line early and start another
  // one. Other control characters are refused as well; a tab is allowed inside a header value.
  if (authorization.find_first_of("\r\n") != std::string::npos ||
      std::any_of(authorization.begin(), authorization.end(),
                  [](unsigned char c) { return c < 0x20 && c != '\t'; })) {
    co_return "failed to parse header value";
  }

  // The timer, the resolver and the stream all use the caller's executor. Both callers run on a
  // strand, so the timer's callback cannot run at the same moment as this coroutine, and the plain
  // bool needs no lock.
  auto executor = co_await asio::this_coro::executor;
  // One limit for connect, TLS and the upgrade together.
  auto timed_out = std::make_shared<bool>(false);
  // Shared with the timer's callback, which may run after this coroutine has returned: destroying
  // the timer queues the callback with an error code, and it then returns at once.
  auto lowest = std::make_shared<beast::tcp_stream>(executor);
  asio::steady_timer limit(executor);
  limit.expires_after(kDialLimit);
  limit.async_wait([timed_out, lowest](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    lowest->cancel();
    beast::error_code ignored;
    lowest->socket().close(ignored);
  });
  // Once the flag is set, the timeout is the reported cause whatever the operation itself
  // returned, even when it returned success.
  auto failed = [&](const boost::system::error_code& ec) -> std::string {
    return *timed_out ? std::string("relay dial timeout") : ec.message();
  };

  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  // The limit does not interrupt the name lookup; when it passes during the lookup, the flag set
  // by the callback is noticed here.
  if (resolve_error || *timed_out) co_return failed(resolve_error);
  auto [connect_error, endpoint] = co_await lowest->async_connect(endpoints, kTuple);
  if (connect_error || *timed_out) co_return failed(connect_error);
  beast::error_code ignored;
  lowest->socket().set_option(tcp::no_delay(true), ignored);
  // The port comes from the endpoint that was actually connected, and it is written out even when
  // it is the default, as in "name:443".
  const std::string host_header = host + ":" + std::to_string(endpoint.port());
  if (!tls) {
    LinkPlainSocket ws(std::move(*lowest));
    limit_and_authorize(ws, authorization);
    auto [upgrade_error] = co_await ws.async_handshake(host_header, target, kTuple);
    limit.cancel();
    if (upgrade_error || *timed_out) co_return failed(upgrade_error);
    // The socket is handed out only here and at the end of the TLS path. On a failure `out` keeps
    // its empty value, so callers must test the returned text before they touch it.
    out.emplace(std::in_place_type<LinkPlainSocket>, std::move(ws));
    co_return "";
  }
  LinkTlsSocket ws(std::move(*lowest), relay_tls());
  auto& stream = ws.next_layer();
  // The name has to be set before the TLS handshake starts, because a server that hosts several
  // names picks its certificate by it.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return "TLS server name refused";
  }
  // verify_peer checks that the chain leads to a trusted root; this adds the check that the
  // certificate was issued for this host. Without it a valid certificate for some other name would
  // pass.
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [tls_error] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (tls_error || *timed_out) co_return failed(tls_error);
  limit_and_authorize(ws, authorization);
  auto [upgrade_error] = co_await ws.async_handshake(host_header, target, kTuple);
  limit.cancel();
  if (upgrade_error || *timed_out) co_return failed(upgrade_error);
  out.emplace(std::in_place_type<LinkTlsSocket>, std::move(ws));
  co_return "";
}

// An open invite answers at once and saves the registry read, which is file work and so goes to
// the blocking pool. A read job that fails counts as no paired phone.
awaitable<bool> link_relay_wanted(std::shared_ptr<LinkV2Server> server) {
  if (link_invite_open(*server)) co_return true;
  auto check = [] { return !link::load_phone_registry().empty(); };
  auto paired = co_await run_link_blocking("nuvra_link_v2_relay_phones", std::move(check));
  co_return paired && *paired;
}

awaitable<Result<std::optional<Ticket>>> fetch_ticket(const std::string& desktop_id) {
  auto job = [desktop_id] { return request_link_relay_ticket(desktop_id); };
  co_return co_await run_link_blocking("nuvra_link_v2_relay_ticket", std::move(job));
}

// Carries one announced phone from dialling to the end of its session. It owns copies of the
// ticket and the id, so a later refresh of the control socket's ticket does not touch it. A
// failure is logged and not retried; another attempt needs another announcement.
awaitable<void> link_relay_task(Ticket ticket, std::string conn,
                                std::shared_ptr<LinkV2Server> server) {
  std::optional<RelaySocket> socket;
  std::string failure = co_await open_link_relay_socket(ticket, "/v2/accept/" + conn, socket);
  if (failure.empty()) {
    if (auto* plain = std::get_if<LinkPlainSocket>(&*socket)) {
      failure = co_await admit_link_v2_connection(std::move(*plain), server);
    } else {
      failure = co_await admit_link_v2_connection(std::move(std::get<LinkTlsSocket>(*socket)),
                                                  server);
    }
  }
  if (!failure.empty()) {
    NUVRA_LOG_DEBUG(kRelayTarget, "[NuvraLinkV2] relay connection closed: {}", failure);
  }
}

// Shared by the reader and the keep-alive writer of one control socket. Both run on the same
// strand, so there is no lock. `unwanted` marks a close made on purpose, `done` tells the writer
// that the reader has ended, and `failure` holds the writer's error.
struct ControlShared {
  bool unwanted = false;
  bool done = false;
  std::optional<std::string> failure;
};

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  (void)co_await timer.async_wait(kTuple);
}

// Every 30 s: "ping" while the relay is wanted, else a close without a code. It is the control
// socket's only writer; it keeps the socket alive until its last operation has finished.
template <class Ws>
awaitable<void> keep_control_socket_alive(std::shared_ptr<RelaySocket> socket,
                                          std::shared_ptr<LinkV2Server> server,
                                          std::shared_ptr<ControlShared> shared,
                                          std::shared_ptr<asio::steady_timer> keep_alive) {
  Ws& ws = std::get<Ws>(*socket);
  for (;;) {
    keep_alive->expires_after(kKeepAlive);
    auto [ec] = co_await keep_alive->async_wait(kTuple);
    // A cancel does not reach a wait that has already expired, so `done` is tested besides the
    // error code. It is tested again below, because the reader may end while the registry is being
    // read.
    if (ec || shared->done) co_return;
    const bool wanted = co_await link_relay_wanted(server);
    if (shared->done) co_return;
    if (!wanted) {
      // Set before the close begins: the reader's pending read may finish while the close is still
      // under way, and it uses this flag to tell an intended end from a lost connection.
      shared->unwanted = true;
      const websocket::close_reason no_code;
      auto [close_error] = co_await ws.async_close(no_code, kTuple);
      if (close_error && !shared->done) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      }
      co_return;
    }
    ws.text(true);
    auto [write_error, n] = co_await ws.async_write(asio::buffer(std::string_view("ping")), kTuple);
    if (write_error) {
      // Recorded before the socket is closed. The close makes the pending read fail with an error
      // of its own, and the reader reports this earlier cause instead.
      if (!shared->failure) shared->failure = write_error.message();
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      co_return;
    }
  }
}

// The control socket while it is wanted: "" when it was closed because it is no longer wanted,
// else why it ended.
template <class Ws>
awaitable<std::string> hold_control_socket(std::shared_ptr<RelaySocket> socket, Ticket& ticket,
                                           std::shared_ptr<LinkV2Server> server) {
  auto executor = co_await asio::this_coro::executor;
  Ws& ws = std::get<Ws>(*socket);
  auto shared = std::make_shared<ControlShared>();
  auto keep_alive = std::make_shared<asio::steady_timer>(executor);
  // Beast permits one outstanding read and one outstanding write on a socket. This coroutine does
  // the reading and the spawned one does the writing and closing, so the two never overlap on the
  // same side.
  asio::co_spawn(executor, keep_control_socket_alive<Ws>(socket, server, shared, keep_alive),
                 asio::detached);

  std::string ended;
  beast::flat_buffer buffer;
  for (;;) {
    // async_read appends to the buffer, so without this the next message would arrive joined to
    // the previous one.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) {
      if (shared->unwanted) break;
      if (shared->failure) {
        ended = *shared->failure;
      } else if (ec == websocket::error::closed) {
        // With a code the text is for example "relay closed: 1001"; a close frame without a code
        // gives "relay closed: None".
        const auto& reason = ws.reason();
        ended = reason.code == websocket::close_code::none
                    ? std::string("relay closed: None")
                    : fmt::format("relay closed: {}", static_cast<unsigned>(reason.code));
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        ended = "relay closed";
      } else {
        ended = ec.message();
      }
      break;
    }
    if (!ws.got_text()) continue;
    const std::string conn = link::relay_incoming_conn(beast::buffers_to_string(buffer.data()));
    if (conn.empty()) continue;
    // The ticket is a reference to the caller's, so a renewed one serves later announcements too.
    // When the renewal fails or yields nothing, the old ticket is tried anyway. Further
    // announcements wait unread meanwhile.
    if (ticket.expires_at < now_epoch_millis() + kRefreshMargin) {
      auto fresh = co_await fetch_ticket(link_desktop_id(*server));
      if (fresh && *fresh) ticket = std::move(**fresh);
    }
    // A strand of its own lets the phone's session run beside this loop and go on after the
    // control socket has ended.
    asio::co_spawn(asio::make_strand(runtime::asio_context()),
                   link_relay_task(ticket, conn, server), asio::detached);
  }
  // Set before the cancel, so the writer sees it whether its wait was cancelled or had just
  // expired.
  shared->done = true;
  keep_alive->cancel();
  co_return ended;
}

}  // namespace

// Loops for as long as the event loop runs: check whether the relay is wanted, get a ticket, dial,
// hold the control socket, then decide how long to wait. Must run on the server's relay strand,
// because wait_link_relay_wake uses a flag and a timer that belong to it.
awaitable<void> run_link_relay(std::shared_ptr<LinkV2Server> server) {
  std::chrono::steady_clock::duration back_off = kFirstBackOff;
  // Successive failures wait 2, 4, 8, 16, 32 and then 60 s. A wake does not shorten these waits;
  // it stays stored and makes the next idle wait return at once.
  auto grow = [&] { back_off = std::min<std::chrono::steady_clock::duration>(back_off * 2, kMostBackOff); };
  for (;;) {
    if (!co_await link_relay_wanted(server)) {
      co_await wait_link_relay_wake(server, kIdleWait);
      continue;
    }
    auto requested = co_await fetch_ticket(link_desktop_id(*server));
    if (!requested) {
      NUVRA_LOG_DEBUG(kRelayTarget, "[NuvraLinkV2] relay ticket: {}", requested.error().text());
      co_await sleep_for(back_off);
      grow();
      continue;
    }
    if (!*requested) {
      co_await wait_link_relay_wake(server, kIdleWait);
      continue;
    }
    Ticket ticket = std::move(**requested);
    const auto started = std::chrono::steady_clock::now();
    std::optional<RelaySocket> dialled;
    std::string ended = co_await open_link_relay_socket(ticket, "/v2/desktop", dialled);
    bool unwanted = false;
    if (ended.empty()) {
      NUVRA_LOG_INFO(kRelayTarget, "[NuvraLinkV2] relay connected");
      // Moved into shared ownership because the keep-alive coroutine may still be finishing its
      // last operation after hold_control_socket has returned.
      auto socket = std::make_shared<RelaySocket>(std::move(*dialled));
      if (std::holds_alternative<LinkPlainSocket>(*socket)) {
        ended = co_await hold_control_socket<LinkPlainSocket>(socket, ticket, server);
      } else {
        ended = co_await hold_control_socket<LinkTlsSocket>(socket, ticket, server);
      }
      unwanted = ended.empty();
    }
    if (unwanted) {
      back_off = kFirstBackOff;
      continue;
    }
    NUVRA_LOG_DEBUG(kRelayTarget, "[NuvraLinkV2] relay: {}", ended);
    // The time counts from before the dial. After 60 s or more the next wait is 2 s again; a
    // connection lost after 20 s with the back-off at 16 s waits 16 s, and the one after that 32
    // s.
    if (std::chrono::steady_clock::now() - started >= 60s) back_off = kFirstBackOff;
    co_await sleep_for(back_off);
    grow();
  }
}

}  // namespace nuvra::commands::nuvra_link
