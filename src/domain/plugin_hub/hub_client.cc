// The Hub's request context, the labelled JSON read and the three catalogue reads.
#include "domain/plugin_hub/hub_client.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::plugin_hub {

namespace bj = boost::json;
namespace http = utils::http_client;

std::optional<std::string> hub_login_required_error(const HubAccount& account) {
  if (!account.verified || is_blank(account.api_key)) {
    return std::string("Nuvra Cloud login is required to download or install Hub Work Packs");
  }
  if (is_blank(account.device_id)) {
    return std::string(
        "Nuvra Desktop device authorization is required to download or install Hub Work Packs");
  }
  return std::nullopt;
}

http::HttpRequest hub_get_request(const HubCloudContext& context, std::string url) {
  http::HttpRequest request = context.client;
  request.method = "GET";
  request.url = std::move(url);
  request.body.reset();
  request.headers = {{"Accept", "application/json"}};
  if (!is_blank(context.api_key)) {
    request.headers.emplace_back("Authorization", "Bearer " + context.api_key);
  }
  return request;
}

std::string hub_encode(std::string_view text) { return form_encode(trim(text)); }

namespace {

// The answer's body once it has come in whole, within the limit, with a 2xx status.
Result<std::string> fetch_hub_body(const http::HttpRequest& request, std::string_view label) {
  // One byte past the limit is kept, so an over-long body is told apart from one at the limit.
  http::HttpReply reply = http::fetch(request, kHubBodyLimit + 1);
  if (reply.failure) {
    // No status line means the request never got an answer; after one, the body broke off.
    if (reply.status == 0) return fail("{}失败: {}", label, reply.failure->message);
    return fail("读取{}响应失败: {}", label, reply.failure->message);
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("{}失败: HTTP {}", label, http::http_status_text(reply.status));
  }
  if (reply.body_truncated || reply.body.size() > kHubBodyLimit) {
    return fail("{}响应超过大小限制", label);
  }
  return std::move(reply.body);
}

}  // namespace

Result<bj::value> read_hub_json_value(const http::HttpRequest& request, std::string_view label) {
  NUVRA_TRY_LET(std::string body, fetch_hub_body(request, label));
  auto parsed = json::parse(body);
  if (!parsed) return fail("解析{}响应失败: {}", label, parsed.error().text());
  if (bj::object* object = parsed->if_object()) {
    if (bj::value* data = object->if_contains("data")) return std::move(*data);
  }
  return std::move(*parsed);
}

Result<std::string> read_hub_json_text(const http::HttpRequest& request, std::string_view label) {
  NUVRA_TRY_LET(std::string body, fetch_hub_body(request, label));
  auto parsed = json::parse(body);
  if (!parsed) return fail("解析{}响应失败: {}", label, parsed.error().text());
  // The envelope's own keys count once, with the last value, as the parse has them.
  if (parsed->is_object() && parsed->get_object().contains("data")) {
    if (std::optional<std::string_view> data = json::member_text(body, "data")) {
      return std::string(*data);
    }
  }
  return body;
}

Result<std::vector<HubCatalogItem>> hub_catalog_list(const HubCloudContext& context,
                                                     std::optional<std::string_view> kind) {
  std::string url = context.base_url + "/api/hub/catalog";
  if (kind && !is_blank(*kind)) url += "?kind=" + hub_encode(*kind);
  return read_hub_json<std::vector<HubCatalogItem>>(hub_get_request(context, std::move(url)),
                                                    "读取 Hub 目录");
}

Result<HubCatalogItem> hub_catalog_item_get(const HubCloudContext& context,
                                            std::string_view item_id) {
  return read_hub_json<HubCatalogItem>(
      hub_get_request(context, context.base_url + "/api/hub/items/" + hub_encode(item_id)),
      "读取 Hub 项目");
}

Result<HubRelease> hub_release_get(const HubCloudContext& context, std::string_view release_id) {
  return read_hub_json<HubRelease>(
      hub_get_request(context, context.base_url + "/api/hub/releases/" + hub_encode(release_id)),
      "读取 Hub 版本");
}

}  // namespace nuvra::domain::plugin_hub
