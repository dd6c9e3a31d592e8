// The phone link end to end: nuvra_desktop head-less on its test channel, and a scripted phone
// posting to the v1 listener on 127.0.0.1 with keys of its own.
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app_db_rows.h"
#include "domain/nuvra_link/fake_phone.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using domain::nuvra_link::testing::FakePhone;
using namespace std::chrono_literals;

struct HttpAnswer {
  int status = 0;
  bj::value body;
};

// One request on a fresh connection; the listener answers and closes.
HttpAnswer post(int port, std::string_view path, std::string_view body,
                std::string_view method = "POST") {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return {};
  testing::send_all(fd, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    method, path, body.size(), body));
  const auto received = testing::receive_until_closed(fd, 10s);
  ::close(fd);
  HttpAnswer answer;
  const std::string& raw = received.bytes;
  if (raw.size() < 12) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  const std::size_t start = raw.find("\r\n\r\n");
  if (start != std::string::npos) {
    boost::system::error_code ec;
    answer.body = bj::parse(raw.substr(start + 4), ec);
  }
  return answer;
}

class NuvraLinkChannelTest : public testing::DesktopChannelTest {
 protected:
  NuvraLinkChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  bj::object start_pairing() {
    bj::value started = ok("nuvra_link_start_pairing", {{"request", {{"relayUrl", "  "}}}});
    port_ = static_cast<int>(started.at("port").as_int64());
    return started.as_object();
  }
  HttpAnswer post_json(std::string_view path, const bj::object& body) {
    return post(port_, path, bj::serialize(body));
  }
  HttpAnswer ask(const FakePhone& phone, const bj::object& ticket, std::string_view request) {
    return post_json("/nuvra-link/v1/pairing/requests", phone.pairing_request(ticket, request));
  }
  HttpAnswer finish(const FakePhone& phone, const bj::object& ticket, std::string_view request) {
    return post_json("/nuvra-link/v1/pairing/complete", phone.pairing_completion(ticket, request));
  }
  void decide(std::string_view command, std::string_view request) {
    ok(command, {{"request", {{"requestId", request}}}});
  }
  fs::path registry() const { return data_dir() / "state" / "nuvra-link" / "mobile-devices.json"; }

  // Pairs the phone through a window of its own; the desktop id.
  std::string pair(const FakePhone& phone) {
    const bj::object started = start_pairing();
    const bj::object& ticket = started.at("ticket").as_object();
    const std::string request = "pair-" + phone.device_id();
    EXPECT_EQ(ask(phone, ticket, request).status, 200);
    decide("nuvra_link_approve_pairing", request);
    EXPECT_EQ(finish(phone, ticket, request).body.at("status"), "approved");
    return std::string(ticket.at("desktopId").as_string());
  }
  FakePhone::EnvelopeParts stop_parts(const std::string& desktop, std::string request) const {
    FakePhone::EnvelopeParts p;
    p.intent = "chat.stop_run";
    p.desktop_id = desktop;
    p.request_id = request;
    p.nonce = "nonce-" + request;
    p.issued_at = now_epoch_millis();
    p.expires_at = now_epoch_millis() + 120'000;
    p.payload = bj::object{{"sessionId", "s1"}, {"turnId", "t1"}, {"runId", "r1"}};
    p.canonical = R"({"sessionId":"s1","turnId":"t1","runId":"r1"})";
    return p;
  }
  HttpAnswer stop(const FakePhone& phone, const FakePhone::EnvelopeParts& parts) {
    return post_json("/nuvra-link/v1/chat/stop", phone.envelope(parts));
  }

  HttpAnswer send_intent(const FakePhone& phone, const std::string& desktop, std::string request,
                         std::string text) {
    FakePhone::EnvelopeParts p;
    p.intent = "chat.submit_intent";
    p.desktop_id = desktop;
    p.request_id = std::move(request);
    p.nonce = "n";
    p.issued_at = now_epoch_millis();
    p.expires_at = now_epoch_millis() + 60'000;
    p.payload = bj::object{{"text", text}};
    p.canonical =
        fmt::format(R"({{"threadId":null,"text":{},"attachments":[],"clientContext":null,)"
                    R"("requestedExecution":null,"runtimeAdapter":null,"assistant":null}})",
                    bj::serialize(bj::value(text)));
    return post_json("/nuvra-link/v1/chat/intents", phone.envelope(p));
  }
  std::int64_t count_rows(const std::string& sql) const {
    return testing::count_app_db_rows(data_dir(), sql);
  }

  int port_ = 0;
};

TEST_F(NuvraLinkChannelTest, PhonePairsAfterTheDesktopApproves) {
  start_desktop();
  EXPECT_EQ(ok("nuvra_link_update_desktop_identity", {{"request", {{"desktopName", " Office "}}}}),
            bj::parse(R"({"status":"updated","message":"Device name updated."})"));
  EXPECT_EQ(refused("nuvra_link_update_desktop_identity", {{"request", {{"desktopName", " "}}}}),
            "Device name cannot be empty.");
  const bj::object started = start_pairing();
  EXPECT_EQ(started.at("status"), "listening");
  EXPECT_EQ(started.at("pendingRequests"), bj::array());
  const bj::object& ticket = started.at("ticket").as_object();
  EXPECT_EQ(ticket.at("desktopName"), "Office");
  EXPECT_EQ(ticket.at("relayUrl"), nullptr);
  EXPECT_TRUE(ticket.at("lanUrl").as_string().ends_with(fmt::format(":{}", port_)));
  // The compact ticket keeps its key order; the QR code draws it.
  const std::string ticket_json(started.at("ticketJson").as_string());
  EXPECT_TRUE(ticket_json.starts_with(R"({"version":1,"desktopId":")")) << ticket_json;
  EXPECT_EQ(bj::parse(ticket_json), started.at("ticket"));
  EXPECT_TRUE(started.at("qrSvg").as_string().starts_with("<svg"));
  EXPECT_EQ(ok("nuvra_link_status", bj::object{}).at("state"), "pairing");

  FakePhone phone("phone-1");
  HttpAnswer asked = ask(phone, ticket, "req-1");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body.at("status"), "pendingDesktopConfirmation");
  bj::value pending = ok("nuvra_link_pending_requests", bj::object{});
  ASSERT_EQ(pending.as_array().size(), 1u);
  EXPECT_EQ(pending.as_array()[0].at("status"), "pendingDesktopConfirmation");
  EXPECT_EQ(finish(phone, ticket, "req-1").body.at("status"), "pending");
  decide("nuvra_link_approve_pairing", "req-1");
  HttpAnswer done = finish(phone, ticket, "req-1");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body.at("status"), "approved");
  EXPECT_EQ(done.body.at("desktopRegistryId"), "phone-1");

  bj::value devices = ok("nuvra_link_list_mobile_devices", bj::object{});
  ASSERT_EQ(devices.as_array().size(), 1u);
  EXPECT_EQ(devices.as_array()[0].at("mobileSigningPublicKey"), phone.signing_key().c_str());
  EXPECT_TRUE(fs::exists(registry()));
  bj::value status = ok("nuvra_link_status", bj::object{});
  EXPECT_EQ(status.at("state"), "online");
  EXPECT_EQ(status.at("desktopName"), "Office");
  EXPECT_EQ(status.at("pairedMobileDevices").as_array().size(), 1u);
  EXPECT_EQ(ok("nuvra_link_pending_requests", bj::object{}), bj::array());

  HttpAnswer again = finish(phone, ticket, "req-1");
  EXPECT_EQ(again.body.at("status"), "expired");
  EXPECT_EQ(again.body.at("reason"), "The desktop pairing window is not open.");
}

// The pairing routes answer like every phone route: each object with its keys in ascending
// byte order, whatever order the answer's record lists them in.
TEST_F(NuvraLinkChannelTest, PairingAnswersWriteTheirKeysSorted) {
  start_desktop();
  const bj::object started = start_pairing();
  const bj::object& ticket = started.at("ticket").as_object();
  FakePhone phone("phone-1");
  const std::vector<std::string> completion{"desktopClock", "desktopId",      "desktopRegistryId",
                                            "nonce",        "pairedAtMillis", "reason",
                                            "requestId",    "status"};
  const HttpAnswer asked = ask(phone, ticket, "req-1");
  const HttpAnswer pending = finish(phone, ticket, "req-1");
  decide("nuvra_link_approve_pairing", "req-1");
  const HttpAnswer approved = finish(phone, ticket, "req-1");
  const HttpAnswer closed = finish(phone, ticket, "req-1");
  const HttpAnswer asked_closed = ask(phone, ticket, "req-2");
  const struct {
    const char* what;
    const HttpAnswer& answer;
    std::string status;
    std::vector<std::string> keys;
  } rows[] = {
      {"request pending",
       asked,
       "pendingDesktopConfirmation",
       {"desktopId", "reason", "requestId", "status"}},
      {"completion pending", pending, "pending", completion},
      {"completion approved", approved, "approved", completion},
      {"completion window closed",
       closed,
       "expired",
       {"desktopId", "nonce", "reason", "requestId", "status"}},
      {"request window closed", asked_closed, "expired", {"reason", "status"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.answer.status, 200) << row.what;
    EXPECT_EQ(row.answer.body.at("status"), row.status.c_str()) << row.what;
    EXPECT_EQ(testing::keys_of(row.answer.body), row.keys)
        << row.what << ": " << bj::serialize(row.answer.body);
  }
}

TEST_F(NuvraLinkChannelTest, DeniedMismatchedAndRefusedRequests) {
  start_desktop();
  const bj::object started = start_pairing();
  const bj::object& ticket = started.at("ticket").as_object();
  FakePhone phone("phone-1");
  ASSERT_EQ(ask(phone, ticket, "req-1").status, 200);
  decide("nuvra_link_deny_pairing", "req-1");
  HttpAnswer denied = finish(phone, ticket, "req-1");
  EXPECT_EQ(denied.body.at("status"), "denied");
  EXPECT_EQ(denied.body.at("reason"), "The desktop did not approve this pairing.");

  bj::object wrong = phone.pairing_request(ticket, "req-2");
  wrong["nonce"] = "nonce_other";
  HttpAnswer mismatched = post_json("/nuvra-link/v1/pairing/requests", wrong);
  EXPECT_EQ(mismatched.status, 400);
  EXPECT_EQ(bj::serialize(mismatched.body),
            R"({"reason":"Pairing invite mismatch.","status":"mismatchedTicket"})");
  EXPECT_EQ(post(port_, "/nuvra-link/v1/pairing/requests", "{").body.at("status"), "invalidJson");
  HttpAnswer get = post(port_, "/nuvra-link/v1/pairing/requests", "{}", "GET");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(bj::serialize(get.body), R"({"status":"notFound"})");
  EXPECT_EQ(post(port_, "/nuvra-link/v1/unknown", "{}").status, 404);
  // A body over the limit gets no answer at all.
  HttpAnswer large = post(port_, "/nuvra-link/v1/pairing/requests", std::string(2'000'000, ' '));
  EXPECT_EQ(large.status, 0);
  EXPECT_EQ(refused("nuvra_link_approve_pairing", {{"request", {{"requestId", "nope"}}}}),
            "This phone pairing request was not found.");
  // A new window empties the pending requests.
  EXPECT_EQ(start_pairing().at("pendingRequests"), bj::array());
  EXPECT_EQ(ok("nuvra_link_pending_requests", bj::object{}), bj::array());
  EXPECT_TRUE(ok("nuvra_link_list_mobile_devices", bj::object{}).as_array().empty());
}

TEST_F(NuvraLinkChannelTest, IdenticalCompletionsAtOnceRegisterThePhoneOnce) {
  start_desktop();
  bj::object started = start_pairing();
  FakePhone first("phone-1");
  FakePhone second("phone-2");
  // One window registers one phone; the second pairs in a window of its own.
  ASSERT_EQ(ask(first, started.at("ticket").as_object(), "req-1").status, 200);
  decide("nuvra_link_approve_pairing", "req-1");
  std::thread racer([&] { finish(first, started.at("ticket").as_object(), "req-1"); });
  racer.join();
  started = start_pairing();
  ASSERT_EQ(ask(second, started.at("ticket").as_object(), "req-2").status, 200);
  decide("nuvra_link_approve_pairing", "req-2");
  HttpAnswer a, b;
  std::thread one([&] { a = finish(second, started.at("ticket").as_object(), "req-2"); });
  std::thread two([&] { b = finish(second, started.at("ticket").as_object(), "req-2"); });
  one.join();
  two.join();
  // The window admits exactly one of the two identical completions.
  const int approved = (a.body.at("status") == "approved") + (b.body.at("status") == "approved");
  EXPECT_EQ(approved, 1);
  EXPECT_EQ(ok("nuvra_link_list_mobile_devices", bj::object{}).as_array().size(), 2u);
}

TEST_F(NuvraLinkChannelTest, RestartKeepsPhonesAndForgetsTheWindow) {
  start_desktop();
  const bj::object started = start_pairing();
  const bj::object& ticket = started.at("ticket").as_object();
  FakePhone phone("phone-1");
  FakePhone waiting("phone-2");
  ASSERT_EQ(ask(phone, ticket, "req-1").status, 200);
  ASSERT_EQ(ask(waiting, ticket, "req-2").status, 200);
  decide("nuvra_link_approve_pairing", "req-1");
  ASSERT_EQ(finish(phone, ticket, "req-1").body.at("status"), "approved");
  const int port = port_;
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = 0;
  start_desktop();
  // A paired phone brings the listener up again by itself, on the saved port.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::loopback_port_accepts(static_cast<std::uint16_t>(port)); }));
  bj::value status = ok("nuvra_link_status", bj::object{});
  EXPECT_EQ(status.at("state"), "online");
  EXPECT_EQ(status.at("pendingRequests"), bj::array());
  EXPECT_EQ(status.at("pairedMobileDevices").as_array().size(), 1u);
  EXPECT_EQ(post(port, "/nuvra-link/v1/pairing/requests",
                 bj::serialize(waiting.pairing_request(ticket, "req-2")))
                .body.at("reason"),
            "The desktop pairing window is not open.");
  EXPECT_EQ(ok("nuvra_link_forget_mobile_device", {{"request", {{"mobileDeviceId", "phone-1"}}}}),
            bj::parse(R"({"status":"forgotten","message":"This phone is removed."})"));
  EXPECT_EQ(ok("nuvra_link_forget_mobile_device", {{"request", {{"mobileDeviceId", "phone-1"}}}})
                .at("status"),
            "missing");
}

TEST_F(NuvraLinkChannelTest, SignedStopRequestIsQueuedForTheDesktop) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  const auto parts = stop_parts(desktop, "stop-1");
  HttpAnswer accepted = stop(phone, parts);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(bj::serialize(accepted.body), R"({"requestId":"stop-1","status":"accepted"})");
  HttpAnswer replayed = stop(phone, parts);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.body.at("status"), "replayedRequest");
  bj::value queued = ok("nuvra_link_list_mobile_chat_stop_requests", bj::object{});
  ASSERT_EQ(queued.as_array().size(), 1u);
  EXPECT_EQ(queued.as_array()[0].at("identity"),
            bj::parse(R"({"sessionId":"s1","turnId":"t1","runId":"r1"})"));
  auto blank = stop_parts(desktop, "stop-2");
  blank.payload = bj::object{{"sessionId", "s1"}, {"turnId", "t1"}, {"runId", "  "}};
  blank.canonical = R"({"sessionId":"s1","turnId":"t1","runId":"  "})";
  HttpAnswer incomplete = stop(phone, blank);
  EXPECT_EQ(incomplete.status, 500);
  EXPECT_EQ(incomplete.body.at("reason"), "Mobile stop requires a complete Chat run identity.");
  EXPECT_EQ(ok("nuvra_link_ack_mobile_chat_stop_request", {{"requestId", " stop-1 "}}), true);
  EXPECT_EQ(ok("nuvra_link_ack_mobile_chat_stop_request", {{"requestId", "stop-1"}}), false);
  // The verified phone was marked as seen.
  bj::value devices = ok("nuvra_link_list_mobile_devices", bj::object{});
  EXPECT_TRUE(devices.as_array()[0].at("lastSeenAtMillis").is_number());

  FakePhone::EnvelopeParts adapters;
  adapters.intent = "chat.runtime_adapters";
  adapters.desktop_id = desktop;
  adapters.request_id = "adapters-1";
  adapters.nonce = "n1";
  adapters.issued_at = now_epoch_millis();
  adapters.expires_at = now_epoch_millis() + 60'000;
  HttpAnswer list = post_json("/nuvra-link/v1/chat/runtime-adapters", phone.envelope(adapters));
  FakePhone::EnvelopeParts inbox = adapters;
  inbox.intent = "chat.approval_list";
  inbox.request_id = "inbox-1";
  HttpAnswer approvals = post_json("/nuvra-link/v1/chat/approvals", phone.envelope(inbox));
  EXPECT_EQ(approvals.status, 200);
  EXPECT_EQ(approvals.body.at("approvals"), bj::array());
  EXPECT_EQ(approvals.body.at("version"), 1);
  // The same envelope on another route is refused for its intent.
  inbox.request_id = "inbox-2";
  EXPECT_EQ(post_json("/nuvra-link/v1/chat/stop", phone.envelope(inbox)).body.at("status"),
            "invalidIntent");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.at("adapters").as_array().size(), 6u);
  EXPECT_EQ(list.body.at("source"), "desktopLink");
  EXPECT_TRUE(list.body.at("defaultAdapter").at("sourceId").is_string());
}

// Raw requests on the wire: what is routed, how the head and the content length are read, and
// what gets no answer at all.
TEST_F(NuvraLinkChannelTest, RequestsAreReadAndAnsweredByTheWireRules) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  int serial = 0;
  auto envelope = [&] {
    return bj::serialize(phone.envelope(stop_parts(desktop, fmt::format("wire-{}", ++serial))));
  };
  struct Case {
    const char* name;
    std::function<std::string()> request;
    bool half_close;
    int http;  // 0: no answer
    const char* status;
  };
  auto sized = [&](std::string method, std::string target, std::string header, int extra,
                   std::string tail) {
    return [&, method, target, header, extra, tail] {
      const std::string body = envelope();
      return fmt::format("{} {} HTTP/1.1\r\n{}: {}\r\n\r\n{}{}", method, target, header,
                         static_cast<int>(body.size()) + extra, body, tail);
    };
  };
  const Case cases[] = {
      {"routed", sized("POST", "/nuvra-link/v1/chat/stop", "Content-Length", 0, ""), false, 200,
       "accepted"},
      {"query string ignored",
       sized("POST", "/nuvra-link/v1/chat/stop?x=1", "Content-Length", 0, ""), false, 200,
       "accepted"},
      {"header name in capitals",
       sized("POST", "/nuvra-link/v1/chat/stop", "CONTENT-LENGTH", 0, ""), false, 200, "accepted"},
      {"space before the colon",
       sized("POST", "/nuvra-link/v1/chat/stop", "Content-Length ", 0, ""), false, 400,
       "invalidJson"},
      {"body cut to its length",
       sized("POST", "/nuvra-link/v1/chat/stop", "Content-Length", 0, "trailing bytes"), false, 200,
       "accepted"},
      {"short body then closed",
       sized("POST", "/nuvra-link/v1/chat/stop", "Content-Length", 10, ""), true, 200, "accepted"},
      {"lower-case method", sized("post", "/nuvra-link/v1/chat/stop", "Content-Length", 0, ""),
       false, 404, "notFound"},
      {"trailing slash", sized("POST", "/nuvra-link/v1/chat/stop/", "Content-Length", 0, ""), false,
       404, "notFound"},
      {"length over the limit",
       [] {
         return std::string(
             "POST /nuvra-link/v1/chat/stop HTTP/1.1\r\nContent-Length: 32769\r\n\r\n");
       },
       true, 0, ""},
      {"head without an end",
       [] { return "POST /nuvra-link/v1/chat/stop HTTP/1.1\r\nX: " + std::string(33'000, 'a'); },
       false, 0, ""},
      {"closed before the head ended",
       [] { return std::string("POST /nuvra-link/v1/chat/stop HTTP/1.1\r\n"); }, true, 0, ""},
  };
  for (const Case& c : cases) {
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0) << c.name;
    testing::send_all(fd, c.request());
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    const auto received = testing::receive_until_closed(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(received.closed) << c.name;
    if (c.http == 0) {
      EXPECT_EQ(received.bytes, "") << c.name;
      continue;
    }
    const std::string& raw = received.bytes;
    const std::size_t split = raw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << c.name;
    const std::string body = raw.substr(split + 4);
    const std::string reason = c.http == 200 ? "OK" : c.http == 400 ? "Bad Request" : "Not Found";
    EXPECT_EQ(raw.substr(0, split + 4),
              fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\n"
                          "Content-Length: {}\r\nConnection: close\r\n\r\n",
                          c.http, reason, body.size()))
        << c.name;
    EXPECT_EQ(bj::parse(body).at("status"), c.status) << c.name;
  }
  // Every accepted stop was one request of its own.
  EXPECT_EQ(ok("nuvra_link_list_mobile_chat_stop_requests", bj::object{}).as_array().size(), 5u);
}

TEST_F(NuvraLinkChannelTest, SignedRequestRefusalsOverTheWire) {
  start_desktop();
  FakePhone phone("phone-1");
  FakePhone stranger("stranger");
  const std::string desktop = pair(phone);
  const std::uint64_t now = now_epoch_millis();
  struct Case {
    const char* name;
    std::function<std::string()> body;
    int http;
    const char* status;
  };
  auto signed_with = [&](auto change) {
    return [&, change] {
      auto p = stop_parts(desktop, "case");
      change(p);
      return bj::serialize(phone.envelope(p));
    };
  };
  const Case cases[] = {
      {"unreadable", [] { return std::string("[1,2]"); }, 400, "invalidJson"},
      {"protocol",
       [&] {
         auto e = phone.envelope(stop_parts(desktop, "case"));
         e["protocol"] = "nuvra-mobile-chat.v2";
         return bj::serialize(e);
       },
       400, "invalidProtocol"},
      // The signed message's first line is the protocol; a hyphen in place of its dot is not.
      {"hyphenated protocol",
       [&] {
         auto e = phone.envelope(stop_parts(desktop, "case"));
         e["protocol"] = "nuvra-mobile-chat-v1";
         return bj::serialize(e);
       },
       400, "invalidProtocol"},
      {"intent", signed_with([](auto& p) { p.intent = "chat.thread_list"; }), 400, "invalidIntent"},
      {"blank request id", signed_with([](auto& p) { p.request_id = " "; }), 400, "invalidRequest"},
      {"expired", signed_with([&](auto& p) { p.expires_at = now - 5000; }), 401, "expired"},
      {"clock", signed_with([&](auto& p) { p.issued_at = now + 600'000; }), 401, "invalidClock"},
      {"clock a minute and a second ahead",
       signed_with([](auto& p) { p.issued_at = now_epoch_millis() + 61'000; }), 401,
       "invalidClock"},
      {"desktop", signed_with([](auto& p) { p.desktop_id = "desktop_other"; }), 401,
       "wrongDesktop"},
      {"stranger", [&] { return bj::serialize(stranger.envelope(stop_parts(desktop, "case"))); },
       401, "untrustedDevice"},
      {"payload", signed_with([](auto& p) {
         p.payload = bj::object{{"sessionId", "s"}};
       }),
       400, "invalidPayload"},
      {"signature text",
       [&] {
         auto e = phone.envelope(stop_parts(desktop, "case"));
         e["signature"] = "!!";
         return bj::serialize(e);
       },
       400, "invalidSignature"},
      {"forged", signed_with([](auto& p) { p.canonical = R"({"sessionId":"other"})"; }), 401,
       "invalidSignature"},
      // A payload that names a key twice does not read, though the value it would keep is the
      // one the phone signed.
      {"payload key twice",
       [&] {
         std::string body = bj::serialize(phone.envelope(stop_parts(desktop, "case")));
         const std::size_t at = body.find(R"("payload":{)");
         if (at != std::string::npos) body.insert(at + 11, R"("sessionId":"other",)");
         return body;
       },
       400, "invalidPayload"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = post(port_, "/nuvra-link/v1/chat/stop", c.body());
    EXPECT_EQ(answer.status, c.http) << c.name;
    EXPECT_EQ(answer.body.at("status"), c.status) << c.name;
  }
  EXPECT_EQ(ok("nuvra_link_list_mobile_chat_stop_requests", bj::object{}), bj::array());
  // Nothing was recorded by the refusals: the well-formed request goes through.
  EXPECT_EQ(phone.envelope(stop_parts(desktop, "case")).at("protocol"), "nuvra-mobile-chat.v1");
  EXPECT_EQ(stop(phone, stop_parts(desktop, "case")).status, 200);
  auto ahead = stop_parts(desktop, "ahead");
  ahead.issued_at = now_epoch_millis() + 59'000;
  EXPECT_EQ(stop(phone, ahead).body.at("status"), "accepted");

  // A phone paired before signing keys existed must pair again.
  fs::path file = registry();
  bj::value registry_doc = bj::parse(testing::read_file(file));
  registry_doc.at("payload").at("devices").as_array()[0].as_object().erase(
      "mobileSigningPublicKey");
  testing::write_file(file, bj::serialize(registry_doc));
  HttpAnswer repair = stop(phone, stop_parts(desktop, "after"));
  EXPECT_EQ(repair.status, 200);
  EXPECT_EQ(repair.body.at("status"), "needsRePairing");
  // An unreadable registry is reported and left as it is.
  testing::write_file(file, "{broken");
  HttpAnswer broken = stop(phone, stop_parts(desktop, "broken"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.at("status"), "failed");
  EXPECT_EQ(testing::read_file(file), "{broken");
  EXPECT_NE(refused("nuvra_link_list_mobile_devices", bj::object{})
                .find("Failed to parse mobile device list: "),
            std::string::npos);
}

TEST_F(NuvraLinkChannelTest, EightPhonesSendingEveryRequestTwiceAtOnce) {
  start_desktop();
  std::vector<std::unique_ptr<FakePhone>> phones;
  std::string desktop;
  for (int i = 0; i < 8; ++i) {
    phones.push_back(std::make_unique<FakePhone>(fmt::format("phone-{}", i)));
    desktop = pair(*phones.back());
  }
  std::vector<std::string> bodies;
  for (auto& phone : phones) {
    for (int r = 0; r < 50; ++r) {
      bodies.push_back(bj::serialize(phone->envelope(stop_parts(desktop, fmt::format("r{}", r)))));
    }
  }
  std::atomic<int> accepted{0};
  std::atomic<int> replayed{0};
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> senders;
  for (int w = 0; w < 16; ++w) {
    senders.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < bodies.size() * 2;) {
        HttpAnswer answer = post(port_, "/nuvra-link/v1/chat/stop", bodies[i / 2]);
        if (answer.status == 200) ++accepted;
        if (answer.status == 401 && answer.body.at("status") == "replayedRequest") ++replayed;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(accepted.load(), 400);
  EXPECT_EQ(replayed.load(), 400);
}

TEST_F(NuvraLinkChannelTest, ReplayCacheAndStopQueueDoNotSurviveARestart) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  const auto parts = stop_parts(desktop, "stop-1");
  ASSERT_EQ(stop(phone, parts).status, 200);
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = 0;
  start_desktop();
  ok("nuvra_link_status", bj::object{});
  EXPECT_EQ(ok("nuvra_link_list_mobile_chat_stop_requests", bj::object{}), bj::array());
  // Checked again only against its own window.
  EXPECT_EQ(stop(phone, parts).status, 200);
}

TEST_F(NuvraLinkChannelTest, LiveThreadOfAStoredChat) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  auto live = [&](std::string request, std::optional<std::string> thread) {
    FakePhone::EnvelopeParts p;
    p.intent = "chat.live_thread";
    p.desktop_id = desktop;
    p.request_id = std::move(request);
    p.nonce = "n";
    p.issued_at = now_epoch_millis();
    p.expires_at = now_epoch_millis() + 60'000;
    bj::object payload{{"threadId", thread ? bj::value(*thread) : bj::value(nullptr)},
                       {"beforeCursor", nullptr},
                       {"afterCursor", nullptr}};
    p.canonical = bj::serialize(payload);
    p.payload = std::move(payload);
    return post_json("/nuvra-link/v1/chat/live-thread", phone.envelope(p));
  };
  FakePhone::EnvelopeParts none;
  none.intent = "chat.thread_list";
  none.desktop_id = desktop;
  none.request_id = "threads-0";
  none.nonce = "n";
  none.issued_at = now_epoch_millis();
  none.expires_at = now_epoch_millis() + 60'000;
  none.payload = bj::object{};
  none.canonical = R"({"limit":null})";
  HttpAnswer no_threads = post_json("/nuvra-link/v1/chat/threads", phone.envelope(none));
  ASSERT_EQ(no_threads.status, 200) << bj::serialize(no_threads.body);
  EXPECT_EQ(no_threads.body.at("groups"), bj::array());
  EXPECT_EQ(no_threads.body.at("emptyState").at("title"), "No mobile session yet");
  EXPECT_EQ(no_threads.body.at("limit"), nullptr);
  HttpAnswer empty = live("live-1", std::nullopt);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.at("threadId"), "desktop-empty");
  EXPECT_EQ(empty.body.at("status"), "idle");
  // The stand-in's time carries no fraction finer than milliseconds.
  const std::string stamp(empty.body.at("updatedAt").as_string());
  EXPECT_TRUE(stamp.ends_with("+00:00") && (stamp.size() == 25 || stamp.size() == 29)) << stamp;

  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                           {"sourceSessionKey", "s1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Trip plan"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  ok("append_chat_message",
     message("m1", "user", "final", bj::array{bj::object{{"type", "text"}, {"text", "plan it"}}}));
  ok("append_chat_message",
     message("m2", "assistant", "complete",
             bj::array{bj::object{{"type", "text"}, {"text", "Day one: /home/u/map.png"}}}));
  HttpAnswer stored = live("live-2", std::string(" s1 "));
  ASSERT_EQ(stored.status, 200) << bj::serialize(stored.body);
  EXPECT_EQ(stored.body.at("threadId"), "s1");
  EXPECT_EQ(stored.body.at("title"), "Trip plan");
  EXPECT_EQ(stored.body.at("status"), "idle");
  const auto& messages = stored.body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].at("role"), "assistant");
  EXPECT_EQ(messages[1].at("status"), "final");
  EXPECT_EQ(stored.body.at("events").as_array().back().at("id"), "event_m2_completed");
  EXPECT_EQ(stored.body.at("pagination").at("afterCursor"), "event:event_m2_completed");
  FakePhone::EnvelopeParts list;
  list.intent = "chat.thread_list";
  list.desktop_id = desktop;
  list.request_id = "threads-1";
  list.nonce = "n";
  list.issued_at = now_epoch_millis();
  list.expires_at = now_epoch_millis() + 60'000;
  list.payload = bj::object{{"limit", 500}};
  list.canonical = R"({"limit":500})";
  HttpAnswer threads = post_json("/nuvra-link/v1/chat/threads", phone.envelope(list));
  ASSERT_EQ(threads.status, 200) << bj::serialize(threads.body);
  EXPECT_EQ(threads.body.at("limit"), 500);
  EXPECT_EQ(threads.body.at("emptyState"), nullptr);
  const auto& first = threads.body.at("groups").at(0).at("threads").at(0);
  EXPECT_EQ(first.at("threadId"), "s1");
  EXPECT_EQ(first.at("lastMessagePreview"), "Day one: .../map.png");
  // Without a thread id the most recent thread is shown; an unknown one gets the stand-in.
  EXPECT_EQ(live("live-3", std::nullopt).body.at("threadId"), "s1");
  EXPECT_EQ(live("live-4", std::string("nope")).body.at("threadId"), "desktop-empty");
}

TEST_F(NuvraLinkChannelTest, ChatIntentBecomesAQueuedRunTheDesktopClaims) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  HttpAnswer blank = send_intent(phone, desktop, "intent-0", " \n ");
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(blank.body.at("reason"), "Mobile session content cannot be empty.");
  EXPECT_LE(count_rows("SELECT COUNT(*) FROM chat_threads"), 0);

  HttpAnswer accepted = send_intent(phone, desktop, "intent-1",
                                    "Plan a three day trip to the mountains with two friends "
                                    "and a dog please");
  ASSERT_EQ(accepted.status, 200) << bj::serialize(accepted.body);
  EXPECT_EQ(accepted.body.at("status"), "queued");
  EXPECT_EQ(accepted.body.at("intentId"), "intent-1");
  const std::string thread(accepted.body.at("threadId").as_string());
  const std::string run(accepted.body.at("runId").as_string());
  EXPECT_TRUE(thread.starts_with("mobile_thread_"));
  EXPECT_TRUE(run.starts_with("mobile_run_"));
  const auto& projection = accepted.body.at("projection");
  EXPECT_EQ(projection.at("threadId"), thread.c_str());
  // Twelve words of the text make the title.
  EXPECT_EQ(projection.at("title"), "Plan a three day trip to the mountains with two");
  EXPECT_EQ(projection.at("status"), "queued");
  EXPECT_EQ(projection.at("activeRun").at("id"), run.c_str());
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chat_messages"), 2);

  for (const char* id : {"intent-2", "intent-3"}) {
    ASSERT_EQ(send_intent(phone, desktop, id, std::string("more ") + id).status, 200);
  }
  bj::value claimed = ok("nuvra_link_claim_mobile_chat_intents", bj::object{});
  ASSERT_EQ(claimed.as_array().size(), 1u) << bj::serialize(claimed);
  bj::object first = claimed.as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"intentId", "threadId", "sourceSessionKey",
                                            "userMessageId", "assistantMessageId", "runId", "text",
                                            "source", "runtimeFamily", "runtimeBackend", "roleId",
                                            "projectId", "transportMetaJson", "claimedAt"}));
  EXPECT_EQ(first.at("intentId"), "intent-1");
  EXPECT_EQ(first.at("runId"), run.c_str());
  EXPECT_EQ(first.at("threadId"), thread.c_str());
  const std::string message(first.at("userMessageId").as_string());
  EXPECT_EQ(count_rows(fmt::format("SELECT COUNT(*) FROM chat_messages WHERE message_id = '{}' "
                                   "AND role = 'user' AND source_message_id = 'intent-1'",
                                   message)),
            1);
  EXPECT_EQ(first.at("text"),
            "Plan a three day trip to the mountains with two friends and a dog please");
  // The metadata as it was before the claim.
  EXPECT_EQ(first.at("transportMetaJson").at("nuvra").at("handoff"), "pendingDesktopRuntime");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chat_runs WHERE state = 'in_progress' AND "
                       "json_extract(transport_meta_json, '$.nuvra.handoff') = "
                       "'claimedDesktopRuntime' AND json_extract(transport_meta_json, "
                       "'$.nuvra.claimedAt') IS NOT NULL"),
            1);
  EXPECT_EQ(count_rows(fmt::format("SELECT COUNT(*) FROM chat_messages WHERE message_id = '{}' "
                                   "AND run_id = '{}' AND json_extract(metadata_json, "
                                   "'$.nuvra.queueState') = 'claimed'",
                                   message, run)),
            1);
  // The two others, oldest first, with a limit above what waits; then nothing is left.
  bj::value rest = ok("nuvra_link_claim_mobile_chat_intents", {{"limit", 20}});
  ASSERT_EQ(rest.as_array().size(), 2u) << bj::serialize(rest);
  EXPECT_EQ(rest.as_array()[0].at("intentId"), "intent-2");
  EXPECT_EQ(rest.as_array()[1].at("intentId"), "intent-3");
  EXPECT_EQ(ok("nuvra_link_claim_mobile_chat_intents", {{"limit", 0}}), bj::array());
}

// An intent that addresses an assistant, by its target or by its thread, becomes a job of that
// assistant from the app; one that does not waits as a chat run for the desktop.
TEST_F(NuvraLinkChannelTest, AssistantIntentsBecomeJobsOfThatAssistant) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  auto send = [&](std::string request, const bj::value& thread, const bj::value& assistant) {
    FakePhone::EnvelopeParts p;
    p.intent = "chat.submit_intent";
    p.desktop_id = desktop;
    p.request_id = std::move(request);
    p.nonce = "n";
    p.issued_at = now_epoch_millis();
    p.expires_at = now_epoch_millis() + 60'000;
    p.payload = bj::object{{"threadId", thread}, {"text", "  see you  "}, {"assistant", assistant}};
    p.canonical =
        fmt::format(R"({{"threadId":{},"text":"  see you  ","attachments":[],"clientContext":null,)"
                    R"("requestedExecution":null,"runtimeAdapter":null,"assistant":{}}})",
                    bj::serialize(thread), bj::serialize(assistant));
    return post_json("/nuvra-link/v1/chat/intents", phone.envelope(p));
  };
  auto jobs = [&](const std::string& where) {
    return count_rows("SELECT COUNT(*) FROM personal_agent_jobs WHERE " + where);
  };
  HttpAnswer local = send("to-local", nullptr, bj::object{{"roleId", nullptr}});
  ASSERT_EQ(local.status, 200) << bj::serialize(local.body);
  EXPECT_EQ(local.body.at("status"), "queued");
  // The answer a queued chat intent gets, its job's id standing for the message and the run.
  std::vector<std::string> keys;
  for (const auto& member : local.body.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"intentId", "messageId", "projection", "runId",
                                            "status", "threadId"}));
  EXPECT_EQ(local.body.at("intentId"), "to-local");
  EXPECT_EQ(local.body.at("projection").at("status"), "queued");
  const std::string job(local.body.at("runId").as_string());
  EXPECT_EQ(local.body.at("messageId"), job.c_str());
  EXPECT_EQ(jobs(fmt::format("id = '{}' AND source = 'app'", job)), 1);
  EXPECT_EQ(jobs("source = 'app' AND idempotency_key = 'app:phone-1:to-local' AND request_text = "
                 "'see you' AND source_ref = '{\"mobileDeviceId\":\"phone-1\"}'"),
            1);
  // The role of that job, addressed through a thread id with a further part.
  const std::string thread(local.body.at("threadId").as_string());
  ASSERT_TRUE(thread.starts_with("personal-agent:")) << thread;
  const std::string rest = thread.substr(15);
  const std::string role = rest.substr(0, rest.find(':'));
  HttpAnswer by_thread =
      send("by-thread", bj::value(" personal-agent:" + role + ":older "), nullptr);
  ASSERT_EQ(by_thread.status, 200) << bj::serialize(by_thread.body);
  EXPECT_EQ(jobs(fmt::format("idempotency_key = 'app:phone-1:by-thread' AND role_id = '{}'", role)),
            1);
  HttpAnswer unknown = send("unknown-role", nullptr, bj::object{{"roleId", "no-such-role"}});
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body.at("reason"), "personal_agent_scope_unavailable");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chat_runs"), 0);
  // The bare prefix, or text before it, is no assistant thread: a chat run waits instead.
  for (const char* other : {"personal-agent:", "x personal-agent:"}) {
    HttpAnswer waiting = send(std::string("chat-") + other, bj::value(other), nullptr);
    EXPECT_EQ(waiting.status, 200) << other << bj::serialize(waiting.body);
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chat_runs"), 2);
  EXPECT_EQ(jobs("1"), 2);

  // After a restart the replay cache is empty: the same request queues no second job.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = 0;
  start_desktop();
  (void)ok("nuvra_link_status", bj::object{});
  EXPECT_EQ(send("to-local", nullptr, bj::object{{"roleId", nullptr}}).status, 200);
  EXPECT_EQ(jobs("1"), 2);
}

// Killed while intents are accepted: each intent is there whole (thread, both messages, run)
// or not at all.
TEST_F(NuvraLinkChannelTest, KilledDuringIntentAcceptanceLeavesAllOrNothing) {
  std::mt19937 random(11);
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  // One whole acceptance first: the kills then land anywhere within 1.5 times its duration.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(send_intent(phone, desktop, "intent-whole", "hello").status, 200);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count();
  const auto window = static_cast<std::uint32_t>(std::max<std::int64_t>(whole * 3 / 2, 2000));
  for (int round = 0; round < 30; ++round) {
    if (round > 0) {
      start_desktop();
      ok("nuvra_link_status", bj::object{});
    }
    std::thread sender(
        [&, round] { send_intent(phone, desktop, fmt::format("intent-{}", round), "hello"); });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
    ::kill(pid_, SIGKILL);
    sender.join();
    (void)testing::wait_exit_code(pid_);
    pid_ = 0;
    const std::int64_t threads = count_rows("SELECT COUNT(*) FROM chat_threads");
    const std::int64_t messages = count_rows("SELECT COUNT(*) FROM chat_messages");
    const std::int64_t runs = count_rows("SELECT COUNT(*) FROM chat_runs");
    if (threads <= 0) {
      EXPECT_LE(messages, 0) << round;
      continue;
    }
    EXPECT_EQ(messages, 2 * threads) << round;
    EXPECT_EQ(runs, threads) << round;
  }
  // Some rounds got their intent in before the kill, beside the first whole one.
  EXPECT_GT(count_rows("SELECT COUNT(*) FROM chat_runs"), 1);
}

TEST_F(NuvraLinkChannelTest, PermissionDecisionFromThePhoneIsQueuedForItsSession) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  bj::value parsed = bj::parse(R"([{"id":"a1","role":"assistant","status":"streaming",
      "updatedAt":"2026-05-01T00:00:00+00:00","parts":[{"type":"permission",
      "status":"requested","permissionId":"perm-1","title":"Write the report"}]}])");
  ok("chat_v2_save_snapshot",
     bj::object{
         {"input",
          bj::object{
              {"activeSessionId", "s1"},
              {"nextId", 2},
              {"snapshotJson",
               bj::object{{"sessions", bj::array{bj::object{
                                           {"session", bj::object{{"id", "s1"}, {"title", "Plan"}}},
                                           {"messages", parsed}}}}}}}}});
  auto decide_on_phone = [&](std::string request, std::string approval, std::string decision) {
    FakePhone::EnvelopeParts p;
    p.intent = "chat.approval_decision";
    p.desktop_id = desktop;
    p.request_id = std::move(request);
    p.nonce = "n";
    p.issued_at = now_epoch_millis();
    p.expires_at = now_epoch_millis() + 60'000;
    bj::object payload{{"approvalId", approval},
                       {"decision", decision},
                       {"comment", nullptr},
                       {"threadId", nullptr}};
    p.canonical = bj::serialize(payload);
    p.payload = std::move(payload);
    return post_json("/nuvra-link/v1/chat/approvals/decide", phone.envelope(p));
  };
  // The approval list shows the session's request.
  FakePhone::EnvelopeParts inbox;
  inbox.intent = "chat.approval_list";
  inbox.desktop_id = desktop;
  inbox.request_id = "inbox";
  inbox.nonce = "n";
  inbox.issued_at = now_epoch_millis();
  inbox.expires_at = now_epoch_millis() + 60'000;
  HttpAnswer listed = post_json("/nuvra-link/v1/chat/approvals", phone.envelope(inbox));
  ASSERT_EQ(listed.body.at("approvals").as_array().size(), 1u) << bj::serialize(listed.body);
  EXPECT_EQ(listed.body.at("approvals").as_array()[0].at("title"), "Write the report");

  EXPECT_EQ(decide_on_phone("d0", "perm-1", "Approve").body.at("reason"),
            "Unsupported approval decision.");
  HttpAnswer decided = decide_on_phone("d1", " perm-1 ", "approve");
  ASSERT_EQ(decided.status, 200) << bj::serialize(decided.body);
  EXPECT_EQ(decided.body.at("decision"), "approved");
  EXPECT_EQ(decided.body.at("approvalId"), "perm-1");
  EXPECT_EQ(decided.body.at("projection").at("threadId"), "s1");
  EXPECT_EQ(decided.body.at("projection").at("status"), "needsApproval");
  bj::value queued = ok("nuvra_link_list_mobile_permission_decisions", bj::object{});
  ASSERT_EQ(queued.as_array().size(), 1u);
  EXPECT_EQ(queued.as_array()[0].at("sessionId"), "s1");
  EXPECT_EQ(queued.as_array()[0].at("permissionId"), "perm-1");
  std::vector<std::string> keys;
  for (const auto& member : queued.as_array()[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "sessionId", "permissionId", "decision",
                                            "mobileDeviceId", "requestedAt"}));
  // Taken by the page (the id found through the spaces), applied, and audited once.
  EXPECT_EQ(
      ok("nuvra_link_ack_mobile_permission_decision", {{"requestId", " d1 "}, {"applied", true}}),
      true);
  EXPECT_EQ(ok("nuvra_link_list_mobile_permission_decisions", bj::object{}), bj::array());
  EXPECT_EQ(
      ok("nuvra_link_ack_mobile_permission_decision", {{"requestId", "d1"}, {"applied", true}}),
      false);
  const std::string device(queued.as_array()[0].at("mobileDeviceId").as_string());
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM audit_events WHERE event_type = "
                       "'chat.permission.decided_on_phone' AND scope_kind = 'chat_session' AND "
                       "scope_id = 's1' AND related_scope_kind = 'mobile_device' AND "
                       "related_scope_id = '" +
                       device +
                       "' AND severity = 'info' AND message = "
                       "'Answered a chat question from a paired phone: approved.' AND "
                       "json_extract(details_json, '$.permissionId') = 'perm-1' AND "
                       "json_extract(details_json, '$.decision') = 'approved'"),
            1);
  // An answer the page did not apply is removed without an audit event.
  ASSERT_EQ(decide_on_phone("d3", "perm-1", "deny").status, 200);
  EXPECT_EQ(
      ok("nuvra_link_ack_mobile_permission_decision", {{"requestId", "d3"}, {"applied", false}}),
      true);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM audit_events WHERE event_type = "
                       "'chat.permission.decided_on_phone'"),
            1);
  // An id no session holds goes to the stored approval records, which do not know it.
  HttpAnswer unknown = decide_on_phone("d2", "nope", "reject");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body.at("status"), "failed");
}

TEST_F(NuvraLinkChannelTest, EventsPageWithStreamingReplyAndOnePushPerReply) {
  testing::FakeModelServer cloud;
  cloud.push(testing::json_model_reply(204, ""));
  fs::create_directories(data_dir() / "state");
  testing::write_file(data_dir() / "state" / "cloud-account.json",
                      bj::serialize(bj::object{
                          {"apiKey", " key-1 "},
                          {"verified", true},
                          {"cloudBaseUrl", fmt::format("http://127.0.0.1:{}//", cloud.port())}}));
  // Written by this version: start-up keeps a signed-in account only beside its marker.
  testing::write_file(data_dir() / "state" / ".cloud-account-owned-v1", "owned");
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  const std::string reply(200, 'r');
  bj::value messages = bj::parse(R"([
    {"id":"u1","role":"user","createdAt":"2026-05-01T00:00:00+00:00",
     "parts":[{"type":"text","text":"go"}]},
    {"id":"a1","role":"assistant","status":"completed","updatedAt":"2026-05-01T00:00:01+00:00",
     "parts":[{"type":"text","text":"first answer"}]},
    {"id":"a2","role":"assistant","status":"streaming","createdAt":"2026-05-01T00:00:02+00:00",
     "parts":[{"type":"text","text":")" +
                                 reply + R"("}]}])");
  ok("chat_v2_save_snapshot",
     bj::object{
         {"input",
          bj::object{
              {"activeSessionId", "s1"},
              {"nextId", 2},
              {"snapshotJson",
               bj::object{{"sessions", bj::array{bj::object{
                                           {"session", bj::object{{"id", "s1"}, {"title", "Plan"}}},
                                           {"messages", messages}}}}}}}}});
  auto events = [&](std::string request, std::optional<std::string> cursor) {
    FakePhone::EnvelopeParts p;
    p.intent = "chat.thread_events";
    p.desktop_id = desktop;
    p.request_id = std::move(request);
    p.nonce = "n";
    p.issued_at = now_epoch_millis();
    p.expires_at = now_epoch_millis() + 60'000;
    bj::object payload{{"threadId", "s1"},
                       {"afterCursor", cursor ? bj::value(*cursor) : bj::value(nullptr)}};
    p.canonical = bj::serialize(payload);
    p.payload = std::move(payload);
    return post_json("/nuvra-link/v1/chat/events", phone.envelope(p));
  };
  HttpAnswer page = events("ev-1", std::nullopt);
  ASSERT_EQ(page.status, 200) << bj::serialize(page.body);
  const auto& stream = page.body.at("streamEvents").as_array();
  // The completed reply's event, then the made-up start and deltas of the streaming one.
  std::vector<std::string> kinds;
  for (const auto& e : stream) kinds.emplace_back(e.at("type").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_status", "message_completed", "message_started",
                                             "message_delta", "message_delta", "message_delta"}));
  EXPECT_EQ(stream[1].at("finalText"), "first answer");
  EXPECT_EQ(stream.back().at("sequence"), 12003);
  // A made-up start has the envelope's keys beside its own and no text; a stream event has no run.
  EXPECT_EQ(stream[2], bj::value(bj::object{{"type", "message_started"},
                                            {"id", "stream_a2_started"},
                                            {"createdAt", "2026-05-01T00:00:02+00:00"},
                                            {"threadId", "s1"},
                                            {"runId", nullptr},
                                            {"sequence", 12000},
                                            {"emittedAt", "2026-05-01T00:00:02+00:00"},
                                            {"display", "inline"},
                                            {"messageId", "a2"},
                                            {"role", "assistant"}}))
      << bj::serialize(stream[2]);
  EXPECT_EQ(page.body.at("afterCursor"), "seq:12003");
  EXPECT_EQ(page.body.at("streamCursor").at("lastSequence"), 12003);
  HttpAnswer next = events("ev-2", std::string(" seq:12001 "));
  const auto& rest = next.body.at("streamEvents").as_array();
  ASSERT_EQ(rest.size(), 2u) << bj::serialize(next.body);
  EXPECT_EQ(rest[0].at("offset"), 80);
  EXPECT_TRUE(next.body.at("events").as_array().empty());
  // The completed reply was seen twice but pushed once.
  HttpAnswer again = events("ev-3", std::nullopt);
  EXPECT_EQ(again.status, 200);
  ASSERT_TRUE(cloud.wait_for_requests(1, 10s));
  std::this_thread::sleep_for(300ms);
  const auto pushes = cloud.requests();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].method, "POST");
  EXPECT_EQ(pushes[0].target, "/api/mobile/push/chat-complete");
  EXPECT_EQ(pushes[0].header("authorization"), "Bearer key-1");
  EXPECT_EQ(pushes[0].body,
            R"({"threadId":"s1","title":"Nuvra","body":"A desktop chat has a new reply."})");
  // A 204 is a success: no warning was logged.
  EXPECT_EQ(testing::read_file(log_).find("chat completion push failed"), std::string::npos);
  // Past the last stream event the page has no "streamEvents" key at all.
  HttpAnswer after = events("ev-4", std::string("seq:12003"));
  ASSERT_EQ(after.status, 200) << bj::serialize(after.body);
  EXPECT_FALSE(after.body.as_object().contains("streamEvents")) << bj::serialize(after.body);
}

// The desktop killed while completions are in flight leaves the registry whole: the old list
// or the new one, never a torn file.
TEST_F(NuvraLinkChannelTest, KilledDuringCompletionLeavesTheRegistryWhole) {
  std::mt19937 random(7);
  std::size_t paired = 0;
  for (int round = 0; round < 30; ++round) {
    start_desktop();
    const bj::object started = start_pairing();
    const bj::object& ticket = started.at("ticket").as_object();
    FakePhone phone(fmt::format("phone-{}", round));
    ASSERT_EQ(ask(phone, ticket, "req").status, 200);
    decide("nuvra_link_approve_pairing", "req");
    std::thread completion([&] { finish(phone, ticket, "req"); });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(pid_, SIGKILL);
    completion.join();
    (void)testing::wait_exit_code(pid_);
    pid_ = 0;
    if (!fs::exists(registry())) continue;
    bj::value file = bj::parse(testing::read_file(registry()));
    const std::size_t now_paired = file.at("payload").at("devices").as_array().size();
    EXPECT_TRUE(now_paired == paired || now_paired == paired + 1) << round;
    paired = now_paired;
  }
}

// Files written by hand: the commands answer their records in the file's key order and with
// its omissions, and a file that cannot be used is reported, never replaced.
TEST_F(NuvraLinkChannelTest, StoredFilesAnswerTheirRecordsOrTheirFailure) {
  const fs::path folder = data_dir() / "state" / "nuvra-link";
  fs::create_directories(folder);
  testing::write_file(
      folder / "desktop.json",
      R"({"schemaVersion":1,"payload":{"desktopId":"desktop_a","desktopName":"","extra":[1]}})");
  testing::write_file(
      registry(),
      R"({"schemaVersion":1,"payload":{"devices":[{"mobileDeviceId":"p1","mobileLabel":"L",)"
      R"("mobilePublicKey":"k","mobileSigningPublicKey":null,"requestId":"r","nonce":"n",)"
      R"("fingerprint":"f","desktopRegistryId":"p1","pairedAtMillis":7,"other":{}}]}})");
  start_desktop();
  const bj::value devices = ok("nuvra_link_list_mobile_devices", bj::object{});
  ASSERT_EQ(devices.as_array().size(), 1u);
  std::vector<std::string> keys;
  for (const auto& member : devices.as_array()[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mobileDeviceId", "mobileLabel", "mobilePublicKey", "requestId", "nonce",
                      "fingerprint", "desktopRegistryId", "pairedAtMillis", "lastSeenAtMillis"}));
  EXPECT_EQ(devices.as_array()[0].at("pairedAtMillis"), 7);
  EXPECT_EQ(devices.as_array()[0].at("lastSeenAtMillis"), nullptr);
  const bj::value status = ok("nuvra_link_status", bj::object{});
  // An empty name is still a name; the identifier is kept.
  EXPECT_EQ(status.at("desktopId"), "desktop_a");
  EXPECT_EQ(status.at("desktopName"), "");
  EXPECT_EQ(status.at("pairedMobileDevices"), devices);

  ok("nuvra_link_update_desktop_identity", {{"request", {{"desktopName", "Den"}}}});
  EXPECT_EQ(testing::read_file(folder / "desktop.json"),
            "{\n  \"schemaVersion\": 1,\n  \"payload\": {\n    \"desktopId\": \"desktop_a\",\n"
            "    \"desktopName\": \"Den\"\n  }\n}");

  const struct {
    std::string text;
    std::string error;
  } broken[] = {
      {R"({"schemaVersion":0,"payload":{"devices":[]}})",
       "Mobile device list version is not supported."},
      {"{\"schemaVersion\":1,\"payload\":{\"devices\":[]},\"x\":\"\xfe\"}",
       "Failed to read mobile device list: stream did not contain valid UTF-8"},
  };
  for (const auto& c : broken) {
    testing::write_file(registry(), c.text);
    EXPECT_EQ(refused("nuvra_link_list_mobile_devices", bj::object{}), c.error);
    EXPECT_EQ(refused("nuvra_link_status", bj::object{}), c.error);
    EXPECT_EQ(refused("nuvra_link_forget_mobile_device", {{"request", {{"mobileDeviceId", "p1"}}}}),
              c.error);
    EXPECT_EQ(testing::read_file(registry()), c.text);
  }
}

// The pairing bodies take their times as plain digits to the full 128-bit width.
TEST_F(NuvraLinkChannelTest, PairingBodiesReadTimesAsPlainDigits) {
  start_desktop();
  const bj::object started = start_pairing();
  const bj::object& ticket = started.at("ticket").as_object();
  FakePhone phone("phone-1");
  const auto body_with = [&](std::string_view request, std::string_view at) {
    std::string body = bj::serialize(phone.pairing_request(ticket, request));
    const std::string_view stamp = R"("requestedAtMillis":1)";
    body.replace(body.find(stamp), stamp.size(), fmt::format(R"("requestedAtMillis":{})", at));
    return body;
  };
  const struct {
    const char* at;
    bool reads;
  } cases[] = {
      {"0", true},
      {"340282366920938463463374607431768211455", true},
      {"340282366920938463463374607431768211456", false},
      {"5.0", false},
      {"5e0", false},
      {"-1", false},
      {"05", false},
      {R"("5")", false},
  };
  for (const auto& c : cases) {
    HttpAnswer answer =
        post(port_, "/nuvra-link/v1/pairing/requests", body_with(fmt::format("r-{}", c.at), c.at));
    if (c.reads) {
      EXPECT_EQ(answer.status, 200) << c.at;
      EXPECT_EQ(answer.body.at("status"), "pendingDesktopConfirmation") << c.at;
    } else {
      EXPECT_EQ(answer.status, 400) << c.at;
      EXPECT_EQ(bj::serialize(answer.body),
                R"({"reason":"Request body could not be read.","status":"invalidJson"})")
          << c.at;
    }
  }
  // The seven values in declaration order read like the object; six do not.
  bj::array positional;
  for (const auto& member : phone.pairing_request(ticket, "r-array")) {
    positional.push_back(member.value());
  }
  EXPECT_EQ(
      post(port_, "/nuvra-link/v1/pairing/requests", bj::serialize(positional)).body.at("status"),
      "pendingDesktopConfirmation");
  positional.pop_back();
  EXPECT_EQ(
      post(port_, "/nuvra-link/v1/pairing/requests", bj::serialize(positional)).body.at("status"),
      "invalidJson");
  // A key that differs only in case is foreign, so the request lacks its identifier.
  bj::object recased = phone.pairing_request(ticket, "r-case");
  recased["requestid"] = recased["requestId"];
  recased.erase("requestId");
  EXPECT_EQ(post_json("/nuvra-link/v1/pairing/requests", recased).body.at("status"), "invalidJson");
  bj::value pending = ok("nuvra_link_pending_requests", bj::object{});
  ASSERT_EQ(pending.as_array().size(), 3u);
  for (const auto& request : pending.as_array()) {
    EXPECT_NE(request.at("requestId"), "r-case");
  }
}

// The companion screens: the summary over the desktop's deliverables, one deliverable with its
// preview, and the brief of a desktop without a personal agent; each with its refusals.
TEST_F(NuvraLinkChannelTest, CompanionSummaryBriefAndDeliverable) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  int serial = 0;
  auto send = [&](std::string_view path, std::string intent, bj::object payload,
                  std::string canonical) {
    FakePhone::EnvelopeParts p;
    p.intent = std::move(intent);
    p.desktop_id = desktop;
    p.request_id = fmt::format("companion-{}", ++serial);
    p.nonce = "n";
    p.issued_at = now_epoch_millis();
    p.expires_at = now_epoch_millis() + 60'000;
    p.payload = std::move(payload);
    p.canonical = std::move(canonical);
    return post_json(path, phone.envelope(p));
  };
  auto deliverable = [&](std::string_view path, std::string_view id) {
    return send(path, "companion.deliverable", bj::object{{"deliverableId", id}},
                fmt::format(R"({{"deliverableId":{}}})", bj::serialize(bj::value(id))));
  };
  constexpr std::string_view kDeliverablePath = "/nuvra-link/v1/companion/deliverable";

  const fs::path report = data_dir() / "report.MD";
  testing::write_file(report, "# Weekly\nAll green.");
  const fs::path chart = data_dir() / "chart.png";
  testing::write_file(chart, std::string("\x89PNG\r\n\x1a\n", 8));
  auto create = [&](std::string title, bj::object extra) {
    bj::object input{{"kind", "report"}, {"title", std::move(title)}};
    for (auto& [k, v] : extra) input[k] = v;
    return std::string(ok("opc_create_deliverable", {{"input", input}}).at("id").as_string());
  };
  const std::string weekly = create("Weekly report", {{"summary", "Status of the week"},
                                                      {"sourcePath", report.string()},
                                                      {"roleTitle", "Analyst"}});
  const std::string figures = create("Figures", {{"sourcePath", chart.string()}});
  const std::string waiting = create("Contract", {{"status", "pending_approval"}});
  const std::string task(
      ok("inbox_create_task", {{"input", {{"body", "Draft the plan\nwith the numbers"}}}})
          .at("id")
          .as_string());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "state" / "app.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(
                  db,
                  fmt::format("UPDATE inbox_tasks SET status = 'in_progress' WHERE id = '{}'", task)
                      .c_str(),
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  HttpAnswer summary = send("/nuvra-link/v1/companion/summary", "companion.summary",
                            bj::object{{"ignored", 1}}, "{}");
  ASSERT_EQ(summary.status, 200) << bj::serialize(summary.body);
  const bj::object& view = summary.body.as_object();
  std::vector<std::string> keys;
  for (const auto& member : view) keys.push_back(std::string(member.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "deliverableCount", "deliverables", "desktopClock", "desktopId",
                      "desktopName", "pendingApprovalCount", "pendingApprovals", "personalAgent",
                      "running", "runningCount", "scheduledActiveCount", "scheduledDueCount",
                      "scheduledFailedCount", "scheduledTaskCount", "scheduledTasks"}));
  EXPECT_EQ(view.at("desktopId"), desktop.c_str());
  EXPECT_EQ(view.at("deliverableCount"), 3);
  ASSERT_EQ(view.at("deliverables").as_array().size(), 3u);
  bool listed = false;
  for (const auto& d : view.at("deliverables").as_array()) {
    if (d.at("id") != weekly.c_str()) continue;
    listed = true;
    EXPECT_EQ(bj::serialize(d), fmt::format(R"({{"id":"{}","kind":"report","subtitle":"Status of )"
                                            R"(the week","title":"Weekly report"}})",
                                            weekly));
  }
  EXPECT_TRUE(listed);
  // The task in progress is the work board's one running card.
  EXPECT_EQ(bj::serialize(view.at("running")),
            fmt::format(R"([{{"id":"inbox:{}","status":"running","subtitle":"Draft the plan\n)"
                        R"(with the numbers","title":"Draft the plan"}}])",
                        task));
  EXPECT_EQ(view.at("runningCount"), 1);
  EXPECT_EQ(view.at("pendingApprovals"), bj::array());
  EXPECT_EQ(view.at("scheduledTasks"), bj::array());
  EXPECT_EQ(view.at("scheduledTaskCount"), 0);
  EXPECT_EQ(view.at("personalAgent"), bj::parse(R"({"status":"notConfigured"})"));
  EXPECT_TRUE(view.at("desktopClock").as_string().ends_with("+00:00"));

  HttpAnswer shown = deliverable(kDeliverablePath, weekly);
  ASSERT_EQ(shown.status, 200) << bj::serialize(shown.body);
  EXPECT_EQ(bj::serialize(shown.body),
            fmt::format(R"({{"id":"{}","kind":"report","preview":{{"content":"# Weekly\nAll )"
                        R"(green.","kind":"text"}},"roleTitle":"Analyst","sourceRefs":[],)"
                        R"("status":"active","summary":"Status of the week","title":"Weekly )"
                        R"(report","updatedAt":{}}})",
                        weekly, bj::serialize(shown.body.at("updatedAt"))));
  HttpAnswer image = deliverable(kDeliverablePath, figures);
  EXPECT_EQ(image.body.at("preview"),
            bj::parse(R"({"kind":"image","content":"data:image/png;base64,iVBORw0KGgo="})"));
  EXPECT_EQ(image.body.at("summary"), nullptr);
  EXPECT_EQ(image.body.at("roleTitle"), nullptr);

  struct Refusal {
    std::string path;
    std::string id;
    int http;
    const char* body;
  };
  const Refusal refusals[] = {
      {std::string(kDeliverablePath), waiting, 404, R"({"status":"notFound"})"},
      {std::string(kDeliverablePath), "deliverable-unknown", 404, R"({"status":"notFound"})"},
      {std::string(kDeliverablePath), std::string(201, 'd'), 400,
       R"({"status":"invalidReference"})"},
      // The deliverable payload under another route's intent.
      {"/nuvra-link/v1/companion/summary", weekly, 400,
       R"({"reason":"Mobile session intent mismatch.","status":"invalidIntent"})"},
  };
  for (const Refusal& r : refusals) {
    HttpAnswer answer = deliverable(r.path, r.id);
    EXPECT_EQ(answer.status, r.http) << r.id;
    EXPECT_EQ(bj::serialize(answer.body), r.body) << r.id;
  }

  HttpAnswer brief = send("/nuvra-link/v1/companion/brief", "companion.brief",
                          bj::object{{"artifactId", "brief-1"}}, R"({"artifactId":"brief-1"})");
  EXPECT_EQ(brief.status, 404);
  EXPECT_EQ(bj::serialize(brief.body), R"({"status":"notFound"})");
  // A brief request without its artifact id does not read as its payload.
  HttpAnswer unreadable =
      send("/nuvra-link/v1/companion/brief", "companion.brief", bj::object{}, "{}");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body.at("status"), "invalidPayload");
  bj::value devices = ok("nuvra_link_list_mobile_devices", bj::object{});
  EXPECT_TRUE(devices.as_array()[0].at("lastSeenAtMillis").is_number());

  // An intent to the local personal assistant creates it; the summary then shows it ready.
  HttpAnswer routed = send("/nuvra-link/v1/chat/intents", "chat.submit_intent",
                           bj::object{{"text", "hello"}, {"assistant", {{"roleId", nullptr}}}},
                           R"({"threadId":null,"text":"hello","attachments":[],"clientContext":)"
                           R"(null,"requestedExecution":null,"runtimeAdapter":null,"assistant":)"
                           R"({"roleId":null}})");
  ASSERT_EQ(routed.status, 200) << bj::serialize(routed.body);
  HttpAnswer again =
      send("/nuvra-link/v1/companion/summary", "companion.summary", bj::object{}, "{}");
  ASSERT_EQ(again.status, 200) << bj::serialize(again.body);
  const bj::value& agent = again.body.at("personalAgent");
  EXPECT_EQ(agent.at("status"), "ready") << bj::serialize(agent);
  EXPECT_EQ(agent.at("sessionId"), routed.body.at("threadId"));
  EXPECT_EQ(agent.at("latestBrief"), nullptr);
  EXPECT_TRUE(agent.at("asOf").is_string());
}

// The claim's batch size, and a waiting run whose user message does not carry its intent id is
// never claimed.
TEST_F(NuvraLinkChannelTest, ClaimTakesBatchesOfAtMostEightOldestFirst) {
  start_desktop();
  FakePhone phone("phone-1");
  const std::string desktop = pair(phone);
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(send_intent(phone, desktop, fmt::format("batch-{:02}", i), "hello").status, 200);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "state" / "app.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE chat_messages SET source_message_id = 'elsewhere' WHERE "
                           "source_message_id = 'batch-05'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto claim = [&](bj::object args) {
    std::vector<std::string> ids;
    const bj::value claimed = ok("nuvra_link_claim_mobile_chat_intents", args);
    for (const auto& intent : claimed.as_array()) {
      ids.emplace_back(intent.at("intentId").as_string());
    }
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(claim({{"limit", 0}}), (Ids{"batch-00"}));
  EXPECT_EQ(claim({{"limit", 20}}), (Ids{"batch-01", "batch-02", "batch-03", "batch-04", "batch-06",
                                         "batch-07", "batch-08", "batch-09"}));
  EXPECT_EQ(claim({{"limit", 20}}), (Ids{"batch-10"}));
  EXPECT_EQ(claim(bj::object{}), Ids{});
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chat_runs WHERE state = 'queued' AND "
                       "json_extract(transport_meta_json, '$.nuvra.mobileIntentId') = 'batch-05'"),
            1);
}

// A saved port that another program holds: the listener takes a free one and saves that.
TEST_F(NuvraLinkChannelTest, HeldSavedPortIsReplacedByAFreeOne) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int taken = ntohs(address.sin_port);
  const fs::path saved = data_dir() / "state" / "nuvra-link" / "listener.json";
  testing::write_file(saved, fmt::format(R"({{"port":{}}})", taken));
  start_desktop();
  start_pairing();
  EXPECT_NE(port_, taken);
  EXPECT_EQ(testing::read_file(saved), fmt::format(R"({{"port":{}}})", port_));
  ::close(held);
}

}  // namespace
}  // namespace nuvra
