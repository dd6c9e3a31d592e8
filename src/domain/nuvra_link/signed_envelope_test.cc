// The signed request check against a scripted phone: every refusal in its order, the replay
// cache under concurrency, and the canonical payload the signature covers.
#include "domain/nuvra_link/signed_envelope.h"

#include <atomic>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/fake_phone.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {
namespace {

using testing::FakePhone;

// Sends envelopes made by scripted phones through the whole request check and compares the
// answers. The fixture gives each test its own data directory and desktop identity, and pair()
// registers a phone there before it can be accepted. A typical request runs from parts() through
// the phone's signing and text() into refused(), which reports acceptance as status 0. Requests
// within a test share one link state and so one replay cache, which means each accepted request
// needs a fresh id or nonce. The tests without the fixture exercise the cache, the message text,
// key decoding and canonical payloads directly.
class SignedEnvelopeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Set before the identity is first loaded, so that desktop_id_ belongs to this test's
    // directory.
    env_.set("NUVRA_DATA_DIR", data_dir().string());
    desktop_id_ = load_or_create_desktop_identity()->desktop_id;
  }

  // With no signing_key the phone's own key is registered, with an empty one the record has no
  // key, and other text is stored as given, even when it is no valid key.
  void pair(const FakePhone& phone, std::optional<std::string> signing_key = {}) {
    PairingCompletionPayload p;
    p.mobile_device_id = phone.device_id();
    p.mobile_label = "Phone";
    p.mobile_public_key = phone.public_key();
    p.mobile_signing_public_key = signing_key ? signing_key : phone.signing_key();
    if (signing_key && signing_key->empty()) p.mobile_signing_public_key.reset();
    p.request_id = "pair-" + phone.device_id();
    p.nonce = "nonce_x";
    // A failed ASSERT returns from pair() alone; the calling test goes on.
    ASSERT_TRUE(register_mobile_device(p, PairingInvite{}));
  }

  // A valid request whose parts a test may alter before signing. The nonce is derived from the id,
  // so "one" gives "nonce-one", and a later change of request_id leaves the nonce as it was.
  FakePhone::EnvelopeParts parts(std::string request_id = "req-1") const {
    FakePhone::EnvelopeParts e;
    e.intent = "chat.thread_list";
    e.desktop_id = desktop_id_;
    e.request_id = std::move(request_id);
    e.nonce = "nonce-" + e.request_id;
    e.issued_at = now_epoch_millis();
    e.expires_at = now_epoch_millis() + 60'000;
    e.payload = boost::json::object{{"limit", 5}};
    // The phone signs this text, while the payload is what it sends. A test that changes the
    // payload must change this too if the signature is meant to hold.
    e.canonical = R"({"limit":5})";
    return e;
  }

  // The payload type is fixed to the thread list request, so other intents call the verifier
  // themselves. Status 0 marks acceptance, which no refusal uses.
  MobileLinkResponse refused(std::string_view body, std::string_view intent = "chat.thread_list") {
    auto result = verify_mobile_signed_request<MobileChatThreadListRequest>(state_, body, intent);
    auto* answer = std::get_if<MobileLinkResponse>(&result);
    if (answer == nullptr) return MobileLinkResponse{0, "accepted"};
    return *answer;
  }
  static std::string text(const boost::json::object& envelope) {
    return boost::json::serialize(envelope);
  }

  NuvraLinkState state_;
  std::string desktop_id_;
};

TEST_F(SignedEnvelopeTest, AcceptsAGoodRequestOnceAndHandsOnThePayload) {
  FakePhone phone("phone-1");
  pair(phone);
  const std::string body = text(phone.envelope(parts()));
  auto result =
      verify_mobile_signed_request<MobileChatThreadListRequest>(state_, body, "chat.thread_list");
  auto* verified = std::get_if<VerifiedMobileRequest<MobileChatThreadListRequest>>(&result);
  // The streamed text is evaluated just when the assertion fails, so std::get does not throw on
  // the accepted result.
  ASSERT_NE(verified, nullptr) << json::write(std::get<MobileLinkResponse>(result).body);
  EXPECT_EQ(verified->payload.limit, 5u);
  EXPECT_EQ(verified->device.mobile_device_id, "phone-1");
  // The same body gives the same cache key, phone-1:req-1:nonce-req-1, and its signature is still
  // valid, so the replay test is what refuses it.
  auto again = refused(body);
  EXPECT_EQ(again.status, 401);
  // The writer puts reason before status although the answer is built the other way round, so the
  // comparison depends on the writer's key order.
  EXPECT_EQ(
      json::write(again.body),
      R"({"reason":"Mobile session request was already processed.","status":"replayedRequest"})");
}

// The table follows the order of the checks. Where a case has two faults, the expected answer
// belongs to the check that must come first.
TEST_F(SignedEnvelopeTest, EveryRefusalInItsOrder) {
  FakePhone phone("phone-1");
  FakePhone stranger("stranger");
  FakePhone unkeyed("unkeyed");
  FakePhone bad_key("bad-key");
  pair(phone);
  pair(unkeyed, "");
  // 33 bytes: a key of the wrong length stored for the phone.
  pair(bad_key, base64url_encode_unpadded(std::string(33, 'k')));
  // The edges in the table are measured from this one reading, with margins of a second or more so
  // that the running time of the test does not matter.
  const std::uint64_t now = now_epoch_millis();
  struct Case {
    const char* name;
    // A function rather than a text, so each envelope is built with fresh times when its case
    // runs.
    std::function<std::string()> body;
    std::uint16_t http;
    const char* status;
    const char* reason;
  };
  // Changes the parts before signing, so the signature covers the change and the refusal comes
  // from the check under test. `change` is copied because the returned function outlives this
  // call; the phone is held by address and must outlive the table.
  auto with = [&](const FakePhone& who, auto change) {
    return [&, change, who_ptr = &who] {
      auto p = parts();
      change(p);
      return text(who_ptr->envelope(p));
    };
  };
  // Changes the finished envelope, so its signature no longer matches if a signed field was
  // touched. It suits faults found before verification and faults in the signature text itself.
  auto edited = [&](auto change) {
    return [&, change] {
      boost::json::object e = phone.envelope(parts());
      change(e);
      return text(e);
    };
  };
  const Case cases[] = {
      {"not json", [] { return std::string("{"); }, 400, "invalidJson",
       "Mobile session request could not be read."},
      {"missing key", edited([](auto& e) { e.erase("nonce"); }), 400, "invalidJson",
       "Mobile session request could not be read."},
      {"negative time", edited([](auto& e) { e["issuedAtMillis"] = -1; }), 400, "invalidJson",
       "Mobile session request could not be read."},
      {"trailing text", [&] { return text(phone.envelope(parts())) + " x"; }, 400, "invalidJson",
       "Mobile session request could not be read."},
      {"protocol with a space", edited([](auto& e) { e["protocol"] = "nuvra-mobile-chat.v1 "; }),
       400, "invalidProtocol", "Mobile session protocol mismatch."},
      // Only the dotted form is the protocol; a hyphen in its place is another protocol.
      {"hyphenated protocol", edited([](auto& e) { e["protocol"] = "nuvra-mobile-chat-v1"; }), 400,
       "invalidProtocol", "Mobile session protocol mismatch."},
      {"intent case", with(phone, [](auto& p) { p.intent = "chat.Thread_list"; }), 400,
       "invalidIntent", "Mobile session intent mismatch."},
      {"blank nonce", with(phone, [](auto& p) { p.nonce = "   "; }), 400, "invalidRequest",
       "Mobile session request is incomplete."},
      {"expired with a bad signature", edited([&](auto& e) {
         // Both the expiry and the signature are wrong, and the expiry must win because it is
         // tested first.
         e["expiresAtMillis"] = now - 1000;
         e["signature"] = "x";
       }),
       401, "expired", "Mobile session request expired."},
      {"issued too far ahead", with(phone, [&](auto& p) { p.issued_at = now + 120'000; }), 401,
       "invalidClock", "Mobile session request time is not trusted."},
      {"other desktop from an unpaired phone",
       with(stranger, [](auto& p) { p.desktop_id = "desktop_other"; }), 401, "wrongDesktop",
       "This phone is connected to a different desktop."},
      {"empty desktop id", with(phone, [](auto& p) { p.desktop_id = ""; }), 401, "wrongDesktop",
       "This phone is connected to a different desktop."},
      {"unpaired phone", with(stranger, [](auto&) {}), 401, "untrustedDevice",
       "This phone has not completed desktop trust."},
      {"no signing key", with(unkeyed, [](auto&) {}), 200, "needsRePairing",
       "This phone must be paired again before using mobile sessions."},
      {"stored key of 33 bytes", with(bad_key, [](auto&) {}), 400, "invalidMobileSigningKey",
       "Device signing key length is invalid."},
      {"payload of another type", with(phone, [](auto& p) { p.payload = "x"; }), 400,
       "invalidPayload", "Mobile session payload could not be read."},
      {"limit out of range",
       with(phone,
            [](auto& p) {
              // This is 2^32, one more than a 32-bit unsigned limit can hold. The canonical text
              // stays out of step, which does no harm since the payload is read before the
              // signature is checked.
              p.payload = {{"limit", 4294967296LL}};
            }),
       400, "invalidPayload", "Mobile session payload could not be read."},
      {"padded signature",
       edited([](auto& e) { e["signature"] = std::string(e["signature"].as_string()) + "=="; }),
       400, "invalidSignature", "Mobile session signature could not be read."},
      {"standard alphabet signature",
       edited([](auto& e) { e["signature"] = std::string(86, '+'); }), 400, "invalidSignature",
       "Mobile session signature could not be read."},
      {"63-byte signature",
       edited([](auto& e) { e["signature"] = base64url_encode_unpadded(std::string(63, 's')); }),
       400, "invalidSignature", "Mobile session signature length is invalid."},
      {"extra key signed as sent",
       with(phone,
            [](auto& p) {
              // The record has no `extra` member, so the desktop hashes {"limit":5} while the
              // phone signed both members. The digests differ and the request fails at the
              // signature, not at the payload.
              p.payload = {{"limit", 5}, {"extra", 1}};
              p.canonical = R"({"limit":5,"extra":1})";
            }),
       401, "invalidSignature", "Mobile session signature is invalid."},
      {"signed by another key",
       edited([&](auto& e) { e["signature"] = stranger.sign("anything"); }), 401,
       "invalidSignature", "Mobile session signature is invalid."},
  };
  // The cases share the id req-1 where they use the default parts, so a refusal that left an entry
  // behind would show up in the last request.
  for (const Case& c : cases) {
    auto answer = refused(c.body());
    EXPECT_EQ(answer.status, c.http) << c.name;
    // The doubled braces are fmt's escape for the literal braces of the JSON text.
    EXPECT_EQ(json::write(answer.body),
              fmt::format(R"({{"reason":"{}","status":"{}"}})", c.reason, c.status))
        << c.name;
  }
  // Nothing was recorded: the first request sent now is accepted.
  EXPECT_EQ(refused(text(phone.envelope(parts()))).status, 0);
}

TEST_F(SignedEnvelopeTest, TimeWindowEdges) {
  FakePhone phone("phone-1");
  pair(phone);
  // One second inside the 60-second allowance. The clock moves on before the check, which shrinks
  // the lead further.
  const std::uint64_t ahead = now_epoch_millis() + 59'000;
  auto p = parts("early");
  p.issued_at = ahead;
  EXPECT_EQ(refused(text(phone.envelope(p))).status, 0);
  p = parts("zero");
  // The age of a request has no limit of its own; the expiry alone decides how long it stays
  // valid.
  p.issued_at = 0;
  EXPECT_EQ(refused(text(phone.envelope(p))).status, 0);
}

TEST_F(SignedEnvelopeTest, TimesAreComparedOnTheirFullWidth) {
  FakePhone phone("phone-1");
  pair(phone);
  // The low 64 bits of this value are all zero, so a comparison on a narrowed time would take it
  // for 0 and accept it.
  constexpr Uint128 kTwoTo64 = Uint128{1} << 64;
  auto issued = parts("issued-2^64");
  issued.issued_at = kTwoTo64;
  // Uses envelope_text() because Boost.JSON integers hold 64 bits, too few for these times.
  auto clock = refused(phone.envelope_text(issued));
  EXPECT_EQ(clock.status, 401);
  EXPECT_EQ(clock.body.at("status"), "invalidClock");

  // Far-off expiry: remembered as given, so the copy is a replay and not a fresh request.
  auto lasting = parts("lasting");
  // Narrowed to 64 bits, 2^100 becomes 0: the request would be expired on arrival, or its cache
  // entry pruned before the copy comes.
  lasting.expires_at = Uint128{1} << 100;
  const std::string body = phone.envelope_text(lasting);
  // Guards the helper itself: the digits must reach the body in full for the two requests below to
  // prove anything.
  EXPECT_NE(body.find("\"expiresAtMillis\":1267650600228229401496703205376,"), std::string::npos)
      << body;
  EXPECT_EQ(refused(body).status, 0);
  auto replay = refused(body);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body.at("status"), "replayedRequest");

  // Past the width the body does not read at all.
  std::string beyond = phone.envelope_text(parts("beyond"));
  // The quoted name with its colon is 18 characters long, so `at` is the first digit of the
  // number, and the replacement runs up to the next comma.
  const std::size_t at = beyond.find("\"expiresAtMillis\":") + 18;
  // This is 2^128, one above the largest value of the type.
  beyond.replace(at, beyond.find(',', at) - at, "340282366920938463463374607431768211456");
  EXPECT_EQ(refused(beyond).body.at("status"), "invalidJson");
}

TEST_F(SignedEnvelopeTest, ArrayFormAndKeylessPayloads) {
  FakePhone phone("phone-1");
  pair(phone);
  auto p = parts("inbox");
  p.intent = "chat.approval_list";
  p.payload = boost::json::object{{"anything", 1}};
  // The request record has no members, so its canonical form is {} whatever the payload holds, and
  // the unknown member sent above is ignored.
  p.canonical = "{}";
  boost::json::object e = phone.envelope(p);
  // Positions stand in for names here, so the order must be that of the fields declared for
  // MobileSignedEnvelope.
  boost::json::array positional{e["protocol"],       e["requestId"],      e["desktopId"],
                                e["mobileDeviceId"], e["issuedAtMillis"], e["expiresAtMillis"],
                                e["nonce"],          e["intent"],         e["payload"],
                                e["signature"]};
  auto result = verify_mobile_signed_request<MobileApprovalInboxRequest>(
      state_, boost::json::serialize(positional), "chat.approval_list");
  EXPECT_TRUE(std::holds_alternative<VerifiedMobileRequest<MobileApprovalInboxRequest>>(result));
  p = parts("inbox-null");
  p.intent = "chat.approval_list";
  // A null payload is refused even by a record with no members. The canonical text from parts() is
  // irrelevant, since reading fails before the signature.
  p.payload = nullptr;
  auto null_payload = verify_mobile_signed_request<MobileApprovalInboxRequest>(
      state_, text(phone.envelope(p)), "chat.approval_list");
  ASSERT_TRUE(std::holds_alternative<MobileLinkResponse>(null_payload));
  EXPECT_EQ(std::get<MobileLinkResponse>(null_payload).body.at("status"), "invalidPayload");
}

// The cache key joins phone, request id and nonce, so a difference in one of them makes a new
// request.
TEST_F(SignedEnvelopeTest, SameIdsFromOtherPhonesOrNewNoncesPass) {
  FakePhone a("phone-a");
  FakePhone b("phone-b");
  pair(a);
  pair(b);
  auto p = parts("shared");
  EXPECT_EQ(refused(text(a.envelope(p))).status, 0);
  EXPECT_EQ(refused(text(b.envelope(p))).status, 0);
  // Phone and request id now repeat an accepted request, and the nonce alone tells them apart.
  p.nonce = "another";
  EXPECT_EQ(refused(text(a.envelope(p))).status, 0);
}

TEST_F(SignedEnvelopeTest, TwinRequestsAtOnceAreAcceptedExactlyOnce) {
  std::vector<std::unique_ptr<FakePhone>> phones;
  // Eight phones with 50 requests each give 400 bodies. The ids r0 to r49 recur for each phone, so
  // the phone id keeps their cache keys apart.
  for (int i = 0; i < 8; ++i) {
    phones.push_back(std::make_unique<FakePhone>(fmt::format("phone-{}", i)));
    pair(*phones.back());
  }
  std::vector<std::string> bodies;
  for (auto& phone : phones) {
    for (int r = 0; r < 50; ++r)
      bodies.push_back(text(phone->envelope(parts(fmt::format("r{}", r)))));
  }
  std::atomic<int> accepted{0};
  std::atomic<int> replayed{0};
  // Hands out tickets 0 to 799, each to one worker.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&] {
      // Each body is taken by two workers at once.
      for (std::size_t i; (i = next.fetch_add(1)) < bodies.size() * 2;) {
        // Halving the ticket sends each body twice: 0 and 1 give body 0, 798 and 799 give body
        // 399. Neighbouring tickets are drawn close together, which makes the two copies likely to
        // race.
        auto answer = refused(bodies[i / 2]);
        if (answer.status == 0) {
          ++accepted;
        } else if (answer.body.at("status") == "replayedRequest") {
          ++replayed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The counts add up to the 800 requests sent, so any other answer, such as an expiry or a full
  // cache, would leave one of them short. The bodies must therefore be used within their 60
  // seconds, and the default capacity must hold 400 entries.
  EXPECT_EQ(accepted.load(), 400);
  EXPECT_EQ(replayed.load(), 400);
}

TEST_F(SignedEnvelopeTest, FullReplayCacheRefusesInsteadOfForgetting) {
  FakePhone phone("phone-1");
  pair(phone);
  // The guard is a temporary that is released at the end of the statement; one kept in a variable
  // would still hold the lock when refused() needs it.
  state_.lock().value()->replay_cache_capacity = 2;
  const std::string first = text(phone.envelope(parts("one")));
  EXPECT_EQ(refused(first).status, 0);
  EXPECT_EQ(refused(text(phone.envelope(parts("two")))).status, 0);
  // Two live entries meet the capacity of 2, so a third valid request is refused rather than
  // pushing one out.
  auto full = refused(text(phone.envelope(parts("three"))));
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body.at("status"), "failed");
  // The repeat is recognised before the capacity is looked at, so it is not answered as a full
  // cache.
  EXPECT_EQ(refused(first).body.at("status"), "replayedRequest");
  // The refused request was not recorded: once room is made it passes.
  state_.lock().value()->replay_cache_capacity = 3;
  // Same id and nonce as the refused attempt, so this would be a replay had that attempt left an
  // entry.
  EXPECT_EQ(refused(text(phone.envelope(parts("three")))).status, 0);
}

TEST(LinkReplayCache, PruneDropsOnlyExpiredEntries) {
  MobileReplayCache cache;
  // At 100 the entries of 99 go, while 100 stays, which matches the envelope check, where an
  // expiry equal to now is still valid.
  cache.insert("a", 99);
  cache.insert("b", 100);
  cache.insert("c", 101);
  // Shares its expiry with "a", so pruning must cope with several entries for one moment.
  cache.insert("d", 99);
  prune_mobile_replay_cache(cache, 100);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("d"));
  EXPECT_TRUE(cache.contains("b"));
  // The clock has passed 100 and 101, so both remaining entries go.
  prune_mobile_replay_cache(cache, 102);
  EXPECT_EQ(cache.size(), 0u);
  // An entry already past its expiry is still found, because lookup ignores the time and just
  // pruning removes entries. The key was pruned before, so this also shows it can return.
  cache.insert("b", 5);
  EXPECT_TRUE(cache.contains("b"));
}

TEST(LinkSignedMessage, NineLinesWithTheCanonicalDigest) {
  // Pins the exact bytes both sides must agree on: a changed separator, order or digest form would
  // make phones' signatures fail.
  const std::string message = mobile_signed_envelope_message("chat.thread_list", "d", "m", "r", 0,
                                                             1700000000123, "n", "{}");
  // SHA-256 of "{}" in base64url.
  EXPECT_EQ(message,
            "nuvra-mobile-chat.v1\nchat.thread_list\nd\nm\nr\n0\n1700000000123\nn\n"
            "RBNvo1WzZ4oRRq0W9-hknpT7T8If536DEMBg9hyq_4o");
}

TEST(LinkSignedMessage, BuiltOverTheCanonicalRecordWithFullWidthTimes) {
  // All 128 bits set, the largest time there is, which must be printed in full decimal digits.
  constexpr Uint128 kMax = ~Uint128{0};
  const std::string tail = "\n0\n340282366920938463463374607431768211455\nn\n";
  // Keyless payloads always hash "{}", whatever the phone sent.
  auto summary = build_mobile_signed_message("companion.summary", "d", "m", "r", 0, kMax, "n",
                                             SummaryRequest{});
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "nuvra-mobile-chat.v1\ncompanion.summary\nd\nm\nr" + tail +
                          "RBNvo1WzZ4oRRq0W9-hknpT7T8If536DEMBg9hyq_4o");
  // The three values fill sessionId, turnId and runId in declaration order, and the expected
  // message hashes them in that same order.
  auto stop = build_mobile_signed_message("chat.stop_run", "d", "m", "r", 0, kMax, "n",
                                          MobileChatStopRequest{"s", "t", "u"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, mobile_signed_envelope_message("chat.stop_run", "d", "m", "r", 0, kMax, "n",
                                                  R"({"sessionId":"s","turnId":"t","runId":"u"})"));
}

TEST(LinkSigningKey, DecodingRefusals) {
  // The padding sign is not accepted in unpadded base64url, so this fails in decoding and never
  // reaches the length test.
  EXPECT_EQ(decode_mobile_signing_key("a=").error().text(),
            "Device signing key could not be read.");
  EXPECT_EQ(
      decode_mobile_signing_key(base64url_encode_unpadded(std::string(31, 'a'))).error().text(),
      "Device signing key length is invalid.");
  // y = 2 is not the y of any curve point.
  std::string not_a_point(32, '\0');
  // Byte 0 is the lowest in the little-endian encoding, so this sets y to 2.
  not_a_point[0] = 2;
  EXPECT_EQ(decode_mobile_signing_key(base64url_encode_unpadded(not_a_point)).error().text(),
            "Device signing key is invalid.");
  // y = 1 (x = 0) is the neutral point; with the sign bit of x set it is no encoding.
  std::string neutral(32, '\0');
  // With y = 1 the numerator y^2 - 1 is 0, hence x = 0, and the result rests on the sign bit
  // alone.
  neutral[0] = 1;
  EXPECT_TRUE(decode_mobile_signing_key(base64url_encode_unpadded(neutral)));
  // Sets the sign bit of x and leaves y at 1. The cast is needed where char is signed, as 0x80 is
  // beyond its range.
  neutral[31] = static_cast<char>(0x80);
  EXPECT_FALSE(decode_mobile_signing_key(base64url_encode_unpadded(neutral)));
  FakePhone phone("p");
  // Spaces and the line break around the key are trimmed before decoding.
  EXPECT_TRUE(decode_mobile_signing_key("  " + phone.signing_key() + "\n"));
}

// The desktop hashes the record it read, not the text it received, so a phone must sign exactly
// this form.
TEST(LinkCanonicalPayload, WrittenBackInDeclaredOrder) {
  struct Case {
    const char* sent;
    const char* canonical;
  };
  // Absent members come back as null and absent attachments as an empty list. In the second case
  // threadId moves to the front, the free-form clientContext has its keys sorted, and an empty
  // runtimeAdapter gains its four null members. The third shows that control characters stay
  // escaped while the slash and non-ASCII text are written plainly.
  const Case intents[] = {
      {R"({"text":"hi"})",
       R"({"threadId":null,"text":"hi","attachments":[],"clientContext":null,"requestedExecution":null,"runtimeAdapter":null,"assistant":null})"},
      {R"({"text":"x","runtimeAdapter":{},"clientContext":{"b":1,"a":[true,null]},"threadId":"t"})",
       R"({"threadId":"t","text":"x","attachments":[],"clientContext":{"a":[true,null],"b":1},"requestedExecution":null,"runtimeAdapter":{"sourceId":null,"adapterType":null,"runtimeFamily":null,"runtimeBackend":null},"assistant":null})"},
      {"{\"text\":\"a\\nb\\tc\\u001f/\xc3\xa9\"}",
       "{\"threadId\":null,\"text\":\"a\\nb\\tc\\u001f/"
       "\xc3\xa9\",\"attachments\":[],\"clientContext\":null,\"requestedExecution\":null,"
       "\"runtimeAdapter\":null,\"assistant\":null}"},
  };
  for (const Case& c : intents) {
    auto payload = read_mobile_payload<MobileChatIntentRequest>(boost::json::parse(c.sent));
    ASSERT_TRUE(payload) << c.sent;
    EXPECT_EQ(write_canonical_payload(*payload), c.canonical);
  }
  // Unlike the members that may be left out, text is required.
  EXPECT_FALSE(read_mobile_payload<MobileChatIntentRequest>(boost::json::parse(R"({})")));
  // An attachment with just these three members is incomplete, and that fails the whole payload.
  EXPECT_FALSE(read_mobile_payload<MobileChatIntentRequest>(
      boost::json::parse(R"({"text":"x","attachments":[{"id":"a","kind":"k","title":"t"}]})")));
  // An explicit null is valid for the limit and is written back as null rather than dropped.
  auto limit =
      read_mobile_payload<MobileChatThreadListRequest>(boost::json::parse("{\"limit\":null}"));
  ASSERT_TRUE(limit);
  EXPECT_EQ(write_canonical_payload(*limit), R"({"limit":null})");
  EXPECT_FALSE(
      read_mobile_payload<MobileChatThreadListRequest>(boost::json::parse(R"({"limit":-1})")));
  // A record without members still refuses a string, yet it reads an empty array and writes it
  // back as an empty object.
  EXPECT_FALSE(read_mobile_payload<SummaryRequest>(boost::json::parse(R"("x")")));
  EXPECT_EQ(write_canonical_payload(*read_mobile_payload<SummaryRequest>(boost::json::parse("[]"))),
            "{}");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
