// WeChat QR sign-in against the iLink bot API.
#include "domain/channel_runtime/wechat_qr_login.h"

#include <chrono>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "domain/channel_runtime/tencent_senders.h"
#include "domain/channel_runtime/wechat_accounts.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::int64_t kSessionLifetimeMs = 300'000;
constexpr std::chrono::seconds kStatusTimeout{35};

struct WechatLoginSession {
  std::string qrcode;
  std::string base_url;
  std::optional<std::string> route_tag;
  std::int64_t created_at_ms = 0;
};

struct LoginState {
  std::mutex mutex;
  WechatLoginServices services;
  std::map<std::string, WechatLoginSession, std::less<>> sessions;
};

LoginState& state() {
  static LoginState s;
  return s;
}

WechatLoginServices services() {
  std::lock_guard lock(state().mutex);
  return state().services;
}

std::int64_t now_ms() {
  auto s = services();
  if (s.now_ms) return s.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct WechatLoginSettings {
  std::string base_url;
  std::optional<std::string> route_tag;
};

Result<WechatLoginSettings> load_wechat_login_settings() {
  auto s = services();
  if (!s.load_config) return fail("WeChat sign-in settings are not available.");
  NUVRA_TRY_LET(bj::value document, s.load_config());
  WechatLoginSettings settings{wechat_ilink_base_url(), std::nullopt};
  const bj::object* entry = nullptr;
  if (document.is_object()) {
    if (const bj::value* channels = document.get_object().if_contains("channels");
        channels && channels->is_object()) {
      if (const bj::value* w = channels->get_object().if_contains("openclaw-weixin");
          w && w->is_object()) {
        entry = &w->get_object();
      }
    }
  }
  if (entry != nullptr) {
    if (const bj::value* b = entry->if_contains("baseUrl");
        b && b->is_string() && !is_blank(b->get_string())) {
      settings.base_url = std::string(trim(std::string_view(b->get_string())));
      // The channel defaults write the published host; its endpoint setting still applies.
      if (settings.base_url == wechat_default_ilink_base_url()) {
        settings.base_url = wechat_ilink_base_url();
      }
    }
    if (const bj::value* t = entry->if_contains("routeTag")) {
      if (t->is_string() && !is_blank(t->get_string())) {
        settings.route_tag = std::string(trim(std::string_view(t->get_string())));
      } else if (t->is_number()) {
        settings.route_tag = bj::serialize(*t);
      }
    }
  }
  return settings;
}

// A header value may not hold line breaks or other control characters.
Result<std::vector<std::pair<std::string, std::string>>> build_ilink_headers(
    const std::optional<std::string>& route_tag, bool client_version) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (client_version) headers.emplace_back("iLink-App-ClientVersion", "1");
  if (route_tag && !is_blank(*route_tag)) {
    for (unsigned char c : *route_tag) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return fail("无效的 routeTag 请求头: failed to parse header value");
      }
    }
    headers.emplace_back("SKRouteTag", *route_tag);
  }
  return headers;
}

std::string status_and_body(const http::HttpReply& reply) {
  return http::http_status_text(reply.status) + " " + reply.body;
}

std::string image_type_of(const http::HttpReply& reply) {
  auto type = reply.header("content-type");
  if (!type) return "image/png";
  for (unsigned char c : *type) {
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return "image/png";
  }
  std::string_view head = type->substr(0, type->find(';'));
  head = trim(head);
  if (head.starts_with("image/")) return std::string(head);
  return "image/png";
}

bool starts_with_data_image(std::string_view s) {
  return s.size() >= 11 && s.starts_with("data:image/");
}

bool is_http_url(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

http::HttpReply get(const std::string& url,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  http::HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = timeout;
  return http::fetch(request);
}

Result<std::string> download_qr_image(const std::string& url) {
  const http::HttpReply reply = get(url);
  if (reply.failure && reply.status == 0) {
    return fail("下载微信二维码图片失败: {}", reply.failure->message);
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("下载微信二维码图片失败: HTTP {}", status_and_body(reply));
  }
  if (reply.failure) return fail("读取微信二维码图片失败: {}", reply.failure->message);
  return "data:" + image_type_of(reply) + ";base64," + base64_encode(reply.body);
}

struct Fallback {
  std::string reason;
};
using Rendered = std::variant<std::string, Fallback>;  // a data URL or page URL, or a fallback

Rendered from_download(const std::string& url) {
  auto image = download_qr_image(url);
  if (!image) return Fallback{image.error().text()};
  return *image;
}

Rendered fetch_qr_content(const std::string& content) {
  const http::HttpReply reply = get(content);
  if (reply.failure && reply.status == 0) {
    return Fallback{"下载微信二维码图片失败: " + reply.failure->message};
  }
  if (reply.status < 200 || reply.status > 299) {
    return Fallback{"下载微信二维码图片失败: HTTP " + status_and_body(reply)};
  }
  // Redirects are not followed by the client, so the page URL is the one asked for.
  const std::string page_url = content;
  if (reply.failure) return Fallback{"读取微信二维码图片失败: " + reply.failure->message};
  const std::string type = std::string(reply.header("content-type").value_or(""));
  const std::string& body = reply.body;
  const bool page = ascii_lowercase(type).starts_with("text/html") ||
                    body.starts_with("<!doctype html") || body.starts_with("<!DOCTYPE html") ||
                    body.starts_with("<html") || body.starts_with("<HTML");
  if (!page) return "data:" + image_type_of(reply) + ";base64," + base64_encode(body);
  const auto reference = find_qr_image_in_html(utf8_lossy(body));
  if (!reference) return content;
  if (starts_with_data_image(*reference)) return *reference;
  auto resolved = resolve_qr_image_url(page_url, *reference);
  if (!resolved) return Fallback{resolved.error().text()};
  return from_download(*resolved);
}

bool base64_text(std::string_view s) {
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n')) {
      return false;
    }
  }
  return true;
}

Rendered render_content(std::string_view c) {
  if (c.empty()) return Fallback{"微信二维码内容为空"};
  if (starts_with_data_image(c)) return std::string(c);
  const std::string lower = ascii_lowercase(c.substr(0, 16));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) {
    const auto reference = find_qr_image_in_html(c);
    if (!reference) return Fallback{"微信二维码页面里没有可用图片"};
    if (starts_with_data_image(*reference)) return *reference;
    if (is_http_url(*reference)) return from_download(*reference);
    return Fallback{"微信二维码页面里没有可用图片"};
  }
  if (is_http_url(c)) return fetch_qr_content(std::string(c));
  if (c.size() >= 97 && base64_text(c)) {
    std::string out = "data:image/png;base64,";
    for (char ch : c) {
      if (ch != '\r' && ch != '\n') out += ch;
    }
    return out;
  }
  if (c.starts_with("<svg") || c.starts_with("<?xml")) {
    return "data:image/svg+xml;base64," + base64_encode(c);
  }
  return Fallback{"微信二维码格式无法识别"};
}

Result<WechatQrCodeResponse> request_wechat_qr_code(const std::string& base_url,
                                            const std::optional<std::string>& route_tag) {
  NUVRA_TRY_LET(std::string url, join_ilink_url(base_url, "ilink/bot/get_bot_qrcode?bot_type=3"));
  NUVRA_TRY_LET(auto headers, build_ilink_headers(route_tag, false));
  const http::HttpReply reply = get(url, std::move(headers));
  if (reply.failure && reply.status == 0) {
    return fail("请求微信二维码失败: {}", reply.failure->message);
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("请求微信二维码失败: HTTP {}", status_and_body(reply));
  }
  if (reply.failure) return fail("解析微信二维码响应失败: {}", reply.failure->message);
  auto answer = from_json_text<WechatQrCodeResponse>(reply.body);
  if (!answer) return fail("解析微信二维码响应失败: {}", answer.error().text());
  return std::move(*answer);
}

Result<WechatQrStatusResponse> parse_status_answer(std::string_view body) {
  auto answer = from_json_text<WechatQrStatusResponse>(body);
  if (!answer) return fail("解析微信二维码状态失败: {}", answer.error().text());
  return std::move(*answer);
}

void apply_render(const WechatQrRender& render, std::optional<std::string>& data_url,
                  std::optional<std::string>& page_url, std::optional<std::string>& mode) {
  data_url = render.data_url;
  page_url = render.page_url;
  mode = render.mode;
}

WechatQrLoginStatus plain_status(std::string status, std::string message) {
  WechatQrLoginStatus out;
  out.status = std::move(status);
  out.message = std::move(message);
  return out;
}

}  // namespace

void install_wechat_login_services(WechatLoginServices s) {
  note_hook_installed("wechat_login_services");
  std::lock_guard lock(state().mutex);
  state().services = std::move(s);
}

std::string_view wechat_default_ilink_base_url() { return "https://ilinkai.weixin.qq.com"; }

Result<std::string> join_ilink_url(std::string_view base_url, std::string_view relative) {
  std::string base(base_url);
  if (!base.ends_with('/')) base += '/';
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return fail("微信 baseUrl 无效: {}", parsed.error().message());
  auto reference = boost::urls::parse_uri_reference(relative);
  if (!reference) return fail("拼接微信登录地址失败: {}", reference.error().message());
  boost::urls::url joined;
  if (auto r = boost::urls::resolve(*parsed, *reference, joined); !r) {
    return fail("拼接微信登录地址失败: {}", r.error().message());
  }
  return std::string(joined.buffer());
}

std::optional<std::string> html_attribute_value(std::string_view tag, std::string_view name) {
  const std::string lower_tag = ascii_lowercase(tag);
  const std::string needle = ascii_lowercase(name) + "=";
  const std::size_t at = lower_tag.find(needle);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + needle.size();
  while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
  if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
    const std::size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(trim(tag.substr(i + 1, close - i - 1)));
  }
  std::size_t end = i;
  while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) &&
         tag[end] != '>') {
    ++end;
  }
  const std::string_view value = trim(tag.substr(i, end - i));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> find_qr_image_in_html(std::string_view page) {
  const std::string lower = ascii_lowercase(page);
  auto tags = [&](std::string_view open) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while ((from = lower.find(open, from)) != std::string::npos) {
      const std::size_t close = lower.find('>', from);
      const std::size_t end = close == std::string::npos ? page.size() : close + 1;
      out.push_back(page.substr(from, end - from));
      from = end;
    }
    return out;
  };
  for (std::string_view tag : tags("<img")) {
    if (auto src = html_attribute_value(tag, "src")) return src;
  }
  const auto metas = tags("<meta");
  for (std::string_view attribute : {"content", "href"}) {
    for (std::string_view tag : metas) {
      const std::string t = ascii_lowercase(tag);
      if (t.find("og:image") == std::string::npos && t.find("twitter:image") == std::string::npos) {
        continue;
      }
      if (auto value = html_attribute_value(tag, attribute)) return value;
    }
  }
  return std::nullopt;
}

Result<std::string> resolve_qr_image_url(std::string_view page_url, std::string_view reference) {
  const std::string_view r = trim(reference);
  if (is_http_url(r)) return std::string(r);
  auto base = boost::urls::parse_absolute_uri(page_url);
  if (!base) return fail("微信二维码图片地址无效: {}", base.error().message());
  auto ref = boost::urls::parse_uri_reference(r);
  if (!ref) return fail("微信二维码图片地址无效: {}", ref.error().message());
  boost::urls::url joined;
  if (auto done = boost::urls::resolve(*base, *ref, joined); !done) {
    return fail("微信二维码图片地址无效: {}", done.error().message());
  }
  return std::string(joined.buffer());
}

Result<WechatQrRender> render_wechat_qr(std::string_view image_content, std::string_view qrcode) {
  Rendered rendered = render_content(trim(image_content));
  if (const auto* fallback = std::get_if<Fallback>(&rendered)) {
    const std::string_view q = trim(qrcode);
    if (!is_http_url(q)) {
      return fail("微信二维码响应没有可展示图片或登录页，已拒绝把登录 token 渲染成二维码：{}",
                  fallback->reason);
    }
    rendered = std::string(q);
  }
  const std::string& value = std::get<std::string>(rendered);
  if (value.starts_with("data:image/")) return WechatQrRender{"image", value, std::nullopt};
  if (is_http_url(value)) return WechatQrRender{"page", std::nullopt, value};
  return fail("微信二维码响应不是可展示图片或登录页。");
}

Result<WechatQrLoginStart> start_wechat_qr_login() {
  const auto s = services();
  if (s.prepare_channel) NUVRA_TRY(s.prepare_channel());
  NUVRA_TRY_LET(WechatLoginSettings settings, load_wechat_login_settings());
  NUVRA_TRY_LET(WechatQrCodeResponse answer, request_wechat_qr_code(settings.base_url, settings.route_tag));
  NUVRA_TRY_LET(WechatQrRender render, render_wechat_qr(answer.qrcode_img_content, answer.qrcode));
  WechatQrLoginStart start;
  start.session_key = new_uuid_v4();
  const std::int64_t opened = now_ms();
  {
    std::lock_guard lock(state().mutex);
    state().sessions.insert_or_assign(
        start.session_key,
        WechatLoginSession{answer.qrcode, settings.base_url, settings.route_tag, opened});
  }
  apply_render(render, start.qr_data_url, start.qr_page_url, start.qr_render_mode);
  start.message = "使用微信扫描二维码，以完成连接。";
  return start;
}

Result<WechatQrLoginStatus> poll_wechat_qr_login(std::string_view session_key) {
  const std::int64_t now = now_ms();
  std::optional<WechatLoginSession> session;
  {
    std::lock_guard lock(state().mutex);
    if (auto it = state().sessions.find(session_key); it != state().sessions.end()) {
      session = it->second;
    }
  }
  if (!session) return fail("当前没有进行中的微信登录，请重新生成二维码。");
  if (now - session->created_at_ms > kSessionLifetimeMs) {
    (void)remove_wechat_login_session(session_key);
    return plain_status("expired", "二维码已过期，请重新生成。");
  }
  NUVRA_TRY_LET(std::string url,
                join_ilink_url(session->base_url, "ilink/bot/get_qrcode_status?qrcode=" +
                                                      form_encode(session->qrcode)));
  NUVRA_TRY_LET(auto headers, build_ilink_headers(session->route_tag, true));
  const http::HttpReply reply = get(url, std::move(headers), kStatusTimeout);
  if (reply.failure && reply.status == 0) {
    return fail("轮询微信二维码状态失败: {}", reply.failure->message);
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("轮询微信二维码状态失败: HTTP {}", status_and_body(reply));
  }
  if (reply.failure) return fail("解析微信二维码状态失败: {}", reply.failure->message);
  NUVRA_TRY_LET(WechatQrStatusResponse answer, parse_status_answer(reply.body));
  if (answer.status == "wait") return plain_status("waiting", "等待扫码中…");
  if (answer.status == "scaned") return plain_status("scanned", "已扫码，请在微信里确认绑定。");
  if (answer.status == "expired") {
    NUVRA_TRY_LET(WechatQrCodeResponse renewed,
                  request_wechat_qr_code(session->base_url, session->route_tag));
    NUVRA_TRY_LET(WechatQrRender render, render_wechat_qr(renewed.qrcode_img_content, renewed.qrcode));
    const std::int64_t renewed_at = now_ms();
    {
      std::lock_guard lock(state().mutex);
      state().sessions.insert_or_assign(
          std::string(session_key),
          WechatLoginSession{renewed.qrcode, session->base_url, session->route_tag, renewed_at});
    }
    WechatQrLoginStatus out = plain_status("waiting", "二维码已刷新，请重新扫码。");
    apply_render(render, out.qr_data_url, out.qr_page_url, out.qr_render_mode);
    return out;
  }
  if (answer.status != "confirmed") {
    return plain_status("error", "未知的微信二维码状态: " + answer.status);
  }
  const auto s = services();
  if (s.prepare_channel) NUVRA_TRY(s.prepare_channel());
  if (!answer.ilink_bot_id) return fail("登录成功，但未返回微信账号 ID。");
  if (!answer.bot_token) return fail("登录成功，但未返回 bot token。");
  const std::string account_id = normalize_wechat_account_id(*answer.ilink_bot_id);
  NUVRA_TRY(write_wechat_account_record(account_id, *answer.bot_token,
                                        answer.baseurl ? answer.baseurl : session->base_url,
                                        answer.ilink_user_id));
  NUVRA_TRY(register_wechat_account(account_id));
  if (answer.ilink_user_id) NUVRA_TRY(add_wechat_allow_from(account_id, *answer.ilink_user_id));
  (void)remove_wechat_login_session(session_key);
  WechatQrLoginStatus out = plain_status("connected", "与微信连接成功。");
  out.connected = true;
  out.account_id = account_id;
  out.user_id = answer.ilink_user_id;
  return out;
}

Result<bool> remove_wechat_login_session(std::string_view session_key) {
  std::lock_guard lock(state().mutex);
  auto it = state().sessions.find(session_key);
  if (it == state().sessions.end()) return false;
  state().sessions.erase(it);
  return true;
}

std::string_view map_wechat_login_status(std::string_view status) {
  if (status == "wait" || status == "waiting") return "qr_ready";
  if (status == "scaned" || status == "scanned") return "scanned";
  if (status == "expired") return "expired";
  if (status == "connected" || status == "confirmed") return "confirmed";
  if (status == "cancelled") return "cancelled";
  return "failed";
}

ChannelRuntimeWechatLoginStart channel_runtime_login_start_of(WechatQrLoginStart start) {
  ChannelRuntimeWechatLoginStart out;
  out.qr_data_url = std::move(start.qr_data_url);
  out.qr_page_url = std::move(start.qr_page_url);
  out.qr_render_mode = std::move(start.qr_render_mode);
  out.message = std::move(start.message);
  out.session_key = std::move(start.session_key);
  return out;
}

Result<WechatQrLoginStatus> cancel_wechat_qr_login(std::string_view session_key) {
  NUVRA_TRY_LET(bool removed, remove_wechat_login_session(session_key));
  return plain_status("cancelled", removed ? "微信登录已取消。" : "微信登录会话不存在或已经结束。");
}

}  // namespace nuvra::domain::channel_runtime
