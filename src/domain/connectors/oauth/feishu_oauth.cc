// Feishu OAuth apps and token requests.
#include "domain/connectors/oauth/feishu_oauth.h"

#include <algorithm>

#include <fmt/core.h>

#include "domain/connectors/records/connection_records.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// The token reply, in its shared record form.
using FeishuTokenResponse = records::FeishuTokenEnvelope;

// Passes a null holder on as null, so lookups can be chained without a check at each step. The
// result points into the holder's own tree and is valid only as long as that tree is unchanged.
const bj::value* member(const bj::value* holder, std::string_view key) {
  if (!holder || !holder->is_object()) return nullptr;
  return holder->as_object().if_contains(key);
}

// Null when "data" is absent or is no object. The pointer refers into `r`, which must outlive it.
const bj::object* data_of(const FeishuTokenResponse& r) {
  return r.data ? r.data->if_object() : nullptr;
}

// A text member: the top level's, else a string in "data"; trimmed, never empty.
std::optional<std::string> feishu_token_text_field(const FeishuTokenResponse& r,
                                                   const std::optional<std::string>& top,
                                                   std::string_view name) {
  std::optional<std::string> raw = top;
  // Only an absent top-level value lets "data" be read. A blank one does not: it is trimmed to
  // nothing below and the field counts as missing, even if "data" holds a good value.
  if (!raw) {
    if (const bj::object* data = data_of(r)) {
      if (const bj::value* v = data->if_contains(name); v && v->is_string()) {
        raw = std::string(v->as_string());
      }
    }
  }
  if (!raw) return std::nullopt;
  const std::string_view t = trim(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::int64_t> feishu_token_integer_field(const FeishuTokenResponse& r,
                                                       const std::optional<std::int64_t>& top,
                                                       std::string_view name) {
  // The top level wins here too, whatever its number, 0 included.
  if (top) return top;
  if (const bj::object* data = data_of(r)) {
    if (const bj::value* v = data->if_contains(name)) {
      if (v->is_int64()) return v->as_int64();
      // A number above the signed 64-bit range is dropped, as the cast would change its value.
      // Fractions and numbers given as text are ignored as well.
      if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->as_uint64());
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> feishu_token_error_text(const FeishuTokenResponse& r) {
  // A code of 0 and an empty "error" both mean success, so a reply with only those yields no error
  // text.
  const bool code_error = r.code && *r.code != 0;
  const bool named_error = r.error && !r.error->empty();
  if (!code_error && !named_error) return std::nullopt;
  // The first member present supplies the text, even if it is empty.
  std::string text = r.error_description ? *r.error_description
                     : r.message         ? *r.message
                     : r.msg             ? *r.msg
                     : r.error           ? *r.error
                                         : std::string("unknown Feishu OAuth error");
  // An error that came without a code is shown as code 0.
  return fmt::format("Feishu OAuth token 返回错误 {}: {}", r.code.value_or(0), text);
}

std::vector<std::string> feishu_token_scopes(const FeishuTokenResponse& r) {
  std::vector<std::string> out;
  if (std::optional<std::string> scope = feishu_token_text_field(r, r.scope, "scope")) {
    std::string piece;
    std::size_t i = 0;
    while (i < scope->size()) {
      // Remembers where the scalar starts, since the next call moves `i` past it. The bytes
      // between the two are then copied together, so a multi-byte character stays whole.
      const std::size_t at = i;
      if (is_unicode_white_space(next_utf8_scalar(*scope, i))) {
        // The test for an empty piece keeps a run of white space from adding empty scopes. `clear`
        // puts the moved-from string back into a known state.
        if (!piece.empty()) out.push_back(std::move(piece));
        piece.clear();
      } else {
        piece.append(*scope, at, i - at);
      }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  // Scopes from the "data" list are added to those of the text, not used in their place.
  if (const bj::object* data = data_of(r)) {
    if (const bj::value* list = data->if_contains("scopes"); list && list->is_array()) {
      for (const bj::value& s : list->as_array()) {
        if (s.is_string()) out.emplace_back(s.as_string());
      }
    }
  }
  // `unique` removes only neighbouring duplicates, so the sort has to come first. "b a b" with a
  // list of a and c gives a, b, c.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<FeishuAppCredentials> load_feishu_app_credentials(const bj::value& config) {
  const bj::value* channel = member(member(&config, "channels"), "feishu");
  // Has to come before the account is chosen, as `*channel` is dereferenced there.
  if (!json_object_has_settings(channel)) return fail("Feishu channel configuration is missing.");
  const bj::value* accounts = member(channel, "accounts");
  // Anything but an object counts as no accounts, so the `as_object` calls below are made only on
  // an object.
  if (accounts && !accounts->is_object()) accounts = nullptr;
  // The account is the configured "defaultAccount", else "default" if it exists or there are no
  // accounts, else the smallest name in byte order. Accounts "work" and "home" give "home",
  // whichever comes first in the file.
  std::string account = "default";
  if (auto d = json_object_trimmed_string(*channel, "defaultAccount")) {
    account = *d;
  } else if (accounts && !accounts->as_object().contains("default") &&
             !accounts->as_object().empty()) {
    std::vector<std::string_view> names;
    for (const auto& [key, value] : accounts->as_object()) names.push_back(key);
    account = std::string(*std::min_element(names.begin(), names.end()));
  }
  // Null when the chosen account has no entry of its own; the settings then come from the channel.
  const bj::value* account_object = member(accounts, account);
  FeishuAppCredentials app;
  app.account_id = account;
  // Looks in the account first and then in the channel, for one key at a time. The id may
  // therefore come from the account and the secret from the channel.
  auto pick = [&](std::string_view key) {
    std::optional<std::string> v = read_config_text_or_env(account_object, key);
    if (!v) v = read_config_text_or_env(channel, key);
    return v;
  };
  std::optional<std::string> id = pick("appId");
  if (!id) return fail("Feishu appId is missing.");
  std::optional<std::string> secret = pick("appSecret");
  if (!secret) return fail("Feishu appSecret is missing.");
  app.app_id = std::move(*id);
  app.app_secret = std::move(*secret);
  // The domain may come from the environment like the app's id and secret.
  app.domain = pick("domain");
  return app;
}

std::string feishu_open_api_base_url(const std::optional<std::string>& domain) {
  const std::string_view d = domain ? trim(*domain) : std::string_view();
  // Matched exactly after trimming, so "Lark" is not recognised and gets the default origin like
  // other unknown words.
  if (d == "lark") return lark_open_api_origin();
  if (d.starts_with("http://") || d.starts_with("https://")) {
    std::string out(d);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  return feishu_open_api_origin();
}

std::string describe_feishu_oauth_send_error(const http::HttpFailure& failure) {
  std::string hint;
  // The timeout is tested first, so a failure marked as both a timeout and a failed connection
  // gets the timeout hint.
  if (failure.kind == http::HttpFailure::Kind::kTimedOut) {
    hint =
        "请求超时。请检查当前网络能否访问 open.feishu.cn/open.larksuite.com，或在 Nuvra "
        "网络/安装设置里配置 HTTP/HTTPS 代理。";
  } else if (failure.connect_failed) {
    hint =
        "连接建立失败。请检查 Feishu Open API 是否可达、HTTP/HTTPS "
        "代理是否正确，以及代理证书是否需要关闭 "
        "strict SSL。";
  } else {
    hint = "请求没有成功发出。请检查网络、代理和本机证书配置。";
  }
  return fmt::format("Feishu OAuth token 请求失败: {}。{}", send_error_chain(failure), hint);
}

std::string feishu_oauth_http_error(long status, std::string_view body) {
  const std::string excerpt = provider_body_excerpt(body);
  // An empty excerpt takes the shorter form, which avoids a trailing space after the status.
  if (excerpt.empty())
    return fmt::format("Feishu OAuth token 失败: HTTP {}", http_status_text(status));
  return fmt::format("Feishu OAuth token 失败: HTTP {} {}", http_status_text(status), excerpt);
}

Result<OAuthTokenGrant> feishu_oauth_token_request(
    const std::optional<std::string>& fallback_refresh, const bj::object& body,
    const FeishuAppCredentials& app) {
  NUVRA_TRY_LET(OAuthHttpClient client, OAuthHttpClient::build(kFeishuClientTexts));
  const std::string base = feishu_open_api_base_url(app.domain);
  http::HttpRequest request = client.request("POST", base + "/open-apis/authen/v2/oauth/token");
  request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Accept", "application/json"}};
  request.body = json::write(body);
  http::HttpReply reply = client.send(std::move(request));
  if (reply.failure) {
    // A status other than 0 means the reply had begun, so reading it is what failed. With status 0
    // no reply came, and the message gives the error chain and a hint instead.
    if (reply.status != 0)
      return fail("读取 Feishu OAuth token 响应失败: {}", reply.failure->message);
    return fail(describe_feishu_oauth_send_error(*reply.failure));
  }
  // Tested before the body is parsed, since the body of a failed request need not be JSON and
  // would hide the status behind a parse error.
  if (reply.status < 200 || reply.status > 299) {
    return fail(feishu_oauth_http_error(reply.status, reply.body));
  }
  auto parsed = from_json_text<FeishuTokenResponse>(reply.body);
  if (!parsed) return fail("解析 Feishu OAuth token 响应失败: {}", parsed.error());
  const FeishuTokenResponse& r = *parsed;
  // A successful HTTP status can still carry an error in the body. It has to be read before the
  // token, or the reply would be reported as merely lacking access_token.
  if (std::optional<std::string> error = feishu_token_error_text(r)) return fail(*error);
  std::optional<std::string> access = feishu_token_text_field(r, r.access_token, "access_token");
  if (!access) return fail("Feishu OAuth token 响应缺少 access_token");
  OAuthTokenGrant grant;
  grant.secret.access_token = std::move(*access);
  grant.secret.refresh_token = feishu_token_text_field(r, r.refresh_token, "refresh_token");
  // A reply without a refresh token keeps the caller's earlier one, so a refresh does not lose it.
  // The result may still be empty if the caller had none.
  if (!grant.secret.refresh_token) grant.secret.refresh_token = fallback_refresh;
  grant.open_id = feishu_token_text_field(r, r.open_id, "open_id");
  grant.union_id = feishu_token_text_field(r, r.union_id, "union_id");
  // The open id labels the connection when the reply gives one, else the configured account id
  // does.
  grant.account_label = grant.open_id ? grant.open_id : std::optional<std::string>(app.account_id);
  grant.expires_at = token_expires_at(feishu_token_integer_field(r, r.expires_in, "expires_in"));
  grant.refresh_expires_at = token_expires_at(
      feishu_token_integer_field(r, r.refresh_token_expires_in, "refresh_token_expires_in"));
  grant.token_type = feishu_token_text_field(r, r.token_type, "token_type").value_or("Bearer");
  grant.scopes = feishu_token_scopes(r);
  // The grant records the origin this request was sent to, already without trailing slashes.
  grant.base_url = base;
  return grant;
}

}  // namespace nuvra::domain::connectors::oauth
