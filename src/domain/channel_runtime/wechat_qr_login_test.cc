// WeChat QR sign-in against a loopback iLink fake: the render rules (never the bare login token
// drawn), the sign-in sessions with their expiry and renewal, and the account stored on
// confirmation.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <boost/json.hpp>

#include "domain/channel_runtime/wechat_accounts.h"
#include "domain/channel_runtime/wechat_qr_login.h"
#include "testing/fake_model_server.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;
using testing::RecordedModelRequest;

// Starts from json_model_reply for the status and body, then swaps in another content type, so the
// fetch tests can serve HTML, PNG or raw bytes through the same fake.
FakeModelReply typed_reply(std::string content_type, std::string body, int status = 200) {
  FakeModelReply r = testing::json_model_reply(status, std::move(body));
  r.content_type = std::move(content_type);
  return r;
}

// An empty second string means the text must decode; otherwise it is the expected error. Both
// records read as an object or as an array of values in field order. The object form passes over
// keys it does not know, such as `ret`, while the array form insists on its full length.
TEST(WechatQrRecordsTest, TheServiceRepliesRead) {
  testing::expect_record_cases<WechatQrCodeResponse>({
      {R"({"qrcode":"q1","qrcode_img_content":"https://x/y","ret":0})", ""},
      {R"(["q1","img"])", ""},
      {R"({"qrcode":"q1"})", "missing field `qrcode_img_content`"},
      {R"(["q1"])", "invalid length 1, expected struct WechatQrCodeResponse with 2 elements"},
  });
  // In the object form only `status` is required. The array form has no names to tell which value
  // is absent, so it needs five places with null in the unused ones: `["wait","t"]` fails with
  // length 2, though the same two fields would do in an object.
  testing::expect_record_cases<WechatQrStatusResponse>({
      {R"({"status":"wait"})", ""},
      {R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b@im.bot","baseurl":"https://h",)"
       R"("ilink_user_id":"u","extra":[1]})",
       ""},
      {R"(["scaned",null,null,null,null])", ""},
      {R"({"bot_token":"t"})", "missing field `status`"},
      {R"({"status":"wait","bot_token":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["wait","t"])", "invalid length 2, expected struct WechatQrStatusResponse with 5 elements"},
  });
  // A null optional field must read the same as a missing one, which is why the result is compared
  // with a record that sets nothing but the status.
  auto waiting = from_json_text<WechatQrStatusResponse>(R"({"status":"wait","bot_token":null})");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, WechatQrStatusResponse{.status = "wait"});
  // A repeated key is an error; neither the first nor the last value wins.
  auto twice =
      from_json_text<WechatQrCodeResponse>(R"({"qrcode":"q","qrcode":"r","qrcode_img_content":"i"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("duplicate field `qrcode`")) << twice.error().text();
}

// Puts the sign-in code between a loopback server and injected services. Replies, configuration
// and clock are all held here, so a test changes what the next call sees by calling route or
// use_base, or by adding to now_. The mutex covers routes_ and config_, which the callbacks read
// while tests rewrite them.
class WechatQrLoginTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The first prefix in insertion order that fits the target wins, so a short prefix added early
    // would hide a longer one added later. A target with no route gets a 404 whose body,
    // "missing", shows up in the download error checked further down.
    server_.respond_with([this](const RecordedModelRequest& request) {
      std::lock_guard lock(mutex_);
      for (const auto& [prefix, reply] : routes_) {
        if (request.target.starts_with(prefix)) return reply;
      }
      return typed_reply("text/plain", "missing", 404);
    });
    WechatLoginServices s;
    s.prepare_channel = [] { return ok(); };
    s.load_config = [this]() -> Result<bj::value> {
      std::lock_guard lock(mutex_);
      return config_;
    };
    // Session age is measured on this clock, so a test passes a five-minute limit by adding to
    // now_ and has no need to wait.
    s.now_ms = [this] { return now_.load(); };
    install_wechat_login_services(std::move(s));
    route("/ilink/bot/get_bot_qrcode",
          R"({"qrcode":"qr-1","qrcode_img_content":"data:image/png;base64,AAAA"})");
  }
  void TearDown() override {
    // The installed callbacks capture this fixture, so they are replaced before it is destroyed;
    // otherwise a later call would reach a dead object.
    install_wechat_login_services({});
    TestEnvironment::TearDown();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void route(std::string prefix, std::string json, int status = 200) {
    route_reply(std::move(prefix), typed_reply("application/json", std::move(json), status));
  }
  // A known prefix gets its reply replaced in place. Appending a second entry would have no
  // effect, because the lookup stops at the first match, and the tests change one endpoint's
  // answer several times within a session.
  void route_reply(std::string prefix, FakeModelReply reply) {
    std::lock_guard lock(mutex_);
    for (auto& r : routes_) {
      if (r.first == prefix) {
        r.second = std::move(reply);
        return;
      }
    }
    routes_.emplace_back(std::move(prefix), std::move(reply));
  }
  // Until this is called the configuration is an empty object. The numeric routeTag is deliberate
  // input: the sign-in test expects it back as the header text "7".
  void use_base(std::string base) {
    std::lock_guard lock(mutex_);
    config_ = bj::object{
        {"channels",
         bj::object{{"openclaw-weixin", bj::object{{"baseUrl", base}, {"routeTag", 7}}}}}};
  }

  FakeModelServer server_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, FakeModelReply>> routes_;
  bj::value config_ = bj::object{};
  std::atomic<std::int64_t> now_{1'000'000};
};

TEST(WechatQrRenderTest, ContentWithoutFetching) {
  // 96 letters plus one padding sign make 97 characters, the shortest bare base64 in the table
  // that is taken as an image. The case with a line break in the middle must give the same data
  // URL, so the CR and LF are dropped from the result.
  const std::string b64_97 = std::string(96, 'A') + "=";
  // For a refusal, value holds just the reason that follows the fixed error prefix. The "who
  // knows" rows differ only in qrcode: a web address there becomes the page to open, while a plain
  // token leads to a refusal, so the token is not drawn.
  struct Case {
    std::string content;
    std::string qrcode;
    std::string mode;  // "image", "page" or "" for a refusal
    std::string value;
  } cases[] = {
      {"  data:image/gif;base64,R0lG ", "q", "image", "data:image/gif;base64,R0lG"},
      {b64_97, "q", "image", "data:image/png;base64," + b64_97},
      {std::string(48, 'A') + "\r\n" + std::string(48, 'A') + "=", "q", "image",
       "data:image/png;base64," + std::string(96, 'A') + "="},
      {"<svg/>", "q", "image", "data:image/svg+xml;base64," + base64_encode("<svg/>")},
      {"<!DOCTYPE html><img data-src=\"data:image/png;base64,QQ\" src=x>", "q", "image",
       "data:image/png;base64,QQ"},
      {"<html><meta property=og:image content=\"data:image/jpeg;base64,Zg\"></html>", "q", "image",
       "data:image/jpeg;base64,Zg"},
      // 96 base64 characters are not taken as an image.
      {std::string(96, 'A'), "https://login.example/q", "page", "https://login.example/q"},
      {"who knows", "https://login.example/q", "page", "https://login.example/q"},
      {"who knows", "qr-token", "", "微信二维码格式无法识别"},
      {"", "qr-token", "", "微信二维码内容为空"},
      {"<html><img src=relative.png></html>", "qr-token", "", "微信二维码页面里没有可用图片"},
  };
  for (const Case& c : cases) {
    const auto render = render_wechat_qr(c.content, c.qrcode);
    // Refusals are finished here, since a failed result has no mode or URL for the checks below to
    // read.
    if (c.mode.empty()) {
      ASSERT_FALSE(render) << c.content;
      EXPECT_EQ(
          render.error().text(),
          "微信二维码响应没有可展示图片或登录页，已拒绝把登录 token 渲染成二维码：" + c.value);
      continue;
    }
    ASSERT_TRUE(render) << c.content << ": " << render.error().text();
    EXPECT_EQ(render->mode, c.mode) << c.content;
    EXPECT_EQ(c.mode == "image" ? render->data_url : render->page_url, c.value) << c.content;
  }
}

// Pins the tolerance of the small HTML scanner. Attribute names match in either case, and space is
// allowed after the equals sign but not before it. An empty quoted value is found and empty,
// whereas a quote that is not closed counts as no attribute.
TEST(WechatQrRenderTest, PageAttributes) {
  // Asking for `src` yields the `data-src` value here, which suits pages that keep the real image
  // there and a placeholder in `src`.
  EXPECT_EQ(html_attribute_value("<img data-src='a.png' src=\"b.png\">", "src"), "a.png");
  EXPECT_EQ(html_attribute_value("<img SRC = x>", "src"), std::nullopt);
  EXPECT_EQ(html_attribute_value("<img SRC= x.png >", "src"), "x.png");
  EXPECT_EQ(html_attribute_value("<img src=\"\">", "src"), "");
  EXPECT_EQ(html_attribute_value("<img src=\"open", "src"), std::nullopt);
  // A tag without a usable attribute does not end the search: the first image has no source, so
  // the second supplies "2". The meta search likewise passes over the unrelated name and accepts
  // `href` in place of `content`.
  EXPECT_EQ(find_qr_image_in_html("<IMG alt=1><img src=2>"), "2");
  EXPECT_EQ(find_qr_image_in_html("<meta name=x content=1><meta name=twitter:image href=h>"), "h");
  // Joining keeps the path of the base, here `/proxy`, and does not double a trailing slash. Image
  // addresses follow ordinary relative resolution instead: `../img/q.png` seen from `/a/page`
  // climbs out of `/a/`.
  EXPECT_EQ(join_ilink_url("http://h:1/proxy", "ilink/bot/get_bot_qrcode?bot_type=3"),
            "http://h:1/proxy/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(join_ilink_url("http://h:1/", "ilink/x").value(), "http://h:1/ilink/x");
  EXPECT_TRUE(join_ilink_url("no scheme", "x").error().text().starts_with("微信 baseUrl 无效: "));
  EXPECT_EQ(resolve_qr_image_url("http://h/a/page", "../img/q.png"), "http://h/img/q.png");
}

// Content that is a web address is downloaded. An HTML answer is searched for an image, which
// takes a second request, and without one the page itself is offered; other bytes are embedded as
// a data URL.
TEST_F(WechatQrLoginTest, FetchedContentBecomesAnImageOrThePage) {
  route_reply("/page-with-image",
              typed_reply("text/html; charset=utf-8",
                          "<html><img data-src=\"a.png\" src=\"b.png\"></html>"));
  route_reply("/a.png", typed_reply("image/png; x=1", "PNGDATA"));
  route_reply("/bare-page", typed_reply("text/html", "<html>nothing here</html>"));
  route_reply("/raw", typed_reply("application/octet-stream", "RAW"));
  const auto image = render_wechat_qr(origin() + "/page-with-image", "q");
  ASSERT_TRUE(image) << image.error().text();
  // Two steps show here: `a.png` was resolved against the page's address, and the `; x=1`
  // parameter was cut from the content type before it went into the data URL.
  EXPECT_EQ(image->data_url, "data:image/png;base64," + base64_encode("PNGDATA"));
  const auto page = render_wechat_qr(origin() + "/bare-page", "q");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mode, "page");
  EXPECT_EQ(page->page_url, origin() + "/bare-page");
  // A generic binary type says nothing about the image format, so the bytes are labelled as PNG.
  EXPECT_EQ(render_wechat_qr(origin() + "/raw", "q")->data_url,
            "data:image/png;base64," + base64_encode("RAW"));
  // With a plain token there is no page to fall back on, so the failed download surfaces with its
  // status and body inside the error.
  const auto missing = render_wechat_qr(origin() + "/nowhere", "plain-token");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("下载微信二维码图片失败: HTTP 404 Not Found missing"),
            std::string::npos);
}

TEST_F(WechatQrLoginTest, SignInThroughEachStatusToConfirmation) {
  use_base(origin() + "/proxy");
  // The code holds a plus, an equals sign and a space so that the later target check can prove
  // query escaping: `a+b= c` must be sent as `a%2Bb%3D+c`. Unescaped, the plus would be read as a
  // space.
  route("/proxy/ilink/bot/get_bot_qrcode",
        R"({"qrcode":"a+b= c","qrcode_img_content":"data:image/png;base64,AAAA"})");
  route("/proxy/ilink/bot/get_qrcode_status", R"({"status":"wait"})");
  const auto start = start_wechat_qr_login();
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(start->qr_render_mode, "image");
  EXPECT_EQ(start->message, "使用微信扫描二维码，以完成连接。");
  EXPECT_EQ(start->session_key.size(), 36u);
  EXPECT_EQ(server_.requests().back().header("skroutetag"), "7");
  EXPECT_EQ(server_.requests().back().header("ilink-app-clientversion"), "");

  // The service spells its state `scaned`, and that spelling maps to "scanned". The conventional
  // spelling is unknown to the poll and gives the status "error" inside a successful result, not a
  // failed call. The session survives it, as the polls after this loop use the same key.
  struct Step {
    std::string answer;
    std::string status;
    std::string message;
  } steps[] = {
      {R"({"status":"wait"})", "waiting", "等待扫码中…"},
      {R"({"status":"scaned"})", "scanned", "已扫码，请在微信里确认绑定。"},
      {R"({"status":"scanned"})", "error", "未知的微信二维码状态: scanned"},
  };
  for (const Step& s : steps) {
    route("/proxy/ilink/bot/get_qrcode_status", s.answer);
    const auto polled = poll_wechat_qr_login(start->session_key);
    ASSERT_TRUE(polled) << polled.error().text();
    EXPECT_EQ(polled->status, s.status);
    EXPECT_EQ(polled->message, s.message);
    EXPECT_FALSE(polled->connected);
    EXPECT_EQ(polled->qr_data_url, std::nullopt);
  }
  EXPECT_EQ(server_.requests().back().target,
            "/proxy/ilink/bot/get_qrcode_status?qrcode=a%2Bb%3D+c");
  EXPECT_EQ(server_.requests().back().header("ilink-app-clientversion"), "1");

  // The service's expiry renews the code under the same key.
  route("/proxy/ilink/bot/get_qrcode_status", R"({"status":"expired"})");
  // The replacement code must be in place before the next poll, because that single call both
  // learns of the expiry and fetches the new code.
  route("/proxy/ilink/bot/get_bot_qrcode",
        R"({"qrcode":"qr-2","qrcode_img_content":"data:image/png;base64,BBBB"})");
  now_ += 200'000;
  const auto renewed = poll_wechat_qr_login(start->session_key);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->status, "waiting");
  EXPECT_EQ(renewed->message, "二维码已刷新，请重新扫码。");
  EXPECT_EQ(renewed->qr_data_url, "data:image/png;base64,BBBB");
  // The clock is now 400,000 ms past the start but 200,000 ms past the renewal. With a lifetime of
  // 300,000 ms, the next poll reaches the service only if renewal restarted the session's age.
  now_ += 200'000;  // past the first code's lifetime, inside the renewed one's

  route("/proxy/ilink/bot/get_qrcode_status",
        R"({"status":"confirmed","bot_token":"tok-qr-1","ilink_bot_id":"Bot.IM 01",)"
        R"("baseurl":"http://ilink.example","ilink_user_id":"scanner@im"})");
  const auto confirmed = poll_wechat_qr_login(start->session_key);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_TRUE(server_.requests().back().target.ends_with("qrcode=qr-2"));
  EXPECT_EQ(confirmed->status, "connected");
  EXPECT_TRUE(confirmed->connected);
  // The stored id is a normalised form: letters are lowered, and the dot and the space become
  // hyphens, so `Bot.IM 01` is filed as `bot-im-01`.
  EXPECT_EQ(confirmed->account_id, "bot-im-01");
  EXPECT_EQ(confirmed->user_id, "scanner@im");
  const auto record = read_wechat_account_record("bot-im-01");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("baseUrl"), "http://ilink.example");
  // The token stays out of the account record, and wechat_bot_token is the way to get it. The
  // address in the record comes from the confirmation, not from the configured base.
  EXPECT_FALSE(record->as_object().contains("token"));
  EXPECT_EQ(wechat_bot_token("bot-im-01", record), "tok-qr-1");
  EXPECT_EQ(read_wechat_account_index(), std::vector<std::string>{"bot-im-01"});
  // Confirmation ends the session, so its key is unknown from here on.
  EXPECT_EQ(poll_wechat_qr_login(start->session_key).error().text(),
            "当前没有进行中的微信登录，请重新生成二维码。");
}

TEST_F(WechatQrLoginTest, SessionsExpireWithoutAskingTheService) {
  route("/ilink/bot/get_qrcode_status", R"({"status":"wait"})");
  use_base(origin());
  const auto first = start_wechat_qr_login();
  const auto second = start_wechat_qr_login();
  ASSERT_TRUE(first && second);
  // An age of exactly 300,000 ms is still alive, so the first session can be polled; one more
  // millisecond takes the second past the limit. Both started at the same clock value.
  now_ += 300'000;
  ASSERT_TRUE(poll_wechat_qr_login(first->session_key));
  // The request count is taken after the live poll, so an unchanged count later shows that expiry
  // was decided locally.
  const std::size_t asked = server_.requests().size();
  now_ += 1;
  const auto expired = poll_wechat_qr_login(second->session_key);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_EQ(expired->message, "二维码已过期，请重新生成。");
  EXPECT_EQ(server_.requests().size(), asked);
  // Reporting the expiry also drops the session: the first late poll returns a result with status
  // "expired", the next one an error.
  EXPECT_FALSE(poll_wechat_qr_login(second->session_key));

  const auto cancelled = cancel_wechat_qr_login(first->session_key);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->message, "微信登录已取消。");
  // Cancelling an unknown key is still a successful call; only the message differs.
  EXPECT_EQ(cancel_wechat_qr_login(first->session_key)->message, "微信登录会话不存在或已经结束。");
  EXPECT_EQ(map_wechat_login_status("scanned"), "scanned");
  EXPECT_EQ(map_wechat_login_status("error"), "failed");
  EXPECT_EQ(map_wechat_login_status("waiting"), "qr_ready");
  EXPECT_EQ(map_wechat_login_status("connected"), "confirmed");
}

// Walks through failures in the order a sign-in meets them: unusable code content, an unreadable
// reply, an HTTP error, then a failed renewal and incomplete confirmations on a session that did
// start.
TEST_F(WechatQrLoginTest, FailuresLeaveNoSessionOrKeepTheOldOne) {
  use_base(origin());
  route("/ilink/bot/get_bot_qrcode", R"({"qrcode":"plain","qrcode_img_content":"???"})");
  const auto refused = start_wechat_qr_login();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with("微信二维码格式无法识别"));
  route("/ilink/bot/get_bot_qrcode", R"({"qrcode":1})");
  EXPECT_TRUE(start_wechat_qr_login().error().text().starts_with("解析微信二维码响应失败: "));
  route("/ilink/bot/get_bot_qrcode", "gone", 503);
  EXPECT_EQ(start_wechat_qr_login().error().text(),
            "请求微信二维码失败: HTTP 503 Service Unavailable gone");

  route("/ilink/bot/get_bot_qrcode",
        R"({"qrcode":"q","qrcode_img_content":"data:image/png;base64,AAAA"})");
  const auto start = start_wechat_qr_login();
  ASSERT_TRUE(start);
  // A refused renewal keeps the old code.
  route("/ilink/bot/get_qrcode_status", R"({"status":"expired"})");
  route("/ilink/bot/get_bot_qrcode", R"({"qrcode":"plain","qrcode_img_content":"???"})");
  // The poll fails because the replacement cannot be drawn, yet the session must keep code `q`;
  // the target checked after the next polls shows it is still the one asked about.
  EXPECT_FALSE(poll_wechat_qr_login(start->session_key));
  // Confirmations lacking the token or the account id are errors that leave the session in place,
  // which lets the complete answer at the end succeed under the same key.
  route("/ilink/bot/get_qrcode_status", R"({"status":"confirmed","ilink_bot_id":"b"})");
  EXPECT_EQ(poll_wechat_qr_login(start->session_key).error().text(),
            "登录成功，但未返回 bot token。");
  route("/ilink/bot/get_qrcode_status", R"({"status":"confirmed","bot_token":"t"})");
  EXPECT_EQ(poll_wechat_qr_login(start->session_key).error().text(),
            "登录成功，但未返回微信账号 ID。");
  EXPECT_TRUE(server_.requests().back().target.ends_with("qrcode=q"));
  // Without a user the record says null and no allow-from list is written.
  route("/ilink/bot/get_qrcode_status",
        R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b"})");
  const auto confirmed = poll_wechat_qr_login(start->session_key);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(read_wechat_account_record("b")->at("userId"), nullptr);
  // This confirmation carried no address, so the record falls back to the configured base.
  EXPECT_EQ(read_wechat_account_record("b")->at("baseUrl").as_string(), origin());
  EXPECT_FALSE(std::filesystem::exists(wechat_channel_dir() / "allow-from" / "b.json"));
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
