/*
 * Rewrites an address as typed or found on a page into text that a strict URL parser accepts.
 * prepare_url_text cuts off the fragment, finds the authority, converts the host through ICU when
 * it is not plain ASCII, and passes path and query to append_encoded. It gives none only when the
 * host cannot be converted; other faults are left for the parser to find. remove_dot_segments
 * works on a bare path and is not called by prepare_url_text, so a caller that wants both has to
 * call both.
 */
#include "domain/image_materials/website_address.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

// The host errors a browser does not hold against a name.
constexpr std::uint32_t kIgnoredHostErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Made on the first call and shared from then on. If ICU cannot create it, the null is kept as
// well, and domain_to_ascii then refuses each name it is given.
const icu::IDNA* uts46() {
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps letters such as "ß" instead of mapping them to "ss", as
    // current browsers do.
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return idna.get();
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed and would pass
    // for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands, so "a%2" stays "a%2". The hex
    // check also keeps std::stoi from throwing.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What a URL's path or query may hold as it stands; everything else is percent-encoded.
bool kept_as_is(unsigned char c, bool query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is missing here because append_encoded decides on it. "?" is kept in the query only, since
  // in a path it would start one.
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos || (query && c == '?');
}

// A host name in its ASCII form, as a browser looks it up; none when it is no valid name.
std::optional<std::string> domain_to_ascii(const std::string& name) {
  const icu::IDNA* idna = uts46();
  // Percent-decoding can yield any bytes, "%FF" for one, so the name has to be checked as UTF-8
  // first.
  if (!idna || !is_valid_utf8(name)) return std::nullopt;
  std::string ascii;
  icu::StringByteSink<std::string> sink(&ascii);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink,
                         info, status);
  // ICU reports a bad name in the info's error bits, not in the status, so both are tested.
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnoredHostErrors) != 0 || ascii.empty()) {
    return std::nullopt;
  }
  return ascii;
}

void append_encoded(std::string& out, std::string_view part, bool query) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    // A complete escape is left alone so that it is not encoded twice: "%20" stays "%20", while
    // the lone sign in "100%" becomes "%25".
    const bool escape =
        c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2]);
    if (escape || kept_as_is(c, query)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace

std::optional<std::string> prepare_url_text(std::string_view text) {
  // The fragment goes first, so that a "?" inside it is not taken for the start of a query.
  std::string rest(text.substr(0, text.find('#')));
  // Equal to the size of the text when there is no query, which the test near the end relies on.
  const std::size_t query_at = std::min(rest.find('?'), rest.size());
  for (std::size_t i = 0; i < query_at; ++i) {
    if (rest[i] == '\\') rest[i] = '/';
  }
  // Where the authority starts: after a scheme's "://", or after the "//" of an address
  // relative to the scheme.
  std::size_t authority_begin = std::string::npos;
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos && scheme_end > 0 && rest.find_first_of("/?") >= scheme_end) {
    authority_begin = scheme_end + 3;
  } else if (rest.starts_with("//")) {
    authority_begin = 2;
  }
  std::string out;
  std::size_t path_begin = 0;
  if (authority_begin != std::string::npos) {
    const std::size_t authority_end =
        std::min(rest.find('/', authority_begin), std::min(query_at, rest.size()));
    std::string authority = rest.substr(authority_begin, authority_end - authority_begin);
    // The last "@" ends the user information, so an earlier one cannot be mistaken for the start
    // of the host.
    const std::size_t at = authority.rfind('@');
    const std::size_t host_begin = at == std::string::npos ? 0 : at + 1;
    std::size_t host_end = authority.size();
    // An IPv6 literal in brackets has colons of its own, so the text is not split at a port there.
    if (authority.find('[', host_begin) == std::string::npos) {
      host_end = std::min(authority.find(':', host_begin), authority.size());
    }
    const std::string host = authority.substr(host_begin, host_end - host_begin);
    if (!is_ascii(host) || host.find('%') != std::string::npos) {
      auto ascii = domain_to_ascii(percent_decode(host));
      if (!ascii) return std::nullopt;
      // Only the host is replaced; user information and port stay around it.
      authority.replace(host_begin, host_end - host_begin, *ascii);
    }
    out = rest.substr(0, authority_begin) + authority;
    path_begin = authority_end;
  }
  append_encoded(out, std::string_view(rest).substr(path_begin, query_at - path_begin),
                 /*query=*/false);
  if (query_at < rest.size()) {
    out += '?';
    append_encoded(out, std::string_view(rest).substr(query_at + 1), /*query=*/true);
  }
  return out;
}

std::string remove_dot_segments(std::string_view path) {
  // Used as a stack of views into the path: a name is pushed and ".." pops the last one.
  std::vector<std::string_view> kept;
  bool trailing = false;
  std::size_t at = path.starts_with('/') ? 1 : 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, slash - at);
    const bool last = slash == path.size();
    trailing = false;
    if (segment == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      trailing = true;
    } else if (segment == ".") {
      trailing = true;
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." gives "/a/".
  if (trailing || out.empty()) out += '/';
  return out;
}

}  // namespace nuvra::domain::image_materials
