// Asio TCP for tavrel: the acceptor with its connection cap, and one task per connection that
// reads a request, routes it and writes one answer.
#include "aux_bins/tavrel/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "aux_bins/tavrel/command_bridge.h"
#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/router.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/runtime_asio.h"

namespace nuvra::tavrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

bool is_loopback_peer(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// Resolves and binds; the last error counts when every address fails.
Result<tcp::acceptor> bind_text(asio::io_context& io, std::string_view text,
                                boost::system::error_code& last) {
  std::size_t colon = text.rfind(':');
  std::string host(colon == std::string_view::npos ? text : text.substr(0, colon));
  std::string port(colon == std::string_view::npos ? "" : text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, last);
  if (last) return fail(last.message());
  for (const auto& entry : results) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last = ec;
  }
  if (!last) last = asio::error::host_not_found;
  return fail(last.message());
}

// What the acceptor knows of an open connection, to pick one to close at the cap.
class OpenConnection {
 public:
  virtual ~OpenConnection() = default;
  // Closes the socket on the connection's own executor.
  virtual void evict() = 0;

  // Steady-clock nanoseconds of the last bytes read; written by the connection.
  std::atomic<std::int64_t> last_read_ns{0};
  // False once the request is read (a long-poll or an answer being written is not idle).
  std::atomic<bool> reading{true};
  // Set on the server's strand when it has been chosen once.
  std::atomic<bool> evicted{false};
};

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(asio::io_context& io_context)
      : io(io_context), strand(asio::make_strand(io_context)), acceptor(strand) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const ServiceConfig> config;
  ServerLimits limits;
  std::function<void(Error)> on_accept_failure;
  // Counted up on the strand and down by the ending connection's own thread: a post to the
  // strand per ended connection would cost a thread wake-up each.
  std::atomic<std::size_t> active{0};
  // Connections chosen for closing that have not ended yet.
  std::atomic<std::size_t> evicting{0};
  // Set while accepting waits for a connection to end.
  std::atomic<bool> paused{false};
  // Touched only on the strand.
  std::list<std::weak_ptr<OpenConnection>> open;
  // Set when the server itself closes the acceptor, which is then no accept failure.
  bool closing = false;

  void accept_next();
  bool at_cap() const;
  std::shared_ptr<OpenConnection> idle_longest() const;
  bool evict_idle_longest();
  void release(bool was_evicted);
};

namespace {

class Connection : public OpenConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(std::move(server)) {
    last_read_ns = steady_now_ns();
  }

  ~Connection() { server_->release(evicted); }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  void start() {
    boost::system::error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      context_.peer = endpoint_text(peer);
      context_.peer_is_loopback = is_loopback_peer(peer);
    }
    accepted_at_ = std::chrono::steady_clock::now();
    // A request that is already there is read at once, with no deadline timer set and
    // cancelled around it (each costs the event loop a wake-up).
    std::size_t n = 0;
    socket_.non_blocking(true, ec);
    if (!ec) n = socket_.read_some(asio::buffer(buffer_.data(), reader_.next_read_size()), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return on_read(ec, n);
    arm_head_timer();
    read();
  }

  void evict() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->reading) return;
      self->evicted_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

 private:
  // A handler that had already expired when its timer was stopped or set again still runs; the
  // generation tells it that it no longer counts.
  void arm_timer(std::chrono::steady_clock::duration after) {
    const std::uint64_t generation = ++timer_generation_;
    timer_set_ = true;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  // The head must be there within its own deadline, counted from the accept.
  void arm_head_timer() {
    arm_timer(accepted_at_ + std::min(server_->limits.head_timeout, server_->limits.io_timeout) -
              std::chrono::steady_clock::now());
  }

  void stop_timer() {
    ++timer_generation_;
    if (!std::exchange(timer_set_, false)) return;
    timer_.cancel();
  }

  void read() {
    socket_.async_read_some(asio::buffer(buffer_.data(), reader_.next_read_size()),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    RequestReader::State state;
    if (timed_out_) {
      return drop("request read timed out");
    } else if (evicted_) {
      return drop("idle connection closed at the connection limit");
    } else if (ec == asio::error::eof) {
      state = reader_.feed({});
    } else if (ec) {
      state = reader_.read_error(ec.message());
    } else {
      const bool had_head = reader_.head_read();
      last_read_ns = steady_now_ns();
      state = reader_.feed(std::string_view(buffer_.data(), n));
      if (!had_head && reader_.head_read() && state == RequestReader::State::kNeedMore) {
        // The body gets what is left of the whole request's time.
        arm_timer(accepted_at_ + server_->limits.io_timeout - std::chrono::steady_clock::now());
      }
    }
    if (state == RequestReader::State::kNeedMore) {
      if (!timer_set_) arm_head_timer();
      return read();
    }
    if (state == RequestReader::State::kFailed) return drop(reader_.error());
    stop_timer();
    reading = false;
    route();
  }

  void route() {
    RouteDecision decision = route_tavrel_request(reader_.request(), context_, *server_->config);
    if (auto* answer = std::get_if<std::string>(&decision)) return send_answer(std::move(*answer));
    if (auto* dropped = std::get_if<DropConnection>(&decision)) return drop(dropped->error);
    if (auto* blocking = std::get_if<BlockingAnswer>(&decision)) {
      run_blocking(blocking->label, std::move(blocking->run),
                   [self = shared_from_this(),
                    cors = std::move(blocking->cors)](Result<std::string> result) mutable {
                     self->send_answer(result ? std::move(*result)
                                              : json_error_response(500, "internal_error",
                                                                    result.error().text(), cors));
                   });
      return;
    }
    auto& call = std::get<BridgeCall>(decision);
    dispatch_api_command(
        call.command, call.args,
        [self = shared_from_this(), cors = std::move(call.cors)](
            Result<OrderedJson> result) mutable { self->send_answer(bridge_answer(result, cors)); },
        std::move(call.doubled_key_text));
  }

  // On the connection's executor, or on the blocking thread that made the answer: once the
  // request is read nothing else uses the socket or the timer (no read or write is pending, the
  // timer is stopped and eviction skips a connection that has read its request). An answer the
  // socket takes at once is sent here, without a write operation, its deadline timer or, from
  // a blocking thread, a hand-over to an event-loop thread: each of those costs a thread
  // wake-up per request. What the socket does not take is written on the connection's
  // executor under the write deadline.
  void send_answer(std::string answer) {
    boost::system::error_code ec;
    std::size_t sent = 0;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    while (!ec && sent < answer.size()) {
      sent += socket_.send(asio::buffer(answer.data() + sent, answer.size() - sent),
                           tcp::socket::message_flags{}, ec);
    }
    if (!ec) return finish_written(ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      return close_socket("write response failed: " + ec.message());
    }
    answer.erase(0, sent);
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), answer = std::move(answer)]() mutable {
                 self->write(std::move(answer));
               });
  }

  void write(std::string answer) {
    answer_ = std::move(answer);
    arm_timer(server_->limits.io_timeout);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->stop_timer();
                        if (ec) return self->drop("write response failed: " + ec.message());
                        self->finish_written(ec);
                      });
  }

  // The whole answer is written (the timer is stopped): the peer reads to our end of the stream.
  void finish_written(boost::system::error_code ec) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_socket("shutdown failed: " + ec.message());
    socket_.close(ec);
  }

  void drop(const std::string& reason) {
    stop_timer();
    close_socket(reason);
  }

  void close_socket(const std::string& reason) {
    NUVRA_LOG_WARN(kStartupLogTarget, "[tavrel] {} {}", context_.peer, reason);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<HttpServer::Impl> server_;
  ConnectionContext context_;
  RequestReader reader_;
  std::array<char, kReadChunkBytes> buffer_{};
  std::string answer_;
  std::chrono::steady_clock::time_point accepted_at_;
  bool timed_out_ = false;
  bool timer_set_ = false;
  bool evicted_ = false;
  std::uint64_t timer_generation_ = 0;
};

}  // namespace

// At the cap a new peer is accepted only when an idle one can make room for it.
bool HttpServer::Impl::at_cap() const {
  return active.load() >= limits.max_connections + evicting.load() && !idle_longest();
}

void HttpServer::Impl::accept_next() {
  if (at_cap()) {
    // Paused first and checked again, so that a connection ending in between is not missed:
    // release() resumes a pause it sees, and only one of us goes on.
    paused.store(true);
    if (at_cap() || !paused.exchange(false)) return;
  }
  acceptor.async_accept(
      asio::make_strand(io),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
          if (!self->closing && self->on_accept_failure) {
            auto report = std::move(self->on_accept_failure);
            self->on_accept_failure = nullptr;
            report(Error(ec.message()));
          }
          return;
        }
        ++self->active;
        if (self->active > self->limits.max_connections + self->evicting) {
          self->evict_idle_longest();
        }
        // Ended connections are expired entries now.
        self->open.remove_if([](const std::weak_ptr<OpenConnection>& c) { return c.expired(); });
        auto connection = std::make_shared<Connection>(std::move(socket), self);
        self->open.push_back(connection);
        // On its own executor: a request already there is answered from start(), which must
        // not hold up accepting.
        asio::post(connection->executor(), [connection] { connection->start(); });
        self->accept_next();
      });
}

// Among connections still waiting for their request, the one silent longest.
std::shared_ptr<OpenConnection> HttpServer::Impl::idle_longest() const {
  std::shared_ptr<OpenConnection> chosen;
  for (const std::weak_ptr<OpenConnection>& entry : open) {
    std::shared_ptr<OpenConnection> connection = entry.lock();
    if (!connection || connection->evicted || !connection->reading) continue;
    if (!chosen || connection->last_read_ns < chosen->last_read_ns) chosen = std::move(connection);
  }
  return chosen;
}

bool HttpServer::Impl::evict_idle_longest() {
  std::shared_ptr<OpenConnection> chosen = idle_longest();
  if (!chosen) return false;
  chosen->evicted = true;
  ++evicting;
  chosen->evict();
  return true;
}

void HttpServer::Impl::release(bool was_evicted) {
  // An evicted one no longer counts as pending.
  if (was_evicted) --evicting;
  --active;
  if (paused.exchange(false)) {
    asio::post(strand, [self = shared_from_this()] { self->accept_next(); });
  }
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::string_view bind, bool fall_back) {
  asio::io_context& io = runtime::asio_context();
  auto impl = std::make_shared<Impl>(io);
  boost::system::error_code last;
  Result<tcp::acceptor> acceptor = bind_text(io, bind, last);
  if (!acceptor && fall_back && last == asio::error::address_in_use) {
    acceptor = bind_text(io, kFallbackBind, last);
  }
  if (!acceptor) return fail(acceptor.error());
  boost::system::error_code ec;
  impl->acceptor.assign(acceptor->local_endpoint(ec).protocol(), acceptor->release(ec), ec);
  if (ec) return fail(ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->closing = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

Result<BoundAddress> HttpServer::local_address() const {
  boost::system::error_code ec;
  tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return BoundAddress{.ip = endpoint.address().to_string(),
                      .port = endpoint.port(),
                      .v6 = endpoint.address().is_v6()};
}

void HttpServer::start(std::shared_ptr<const ServiceConfig> config, ServerLimits limits,
                       std::function<void(Error)> on_accept_failure) {
  impl_->config = std::move(config);
  impl_->limits = limits;
  impl_->on_accept_failure = std::move(on_accept_failure);
  asio::post(impl_->strand, [impl = impl_] { impl->accept_next(); });
}

}  // namespace nuvra::tavrel
