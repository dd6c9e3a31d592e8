// The part of the WHATWG URL rules the product's links need: the scheme in lower case, a host
// compared exactly as written (opaque for non-special schemes), the path with its dot segments
// resolved, and the query read as form data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::desktop_lifecycle {

struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // nothing for "nuvra:wake/main"
  std::string path;                 // percent-encoded as the parser leaves it
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing for text the WHATWG parser refuses without a base URL (no scheme, a forbidden host
// code point, a bad port, an empty host of a special scheme).
std::optional<ParsedUrl> parse_url(std::string_view input);

// application/x-www-form-urlencoded: "&"-separated pairs, "+" as a space, percent escapes
// decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);

// The first pair named `name` (exact), decoded and trimmed; nothing when there is none or that
// first value is blank (later pairs of the name are not consulted).
std::optional<std::string> url_query_value(const ParsedUrl& url, std::string_view name);
// The first pair named `name`, decoded, untrimmed.
std::optional<std::string> first_query_pair(const ParsedUrl& url, std::string_view name);

}  // namespace nuvra::desktop_lifecycle
