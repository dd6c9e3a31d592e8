// Public address test, commit text check and guarded zip extraction of package archives.
#include "domain/plugins/package_archive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <memory>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

// Checks, fetches and unpacks plugin package archives. Both fetches go through one guarded request
// builder, which resolves the host through the injected network, refuses the whole answer if one
// address is not public, and pins the request to the addresses it checked. A download is counted
// against a byte limit while it is written to a new file. Extraction splits each entry name into
// components, strips and filters them, resolves ".." and then writes under running file and byte
// totals. Refusals come back as package codes, so callers tell cases apart by that text.
bool ipv4_public(std::uint32_t a) {
  const auto in = [&](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return !(a == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) ||
           in(0xC0000200, 24) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
           in(0xE0000000, 4) || a == 0xFFFFFFFF);
}

struct ZipCloser {
  // zip_discard closes without writing anything back, which suits an archive that is only read.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::unexpected<Error> unsafe() { return fail("plugin_package_unsafe"); }

// Splits an entry name into its components ("." and empty ones dropped); none when the name is
// absolute or carries a drive.
std::optional<std::vector<std::string>> name_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  // A colon in second place is taken as a drive, so "C:\x" is refused, and so is a plain name such
  // as "a:b".
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // Both slashes separate, so "a/x.md" and "a\x.md" give the same components and later collide
    // as one target.
    const std::size_t end = name.find_first_of("/\\", start);
    std::string part(name.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                      : end - start));
    // "a//./b/" becomes a, b. A ".." is kept here because only resolved() can tell whether it is
    // allowed.
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The level rule: ".." only leaves folders entered before. The resolved components, or none.
std::optional<std::vector<std::string>> resolved(const std::vector<std::string>& parts) {
  // Works as a stack: "a/../b.md" pushes a, pops it and leaves b.md, while "../evil" meets an
  // empty stack and gives none. "a/.." succeeds with an empty result, which callers must handle.
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else {
      out.push_back(part);
    }
  }
  return out;
}

namespace hc = utils::http_client;
constexpr std::chrono::seconds kPackageHttpWait{120};

// The request template of a guarded client: the host pinned to the addresses that passed.
Result<hc::HttpRequest> package_http_client(const PackageNetwork& network,
                                            const boost::urls::url_view& url) {
  // Address literals are turned into their numeric text without brackets. Other host forms leave
  // the text empty and are refused below.
  std::string host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      host = url.host_name();
      break;
    default:
      break;
  }
  if (host.empty()) return fail("plugin_package_link_invalid");
  std::uint16_t port = 443;
  if (url.has_port()) {
    port = url.port_number();
  } else if (url.scheme() == "http") {
    port = 80;
  }
  // Calling an empty std::function would throw, so a network without a resolver fails like a
  // failed lookup.
  if (!network.resolve) return fail("plugin_package_download_failed");
  auto addresses = network.resolve(host, port);
  if (!addresses) return fail("plugin_package_download_failed");
  if (addresses->empty()) return fail("plugin_package_link_invalid");
  std::string pinned = fmt::format("{}:{}:", url.host_type() == boost::urls::host_type::ipv6
                                                 ? "[" + host + "]"
                                                 : host,
                                   port);
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const std::string& a = (*addresses)[i];
    // One bad address refuses the host even when the others are public, because the connection
    // could pick any address of the list.
    if (!is_public_ip_address(a)) return fail("plugin_package_link_invalid");
    pinned += (i == 0 ? "" : ",") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
  }
  hc::HttpRequest request;
  request.url = std::string(url.buffer());
  // Pinning keeps the connection on the checked addresses. A second lookup at connect time could
  // give a different answer that nobody has checked.
  request.resolve = {std::move(pinned)};
  request.connect_to = network.connect_to;
  request.connect_timeout = kPackageHttpWait;
  request.stall_timeout = kPackageHttpWait;
  request.user_agent = "Nuvra";
  return request;
}

Status create_package_download_file(const fs::path& path, int& fd) {
  // O_EXCL makes an existing path an error, so a download never overwrites or appends to a file.
  // The descriptor goes out through the parameter because Status carries no value.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("plugin_package_download_failed");
  return ok();
}

}  // namespace

PackageNetwork system_package_network() {
  PackageNetwork network;
  network.resolve = [](const std::string& host,
                       std::uint16_t port) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return fail("resolve {} failed: {}", host, ::gai_strerror(rc));
    }
    std::vector<std::string> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      // The address sits at a different offset in the two socket structures, so the family has to
      // choose the cast before inet_ntop reads it.
      const void* raw = a->ai_family == AF_INET
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
  };
  return network;
}

Result<std::string> resolve_github_commit(const PackageNetwork& network, std::string_view owner,
                                          std::string_view repository,
                                          std::string_view reference) {
  auto root = boost::urls::parse_absolute_uri(network.github_api_root);
  if (!root) return fail("plugin_package_link_invalid");
  boost::urls::url url(*root);
  auto segments = url.segments();
  // A root ending in "/" has an empty last segment. Dropping it makes "/api/" continue as
  // "/api/repos/..." and not "/api//repos/...".
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  // Each part is one encoded segment: a "/" inside the reference travels as "%2F".
  for (const std::string_view part :
       {std::string_view("repos"), owner, repository, std::string_view("commits"), reference}) {
    segments.push_back(part);
  }
  NUVRA_TRY_LET(hc::HttpRequest request, package_http_client(network, url));
  request.headers = {{"Accept", "application/vnd.github.sha"}};
  // The expected body is a bare commit text, so a small cap is enough, and a longer body is
  // flagged as truncated and refused below.
  hc::HttpReply reply = hc::fetch(request, 4096);
  if (reply.failure) return fail("plugin_package_download_failed");
  if (reply.status == 404 || reply.status == 422) return fail("plugin_package_not_found");
  if (reply.status < 200 || reply.status > 299 || reply.body_truncated) {
    return fail("plugin_package_download_failed");
  }
  // Trimming comes first because the check wants exactly 40 characters and would refuse a trailing
  // newline.
  const std::string_view commit = trim(reply.body);
  if (!is_full_commit_sha(commit)) return fail("plugin_package_download_failed");
  return std::string(commit);
}

Status download_package_archive(const PackageNetwork& network, std::string_view url_text,
                                const fs::path& destination) {
  auto url = boost::urls::parse_absolute_uri(url_text);
  if (!url || url->scheme() != "https") return fail("plugin_package_link_invalid");
  NUVRA_TRY_LET(hc::HttpRequest request, package_http_client(network, *url));
  request.headers = {{"Accept-Encoding", "identity"}};
  hc::HttpExchange exchange(std::move(request));
  if (!exchange.start()) return fail("plugin_package_download_failed");
  if (exchange.status() == 404) return fail("plugin_package_not_found");
  if (exchange.status() < 200 || exchange.status() > 299) {
    return fail("plugin_package_download_failed");
  }
  // An early refusal before the file is created. A length that is absent, malformed or too big for
  // 64 bits is ignored here, since the loop below counts the real bytes anyway.
  if (auto length = exchange.header("content-length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] =
        std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size() &&
        announced > kPackageArchiveLimit) {
      return fail("plugin_package_too_large");
    }
  }
  int fd = -1;
  NUVRA_TRY(create_package_download_file(destination, fd));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::uint64_t received = 0;
  for (;;) {
    auto piece = exchange.read_some();
    // The outer result reports a failed read and the inner optional the end of the body, so both
    // must be tested before the bytes are used.
    if (!piece) return fail("plugin_package_download_failed");
    if (!*piece) break;
    // Never more than one byte past the limit reaches the file.
    const std::string& bytes = **piece;
    // The subtraction cannot wrap, as the loop returns once received passes the limit. With 10
    // bytes left and a piece of 100, keep is 11, which takes received to limit + 1 and triggers
    // the refusal.
    const std::size_t keep = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), kPackageArchiveLimit + 1 - received));
    std::size_t done = 0;
    while (done < keep) {
      const ssize_t n = ::write(fd, bytes.data() + done, keep - done);
      // write may take only part of the data or be interrupted by a signal, so done advances by
      // what was really written.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("plugin_package_download_failed");
      done += static_cast<std::size_t>(n);
    }
    received += keep;
    if (received > kPackageArchiveLimit) return fail("plugin_package_too_large");
  }
  return ok();
}

bool is_public_ip_address(std::string_view address) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return ipv4_public((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | bytes[3]);
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  bool zero_head = true;
  for (int i = 0; i < 10; ++i) mapped &= bytes[i] == 0;
  for (int i = 0; i < 15; ++i) zero_head &= bytes[i] == 0;
  if (mapped) {
    return ipv4_public((std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                       (std::uint32_t{bytes[14]} << 8) | bytes[15]);
  }
  if (zero_head && (bytes[15] == 0 || bytes[15] == 1)) return false;  // :: and ::1
  if (bytes[0] == 0xFF) return false;                                  // ff00::/8
  if ((bytes[0] & 0xFE) == 0xFC) return false;                         // fc00::/7
  // The mask keeps the top two bits of the second byte: febf gives 0x80 and is refused, fec0 gives
  // 0xC0 and passes.
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return false;     // fe80::/10
  return true;
}

bool is_full_commit_sha(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Status extract_package_archive(const fs::path& archive, const fs::path& destination,
                               const std::optional<std::string>& subfolder, bool always_strip) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(
      ::zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) return fail("plugin_package_not_recognized");
  const zip_int64_t count = ::zip_get_num_entries(zip.get(), 0);
  if (count < 0) return fail("plugin_package_not_recognized");

  // All names are gathered first because the top folder decision needs every one of them before
  // anything is written.
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = ::zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail("plugin_package_not_recognized");
    names.emplace_back(name);
  }
  // One shared top folder of a plain zip is the package's wrapper, not part of it.
  bool strip = always_strip;
  if (!strip && !names.empty() && names.front().find('/') != std::string::npos) {
    const std::string top = names.front().substr(0, names.front().find('/'));
    strip = true;
    for (const std::string& n : names) {
      const std::size_t slash = n.find('/');
      // Only "/" counts here. An entry without one, such as "y.md" beside "top/x.md", clears strip
      // for the whole archive.
      strip &= slash != std::string::npos && n.compare(0, slash, top) == 0;
    }
  }
  std::vector<std::string> below;
  if (subfolder) {
    auto parts = name_components(*subfolder);
    if (!parts) return unsafe();
    below = std::move(*parts);
  }

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail("plugin_package_download_failed");
  if (count == 0) return fail("plugin_package_not_found");

  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (::zip_stat_index(zip.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
      return fail("plugin_package_not_recognized");
    }
    const std::string& name = names[static_cast<std::size_t>(i)];
    auto parts = name_components(name);
    // The full name is judged before any entry is skipped, so a bad name outside the wanted
    // subfolder still refuses the whole archive.
    if (!parts || !resolved(*parts)) return unsafe();
    std::vector<std::string> rest(parts->begin(), parts->end());
    if (strip && !rest.empty()) rest.erase(rest.begin());
    if (!below.empty()) {
      // The size test must come first, as std::equal would otherwise read past the end of rest.
      if (rest.size() < below.size() || !std::equal(below.begin(), below.end(), rest.begin())) {
        continue;
      }
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(below.size()));
    }
    if (rest.empty()) continue;
    // Resolved again because stripping can remove the folder a ".." relied on: "top/../b" is fine
    // as a whole, but "../b" is left after the strip.
    auto target_parts = resolved(rest);
    if (!target_parts) return unsafe();
    if (target_parts->empty()) continue;
    bool in_git = false;
    // Matches at any depth. Skipped entries reach neither the link check nor the totals.
    for (const std::string& part : *target_parts) in_git |= part == ".git";
    if (in_git) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Archives made on Unix keep the file mode in the upper 16 bits, and 0120000 under the type
    // mask marks a symbolic link.
    if (::zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000) {
      return unsafe();
    }
    fs::path target = destination;
    for (const std::string& part : *target_parts) target /= part;
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(target, ec);
      if (ec) return fail("plugin_package_download_failed");
      continue;
    }
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
    // files counts those already written, so the 5000th is accepted and the next one refused. The
    // declared size lets a large entry fail before it is read.
    if (files == kPackageExtractedFileLimit || bytes + declared > kPackageExtractedByteLimit) {
      return fail("plugin_package_too_large");
    }
    // For 2097152 declared bytes the bound is 20971, so an entry packed into 20969 bytes or fewer
    // is refused. Exactly 1048576 declared bytes is not checked.
    if (declared > kPackageCompressionCheckedAbove && compressed + 1 < declared / 100) {
      return unsafe();
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("plugin_package_download_failed");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // EEXIST usually means that two entries resolve to one path, and this is how duplicates are
    // caught without keeping a set of names.
    if (fd < 0) return errno == EEXIST ? unsafe() : fail("plugin_package_download_failed");
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(::zip_fopen_index(zip.get(), index, 0));
    if (!entry) return fail("plugin_package_not_recognized");
    // Bounded by what is left of the total, whatever the entry declared.
    const std::uint64_t room = kPackageExtractedByteLimit - bytes;
    std::uint64_t copied = 0;
    std::vector<char> buffer(65536);
    for (;;) {
      // Reads at most one byte more than the room left, enough to prove an overrun. With 10 bytes
      // of room it stops at 11, and copied > room then refuses.
      const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), room + 1 - copied);
      if (want == 0) break;
      const zip_int64_t got = ::zip_fread(entry.get(), buffer.data(), want);
      if (got < 0) return fail("plugin_package_not_recognized");
      if (got == 0) break;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(got)) {
        const ssize_t n = ::write(fd, buffer.data() + done, static_cast<std::size_t>(got) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("plugin_package_not_recognized");
        done += static_cast<std::size_t>(n);
      }
      copied += static_cast<std::uint64_t>(got);
    }
    if (copied > room) return fail("plugin_package_too_large");
    ++files;
    // Adds the bytes really copied, not the declared size. As copied never exceeds room here,
    // bytes stays within the limit and the next room cannot wrap.
    bytes += copied;
  }
  // Reached when the entries were folders, ".git" content or outside the subfolder. Folder entries
  // do not count as files.
  if (files == 0) return fail("plugin_package_not_found");
  return ok();
}

}  // namespace nuvra::domain::plugins
