// libcurl behind the HTTP client: one easy handle in a multi handle per exchange, driven on the
// calling thread in short polls so that a cancellation is seen within milliseconds.
#include "utils/http_client/http_client.h"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

#include "utils/text.h"

namespace nuvra::utils::http_client {
namespace {

// How long one wait lasts before the cancellation is looked at again, and without one.
constexpr int kPollSliceMs = 5;
// Applies when the request has no cancellation callback; the wait still ends early on network
// activity.
constexpr int kIdlePollMs = 1000;

CURL* easy(void* handle) { return static_cast<CURL*>(handle); }
CURLM* multi(void* handle) { return static_cast<CURLM*>(handle); }

// libcurl reads its CA bundle and folder again for every TLS connection it opens (its own cache
// lives in one multi handle, and only without a CA folder). The store is built here once, the
// way libcurl would build it, and handed to every TLS connection instead.
struct CaStore {
  // Guards the three fields below.
  std::mutex mutex;
  // Set after a failed attempt as well, so a null `store` with `built` set means that libcurl
  // loads its own certificates.
  bool built = false;
  X509_STORE* store = nullptr;
  std::string testing_file;
};

// The object is deliberately not deleted, so it stays usable while other static objects are
// destroyed at exit.
CaStore& ca_store() {
  static CaStore* const kStore = new CaStore();
  return *kStore;
}

// Returns a store the caller owns, or null when nothing could be loaded. A testing file replaces
// libcurl's default file and folder altogether; otherwise both defaults are used where they exist.
X509_STORE* build_ca_store(const std::string& testing_file) {
  std::string file = testing_file;
  std::string folder;
  if (file.empty()) {
    // A fresh handle is made just to ask libcurl for its default certificate locations. The texts
    // are copied into strings before that handle is cleaned up.
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return nullptr;
    char* text = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) {
      file = text;
    }
    text = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) {
      folder = text;
    }
    curl_easy_cleanup(probe);
  }
  X509_STORE* store = X509_STORE_new();
  bool loaded = store != nullptr && (!file.empty() || !folder.empty());
  if (loaded && !file.empty()) loaded = X509_STORE_load_file(store, file.c_str()) == 1;
  if (loaded && !folder.empty()) loaded = X509_STORE_load_path(store, folder.c_str()) == 1;
  // OpenSSL keeps errors in a queue per thread. Entries left by the loading would otherwise be
  // found by a later TLS call on this thread and taken for its own.
  ERR_clear_error();
  if (!loaded) {
    // libcurl then loads (and reports) the bundle itself, as it always did.
    X509_STORE_free(store);
    return nullptr;
  }
  // The flags libcurl sets on the store it builds.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// A reference to the process's store, or null when libcurl is to load its own.
X509_STORE* take_ca_store() {
  CaStore& cell = ca_store();
  std::lock_guard lock(cell.mutex);
  if (!cell.built) {
    cell.store = build_ca_store(cell.testing_file);
    // Set whatever the outcome, so a failed load is not repeated for each request.
    cell.built = true;
  }
  if (cell.store != nullptr) X509_STORE_up_ref(cell.store);
  return cell.store;
}

// libcurl calls this for a new TLS context, before the handshake. The "set1" call takes a
// reference for the context, so a connection that outlives the exchange keeps its store.
CURLcode install_ca_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Searches from the end, so the last of several equal names wins. The comparison is exact and
// on_header stores names in lower case, so `name` must be lower case too. The view points into
// `headers` and is valid while they are unchanged.
std::optional<std::string_view> last_header(const HttpHeaders& headers, std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == name) return std::string_view(it->second);
  }
  return std::nullopt;
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && ascii_lowercase(url.substr(0, 8)) == "https://";
}

}  // namespace

// libcurl needs its global setup before other calls. Both the exchange and the pool come through
// here, and call_once makes simultaneous first callers wait for the one that runs it.
void initialize_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drops the current store and lets the next HTTPS exchange build one from `file`. Exchanges
// already running hold their own references and keep the old store.
void use_ca_bundle_for_testing(const std::string& file) {
  initialize_http_client();
  CaStore& cell = ca_store();
  std::lock_guard lock(cell.mutex);
  if (cell.store != nullptr) X509_STORE_free(cell.store);
  cell.store = nullptr;
  cell.built = false;
  cell.testing_file = file;
}

namespace {

// A dotted-quad IPv4 address whose first octet is 127; a host name that merely starts with
// "127." is not one.
bool is_loopback_ipv4(const std::string& host) {
  // inet_pton accepts nothing but a full dotted address, and writes its octets in network order,
  // so the first one is bytes[0].
  unsigned char bytes[4];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 && bytes[0] == 127;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (rest.starts_with("[")) {
    // An IPv6 address holds colons itself, so it is cut after its bracket: "[::1]:80" gives
    // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty, which matches
    // nothing.
    host = std::string(rest.substr(0, rest.find(']') + 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = ascii_lowercase(host);
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

// lock() and unlock() use libcurl's number for the kind of data directly as an index into locks_,
// so a libcurl with more kinds must stop the build.
static_assert(CURL_LOCK_DATA_LAST <= 8, "one lock per kind of shared data");

std::expected<std::shared_ptr<HttpConnectionPool>, std::string> HttpConnectionPool::create(
    Options options) {
  initialize_http_client();
  // The pool exists before the share, and share_ is set straight after curl_share_init. When a
  // later option fails, dropping `pool` therefore also cleans up the share.
  std::shared_ptr<HttpConnectionPool> pool(new HttpConnectionPool(options));
  CURLSH* share = curl_share_init();
  if (share == nullptr) return std::unexpected(std::string("curl_share_init failed"));
  pool->share_ = share;
  // From here on the first error is kept in `code` and the remaining options are skipped. The lock
  // callbacks and their pointer are set before any data is shared.
  CURLSHcode code = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpConnectionPool::lock);
  if (code == CURLSHE_OK) {
    code = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpConnectionPool::unlock);
  }
  // libcurl gets a plain pointer, so the share does not keep the pool alive; the destructor cleans
  // up the share while the pool still exists.
  if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_USERDATA, pool.get());
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_SHARE, data);
  }
  if (code != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(code)));
  return pool;
}

HttpConnectionPool::~HttpConnectionPool() {
  // Every exchange holds the pool while it runs, so nothing uses the share any more.
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

// The access mode libcurl passes is ignored, so a reader takes the same lock as a writer.
void HttpConnectionPool::lock(void*, int data, int, void* self) {
  static_cast<HttpConnectionPool*>(self)->locks_[data].lock();
}

void HttpConnectionPool::unlock(void*, int data, void* self) {
  static_cast<HttpConnectionPool*>(self)->locks_[data].unlock();
}

// The error buffer starts zeroed, because failure() takes a first byte of 0 to mean that libcurl
// wrote no message. A handle that could not be made is reported later, by start().
HttpExchange::HttpExchange(HttpRequest request)
    : request_(std::move(request)), error_(new char[CURL_ERROR_SIZE]()) {
  initialize_http_client();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

// The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
// lists are freed after it because libcurl does not copy them. After a cancellation easy_ is
// already null and that step is skipped.
HttpExchange::~HttpExchange() {
  if (easy_ != nullptr) {
    if (multi_ != nullptr) curl_multi_remove_handle(multi(multi_), easy(easy_));
    curl_easy_cleanup(easy(easy_));
  }
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  if (resolve_list_ != nullptr) curl_slist_free_all(resolve_list_);
  if (connect_to_list_ != nullptr) curl_slist_free_all(connect_to_list_);
  if (multi_ != nullptr) curl_multi_cleanup(multi(multi_));
  if (ca_store_ != nullptr) X509_STORE_free(static_cast<X509_STORE*>(ca_store_));
}

// Sets up the transfer and drives it until the final answer's headers are in. Body bytes that
// arrived with them wait in pending_ for read_some().
HttpResult<void> HttpExchange::start() {
  if (multi_ == nullptr || easy_ == nullptr) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::kFailed, "curl_easy_init failed"});
  }
  if (request_.cancelled && request_.cancelled()) return std::unexpected(cancel());
  CURL* curl = easy(easy_);
  // No 100-continue round trip before a body.
  header_list_ = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request_.headers) {
    header_list_ = curl_slist_append(header_list_, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request_.url.c_str());
  // libcurl writes its message here during the transfer, so the buffer has to live as long as the
  // easy handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_.get());
  // Without this libcurl may use signals for its timeouts, which would disturb a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned like any other answer; redirect_url() gives the caller its target.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT is not the peer's status and headers.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list_);
  for (const std::string& entry : request_.resolve) {
    resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
  }
  if (resolve_list_ != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve_list_);
  for (const std::string& entry : request_.connect_to) {
    connect_to_list_ = curl_slist_append(connect_to_list_, entry.c_str());
  }
  if (connect_to_list_ != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to_list_);
  // Both callbacks are static and get `this` as their last argument, so the exchange must stay at
  // one address while the transfer runs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpExchange::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpExchange::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  // This limit covers the whole transfer, body included, while the next one covers the connection
  // phase.
  if (request_.timeout) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout->count()));
  }
  if (request_.connect_timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request_.connect_timeout->count()));
  }
  if (request_.stall_timeout) {
    // Together these end a transfer whose speed stays below 1 byte a second for the given time,
    // while a slow but steady one goes on.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request_.stall_timeout->count()));
  }
  if (!request_.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request_.user_agent.c_str());
  }
  // This asks the server for gzip and also makes libcurl unpack it, so pending_ receives the
  // decoded bytes.
  if (request_.accept_gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (request_.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "HEAD") {
    // A HEAD answer has no body even when it names a length; libcurl must not wait for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request_.body) {
      // libcurl keeps this pointer and does not copy the bytes. They belong to request_, which
      // lives as long as the exchange. The size is given separately, so a body may contain NUL
      // bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body->size()));
    }
    // Setting the fields already makes the request a POST. Another method, or a POST without a
    // body, needs its name set; this changes the word that is sent and not how libcurl handles the
    // transfer.
    if (request_.method != "POST" || !request_.body) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
  }
  // The scheme of the URL picks the proxy. Loopback is tested first, so a configured proxy is not
  // applied to it. When the request names no proxy at all, the option stays untouched and
  // libcurl's own environment variables apply.
  const std::optional<std::string>& proxy =
      is_https(request_.url) ? request_.https_proxy : request_.http_proxy;
  if (is_loopback_url(request_.url)) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  } else if (proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
    if (request_.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, request_.no_proxy->c_str());
  } else if (request_.http_proxy || request_.https_proxy) {
    // A proxy for the other scheme only: this request goes direct.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  if (!request_.verify_peer) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (is_https(request_.url)) {
    // The reference is kept until the destructor, because libcurl gets only a plain pointer to the
    // store.
    ca_store_ = take_ca_store();
    if (ca_store_ != nullptr) {
      // Clearing both locations keeps libcurl from reading the bundle for a store that the
      // callback would then replace.
      curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
      curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &install_ca_store);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, ca_store_);
    }
  }
  if (request_.pool) {
    const HttpConnectionPool::Options& o = request_.pool->options();
    curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(request_.pool->share()));
    // A connection idle for longer than this is not used again.
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_limit.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keep_alive.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keep_alive.count()));
  }
  // Nothing has been sent yet: the options must be complete here, and the transfer begins with the
  // first drive().
  curl_multi_add_handle(multi(multi_), curl);
  while (!headers_done_ && !finished_) {
    if (auto driven = drive(true); !driven) return driven;
  }
  // Tested before the result on purpose. A transfer may have its headers and have failed since;
  // start() then succeeds and read_some() reports the failure after the bytes that did arrive.
  if (headers_done_) return {};
  if (result_ == CURLE_OK) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::kFailed,
                                       "the server closed the connection without an answer"});
  }
  return std::unexpected(failure());
}

std::optional<std::string_view> HttpExchange::header(std::string_view name) const {
  return last_header(headers_, name);
}

// Has three outcomes: a piece of the body, an empty optional at the regular end, or a failure.
// Waiting bytes are handed out before the end or an error is reported, so nothing received is
// lost.
HttpResult<std::optional<std::string>> HttpExchange::read_some() {
  while (pending_.empty() && !finished_) {
    if (auto driven = drive(false); !driven) return std::unexpected(driven.error());
  }
  if (!pending_.empty()) {
    std::string out;
    // The swap empties pending_, so the next call waits for new bytes.
    out.swap(pending_);
    return std::optional<std::string>(std::move(out));
  }
  if (!cancelled_ && result_ == CURLE_OK) return std::optional<std::string>();
  return std::unexpected(failure());
}

std::optional<std::string> HttpExchange::redirect_url() const {
  // After a cancellation the handle is gone, and there is no redirect to ask for.
  if (easy_ == nullptr) return std::nullopt;
  char* location = nullptr;
  if (curl_easy_getinfo(easy(easy_), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return std::nullopt;
  }
  // The text belongs to the handle, so a copy is returned.
  return std::string(location);
}

// Does one round of work and at most one wait, then returns to its caller's loop. `until_headers`
// chooses what the caller waits for: the end of the headers or some body bytes.
HttpResult<void> HttpExchange::drive(bool until_headers) {
  if (request_.cancelled && request_.cancelled()) return std::unexpected(cancel());
  int running = 0;
  curl_multi_perform(multi(multi_), &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi(multi_), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The loop goes on until the queue is empty; with one easy handle in the multi handle, this
    // message belongs to this exchange.
    finished_ = true;
    result_ = msg->data.result;
    long code = 0;
    curl_easy_getinfo(easy(easy_), CURLINFO_RESPONSE_CODE, &code);
    // A code of 0 means that libcurl saw no answer, and must not replace a status that on_header
    // has read.
    if (code != 0) status_ = code;
  }
  // Returns before the wait when the caller already has what it needs; polling first could delay
  // ready data by up to a second.
  if (finished_ || (until_headers ? headers_done_ : !pending_.empty())) return {};
  curl_multi_poll(multi(multi_), nullptr, 0, request_.cancelled ? kPollSliceMs : kIdlePollMs,
                  nullptr);
  // Looks again after the wait, so a cancellation that came meanwhile stops the exchange before
  // more data is handled.
  if (request_.cancelled && request_.cancelled()) return std::unexpected(cancel());
  return {};
}

// Leaves the exchange in a finished state: later loops stop at once, and failure() keeps reporting
// the cancellation.
HttpFailure HttpExchange::cancel() {
  // Closing the handle now drops the connection; nothing more is sent or read.
  if (easy_ != nullptr) {
    curl_multi_remove_handle(multi(multi_), easy(easy_));
    curl_easy_cleanup(easy(easy_));
    // Null tells the destructor and redirect_url() that the handle no longer exists.
    easy_ = nullptr;
  }
  finished_ = true;
  cancelled_ = true;
  result_ = CURLE_ABORTED_BY_CALLBACK;
  return failure();
}

HttpFailure HttpExchange::failure() const {
  // Comes first so that a cancellation is not reported as an ordinary transfer error.
  if (cancelled_) return HttpFailure{HttpFailure::Kind::kCancelled, "request cancelled"};
  const auto code = static_cast<CURLcode>(result_);
  // Prefers libcurl's detailed message and falls back to the general text for the code. The last
  // value is true for the three codes that mean the name was not resolved or no connection was
  // made.
  return HttpFailure{
      code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Kind::kTimedOut : HttpFailure::Kind::kFailed,
      error_[0] != 0 ? std::string(error_.get()) : std::string(curl_easy_strerror(code)),
      code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
          code == CURLE_COULDNT_RESOLVE_PROXY};
}

// Returning anything but the full count would make libcurl abort the transfer.
std::size_t HttpExchange::on_body(char* data, std::size_t size, std::size_t n, void* self) {
  static_cast<HttpExchange*>(self)->pending_.append(data, size * n);
  return size * n;
}

// libcurl calls this once for each header line, including the status line and the blank line at
// the end.
std::size_t HttpExchange::on_header(char* data, std::size_t size, std::size_t n, void* raw) {
  auto* self = static_cast<HttpExchange*>(raw);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // One exchange can bring several header blocks, such as a 103 before a 200. Each status line
    // starts afresh, so headers of an interim answer do not mix with the final ones.
    self->headers_.clear();
    const auto space = line.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 200 OK" and "HTTP/2 200" both
    // give 200.
    self->status_ = space == std::string_view::npos
                        ? 0
                        : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (trim(line).empty()) {
    // The blank line after a 1xx answer does not count, since the final answer is still to come.
    if (self->status_ >= 200) self->headers_done_ = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a value such as a URL keeps its own. Names are put in
    // lower case for last_header.
    self->headers_.emplace_back(ascii_lowercase(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  return last_header(headers, name);
}

// Runs a whole exchange and returns what it brought. After a failure the reply still has the
// status, headers and body bytes received so far, next to the failure.
HttpReply fetch(const HttpRequest& request, std::size_t keep_body_bytes) {
  HttpReply reply;
  HttpExchange exchange(request);
  // Copies from the exchange before it is destroyed. Each way out of the function passes through
  // here, so `reply` is moved from once.
  auto finish = [&](std::optional<HttpFailure> failure) {
    reply.status = exchange.status();
    reply.headers = exchange.headers();
    reply.redirect_url = exchange.redirect_url();
    reply.failure = std::move(failure);
    return std::move(reply);
  };
  if (auto started = exchange.start(); !started) return finish(started.error());
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) return finish(piece.error());
    // An empty optional is the regular end of the body.
    if (!*piece) return finish(std::nullopt);
    // Bytes over the limit are read and dropped, so the transfer still runs to its end. With a
    // limit of 10 and 8 bytes kept, a piece of 5 has room for 2; the other 3 are dropped and
    // body_truncated is set. A body of exactly 10 is not marked.
    const std::size_t room =
        keep_body_bytes > reply.body.size() ? keep_body_bytes - reply.body.size() : 0;
    reply.body.append(**piece, 0, std::min(room, (*piece)->size()));
    if ((*piece)->size() > room) reply.body_truncated = true;
  }
}

// The number is part of the text: 404 gives "404 Not Found", and a code outside the table, such as
// 299, gives "299 <unknown status code>".
std::string http_status_text(long status) {
  static const std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace nuvra::utils::http_client
