// The Notion section of the configuration: where it is, its switch, token, address and API
// version, the Composio pilot switch, and the pages the user configured with their resources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kNotionPublicApi = "https://api.notion.com";
inline constexpr std::string_view kNotionDefaultVersion = "2026-03-11";

// The first object of "/appConnections/notion", "/connectors/notion", "/connections/notion",
// "/integrations/notion", "/apps/notion" and "/notion".
const boost::json::object* notion_config_section(const boost::json::value& config);
// False only for a section whose "enabled" is the boolean false.
bool notion_config_enabled(const boost::json::object* section);
std::optional<std::string> notion_config_token(const boost::json::object* section);
// The section's "baseUrl", else the endpoint setting; no trailing "/".
std::string notion_base_url(const boost::json::object* section);
std::string notion_api_version(const boost::json::object* section);
// NUVRA_COMPOSIO_NOTION_PILOT is exactly "1".
bool composio_notion_pilot_enabled();

struct NotionCredential {
  std::string token;
  std::string base_url;
  std::string api_version;
  std::string credential_source;  // "connection-oauth-secret", "composio" or "config.apiToken"
  std::optional<std::string> composio_account;
};
// The connection's own OAuth secret (or its Composio account) when the registry holds a Notion
// entry for it, else the section's token for "app:notion".
Result<NotionCredential> resolve_notion_credential(const boost::json::object* section,
                                                   const std::string& instance_id,
                                                   const auth::ConnectionAuthRegistry& registry);

// A link's or id's page id: the 32 hex digits at the end of its last segment when there are,
// else that segment.
std::optional<std::string> normalize_notion_page_id(std::string_view text);

// The page id of a "notion/page/..." resource URI, or none.
std::optional<std::string> notion_page_id_from_resource_uri(std::string_view uri);

// Equal once "-" are removed from both, ignoring ASCII case.
bool notion_page_ids_equal(std::string_view a, std::string_view b);
// The page id as 32 hexadecimal digits without "-" (case kept), or none.
std::optional<std::string> strict_notion_page_id(std::string_view text);

// A fetched block is the expected appended block, not in the trash, under the expected parent
// page (or block); ids compared without "-" and ignoring ASCII case.
bool notion_block_matches_append(const boost::json::value& block, std::string_view parent_id,
                                 std::string_view block_id);

struct NotionPageSpec {
  std::string page_id;
  std::string title;
  std::string source = "config.pages";
  std::optional<std::string> url;
  friend bool operator==(const NotionPageSpec&, const NotionPageSpec&) = default;
};
std::optional<NotionPageSpec> notion_page_spec_from_config(const boost::json::value& value,
                                                           std::optional<std::string_view> key);
// "pages", else "documents", else "resources"; each page id once.
std::vector<NotionPageSpec> notion_configured_pages(const boost::json::object* section);
records::ResourceHandle notion_page_resource_entry(std::string_view app_id,
                                                   const NotionPageSpec& page);
records::ResourceHandle notion_workspace_resource_entry(std::string_view app_id,
                                                        std::string_view status);

// The input schema and description of the workspace tools "document.search" and
// "document.read"; none for any other capability.
struct NotionToolSpec {
  boost::json::value input_schema;
  std::string description;
};
std::optional<NotionToolSpec> notion_workspace_tool_spec(std::string_view capability_id);

// What a discovery search of the workspace found: page records and the search's summary.
struct NotionPageSearch {
  std::vector<records::ResourceHandle> resources;
  boost::json::value summary;
};
// A discovery's page size: 25 when absent, 0 becomes 1, at most 100.
std::uint32_t notion_discovery_page_size(std::optional<std::uint32_t> requested);

}  // namespace nuvra::domain::connectors::catalog
