// The artifact render frame servers.
#include "commands/chat/render_frame.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "invoke/handler_frame.h"
#include "utils/ids.h"
#include "utils/runtime_asio.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One answer serves every refusal, so the client is not told which check failed.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The sandbox without allow-same-origin gives the page an opaque origin. Inline scripts and styles
// run, while connections, form posts and resources from other hosts are blocked.
constexpr std::string_view kPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
    "'unsafe-inline'; img-src data: blob:; media-src data: blob:; font-src data:; connect-src "
    "'none'; base-uri 'none'; form-action 'none'";
// Checked after each read of up to 1,024 bytes, so a request can end up to 1,023 bytes above it.
constexpr std::size_t kMaxRequestBytes = 16'384;
constexpr auto kFrameLife = std::chrono::seconds(30);
constexpr auto kRequestLimit = std::chrono::seconds(2);

// Shared by all frames of the process; take_frame_permit raises it and FramePermit lowers it.
std::atomic<int> active_frames{0};

// Raises the count only while it is below the limit. A failed exchange reloads `current`, so the
// limit is tested again: with seven active, two racing callers end as one success at 8 and one
// refusal.
bool take_frame_permit() {
  int current = active_frames.load();
  while (current < kMaxActiveRenderFrames) {
    if (active_frames.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

// One permit of the active frame limit, given back once.
class FramePermit {
 public:
  // Does not count anything itself: take_frame_permit must have succeeded just before, or the
  // release would lower the count without a matching rise.
  FramePermit() = default;
  FramePermit(const FramePermit&) = delete;
  FramePermit& operator=(const FramePermit&) = delete;
  ~FramePermit() { release(); }
  // Runs once from FrameServer::end and again from the destructor; `held_` keeps the second run
  // from lowering the count twice.
  void release() {
    if (held_) active_frames.fetch_sub(1);
    held_ = false;
  }

 private:
  bool held_ = true;
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Serves one document on one port, one connection at a time: accept_next, read_more, judge, then
// either end or refuse, which goes back to accept_next. The handlers run on the strand, so the
// members need no lock. Each pending handler holds a shared pointer, which keeps the server alive
// with no other owner.
class FrameServer : public std::enable_shared_from_this<FrameServer> {
 public:
  FrameServer(asio::strand<asio::io_context::executor_type> strand, tcp::acceptor acceptor,
              std::string path, std::string host, std::string document,
              std::unique_ptr<FramePermit> permit)
      : strand_(strand),
        acceptor_(std::move(acceptor)),
        life_(strand),
        read_timer_(strand),
        socket_(strand),
        path_(std::move(path)),
        host_(std::move(host)),
        document_(std::move(document)),
        permit_(std::move(permit)) {}

  void start() {
    // Needs an owning shared_ptr, so this cannot move into the constructor.
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] {
      self->life_.expires_after(kFrameLife);
      self->life_.async_wait([self](boost::system::error_code ec) {
        // Cancelling the timer also calls this handler, with an error, and that must not count as
        // the life running out.
        if (!ec) self->end();
      });
      self->accept_next();
    });
  }

 private:
  void accept_next() {
    if (ended_) return;
    auto self = shared_from_this();
    // Passing the strand binds the accepted socket to it, so its reads and writes complete there
    // too.
    acceptor_.async_accept(strand_, [self](boost::system::error_code ec, tcp::socket socket) {
      if (ec || self->ended_) return self->end();
      self->socket_ = std::move(socket);
      self->request_.clear();
      self->timed_out_ = false;
      // Started once per connection and not per read, so sending a byte at a time does not extend
      // the limit.
      self->read_timer_.expires_after(kRequestLimit);
      self->read_timer_.async_wait([self](boost::system::error_code wait_ec) {
        if (wait_ec) return;
        self->timed_out_ = true;
        boost::system::error_code ignored;
        // Cancelled and not closed: the pending read fails, and the socket can still carry the 404
        // answer.
        self->socket_.cancel(ignored);
      });
      self->read_more();
    });
  }

  void read_more() {
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(buffer_), [self](boost::system::error_code ec, std::size_t n) {
          if (self->ended_) return;
          // The flag also catches a read that had already succeeded when the timer fired.
          if (ec || self->timed_out_) return self->refuse();
          self->request_.append(self->buffer_.data(), n);
          // The whole request is searched each time, because the blank line may be split between
          // two reads.
          const bool complete =
              self->request_.size() >= 4 && self->request_.find("\r\n\r\n") != std::string::npos;
          // A full request without a blank line goes to judge as well, which refuses it.
          if (complete || self->request_.size() >= kMaxRequestBytes) {
            self->read_timer_.cancel();
            return self->judge();
          }
          self->read_more();
        });
  }

  void judge() {
    if (!render_frame_request_accepted(request_, path_, host_)) return refuse();
    response_ = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "{}\r\nContent-Security-Policy: {}\r\nCache-Control: no-store\r\nReferrer-Policy: "
        "no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
        document_.size(), kPolicy);
    auto self = shared_from_this();
    // The buffers only point at the bytes, so the header text is a member and `self` keeps both
    // parts alive until the write is done.
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(response_),
                                                     asio::buffer(document_)};
    asio::async_write(socket_, parts, [self](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->socket_.close(ignored);
      // Runs whatever the result of the write, so a client that drops out midway has still used up
      // the frame.
      self->end();
    });
  }

  // A refused or slow request: the 404 answer, then the next connection.
  void refuse() {
    // Left running, the timer could fire during a later connection and cancel its socket.
    read_timer_.cancel();
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(kNotFound),
                      [self](boost::system::error_code, std::size_t) {
                        boost::system::error_code ignored;
                        self->socket_.close(ignored);
                        self->accept_next();
                      });
  }

  void end() {
    // Reached from the life timer, a failed accept or a finished write; only the first call acts.
    // Closing then aborts what is pending, and those handlers let go of the server.
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    life_.cancel();
    read_timer_.cancel();
    acceptor_.close(ignored);
    socket_.close(ignored);
    // Given back here so the count falls when the frame ends, not when the last handler lets go.
    permit_->release();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer life_;
  asio::steady_timer read_timer_;
  tcp::socket socket_;
  std::array<char, 1024> buffer_{};
  std::string request_;
  std::string response_;
  bool timed_out_ = false;
  bool ended_ = false;
  const std::string path_;
  const std::string host_;
  const std::string document_;
  std::unique_ptr<FramePermit> permit_;
};

}  // namespace

int active_render_frames() { return active_frames.load(); }

bool render_frame_request_accepted(std::string_view collected, std::string_view expected_path,
                                   std::string_view expected_host) {
  if (!is_valid_utf8(collected)) return false;
  const std::size_t end = collected.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view head = collected.substr(0, end);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? lf : lf - start);
    // Lines may end in a bare LF, although the head as a whole must end with CRLF CRLF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // A byte for byte match, so another method, version or letter case in the path is refused.
  if (lines.front() != fmt::format("GET {} HTTP/1.1", expected_path)) return false;
  bool host_seen = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    // The colon must be at index 4: "Host : x" has it at 5 and is passed over like any other
    // header.
    if (colon != 4 || !ascii_iequal(lines[i].substr(0, 4), "host")) continue;
    // Exactly one Host line, whose value names this frame exactly.
    if (host_seen || trim(lines[i].substr(colon + 1)) != expected_host) return false;
    host_seen = true;
  }
  return host_seen;
}

Result<std::string> open_artifact_render_frame(std::string html) {
  if (html.empty() || html.size() > kMaxRenderDocumentBytes) {
    return fail("Render document exceeds the supported size");
  }
  if (!take_frame_permit()) return fail("Too many active render frames");
  // From here on, each early return gives the permit back through the destructor.
  auto permit = std::make_unique<FramePermit>();
  asio::io_context& io = runtime::asio_context();
  auto strand = asio::make_strand(io.get_executor());
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back once the socket is listening.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (acceptor.open(where.protocol(), ec); ec) return fail("{}", ec.message());
  if (acceptor.bind(where, ec); ec) return fail("{}", ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("{}", ec.message());
  }
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail("{}", ec.message());
  std::string token = new_uuid_v4();
  // The 36 characters of the UUID lose four hyphens, leaving 32 hex digits.
  std::erase(token, '-');
  const std::string host = fmt::format("localhost:{}", bound.port());
  std::string url = fmt::format("http://{}/{}", host, token);
  auto server = std::make_shared<FrameServer>(strand, std::move(acceptor), "/" + token, host,
                                              std::move(html), std::move(permit));
  server->start();
  return url;
}

Status register_render_frame_commands(invoke::CommandTable& table) {
  return invoke::add_sync_command(
      table, "open_artifact_render_frame",
      [](std::string html) { return open_artifact_render_frame(std::move(html)); },
      invoke::json_arg<std::string>("html"));
}

}  // namespace nuvra::commands::chat
