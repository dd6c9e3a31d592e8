// Feishu discovered resources and the rules over listed items.
#include "domain/connectors/catalog/feishu_resources.h"

#include <set>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/store/grant_rules.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

const bj::value* at_pointer(const bj::value& body, std::string_view pointer) {
  boost::system::error_code ec;
  return body.find_pointer(pointer, ec);
}

}  // namespace

const std::vector<std::string_view>& feishu_item_id_keys() {
  static const std::vector<std::string_view> keys = {
      "chat_id",    "chatId",  "token",     "file_token", "fileToken", "node_token", "nodeToken",
      "space_id",   "spaceId", "obj_token", "objToken",   "app_token", "appToken",   "calendar_id",
      "calendarId", "task_id", "taskId",    "guid",       "id"};
  return keys;
}

const std::vector<std::string_view>& feishu_item_title_keys() {
  static const std::vector<std::string_view> keys = {
      "name", "title", "summary", "subject", "display_name", "displayName", "description"};
  return keys;
}

std::optional<std::string> json_first_text_of_keys(const bj::value& object,
                                                   const std::vector<std::string_view>& keys) {
  const bj::object* o = object.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr) continue;
    if (v->is_string()) {
      std::string_view t = trim(v->as_string());
      if (!t.empty()) return std::string(t);
    } else if (v->is_int64()) {
      return std::to_string(v->as_int64());
    } else if (v->is_uint64()) {
      return std::to_string(v->as_uint64());
    } else if (v->is_double()) {
      return bj::serialize(*v);
    }
  }
  return std::nullopt;
}

std::string feishu_resource_slug(std::string_view text) {
  return store::slugify_connection_id_part(text);
}

const FeishuResourceKindRow* find_feishu_resource_kind(std::string_view domain) {
  for (const FeishuResourceKindRow& row : feishu_resource_kinds()) {
    if (row.domain == domain) return &row;
  }
  return nullptr;
}

std::string classify_feishu_drive_item(std::string_view domain, const bj::value& item) {
  if (domain != "drive") return std::string(domain);
  const std::string type = ascii_lowercase(
      json_first_text_of_keys(item, {"type", "obj_type", "file_type"}).value_or(""));
  if (type.find("doc") != std::string::npos) return "doc";
  if (type.find("bitable") != std::string::npos || type.find("base") != std::string::npos) {
    return "bitable";
  }
  return "drive";
}

bool feishu_item_matches_query(const bj::value& item, const std::optional<std::string>& query) {
  if (!query || is_blank(*query)) return true;
  std::optional<std::string> text = json_first_text_of_keys(item, feishu_item_title_keys());
  if (!text) text = json_first_text_of_keys(item, feishu_item_id_keys());
  if (!text) return false;
  return lowercase_unicode(*text).find(lowercase_unicode(*query)) != std::string::npos;
}

bj::array feishu_list_items(const bj::value& body) {
  for (std::string_view pointer : {"/data/items", "/data/files", "/data/spaces", "/data/nodes",
                                   "/data/calendars", "/data/list", "/data/resources"}) {
    if (const bj::value* v = at_pointer(body, pointer); v && v->is_array()) return v->as_array();
  }
  return {};
}

std::optional<std::string> feishu_next_page_token(const bj::value& body) {
  for (std::string_view pointer :
       {"/data/page_token", "/data/next_page_token", "/data/pageToken", "/data/nextPageToken"}) {
    const bj::value* v = at_pointer(body, pointer);
    if (v && v->is_string() && !is_blank(v->as_string())) {
      return std::string(trim(v->as_string()));
    }
  }
  return std::nullopt;
}

bool feishu_has_more(const bj::value& body) {
  for (std::string_view pointer : {"/data/has_more", "/data/hasMore"}) {
    if (const bj::value* v = at_pointer(body, pointer); v && v->is_bool()) return v->as_bool();
  }
  return feishu_next_page_token(body).has_value();
}

std::string feishu_action_risk_level(std::string_view domain, std::string_view action) {
  if (feishu_action_is_write(action)) return "high";
  const FeishuResourceKindRow* row = find_feishu_resource_kind(domain);
  return row ? std::string(row->risk) : "medium";
}

std::string feishu_identity_required(std::string_view domain) {
  const FeishuResourceKindRow* row = find_feishu_resource_kind(domain);
  return row ? std::string(row->identity) : "bot-or-user";
}

FeishuScopeMap feishu_capability_scope_map(std::string_view domain,
                                           const std::vector<std::string_view>& actions) {
  FeishuScopeMap out;
  std::set<std::string> all;
  for (std::string_view action : actions) {
    const std::vector<std::string> scopes = feishu_action_oauth_scopes(action);
    all.insert(scopes.begin(), scopes.end());
    const bool write = feishu_action_is_write(action);
    bj::array oauth(scopes.begin(), scopes.end());
    const std::vector<std::string> grants = feishu_action_grant_scopes(action);
    out.capability_scopes.emplace_back(bj::object{
        {"approvalRequired", write},
        {"capabilityId", action},
        {"grantScopeKinds", bj::array(grants.begin(), grants.end())},
        {"identityRequired", feishu_identity_required(domain)},
        {"oauthScopes", std::move(oauth)},
        {"operation", write ? "write" : "read"},
        {"riskLevel", feishu_action_risk_level(domain, action)},
    });
  }
  for (const std::string& s : all) out.required_oauth_scopes.emplace_back(s);
  return out;
}

void push_discovered_feishu_resource(std::vector<records::ResourceHandle>& out,
                                     std::string_view instance_id, const FeishuResourceKindRow& row,
                                     std::string_view title, std::string_view token,
                                     std::string_view source_label, bj::value raw) {
  const std::string_view t = trim(token);
  if (t.empty()) return;
  const std::string_view name = trim(title);
  records::ResourceHandle r;
  r.instance_id = std::string(instance_id);
  r.connector_id = "feishu";
  r.kind = std::string(row.kind);
  r.display_name = std::string(name.empty() ? t : name);
  r.id = fmt::format("discovered:{}:{}:{}", feishu_resource_slug(instance_id), row.domain,
                     feishu_resource_slug(t));
  r.status = "configured";
  r.capability_ids.assign(row.actions.begin(), row.actions.end());
  r.source_ref = fmt::format("feishu/{}/{}", row.domain, t);
  FeishuScopeMap scopes = feishu_capability_scope_map(row.domain, row.actions);
  r.metadata_json = bj::object{
      {"adapterId", "feishu"},
      {"discoveredAt", now_rfc3339()},
      {"discoverySource", source_label},
      {"domain", row.domain},
      {"entryMode", "discovered"},
      {"permissions", bj::object{{"capabilityScopes", std::move(scopes.capability_scopes)},
                                 {"domain", row.domain},
                                 {"enforcement", "advisory"},
                                 {"requiredOAuthScopes", std::move(scopes.required_oauth_scopes)},
                                 {"source", "nuvra-feishu-scope-map-v1"}}},
      {"picker", bj::object{{"domain", row.domain},
                            {"kind", row.kind},
                            {"label", r.display_name},
                            {"token", t},
                            {"value", *r.source_ref}}},
      {"raw", std::move(raw)},
  };
  out.push_back(std::move(r));
}

std::vector<records::ResourceHandle> dedupe_feishu_resources(
    std::vector<records::ResourceHandle> records) {
  std::vector<records::ResourceHandle> kept;
  const auto key_of = [](const records::ResourceHandle& r) {
    if (!r.id.empty()) return r.id;
    if (r.source_ref) return *r.source_ref;
    return fmt::format("{}:{}:{}", r.instance_id, r.kind, r.display_name);
  };
  for (records::ResourceHandle& r : records) {
    const std::string key = key_of(r);
    bool repeat = false;
    for (const records::ResourceHandle& k : kept) {
      if (r.id == k.id || r.source_ref == k.source_ref || key == k.id) {
        repeat = true;
        break;
      }
    }
    if (!repeat) kept.push_back(std::move(r));
  }
  return kept;
}

std::uint32_t feishu_discovery_page_size(std::optional<std::uint32_t> requested) {
  if (!requested) return 20;
  if (*requested == 0) return 1;
  return std::min<std::uint32_t>(*requested, 100);
}

namespace {

void collect_items(const bj::value& value, std::vector<bj::value>& out) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& v : *a) collect_items(v, out);
    return;
  }
  const bj::object* o = value.if_object();
  if (o == nullptr) return;
  if (json_first_text_of_keys(value, feishu_item_id_keys()) &&
      json_first_text_of_keys(value, feishu_item_title_keys())) {
    out.push_back(value);
    return;
  }
  for (std::string_view key :
       {"items", "files", "spaces", "nodes", "resources", "calendars", "tasks", "data", "result"}) {
    if (const bj::value* v = o->if_contains(key)) collect_items(*v, out);
  }
}

}  // namespace

std::vector<bj::value> collect_lark_cli_items(const bj::value& value) {
  std::vector<bj::value> out;
  collect_items(value, out);
  return out;
}

}  // namespace nuvra::domain::connectors::catalog
