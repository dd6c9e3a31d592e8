// Which web search providers a run tries, in which order, and the reason words each provider
// attempt carries: its role for the plan, why it was picked and why it stands in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"

namespace nuvra::domain::nuvra_search {

// A registered provider as far as the route needs it.
struct WebSearchProviderEntry {
  std::string id, label, description, kind;
  bool needs_configuration = false;
  bool (*is_configured)(const boost::json::value& context) = nullptr;
};

// nuvra-search, nuvra-managed, tavily, brave; built afresh on every call.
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
