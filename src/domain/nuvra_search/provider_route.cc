/*
 * Builds the list of web search providers, decides which of them a run tries and in what order,
 * and gives the reason words for each attempt. Each registry entry carries closures that find the
 * connector backend by id when they are called, so checking the configuration and searching both
 * rely on that backend. The route puts the requested or invoking provider first, then adds the
 * plan's preferences if fallback is on. Entries in the route are ids, which callers turn back into
 * providers through find_web_search_provider.
 */
#include "domain/nuvra_search/provider_route.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "domain/connectors/web_search/web_search.h"
#include "domain/shared_helpers/web_search_backends.h"
#include "platform/override.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;
using shared_helpers::BuiltinWebSearchBackend;

bool managed_configured(const bj::value& context) {
  return BuiltinWebSearchBackend::nuvra_managed().available(context);
}

namespace ws = connectors::web_search;

// A key provider is configured when the connector backend of its id can search with the
// configuration: its key and its "enabled" switch are read by the backend's own rule.
std::function<bool(const bj::value&)> backend_available(std::string id) {
  // The closure keeps the id and not the backend, so the lookup happens at each check. An id
  // without a backend, or a backend without an availability test, counts as not configured.
  return [id = std::move(id)](const bj::value& context) {
    std::optional<ws::WebSearchBackend> backend = ws::find_web_search_backend(id);
    return backend && backend->available && backend->available(context);
  };
}

// The first mention fixes the place: adding brave and then tavily to [tavily] gives [tavily,
// brave]. Callers can therefore add ids freely, in order of importance.
void add(std::vector<std::string>& route, std::string_view id) {
  if (std::ranges::find(route, id) == route.end()) route.emplace_back(id);
}

bool is_first_preference(std::string_view id, const SearchPlan& plan) {
  return !plan.provider_preference.empty() && plan.provider_preference.front() == id;
}

// The two request types use different names for some fields: language goes into locale, recency
// into time_range and extra into options.
ws::WebSearchRequest backend_request(const SearchRequest& request) {
  ws::WebSearchRequest out;
  out.query = request.query;
  out.include_domains = request.include_domains;
  out.exclude_domains = request.exclude_domains;
  out.locale = request.language;
  out.time_range = request.recency;
  out.options = request.extra;
  out.max_results = request.max_results;
  out.safe_search = request.safe_search;
  return out;
}

// Takes the response by value so that the strings can be moved out of its hits. The backend's
// answer becomes the summary, and its response-level metadata becomes the detail.
SearchProviderResponse provider_response(ws::WebSearchResponse found) {
  SearchProviderResponse out;
  out.hits.reserve(found.results.size());
  for (ws::WebSearchHit& hit : found.results) {
    SearchHit h;
    h.title = std::move(hit.title);
    h.url = std::move(hit.url);
    h.snippet = std::move(hit.snippet);
    h.score = hit.score;
    h.published_at = std::move(hit.published_at);
    h.source = std::move(hit.source);
    h.metadata = ws::web_search_hit_metadata_json(hit.metadata);
    out.hits.push_back(std::move(h));
  }
  out.summary = std::move(found.answer);
  out.detail = std::move(found.metadata);
  return out;
}

// The connector backend of the same id does the searching.
std::function<Result<SearchProviderResponse>(const bj::value&, const SearchRequest&)>
backend_search(std::string id) {
  return [id = std::move(id)](const bj::value& context,
                              const SearchRequest& request) -> Result<SearchProviderResponse> {
    std::optional<ws::WebSearchBackend> backend = ws::find_web_search_backend(id);
    // A missing backend or one without a search function ends in an error result here, before
    // either is dereferenced or called.
    if (!backend || !backend->search) {
      return fail("connection_provider_unavailable: provider {} has no search in this program", id);
    }
    NUVRA_TRY_LET(ws::WebSearchResponse found, backend->search(backend_request(request), context));
    return provider_response(std::move(found));
  };
}

}  // namespace

std::vector<WebSearchProviderEntry> WebSearchProviderRegistry::providers() const {
  const BuiltinWebSearchBackend& builtin = BuiltinWebSearchBackend::nuvra_search();
  const BuiltinWebSearchBackend& managed = BuiltinWebSearchBackend::nuvra_managed();
  // The built-in entry needs no configuration, so its null check is never reached by
  // web_search_provider_usable, which returns true before looking at it. An entry that does need
  // configuration must bring a check, or it is treated as unusable.
  std::vector<WebSearchProviderEntry> out = {
      {std::string(builtin.id()), std::string(builtin.label()), std::string(builtin.description()),
       "built-in", false, nullptr, backend_search(std::string(builtin.id()))},
      {std::string(managed.id()), std::string(managed.label()), std::string(managed.description()),
       "managed-cloud", true, &managed_configured, backend_search(std::string(managed.id()))},
  };
  for (const ws::LocalWebSearchBackend& local : ws::local_web_search_backends()) {
    // Each local backend with the configuration test of its id; Tavily is the only one.
    if (local.id != "tavily") continue;
    out.push_back({std::string(local.id), std::string(local.display_name),
                   std::string(local.description), std::string(local.credential_kind), true,
                   backend_available(std::string(local.id)),
                   backend_search(std::string(local.id))});
  }
  // Brave's entry is written out by hand, but its check and search still look up the backend
  // "brave". Without such a backend the check is false and the search returns an error.
  out.push_back({"brave", "Brave Search", "Privacy-first web search with a generous free tier.",
                 "api-key", true, backend_available("brave"), backend_search("brave")});
  return out;
}

std::vector<WebSearchProviderEntry> web_search_backends() {
  // Static, so the default registry outlives each call; it serves whenever no override is
  // installed.
  static WebSearchProviderRegistry standin;
  return platform::current_or(standin).providers();
}

std::optional<WebSearchProviderEntry> find_web_search_provider(std::string_view id) {
  // The loop runs over a list built for this call, so moving the entry out takes nothing from the
  // registry.
  for (WebSearchProviderEntry& entry : web_search_backends()) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<std::string> canonical_search_provider_id(std::string_view text) {
  const std::string key = ascii_lowercase(trim(text));
  struct Row {
    std::string_view canonical;
    std::initializer_list<std::string_view> accepted;
  };
  // Spellings here must be lower case, because they are compared with the trimmed and lowercased
  // key: " Brave-Search " is looked up as "brave-search" and gives "brave".
  static const Row kRows[] = {
      {"brave", {"brave", "app:brave", "brave-search"}},
      {"tavily", {"tavily", "app:tavily"}},
      {"nuvra-managed", {"managed", "nuvra-managed", "app:nuvra-managed"}},
      {"nuvra-search", {"nuvra", "nuvra-search", "app:nuvra-search"}},
  };
  for (const Row& row : kRows) {
    for (std::string_view a : row.accepted) {
      if (a == key) return std::string(row.canonical);
    }
  }
  return std::nullopt;
}

std::optional<std::string> requested_search_provider(const bj::value& input) {
  // One text is taken from these paths. If it is not an accepted spelling the result is none, and
  // no other path is tried in its place.
  auto text = first_trimmed_text_at(
      input, {"/providerId", "/provider", "/searchProvider", "/runtime/providerId"});
  if (!text) return std::nullopt;
  return canonical_search_provider_id(*text);
}

bool web_search_provider_usable(const bj::value& context, std::string_view id) {
  auto provider = find_web_search_provider(id);
  if (!provider) return false;
  if (!provider->needs_configuration) return true;
  return provider->is_configured && provider->is_configured(context);
}

// Say tavily invokes with fallback on, nothing is requested, brave has no key and the plan prefers
// brave, tavily, nuvra-search. Tavily goes in first, brave is passed over, the second tavily is
// dropped as a duplicate, and the route is [tavily, nuvra-search].
std::vector<std::string> search_provider_route(const bj::value& context,
                                               std::string_view invoking_id, const SearchPlan& plan,
                                               const std::optional<std::string>& requested_id,
                                               bool fallback_enabled) {
  std::vector<std::string> route;
  // A request counts only if its id is already canonical. "app:brave" maps to "brave", which
  // differs from the text given, so it is ignored here; callers should pass what
  // requested_search_provider returns. A valid request replaces the invoking provider at the
  // front, and its configuration is not tested.
  const bool requested =
      requested_id && canonical_search_provider_id(*requested_id) == *requested_id;
  if (requested) {
    add(route, *requested_id);
  } else if (invoking_id != "nuvra-search") {
    add(route, invoking_id);
  }
  // With fallback off the route holds exactly one id: the requested provider, or else the invoking
  // one.
  if (fallback_enabled) {
    for (const std::string& id : plan.provider_preference) {
      // The invoking provider is let through without a configuration test; other preferences must
      // be usable.
      if (id == invoking_id || web_search_provider_usable(context, id)) add(route, id);
    }
    // Added after the preferences, so the built-in search comes last unless the plan or the
    // request has already given it an earlier place.
    if (invoking_id == "nuvra-search") add(route, "nuvra-search");
  } else if (invoking_id == "nuvra-search" && !requested) {
    add(route, "nuvra-search");
  }
  if (route.empty()) add(route, "nuvra-search");
  return route;
}

bool route_has_usable_provider(const bj::value& context, std::string_view invoking_id,
                               const SearchPlan& plan,
                               const std::optional<std::string>& requested_id,
                               bool fallback_enabled) {
  // A route is never empty, but its requested and invoking ids enter untested, so having a route
  // does not mean that a search can run. Each id is therefore checked until one is usable.
  for (const std::string& id :
       search_provider_route(context, invoking_id, plan, requested_id, fallback_enabled)) {
    if (web_search_provider_usable(context, id)) return true;
  }
  return false;
}

// Tavily's role depends on whether the plan is in research mode, and brave's on whether it wants
// fresh news. An id not named here, nuvra-managed included, gets "unknown".
std::string search_provider_role(std::string_view id, const SearchPlan& plan) {
  if (id == "nuvra-search") return "basic_fallback";
  if (id == "tavily")
    return plan.mode == SearchMode::kResearch ? "research_extract" : "agent_research";
  if (id == "brave") return plan.mode == SearchMode::kFreshNews ? "freshness_news" : "web_breadth";
  return "unknown";
}

// The first preference gets a reason by plan mode, and the others get one by id. In a research
// plan preferring tavily and then brave, tavily gets "research_preferred" and brave
// "fallback_candidate".
std::string provider_selected_reason(std::string_view id, const SearchPlan& plan) {
  if (is_first_preference(id, plan)) {
    switch (plan.mode) {
      case SearchMode::kQuick:
        return "planner_preferred";
      case SearchMode::kFreshNews:
        return "freshness_preferred";
      case SearchMode::kResearch:
        return "research_preferred";
    }
  }
  return id == "nuvra-search" ? "fallback_basic_search" : "fallback_candidate";
}

std::optional<std::string> provider_fallback_reason(std::string_view id, const SearchPlan& plan) {
  // The first preference stands in for nobody, so it has no fallback reason. With an empty
  // preference list even the first provider tried gets one.
  if (is_first_preference(id, plan)) return std::nullopt;
  return std::string(id == "nuvra-search" ? "no_key_or_provider_failed_basic_search"
                                          : "preferred_provider_unavailable_or_empty");
}

}  // namespace nuvra::domain::nuvra_search
