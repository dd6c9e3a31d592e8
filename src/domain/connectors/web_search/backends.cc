// The web.search request parser and the fixed registry of backends.
#include <atomic>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/web_search/web_search.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::web_search {
namespace {

namespace bj = boost::json;

// A missing path or a pointer that does not resolve comes back as null through the error code
// instead of an exception. The result points into v, so it is valid only while v lives unchanged.
const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// The first pointer that holds a string wins, even when that string is blank; values of other
// types are passed over.
std::optional<std::string> first_text(const bj::value& input,
                                      std::initializer_list<std::string_view> pointers) {
  for (std::string_view p : pointers) {
    if (const bj::value* v = at(input, p); v && v->is_string()) return std::string(v->as_string());
  }
  return std::nullopt;
}

// Needs a non-blank string apiKey. An absent or non-boolean "enabled" counts as on; only an
// explicit false switches the backend off.
bool tavily_available(const bj::value& config) {
  const bj::value* section = at(config, "/appConnections/tavily");
  if (section == nullptr || !section->is_object()) return false;
  const bj::object& o = section->as_object();
  const bj::value* key = o.if_contains("apiKey");
  const bj::value* enabled = o.if_contains("enabled");
  return key && key->is_string() && !is_blank(key->as_string()) &&
         !(enabled && enabled->is_bool() && !enabled->as_bool());
}

bool brave_available(const bj::value& config) {
  if (!read_brave_api_key(config)) return false;
  const bj::object* o = find_brave_config(config);
  // With a key but no config object there is no switch to read, so Brave counts as enabled.
  const bj::value* enabled = o ? o->if_contains("enabled") : nullptr;
  return !(enabled && enabled->is_bool() && !enabled->as_bool());
}

}  // namespace

// The three pointers are alternative spellings, not lists to be joined. With first holding [" ",
// 3] and second holding [" a.com "], the result is ["a.com"] and third is not read.
std::vector<std::string> first_string_list_at_pointers(const bj::value& input,
                                                       std::string_view first,
                                                       std::string_view second,
                                                       std::string_view third) {
  for (std::string_view p : {first, second, third}) {
    const bj::value* v = at(input, p);
    if (v == nullptr || !v->is_array()) continue;
    std::vector<std::string> out;
    for (const bj::value& item : v->as_array()) {
      if (!item.is_string()) continue;
      const std::string_view text = trim(item.as_string());
      if (!text.empty()) out.emplace_back(text);
    }
    // A list with nothing usable in it says nothing: the next spelling is asked.
    if (!out.empty()) return out;
  }
  return {};
}

// The comparison is on the whole trimmed text, so "PPT" is refused while "ppt design" passes.
// Length is counted in characters, not bytes.
bool is_usable_search_topic(std::string_view text) {
  const std::string_view t = trim(text);
  if (char_count(t) < 2) return false;
  const std::string folded = ascii_lowercase(t);
  return folded != "ppt" && folded != "presentation";
}

Result<WebSearchRequest> parse_web_search_request(const bj::value& input) {
  WebSearchRequest r;
  // Since first_text stops at the first string, a blank /query fails the request even if /q has
  // text.
  std::optional<std::string> query = first_text(input, {"/query", "/q", "/text", "/prompt"});
  if (!query || is_blank(*query)) return fail("web.search 需要非空的 query 字段");
  r.query = std::string(trim(*query));
  for (std::string_view p : {"/limit", "/max_results", "/maxResults", "/topK"}) {
    const bj::value* v = at(input, p);
    if (v == nullptr) continue;
    // Negative, fractional and non-numeric limits leave the default of WebSearchRequest in place.
    if ((v->is_int64() && v->as_int64() >= 0) || v->is_uint64()) {
      const std::uint64_t n =
          v->is_int64() ? static_cast<std::uint64_t>(v->as_int64()) : v->as_uint64();
      // Clamping happens in 64 bits before the narrowing: 0 becomes 1, 100 becomes 25, and
      // 4294967297 becomes 25 rather than wrapping to 1.
      r.max_results = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 25));
    }
    // The first spelling present decides, usable or not: {"limit": "5", "topK": 3} keeps the
    // default.
    break;
  }
  r.locale = first_text(input, {"/locale", "/language", "/lang"});
  r.time_range = first_text(input, {"/timeRange", "/time_range", "/recency"});
  // /recency may also be a number of days, which first_text skips because it is no string. Only
  // the four exact values map to a range; 14, for instance, leaves it unset.
  if (!r.time_range) {
    if (const bj::value* days = at(input, "/recency"); days && days->is_int64()) {
      switch (days->as_int64()) {
        case 1:
          r.time_range = "day";
          break;
        case 7:
          r.time_range = "week";
          break;
        case 30:
          r.time_range = "month";
          break;
        case 365:
          r.time_range = "year";
          break;
        default:
          break;
      }
    }
  }
  r.include_domains =
      first_string_list_at_pointers(input, "/includeDomains", "/include_domains", "/allowDomains");
  r.exclude_domains =
      first_string_list_at_pointers(input, "/excludeDomains", "/exclude_domains", "/blockDomains");
  for (std::string_view p : {"/safeSearch", "/safe_search"}) {
    // Unlike the limit, a non-boolean value here does not end the search; the other spelling is
    // still tried.
    if (const bj::value* v = at(input, p); v && v->is_bool()) {
      r.safe_search = v->as_bool();
      break;
    }
  }
  const bj::value* extra = at(input, "/extra");
  // Without /extra the whole input serves as options, so a top-level "mode" still reaches
  // wants_news_engine.
  r.options = extra ? *extra : input;
  return r;
}

std::vector<LocalWebSearchBackend> local_web_search_backends() {
  return {{"tavily",
           "Tavily",
           "AI-tuned search results, default pick for agent grounding.",
           {"web", "search", "ai", "tavily"},
           "api-key"}};
}

// The list is built anew on each call, and each entry carries its search function and a test of
// the config. The first entry's test is constantly true, so one backend is available under any
// config.
std::vector<WebSearchBackend> web_search_backends() {
  std::vector<WebSearchBackend> out;
  out.push_back({"nuvra-search",
                 "Nuvra Search",
                 "Built-in no-key web search fallback for everyday grounding.",
                 {"web", "search", "nuvra", "default", "no-key"},
                 "built-in",
                 false,
                 &builtin_web_search,
                 [](const bj::value&) { return true; }});
  out.push_back({"nuvra-managed",
                 "Nuvra Managed Search",
                 "Cloud-backed search for signed-in Nuvra accounts.",
                 {"web", "search", "nuvra", "managed"},
                 "managed-cloud",
                 true,
                 &managed_web_search,
                 [](const bj::value& c) { return managed_search_api_key(c).has_value(); }});
  for (const LocalWebSearchBackend& local : local_web_search_backends()) {
    // Each local backend with the search and availability of its id; Tavily is the only one.
    if (local.id != "tavily") continue;
    // The functions are bound here by hand, so a further local backend needs its own branch to be
    // listed.
    out.push_back({local.id, local.display_name, local.description, local.tags,
                   local.credential_kind, true, &tavily_search_exchange, &tavily_available});
  }
  out.push_back({"brave",
                 "Brave Search",
                 "Privacy-first web search with a generous free tier.",
                 {"web", "search", "brave", "privacy"},
                 "api-key",
                 true,
                 &brave_web_search,
                 &brave_available});
  return out;
}

std::optional<WebSearchBackend> find_web_search_backend(std::string_view id) {
  for (WebSearchBackend& b : web_search_backends()) {
    // Moving out of the entry is fine because the vector is a temporary of this call.
    if (b.id == id) return std::move(b);
  }
  return std::nullopt;
}

namespace {
// Atomic, so installing and running may happen on different threads.
std::atomic<SearchCapability> installed_capability{nullptr};
}  // namespace

// The last call wins. Passing null uninstalls the capability and records no hook.
void install_search_capability(SearchCapability capability) {
  installed_capability.store(capability);
  if (capability != nullptr) note_hook_installed("search_capability");
}

Result<SearchOutcome> run_search_capability(const SearchCapabilityRequest& request,
                                            const bj::value& input,
                                            const bj::value& provider_context) {
  // Loaded once, so the null check and the call use the same pointer even if another thread
  // replaces it in between.
  SearchCapability capability = installed_capability.load();
  if (capability == nullptr) {
    return fail("web_search_unavailable: Nuvra Search is not installed in this program");
  }
  return capability(request, input, provider_context);
}

}  // namespace nuvra::domain::connectors::web_search
