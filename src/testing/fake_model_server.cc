// The fake model server: Beast reads each request, the reply is written raw so a test can
// pace, cut or reset the body exactly.
#include "testing/fake_model_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/kept_threads.h"

namespace nuvra::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Accepts connections on one thread and serves each on its own: read a request, record it, choose
// a reply, write it piece by piece, then end or hold the connection. Tests queue replies or
// install a responder, and can wait on the condition variable that announces new requests,
// disconnects, release and shutdown. One mutex guards the queue, the records and the list of open
// sockets. The destructor sets stopping, unblocks the threads and joins the accept thread before
// the connection threads. Static helpers build event-stream and JSON bodies.
std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 402:
      return "Payment Required";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Other codes still get a well-formed status line: 418 goes out as "HTTP/1.1 418 Status".
      return "Status";
  }
}

}  // namespace

struct FakeModelServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<FakeModelReply> replies;
  // Repeated once the queue is empty. The constructor presets it, so a server with nothing pushed
  // still answers.
  FakeModelReply last;
  std::vector<RecordedModelRequest> requests;
  // Each ended connection's thread is joined at the next accept: a benchmark makes tens of
  // thousands, and an unjoined one keeps its stack mapped until the server ends.
  KeptThreads connections;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::optional<std::chrono::steady_clock::time_point> disconnected;
  std::size_t written = 0;
  std::vector<std::chrono::steady_clock::time_point> written_at;
  // Stays set once release() has run, so later replies with a release point do not stop there.
  bool released = false;
  bool stopping = false;
  std::function<FakeModelReply(const RecordedModelRequest&)> responder;

  FakeModelReply next_reply(const RecordedModelRequest& request) {
    std::function<FakeModelReply(const RecordedModelRequest&)> answer;
    {
      // The responder is copied under the lock but called outside it, because the mutex is not
      // recursive: a responder that calls push() or requests() would otherwise deadlock. While one
      // is set, the queue is not touched.
      std::lock_guard lock(mutex);
      answer = responder;
    }
    if (answer) return answer(request);
    std::lock_guard lock(mutex);
    // With A and B pushed, four requests get A, B, B, B: the last reply taken stays in force until
    // another is pushed.
    if (!replies.empty()) {
      last = replies.front();
      replies.pop_front();
    }
    written = 0;
    written_at.clear();
    disconnected.reset();
    return last;
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    // Media requests carry whole pictures inline: well past the parser's 1 MiB default.
    http::request_parser<http::string_body> parser;
    // 64u << 20 is 67,108,864 bytes, or 64 MiB. A larger body makes the read fail, and the request
    // is then neither recorded nor answered.
    parser.body_limit(64u << 20);
    http::read(*socket, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> request = parser.release();
    RecordedModelRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      // Names are stored in lower case because header() lowers the name it looks for and compares
      // exactly.
      recorded.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    {
      std::lock_guard lock(mutex);
      // Recorded and announced before a reply is chosen, so wait_for_requests() can return while
      // the responder is still running or the body is still being paced.
      requests.push_back(recorded);
    }
    changed.notify_all();
    const FakeModelReply reply = next_reply(recorded);
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    // An empty type leaves the header out.
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    // No Content-Length is added here, so unless the reply's own headers give one, the client
    // finds the end of the body by the connection closing.
    head += "Connection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    asio::write(*socket, asio::buffer(head), ec);
    for (std::size_t i = 0; i < reply.pieces.size() && !ec; ++i) {
      // The value counts the pieces sent before the pause: with 2, pieces 0 and 1 go out and piece
      // 2 waits for release() or shutdown. Zero means no pause, and so does a value not below the
      // number of pieces.
      if (reply.wait_for_release_after != 0 && i == reply.wait_for_release_after) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released || stopping; });
      }
      if (i > 0 && reply.pace.count() > 0) std::this_thread::sleep_for(reply.pace);
      // Taken before the write: a fast client can act on the piece before the write returns.
      const auto at = std::chrono::steady_clock::now();
      asio::write(*socket, asio::buffer(reply.pieces[i]), ec);
      if (!ec) {
        std::lock_guard lock(mutex);
        ++written;
        written_at.push_back(at);
      }
    }
    // A held connection is read until an error, which is how the client's close shows up, and the
    // time of that is kept for wait_for_disconnect(). If a write has already failed, the loop is
    // skipped and the time is taken at once.
    if (reply.hold) {
      char byte;
      while (!ec) socket->read_some(asio::buffer(&byte, 1), ec);
      {
        std::lock_guard lock(mutex);
        disconnected = std::chrono::steady_clock::now();
      }
      changed.notify_all();
      return;
    }
    finish(socket, reply.reset);
  }

  // Closed under the lock and dropped from the open list, so the destructor's shutdown of the
  // sockets still open never meets a close on the serving thread. `reset` ends the
  // connection with a reset instead of an orderly end.
  void finish(const std::shared_ptr<tcp::socket>& socket, bool reset) {
    std::lock_guard lock(mutex);
    std::erase(sockets, socket);
    boost::system::error_code ec;
    if (reset) {
      // Linger with a zero timeout makes close() drop unsent data and send a reset, so the client
      // sees an error and not a normal end of body.
      socket->set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      socket->shutdown(tcp::socket::shutdown_send, ec);
    }
    socket->close(ec);
  }

  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // Held from the stopping check through the push and the thread start. A connection is
      // therefore either listed before the destructor walks the sockets or dropped here.
      std::lock_guard lock(mutex);
      if (ec || stopping) return;
      sockets.push_back(socket);
      connections.start([this, socket] { serve(socket); });
    }
  }
};

std::string RecordedModelRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return {};
}

FakeModelServer::FakeModelServer() : FakeModelServer("127.0.0.1") {}

FakeModelServer::FakeModelServer(const std::string& bind_address)
    : state_(std::make_shared<State>()) {
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address(bind_address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  // Listening starts before the accept thread, so a client may connect as soon as the constructor
  // returns; the system queues it until the accept.
  state_->acceptor.listen();
  state_->last.pieces = {chat_delta("ok"), chat_finish("stop"), sse_done()};
  state_->accept_thread = std::thread([s = state_.get()] { s->accept_loop(); });
}

FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    boost::system::error_code ec;
    // A connect wakes the blocking accept.
    tcp::socket poke(state_->io);
    poke.connect(state_->acceptor.local_endpoint(), ec);
    // Shutting down both directions makes blocked reads and writes on the serving threads return,
    // so that they can be joined.
    for (auto& s : state_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  state_->changed.notify_all();
  // Joined first, because this thread is the one that starts connection threads; after it ends no
  // new one can appear.
  state_->accept_thread.join();
  state_->connections.close_and_join();
}

std::uint16_t FakeModelServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

void FakeModelServer::respond_with(
    std::function<FakeModelReply(const RecordedModelRequest&)> responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

void FakeModelServer::push(FakeModelReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

void FakeModelServer::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

std::vector<RecordedModelRequest> FakeModelServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeModelServer::wait_for_requests(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts requests since the server started, not since the last wait: after two have been seen,
  // pass 3 to wait for the next.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::optional<std::chrono::steady_clock::time_point> FakeModelServer::wait_for_disconnect(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The result of the wait is not needed: on a timeout the optional is still empty and is returned
  // that way.
  state_->changed.wait_for(lock, timeout, [&] { return state_->disconnected.has_value(); });
  return state_->disconnected;
}

std::size_t FakeModelServer::pieces_written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

std::vector<std::chrono::steady_clock::time_point> FakeModelServer::piece_times() const {
  std::lock_guard lock(state_->mutex);
  return state_->written_at;
}

std::string FakeModelServer::sse(std::string_view json) {
  // The blank line ends the event; without it a client would keep waiting for more data lines.
  return "data: " + std::string(json) + "\n\n";
}

std::string FakeModelServer::sse_done() { return "data: [DONE]\n\n"; }

std::string FakeModelServer::chat_delta(std::string_view text) {
  // Test texts hold no characters that need escaping.
  return sse(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})");
}

std::string FakeModelServer::chat_finish(std::string_view reason) {
  return sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + std::string(reason) +
             R"("}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
}

std::string FakeModelServer::two_provider_config(const FakeModelServer& first,
                                                 const FakeModelServer& second,
                                                 std::string_view second_api_key) {
  const std::string key =
      second_api_key.empty() ? "" : R"(,"apiKey":")" + std::string(second_api_key) + "\"";
  return R"({"models":{"providers":{"first":{"baseUrl":")" + first.base_url() +
         R"(","models":[{"id":"f-1"}]},"second":{"baseUrl":")" + second.base_url() + "\"" + key +
         R"(,"models":[{"id":"s-1"}]}}}})";
}

FakeModelReply FakeModelServer::chat_json(std::string_view content, std::string_view finish) {
  FakeModelReply reply;
  reply.content_type = "application/json";
  // The content is spliced in as it stands, so quotes or backslashes must already be escaped by
  // the caller; chat_text() takes plain text.
  reply.pieces = {R"({"choices":[{"message":{"content":")" + std::string(content) +
                  R"("},"finish_reason":")" + std::string(finish) + R"("}]})"};
  return reply;
}

FakeModelReply FakeModelServer::chat_text(std::string_view content) {
  FakeModelReply reply;
  reply.content_type = "application/json";
  // Serializing through Boost.JSON escapes quotes, backslashes and line breaks, so the content may
  // be any valid UTF-8 text.
  reply.pieces = {boost::json::serialize(boost::json::object{
      {"choices", boost::json::array{boost::json::object{
                      {"message", boost::json::object{{"content", content}}},
                      {"finish_reason", "stop"}}}}})};
  return reply;
}

FakeModelReply FakeModelServer::server_error(std::string_view message) {
  FakeModelReply reply;
  reply.status = 500;
  reply.content_type = "application/json";
  reply.pieces = {boost::json::serialize(boost::json::object{
      {"error", boost::json::object{{"message", message}, {"type", "server_error"}}}})};
  return reply;
}

FakeModelReply FakeModelServer::settlement_pending() {
  FakeModelReply reply;
  reply.status = 409;
  reply.content_type = "application/json";
  reply.pieces = {R"({"error":{"code":"credit_settlement_pending"}})"};
  return reply;
}

}  // namespace nuvra::testing
