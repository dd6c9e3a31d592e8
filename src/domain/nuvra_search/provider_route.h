// Which web search providers a run tries, in which order, and the reason words each provider
// attempt carries: its role for the plan, why it was picked and why it stands in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"
#include "utils/error.h"

namespace nuvra::domain::nuvra_search {

// A registered provider: what the route needs of it, and its own search.
struct WebSearchProviderEntry {
  std::string id, label, description, kind;
  bool needs_configuration = false;
  std::function<bool(const boost::json::value& context)> is_configured;
  std::function<Result<SearchProviderResponse>(const boost::json::value& context,
                                               const SearchRequest& request)>
      search;
};

// Where the providers come from. Tests put fixture providers in its place with
// `platform::ScopedOverride<WebSearchProviderRegistry>`.
class WebSearchProviderRegistry {
 public:
  virtual ~WebSearchProviderRegistry() = default;
  // nuvra-search, nuvra-managed, tavily, brave, searching through the connector backends.
  virtual std::vector<WebSearchProviderEntry> providers() const;
};

// The installed registry's providers; built afresh on every call.
std::vector<WebSearchProviderEntry> web_search_backends();
std::optional<WebSearchProviderEntry> find_web_search_provider(std::string_view id);

// "brave", "tavily", "nuvra-managed" or "nuvra-search" for their accepted spellings.
std::optional<std::string> canonical_search_provider_id(std::string_view text);
std::optional<std::string> requested_search_provider(const boost::json::value& input);
bool web_search_provider_usable(const boost::json::value& context, std::string_view id);

// Never empty; the built-in provider is the last resort with fallback on.
std::vector<std::string> search_provider_route(const boost::json::value& context,
                                               std::string_view invoking_id, const SearchPlan& plan,
                                               const std::optional<std::string>& requested_id,
                                               bool fallback_enabled);
bool route_has_usable_provider(const boost::json::value& context, std::string_view invoking_id,
                               const SearchPlan& plan,
                               const std::optional<std::string>& requested_id,
                               bool fallback_enabled);

std::string search_provider_role(std::string_view id, const SearchPlan& plan);
std::string provider_selected_reason(std::string_view id, const SearchPlan& plan);
std::optional<std::string> provider_fallback_reason(std::string_view id, const SearchPlan& plan);

}  // namespace nuvra::domain::nuvra_search
