// Signing a WeChat bot account in by QR code through the iLink bot API: the QR code turned into
// something the interface can show (never the bare login token drawn as a QR), the sign-in
// sessions (in memory only), the status poll with renewal, and the account stored on
// confirmation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::channel_runtime {

struct WechatLoginServices {
  // Makes sure the WeChat channel entry exists, its plugin is allowed and it is enabled.
  std::function<Status()> prepare_channel;
  // The configuration document with the WeChat defaults filled in memory.
  std::function<Result<boost::json::value>()> load_config;
  std::function<std::int64_t()> now_ms;
};
void install_wechat_login_services(WechatLoginServices services);

// The bot service's reply to a QR code request, in its own snake_case keys.
struct WechatQrCodeResponse {
  std::string qrcode;
  std::string qrcode_img_content;
  friend bool operator==(const WechatQrCodeResponse&, const WechatQrCodeResponse&) = default;
};
NUVRA_RECORD(WechatQrCodeResponse, "WechatQrCodeResponse", field("qrcode", &T::qrcode),
             field("qrcode_img_content", &T::qrcode_img_content))

// The bot service's reply to a status poll: "wait", "scaned", "confirmed" or "expired", and
// the bot account once confirmed.
struct WechatQrStatusResponse {
  std::string status;
  std::optional<std::string> bot_token;
  std::optional<std::string> ilink_bot_id;
  std::optional<std::string> baseurl;
  std::optional<std::string> ilink_user_id;
  friend bool operator==(const WechatQrStatusResponse&, const WechatQrStatusResponse&) = default;
};
NUVRA_RECORD(WechatQrStatusResponse, "WechatQrStatusResponse", field("status", &T::status),
             field("bot_token", &T::bot_token), field("ilink_bot_id", &T::ilink_bot_id),
             field("baseurl", &T::baseurl), field("ilink_user_id", &T::ilink_user_id))

struct WechatQrRender {
  std::string mode;  // "image" or "page"
  std::optional<std::string> data_url;
  std::optional<std::string> page_url;
};

struct WechatQrLoginStart {
  std::optional<std::string> qr_data_url;
  std::optional<std::string> qr_page_url;
  std::optional<std::string> qr_render_mode;
  std::string message;
  std::string session_key;
};
NUVRA_RECORD(WechatQrLoginStart, "WechatQrLoginStart", field("qrDataUrl", &T::qr_data_url),
             field("qrPageUrl", &T::qr_page_url), field("qrRenderMode", &T::qr_render_mode),
             field("message", &T::message), field("sessionKey", &T::session_key))

struct ChannelRuntimeWechatLoginStart {
  std::string status = "qr_ready";
  std::optional<std::string> qr_data_url;
  std::optional<std::string> qr_page_url;
  std::optional<std::string> qr_render_mode;
  std::string message;
  std::string session_key;
};
NUVRA_RECORD(ChannelRuntimeWechatLoginStart, "ChannelRuntimeWechatLoginStart",
             field("status", &T::status), field("qrDataUrl", &T::qr_data_url),
             field("qrPageUrl", &T::qr_page_url), field("qrRenderMode", &T::qr_render_mode),
             field("message", &T::message), field("sessionKey", &T::session_key))

struct WechatQrLoginStatus {
  std::string status;
  bool connected = false;
  std::string message;
  std::optional<std::string> qr_data_url;
  std::optional<std::string> qr_page_url;
  std::optional<std::string> qr_render_mode;
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;
};
NUVRA_RECORD(WechatQrLoginStatus, "WechatQrLoginStatus", field("status", &T::status),
             field("connected", &T::connected), field("message", &T::message),
             field("qrDataUrl", &T::qr_data_url), field("qrPageUrl", &T::qr_page_url),
             field("qrRenderMode", &T::qr_render_mode), field("accountId", &T::account_id),
             field("userId", &T::user_id))

struct ChannelRuntimeWechatLoginPollInput {
  std::string session_key;
};
NUVRA_RECORD(ChannelRuntimeWechatLoginPollInput, "ChannelRuntimeWechatLoginPollInput",
             field("sessionKey", &T::session_key))

std::string_view wechat_default_ilink_base_url();

Result<std::string> join_ilink_url(std::string_view base_url, std::string_view relative);
std::optional<std::string> html_attribute_value(std::string_view tag, std::string_view name);
std::optional<std::string> find_qr_image_in_html(std::string_view page);
Result<std::string> resolve_qr_image_url(std::string_view page_url, std::string_view reference);
// The image of the sign-in page, the page itself, or the refusal to draw the bare qrcode.
Result<WechatQrRender> render_wechat_qr(std::string_view image_content, std::string_view qrcode);

Result<WechatQrLoginStart> start_wechat_qr_login();
Result<WechatQrLoginStatus> poll_wechat_qr_login(std::string_view session_key);
Result<bool> remove_wechat_login_session(std::string_view session_key);

// The channel runtime's words for an operation status.
std::string_view map_wechat_login_status(std::string_view status);
ChannelRuntimeWechatLoginStart channel_runtime_login_start_of(WechatQrLoginStart start);
Result<WechatQrLoginStatus> cancel_wechat_qr_login(std::string_view session_key);

}  // namespace nuvra::domain::channel_runtime
