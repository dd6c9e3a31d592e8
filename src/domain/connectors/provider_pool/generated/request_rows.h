// The building blocks of a letter's constant request rows, and the answers of its lookups from
// the row a pair finds.
#pragma once

#include <optional>
#include <string_view>

#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// What every generated row shares: read-only, bounded, one page; its path is its one proxy
// pattern and its method its one proxy method. Without a default base URL the connection must
// supply one.
constexpr ProviderRequestSpec generated_request(std::string_view action_ref,
                                                std::optional<std::string_view> base_url,
                                                const std::string_view (&path)[1],
                                                const std::string_view (&method)[1]) {
  ProviderRequestSpec s;
  s.action_ref = action_ref;
  s.base_url = base_url;
  s.requires_connection_base_url = !base_url.has_value();
  s.path_template = path[0];
  s.proxy_endpoint_patterns = path;
  s.method = method[0];
  s.proxy_methods = method;
  return s;
}

// The row's own values over the shared ones.
template <typename F>
constexpr ProviderRequestSpec with(ProviderRequestSpec s, F&& change) {
  change(s);
  return s;
}

constexpr void items(ProviderRequestSpec& s, std::optional<std::string_view> list,
                     std::optional<std::string_view> title, std::optional<std::string_view> summary,
                     std::optional<std::string_view> url) {
  s.list_pointer = list;
  s.title_path = title;
  s.summary_path = summary;
  s.url_path = url;
}

inline std::optional<std::string_view> row_action_id(const ProviderPoolRow* row) {
  if (row == nullptr) return std::nullopt;
  return row->spec.action_ref;
}

inline std::optional<ProviderRequestSpec> row_request_spec(const ProviderPoolRow* row) {
  if (row == nullptr) return std::nullopt;
  return row->spec;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
