// The pure parts of the Notion actions: settings section, page ids, the append plan, page
// summaries and block text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/catalog/notion_settings.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service::branches {

using catalog::composio_notion_pilot_enabled;
using catalog::kNotionPublicApi;
using catalog::normalize_notion_page_id;
using catalog::notion_api_version;
using catalog::notion_base_url;
using catalog::notion_config_enabled;
using catalog::notion_config_section;
using catalog::notion_config_token;
using catalog::notion_page_id_from_resource_uri;
using catalog::notion_page_ids_equal;
using catalog::NotionCredential;
using catalog::resolve_notion_credential;
using catalog::strict_notion_page_id;

// Query pairs, appended in order.
using NotionQuery = std::vector<std::pair<std::string, std::string>>;
// Calls of the Notion API at `path` ("/v1/..."): directly with the bearer token and the
// Notion-Version, or through the Composio proxy when the credential names a connected account.
// Each gives the answer's JSON or one message text.
Result<boost::json::value> notion_get(const NotionCredential& credential, std::string_view path,
                                      const NotionQuery& query = {});
Result<boost::json::value> notion_post(const NotionCredential& credential, std::string_view path,
                                       const boost::json::value& body);
// The Composio route: only paths under "/v1/" of the public Notion API are relayed.
Result<boost::json::value> notion_composio_proxy_request(const NotionCredential& credential,
                                                         std::string_view method,
                                                         std::string_view path,
                                                         const NotionQuery& query,
                                                         const boost::json::value* body);

Result<std::string> resolve_notion_page_id(const records::ResourceHandle& resource,
                                           const boost::json::value& input);

// A document.read needs a configured Notion workspace or page resource that offers it.
Result<records::ResourceHandle> check_notion_read_resource(
    const std::optional<records::ResourceHandle>& resource);
// The page to read: a strict id or link in the input (a page resource allows only its own page),
// else the resource's own page.
Result<std::string> resolve_notion_read_page_id(const records::ResourceHandle& resource,
                                                const boost::json::value& input);

std::optional<std::string> notion_block_plain_text(const boost::json::value& block);
// A table row block's "table_row" object: its cells' plain texts joined with " | "; none
// without a "cells" array.
std::optional<std::string> render_notion_table_row(const boost::json::value& table_row);
// {"id", "type", "depth", "hasChildren", "plainText"} of one block read at `depth`.
boost::json::object notion_block_summary(const boost::json::value& block, std::size_t depth);
// The same with the block's text already read (notion_block_plain_text of it).
boost::json::object notion_block_summary(const boost::json::value& block, std::size_t depth,
                                         std::optional<std::string> text);

struct NotionAppendPlan {
  std::string mode = "append";
  std::string parent_block_id;
  boost::json::array blocks;
  std::size_t text_length = 0;
};
Result<NotionAppendPlan> plan_notion_block_append(const std::string& page_id,
                                                  const boost::json::value& input);

boost::json::value notion_search_request_body(const std::optional<std::string>& query,
                                              std::int64_t limit);
// An object whose "object" is the text "page".
bool is_notion_page_object(const boost::json::value& value);
// {"pageId", "title", "url", "lastEditedTime", "parent"}; none without a text "id".
std::optional<boost::json::object> notion_search_result_summary(const boost::json::value& result);
// At most `limit` summaries of the pages in a search answer that are not in the trash.
boost::json::array notion_page_summaries(const boost::json::value& response, std::int64_t limit);
// The first title-typed property's text, else the top-level "title", else a trimmed "name".
std::optional<std::string> notion_page_title_text(const boost::json::value& page);
// The title, or "Untitled".
std::string notion_page_title(const boost::json::value& page);

// One search result as a page resource of the instance: only a page ("object" "page") that is
// not in the trash and that has a text "id"; none for anything else.
std::optional<records::ResourceHandle> keep_notion_page(std::string_view instance_id,
                                                        const boost::json::value& result);

// A discovery search of the workspace's pages through the Notion client (POST "/v1/search"),
// each page kept by `keep_notion_page`, with the search's summary.
Result<catalog::NotionPageSearch> search_notion_pages_for_discovery(
    const catalog::NotionCredential& credential, const catalog::ResourceDiscoveryRequest& request,
    std::string_view instance_id);

}  // namespace nuvra::domain::connectors::service::branches
