// Feishu settings, tokens, credentials and requests.
#include "domain/connectors/service/branches/feishu_support.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace http = utils::http_client;

namespace {

constexpr std::chrono::seconds kFeishuTimeout{30};

}  // namespace

bool is_feishu_token_text(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> check_feishu_response(const bj::value& body, std::string_view label) {
  const bj::object* o = body.if_object();
  const bj::value* code = o ? o->if_contains("code") : nullptr;
  if (code == nullptr) return std::nullopt;
  // A fraction or a code beyond the signed range reads as 0.
  std::int64_t number = 0;
  if (code->is_int64()) {
    number = code->as_int64();
  } else if (code->is_uint64()) {
    if (code->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      number = static_cast<std::int64_t>(code->as_uint64());
    }
  } else if (!code->is_double()) {
    return std::nullopt;
  }
  if (number == 0) return std::nullopt;
  const bj::value* text = o->if_contains("msg");
  if (text == nullptr) text = o->if_contains("message");
  const std::string message = text && text->is_string() ? std::string(text->as_string())
                                                        : std::string("unknown Feishu error");
  return fmt::format("Feishu API {} 返回错误 {}: {}", label, number, message);
}

namespace {

// The first present key decides: a string counts (trimmed, blank is none), anything else
// ends the search.
std::optional<std::string> first_present_string(const bj::value& input,
                                                std::initializer_list<std::string_view> keys) {
  const bj::object* o = input.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr) continue;
    if (!v->is_string()) return std::nullopt;
    std::string_view text = trim(v->as_string());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

Result<bj::value> read_feishu_answer(const http::HttpReply& reply, std::string_view send_text,
                                     std::string_view parse_text, std::string_view http_text,
                                     const std::string& label) {
  if (reply.failure && reply.status == 0) {
    return fail(fmt::runtime(send_text), http_error_reason_text(*reply.failure));
  }
  if (reply.failure) return fail(fmt::runtime(parse_text), http_error_reason_text(*reply.failure));
  auto parsed = json::parse(utf8_lossy(reply.body));
  if (!parsed) return fail(fmt::runtime(parse_text), parsed.error().text());
  if (reply.status < 200 || reply.status > 299) {
    return fail(fmt::runtime(http_text), oauth::http_status_text(reply.status));
  }
  if (std::optional<std::string> refused = check_feishu_response(*parsed, label)) {
    return fail(std::move(*refused));
  }
  return std::move(*parsed);
}

Result<std::string> fetch_feishu_token(const FeishuChannelConfig& c, std::string_view kind) {
  const std::string base_url = oauth::feishu_open_api_base_url(c.domain);
  const bj::value body = bj::object{{"app_id", c.app_id}, {"app_secret", c.app_secret}};
  http::HttpRequest request =
      json_request("POST", base_url + "/open-apis/auth/v3/" + std::string(kind) + "/internal",
                   &body, kFeishuTimeout);
  http::HttpReply reply = http::fetch(request);
  const std::string name(kind);
  NUVRA_TRY_LET(bj::value answer, read_feishu_answer(reply, "请求 Feishu " + name + " 失败: {}",
                                                     "解析 Feishu " + name + " 响应失败: {}",
                                                     "Feishu " + name + " HTTP 失败: {}", name));
  const bj::value* token = answer.is_object() ? answer.as_object().if_contains(name) : nullptr;
  if (token == nullptr) token = value_at_pointer(answer, "/data/" + name);
  if (token == nullptr || !token->is_string()) {
    return fail("Feishu {} 响应缺少 token", name);
  }
  return std::string(token->as_string());
}

}  // namespace

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  while (!value.empty()) {
    const auto semi = value.find(';');
    std::string_view part = trim(value.substr(0, semi));
    if (part.starts_with("filename*=UTF-8''")) {
      std::string decoded;
      std::string_view rest = part.substr(17);
      const auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 &&
            hex(rest[i + 2]) >= 0) {
          decoded += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
          i += 2;
          continue;
        }
        decoded += rest[i];
      }
      std::string name = utf8_lossy(decoded);
      if (is_blank(name)) return std::nullopt;
      return name;
    }
    if (part.starts_with("filename=")) {
      std::string_view name = part.substr(9);
      while (name.starts_with('"')) name.remove_prefix(1);
      while (name.ends_with('"')) name.remove_suffix(1);
      if (is_blank(name)) return std::nullopt;
      return std::string(name);
    }
    if (semi == std::string_view::npos) break;
    value = value.substr(semi + 1);
  }
  return std::nullopt;
}

namespace {

// The id a "/docx/" link names, else the last "/" segment; a document id also passes over
// trailing "/", where a granted conversation or file then names nothing.
std::optional<std::string> token_of_reference(const std::optional<std::string>& ref,
                                              bool skip_trailing_slashes) {
  if (!ref) return std::nullopt;
  std::string_view text = trim(*ref);
  if (text.empty()) return std::nullopt;
  std::string_view token;
  if (auto docx = text.find("/docx/"); docx != std::string_view::npos) {
    token = text.substr(docx + 6);
    token = token.substr(0, token.find_first_of("?#/"));
  } else {
    if (skip_trailing_slashes) {
      while (text.ends_with('/')) text.remove_suffix(1);
    }
    const auto slash = text.rfind('/');
    token = slash == std::string_view::npos ? text : text.substr(slash + 1);
  }
  token = trim(token);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace

std::optional<std::string> feishu_token_from_source_ref(const std::optional<std::string>& ref) {
  return token_of_reference(ref, false);
}

std::optional<std::string> feishu_docx_document_id(const std::optional<std::string>& text) {
  return token_of_reference(text, true);
}

std::string infer_feishu_receive_id_type(std::string_view id) {
  if (id.size() <= 2) return "user_id";
  if (id.starts_with("oc_")) return "chat_id";
  if (id.starts_with("ou_")) return "open_id";
  return "user_id";
}

namespace {

Result<std::string> pick_granted_token(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& granted,
                                       const GrantedTokenTexts& texts) {
  if (requested && granted && *requested != *granted) return fail(std::string(texts.mismatch));
  std::optional<std::string> token = requested ? requested : granted;
  if (!token) return fail(std::string(texts.missing));
  if (*token == "manual" || *token == "default") return fail(std::string(texts.placeholder));
  if (!is_feishu_token_text(*token)) return fail(std::string(texts.characters));
  return *token;
}

constexpr GrantedTokenTexts kDocTokenTexts{
    "Feishu document token is missing.", "Feishu document token must match the granted resource.",
    "Feishu document resource must point to a concrete doc token.",
    "Feishu document token contains unsupported characters."};

}  // namespace

Result<std::string> resolve_feishu_granted_token(const std::optional<std::string>& source_ref,
                                                 const bj::value& input,
                                                 std::initializer_list<std::string_view> keys,
                                                 const GrantedTokenTexts& texts) {
  return pick_granted_token(first_present_string(input, keys),
                            feishu_token_from_source_ref(source_ref), texts);
}

Result<std::string> resolve_feishu_doc_token(const std::optional<std::string>& source_ref,
                                             const bj::value& input) {
  std::optional<std::string> requested = first_present_string(input, {"docToken", "doc_token"});
  // Only a link is reduced: a bare token keeps every character for the checks that follow.
  if (requested && requested->find('/') != std::string::npos) {
    requested = feishu_docx_document_id(requested);
  }
  return pick_granted_token(requested, feishu_docx_document_id(source_ref), kDocTokenTexts);
}

Result<FeishuMessageTarget> resolve_feishu_message_target(const std::optional<std::string>& ref,
                                                          const bj::value& input) {
  std::optional<std::string> requested =
      first_present_string(input, {"receiveId", "receive_id", "chatId", "chat_id", "target", "to"});
  std::optional<std::string> requested_type;
  if (requested) {
    std::string text = *requested;
    if (auto colon = text.find(':'); colon != std::string::npos) {
      const std::string platform = ascii_lowercase(text.substr(0, colon));
      if (platform == "lark" || platform == "feishu")
        text = std::string(trim(text.substr(colon + 1)));
    }
    std::string id = text;
    if (auto colon = text.find(':'); colon != std::string::npos) {
      const std::string kind = text.substr(0, colon);
      const std::string rest(trim(text.substr(colon + 1)));
      if (kind == "chat" || kind == "group" || kind == "channel") {
        id = rest;
        requested_type = "chat_id";
      } else if (kind == "open_id") {
        id = rest;
        requested_type = "open_id";
      } else if (kind == "dm" || kind == "user") {
        id = rest;
      }
    }
    id = std::string(trim(id));
    if (id.empty()) return fail("Feishu message target is empty.");
    if (!requested_type) requested_type = infer_feishu_receive_id_type(id);
    requested = id;
  }
  std::optional<std::string> granted = feishu_token_from_source_ref(ref);
  if (requested && granted && *requested != *granted) {
    return fail("Feishu message target must match the granted resource.");
  }
  std::optional<std::string> id = requested ? requested : granted;
  if (!id) return fail("Feishu message target is missing.");
  if (*id == "manual" || *id == "default") {
    return fail("Feishu message resource must point to a concrete conversation.");
  }
  if (!is_feishu_token_text(*id))
    return fail("Feishu message target contains unsupported characters.");
  std::string type = requested ? *requested_type : infer_feishu_receive_id_type(*id);
  if (auto explicit_type =
          json_object_first_string_of_keys(input, {"receiveIdType", "receive_id_type"})) {
    static const std::initializer_list<std::string_view> kTypes = {"email", "union_id", "chat_id",
                                                                   "open_id", "user_id"};
    if (std::find(kTypes.begin(), kTypes.end(), *explicit_type) == kTypes.end()) {
      return fail("Unsupported Feishu receive_id_type: {}", *explicit_type);
    }
    type = *explicit_type;
  }
  return FeishuMessageTarget{*id, std::move(type)};
}

Result<FeishuMessageContent> build_feishu_message_content(const bj::value& input) {
  FeishuMessageContent out;
  const bj::object* o = input.if_object();
  // The first key present decides the type: anything but non-blank text there means "post".
  out.msg_type = "post";
  if (o != nullptr) {
    const bj::value* type = o->if_contains("msgType");
    if (type == nullptr) type = o->if_contains("msg_type");
    if (type != nullptr && type->is_string() && !is_blank(type->as_string())) {
      out.msg_type = std::string(trim(type->as_string()));
    }
  }
  if (o != nullptr) {
    for (std::string_view key : {"contentJson", "content_json", "content"}) {
      const bj::value* v = o->if_contains(key);
      if (v == nullptr) continue;
      if (v->is_object() || v->is_array()) {
        out.content = json::write(*v);
        // "title" stands in only when there is no "text" at all.
        const bj::object* structured = v->if_object();
        const bj::value* text = structured ? structured->if_contains("text") : nullptr;
        const bj::value* title = structured ? structured->if_contains("title") : nullptr;
        if (text != nullptr && text->is_string()) {
          out.preview_text = std::string(text->as_string());
        } else if (text == nullptr && title != nullptr && title->is_string()) {
          out.preview_text = std::string(title->as_string());
        } else {
          out.preview_text = "[Structured Feishu message]";
        }
        return out;
      }
      break;
    }
    for (std::string_view key : {"text", "markdown", "message", "content"}) {
      const bj::value* v = o->if_contains(key);
      if (v == nullptr) continue;
      if (!v->is_string() || is_blank(v->as_string())) break;
      out.preview_text = std::string(trim(v->as_string()));
      if (out.msg_type == "text") {
        out.content = json::write(bj::object{{"text", out.preview_text}});
      } else if (out.msg_type == "post") {
        out.content = json::write(bj::object{
            {"zh_cn", bj::object{{"content", bj::array{bj::array{bj::object{
                                                 {"tag", "md"}, {"text", out.preview_text}}}}}}}});
      } else {
        return fail("Unsupported Feishu message msgType: {}", out.msg_type);
      }
      return out;
    }
  }
  return fail("message.send requires non-empty text or contentJson.");
}

Result<std::string> fetch_feishu_app_access_token(const FeishuChannelConfig& credentials) {
  return fetch_feishu_token(credentials, "app_access_token");
}

Result<std::string> fetch_feishu_tenant_access_token(const FeishuChannelConfig& credentials) {
  return fetch_feishu_token(credentials, "tenant_access_token");
}

Result<std::optional<std::string>> read_feishu_user_access_token(const std::string& instance_id) {
  auto loaded =
      auth::load_connection_auth_state(auth::resolve_connection_auth_registry_path(), instance_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded || (*loaded)->state.connector_id != "feishu" || !(*loaded)->secret ||
      !(*loaded)->secret->access_token) {
    return std::optional<std::string>();
  }
  std::string_view token = trim(*(*loaded)->secret->access_token);
  if (token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(token));
}

Result<FeishuCredential> feishu_credential(const std::string& instance_id,
                                           const FeishuChannelConfig& channel, bool tenant) {
  auto user = read_feishu_user_access_token(instance_id);
  if (!user) return fail("读取 Feishu OAuth 凭证失败: {}", user.error().text());
  if (*user) return FeishuCredential{std::move(**user), "user_access_token"};
  if (tenant) {
    NUVRA_TRY_LET(std::string token, fetch_feishu_tenant_access_token(channel));
    return FeishuCredential{std::move(token), "tenant_access_token"};
  }
  NUVRA_TRY_LET(std::string token, fetch_feishu_app_access_token(channel));
  return FeishuCredential{std::move(token), "app_access_token"};
}

Result<bj::value> feishu_api_get(const std::string& token, const std::string& url) {
  http::HttpRequest request = json_request("GET", url, nullptr, kFeishuTimeout);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return read_feishu_answer(http::fetch(request), "请求 Feishu API 失败: {}",
                            "解析 Feishu API 响应失败: {}", "Feishu API HTTP 失败: {}", url);
}

Result<bj::value> feishu_api_post_json(const std::string& token, const std::string& url,
                                       const bj::value& body) {
  http::HttpRequest request = json_request("POST", url, &body, kFeishuTimeout);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return read_feishu_answer(http::fetch(request), "请求 Feishu API 失败: {}",
                            "解析 Feishu API 响应失败: {}", "Feishu API HTTP 失败: {}", url);
}

Result<std::string> build_feishu_url(
    std::string url, const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("Feishu API URL 无效: {}", parsed.error().message());
  bool first = url.find('?') == std::string::npos;
  for (const auto& [name, value] : pairs) {
    if (!value || is_blank(*value)) continue;
    url += first ? "?" : "&";
    first = false;
    url += form_encode(name) + "=" + form_encode(trim(*value));
  }
  return url;
}

}  // namespace nuvra::domain::connectors::service::branches
