/*
 * Relays a guest's git-over-HTTPS traffic to the configured upstream, ending TLS on both sides.
 * The hand-off completes the upstream handshake first, then answers the CONNECT and runs the
 * request loop over two streams that share one byte budget and stop flag. Each request head is
 * parsed, checked against the git target and body framing rules and rebuilt with the configured
 * token before anything is sent upstream. The response head goes back unchanged and decides how
 * its body is copied. Bytes read past a head stay in the stream's buffer for the next step.
 */
#include "domain/sandbox/git_http.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "domain/sandbox/egress.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// A TLS record carries at most 16,384 bytes of plaintext, so one SSL_read can take a full record.
constexpr std::size_t kFillUnit = 16 * 1024;
constexpr std::size_t kRequestHeadLimit = 16'384;
constexpr std::size_t kResponseHeadLimit = 65'536;
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kLineLimit = 4096;
constexpr std::size_t kTrailerLimit = 16'384;
constexpr std::size_t kCopyUnit = 65'536;
// Distinct repositories that get an account; with_repo drops the counts of further ones, while
// their requests still pass.
constexpr std::size_t kMaxRepos = 32;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

constexpr std::string_view kNotGit = "only git fetch and push over HTTPS may use the GitHub connection";

// ---- a socket BIO that first hands out the bytes read ahead of the TLS stream ----

struct EarlySocket {
  // Borrowed: early_destroy leaves it open and hand_off_git_connection closes it.
  int fd = -1;
  // Bytes taken from the socket before TLS began; early_read drains them before it calls recv.
  std::string early;
};

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which by
// default ends the process. The retry flag makes SSL_get_error report WANT_WRITE, which the
// calling loops take as a reason to try again.
int early_write(BIO* bio, const char* data, int size) {
  auto* s = static_cast<EarlySocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(n);
}

int early_read(BIO* bio, char* data, int size) {
  auto* s = static_cast<EarlySocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // The early bytes precede whatever the socket still holds, so they go out first to keep the
  // stream in order. With 700 early bytes and room for 500, one call returns 500 and the next 200,
  // both without a recv.
  if (!s->early.empty()) {
    const std::size_t n = std::min(s->early.size(), static_cast<std::size_t>(size));
    std::memcpy(data, s->early.data(), n);
    s->early.erase(0, n);
    return static_cast<int>(n);
  }
  const ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(size), 0);
  // An expired SO_RCVTIMEO shows up here as EAGAIN. Marking it as a retry brings control back to
  // the SSL loops, which then look at the stop flag and the deadline.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during a handshake and treats a failed flush as an error, so flush has
// to report success even though nothing is buffered here.
long early_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Runs when the last reference to the BIO goes, normally inside SSL_free, and frees the
// EarlySocket that new_ssl allocated.
int early_destroy(BIO* bio) {
  delete static_cast<EarlySocket*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* early_method() {
  // Built once, on the first call, by a static initializer that C++ guards against concurrent
  // entry; later BIOs share the same table.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nuvra-git-socket");
    BIO_meth_set_write(m, early_write);
    BIO_meth_set_read(m, early_read);
    BIO_meth_set_ctrl(m, early_ctrl);
    BIO_meth_set_destroy(m, early_destroy);
    return m;
  }();
  return method;
}

// An SSL over the socket (not owned), or null.
SSL* new_ssl(SSL_CTX* ctx, int fd, std::string early) {
  if (ctx == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx);
  // A null bio stands for either allocation failing; SSL_free accepts null, so one branch cleans
  // up both cases.
  BIO* bio = ssl ? BIO_new(early_method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, new EarlySocket{fd, std::move(early)});
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // Passing the same BIO for both directions hands over a single reference, so from here SSL_free
  // releases the BIO and its EarlySocket too.
  SSL_set_bio(ssl, bio, bio);
  return ssl;
}

// Splits the duration for setsockopt: 1,500 ms becomes 1 s and 500,000 µs. A duration of zero
// would turn the timeout off and let recv block without limit.
void set_read_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ---- heads ----

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<Header> headers;
};

struct ResponseHead {
  std::string version;
  int status = 0;
  std::vector<Header> headers;
};

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), token_char);
}

std::string_view trim_blanks(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// The start line and the headers of a head ending in "\r\n\r\n".
std::optional<std::pair<std::string_view, std::vector<Header>>> split_head(std::string_view head) {
  if (!is_valid_utf8(head) || !head.ends_with("\r\n\r\n")) return std::nullopt;
  // Cutting just the closing four bytes leaves the last header without a line end, so the loop
  // below takes it as the remainder when find returns npos.
  std::string_view rest = head.substr(0, head.size() - 4);
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const std::string_view start = lines.front();
  // The split was on "\r\n" pairs, so a lone CR or LF can still sit in the start line; it is
  // refused because the target is later written into a new head.
  if (start.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (lines.size() - 1 > kMaxHeaders) return std::nullopt;
  std::vector<Header> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // The token check also refuses a blank before the colon and folded continuation lines, since a
    // name may hold no space or tab.
    if (colon == std::string_view::npos || !is_token(lines[i].substr(0, colon)))
      return std::nullopt;
    const std::string_view value = trim_blanks(lines[i].substr(colon + 1));
    // Control characters other than tab are refused, which covers a lone CR or LF. A value copied
    // into the upstream head therefore cannot begin another header line.
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return std::nullopt;
    }
    headers.push_back({std::string(lines[i].substr(0, colon)), std::string(value)});
  }
  // The start line is a view into `head`, so the caller's string must outlive it; the headers are
  // copies.
  return std::pair{start, std::move(headers)};
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  auto split = split_head(head);
  if (!split) return std::nullopt;
  const std::string_view line = split->first;
  const auto a = line.find(' ');
  // Exactly two spaces are required. In "GET /x HTTP/1.1" they sit at 3 and 6, which leaves "/x"
  // as the target.
  const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view method = line.substr(0, a);
  if (!is_token(method) || line.substr(b + 1) != "HTTP/1.1") return std::nullopt;
  return RequestHead{std::string(method), std::string(line.substr(a + 1, b - a - 1)),
                     std::move(split->second)};
}

std::optional<ResponseHead> parse_response_head(std::string_view head) {
  auto split = split_head(head);
  if (!split) return std::nullopt;
  const std::string_view line = split->first;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(0, space);
  const std::string_view rest = line.substr(space + 1);
  // The reason phrase may be missing, but a fourth character after the status has to be a space:
  // "200" and "200 OK" pass, "2000" does not.
  if (version.size() < 7 || !version.starts_with("HTTP/1.") || rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 3 && rest[3] != ' '))
    return std::nullopt;
  const int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  return ResponseHead{std::string(version), status, std::move(split->second)};
}

// `name` must be given in lower case, since just the header's side is lowered. The pointers refer
// into `headers` and last as long as that vector is unchanged.
std::vector<const Header*> named(const std::vector<Header>& headers, std::string_view name) {
  std::vector<const Header*> out;
  for (const auto& h : headers)
    if (ascii_lowercase(h.name) == name) out.push_back(&h);
  return out;
}

// Whether a comma-separated header of that name lists the token (ASCII case-insensitive).
bool lists_token(const std::vector<Header>& headers, std::string_view name, std::string_view token) {
  for (const Header* h : named(headers, name)) {
    std::string_view v = h->value;
    while (true) {
      const auto comma = v.find(',');
      // `token` must be lower case too. For "keep-alive, Close" the second round compares "close"
      // and matches.
      if (ascii_lowercase(trim_blanks(v.substr(0, comma))) == token) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Every piece of every Content-Length header 1 to 19 digits and all equal: that length; none
// when the headers are absent; an error when they disagree or are malformed.
Result<std::optional<std::uint64_t>> content_length(const std::vector<Header>& headers) {
  std::optional<std::uint64_t> length;
  for (const Header* h : named(headers, "content-length")) {
    std::string_view v = h->value;
    while (true) {
      const auto comma = v.find(',');
      const std::string_view piece = trim_blanks(v.substr(0, comma));
      // Nineteen digits stay below 10^19, which fits in 64 bits, so the sum below cannot overflow.
      // An empty piece, as after the comma in "4,", is an error.
      if (piece.empty() || piece.size() > 19 ||
          !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("content length");
      std::uint64_t n = 0;
      for (const char c : piece) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Repeated lengths pass when they agree: "4, 4" gives 4, while "4, 5" fails, as do two
      // headers with different values.
      if (length && *length != n) return fail("content length");
      length = n;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return length;
}

// kUntilClose is used for responses alone; a request without a length or chunked coding is taken
// to have no body.
enum class BodyKind { kNone, kLength, kChunked, kUntilClose };
struct Body {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;
};

// ---- the target rule ----

struct GitRequest {
  // Lower-cased "owner/repo" without ".git", so the different spellings of one repository share an
  // account.
  std::string repo_key;
  bool push = false;
};

// Names of "." and ".." are refused so that no path segment can be resolved away into a different
// path upstream.
bool repo_segment(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && s != "." && s != ".." &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
         });
}

std::optional<GitRequest> git_request(std::string_view method, std::string_view target) {
  // Refusing "%" rules out encoded characters, so the segments checked here are literally the ones
  // forwarded; "#" and backslash are refused because URL parsers disagree on them.
  if (!target.starts_with('/') || target.find_first_of("#%\\") != std::string_view::npos)
    return std::nullopt;
  const auto question = target.find('?');
  const bool has_query = question != std::string_view::npos;
  const std::string_view path = target.substr(1, has_query ? question - 1 : std::string_view::npos);
  const std::string_view query = has_query ? target.substr(question + 1) : std::string_view{};
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() < 3) return std::nullopt;
  const std::string_view owner = segments[0];
  std::string_view repo = segments[1];
  // One suffix is dropped before the check, so a repository segment of just ".git" becomes empty
  // and is refused.
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  if (!repo_segment(owner, 39) || !repo_segment(repo, 100)) return std::nullopt;
  GitRequest out{ascii_lowercase(std::string(owner) + "/" + std::string(repo)), false};
  if (method == "POST") {
    // A bare "?" already counts as a query, so it is refused here even with nothing after it.
    if (has_query || segments.size() != 3) return std::nullopt;
    if (segments[2] == "git-upload-pack") return out;
    if (segments[2] == "git-receive-pack") return out.push = true, out;
    return std::nullopt;
  }
  if (method == "GET") {
    if (!has_query || segments.size() != 4 || segments[2] != "info" || segments[3] != "refs")
      return std::nullopt;
    // The whole query is compared, so an added parameter such as "&x=1" makes the request fail the
    // rule.
    if (query == "service=git-upload-pack") return out;
    if (query == "service=git-receive-pack") return out.push = true, out;
  }
  return std::nullopt;
}

template <typename F>
void with_repo(GitHandoffConfig& config, const std::string& key, F change) {
  // `change` runs with the mutex held, so it must not call with_repo again or block on the
  // network.
  std::lock_guard hold(config.repos_mutex);
  auto it = config.repos.find(key);
  if (it == config.repos.end()) {
    // At the limit new repositories are skipped without an error, while those already in the map
    // go on being updated.
    if (config.repos.size() >= kMaxRepos) return;
    it = config.repos.emplace(key, GitRepoAccount{}).first;
  }
  change(it->second);
}

// ---- reading and copying ----

enum class HeadRead { kHead, kEndBeforeAny, kOversized, kFailed };

// Up to and including "\r\n\r\n", at most `limit` bytes.
HeadRead read_head(GitTlsStream& s, std::size_t limit, std::string& head) {
  std::size_t searched = 0;
  while (true) {
    std::string& b = s.buffer();
    // Resuming three bytes back finds a terminator split between two fills. If 20 bytes were
    // searched and ended in "\r\n\r", the next search starts at 17 and sees it whole once "\n"
    // arrives.
    const auto end = b.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (end != std::string::npos && end + 4 <= limit) {
      head = b.substr(0, end + 4);
      b.erase(0, end + 4);
      return HeadRead::kHead;
    }
    if (b.size() >= limit) return HeadRead::kOversized;
    searched = b.size();
    bool eof = false;
    if (!s.fill(eof)) return HeadRead::kFailed;
    // A stream that ends between requests is a normal close; one that ends inside a head is
    // reported as kOversized, which the request loop answers with a 400.
    if (eof) return s.buffer().empty() ? HeadRead::kEndBeforeAny : HeadRead::kOversized;
  }
}

// One line ending in "\r\n", at most `limit` bytes with it.
std::optional<std::string> read_line(GitTlsStream& s, std::size_t limit) {
  std::size_t searched = 0;
  while (true) {
    std::string& b = s.buffer();
    // One byte of overlap is enough here, for a "\r" that ended the previous fill.
    const auto end = b.find("\r\n", searched > 0 ? searched - 1 : 0);
    if (end != std::string::npos && end + 2 <= limit) {
      std::string line = b.substr(0, end + 2);
      b.erase(0, end + 2);
      return line;
    }
    if (b.size() >= limit) return std::nullopt;
    searched = b.size();
    bool eof = false;
    if (!s.fill(eof) || eof) return std::nullopt;
  }
}

bool copy_exact(GitTlsStream& from, GitTlsStream& to, std::uint64_t n) {
  while (n > 0) {
    // Never asks for more than is left, so bytes of a following request or response stay in the
    // buffer. An empty piece means the stream ended short of the length and counts as failure.
    auto piece = from.read_some(static_cast<std::size_t>(std::min<std::uint64_t>(n, kCopyUnit)));
    if (!piece || piece->empty() || !to.write(*piece)) return false;
    n -= piece->size();
  }
  return true;
}

bool copy_until_close(GitTlsStream& from, GitTlsStream& to) {
  while (true) {
    auto piece = from.read_some(kCopyUnit);
    if (!piece) return false;
    if (piece->empty()) return true;
    if (!to.write(*piece)) return false;
  }
}

// Expects a line from read_line, with its "\r\n" still on. "2BC;x=1\r\n" loses the line end and
// the extension and gives 2*256 + 11*16 + 12 = 700. Fifteen hex digits need 60 bits at most, so
// the value cannot overflow.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  line.remove_suffix(2);
  line = trim_blanks(line.substr(0, line.find(';')));
  if (line.empty() || line.size() > 15) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : line) {
    int d = 0;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(d);
  }
  return n;
}

// A chunked body forwarded piece by piece, trailers included.
bool copy_chunked(GitTlsStream& from, GitTlsStream& to) {
  while (true) {
    auto line = read_line(from, kLineLimit);
    if (!line) return false;
    const auto size = chunk_size(*line);
    // The size line is parsed before it is forwarded, and goes on as received, extension included.
    if (!size || !to.write(*line)) return false;
    if (*size == 0) break;
    if (!copy_exact(from, to, *size)) return false;
    // read_some returns what is buffered, which may be just the "\r"; the second read then fetches
    // the other byte.
    auto end = from.read_some(2);
    if (!end) return false;
    if (end->size() == 1) {
      auto more = from.read_some(1);
      if (!more) return false;
      *end += *more;
    }
    if (*end != "\r\n" || !to.write(*end)) return false;
  }
  // The closing blank line counts toward the limit as well, and its arrival alone marks the end of
  // the body.
  std::size_t trailers = 0;
  while (true) {
    auto line = read_line(from, kLineLimit);
    if (!line) return false;
    trailers += line->size();
    if (trailers > kTrailerLimit || !to.write(*line)) return false;
    if (*line == "\r\n") return true;
  }
}

bool copy_body(GitTlsStream& from, GitTlsStream& to, const Body& body) {
  switch (body.kind) {
    case BodyKind::kNone: return true;
    case BodyKind::kLength: return copy_exact(from, to, body.length);
    case BodyKind::kChunked: return copy_chunked(from, to);
    case BodyKind::kUntilClose: return copy_until_close(from, to);
  }
  return false;
}

// Host and Authorization are left out because the request loop writes its own, and Expect because
// the proxy answers it. Connection is not listed and passes through.
bool hidden_from_upstream(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "host" || lower == "expect" || lower == "proxy-connection" ||
         lower == "upgrade";
}

}  // namespace

// Codes other than 403 get the reason "Bad Request", so callers pass 400 or 403. The message comes
// without its full stop, which is added here and counted in Content-Length.
std::string git_proxy_error_response(int code, std::string_view message) {
  const std::string body = fmt::format("Nuvra Sandbox: {}.\n", message);
  return fmt::format("HTTP/1.1 {} {}\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     code, code == 403 ? "Forbidden" : "Bad Request", body.size(), body);
}

bool GitTlsStream::fill(bool& eof) {
  eof = false;
  const auto deadline = Clock::now() + egress_.io_timeout;
  char chunk[kFillUnit];
  while (true) {
    if (egress_.stop && egress_.stop->load()) return false;
    // SSL_get_error also consults the thread's error queue, so an entry left by an earlier call
    // could make a mere retry look like a fatal error.
    ERR_clear_error();
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_ZERO_RETURN) return eof = true, true;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // A peer that hangs up without a close notification has still ended its stream.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return eof = true, true;
    // OpenSSL may report a missing close notification as a protocol error with this reason rather
    // than as a system call error; both count as the end of the stream.
    if (error == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return eof = true, true;
    return false;
  }
}

std::optional<std::string> GitTlsStream::read_some(std::size_t n) {
  if (buffer_.empty()) {
    bool eof = false;
    if (!fill(eof)) return std::nullopt;
    if (eof) return std::string();
  }
  // Returns what is there without waiting for `n` bytes. Since an empty string means the end of
  // the stream, `n` must be at least 1.
  const std::size_t take = std::min(n, buffer_.size());
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

bool GitTlsStream::write(std::string_view bytes) {
  if (bytes.empty()) return true;
  // The full size is charged to the budget before sending, while written_ grows by what SSL_write
  // accepted; after a failure the two can differ.
  if (!egress_.account(bytes.size())) return false;
  const auto deadline = Clock::now() + egress_.io_timeout;
  while (!bytes.empty()) {
    if (egress_.stop && egress_.stop->load()) return false;
    ERR_clear_error();
    // The cap keeps the length within an int. After WANT_READ or WANT_WRITE `bytes` is unchanged,
    // as OpenSSL demands the same data again on a retry.
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (n > 0) {
      written_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && Clock::now() < deadline)
      continue;
    return false;
  }
  return true;
}

void proxy_sandbox_git_http(const GitProxyEgress& egress, GitHandoffConfig& config,
                            GitTlsStream& guest, GitTlsStream& upstream) {
  (void)egress;
  const auto refuse = [&](int code, std::string_view message) {
    (void)guest.write(git_proxy_error_response(code, message));
  };
  while (true) {
    std::string head;
    switch (read_head(guest, kRequestHeadLimit, head)) {
      case HeadRead::kHead: break;
      case HeadRead::kEndBeforeAny:
      case HeadRead::kFailed: return;
      case HeadRead::kOversized: return refuse(400, "malformed or oversized request");
    }
    auto request = parse_request_head(head);
    if (!request) return refuse(400, "malformed request");
    auto git = git_request(request->method, request->target);
    if (!git) return refuse(403, kNotGit);
    // Checked before anything is written upstream, so a refused push leaves no trace there. It
    // already applies to the ref advertisement, the first request of a push.
    if (git->push && !config.allow_push) {
      with_repo(config, git->repo_key, [](GitRepoAccount& a) {
        a.refused_pushes += 1;
        a.last_status = 403;
      });
      return refuse(403,
                    "this command did not declare a push (allow_push), so git push to GitHub is "
                    "refused");
    }
    Body body;
    const auto encodings = named(request->headers, "transfer-encoding");
    auto length = content_length(request->headers);
    // A length and a chunked coding together, or any coding other than a single "chunked", could
    // make the two sides see the body end at different places, so such requests are refused.
    if (!encodings.empty()) {
      if (encodings.size() != 1 || ascii_lowercase(encodings[0]->value) != "chunked" ||
          !named(request->headers, "content-length").empty())
        return refuse(400, "the request body framing is ambiguous");
      body.kind = BodyKind::kChunked;
    } else if (!length) {
      return refuse(400, "the request body framing is ambiguous");
    } else if (*length && **length > 0) {
      body = {BodyKind::kLength, **length};
    }
    const bool close_asked = lists_token(request->headers, "connection", "close");
    // Expect is not forwarded, so the proxy gives the interim answer itself; otherwise the guest
    // could hold back the body that copy_body waits for.
    if (body.kind != BodyKind::kNone && lists_token(request->headers, "expect", "100-continue") &&
        !guest.write("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    std::string out = request->method + " " + request->target + " HTTP/1.1\r\nHost: " +
                      config.upstream_server_name + "\r\nAuthorization: Basic " +
                      base64_encode("x-access-token:" + config.token) + "\r\n";
    for (const auto& h : request->headers)
      if (!hidden_from_upstream(h.name)) out += h.name + ": " + h.value + "\r\n";
    out += "\r\n";
    // The whole request goes upstream before the response is read.
    if (!upstream.write(out) || !copy_body(guest, upstream, body)) return;

    std::optional<ResponseHead> response;
    // Interim 1xx heads are passed on and the loop waits for the final one. A 101 ends the
    // connection, since what follows would no longer be HTTP.
    while (true) {
      std::string response_head;
      if (read_head(upstream, kResponseHeadLimit, response_head) != HeadRead::kHead) return;
      response = parse_response_head(response_head);
      if (!response || !guest.write(response_head)) return;
      if (response->status == 101) return;
      if (response->status < 100 || response->status > 199) break;
    }
    // Counted once the final head arrives, whatever its status. A push counts its GET and its
    // POST, so a simple one adds 2; a fetch counts its GET alone.
    with_repo(config, git->repo_key, [&](GitRepoAccount& a) {
      if (git->push)
        a.pushes += 1;
      else if (request->method == "GET")
        a.fetches += 1;
      a.last_status = static_cast<std::uint16_t>(response->status);
    });

    Body answer;
    const int status = response->status;
    if (request->method != "HEAD" && !(status >= 100 && status <= 199) && status != 204 &&
        status != 304) {
      const auto response_encodings = named(response->headers, "transfer-encoding");
      if (!response_encodings.empty()) {
        // The last coding decides the framing: "gzip, chunked" is copied as chunks, while a list
        // ending in another coding runs until the upstream closes.
        std::string_view last = response_encodings.back()->value;
        last = trim_blanks(last.substr(last.rfind(',') == std::string_view::npos
                                           ? 0
                                           : last.rfind(',') + 1));
        answer.kind =
            ascii_lowercase(last) == "chunked" ? BodyKind::kChunked : BodyKind::kUntilClose;
      } else {
        auto response_length = content_length(response->headers);
        if (!response_length) return;
        answer = *response_length ? Body{BodyKind::kLength, **response_length}
                                  : Body{BodyKind::kUntilClose, 0};
      }
    }
    if (!copy_body(upstream, guest, answer)) return;
    // The guest finds the end of an unframed body by the close, so the connection cannot be reused
    // after one.
    if (answer.kind == BodyKind::kUntilClose || close_asked ||
        lists_token(response->headers, "connection", "close") || response->version == "HTTP/1.0")
      return;
  }
}

void hand_off_git_connection(const GitProxyEgress& egress, GitHandoffConfig& config, int guest,
                             std::string early_data, int upstream, GitProxyCounters& counters) {
  const auto finish = [&] {
    ::shutdown(guest, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
    ::close(guest);
    ::close(upstream);
  };
  // The upstream side goes first because a failure can still be reported as a plain HTTP answer to
  // the CONNECT, before any 200 is sent.
  SSL* up = new_ssl(config.upstream_client_config.get(), upstream, {});
  // The first call sends the server name in the handshake, the second sets the name the
  // certificate is checked against.
  if (up == nullptr || SSL_set_tlsext_host_name(up, config.upstream_server_name.c_str()) != 1 ||
      SSL_set1_host(up, config.upstream_server_name.c_str()) != 1) {
    SSL_free(up);
    write_egress_response(guest, 502, "the host could not be reached");
    return finish();
  }
  SSL_set_connect_state(up);
  // With an io_timeout of 20 s the handshake gets 10 s; with 5 s it gets 5.
  const auto limit = std::min<std::chrono::milliseconds>(egress.io_timeout, kHandshakeLimit);
  const auto deadline = Clock::now() + limit;
  set_read_timeout(upstream, limit);
  bool shaken = false;
  while (true) {
    if (Clock::now() >= deadline || (egress.stop && egress.stop->load())) break;
    ERR_clear_error();
    const int r = SSL_do_handshake(up);
    if (r == 1) {
      shaken = true;
      break;
    }
    const int error = SSL_get_error(up, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
  }
  // The shorter handshake timeout would otherwise cut off slow responses later on.
  set_read_timeout(upstream, egress.io_timeout);
  if (!shaken) {
    SSL_free(up);
    write_egress_response(guest, 502, "GitHub's certificate could not be verified");
    return finish();
  }
  SSL* down = new_ssl(config.guest_server_config.get(), guest, std::move(early_data));
  if (down == nullptr) {
    SSL_free(up);
    write_egress_response(guest, 502, "the host could not be reached");
    return finish();
  }
  // No handshake runs here: the first SSL_read on the guest stream performs it, after the 200
  // below has told the guest to begin TLS.
  SSL_set_accept_state(down);
  write_egress_response(guest, 200, "");
  GitProxyCounters counted;
  {
    // The streams hold references to `counted` and to the SSL objects, so they live in an inner
    // scope that ends before either is released.
    GitTlsStream guest_stream(down, egress, counted.to_guest);
    GitTlsStream upstream_stream(up, egress, counted.to_upstream);
    proxy_sandbox_git_http(egress, config, guest_stream, upstream_stream);
  }
  (void)SSL_shutdown(down);
  (void)SSL_shutdown(up);
  SSL_free(down);
  SSL_free(up);
  // The sockets close last because SSL_shutdown above still writes its close notification through
  // them.
  finish();
  counters.to_guest += counted.to_guest;
  counters.to_upstream += counted.to_upstream;
}

}  // namespace nuvra::sandbox
