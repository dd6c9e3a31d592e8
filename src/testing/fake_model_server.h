// A scripted OpenAI-compatible model server on 127.0.0.1 (a free port) for tests: each request
// is recorded and answered by the next queued reply (JSON, paced SSE pieces, an error status,
// a reset mid-body, a stall held until the client goes away).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::testing {

struct FakeModelReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // Written one after another, `pace` apart (the first right after the headers).
  std::vector<std::string> pieces;
  std::chrono::milliseconds pace{0};
  // After the pieces: end with a TCP reset instead of a clean close.
  bool reset = false;
  // After the pieces: send nothing more and wait until the client closes the connection.
  bool hold = false;
  // Stop short after this many pieces unless `release()` is called (0: never wait).
  std::size_t wait_for_release_after = 0;
};

// One JSON answer of `status` in a single piece.
inline FakeModelReply json_model_reply(int status, std::string body) {
  FakeModelReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.pieces = {std::move(body)};
  return reply;
}

struct RecordedModelRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

class FakeModelServer {
 public:
  FakeModelServer();
  // Listening on another local address (a test network's own address, for example).
  explicit FakeModelServer(const std::string& bind_address);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;

  // Replies are used in order; once they run out the last one repeats.
  void push(FakeModelReply reply);
  // From now on each request is answered by `responder` (called on the connection's thread with
  // the recorded request) instead of the queue.
  void respond_with(std::function<FakeModelReply(const RecordedModelRequest&)> responder);
  void release();
  std::vector<RecordedModelRequest> requests() const;
  // Waits until `count` requests arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // When the client of a held reply closed its connection, after waiting up to `timeout`.
  std::optional<std::chrono::steady_clock::time_point> wait_for_disconnect(
      std::chrono::milliseconds timeout) const;
  // How many pieces of the current reply were written so far, and when each write began (a
  // piece may reach the client before its write is counted here).
  std::size_t pieces_written() const;
  std::vector<std::chrono::steady_clock::time_point> piece_times() const;

  // SSE helpers: "data: {json}\n\n" and the chat end marker.
  static std::string sse(std::string_view json);
  static std::string sse_done();
  // A chat-completions chunk with a content delta, or a finish reason.
  static std::string chat_delta(std::string_view text);
  static std::string chat_finish(std::string_view reason);
  // Whole JSON replies: a chat completion with `content`, and the product cloud's 409 that
  // asks the client to wait for a credit settlement.
  static FakeModelReply chat_json(std::string_view content, std::string_view finish = "stop");
  // The same with any text as the content (escaped as a JSON string) and finish "stop".
  static FakeModelReply chat_text(std::string_view content);
  static FakeModelReply settlement_pending();
  // The provider's HTTP 500 with an OpenAI-style error body that carries `message`.
  static FakeModelReply server_error(std::string_view message = "overloaded");
  // The runtime configuration of two chat-completions providers served by `first` and
  // `second` ("first" sorts before "second"), models "f-1" and "s-1"; `second_api_key` when
  // not empty.
  static std::string two_provider_config(const FakeModelServer& first, const FakeModelServer& second,
                                         std::string_view second_api_key = "");

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nuvra::testing
