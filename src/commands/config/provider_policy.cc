// Provider policy.
#include "commands/config/provider_policy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commands/config/config_json.h"
#include "platform/environment.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// Compiled in as JSON, like the document the providers' sign-up pages are checked against.
constexpr std::string_view kPolicyDocument = R"({
  "velkora": {"kind": "managed", "endpoints": ["https://gateway.velkora.ai",
    "https://api.velkora.ai", "https://gateway.velkora.ai/v1", "https://api.velkora.ai/v1",
    "https://nuvra.ai/api/cloud/v1"]},
  "openai": {"kind": "official", "endpoints": ["https://api.openai.com/v1"]},
  "openai-image2": {"kind": "official", "endpoints": ["https://api.openai.com/v1"]},
  "anthropic": {"kind": "official", "endpoints": ["https://api.anthropic.com"]},
  "gemini-image": {"kind": "official",
    "endpoints": ["https://generativelanguage.googleapis.com/v1beta"]},
  "deepseek-official": {"kind": "official", "endpoints": ["https://api.deepseek.com"]},
  "qwen": {"kind": "official",
    "endpoints": ["https://dashscope.aliyuncs.com/compatible-mode/v1"]},
  "moonshot": {"kind": "official", "endpoints": ["https://api.moonshot.cn/v1"]},
  "glm": {"kind": "official", "endpoints": ["https://open.bigmodel.cn/api/paas/v4"]},
  "minimax": {"kind": "official", "endpoints": ["https://api.minimaxi.com/anthropic"]},
  "grok": {"kind": "official", "endpoints": ["https://api.x.ai/v1"]},
  "volcengine-seedance": {"kind": "official", "endpoints": [
    "https://ark.cn-beijing.volces.com/api/v3", "https://ark.ap-southeast.bytepluses.com/api/v3"]},
  "openrouter": {"kind": "aggregator", "endpoints": ["https://openrouter.ai/api/v1"]},
  "ollama": {"kind": "local", "endpoints": ["http://localhost:11434"]},
  "comfyui": {"kind": "local", "endpoints": ["http://127.0.0.1:8188"]},
  "deepgram": {"kind": "official", "endpoints": ["https://api.deepgram.com"]},
  "azure_speech": {"kind": "official", "endpoints": [
    "https://eastus.api.cognitive.microsoft.com",
    "https://southeastasia.api.cognitive.microsoft.com"]},
  "elevenlabs": {"kind": "official", "endpoints": ["https://api.elevenlabs.io/v1"]},
  "alibaba_speech": {"kind": "official",
    "endpoints": ["https://nls-gateway-cn-shanghai.aliyuncs.com"]},
  "openai-codex": {"kind": "oauth", "endpoints": ["https://chatgpt.com/backend-api"]}
})";

// The discovery test compares this whole text, so a change of wording has to be made there too.
constexpr std::string_view kManagedRefusal =
    "provider_managed_connection: Use the Nuvra account or official sign-in entry.";
// Shares its code before the colon with kEndpointRefusal; only the sentence after it tells the two
// cases apart.
constexpr std::string_view kSeparateProvider =
    "provider_endpoint_not_supported: Create a separate custom provider for a different endpoint.";
constexpr std::string_view kEndpointRefusal =
    "provider_endpoint_not_supported: Choose an official service, OpenRouter, or Ollama/ComfyUI "
    "on this computer or a private network. Existing legacy connections must keep their "
    "original endpoint.";

// The transparent comparator std::less<> lets find() take a string_view without building a
// std::string for each lookup.
const std::map<std::string, ProviderPolicyEntry, std::less<>>& policy() {
  // A function-local static is initialised exactly once, whichever thread comes first. The
  // document is part of the program: one that does not read is a build defect.
  static const auto* map = [] {
    auto parsed = parse_provider_support_policy(kPolicyDocument);
    if (!parsed) {
      std::fprintf(stderr, "bundled provider support policy: %s\n", parsed.error().text().c_str());
      std::abort();
    }
    // Deliberately not freed: provider_policy_entry hands out pointers into this map, and they
    // stay valid until the process ends, even while other statics are being destroyed.
    return new std::map<std::string, ProviderPolicyEntry, std::less<>>(std::move(*parsed));
  }();
  return *map;
}

// Returns a view into the caller's text, so that text must outlive the result. Every trailing
// slash goes: "/v1//" becomes "/v1".
std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// A "." or ".." path segment as the URL standard knows it, "%2e" in either case counting as ".".
bool is_dot_segment(std::string_view segment, bool two) {
  const std::string lower = ascii_lowercase(segment);
  if (!two) return lower == "." || lower == "%2e";
  // Each of the two dots may be plain or encoded, which makes four spellings.
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path the URL standard serialises: "." segments dropped, each ".." taking the segment
// before it with it; a last such segment leaves the path ending in "/".
std::string without_dot_segments(std::string_view path) {
  // An empty path comes back unchanged, so an address without a path gains nothing here.
  if (!path.starts_with('/')) return std::string(path);
  // Works as a stack of views into path. Empty segments from a doubled "/" are kept like ordinary
  // ones.
  std::vector<std::string_view> kept;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment =
        path.substr(start, last ? std::string_view::npos : end - start);
    if (is_dot_segment(segment, true)) {
      // A ".." with nothing before it is simply dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      // The empty segment writes the closing "/". For "/v1/a/..", "a" is popped, "v1" and ""
      // remain, and the result is "/v1/".
      if (last) kept.emplace_back();
    } else if (is_dot_segment(segment, false)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    // Must come before the step forward: on the last segment end is npos, and end + 1 would wrap
    // to 0 and start over.
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

bool is_local_host_name(std::string_view host) {
  std::string h = ascii_lowercase(host);
  // Only one final dot is removed, so "localhost." matches and "localhost.." does not.
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost") return true;
  // One label under ".local", as a computer announces itself on the network; a deeper name is
  // an ordinary domain that happens to end so.
  constexpr std::string_view kLocal = ".local";
  if (!h.ends_with(kLocal)) return false;
  const std::string_view label = std::string_view(h).substr(0, h.size() - kLocal.size());
  // The empty test comes first because front() and back() need at least one character; a bare
  // ".local" ends here.
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  // A dot is not among the accepted characters, and that is what limits the name to one label:
  // "studio.local" passes, "a.studio.local" does not.
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

namespace {

bool private_or_loopback_host(std::string_view host) {
  std::string h = ascii_lowercase(host);
  // Takes the brackets off an IPv6 literal: "[::1]" has 5 characters, and the 3 after the first
  // are "::1".
  if (h.starts_with('[')) h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  if (h == "::1" || is_local_host_name(h)) return true;
  if (h.starts_with("fc") || h.starts_with("fd") || h.starts_with("fe80:")) {
    // The colon separates IPv6 addresses from names that merely begin alike: "fd12::1" is private,
    // "fd-files.example" is not.
    return h.find(':') != std::string::npos;
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
      c > 255 || d > 255) {
    return false;
  }
  return a == 127 || a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
}

}  // namespace

Result<std::map<std::string, ProviderPolicyEntry, std::less<>>> parse_provider_support_policy(
    std::string_view text) {
  NUVRA_TRY_LET(auto rules, (from_json_text<std::map<std::string, ProviderSupportRule>>(text)));
  std::map<std::string, ProviderPolicyEntry, std::less<>> out;
  for (auto& [id, rule] : rules) {
    ProviderPolicyKind kind;
    if (rule.kind == "managed") {
      kind = ProviderPolicyKind::kManaged;
    } else if (rule.kind == "official") {
      kind = ProviderPolicyKind::kOfficial;
    } else if (rule.kind == "aggregator") {
      kind = ProviderPolicyKind::kAggregator;
    } else if (rule.kind == "local") {
      kind = ProviderPolicyKind::kLocal;
    } else if (rule.kind == "oauth") {
      kind = ProviderPolicyKind::kOauth;
    } else {
      // One unknown kind fails the whole document, and for the compiled-in one policy() then
      // aborts the program. A new kind therefore needs a branch here as well as an enum value.
      return fail("unknown provider support kind `{}` for `{}`", rule.kind, id);
    }
    // Kept the same length and order as the endpoints, with an empty slot where an address has no
    // normal form, because classify_provider_endpoint_url reads both vectors with one index.
    std::vector<std::optional<std::string>> normalized;
    normalized.reserve(rule.endpoints.size());
    // Has to run before the next statement moves the endpoints out of the rule.
    for (const std::string& e : rule.endpoints) normalized.push_back(normalized_endpoint_url(e));
    out.emplace(id, ProviderPolicyEntry{kind, std::move(rule.endpoints), std::move(normalized)});
  }
  return out;
}

std::string_view provider_support_policy_text() { return kPolicyDocument; }

// The id is matched exactly, letter case included, and the pointer stays valid for the life of the
// process.
const ProviderPolicyEntry* provider_policy_entry(std::string_view provider_id) {
  auto it = policy().find(provider_id);
  return it == policy().end() ? nullptr : &it->second;
}

namespace {

// Must stay identical to the address in the policy document. If the two differed, the listed one
// would be compared in normalized form like any other.
constexpr std::string_view kProductCloudEndpoint = "https://nuvra.ai/api/cloud/v1";

// Accepts ASCII letters, digits, ".", "_" and "-", with a letter or digit first: "my_proxy-2"
// passes, "-proxy" fails. "mock-seedance" is excluded here because provider_endpoint_policy gives
// it a rule of its own.
bool is_custom_provider_id(std::string_view id) {
  if (id.empty() || id == "prototype" || id == "mock-seedance" || id == "constructor") return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace

std::optional<std::string> normalized_endpoint_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(trim(text));
  if (!parsed || parsed->has_password() || !parsed->user().empty() || parsed->has_query() ||
      parsed->has_fragment()) {
    return std::nullopt;
  }
  // The form the URL standard writes: scheme and host in lower case, no default port, no "." or
  // ".." segments, "/" for an empty path; then without trailing "/".
  boost::urls::url url(*parsed);
  // An empty user name passes the test above, so a bare "@" can still be present; it has to go for
  // the texts to compare equal.
  url.remove_userinfo();
  url.set_scheme(ascii_lowercase(url.scheme()));
  if (url.has_authority()) {
    if (url.host_type() == boost::urls::host_type::name) {
      url.set_encoded_host(ascii_lowercase(url.encoded_host()));
    }
    const std::string scheme(url.scheme());
    if ((scheme == "http" && url.port() == "80") || (scheme == "https" && url.port() == "443")) {
      url.remove_port();
    }
  }
  // Neither a query nor a fragment is left, so the path ends the text.
  const std::string_view written = url.buffer();
  // Both views point into url's buffer, so url must not be changed until the normalized text has
  // been built. With "/a/../v1/" as the path, the part before it is kept and "/v1/" is joined on.
  const std::string_view path = url.encoded_path();
  const std::string normalized =
      std::string(written.substr(0, written.size() - path.size())) + without_dot_segments(path);
  return std::string(without_trailing_slashes(normalized));
}

bool classify_provider_endpoint_url(std::string_view provider_id, std::string_view base_url) {
  const std::optional<std::string> url = normalized_endpoint_url(base_url);
  if (!url) return false;
  // The parsed parts are views into *url, which therefore has to live as long as they are used.
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return false;
  const std::string scheme = ascii_lowercase(parsed->scheme());
  const bool web = scheme == "http" || scheme == "https";
  const ProviderPolicyEntry* entry = provider_policy_entry(provider_id);
  if (entry == nullptr) return is_custom_provider_id(provider_id) && web;
  if (entry->kind == ProviderPolicyKind::kLocal) {
    const std::string_view path = parsed->encoded_path();
    return web && !parsed->host().empty() && private_or_loopback_host(parsed->host()) &&
           (path.empty() || path == "/" || path == "/v1");
  }
  for (std::size_t i = 0; i < entry->endpoints.size(); ++i) {
    // The product cloud's address counts only as written.
    if (entry->endpoints[i] == kProductCloudEndpoint) {
      if (base_url == entry->endpoints[i]) return true;
      // Skips the normalized comparison, which would otherwise accept variants of this address,
      // such as one with a final "/".
      continue;
    }
    const std::optional<std::string>& listed = entry->normalized_endpoints[i];
    // An endpoint without a normal form matches nothing.
    if (listed && *listed == *url) return true;
  }
  return false;
}

std::optional<std::string_view> provider_base_url_from_config(const bj::value& document,
                                                              std::string_view provider_id) {
  // The returned view points into the document and is good only while that value stays alive and
  // unchanged.
  return text_value(find_path(document, {"models", "providers", provider_id, "baseUrl"}));
}

Status provider_endpoint_policy(const bj::value& document, std::string_view provider_id,
                                std::string_view base_url) {
  // Comes first because the general rules would refuse it: the id is not a valid custom one and
  // "mock" is not a web scheme.
  if (provider_id == "mock-seedance" && base_url == "mock://seedance" && mock_providers_enabled()) {
    return ok();
  }
  const ProviderPolicyEntry* entry = provider_policy_entry(provider_id);
  // Decided before the saved address is read, so an existing entry does not get a managed or OAuth
  // provider through this function.
  if (entry != nullptr &&
      (entry->kind == ProviderPolicyKind::kManaged || entry->kind == ProviderPolicyKind::kOauth)) {
    return fail(std::string(kManagedRefusal));
  }
  std::optional<std::string_view> existing = provider_base_url_from_config(document, provider_id);
  if (entry == nullptr && existing && *existing != base_url) {
    return fail(std::string(kSeparateProvider));
  }
  if (classify_provider_endpoint_url(provider_id, base_url)) return ok();
  // Lets a listed provider keep a saved address that the policy does not list.
  if (existing && *existing == base_url) return ok();
  return fail(std::string(kEndpointRefusal));
}

Status ensure_provider_endpoint_allowed(const bj::value& document, std::string_view provider_id,
                                        std::string_view endpoint) {
  const std::optional<std::string_view> configured =
      provider_base_url_from_config(document, provider_id);
  // Checked ahead of the policy so that a managed or OAuth provider can go on using its configured
  // endpoint, which provider_endpoint_policy would refuse.
  if (configured && *configured == endpoint) return ok();
  return provider_endpoint_policy(document, provider_id, endpoint);
}

Status check_provider_extra_fields(const bj::value* extra) {
  // No extra fields, or a value that is not an object, counts as nothing to check.
  if (extra == nullptr || !extra->is_object()) return ok();
  for (const auto& [key, value] : extra->as_object()) {
    if (key != "region" && key != "appKey") {
      return fail(
          "provider_extra_not_supported: Only speech region and appKey may be supplied "
          "as extra fields.");
    }
  }
  // A region is examined only when it is a text: "eastus" passes, while an empty text or "East US"
  // fails. The value of appKey is not examined here.
  if (auto region = text_member(*extra, "region")) {
    const bool valid = !region->empty() && std::all_of(region->begin(), region->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!valid) return fail("provider_region_invalid: Use the official speech resource region.");
  }
  return ok();
}

// Walks the providers of the next configuration only, so removing one needs no permission. The
// first refusal ends the check.
Status check_config_provider_changes(const bj::value& current, const bj::value& next) {
  const bj::object* providers = object_at(next, {"models", "providers"});
  if (providers == nullptr) return ok();
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : *providers) keys.push_back(key);
  // Sorting makes the reported refusal independent of the order of entries in the document.
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    const bj::value& entry = providers->at(key);
    const bj::value* previous = find_path(current, {"models", "providers", key});
    const auto managed = [](const bj::value* v) {
      return v != nullptr && text_member(*v, "managedBy") == "nuvra-sidecar";
    };
    // Both sides must carry the mark; an entry that only now claims it goes through the full
    // checks.
    if (managed(previous) && managed(&entry)) continue;
    // An unchanged entry is left alone, so an older one that the policy would refuse does not
    // block saving other settings.
    if (previous != nullptr && *previous == entry) continue;
    // Judged against the current document, so the saved address is the old one. A missing address
    // becomes an empty text, which has no normal form and can pass only where the current entry
    // holds an empty one too.
    NUVRA_TRY(provider_endpoint_policy(current, key, text_member(entry, "baseUrl").value_or("")));
    if (const bj::value* media = member(entry, "media")) {
      const bj::value* old_media = previous ? member(*previous, "media") : nullptr;
      // Media may stay as it was or be removed, but adding or changing it is refused.
      if (old_media == nullptr || *old_media != *media) {
        return fail(
            "provider_media_requires_dedicated_entry: Configure media routes in AI "
            "Provider settings.");
      }
    }
    // Only these two fields are copied, because check_provider_extra_fields refuses other keys and
    // an entry normally holds some, such as "baseUrl".
    bj::object extra;
    for (std::string_view field : {"region", "appKey"}) {
      const bj::value* v = member(entry, field);
      extra[field] = v ? *v : bj::value(nullptr);
    }
    bj::value extra_value(std::move(extra));
    NUVRA_TRY(check_provider_extra_fields(&extra_value));
  }
  return ok();
}

bool provider_supported_by_policy(std::string_view provider_id) {
  const ProviderPolicyEntry* entry = provider_policy_entry(provider_id);
  // Managed providers count as supported here, although provider_endpoint_policy does not let them
  // be configured by hand.
  return entry != nullptr && entry->kind != ProviderPolicyKind::kOauth;
}

}  // namespace nuvra::commands::config
