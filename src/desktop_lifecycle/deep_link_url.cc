/*
 * Splits a link into scheme, host, path, query and fragment, and reads single values from its
 * query. parse_url cleans the text, takes the scheme, cuts off fragment and query, then reads the
 * authority and resolves the path; a link it cannot accept gives nothing. The query is stored
 * still percent-encoded and is decoded by form_urlencoded_pairs on each lookup, on which
 * first_query_pair and url_query_value build. User info and port are passed over and not kept in
 * the result.
 */
#include "desktop_lifecycle/deep_link_url.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

// Compared with the lowercased scheme. For these a backslash counts as a slash, the host is
// lowercased, and a host is required except for "file".
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex; another character gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class EncodeSet { kC0, kFragment, kQuery, kPath };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and all bytes of non-ASCII characters are encoded in each set. "%" is in none of
  // them, so an escape already in the link is not encoded twice.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
  }
  return false;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Char may be signed; without the cast a byte above 0x7F could turn into a negative index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two hex digits after the "%", so "%zz" or a final "%4" stays as text. "%41" gives 4 *
    // 16 + 1 = 65, "A". Decoding is a single pass: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Dots written as escapes count as dots too, in either case of the "e".
bool single_dot(std::string_view s) { return s == "." || ascii_lowercase(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a URL with an authority or an absolute path: segments with "." and ".." resolved.
std::string resolve_path(std::string_view raw, bool special) {
  std::vector<std::string> segments;
  std::string_view rest = raw;
  if (!rest.empty() && (rest.front() == '/' || (special && rest.front() == '\\'))) {
    rest.remove_prefix(1);
  }
  // An empty path stays empty, while "/" runs the loop once and yields one empty segment, hence
  // "/".
  bool done = raw.empty();
  while (!done) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
    const std::string_view segment = rest.substr(0, end);
    const bool last = end >= rest.size();
    if (double_dot(segment)) {
      // At the root there is nothing to remove, so ".." cannot climb above it.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one behind, which keeps the trailing slash: "/a/.."
      // becomes "/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::kPath));
    }
    if (last) {
      done = true;
    } else {
      rest.remove_prefix(end + 1);
    }
  }
  std::string out;
  // Empty segments are written too, so "//settings" comes out unchanged.
  for (const std::string& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  // The views below point into this copy, so it must outlive them; what goes into the result is
  // copied.
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = ascii_lowercase(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // The fragment is cut before the query, so a "?" after "#" belongs to the fragment.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), EncodeSet::kQuery);
    rest = rest.substr(0, question);
  }

  const bool special = std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), url.scheme) !=
                       kSpecialSchemes.end();
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the user info, so an "@" within it does not start the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // Brackets are looked at before the colon search, because the colons inside them do not begin
    // a port.
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        port = authority.substr(close + 2);
      }
    } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (port) {
      std::uint32_t value = 0;
      for (char c : *port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 and cannot overflow, however
        // long the port is.
        if (value > 65535) return std::nullopt;
      }
    }
    if (host.starts_with('[')) {
      for (char c : host.substr(1, host.size() - 2)) {
        if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
      }
      url.host = std::string(host);
    } else {
      if (special && host.empty() && url.scheme != "file") return std::nullopt;
      for (char c : host) {
        if (forbidden_host_code_point(c)) return std::nullopt;
      }
      url.host =
          special ? ascii_lowercase(percent_decode(host)) : percent_encode(host, EncodeSet::kC0);
    }
    url.path = resolve_path(rest, special);
  } else if (rest.starts_with('/')) {
    url.path = resolve_path(rest, false);
  } else {
    // An opaque path ("nuvra:wake/main").
    url.path = percent_encode(rest, EncodeSet::kC0);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // With "<=" an empty query or a trailing "&" takes one more turn, whose empty pair is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      std::string_view name = pair;
      std::string_view value;
      // Splits at the first "=", so "a=b=c" has the value "b=c"; a name alone gets an empty value.
      if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
        name = pair.substr(0, eq);
        value = pair.substr(eq + 1);
      }
      auto decode = [](std::string_view s) {
        // Plus signs are replaced before decoding, so an escaped "%2B" remains a plus.
        std::string plus(s);
        for (char& c : plus) {
          if (c == '+') c = ' ';
        }
        return utf8_lossy(percent_decode(plus));
      };
      out.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> first_query_pair(const ParsedUrl& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  for (auto& [key, value] : form_urlencoded_pairs(*url.query)) {
    // The first match decides even when it is empty; later pairs of that name are not consulted.
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> url_query_value(const ParsedUrl& url, std::string_view name) {
  auto value = first_query_pair(url, name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local value, so a copy is returned.
  return std::string(trimmed);
}

}  // namespace nuvra::desktop_lifecycle
