// The Codex app server's answer about its MCP servers ("mcpServerStatus/list"): one page of
// servers with their status, tools by name, resources and templates. Read strictly like the app
// answers: a key the system does not know makes the answer unreadable. Only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/mcp/server_connection_status.h"
#include "utils/record.h"

namespace nuvra::domain::foreign_hosts {

// The host's free values (schemas, annotations, icons, metadata) are kept as given.
using OptionalJson = std::optional<boost::json::value>;

// One resource a server offers, with its host metadata kept as raw JSON. Only name and uri are not
// optional. The defaulted operator== compares the raw JSON members too, so two resources that
// differ only in _meta or in an icon are not equal.
struct McpResource {
  OptionalJson annotations;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string name;
  // Signed, so the type itself does not rule out a negative size sent by the host; a reader that
  // needs a length has to check the sign.
  std::optional<std::int64_t> size;
  std::optional<std::string> title;
  std::string uri;
  std::optional<std::vector<boost::json::value>> icons;
  OptionalJson meta;
  friend bool operator==(const McpResource&, const McpResource&) = default;
};
// Ties each member to its key on the wire, where mime_type is "mimeType" and meta is "_meta". A
// new member needs a field here as well: without it, an answer that carries the new key is refused
// by deny_unknown_fields.
NUVRA_RECORD(McpResource, "McpResource", field("annotations", &T::annotations),
             field("description", &T::description), field("mimeType", &T::mime_type),
             field("name", &T::name), field("size", &T::size), field("title", &T::title),
             field("uri", &T::uri), field("icons", &T::icons), field("_meta", &T::meta),
             deny_unknown_fields())

struct McpResourceTemplate {
  OptionalJson annotations;
  // Stands where McpResource has uri. This record has no size, icons or _meta either, so a
  // template that carries one of those keys is unreadable.
  std::string uri_template;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  friend bool operator==(const McpResourceTemplate&, const McpResourceTemplate&) = default;
};
NUVRA_RECORD(McpResourceTemplate, "McpResourceTemplate", field("annotations", &T::annotations),
             field("uriTemplate", &T::uri_template), field("name", &T::name),
             field("title", &T::title), field("description", &T::description),
             field("mimeType", &T::mime_type), deny_unknown_fields())

// The connection state is the MCP registry's own enum.
using domain::mcp::McpServerConnectionStatus;

// The strings below are the exact wire spellings, for example "oAuth" with a small o. A new state
// needs both an enumerator and a value line.
enum class McpAuthStatus { kUnknown, kUnsupported, kNotLoggedIn, kBearerToken, kOAuth };
NUVRA_STRING_ENUM(McpAuthStatus, "McpAuthStatus", value(McpAuthStatus::kUnknown, "unknown"),
                  value(McpAuthStatus::kUnsupported, "unsupported"),
                  value(McpAuthStatus::kNotLoggedIn, "notLoggedIn"),
                  value(McpAuthStatus::kBearerToken, "bearerToken"),
                  value(McpAuthStatus::kOAuth, "oAuth"))

struct McpServerInfo {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::vector<boost::json::value>> icons;
  std::optional<std::string> website_url;
  friend bool operator==(const McpServerInfo&, const McpServerInfo&) = default;
};
NUVRA_RECORD(McpServerInfo, "McpServerInfo", field("name", &T::name), field("title", &T::title),
             field("version", &T::version), field("description", &T::description),
             field("icons", &T::icons), field("websiteUrl", &T::website_url),
             deny_unknown_fields())

struct McpTool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Unlike output_schema this is a bare JSON value, so there is no "not given" state to test for;
  // a reader looks at the kind of the value itself.
  boost::json::value input_schema;
  OptionalJson output_schema;
  OptionalJson annotations;
  std::optional<std::vector<boost::json::value>> icons;
  OptionalJson meta;
  friend bool operator==(const McpTool&, const McpTool&) = default;
};
NUVRA_RECORD(McpTool, "McpTool", field("name", &T::name), field("title", &T::title),
             field("description", &T::description), field("inputSchema", &T::input_schema),
             field("outputSchema", &T::output_schema), field("annotations", &T::annotations),
             field("icons", &T::icons), field("_meta", &T::meta), deny_unknown_fields())

struct McpServerStatus {
  std::string name;
  // A host that does not say how the server is connected leaves it out or sends null.
  std::optional<McpServerConnectionStatus> runtime_status;
  std::optional<std::string> plugin_id;
  std::optional<McpServerInfo> server_info;
  // The key comes from the host's map and McpTool::name from inside the entry. They are two
  // separate values, and nothing in this record compares them.
  OrderedMap<McpTool> tools;  // by tool name
  std::vector<McpResource> resources;
  std::vector<McpResourceTemplate> resource_templates;
  // A freshly built record starts as kUnknown, which is also what the wire word "unknown" gives,
  // so the value alone does not tell a default from a reported state.
  McpAuthStatus auth_status = McpAuthStatus::kUnknown;
};
NUVRA_RECORD(McpServerStatus, "McpServerStatus", field("name", &T::name),
             field("runtimeStatus", &T::runtime_status), field("pluginId", &T::plugin_id),
             field("serverInfo", &T::server_info), field("tools", &T::tools),
             field("resources", &T::resources),
             field("resourceTemplates", &T::resource_templates),
             field("authStatus", &T::auth_status), deny_unknown_fields())

struct McpServerStatusListResponse {
  std::vector<McpServerStatus> data;
  // Where the next page starts, as text given by the host. With no value the answer names no
  // further page, and data may then be the whole list or its last part.
  std::optional<std::string> next_cursor;
};
NUVRA_RECORD(McpServerStatusListResponse, "McpServerStatusListResponse",
             field("data", &T::data), field("nextCursor", &T::next_cursor), deny_unknown_fields())

}  // namespace nuvra::domain::foreign_hosts
