// The request and result of one provider-pool action and the static request specification of
// an executable provider action.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::connectors::provider_pool {

// What the connection executor hands over for one action.
struct ConnectionActionRequest {
  std::string request_id;  // first part of the default idempotency key
  std::string action;      // short action, "doc.list"
  std::string provider_id;
  std::string connection_instance_id;
  std::string connector_config_key;
  std::string display_name;
  std::string auth_kind;  // "oauth" for OAuth connections
  // Searched in this order for "auth", "profileIdentity" and credential values.
  boost::json::value first_document;
  boost::json::value second_document;
  std::string grant_scope_kind;
  std::string grant_scope_id;
};

struct ProviderPoolActionResult {
  std::string status = "completed";
  std::string action;
  ConnectionActionRequest request;
  std::string summary;
  boost::json::value output;
  boost::json::value metadata;
  std::uint32_t count = 1;
};

struct NameValue {
  std::string_view name;
  std::string_view value;
};

struct ProviderRequestSpec {
  std::optional<std::string_view> base_url;
  std::optional<std::string_view> basic_username_field;
  std::optional<std::string_view> basic_password_field;
  std::optional<std::string_view> basic_password_value;
  std::optional<std::string_view> body_template;
  std::optional<std::string_view> pagination_kind;
  std::optional<std::string_view> page_param;
  std::optional<std::string_view> cursor_param;
  std::optional<std::string_view> next_cursor_path;
  std::optional<std::string_view> offset_param;
  std::optional<std::string_view> list_pointer;
  std::optional<std::string_view> title_path;
  std::optional<std::string_view> summary_path;
  std::optional<std::string_view> url_path;
  std::optional<std::string_view> transient_executor;
  std::optional<std::string_view> proxy_executor;
  std::string_view action_ref;
  std::string_view method = "GET";
  std::span<const std::string_view> required_input_fields;
  std::string_view path_template;
  std::span<const NameValue> default_query;
  std::span<const NameValue> static_headers;
  std::string_view header_scheme = "token";
  std::string_view header_name = "Authorization";
  std::string_view header_prefix = "Bearer ";
  // (header name, credential field)
  std::span<const NameValue> named_headers;
  // (placeholder, configuration key)
  std::span<const NameValue> config_placeholders;
  std::string_view executor = "generic_http";
  std::span<const std::string_view> proxy_endpoint_patterns;
  std::span<const std::string_view> proxy_methods;
  std::uint64_t timeout_ms = 20000;
  std::uint64_t retry_backoff_ms = 250;
  std::uint64_t response_byte_limit = 65536;
  std::uint32_t page_size = 0;
  std::uint32_t first_page = 1;
  std::uint8_t max_attempts = 2;
  std::uint8_t max_pages = 1;
  bool read_only_certified = true;
  bool requires_connection_base_url = false;
};

// What an operation listing asks for: one resource, one operation, or (both absent) everything.
struct ProviderOperationListingRequest {
  std::optional<std::string> resource;
  std::optional<std::string> operation;
};

// One operation a connection offers, as the connector service lists it.
struct ProviderOperationListing {
  std::string connector_id;
  std::string resource;
  std::string operation;  // the short action, "vault.list"
  std::string label;
  std::vector<std::string> scope_kinds;
  std::vector<std::string> permissions;
  std::string auth_kind;
  std::string risk = "low";
  bool write_operation = false;
  bool approval_required = false;
  friend bool operator==(const ProviderOperationListing&,
                         const ProviderOperationListing&) = default;
};
NUVRA_RECORD(ProviderOperationListing, "ProviderOperationListing",
             field("connectorId", &T::connector_id), field("resource", &T::resource),
             field("operation", &T::operation), field("label", &T::label),
             field("scopeKinds", &T::scope_kinds), field("permissions", &T::permissions),
             field("authKind", &T::auth_kind), field("risk", &T::risk),
             field("writeOperation", &T::write_operation),
             field("approvalRequired", &T::approval_required))

}  // namespace nuvra::domain::connectors::provider_pool
