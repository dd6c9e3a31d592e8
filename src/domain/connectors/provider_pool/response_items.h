// Reading provider answers without passing them on: dotted JSON paths, value texts, the item
// list search, the projection of at most five items, and the descriptions that travel with a
// result (connection profile and its label, the token lifecycle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool {

// "$" alone is the value itself; otherwise dot-separated member names or decimal indexes.
const boost::json::value* read_json_path(const boost::json::value& value, std::string_view path);
// A boolean or number as its JSON text, a non-blank string trimmed; nothing otherwise.
std::optional<std::string> json_value_text(const boost::json::value& value);
const boost::json::array* find_item_list(const boost::json::value& value);
std::string clip_chars(std::string_view text, std::size_t n);
std::size_t json_text_length(const boost::json::value& value);

// One {"title", "summary", "sourceRef", "url"?} object per item; n starts after `counter`.
std::vector<boost::json::value> project_provider_items(std::span<const boost::json::value> items,
                                                       std::optional<std::string_view> title_path,
                                                       std::optional<std::string_view> summary_path,
                                                       std::optional<std::string_view> url_path,
                                                       std::string_view ref, std::size_t counter);
// At most five projected items of one response.
std::vector<boost::json::value> extract_provider_items(const boost::json::value& body,
                                                       std::string_view context_ref,
                                                       const ProviderRequestSpec& spec);

boost::json::value connection_profile(const ConnectionActionRequest& request);
std::string connection_profile_label(const ConnectionActionRequest& request);

bool timestamp_reached(std::string_view text);
std::string token_lifecycle_state(const auth::ConnectionAuthSnapshot& snapshot,
                                  const auth::ConnectionSecretValue* secret);
boost::json::object token_lifecycle_document(const auth::ConnectionAuthSnapshot* snapshot,
                                             const auth::ConnectionSecretValue* secret,
                                             std::optional<auth::ConnectionLifecycleState> state);

// "[{code}] {display name} provider-pool action {action}: {detail}".
std::string format_provider_pool_error(std::string_view code, std::string_view display_name,
                                       std::string_view action, std::string_view detail);

// The usage ledger entry every completed action carries under "providerExecutionMetrics".
struct UsageFigures {
  std::string_view status = "completed";
  std::string_view execution_mode;
  std::uint64_t output_item_count = 0;
  std::string_view size_class = "small";
  std::uint32_t attempts = 0;
  std::uint8_t pages = 0;
  std::string_view token_lifecycle_state;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::optional<std::string> idempotency_key;
};
boost::json::object build_provider_pool_usage_entry(const ConnectionActionRequest& request,
                                                    std::string_view action_id,
                                                    const UsageFigures& figures);
// {"summary", "items", "contextRefs": [ref], "bounded", the profile and its label,
// "rawConnectorPayloadIncluded": false}: the output document of every bounded result.
boost::json::object bounded_output_document(std::string_view summary, boost::json::array items,
                                            std::string_view context_ref,
                                            const ConnectionActionRequest& request);
// The metadata members every provider-pool result carries; callers add their own.
boost::json::object provider_pool_metadata(const ConnectionActionRequest& request,
                                           std::string_view action_id,
                                           std::string_view executor_mode);
ProviderPoolActionResult build_provider_pool_fixture_outcome(ConnectionActionRequest request,
                                                             const boost::json::value& input,
                                                             std::string_view action_id);

}  // namespace nuvra::domain::connectors::provider_pool
