// The common form of a generated letter's request rows: one constant specification whose path
// is also its one proxy pattern and whose method its one proxy method, changed only where a row
// is its own; and the letter's lookups over its rows.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// No base URL of its own: the request goes only to the connection's.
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
  s.timeout_ms = 20000;
  s.retry_backoff_ms = 250;
  s.response_byte_limit = 65536;
  s.page_size = 0;
  s.first_page = 1;
  s.max_attempts = 2;
  s.max_pages = 1;
  s.read_only_certified = true;
  return s;
}

template <typename F>
constexpr ProviderRequestSpec with_request(ProviderRequestSpec s, F&& change) {
  change(s);
  return s;
}

// The connection's token in one header, after a fixed prefix.
constexpr void token_request(ProviderRequestSpec& s, std::string_view header,
                             std::string_view prefix) {
  s.header_scheme = "token";
  s.header_name = header;
  s.header_prefix = prefix;
}

constexpr void request_items(ProviderRequestSpec& s, std::optional<std::string_view> list,
                             std::optional<std::string_view> title,
                             std::optional<std::string_view> summary,
                             std::optional<std::string_view> url) {
  s.list_pointer = list;
  s.title_path = title;
  s.summary_path = summary;
  s.url_path = url;
}

// A letter's three answers from its rows: exact byte matches only.
inline bool row_supports(std::span<const ProviderPoolRow> rows, std::string_view provider_id,
                         std::string_view action) {
  return find_provider_pool_row(rows, provider_id, action) != nullptr;
}

inline std::optional<std::string_view> row_action_id(std::span<const ProviderPoolRow> rows,
                                                     std::string_view provider_id,
                                                     std::string_view action) {
  if (const ProviderPoolRow* row = find_provider_pool_row(rows, provider_id, action)) {
    return row->spec.action_ref;
  }
  return std::nullopt;
}

inline std::optional<ProviderRequestSpec> row_request_spec(std::span<const ProviderPoolRow> rows,
                                                           std::string_view provider_id,
                                                           std::string_view action) {
  if (const ProviderPoolRow* row = find_provider_pool_row(rows, provider_id, action)) {
    return row->spec;
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
