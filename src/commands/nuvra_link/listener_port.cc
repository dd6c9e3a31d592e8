// The v1 listener on Asio coroutines: one accept task, one task per connection serving exactly
// one request, every route body awaited from the blocking pool.
#include "commands/nuvra_link/listener_port.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "commands/nuvra_link/link_blocking.h"
#include "commands/nuvra_link/listener_routes.h"
#include "domain/nuvra_link/link_files.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/runtime_asio.h"

namespace nuvra::commands::nuvra_link {

namespace asio = boost::asio;
namespace link = domain::nuvra_link;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Serves link v1 over plain HTTP: it binds a port, accepts phones in a loop and answers one
// request per connection before closing it. ensure_link_v1_listener binds the socket, hands it to
// a LinkV1Server and records that server in the link state as stop and running closures, so the
// next call can reuse or replace it. An accepted socket then goes through reading, a route body
// run off the event loop, and writing, on a strand of its own. The server holds the link state
// weakly because the state owns the server through those closures.
constexpr std::string_view kTarget = "nuvra::commands::nuvra_link";
constexpr std::string_view kPortTarget = "nuvra::commands::nuvra_link::listener_port";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct LinkV1Request {
  std::string method;
  std::string path;
  std::string body;
};

// The request off the stream, or the text the connection task logs (no answer is written).
awaitable<Result<LinkV1Request>> read_link_v1_request(tcp::socket& socket) {
  // Everything read so far stays in one buffer that is searched again after each read, so an end
  // marker split between two reads is still found. Body bytes that arrived with the head count
  // towards the limit too: 32 full chunks of 1024 make exactly 32768 and pass, one byte more is
  // refused.
  std::string buffer;
  std::array<char, kLinkV1ReadChunk> chunk{};
  std::optional<std::size_t> head_end;
  while (!head_end) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return fail("Connection closed.");
    if (ec) co_return fail("Failed to read request: {}", ec.message());
    buffer.append(chunk.data(), n);
    if (buffer.size() > kLinkV1RequestLimit) co_return fail(std::string(kLinkV1TooLarge));
    if (buffer.size() >= 4) head_end = find_link_v1_head_end(buffer);
  }
  auto parsed = parse_link_v1_head(std::string_view(buffer).substr(0, *head_end));
  if (!parsed) co_return fail(parsed.error().text());
  LinkV1Head head = std::move(*parsed);
  std::string body = buffer.substr(*head_end + 4);
  const std::size_t length = static_cast<std::size_t>(head.content_length);
  while (body.size() < length) {
    // Asks for no more than is still owed: with a length of 1500 and 300 bytes already here, the
    // first read asks for 1024 and, if that came in full, the next for 176.
    const std::size_t missing = std::min(length - body.size(), chunk.size());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), missing), kTuple);
    // A client that closes its side early gets the shorter body served.
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) co_return fail("Failed to read request body: {}", ec.message());
    body.append(chunk.data(), n);
  }
  // Only bytes that came in with the head can overshoot the length; with a length of 10 and 14
  // bytes read, the last 4 are dropped.
  if (body.size() > length) body.resize(length);
  co_return LinkV1Request{std::move(head.method), std::move(head.path), std::move(body)};
}

// Success once the answer is written; an error text when no answer could be given.
awaitable<Status> answer_link_v1_connection(tcp::socket& socket,
                                            std::shared_ptr<link::NuvraLinkState> state) {
  auto read = co_await read_link_v1_request(socket);
  if (!read) co_return fail(read.error().text());
  LinkV1Request request = std::move(*read);
  // The job owns a copy of the request and a share of the state, because it runs on another
  // thread; `request` itself stays whole for the label taken below.
  auto body = [state, request]() {
    return route_link_v1_request(*state, request.method, request.path, request.body);
  };
  auto routed = co_await run_link_blocking(link_v1_route_label(request.path), std::move(body));
  if (!routed) co_return fail(routed.error().text());
  // The write buffer only points at `text`, so the string has to live until the write completes;
  // as a local of this coroutine it does.
  const std::string text = link_v1_response_text(*routed);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  if (ec) co_return fail("Failed to write response: {}", ec.message());
  co_return ok();
}

awaitable<void> serve_link_v1_connection(tcp::socket socket,
                                         std::shared_ptr<link::NuvraLinkState> state) {
  Status served = co_await answer_link_v1_connection(socket, std::move(state));
  if (!served) {
    NUVRA_LOG_WARN(kTarget, "[NuvraLink] pairing request failed: {}", served.error().text());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Runs one accept loop on the acceptor's strand. `stopped_` is a plain bool because the loop and
// the closure in stop() touch it on that strand only; `running_` is atomic because running() is
// asked from outside the strand.
class LinkV1Server : public std::enable_shared_from_this<LinkV1Server> {
 public:
  LinkV1Server(tcp::acceptor acceptor, std::weak_ptr<link::NuvraLinkState> state)
      : acceptor_(std::move(acceptor)), state_(std::move(state)) {}

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(acceptor_.get_executor(), self->run_link_v1_accept_loop(), asio::detached);
  }

  bool running() const { return running_.load(); }

  // Closes the socket and waits until it is closed, so that its port can be bound again.
  void stop() {
    auto self = shared_from_this();
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    // The close is dispatched to the strand so that it cannot run beside the accept loop. Setting
    // `stopped_` before closing lets the loop, woken by the aborted accept, leave quietly instead
    // of logging a stopped listener.
    asio::dispatch(acceptor_.get_executor(), [self, closed] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
  }

 private:
  awaitable<void> run_link_v1_accept_loop() {
    auto self = shared_from_this();
    while (!stopped_) {
      // The accepted socket gets a new strand, so the steps of one connection never overlap while
      // different connections do not wait for each other.
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::make_strand(runtime::asio_context()), kTuple);
      if (stopped_) break;
      if (ec == asio::error::interrupted) continue;
      if (ec) {
        NUVRA_LOG_WARN(kTarget, "[NuvraLink] listener stopped: {}", ec.message());
        break;
      }
      auto state = state_.lock();
      if (!state) break;
      // Connections are served side by side; the loop goes on accepting at once.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_link_v1_connection(std::move(socket), std::move(state)),
                     asio::detached);
    }
    // Whatever ended the loop, ensure_link_v1_listener now sees a dead listener and starts another
    // on its next call.
    running_.store(false);
  }

  tcp::acceptor acceptor_;
  std::weak_ptr<link::NuvraLinkState> state_;
  bool stopped_ = false;
  std::atomic<bool> running_{true};
};

// Port 0 lets the system pick a free port. An early return destroys the acceptor, which closes the
// half-prepared socket.
Result<tcp::acceptor> bind_listener(std::uint16_t port) {
  tcp::acceptor acceptor(asio::make_strand(runtime::asio_context()));
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::any(), port);
  auto failed = [&] { return fail("{}", ec.message()); };
  if (acceptor.open(where.protocol(), ec); ec) return failed();
  // Programs the desktop starts must not inherit the port, or they hold it after a crash.
  if (::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return failed();
  }
  // A restarted desktop gets its saved port back while old connections linger.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed();
  if (acceptor.bind(where, ec); ec) return failed();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed();
  return acceptor;
}

}  // namespace

Result<LinkListenerAddress> ensure_link_v1_listener(
    const std::shared_ptr<link::NuvraLinkState>& state) {
  // One start at a time: a second caller finds the first one's listener instead of binding
  // another port and rewriting the saved one.
  static std::mutex starting;
  // `starting` is held for the whole call and the state's lock only for short stretches inside it,
  // so the link state stays usable while a port is being bound. Keep that order of locks.
  std::lock_guard<std::mutex> one_start(starting);
  {
    NUVRA_TRY_LET(auto locked, link::lock_link_state(*state));
    auto& recorded = locked->running_listener;
    // A record without a `running` function counts as running.
    if (recorded && (!recorded->running || recorded->running())) {
      return LinkListenerAddress{recorded->port, recorded->lan_url};
    }
    recorded.reset();
  }
  // Looked up before binding, so that failing here leaves no open port.
  const std::optional<std::uint32_t> lan = link::detect_lan_ipv4();
  if (!lan) {
    return fail(
        "Nuvra Link could not find a local network address reachable by the phone. Make sure "
        "the desktop and phone are on the same network, and disable VPN or proxy settings that "
        "block local traffic.");
  }
  std::optional<tcp::acceptor> acceptor;
  if (const auto saved = link::read_saved_listener_port()) {
    if (auto bound = bind_listener(*saved)) acceptor.emplace(std::move(*bound));
  }
  // With no saved port, or one that cannot be bound, the system chooses; its choice is only known
  // by reading the local endpoint back below.
  if (!acceptor) {
    auto any = bind_listener(0);
    if (!any) return fail("Failed to start Nuvra Link listener: {}", any.error().text());
    acceptor.emplace(std::move(*any));
  }
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) return fail("Failed to read Nuvra Link listener address: {}", ec.message());
  link::save_listener_port(bound.port());
  LinkListenerAddress address{bound.port(),
                              fmt::format("http://{}:{}", link::ipv4_text(*lan), bound.port())};
  auto server = std::make_shared<LinkV1Server>(std::move(*acceptor), state);
  server->start();
  {
    // Only this function records a listener, under `starting`, and the stale one was cleared
    // above, so there is nothing to replace.
    auto locked = link::lock_link_state(*state);
    if (!locked) {
      // A listener that could not be recorded would hold the port with nobody able to stop it.
      server->stop();
      return fail(std::string(link::kLockPoisoned));
    }
    (*locked)->running_listener =
        link::RunningListener{address.lan_url, address.port, server, [server] { server->stop(); },
                              [server] { return server->running(); }};
  }
  return address;
}

void spawn_link_v1_listener_start(invoke::AppHandle& app) {
  // A weak handle, so a pending start does not keep the application alive. An app that no
  // shared_ptr owns makes shared_from_this throw, and then nothing is started.
  std::weak_ptr<invoke::AppHandle> weak;
  try {
    weak = app.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return;
  }
  run_blocking(
      "nuvra_link_paired_devices",
      []() -> Result<std::size_t> {
        NUVRA_TRY_LET(auto devices, link::load_mobile_device_registry());
        return devices.size();
      },
      [weak](Result<std::size_t> paired) {
        // A failed count, or no phone paired: no listener, and nothing to say.
        if (!paired || *paired == 0) return;
        // Starting is a second job, queued only once a paired phone is known, so without phones
        // this path neither opens a port nor creates an identity.
        run_blocking(
            "nuvra_link_listener_start",
            [weak]() -> Status {
              if (!link::load_or_create_desktop_identity()) return ok();
              auto app = weak.lock();
              auto state = app ? app->state<link::NuvraLinkState>() : nullptr;
              if (!state) return ok();
              if (auto started = ensure_link_v1_listener(state); !started) {
                NUVRA_LOG_WARN(kPortTarget, "[NuvraLink] listener did not start: {}",
                               started.error().text());
              }
              return ok();
            },
            [](Status) {});
      });
}

}  // namespace nuvra::commands::nuvra_link
