// A WeChat bot signed in by QR code through head-less nuvra_desktop's outside test channel,
// against a loopback iLink fake: each sign-in status, a renewal, a refused render and the
// confirmation; the account files and the credential entry; the long poll filing two messages
// and keeping its cursor; a send and a rejected send; then a kill and a restart that resumes at
// the cursor and still sends.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeModelReply;
using testing::RecordedModelRequest;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "ilink-bot-token-7f3a";

// The test body talks to the desktop through ok() and refused(), while the desktop talks to
// ilink_, whose replies come from answer(). A test steers the outcome by changing the scripted
// fields below between commands, then checks both the command's result and the requests the fake
// recorded.
class WechatChannelTest : public testing::DesktopChannelTest {
 protected:
  WechatChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Replies to the filed messages would add sends of their own.
    env_.set("NUVRA_CHANNEL_AGENT_DISPATCH", "false");
    // The callback reads the fixture's fields at the time of each request, so a test can change a
    // reply after the desktop is already running. Both environment entries are set here because
    // the tests call start_desktop() only after SetUp.
    ilink_.respond_with([this](const RecordedModelRequest& r) { return answer(r); });
    // The published iLink host, as the channel's defaults write it, is reached here.
    env_.set("NUVRA_ENDPOINT_WECHAT_ILINK", origin());
  }

  // Used twice: as the replacement for the default host, and as the baseurl in the confirmed
  // reply, so that requests made with the account's own address also land on the fake.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(ilink_.port()); }

  // Picks the reply by path alone. It holds mutex_ throughout because the test body changes the
  // same fields while the desktop may be polling.
  FakeModelReply answer(const RecordedModelRequest& r) {
    std::lock_guard lock(mutex_);
    // Without a query, find gives npos and substr keeps the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/ilink/bot/get_bot_qrcode") {
      // Counts refused renders too, so the number in the code tells which fetch a later status
      // request refers to.
      ++codes_;
      return testing::json_model_reply(
          200, bj::serialize(bj::object{
                   {"qrcode", "qr-" + std::to_string(codes_)},
                   {"qrcode_img_content", render_refused_ ? "not an image" : image_content()}}));
    }
    if (path == "/ilink/bot/get_qrcode_status") return testing::json_model_reply(200, status_);
    if (path == "/ilink/bot/getupdates") {
      // An empty queue still gets a successful reply, but one without get_updates_buf. The restart
      // check depends on such replies leaving the stored cursor as it was.
      if (updates_.empty()) {
        FakeModelReply quiet = testing::json_model_reply(200, R"({"ret":0,"msgs":[]})");
        quiet.pieces = {R"({"ret":0,"msgs":[]})"};
        return quiet;
      }
      // Each scripted batch is served to one poll and then dropped, so a later poll cannot receive
      // the same messages from here again.
      FakeModelReply next = testing::json_model_reply(200, updates_.front());
      updates_.erase(updates_.begin());
      return next;
    }
    if (path == "/ilink/bot/sendmessage") return testing::json_model_reply(200, send_);
    return testing::json_model_reply(404, "{}");
  }
  // 120 is a multiple of four, so this is well-formed base64 without padding, decoding to 90
  // bytes. Those bytes are not a real PNG; the test only needs text that is accepted as image
  // content and can be compared exactly.
  std::string image_content() const { return std::string(120, 'Q'); }
  void set_status(std::string s) {
    std::lock_guard lock(mutex_);
    status_ = std::move(s);
  }
  // Matches by prefix, so a target with a query string is found and its query can still be
  // checked. The result holds copies in the order they were recorded: at(0) is the earliest and
  // back() the latest.
  std::vector<RecordedModelRequest> requests_to(std::string_view path) const {
    std::vector<RecordedModelRequest> out;
    for (auto& r : ilink_.requests()) {
      if (r.target.starts_with(path)) out.push_back(r);
    }
    return out;
  }
  // Asks up to 400 times with 25 ms between, so about ten seconds plus the time of the calls. On a
  // timeout it returns the last status without failing, so the caller must assert on what it gets.
  bj::value wait_for_daemon(std::function<bool(const bj::value&)> done) {
    bj::value status;
    for (int i = 0; i < 400; ++i) {
      status = ok("channel_runtime_daemon_status",
                  bj::object{{"input", {{"channelId", "wechat"}, {"accountId", "bot-test-1"}}}});
      if (done(status)) break;
      std::this_thread::sleep_for(25ms);
    }
    return status;
  }
  // Goes through ok(), so a rejection by the service is expected as a normal answer with its own
  // status and not as a failed command.
  bj::value send(std::string text) {
    return ok("channel_runtime_message_send",
              bj::object{{"input",
                          {{"channelId", "wechat"},
                           {"conversationRef", "wechat/account/bot-test-1/user/friend@im"},
                           {"text", text},
                           {"approvalContext", {{"writeIntent", "user.reply"}}}}}});
  }
  fs::path wechat_dir() const { return data_dir() / "state" / "channel-runtime" / "wechat"; }

  testing::FakeModelServer ilink_;
  // Guards the scripted fields below. It must not be held across a desktop command, since the
  // command may need a reply from answer(), which takes the same lock.
  mutable std::mutex mutex_;
  int codes_ = 0;
  bool render_refused_ = false;
  std::string status_ = R"({"status":"wait"})";
  // Bodies for getupdates, oldest first; one string is one whole reply and may carry several
  // messages.
  std::vector<std::string> updates_;
  std::string send_ = R"({"ret":0,"message_id":"wx-msg-1"})";
};

// Reads the bytes unchanged, so newlines can be compared exactly. A file that cannot be opened
// gives an empty string, which then fails the comparison or makes the JSON parse throw.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WechatChannelTest, SignInPollSendAndResumeAfterAKill) {
  start_desktop();
  {
    // The inner block releases the lock before the command below, which waits on the fake's reply.
    std::lock_guard lock(mutex_);
    render_refused_ = true;
  }
  EXPECT_EQ(refused("channel_runtime_wechat_login_start", bj::object()),
            "微信二维码响应没有可展示图片或登录页，已拒绝把登录 token "
            "渲染成二维码：微信二维码格式无法识别");
  {
    std::lock_guard lock(mutex_);
    render_refused_ = false;
  }
  // The refused attempt used up qr-1, so this sign-in starts with qr-2.
  const bj::value start = ok("channel_runtime_wechat_login_start", bj::object());
  EXPECT_EQ(start.at("status"), "qr_ready");
  EXPECT_EQ(start.at("qrRenderMode"), "image");
  EXPECT_EQ(start.at("qrDataUrl").as_string(), "data:image/png;base64," + image_content());
  EXPECT_EQ(start.at("qrPageUrl"), nullptr);
  // This one key serves every poll up to the confirmation, including those after the code is
  // renewed.
  const bj::value key = start.at("sessionKey");
  const bj::object poll{{"input", {{"sessionKey", key}}}};

  // Pairs the service's reply with the status the desktop should report. The service's own
  // spelling is "scaned"; the correctly spelled word is an unknown status and gives "failed". That
  // does not end the session, as the next polls with the same key show.
  struct Step {
    std::string service;
    std::string status;
  } steps[] = {{R"({"status":"wait"})", "qr_ready"},
               {R"({"status":"scaned"})", "scanned"},
               {R"({"status":"scanned"})", "failed"}};
  for (const Step& s : steps) {
    set_status(s.service);
    const bj::value polled = ok("channel_runtime_wechat_login_poll", poll);
    EXPECT_EQ(polled.at("status").as_string(), s.status) << s.service;
    EXPECT_EQ(polled.at("connected"), false);
  }
  // An expired code is replaced within the same poll: the desktop fetches qr-3 and goes back to
  // qr_ready under the old session key.
  set_status(R"({"status":"expired"})");
  const bj::value renewed = ok("channel_runtime_wechat_login_poll", poll);
  EXPECT_EQ(renewed.at("status"), "qr_ready");
  EXPECT_EQ(renewed.at("message"), "二维码已刷新，请重新扫码。");
  EXPECT_EQ(renewed.at("qrRenderMode"), "image");

  {
    std::lock_guard lock(mutex_);
    // Queued before the confirmation because that starts the daemon, whose first poll should find
    // the batch. The adjacent literals join into one string, so this is a single reply with two
    // messages and the new cursor c2.
    updates_ = {R"({"ret":0,"errcode":0,"get_updates_buf":"c2","msgs":[)"
                R"({"message_id":"m-1","from_user_id":"friend@im","type":1,"text":"hello one"},)"
                R"({"message_id":"m-2","from_user_id":"friend@im","type":1,"text":"hello two"}]})"};
  }
  // The bot id is deliberately untidy: "Bot.Test 1" must become "bot-test-1", lower case with the
  // dot and the space each turned into a dash. That form names the account in files and commands
  // from here on.
  set_status(bj::serialize(bj::object{{"status", "confirmed"},
                                      {"bot_token", kToken},
                                      {"ilink_bot_id", "Bot.Test 1"},
                                      {"baseurl", origin()},
                                      {"ilink_user_id", "friend@im"}}));
  const bj::value confirmed = ok("channel_runtime_wechat_login_poll", poll);
  // Object equality in Boost.JSON ignores key order, so this checks the exact set of fields and
  // values but not their order.
  EXPECT_EQ(confirmed,
            bj::parse(R"({"status":"confirmed","connected":true,"message":"与微信连接成功。",)"
                      R"("qrDataUrl":null,"qrPageUrl":null,"qrRenderMode":null,)"
                      R"("accountId":"bot-test-1","userId":"friend@im"})"));
  // Three codes were fetched: the refused one, the first shown and the renewal. The confirming
  // poll must ask about the last, not the code the sign-in began with.
  EXPECT_TRUE(requests_to("/ilink/bot/get_qrcode_status").back().target.ends_with("qrcode=qr-3"));
  // Confirmation ends the session, so its key is no longer accepted.
  EXPECT_EQ(refused("channel_runtime_wechat_login_poll", poll),
            "当前没有进行中的微信登录，请重新生成二维码。");

  // The account files, and the token only in the credential store.
  EXPECT_EQ(slurp(wechat_dir() / "accounts.json"), "[\n  \"bot-test-1\"\n]");
  const bj::value record = bj::parse(slurp(wechat_dir() / "accounts" / "bot-test-1.json"));
  EXPECT_EQ(record.at("userId"), "friend@im");
  EXPECT_FALSE(record.as_object().contains("token"));
  EXPECT_EQ(bj::parse(slurp(wechat_dir() / "allow-from" / "bot-test-1.json")),
            bj::parse(R"({"allowFrom":["friend@im"],"version":1})"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(standin_root() / "credential-store" / "entries")) {
    // The comparison adds one for a .cred file and nothing for other files.
    entries += e.path().extension() == ".cred";
  }
  EXPECT_EQ(entries, 1u);
  const bj::value accounts = ok("channel_runtime_wechat_account_status", bj::object());
  ASSERT_EQ(accounts.as_array().size(), 1u);
  EXPECT_EQ(accounts.at(0).at("readiness"), "ready");
  EXPECT_EQ(accounts.at(0).at("tokenPresent"), true);
  EXPECT_EQ(accounts.at(0).at("diagnostic"), nullptr);

  // The daemon started by the confirmation files both messages, then writes the cursor.
  const bj::value polled = wait_for_daemon([](const bj::value& s) {
    return s.at("lastMessageAt").is_string() || !s.at("running").as_bool();
  });
  EXPECT_EQ(polled.at("running"), true) << bj::serialize(polled);
  EXPECT_EQ(polled.at("diagnostic").at("message"),
            "WeChat daemon poll completed; processed 2 message(s).");
  // Copied, because the vector it comes from is a temporary that ends with this statement.
  const auto first_poll = requests_to("/ilink/bot/getupdates").at(0);
  EXPECT_EQ(first_poll.header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_NE(first_poll.body.find(R"("get_updates_buf":"")"), std::string::npos);
  EXPECT_EQ(
      bj::parse(slurp(wechat_dir() / "accounts" / "bot-test-1.sync.json")).at("getUpdatesBuf"),
      "c2");
  // Filed once each: the same messages again are duplicates.
  const bj::value again = ok(
      "channel_runtime_ingest_webhook",
      bj::object{{"input",
                  {{"channelId", "wechat"},
                   {"update",
                    bj::parse(R"({"accountId":"bot-test-1","msg":{"message_id":"m-2",)"
                              R"("from_user_id":"friend@im","type":1,"text":"hello two"}})")}}}});
  EXPECT_EQ(again.at("duplicate"), true);

  const bj::value sent = send("reply one");
  EXPECT_EQ(sent.at("status"), "sent") << bj::serialize(sent);
  const auto send_request = requests_to("/ilink/bot/sendmessage").back();
  EXPECT_EQ(send_request.header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(bj::parse(send_request.body).at("msg").at("to_user_id"), "friend@im");
  {
    std::lock_guard lock(mutex_);
    send_ = R"({"ret":-2,"errcode":40001})";
  }
  const bj::value rejected = send("reply two");
  EXPECT_EQ(rejected.at("status"), "blocked");
  EXPECT_EQ(rejected.at("unavailableReason"), "provider_rejected");
  EXPECT_EQ(rejected.at("message"), "WeChat sendmessage rejected: ret=-2 errcode=40001");
  // The confirmed reply carried the token into the desktop, so each answer given since is searched
  // for it.
  for (const bj::value* answer : {&sent, &rejected, &accounts, &confirmed, &polled}) {
    EXPECT_EQ(bj::serialize(*answer).find(kToken), std::string::npos);
  }

  // Killed mid-poll and started again: the loop asks from the stored cursor.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been waited for, so the system may give its number to another one; the fixture
  // must not keep it.
  pid_ = -1;
  EXPECT_EQ(slurp(log_).find(kToken), std::string::npos);
  // Counted while no desktop is running, so the number is also the index of the new process's
  // first poll: after 7 polls, that poll is element 7.
  const std::size_t polls_before = requests_to("/ilink/bot/getupdates").size();
  {
    std::lock_guard lock(mutex_);
    // Replaces the rejection scripted earlier, so the send after the restart can succeed.
    send_ = R"({"ret":0,"message_id":"wx-msg-2"})";
  }
  start_desktop();
  // A restart does not resume polling by itself: the account is known but idle until the daemon is
  // started.
  EXPECT_EQ(ok("channel_runtime_daemon_status",
               bj::object{{"input", {{"channelId", "wechat"}, {"accountId", "bot-test-1"}}}})
                .at("readiness"),
            "idle");
  const bj::value restarted =
      ok("channel_runtime_daemon_start",
         bj::object{{"input", {{"channelId", "wechat"}, {"accountId", "bot-test-1"}}}});
  EXPECT_EQ(restarted.at("running"), true);
  ASSERT_TRUE(ilink_.wait_for_requests(ilink_.requests().size() + 1, 10s));
  // The wait above is satisfied by a request to any path, so this loop waits for a getupdates in
  // particular, for about five seconds at most.
  for (int i = 0; i < 200 && requests_to("/ilink/bot/getupdates").size() <= polls_before; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  const auto resumed = requests_to("/ilink/bot/getupdates");
  ASSERT_GT(resumed.size(), polls_before);
  EXPECT_NE(resumed[polls_before].body.find(R"("get_updates_buf":"c2")"), std::string::npos);
  EXPECT_EQ(send("after restart").at("status"), "sent");

  const bj::value stopped =
      ok("channel_runtime_daemon_stop",
         bj::object{{"input", {{"channelId", "wechat"}, {"accountId", "bot-test-1"}}}});
  EXPECT_EQ(stopped.at("readiness"), "stopped");
  // An unknown channel makes the command itself fail, whereas a known channel with an unknown
  // account answers with a status, as the next test shows.
  EXPECT_EQ(
      refused("channel_runtime_daemon_start", bj::object{{"input", {{"channelId", "pager"}}}}),
      "Unsupported Channel Runtime daemon: pager");
}

TEST_F(WechatChannelTest, CancelAndTheBareSignInCommands) {
  start_desktop();
  // The bare commands take their fields directly, without the "input" wrapper, and their start
  // answer has no status. They share sign-ins with the channel_runtime commands: the session begun
  // here is cancelled through those below.
  const bj::value start = ok("start_wechat_qr_login", bj::object());
  EXPECT_FALSE(start.as_object().contains("status"));
  set_status(R"({"status":"scaned"})");
  EXPECT_EQ(
      ok("poll_wechat_qr_login", bj::object{{"sessionKey", start.at("sessionKey")}}).at("status"),
      "scanned");
  // The key is taken as given: a padded one names no sign-in and leaves it pending. The
  // input may also be an array.
  const std::string padded = " " + std::string(start.at("sessionKey").as_string()) + " ";
  // The array form gives the session key by position. Both forms must miss in the same way, and
  // the cancel that follows works only if neither ended the real session.
  for (const bj::value& input : {bj::value(bj::object{{"sessionKey", padded}}),
                                 bj::value(bj::array{padded})}) {
    const bj::value answer = ok("channel_runtime_wechat_login_cancel", bj::object{{"input", input}});
    EXPECT_EQ(answer.at("status"), "cancelled") << bj::serialize(input);
    EXPECT_EQ(answer.at("message"), "微信登录会话不存在或已经结束。") << bj::serialize(input);
  }
  const bj::object key{{"input", {{"sessionKey", start.at("sessionKey")}}}};
  // Exactly the status record, its keys in order.
  EXPECT_EQ(bj::serialize(ok("channel_runtime_wechat_login_cancel", key)),
            R"({"status":"cancelled","connected":false,"message":"微信登录已取消。",)"
            R"("qrDataUrl":null,"qrPageUrl":null,"qrRenderMode":null,"accountId":null,)"
            R"("userId":null})");
  // Cancelling again is not an error; it gives the same message as a key that never existed.
  EXPECT_EQ(ok("channel_runtime_wechat_login_cancel", key).at("message"),
            "微信登录会话不存在或已经结束。");
  const bj::value none = ok("channel_runtime_wechat_account_status", bj::object());
  // With no account signed in, the list still holds one entry that reports the channel as not
  // configured.
  ASSERT_EQ(none.as_array().size(), 1u);
  EXPECT_EQ(none.at(0).at("readiness"), "not_configured");
  // Array input is read by position, channel first and then account, which is why "ghost" appears
  // in the message as the account.
  const bj::value not_logged_in =
      ok("channel_runtime_daemon_start", bj::object{{"input", bj::array{"wechat", "ghost"}}});
  EXPECT_EQ(not_logged_in.at("readiness"), "not_configured");
  EXPECT_EQ(not_logged_in.at("diagnostic").at("message"), "WeChat account ghost is not logged in.");
}

}  // namespace
}  // namespace nuvra
