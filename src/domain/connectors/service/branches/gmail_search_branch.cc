// "gmail" / "message.search": the Gmail list request, then one metadata read per hit, with the
// Google connection's token.
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/google_support.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace http = utils::http_client;

namespace {

constexpr const char* kGoogleConnection = "app:google-drive";

std::int64_t gmail_search_limit(const bj::value& input) {
  const bj::object* o = input.if_object();
  const bj::value* v = o ? o->if_contains("limit") : nullptr;
  if (v == nullptr && o != nullptr) v = o->if_contains("maxResults");
  if (v == nullptr) return 8;
  std::uint64_t n = 0;
  if (v->is_uint64()) {
    n = v->as_uint64();
  } else if (v->is_int64() && v->as_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->as_int64());
  } else {
    return 8;
  }
  if (n == 0) return 1;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, 20));
}

std::string gmail_reason(const bj::value& body) {
  if (const bj::value* m = value_at_pointer(body, "/error/message"); m && m->is_string()) {
    return std::string(m->as_string());
  }
  if (auto raw = string_member(body, "raw")) return *raw;
  return "unknown Gmail API error";
}

struct GmailGet {
  std::string_view send_text;  // "...: {}"
  std::string_view read_text;
  std::string_view http_text;  // "... HTTP {}: {}"
};

Result<bj::value> gmail_get(const std::string& url, const std::string& token,
                            const GmailGet& texts) {
  auto client = oauth::OAuthHttpClient::build(oauth::kGoogleClientTexts);
  http::HttpRequest request;
  if (client) {
    request = client->request("GET", url);
  } else {
    request.url = url;
    request.user_agent = std::string(oauth::kUserAgent);
    request.timeout = oauth::kRequestTimeout;
  }
  request.headers.emplace_back("Authorization", "Bearer " + token);
  http::HttpReply reply = http::fetch(request);
  if (reply.failure && reply.status == 0) {
    return fail(fmt::runtime(texts.send_text), http_error_reason_text(*reply.failure));
  }
  if (reply.failure) {
    return fail(fmt::runtime(texts.read_text), http_error_reason_text(*reply.failure));
  }
  bj::value body = parse_provider_body(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    return fail(fmt::runtime(texts.http_text), reply.status, gmail_reason(body));
  }
  return body;
}

std::string gmail_subject(const bj::value& message) {
  const bj::value* headers = value_at_pointer(message, "/payload/headers");
  if (headers != nullptr && headers->is_array()) {
    for (const bj::value& h : headers->as_array()) {
      auto name = string_member(h, "name");
      auto value = string_member(h, "value");
      if (name && value && ascii_lowercase(*name) == "subject") return *value;
    }
  }
  return "Gmail message";
}

// One search item as a block of the readable text; an item without a string snippet gives none.
std::optional<std::string> format_gmail_search_item(const bj::value& item) {
  auto snippet = string_member(item, "snippet");
  if (!snippet) return std::nullopt;
  return "## " + string_member(item, "subject").value_or("Email") + "\n" + *snippet;
}

bj::value string_or_null(const bj::value& value, std::string_view key) {
  auto s = string_member(value, key);
  return s ? bj::value(*s) : bj::value(nullptr);
}

}  // namespace

ExecutorOutcome execute_gmail_search(const ConnectionActionEnv& env,
                                     const ExecuteConnectionCapabilityInput&,
                                     const records::ResolvedConnectionRoute& route,
                                     const bj::value& input_json) {
  if (route.connector_id != "gmail" || route.capability_id != "message.search") {
    return plain_failure(
        fmt::format("Gmail adapter 不支持执行 {}/{}", route.connector_id, route.capability_id));
  }
  auto resource = granted_resource(route, "gmail", "mailbox", "message.search",
                                   {"message.search 需要明确的 Gmail mailbox resource",
                                    "Gmail message.search 需要 mailbox resource: {}",
                                    "Gmail mailbox resource 不支持 message.search: {}"});
  if (!resource) return plain_failure(resource.error().text());
  std::optional<std::string> query =
      json_first_string_of_keys(input_json, {"/query", "/q", "/search"});
  if (!query) {
    const bj::value* refs = value_at_pointer(input_json, "/resourceRefs");
    if (refs && refs->is_array() && !refs->as_array().empty() &&
        refs->as_array().front().is_string()) {
      query = std::string(refs->as_array().front().as_string());
    }
  }
  const std::string q = query.value_or("newer_than:30d");
  const std::int64_t limit = gmail_search_limit(input_json);
  auto token = ensure_google_access_token(env, kGoogleConnection);
  if (!token) return plain_failure(token.error().text());
  if (!*token) {
    return plain_failure(
        "Google OAuth 未连接或 access token 已过期，请先连接 Gmail/Google Workspace。");
  }
  const std::string base = google_apis_base_url() + "/gmail/v1/users/me/messages";
  auto list = gmail_get(
      base + "?q=" + google_form_encode(q) + "&maxResults=" + std::to_string(limit), **token,
      {"Gmail message.search 请求失败: {}", "读取 Gmail search 响应失败: {}",
       "Gmail message.search HTTP {}: {}"});
  if (!list) return plain_failure(list.error().text());
  bj::array messages;
  std::string content;
  if (const bj::value* listed = value_at_pointer(*list, "/messages");
      listed && listed->is_array()) {
    std::int64_t seen = 0;
    for (const bj::value& entry : listed->as_array()) {
      if (seen++ >= limit) break;
      auto id = string_member(entry, "id");
      if (!id) continue;
      auto message = gmail_get(
          base + "/" + google_form_encode(*id) + "?format=metadata&metadataHeaders=Subject",
          **token,
          {"Gmail message.get 请求失败: {}", "读取 Gmail message.get 响应失败: {}",
           "Gmail message.get HTTP {}: {}"});
      if (!message) return plain_failure(message.error().text());
      const std::string subject = gmail_subject(*message);
      auto snippet = string_member(*message, "snippet");
      messages.emplace_back(bj::object{{"messageId", string_or_null(*message, "id")},
                                       {"threadId", string_or_null(*message, "threadId")},
                                       {"subject", subject},
                                       {"snippet", snippet.value_or("")},
                                       {"internalDate", string_or_null(*message, "internalDate")}});
    }
  }
  // The readable text is made from the listed items: a hit without a snippet lists "" as its
  // snippet, so it still gives its heading.
  for (const bj::value& item : messages) {
    if (std::optional<std::string> block = format_gmail_search_item(item)) {
      if (!content.empty()) content += "\n\n";
      content += *block;
    }
  }
  const std::size_t count = messages.size();
  bj::object output{{"query", q},
                    {"messageCount", count},
                    {"messages", std::move(messages)},
                    {"content", std::move(content)}};
  bj::object detail{
      {"adapterId", "gmail"},
      {"action", "message.search"},
      {"transport", "gmail-api"},
      {"endpoint", "users.messages.list + users.messages.get"},
      {"credentialSource", "appConnections.google.oauth"},
      {"requiredOAuthScopes", bj::array{"https://www.googleapis.com/auth/gmail.readonly"}},
      {"writeOperation", false},
      {"approvalRequired", false},
      {"provenance", route_provenance(route, true)}};
  return completed_result(route, fmt::format("Gmail message.search returned {} message(s).", count),
                          std::move(output), std::move(detail));
}

}  // namespace nuvra::domain::connectors::service::branches
