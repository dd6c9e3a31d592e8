// The direct download of web media: hop checks, pinned requests, streaming with a digest into
// a temporary file, recognition by first bytes and size limits.
#include "domain/video_editor/web_media/web_media_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "domain/connectors/service/public_target.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::web_media {

namespace fs = std::filesystem;
namespace http = utils::http_client;

namespace {

// Fetches media over HTTP, or copies it from a local file, into Artifacts/web under a name made
// from its SHA-256 digest. A fetch follows redirects by hand: the URL is checked, its host is
// resolved to permitted addresses, and the request is pinned to them, anew for each hop. The body
// then flows chunk by chunk through type recognition, the size count, the hash and a hidden
// partial file, which is renamed only after the last byte. The local import takes the same path
// from recognition on, while the streaming variant hands the chunks to a callback and stores
// nothing.
constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Nuvra/3; +https://nuvra.app)";
constexpr std::string_view kAccept = "image/*,audio/*,video/*;q=0.9,*/*;q=0.5";
constexpr std::string_view kNotMediaLong =
    "video_web_media_not_media: the file is not an image, audio or video Nuvra can use (PNG, "
    "JPEG, WebP, GIF, MP3, WAV, FLAC, OGG, M4A, MP4, MOV or WebM)";
constexpr std::string_view kWebPage =
    "video_web_media_not_media: the address is a web page; pass the file's own address (an "
    "image src, a video or audio file link)";

std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

// Accepts tab and the bytes 0x20 to 0x7E, so control characters, DEL and non-ASCII bytes fail; an
// empty text passes.
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A folder on the way: made when missing, else it must be its own canonical path.
Status prepare_folder(const fs::path& folder) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link does not count as missing and
  // falls through to the canonical check.
  auto status = fs::symlink_status(folder, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // mkdir makes one level only, so the parent must exist. EEXIST is accepted because another
    // process may have made the folder since the status call.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail("video_web_media_write_failed: " + system_text(errno));
    }
    return ok();
  }
  // Resolving removes links and dot parts, so a difference means the path leads elsewhere. If root
  // /data/r is a link to /mnt/r, an existing /data/r/Artifacts resolves to /mnt/r/Artifacts and is
  // refused.
  auto canonical = fs::canonical(folder, ec);
  if (ec || canonical != folder) return code("video_web_media_path_invalid");
  return ok();
}

// Without a port in the URL, http gives 80 and https 443. The same number goes into the address
// check and the pin, which must agree.
std::uint16_t url_port(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  return url.scheme() == "http" ? 80 : 443;
}

// Which words a refused address takes: the media fetcher's ("video_web_media_private_address")
// or the public-address guard's own ("web_http_private_address").
enum class RefusalCodes { kMedia, kGuard };

Result<std::vector<std::string>> public_host_addresses(const std::string& host, std::uint16_t port,
                                                       RefusalCodes codes) {
  // A host named in this comma-separated variable is answered with loopback and skips the public
  // target check. Entries are trimmed, so "a.test, b.test" matches the host b.test.
  if (const char* test_hosts = std::getenv("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS")) {
    std::string_view list(test_hosts);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view name = trim(list.substr(0, comma));
      // Names only: an address literal never passes this way.
      if (!name.empty() && name == host &&
          host.find_first_not_of("0123456789.:") != std::string::npos) {
        return std::vector<std::string>{"127.0.0.1"};
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  auto checked = domain::connectors::service::check_public_web_target(host, port);
  if (!checked) {
    // The guard's codes go out unchanged for the streaming caller; for the others they are
    // rewritten to the media prefix.
    if (codes == RefusalCodes::kGuard) return fail(checked.error().code);
    return fail(rename_web_http_error_code(checked.error().code));
  }
  return std::move(*checked);
}

// Builds the entry host:port:addresses that ties the request to the addresses just checked, since
// a second lookup could answer differently. For https and example.com with an IPv4 address A and
// an IPv6 address B it gives example.com:443:A,[B].
Result<std::string> pin_public_address(std::string_view address, RefusalCodes codes) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return code("video_web_media_url_invalid");
  std::string host(parsed->encoded_host());
  // A URL writes an IPv6 literal in brackets; the check gets it bare, while the pin below keeps
  // the host as the URL spells it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::uint16_t port = url_port(*parsed);
  NUVRA_TRY_LET(auto addresses, public_host_addresses(host, port, codes));
  std::string pin = fmt::format("{}:{}:", std::string(parsed->encoded_host()), port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) pin += ",";
    pin += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return pin;
}

// A successful answer whose body is still unread; the exchange must stay alive until the caller
// has drained it. The URL is that of the last hop, not the one first asked for.
struct Response {
  std::unique_ptr<http::HttpExchange> exchange;
  std::string final_url;
};

Result<Response> get_web_media_response(std::string_view address,
                                        RefusalCodes codes = RefusalCodes::kMedia) {
  NUVRA_TRY_LET(auto current, check_web_media_url(address));
  for (int hop = 0;; ++hop) {
    // The first request is hop 0, so a limit of N allows N redirects and N + 1 requests; one more
    // redirect ends here before anything is sent.
    if (hop > kMaxWebMediaRedirects) return code("video_web_media_redirect_invalid");
    auto parsed = boost::urls::parse_absolute_uri(current);
    if (!parsed) return code("video_web_media_url_invalid");
    // Done for each hop, because a redirect may lead to another host whose addresses have not been
    // checked.
    NUVRA_TRY_LET(auto pin, pin_public_address(current, codes));
    http::HttpRequest request;
    request.url = current;
    request.user_agent = std::string(kUserAgent);
    request.headers.emplace_back("Accept", std::string(kAccept));
    request.connect_timeout = std::chrono::seconds(15);
    request.timeout = std::chrono::seconds(180);
    request.resolve.push_back(std::move(pin));
    auto exchange = std::make_unique<http::HttpExchange>(std::move(request));
    if (!exchange->start()) return code("video_web_media_failed");
    const long status = exchange->status();
    if (status >= 200 && status <= 299) return Response{std::move(exchange), current};
    if (status >= 300 && status <= 399) {
      auto location = exchange->header("location");
      // A 3xx answer without a usable Location, such as a 304, is an error here and not a result.
      if (!location || !visible_ascii(*location)) return code("video_web_media_redirect_invalid");
      auto reference = boost::urls::parse_uri_reference(*location);
      if (!reference) return code("video_web_media_redirect_invalid");
      boost::urls::url resolved;
      if (!boost::urls::resolve(*parsed, *reference, resolved)) {
        return code("video_web_media_redirect_invalid");
      }
      // The target must pass the same URL rules as the first address, so a redirect to another
      // scheme or to a URL with user info stops the fetch.
      NUVRA_TRY_ASSIGN(current, check_web_media_url(resolved.buffer()));
      continue;
    }
    return fail(fmt::format("video_web_media_status: HTTP {}", status));
  }
}

// Removes the partial file unless the download reached its final name.
struct PartFile {
  fs::path path;
  int fd = -1;
  bool keep = false;
  // The destructor covers each early return after the part file is set up. A descriptor of -1
  // means none is open, so one already closed by the caller is not closed twice.
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the view shrinks by what was taken and the loop
    // goes on; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("video_web_media_write_failed: " + system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Without a required kind any recognized type passes. The error names what was wanted: requiring
// audio and getting a video gives video_web_media_not_audio.
Status check_kind(const WebMediaType& type, std::optional<std::string_view> required) {
  if (required && type.kind != *required) return fail("video_web_media_not_" + std::string(*required));
  return ok();
}

}  // namespace

// Returns the trimmed text as written, not a normalized form. It needs http or https and a host,
// and refuses user info; the absolute-URI grammar also leaves out fragments, so "#x" at the end
// fails.
Result<std::string> check_web_media_url(std::string_view address) {
  const std::string text(trim(address));
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return code("video_web_media_url_invalid");
  const auto scheme = parsed->scheme();
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() ||
      parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return code("video_web_media_url_invalid");
  }
  return text;
}

// Replaces each "web_http", eight characters long, and copies the text between:
// web_http_private_address becomes video_web_media_private_address. The search resumes after the
// match in the input, so replaced text is not scanned again.
std::string rename_web_http_error_code(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find("web_http", start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out += "video_web_media";
    start = at + 8;
  }
  out.append(text.substr(start));
  return out;
}

Result<std::string> pin_public_web_media_address(std::string_view address) {
  return pin_public_address(address, RefusalCodes::kMedia);
}

Result<std::vector<std::string>> check_public_web_media_host(const std::string& host,
                                                             std::uint16_t port) {
  return public_host_addresses(host, port, RefusalCodes::kMedia);
}

Result<fs::path> prepare_web_artifacts_folder(const fs::path& root) {
  // The outer folder comes first, since each call makes a single level and checks it for links
  // before anything is placed inside.
  NUVRA_TRY(prepare_folder(root / "Artifacts"));
  const fs::path folder = root / "Artifacts" / "web";
  NUVRA_TRY(prepare_folder(folder));
  return folder;
}

Result<FetchedWebMedia> fetch_web_media_to_artifacts(const fs::path& root,
                                                     std::string_view address,
                                                     std::optional<std::string_view> required_kind) {
  NUVRA_TRY_LET(auto response, get_web_media_response(address));
  std::string content_type;
  // A header with other bytes is treated as absent. Lowercasing lets the comparison below ignore
  // case, and the prefix match there also takes "text/html; charset=utf-8".
  if (auto header = response.exchange->header("content-type"); header && visible_ascii(*header)) {
    content_type = std::string(*header);
    for (char& c : content_type) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (content_type.starts_with("text/html")) return code(kWebPage);
  std::optional<std::uint64_t> declared;
  if (auto length = response.exchange->header("content-length")) {
    char* end = nullptr;
    const std::string text(*length);
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // The declared length counts only if the whole header was read as a number; "12x" or an empty
    // value is ignored, and the running count still enforces the limit.
    if (!text.empty() && end && *end == '\0') declared = value;
  }

  NUVRA_TRY_LET(const fs::path folder, prepare_web_artifacts_folder(root));
  // Made in the destination folder so that the final rename stays on one file system and is
  // atomic.
  PartFile part{folder / ("." + new_uuid_v4() + ".part")};
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (part.fd < 0) return fail("video_web_media_write_failed: " + system_text(errno));

  std::string head;
  std::optional<WebMediaType> type;
  std::uint64_t count = 0;
  Sha256Hasher sha;
  for (;;) {
    auto chunk = response.exchange->read_some();
    if (!chunk) return code("video_web_media_failed");
    if (!*chunk) break;
    const std::string& data = **chunk;
    if (data.empty()) continue;
    if (!type) {
      // Gathers at most 64 bytes across chunks: with 10 held, a chunk of 100 adds 54. Recognition
      // waits for 16 bytes, because the first chunk may be too short to tell.
      head.append(data.substr(0, 64 - std::min<std::size_t>(head.size(), 64)));
      if (head.size() >= 16) {
        type = sniff_web_media_type(head, content_type);
        if (!type) return code(kNotMediaLong);
        NUVRA_TRY(check_kind(*type, required_kind));
        // The limit depends on the kind, so the declared length can be judged only now; a file
        // that is too large is dropped before this chunk is written.
        if (declared && *declared > web_media_size_limit(type->kind)) {
          return fail(web_media_too_large_error(type->kind));
        }
      }
    }
    count += data.size();
    // The type is still unknown only while fewer than 16 bytes have arrived, so the video limit
    // stands in just for that short start.
    const std::string_view kind = type ? type->kind : std::string_view("video");
    if (count > web_media_size_limit(kind)) return fail(web_media_too_large_error(kind));
    sha.update(data);
    NUVRA_TRY(write_all(part.fd, data));
  }
  if (!type) {
    // Reached when the whole body was under 16 bytes, including an empty one; it gets one last try
    // with what there is.
    type = sniff_web_media_type(head, content_type);
    if (!type) return code("video_web_media_not_media");
    NUVRA_TRY(check_kind(*type, required_kind));
  }
  // The data is flushed before the rename, so that the final name does not appear ahead of its
  // contents after a crash.
  if (::fsync(part.fd) != 0) return fail("video_web_media_write_failed: " + system_text(errno));
  const std::string digest = sha.hex_final();
  ::close(part.fd);
  part.fd = -1;
  // The name depends only on content and type, so fetching the same file again lands on the same
  // path and replaces it with equal bytes.
  const std::string relative =
      "Artifacts/web/" + digest + "." + std::string(type->extension);
  const fs::path absolute = root / "Artifacts" / "web" / (digest + "." + std::string(type->extension));
  if (::rename(part.path.c_str(), absolute.c_str()) != 0) {
    return fail("video_web_media_write_failed: " + system_text(errno));
  }
  // Set only after the rename has succeeded; until then a failure still removes the partial file.
  part.keep = true;
  return FetchedWebMedia{absolute, relative, digest, response.final_url, std::nullopt, *type, count};
}

// Passes the body on without checking type or size, which is left to the callback; its first error
// stops the stream and is returned. The flag in the failure is false when no successful response
// was obtained and true once the body was being read.
std::expected<void, WebStreamFailure> stream_web_media_response(
    std::string_view address, const std::function<Status(std::string_view)>& on_chunk) {
  auto response = get_web_media_response(address, RefusalCodes::kGuard);
  if (!response) return std::unexpected(WebStreamFailure{response.error().text(), false});
  for (;;) {
    auto chunk = response->exchange->read_some();
    if (!chunk) return std::unexpected(WebStreamFailure{"video_web_media_failed", true});
    if (!*chunk) return {};
    if ((*chunk)->empty()) continue;
    if (Status taken = on_chunk(**chunk); !taken) {
      return std::unexpected(WebStreamFailure{taken.error().text(), true});
    }
  }
}

Result<FetchedWebMedia> import_local_file_to_web_artifacts(const fs::path& root,
                                                           const fs::path& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return code("video_web_media_failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  std::string head(64, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so the loop runs until 64 bytes are held or the file ends;
  // a shorter file is recognized from what it has.
  while (got < head.size()) {
    const ssize_t n = ::read(in, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code("video_web_media_failed");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  const std::optional<WebMediaType> type = sniff_web_media_type(head, "");
  if (!type) return code("video_web_media_not_media");
  struct stat st {};
  if (::fstat(in, &st) != 0) return code("video_web_media_failed");
  const std::uint64_t limit = web_media_size_limit(type->kind);
  // Refuses by the size on disk before any folder is made or byte copied; the count in the copy
  // loop catches a file that grows meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(web_media_too_large_error(type->kind));

  const fs::path folder = root / "Artifacts" / "web";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("video_web_media_write_failed: " + ec.message());
  std::error_code folder_ec;
  std::error_code root_ec;
  const fs::path canonical_folder = fs::canonical(folder, folder_ec);
  const fs::path canonical_root = fs::canonical(root, root_ec);
  // Both sides are resolved, so the root itself may be reached through a link, unlike in the
  // download's folder check, but Artifacts and web below it may not be links.
  if (static_cast<bool>(folder_ec) != static_cast<bool>(root_ec) ||
      (!folder_ec && canonical_folder != canonical_root / "Artifacts" / "web")) {
    return code("video_web_media_path_invalid");
  }

  PartFile part{folder / ("." + new_uuid_v4() + ".part")};
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (part.fd < 0) return fail("video_web_media_write_failed: " + system_text(errno));
  Sha256Hasher sha;
  // These bytes were already taken from the descriptor and will not be read again, so they must be
  // hashed, written and counted before the rest.
  sha.update(head);
  NUVRA_TRY(write_all(part.fd, head));
  std::uint64_t count = head.size();
  std::string buffer(262144, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code("video_web_media_failed");
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    // Tested before the piece is written, so the partial file does not grow past the limit.
    if (count > limit) return fail(web_media_too_large_error(type->kind));
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    sha.update(piece);
    NUVRA_TRY(write_all(part.fd, piece));
  }
  ::close(part.fd);
  part.fd = -1;
  const std::string digest = sha.hex_final();
  const std::string name = digest + "." + std::string(type->extension);
  const fs::path absolute = folder / name;
  if (::rename(part.path.c_str(), absolute.c_str()) != 0) {
    return fail("video_web_media_write_failed: " + system_text(errno));
  }
  part.keep = true;
  return FetchedWebMedia{absolute, "Artifacts/web/" + name, digest, "", std::nullopt, *type, count};
}

}  // namespace nuvra::domain::video_editor::web_media
