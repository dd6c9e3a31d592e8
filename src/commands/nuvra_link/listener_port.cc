// The v1 listener on Boost.Beast: one request a connection, bodies past the limit refused
// before any route runs, every route body on the blocking pool.
#include "commands/nuvra_link/listener_port.h"

#include <fcntl.h>

#include <chrono>
#include <future>
#include <mutex>

#include <fmt/core.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "commands/nuvra_link/listener_routes.h"
#include "domain/nuvra_link/link_files.h"
#include "utils/blocking.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/runtime_asio.h"

namespace nuvra::commands::nuvra_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace link = domain::nuvra_link;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
 public:
  LinkConnection(tcp::socket socket, std::weak_ptr<link::NuvraLinkState> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void start() {
    parser_.emplace();
    parser_->body_limit(link_body_limit());
    stream_.expires_after(kRequestTimeout);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  static std::uint64_t link_body_limit() { return kLinkV1BodyLimit; }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) return send(link_v1_too_large());
    if (ec) return close();
    auto state = state_.lock();
    if (!state) return close();
    http::request<http::string_body> request = parser_->release();
    std::string method(request.method_string());
    std::string path(request.target());
    std::string label(link_v1_route_label(path));
    auto self = shared_from_this();
    auto executor = stream_.get_executor();
    run_blocking(
        label,
        [state, method = std::move(method), path = std::move(path),
         body = std::move(request.body())] {
          return route_link_v1_request(*state, method, path, body);
        },
        [self, executor](Result<link::MobileLinkResponse> done) {
          link::MobileLinkResponse response =
              done ? std::move(*done) : link::link_failure_answer(done.error().text());
          asio::dispatch(executor, [self, response = std::move(response)]() mutable {
            self->send(std::move(response));
          });
        });
  }

  void send(link::MobileLinkResponse answer) {
    response_.result(answer.status);
    response_.version(11);
    response_.set(http::field::content_type, "application/json");
    response_.set(http::field::connection, "close");
    response_.body() = json::write(answer.body);
    response_.prepare_payload();
    response_.keep_alive(false);
    stream_.expires_after(kRequestTimeout);
    auto self = shared_from_this();
    http::async_write(stream_, response_,
                      [self](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::weak_ptr<link::NuvraLinkState> state_;
};

class LinkServer : public std::enable_shared_from_this<LinkServer> {
 public:
  LinkServer(tcp::acceptor acceptor, std::weak_ptr<link::NuvraLinkState> state)
      : acceptor_(std::move(acceptor)), state_(std::move(state)) {}

  void start() {
    auto self = shared_from_this();
    asio::dispatch(acceptor_.get_executor(), [self] { self->accept(); });
  }

  // Closes the socket and waits until it is closed, so that its port can be bound again.
  void stop() {
    auto self = shared_from_this();
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::dispatch(acceptor_.get_executor(), [self, closed] {
      self->stopped_ = true;
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
  }

 private:
  void accept() {
    if (stopped_) return;
    auto self = shared_from_this();
    acceptor_.async_accept(asio::make_strand(runtime::asio_context()), [self](beast::error_code ec,
                                                                              tcp::socket socket) {
      if (self->stopped_ || ec == asio::error::operation_aborted) return;
      if (!ec) {
        std::make_shared<LinkConnection>(std::move(socket), self->state_)->start();
      }
      self->accept();
    });
  }

  tcp::acceptor acceptor_;
  std::weak_ptr<link::NuvraLinkState> state_;
  bool stopped_ = false;
};

Result<tcp::acceptor> bind_listener(std::uint16_t port) {
  tcp::acceptor acceptor(asio::make_strand(runtime::asio_context()));
  beast::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::any(), port);
  auto failed = [&] { return fail("Failed to start Nuvra Link listener: {}", ec.message()); };
  if (acceptor.open(where.protocol(), ec); ec) return failed();
  // Programs the desktop starts must not inherit the port, or they hold it after a crash.
  if (::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = beast::error_code(errno, beast::system_category());
    return failed();
  }
  // A restarted desktop gets its saved port back while old connections linger.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed();
  if (acceptor.bind(where, ec); ec) return failed();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed();
  return acceptor;
}

}  // namespace

Result<LinkListenerAddress> start_link_v1_listener(
    const std::shared_ptr<link::NuvraLinkState>& state) {
  static std::mutex starting;
  std::lock_guard<std::mutex> one_start(starting);
  {
    std::optional<link::RunningListener> earlier;
    {
      NUVRA_TRY_LET(auto locked, link::lock_link_state(*state));
      earlier = std::move(locked->running_listener);
      locked->running_listener.reset();
    }
    if (earlier && earlier->stop) earlier->stop();
  }
  const std::uint16_t saved = link::read_saved_listener_port().value_or(0);
  NUVRA_TRY_LET(tcp::acceptor acceptor, bind_listener(saved));
  beast::error_code ec;
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail("Failed to read Nuvra Link listener address: {}", ec.message());
  const std::optional<std::uint32_t> lan = link::detect_lan_ipv4();
  if (!lan) {
    return fail(
        "Nuvra Link could not find a local network address reachable by the phone. Make sure "
        "the desktop and phone are on the same network, and disable VPN or proxy settings that "
        "block local traffic.");
  }
  link::save_listener_port(bound.port());
  auto server = std::make_shared<LinkServer>(std::move(acceptor), state);
  LinkListenerAddress address{bound.port(),
                              fmt::format("http://{}:{}", link::ipv4_text(*lan), bound.port())};
  {
    NUVRA_TRY_LET(auto locked, link::lock_link_state(*state));
    locked->running_listener =
        link::RunningListener{address.lan_url, address.port, server, [server] { server->stop(); }};
  }
  server->start();
  return address;
}

Result<LinkListenerAddress> ensure_link_v1_listener(
    const std::shared_ptr<link::NuvraLinkState>& state) {
  {
    NUVRA_TRY_LET(auto locked, link::lock_link_state(*state));
    if (locked->running_listener) {
      return LinkListenerAddress{locked->running_listener->port, locked->running_listener->lan_url};
    }
  }
  return start_link_v1_listener(state);
}

}  // namespace nuvra::commands::nuvra_link
