// One HTTP/1.1 request as tavrel reads it, and the incremental reader that builds it from the
// bytes of a connection with the service's own limits and failure texts.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::tavrel {

inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kInitialBufferBytes = 8192;
inline constexpr std::size_t kMaxHeadBytes = 1048576;
inline constexpr std::size_t kBodyLimitBytes = 5242880;
inline constexpr std::size_t kCaptureUploadLimitBytes = 20971520;

struct HttpRequest {
  std::string method;
  // Up to the first "?" of the target, not percent-decoded.
  std::string path;
  std::optional<std::string> query;
  // Names trimmed and in ASCII lower case; the later of two equal names wins.
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// `path` and `query` of a request target: the query is the text after the first "?".
void split_request_target(std::string_view target, HttpRequest& request);

// The largest body a request may announce: larger for a capture upload from a known extension.
std::size_t request_body_limit(std::string_view method, std::string_view path,
                               const std::string* raw_origin);

// Reads one request from successive reads of a connection. The caller reads at most
// next_read_size() bytes, hands them to feed() (an empty read is the end of the stream) or
// reports a read error, until the state is no longer kNeedMore.
class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  RequestReader();

  std::size_t next_read_size() const;
  State feed(std::string_view bytes);
  State read_error(std::string_view system_message);

  State state() const { return state_; }
  // True once the blank line ending the head has been read.
  bool head_read() const { return head_end_ != std::string::npos; }
  // The failure text when kFailed ("invalid http request", "request too large", ...).
  const std::string& error() const { return error_; }
  // The request once kDone.
  HttpRequest& request() { return request_; }

 private:
  State fail(std::string text);
  State parse_head();
  State check_body();

  std::string buffer_;
  std::size_t head_end_ = std::string::npos;
  std::size_t searched_ = 0;
  std::size_t body_length_ = 0;
  State state_ = State::kNeedMore;
  std::string error_;
  HttpRequest request_;
};

}  // namespace nuvra::tavrel
