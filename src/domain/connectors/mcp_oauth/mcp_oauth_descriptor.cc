// Review of an MCP server's OAuth metadata. Discovery tries the places servers publish their
// documents in a fixed order; the digest covers the metadata as received, so a server that
// reorders its arrays changes it while one that reorders its members does not.
#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"

#include <algorithm>
#include <cstdint>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::mcp_oauth {

namespace bj = boost::json;
namespace hc = utils::http_client;

namespace {

constexpr std::string_view kLogTarget = "nuvra::connectors::mcp_oauth";
// Applied to each request separately, and to its connect phase as well, so the time a whole
// discovery can take grows with the number of URLs it tries.
constexpr std::chrono::seconds kDiscoveryTimeout{30};
// Metadata documents are small; a larger body is treated as a failed read.
constexpr std::size_t kMetadataBodyLimit = 1 << 20;

// Serves two ends: parse_web_url drops a port equal to the one given here, and is_special takes
// having an entry here as its test.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is named apart because it is special but has no default port to be found by.
bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// The pieces of a URL that the origin, well-known and security rules work on. The authority holds
// userinfo, host and non-default port, while host stands alone so that it can be compared exactly.
// Query and fragment are not kept, so normalize_web_url takes them from a parse of its own.
struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower-cased, IPv6 in brackets
  std::string authority;
  std::string path;
  bool has_host = false;
};

std::optional<ParsedUrl> parse_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  ParsedUrl out;
  out.scheme = ascii_lowercase(parsed->scheme());
  if (parsed->has_authority()) {
    out.has_host = !parsed->encoded_host_and_port().empty() && !parsed->encoded_host().empty();
    out.host = ascii_lowercase(parsed->encoded_host_address());
    // The host address comes without its brackets. They go back on so that the authority stays a
    // valid one and is_secure_oauth_url can compare with "[::1]".
    if (parsed->host_type() == boost::urls::host_type::ipv6) out.host = "[" + out.host + "]";
    std::string authority;
    if (parsed->has_userinfo()) authority += std::string(parsed->encoded_userinfo()) + "@";
    authority += out.host;
    if (parsed->has_port()) {
      const std::string port(parsed->port());
      const auto fallback = default_port(out.scheme);
      // "host:" has a port that is empty, which is dropped just like the scheme's default. A
      // scheme without a default port keeps whatever number it names.
      if (!port.empty() && !(fallback && parsed->port_number() == *fallback)) {
        authority += ":" + std::to_string(parsed->port_number());
      }
    }
    out.authority = std::move(authority);
  } else if (is_special(out.scheme)) {
    return std::nullopt;
  }
  out.path = std::string(parsed->encoded_path());
  if (out.path.empty() && is_special(out.scheme)) out.path = "/";
  return out;
}

std::string origin_of(const ParsedUrl& url) {
  return url.scheme + ":" + (url.authority.empty() && !url.has_host ? "" : "//") + url.authority;
}

// The path without its leading and trailing "/".
std::string trimmed_path(const ParsedUrl& url) {
  // "/mcp/" becomes "mcp" and "/" becomes empty, which callers read as a server at the root. The
  // inner slashes stay, so the result can be put after a "/" as it is.
  std::string_view p = url.path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

// `reference` as an absolute URL, or resolved against `base`.
std::optional<std::string> resolve_url(std::string_view reference, std::string_view base) {
  if (auto absolute = boost::urls::parse_uri(reference); absolute) {
    return std::string(absolute->buffer());
  }
  auto base_url = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!base_url || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base_url, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  // std::unique removes adjacent equals only, so the sort has to come first.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

bool is_hex_digest(std::string_view digest) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. The size test also keeps the begin() +
  // 7 below within the text.
  if (digest.size() != 71 || !digest.starts_with("sha256:")) return false;
  return std::all_of(digest.begin() + 7, digest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// ---- discovery ----

class Discovery {
 public:
  // Keeps a reference to the fetch function, which must outlive this object.
  explicit Discovery(const McpOAuthFetch& fetch) : fetch_(fetch) {}

  // The authorization server metadata, none when nothing was found; an error ends discovery.
  Result<std::optional<bj::object>> run(const std::string& server_url) {
    auto server = parse_web_url(server_url);
    if (!server) return fail("mcp_oauth_discovery_unavailable");
    // Stays empty when no protected resource metadata is found or read; discovery then goes
    // straight to the server's own origin.
    std::vector<std::string> as_candidates;
    if (auto metadata_url = find_resource_metadata_url(server_url, *server)) {
      // Fetched without asking first_time: when the URL answered the probe with 200 it is already
      // in seen_, and the probe did not keep its body.
      hc::HttpReply reply = get(*metadata_url);
      if (!reply.failure && reply.status == 200 && !reply.body_truncated) {
        boost::system::error_code ec;
        bj::value doc = bj::parse(reply.body, ec);
        // Read by hand: a document naming a key twice is no document.
        if (ec || !doc.is_object() || json::names_a_key_twice(reply.body)) {
          NUVRA_LOG_DEBUG(kLogTarget, "protected resource metadata at {} is not a document",
                          *metadata_url);
          // A document that was read but is malformed ends discovery, whereas one that could not
          // be read falls through to the last resort below.
          return fail("mcp_oauth_discovery_unavailable");
        }
        NUVRA_TRY_ASSIGN(as_candidates, authorization_servers(doc.as_object(), *metadata_url));
      } else {
        NUVRA_LOG_DEBUG(kLogTarget, "protected resource metadata at {} unavailable (status {})",
                        *metadata_url, reply.status);
      }
    }
    // The first candidate with usable metadata wins. An error from one candidate ends the loop, so
    // later ones are not tried after it.
    for (const std::string& candidate : as_candidates) {
      NUVRA_TRY_LET(auto found, fetch_authorization_server(candidate));
      if (found) return found;
    }
    // Last resort: the MCP server is treated as its own authorization server. URLs already
    // requested for a candidate are skipped through seen_.
    return fetch_authorization_server(server_url);
  }

 private:
  // Reports trouble only through the reply, so callers check failure, status and truncation
  // themselves.
  hc::HttpReply get(const std::string& url) {
    hc::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("MCP-Protocol-Version", std::string(kMcpProtocolVersion));
    request.headers.emplace_back("Accept", "application/json");
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDiscoveryTimeout);
    request.connect_timeout = request.timeout;
    return fetch_(request);
  }

  // Each candidate once, in the order first seen.
  bool first_time(const std::string& url) {
    // Compares the exact text, so two spellings of one URL count as two candidates.
    if (std::find(seen_.begin(), seen_.end(), url) != seen_.end()) return false;
    seen_.push_back(url);
    return true;
  }

  // Gives the URL where resource metadata should be read, not the metadata: the probed URL itself
  // on a 200, or the one a 401 challenge names. Other answers, and URLs seen before, give none,
  // and the caller moves on to its next candidate.
  std::optional<std::string> probe(const std::string& url) {
    if (!first_time(url)) return std::nullopt;
    hc::HttpReply reply = get(url);
    // Status 0 means no answer came. A failure that still has a status goes on, because the code
    // below needs just the status and headers, not the body.
    if (reply.failure && reply.status == 0) {
      NUVRA_LOG_DEBUG(kLogTarget, "probe {} failed: {}", url, reply.failure->message);
      return std::nullopt;
    }
    if (reply.status == 200) return url;
    if (reply.status != 401) return std::nullopt;
    for (const auto& [name, value] : reply.headers) {
      // The comparison is exact, so it relies on the reply's header names being in lower case.
      if (name != "www-authenticate") continue;
      // Bytes from 0x80 up fail this test whether char is signed or not: they are either negative
      // or above 0x7e. Such a header is skipped and the next one is still looked at.
      const bool printable = std::all_of(
          value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
      if (!printable) continue;
      auto params = challenge_params(value);
      // The scope is logged and has no effect on the result.
      if (auto scope = params.find("scope"); scope != params.end()) {
        NUVRA_LOG_DEBUG(kLogTarget, "challenge of {} names the scope {}", url, scope->second);
      }
      auto metadata = params.find("resource_metadata");
      if (metadata == params.end()) continue;
      // The parameter may be relative to the probed URL. If it cannot be resolved, a further
      // www-authenticate header may still supply one.
      if (auto resolved = resolve_url(trim(metadata->second), url)) return resolved;
    }
    return std::nullopt;
  }

  // The auth-params of a challenge: name=token or name="quoted", names lower-cased.
  static std::map<std::string, std::string> challenge_params(std::string_view value) {
    // For example, Bearer scope="a b", resource_metadata="/meta" gives scope as "a b" and
    // resource_metadata as "/meta"; the comma and spaces between them are separators.
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    // Skip the scheme word.
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') ++i;
    while (i < value.size()) {
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
      std::size_t name_start = i;
      while (i < value.size() && value[i] != '=' && value[i] != ' ' && value[i] != ',') ++i;
      std::string name = ascii_lowercase(value.substr(name_start, i - name_start));
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      // A word without "=" is passed over, such as the scheme of a second challenge in the same
      // header, whose parameters then join the same map. The loop still advances, because such a
      // word has at least one character.
      if (i >= value.size() || value[i] != '=') continue;
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      std::string text;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          text += value[i++];
        }
        // Steps over the closing quote. If it is missing, the value has taken the rest of the
        // header and there is nothing to step over.
        if (i < value.size()) ++i;
      } else {
        while (i < value.size() && value[i] != ',' && value[i] != ' ') text += value[i++];
      }
      // emplace keeps the first value when a name is repeated.
      if (!name.empty()) out.emplace(std::move(name), std::move(text));
    }
    return out;
  }

  std::optional<std::string> find_resource_metadata_url(const std::string& server_url,
                                                        const ParsedUrl& server) {
    // The server itself comes first, since its 401 challenge can name the metadata's location and
    // spare the guesses below.
    if (auto found = probe(server_url)) return found;
    const std::string origin = origin_of(server);
    const std::string p = trimmed_path(server);
    std::vector<std::string> candidates;
    if (!p.empty()) {
      candidates.push_back(origin + "/.well-known/oauth-protected-resource/" + p);
      candidates.push_back(origin + "/" + p + "/.well-known/oauth-protected-resource");
    }
    candidates.push_back(origin + "/.well-known/oauth-protected-resource");
    for (const std::string& candidate : candidates) {
      if (auto found = probe(candidate)) return found;
    }
    return std::nullopt;
  }

  // Reads both the singular and the plural member, the singular first, and keeps that order as the
  // order of trial. A member of the wrong type, null included, ends discovery, while an entry that
  // is blank or does not resolve is merely left out.
  static Result<std::vector<std::string>> authorization_servers(const bj::object& doc,
                                                                const std::string& base) {
    std::vector<std::string> raw;
    if (const bj::value* one = doc.if_contains("authorization_server")) {
      if (!one->is_string()) return fail("mcp_oauth_discovery_unavailable");
      raw.emplace_back(one->as_string());
    }
    if (const bj::value* many = doc.if_contains("authorization_servers")) {
      if (!many->is_array()) return fail("mcp_oauth_discovery_unavailable");
      for (const bj::value& entry : many->as_array()) {
        if (!entry.is_string()) return fail("mcp_oauth_discovery_unavailable");
        raw.emplace_back(entry.as_string());
      }
    }
    std::vector<std::string> out;
    for (const std::string& entry : raw) {
      const std::string_view text = trim(entry);
      if (text.empty()) continue;
      auto resolved = resolve_url(text, base);
      // Resolving is not enough: the result must also pass parse_web_url, which
      // fetch_authorization_server needs to build its URLs.
      if (!resolved || !parse_web_url(*resolved)) {
        NUVRA_LOG_DEBUG(kLogTarget, "Failed to resolve authorization server URL {}", text);
        continue;
      }
      out.push_back(*resolved);
    }
    return out;
  }

  // RFC 8414's required members are strings, its lists arrays of strings.
  static bool is_authorization_server_metadata(const bj::object& doc) {
    // Both must be present as strings, because review_mcp_oauth_descriptor dereferences them
    // without a further check.
    for (std::string_view key : {"authorization_endpoint", "token_endpoint"}) {
      const bj::value* v = doc.if_contains(key);
      if (!v || !v->is_string()) return false;
    }
    for (std::string_view key : {"registration_endpoint", "issuer", "jwks_uri"}) {
      const bj::value* v = doc.if_contains(key);
      // These may be missing or null, but another type disqualifies the document.
      if (v && !v->is_string() && !v->is_null()) return false;
    }
    for (std::string_view key :
         {"scopes_supported", "response_types_supported", "code_challenge_methods_supported"}) {
      const bj::value* v = doc.if_contains(key);
      if (!v || v->is_null()) continue;
      if (!v->is_array()) return false;
      for (const bj::value& item : v->as_array()) {
        if (!item.is_string()) return false;
      }
    }
    return true;
  }

  // Has three outcomes: the metadata, an empty optional that lets the caller try its next
  // candidate, or an error that ends discovery.
  Result<std::optional<bj::object>> fetch_authorization_server(const std::string& candidate) {
    auto parsed = parse_web_url(candidate);
    if (!parsed) return std::optional<bj::object>();
    std::vector<std::string> urls;
    // A candidate that already points at a well-known document is fetched as given, with no other
    // places derived from it.
    if (parsed->path.find("/.well-known/") != std::string::npos) {
      urls.push_back(candidate);
    } else {
      const std::string origin = origin_of(*parsed);
      const std::string p = trimmed_path(*parsed);
      if (!p.empty()) {
        urls.push_back(origin + "/.well-known/oauth-authorization-server/" + p);
        urls.push_back(origin + "/.well-known/openid-configuration/" + p);
        urls.push_back(origin + "/" + p + "/.well-known/openid-configuration");
        urls.push_back(origin + "/.well-known/oauth-authorization-server");
      } else {
        urls.push_back(origin + "/.well-known/oauth-authorization-server");
        urls.push_back(origin + "/.well-known/openid-configuration");
      }
    }
    for (const std::string& url : urls) {
      if (!first_time(url)) continue;
      hc::HttpReply reply = get(url);
      // Also covers a request that got no answer, as its status is not 200 either.
      if (reply.status != 200) {
        NUVRA_LOG_DEBUG(kLogTarget, "authorization server metadata at {}: status {}", url,
                        reply.status);
        continue;
      }
      // Here the server did answer 200 but the body is incomplete, so discovery stops instead of
      // settling for a document from a later place.
      if (reply.failure || reply.body_truncated) {
        NUVRA_LOG_DEBUG(kLogTarget, "authorization server metadata at {} could not be read", url);
        return fail("mcp_oauth_discovery_unavailable");
      }
      boost::system::error_code ec;
      bj::value doc = bj::parse(reply.body, ec);
      // Unlike malformed resource metadata, a bad document here only rules out this URL, so a web
      // page served with status 200 does not stop the search.
      if (ec || !doc.is_object() || json::names_a_key_twice(reply.body) ||
          !is_authorization_server_metadata(doc.as_object())) {
        NUVRA_LOG_DEBUG(kLogTarget, "{} holds no authorization server metadata", url);
        continue;
      }
      return std::optional<bj::object>(std::move(doc.as_object()));
    }
    return std::optional<bj::object>();
  }

  const McpOAuthFetch& fetch_;
  // Shared by probe and fetch_authorization_server for the life of the object, so a second run on
  // the same Discovery would skip what the first one requested.
  std::vector<std::string> seen_;
};

// A value of another type counts as absent. This matters for revocation_endpoint, whose type
// is_authorization_server_metadata does not check.
std::optional<std::string> optional_string(const bj::object& doc, std::string_view key) {
  const bj::value* v = doc.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::vector<std::string> string_list(const bj::object& doc, std::string_view key) {
  std::vector<std::string> out;
  const bj::value* v = doc.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const bj::value& item : v->as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

// Keeps order and duplicates for the digest, where string_list feeds the sorted lists of the
// descriptor. A missing list becomes null, which hashes differently from an empty array.
bj::value array_as_received(const bj::object& doc, std::string_view key) {
  const bj::value* v = doc.if_contains(key);
  if (!v || !v->is_array()) return nullptr;
  return *v;
}

bj::value optional_value(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

}  // namespace

std::optional<std::string> normalize_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  auto url = parse_web_url(text);
  if (!parsed || !url) return std::nullopt;
  std::string out = origin_of(*url) + url->path;
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
  return out;
}

bool urls_equal(std::string_view a, std::string_view b) {
  auto left = normalize_web_url(a);
  auto right = normalize_web_url(b);
  // Both sides must have parsed; comparing the optionals alone would make two unparsable texts
  // equal.
  return left && right && *left == *right;
}

bool is_secure_oauth_url(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return false;
  if (url->scheme == "https") return url->has_host && !url->host.empty();
  if (url->scheme == "http") {
    return url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
  }
  return false;
}

bj::value canonical_json_value(const bj::value& value) {
  if (value.is_array()) {
    bj::array out;
    out.reserve(value.as_array().size());
    for (const bj::value& item : value.as_array()) out.push_back(canonical_json_value(item));
    return out;
  }
  if (value.is_object()) {
    // Sorts pointers to the members, so values are copied once, when they are placed in the new
    // object.
    std::vector<const bj::key_value_pair*> entries;
    for (const auto& entry : value.as_object()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* l, const auto* r) { return l->key() < r->key(); });
    bj::object out;
    out.reserve(entries.size());
    for (const auto* entry : entries)
      out.emplace(entry->key(), canonical_json_value(entry->value()));
    return out;
  }
  return value;
}

std::string mcp_oauth_metadata_digest(const bj::value& document) {
  // The writer puts every object's members in ascending byte order of their keys, which is
  // the canonical form, so the document is written as it stands rather than copied first.
  const std::string text = json::write(document);
  // The prefix is part of the stored form, and is_hex_digest requires it.
  return "sha256:" + sha256_hex_of_bytes(text);
}

// Returns the code of the first rule broken. It runs on a fresh review and again in
// prune_mcp_oauth_descriptors, so tightening a rule also drops stored descriptors that no longer
// meet it.
Status validate_mcp_oauth_descriptor(const McpOAuthReviewedDescriptor& d) {
  if (d.schema_version != 1) return fail("mcp_oauth_descriptor_schema_unsupported");
  for (const std::string* url : {&d.resource_url, &d.authorization_endpoint, &d.token_endpoint}) {
    if (!is_secure_oauth_url(*url)) return fail("mcp_oauth_descriptor_https_required");
  }
  for (const auto* url : {&d.registration_endpoint, &d.revocation_endpoint}) {
    // An absent endpoint passes, but one that is present must meet the same rule as the required
    // ones.
    if (*url && !is_secure_oauth_url(**url)) return fail("mcp_oauth_descriptor_https_required");
  }
  const auto& methods = d.code_challenge_methods_supported;
  // The match is case-sensitive, and a server that lists no methods at all fails too, since its
  // list arrives here empty.
  if (std::find(methods.begin(), methods.end(), "S256") == methods.end()) {
    return fail("mcp_oauth_pkce_s256_required");
  }
  // Checks the form alone; the digest is not computed again from the descriptor.
  if (!is_hex_digest(d.metadata_digest)) return fail("mcp_oauth_metadata_digest_required");
  return ok();
}

bj::object mcp_oauth_descriptor_json(const McpOAuthReviewedDescriptor& descriptor) {
  return to_json_value(descriptor).as_object();
}

// The context's connection_instance_id and requested_scopes are not written to the result.
bj::object mcp_oauth_connection_metadata(const McpOAuthConnectionContext& context) {
  bj::object out;
  out.emplace("displayName", context.display_name);
  out.emplace("oauthDescriptor", mcp_oauth_descriptor_json(context.descriptor));
  out.emplace("rawCredentialsIncluded", false);
  out.emplace("redirectUri", context.redirect_uri);
  out.emplace("runtime", "mcp_oauth_v1");
  return out;
}

// The body limit is set here, in the fetch function. A caller of the other overload brings its own
// limit, and discovery learns of a cut body through body_truncated.
Result<McpOAuthReviewedDescriptor> review_mcp_oauth_descriptor(std::string_view resource_url) {
  return review_mcp_oauth_descriptor(resource_url, [](const hc::HttpRequest& request) {
    return hc::fetch(request, kMetadataBodyLimit);
  });
}

Result<McpOAuthReviewedDescriptor> review_mcp_oauth_descriptor(std::string_view resource_url,
                                                               const McpOAuthFetch& fetch) {
  // From here on the normalised form is used for discovery, digest and descriptor alike, so
  // different spellings of one URL give the same resource URL.
  auto normalized = normalize_web_url(trim(resource_url));
  if (!normalized) return fail("mcp_oauth_resource_url_invalid");
  // Checked before discovery, so a URL that breaks the rule causes no request.
  if (!is_secure_oauth_url(*normalized)) return fail("mcp_oauth_descriptor_https_required");
  Discovery discovery(fetch);
  auto found = discovery.run(*normalized);
  // A discovery error and a search that found nothing give the caller the same code.
  if (!found || !*found) return fail("mcp_oauth_discovery_unavailable");
  const bj::object& metadata = **found;

  std::optional<std::string> revocation;
  // A blank revocation endpoint counts as none, which validation allows. The registration endpoint
  // below is kept exactly as received.
  if (auto raw = optional_string(metadata, "revocation_endpoint")) {
    if (!trim(*raw).empty()) revocation = std::string(trim(*raw));
  }
  const std::optional<std::string> registration =
      optional_string(metadata, "registration_endpoint");

  // The order of insertion does not affect the digest, as the writer sorts the keys. Metadata
  // members not copied here, such as issuer and jwks_uri, can change without changing it.
  bj::object digest_document;
  digest_document.emplace("resourceUrl", *normalized);
  digest_document.emplace("authorizationEndpoint",
                          *optional_string(metadata, "authorization_endpoint"));
  digest_document.emplace("tokenEndpoint", *optional_string(metadata, "token_endpoint"));
  digest_document.emplace("registrationEndpoint", optional_value(registration));
  digest_document.emplace("revocationEndpoint", optional_value(revocation));
  digest_document.emplace("scopesSupported", array_as_received(metadata, "scopes_supported"));
  // Goes into the digest although the descriptor is given no field for it, so a change in response
  // types still shows.
  digest_document.emplace("responseTypesSupported",
                          array_as_received(metadata, "response_types_supported"));
  digest_document.emplace("codeChallengeMethodsSupported",
                          array_as_received(metadata, "code_challenge_methods_supported"));

  McpOAuthReviewedDescriptor descriptor;
  descriptor.schema_version = 1;
  descriptor.resource_url = *normalized;
  descriptor.authorization_endpoint = *optional_string(metadata, "authorization_endpoint");
  descriptor.token_endpoint = *optional_string(metadata, "token_endpoint");
  descriptor.registration_endpoint = registration;
  descriptor.revocation_endpoint = revocation;
  // Sorted for the descriptor but not for the digest: ["b","a"] and ["a","b"] give the same list
  // here and two different digests.
  descriptor.scopes_supported = sorted_unique(string_list(metadata, "scopes_supported"));
  descriptor.code_challenge_methods_supported =
      sorted_unique(string_list(metadata, "code_challenge_methods_supported"));
  descriptor.metadata_digest = mcp_oauth_metadata_digest(digest_document);
  // Comes last because it also checks the digest. Discovery tested the endpoints just for being
  // strings, so this is where they must meet the URL rule.
  NUVRA_TRY(validate_mcp_oauth_descriptor(descriptor));
  return descriptor;
}

void prune_mcp_oauth_descriptors(std::map<std::string, McpOAuthReviewedDescriptor>& descriptors,
                                 const std::vector<mcp::McpServer>& servers) {
  // An entry stays if one server with its id meets every condition; running out of servers drops
  // it.
  std::erase_if(descriptors, [&](const auto& entry) {
    const auto& [id, descriptor] = entry;
    for (const mcp::McpServer& server : servers) {
      if (server.id != id) continue;
      if (server.transport == mcp::McpTransport::kStreamableHttp && server.url &&
          urls_equal(*server.url, descriptor.resource_url) &&
          validate_mcp_oauth_descriptor(descriptor)) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace nuvra::domain::connectors::mcp_oauth
