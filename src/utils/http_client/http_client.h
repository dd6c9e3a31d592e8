// The one libcurl client of the program: a request with its bounds, sent and then read piece
// by piece (`HttpExchange`) or whole (`fetch`). Redirects are never followed here; callers that
// follow them check each hop first. TLS peers are checked against one CA store per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct curl_slist;

namespace nuvra::utils::http_client {

// Lower-case names, values trimmed, in arrival order; the last response's block only.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpConnectionPool;

struct HttpRequest {
  // "GET" sends no body; any other method sends `body` when there is one.
  std::string method = "GET";
  std::string url;
  // Sent as given, "Name: value".
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The whole exchange, connection included; none waits as long as the peer takes.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // How long the body may stall (below one byte a second) before the exchange fails.
  std::optional<std::chrono::seconds> stall_timeout;
  std::string user_agent;
  // Sends "Accept-Encoding: gzip" and hands back the body decoded.
  bool accept_gzip = false;
  // The proxy for plain-HTTP and for HTTPS requests ("scheme://host:port"), and the hosts that
  // bypass it (libcurl's list form). None: libcurl's own environment rules. Loopback URLs
  // never go through a proxy.
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  // Pinned name resolution, libcurl's "host:port:address[,address]" form: the host reaches
  // only these addresses (callers that checked where a host may go pin what they checked).
  std::vector<std::string> resolve;
  // libcurl's "host:port:connect-host:connect-port" form: the request for host:port is made to
  // the other place, with the URL's name kept for TLS and the Host header (tests reach a
  // loopback server this way).
  std::vector<std::string> connect_to;
  // Off only where an installation setting asks for it.
  bool verify_peer = true;
  // Looked at every few milliseconds while the exchange waits; true ends it and drops the
  // connection.
  std::function<bool()> cancelled;
  // Connections (and their TLS sessions and name lookups) kept for the next exchange of the
  // same pool; none: the connection ends with the exchange.
  std::shared_ptr<HttpConnectionPool> pool;
};

// A client shared by one service's requests: idle connections stay open for `idle_limit` and
// are probed with TCP keep-alive every `keep_alive`. Exchanges on many threads may use one pool
// at once.
class HttpConnectionPool {
 public:
  struct Options {
    std::chrono::seconds idle_limit{90};
    std::chrono::seconds keep_alive{30};
  };
  // libcurl's text when the pool cannot be built.
  static std::expected<std::shared_ptr<HttpConnectionPool>, std::string> create(Options options);
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  const Options& options() const { return options_; }
  void* share() const { return share_; }  // CURLSH*

 private:
  explicit HttpConnectionPool(Options options) : options_(options) {}
  static void lock(void* handle, int data, int access, void* self);
  static void unlock(void* handle, int data, void* self);

  Options options_;
  void* share_ = nullptr;
  // One per kind of shared data (connections, TLS sessions, name lookups).
  std::mutex locks_[8];
};

struct HttpFailure {
  enum class Kind { kFailed, kTimedOut, kCancelled };
  Kind kind = Kind::kFailed;
  // libcurl's own text of what went wrong.
  std::string message;
  // No connection to the peer (or the proxy) could be made: name resolution or connect.
  bool connect_failed = false;
};

template <typename T>
using HttpResult = std::expected<T, HttpFailure>;

class HttpExchange {
 public:
  explicit HttpExchange(HttpRequest request);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Sends the request and waits for the final status line and its headers (interim 1xx
  // answers are skipped).
  HttpResult<void> start();
  // The status of the latest status line, 0 before one arrived (also after a failure).
  long status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  // The last value of a header, by its lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The next piece of the body, nothing at its end (after a successful start).
  HttpResult<std::optional<std::string>> read_some();
  // Where a redirect answer points, resolved against the request URL; it is not followed.
  std::optional<std::string> redirect_url() const;

 private:
  HttpResult<void> drive(bool until_headers);
  HttpFailure cancel();
  HttpFailure failure() const;
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);

  HttpRequest request_;
  void* multi_ = nullptr;     // CURLM*
  void* easy_ = nullptr;      // CURL*
  void* ca_store_ = nullptr;  // X509_STORE*, held while the exchange lives
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  std::unique_ptr<char[]> error_;
  long status_ = 0;
  HttpHeaders headers_;
  std::string pending_;
  bool headers_done_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  int result_ = 0;
};

struct [[nodiscard]] HttpReply {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  // More body arrived than was kept; the rest was read and dropped.
  bool body_truncated = false;
  std::optional<std::string> redirect_url;
  // Set when the exchange did not complete; what had arrived by then is kept above.
  std::optional<HttpFailure> failure;

  std::optional<std::string_view> header(std::string_view name) const;
};

// One whole exchange; only the first `keep_body_bytes` of the body are kept.
HttpReply fetch(const HttpRequest& request,
                std::size_t keep_body_bytes = std::numeric_limits<std::size_t>::max());

// True for http(s) URLs whose host is localhost, [::1] or an IPv4 address 127.x.y.z; such a request
// never goes through a proxy.
bool is_loopback_url(std::string_view url);

// "<status> <reason phrase>", "<unknown status code>" in place of the phrase for a code
// without a standard one ("429 Too Many Requests").
std::string http_status_text(long status);

// libcurl's process-wide set-up; every exchange runs it, callers may run it early.
void initialize_http_client();

// Tests and benchmarks: peers are checked against this bundle alone from now on; an empty name
// goes back to libcurl's default bundle and folder.
void use_ca_bundle_for_testing(const std::string& file);

}  // namespace nuvra::utils::http_client
