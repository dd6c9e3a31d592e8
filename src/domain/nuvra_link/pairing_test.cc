// The pairing window: ticket, fingerprint and QR code, the request and completion routes
// with their refusals, and the desktop's decisions.
#include "domain/nuvra_link/pairing.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/fake_phone.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {
namespace {

using testing::FakePhone;

// Runs the pairing routes and the desktop's decisions against real state and checks what a phone
// is told. Each fixture test begins with an open window whose ticket is also kept as JSON in
// ticket_; FakePhone builds its bodies from that ticket, and request() and complete() hand them to
// the routes as text. Order matters: a request puts an entry in state_, the desktop decides on it,
// and a completion then reads that decision. An approved completion writes the phone to the device
// registry and closes the window. The tests without the fixture check ticket, fingerprint and QR
// code alone.
class PairingTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up has to run first, since env_ and data_dir() come from it. The data folder is
  // set before any test touches the device registry.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_DATA_DIR", data_dir().string());
    open_window();
  }

  // Zero stands for the normal window, now plus 300,000 ms; another value is taken as an absolute
  // time in epoch milliseconds.
  void open_window(std::uint64_t expires_at = 0) {
    PairingInvite s;
    s.desktop_id = "desktop_abc";
    s.desktop_name = "Office";
    s.lan_url = "http://192.168.1.7:4000";
    s.public_key = new_pairing_public_key().value();
    s.nonce = new_pairing_nonce();
    // Computed from the id, key and nonce, so those three fields must be filled in before this
    // line.
    s.fingerprint = pairing_fingerprint(s.desktop_id, s.public_key, s.nonce);
    s.expires_at_millis = expires_at != 0 ? expires_at : now_epoch_millis() + kPairingWindowMillis;
    s.expires_at = millis_to_rfc3339(s.expires_at_millis);
    // The ticket is built from the same session that goes into the state, so the phone's echoed
    // nonce, key and fingerprint match what the routes compare with.
    ticket_ = to_json_value(pairing_ticket_from_session(s)).as_object();
    auto locked = state_.lock().value();
    locked->pairing_invite = s;
    locked->pending_pairing_requests.clear();
  }
  // Moves only the numeric expiry to 1 ms after the epoch. The invite stays in place, which makes
  // an expired window differ from a closed one, where pairing_invite is empty. The invite must be
  // set when this is called.
  void expire_window() { state_.lock().value()->pairing_invite->expires_at_millis = 1; }

  MobileLinkResponse request(const boost::json::object& body) {
    return accept_pairing_request(state_, boost::json::serialize(body));
  }
  MobileLinkResponse complete(const boost::json::object& body) {
    return complete_pairing(state_, boost::json::serialize(body));
  }

  NuvraLinkState state_;
  boost::json::object ticket_;
  FakePhone phone_{"phone-1"};
};

TEST(PairingTicketForm, FingerprintAndCompactTicket) {
  // The grouping is part of the value: 14 characters in blocks of four, with two left in the last
  // block.
  EXPECT_EQ(pairing_fingerprint("desktop_abc", "PUBKEY", "nonce_1"), "qgbE XSrQ TEiw CA");
  PairingInvite s;
  s.desktop_id = "d";
  s.desktop_name = "n";
  s.lan_url = "http://1.2.3.4:5";
  s.public_key = "k";
  s.nonce = "nonce_1";
  s.fingerprint = "f";
  s.expires_at = "2026-01-01T00:00:00+00:00";
  s.expires_at_millis = 9;
  // Comparing raw text pins the key order and the explicit null for an unset relayUrl. Only the
  // text expiry appears; the 9 in expires_at_millis does not.
  EXPECT_EQ(
      to_json_text(pairing_ticket_from_session(s)),
      R"({"version":1,"desktopId":"d","desktopName":"n","lanUrl":"http://1.2.3.4:5","relayUrl":null,"publicKey":"k","nonce":"nonce_1","fingerprint":"f","expiresAt":"2026-01-01T00:00:00+00:00"})");
  auto key = new_pairing_public_key();
  ASSERT_TRUE(key);
  // 32 key bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(key->size(), 43u);
  EXPECT_NE(*key, *new_pairing_public_key());
  EXPECT_TRUE(new_pairing_nonce().starts_with("nonce_"));
  // Six characters of prefix, then 32 of random text.
  EXPECT_EQ(new_pairing_nonce().size(), 6u + 32u);
}

TEST(PairingQrCode, DrawnAtLevelMWithQuietZone) {
  // With 8 units a module, the quiet zone of 4 modules ends at 4 * 8 = 32, where the first dark
  // module is expected below.
  auto svg = render_pairing_qr("hello");
  ASSERT_TRUE(svg);
  // "hello" fits version 1 (21 modules) at level M: (21 + 8) * 8 units.
  EXPECT_NE(svg->find("width=\"232\" height=\"232\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#111111\""), std::string::npos);
  // The finder pattern's corner module sits just inside the quiet zone.
  EXPECT_NE(svg->find("M32 32h8v8h-8z"), std::string::npos);
  // A version 2 symbol at level M holds 26 bytes, version 1 only 14.
  auto larger = render_pairing_qr(std::string(20, 'x'));
  // 20 bytes exceed version 1's 14, so the symbol has 25 modules: (25 + 8) * 8 = 264.
  EXPECT_NE(larger->find("width=\"264\""), std::string::npos);
  // Even the largest QR symbol, version 40, holds only 2,331 bytes at level M, so 4,000 must come
  // back as an error.
  auto too_long = render_pairing_qr(std::string(4000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().text().starts_with("Failed to generate Nuvra Link QR code: "));
}

TEST_F(PairingTest, ApprovedPhoneCompletesAndIsRegistered) {
  auto asked = request(phone_.pairing_request(ticket_, "req-1"));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(
      json::write(asked.body),
      R"({"desktopId":"desktop_abc","reason":null,"requestId":"req-1","status":"pendingDesktopConfirmation"})");
  // Completing before the desktop has decided is no failure: the answer is "pending" and the
  // request survives, so the same completion can be sent again after the approval.
  auto early = complete(phone_.pairing_completion(ticket_, "req-1"));
  EXPECT_EQ(early.body.at("status"), "pending");
  EXPECT_EQ(early.body.at("reason"), "Confirm this phone on the desktop.");
  // The padded id still finds "req-1", so spaces around an id do not matter to the decision.
  ASSERT_TRUE(approve_pairing_request(state_, " req-1 "));
  auto done = complete(phone_.pairing_completion(ticket_, "req-1"));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body.at("status"), "approved");
  EXPECT_EQ(done.body.at("desktopRegistryId"), "phone-1");
  EXPECT_TRUE(done.body.at("pairedAtMillis").is_number());
  EXPECT_TRUE(done.body.at("desktopClock").as_string().ends_with("+00:00"));
  auto devices = load_mobile_device_registry();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].mobile_signing_public_key, phone_.signing_key());
  // The registry record holds a plain string and the ticket a JSON value, hence the wrapping
  // before the comparison.
  EXPECT_EQ(boost::json::value((*devices)[0].fingerprint), ticket_.at("fingerprint"));
  // Success uses up both the invite and the request. The repeated completion below therefore has
  // no invite to take desktopId and nonce from and gets null for both, while requestId is echoed
  // from its own body.
  EXPECT_FALSE(state_.lock().value()->pairing_invite);
  EXPECT_TRUE(list_pending_pairing_requests(state_)->empty());
  auto twice = complete(phone_.pairing_completion(ticket_, "req-1"));
  EXPECT_EQ(
      json::write(twice.body),
      R"({"desktopId":null,"nonce":null,"reason":"The desktop pairing window is not open.","requestId":"req-1","status":"expired"})");
}

TEST_F(PairingTest, DeniedRepeatedAndUnknownRequests) {
  ASSERT_TRUE(request(phone_.pairing_request(ticket_, "req-1")).status == 200);
  EXPECT_EQ(deny_pairing_request(state_, "req-1")->status, "denied");
  // A denied completion is answered with a reason and registers nothing, but the request stays in
  // the state, so the approval below still finds it.
  auto denied = complete(phone_.pairing_completion(ticket_, "req-1"));
  EXPECT_EQ(denied.body.at("reason"), "The desktop did not approve this pairing.");
  EXPECT_TRUE(load_mobile_device_registry()->empty());
  ASSERT_TRUE(approve_pairing_request(state_, "req-1"));
  // Asking again resets the decision.
  ASSERT_EQ(request(phone_.pairing_request(ticket_, "req-1")).status, 200);
  // The approval given just before is gone, because the repeated request put the entry back to
  // undecided.
  EXPECT_EQ(complete(phone_.pairing_completion(ticket_, "req-1")).body.at("status"), "pending");
  // While the window is open, an id never asked for gets its own reason, distinct from waiting and
  // from denial.
  auto unknown = complete(phone_.pairing_completion(ticket_, "req-9"));
  EXPECT_EQ(unknown.body.at("reason"), "The desktop has not received this confirmation yet.");
  // A blank id is reported as missing rather than as not found.
  EXPECT_EQ(approve_pairing_request(state_, "  ").error().text(), "Missing pairing request.");
  EXPECT_EQ(deny_pairing_request(state_, "nope").error().text(),
            "This phone pairing request was not found.");
}

TEST_F(PairingTest, RequestRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> change;
    std::uint16_t http;
    const char* status;
  };
  // Each case spoils one valid body. Dropping a required key gives "invalidJson" although the text
  // is still well-formed JSON.
  const Case cases[] = {
      {"protocol and ticket wrong",
       [](auto& b) {
         // Protocol and nonce are both wrong here; the "invalidProtocol" answer shows that the
         // protocol is checked before the ticket.
         b["protocol"] = "nuvra-link.v2";
         b["nonce"] = "x";
       },
       400, "invalidProtocol"},
      {"nonce", [](auto& b) { b["nonce"] = "x"; }, 400, "mismatchedTicket"},
      {"fingerprint", [](auto& b) { b["fingerprint"] = "x"; }, 400, "mismatchedTicket"},
      {"blank label", [](auto& b) { b["mobileLabel"] = " "; }, 400, "invalidRequest"},
      {"blank id", [](auto& b) { b["requestId"] = ""; }, 400, "invalidRequest"},
      {"missing key", [](auto& b) { b.erase("requestedAtMillis"); }, 400, "invalidJson"},
  };
  for (const Case& c : cases) {
    // A fresh body for each case keeps one case's change from leaking into the next.
    auto body = phone_.pairing_request(ticket_, "req-1");
    c.change(body);
    auto answer = request(body);
    EXPECT_EQ(answer.status, c.http) << c.name;
    EXPECT_EQ(answer.body.at("status"), c.status) << c.name;
  }
  // A refused request must leave no entry for the desktop to decide on.
  EXPECT_TRUE(list_pending_pairing_requests(state_)->empty());
}

TEST_F(PairingTest, CompletionRefusalsInOrder) {
  ASSERT_EQ(request(phone_.pairing_request(ticket_, "req-1")).status, 200);
  // Approved up front, so that a refusal below comes from the checks on the completion body and
  // not from a pending decision.
  ASSERT_TRUE(approve_pairing_request(state_, "req-1"));
  const std::string key = phone_.public_key();
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> change;
    const char* status;
  };
  // The device key must be unpadded base64url, so one added "=" is refused, and 31 and 33 bytes
  // lie on either side of the 32 that pass.
  const Case cases[] = {
      {"protocol", [](auto& b) { b["protocol"] = "x"; }, "invalidProtocol"},
      {"desktop key", [](auto& b) { b["desktopPublicKey"] = "x"; }, "mismatchedTicket"},
      {"padded key", [&](auto& b) { b["mobilePublicKey"] = key + "="; }, "invalidMobileKey"},
      {"31 bytes",
       [](auto& b) { b["mobilePublicKey"] = base64url_encode_unpadded(std::string(31, 'a')); },
       "invalidMobileKey"},
      {"33 bytes",
       [](auto& b) { b["mobilePublicKey"] = base64url_encode_unpadded(std::string(33, 'a')); },
       "invalidMobileKey"},
      {"signing key", [](auto& b) { b["mobileSigningPublicKey"] = "AA"; },
       "invalidMobileSigningKey"},
      {"blank device", [](auto& b) { b["mobileDeviceId"] = "  "; }, "invalidMobileDevice"},
      // The signing key is checked first, then the device id, then the device key.
      {"signing key before the rest",
       [](auto& b) {
         // All three fields are bad at once, so the status names whichever check runs first.
         b["mobileSigningPublicKey"] = "AA";
         b["mobileDeviceId"] = " ";
         b["mobilePublicKey"] = "x";
       },
       "invalidMobileSigningKey"},
      {"device id before the device key",
       [](auto& b) {
         b["mobileDeviceId"] = " ";
         b["mobilePublicKey"] = "x";
       },
       "invalidMobileDevice"},
  };
  for (const Case& c : cases) {
    auto body = phone_.pairing_completion(ticket_, "req-1");
    c.change(body);
    auto answer = complete(body);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body.at("status"), c.status) << c.name;
  }
  // None of the refusals registered a phone or used up the approval: the same request completes
  // below.
  EXPECT_TRUE(load_mobile_device_registry()->empty());
  // Spaces around the key pass the check; the record keeps the key as sent.
  auto body = phone_.pairing_completion(ticket_, "req-1");
  body["mobilePublicKey"] = " " + key + " ";
  // The signing key may be left out, though a malformed one is refused above; the record then
  // holds no value for it.
  body.erase("mobileSigningPublicKey");
  EXPECT_EQ(complete(body).body.at("status"), "approved");
  auto devices = load_mobile_device_registry();
  EXPECT_EQ((*devices)[0].mobile_public_key, " " + key + " ");
  EXPECT_FALSE((*devices)[0].mobile_signing_public_key);
}

TEST_F(PairingTest, ExpiredWindow) {
  ASSERT_EQ(request(phone_.pairing_request(ticket_, "req-1")).status, 200);
  ASSERT_TRUE(approve_pairing_request(state_, "req-1"));
  expire_window();
  // A new request is refused once the time has passed, yet the answer still names the desktop
  // because the invite is there to read it from.
  auto late = request(phone_.pairing_request(ticket_, "req-2"));
  EXPECT_EQ(
      json::write(late.body),
      R"({"desktopId":"desktop_abc","reason":"This pairing invite has expired.","requestId":null,"status":"expired"})");
  auto unknown = complete(phone_.pairing_completion(ticket_, "req-2"));
  EXPECT_EQ(unknown.body.at("reason"), "This pairing invite has expired.");
  // The nonce comes from the expired invite; with a closed window this field is null.
  EXPECT_EQ(unknown.body.at("nonce"), ticket_.at("nonce"));
  // Asked before the expiry: still completes after it.
  EXPECT_EQ(complete(phone_.pairing_completion(ticket_, "req-1")).body.at("status"), "approved");
  // With no invite at all, the refusal to a request shrinks to reason and status, without
  // desktopId or requestId.
  state_.lock().value()->pairing_invite.reset();
  EXPECT_EQ(json::write(request(phone_.pairing_request(ticket_, "req-3")).body),
            R"({"reason":"The desktop pairing window is not open.","status":"expired"})");
}

TEST_F(PairingTest, SecondApprovedCompletionFindsTheWindowClosed) {
  FakePhone other("phone-2");
  ASSERT_EQ(request(phone_.pairing_request(ticket_, "req-1")).status, 200);
  ASSERT_EQ(request(other.pairing_request(ticket_, "req-2")).status, 200);
  ASSERT_TRUE(approve_pairing_request(state_, "req-1"));
  ASSERT_TRUE(approve_pairing_request(state_, "req-2"));
  // The first completion closes the window for everybody, so the second phone is told "expired"
  // although the desktop approved it.
  EXPECT_EQ(complete(phone_.pairing_completion(ticket_, "req-1")).body.at("status"), "approved");
  EXPECT_EQ(complete(other.pairing_completion(ticket_, "req-2")).body.at("status"), "expired");
  // Only the completed request was removed. The list also returns decided entries, so the second
  // one is still there as "approved".
  auto left = list_pending_pairing_requests(state_);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].status, "approved");
  // The first 14 characters run up to the opening quote of the value and prove that requestId is
  // the first key.
  EXPECT_EQ(to_json_text((*left)[0]).substr(0, 14), R"({"requestId":")");
}

TEST_F(PairingTest, ConcurrentCompletionsUnderTwoStatesBothRegister) {
  // Two desktops' states sharing one data folder (two processes): the file lock keeps both.
  NuvraLinkState second;
  {
    // Both locks are held only inside this block, so they are released before the routes below
    // need the states.
    auto mine = state_.lock().value();
    auto theirs = second.lock().value();
    // Sharing the invite makes ticket_ valid for both states. Each has its own copy, so a
    // completion in one does not close the other's window.
    theirs->pairing_invite = mine->pairing_invite;
  }
  FakePhone other("phone-2");
  ASSERT_EQ(request(phone_.pairing_request(ticket_, "req-1")).status, 200);
  ASSERT_EQ(accept_pairing_request(second,
                                   boost::json::serialize(other.pairing_request(ticket_, "req-2")))
                .status,
            200);
  ASSERT_TRUE(approve_pairing_request(state_, "req-1"));
  ASSERT_TRUE(approve_pairing_request(second, "req-2"));
  // The two completions lock different states, so neither state's lock keeps them apart when they
  // write the shared registry. Their answers are dropped; the registry is checked after both
  // threads have ended.
  std::thread a([&] { complete(phone_.pairing_completion(ticket_, "req-1")); });
  std::thread b([&] {
    complete_pairing(second, boost::json::serialize(other.pairing_completion(ticket_, "req-2")));
  });
  a.join();
  b.join();
  // If both read the registry before either wrote it back, the later write would drop the other
  // phone and leave 1.
  EXPECT_EQ(load_mobile_device_registry()->size(), 2u);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
