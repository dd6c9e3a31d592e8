// Link v2 encodings: identifiers, fingerprints, handshake payloads, frames at their limits
// and the invite URL.
#include "domain/nuvra_link/link_v2_protocol.h"

#include <regex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/hash.h"

namespace nuvra::domain::nuvra_link {
namespace {

// Pins the wire forms by comparing exact text, then feeds texts back through the readers to fix
// what they accept and refuse. Keys made of one repeated byte, built here, make the expected ids
// and URLs easy to derive. Frames are checked in both directions and on both sides of the size
// limit. Error prefixes show which layer refused an input.
X25519Key filled(std::uint8_t b) {
  X25519Key k{};
  k.fill(b);
  return k;
}

TEST(LinkV2Ids, IdsAndFingerprintsHaveTheirFormsAndFollowTheDigest) {
  for (std::uint8_t b : {0, 7, 255}) {
    const X25519Key key = filled(b);
    const std::string phone = link_id_for_key(LinkIdKind::kPhone, key);
    const std::string desk = link_id_for_key(LinkIdKind::kDesktop, key);
    EXPECT_TRUE(std::regex_match(phone, std::regex("ph_[a-z2-7]{16}"))) << phone;
    // Both ids come from one digest, so they match after their three-character prefixes.
    EXPECT_EQ(desk, "dk_" + phone.substr(3));
    EXPECT_TRUE(std::regex_match(link_key_fingerprint(key),
                                 std::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}")));
  }
  // First bytes of SHA-256("nuvra-link/2/id" + key) in base32 and hex.
  const X25519Key key = filled(0);
  // The digest is rebuilt independently from the label and the key, so a change to either in the
  // code under test shows up here.
  std::string input = "nuvra-link/2/id" + std::string(32, '\0');
  const Sha256Digest d = sha256_digest(input);
  const std::string hex = hex_encode(std::span<const std::uint8_t>(d.data(), 6));
  EXPECT_EQ(link_key_fingerprint(key),
            hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4));
  EXPECT_NE(link_id_for_key(LinkIdKind::kPhone, filled(1)),
            link_id_for_key(LinkIdKind::kPhone, filled(2)));
}

TEST(LinkV2Keys, PrivateKeyMustBe32Bytes) {
  // 31 and 33 are the nearest wrong lengths on either side of 32.
  EXPECT_EQ(static_keypair_from_private(std::string(31, 'a')).error().text(), "invalid key");
  EXPECT_EQ(static_keypair_from_private(std::string(33, 'a')).error().text(), "invalid key");
  auto pair = static_keypair_from_private(std::string(32, 'a'));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->public_key, *x25519_public_key(pair->private_key));
}

TEST(LinkV2Hello, ReadsOptionalCodeAndRefusesBadNumbers) {
  // All of a Hello except its protocol number, which each case puts in front.
  const std::string base =
      R"("minProtocol":2,"app":{"version":"1","build":"b"},"device":{"name":"P","platform":"ios"})";
  // The unknown key "x" is ignored, and a missing pairingCode leaves the optional empty.
  auto plain = from_json_text<Hello>("{\"protocol\":2," + base + ",\"x\":[1]}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->pairing_code);
  // An explicit null counts as no code.
  auto null_code = from_json_text<Hello>("{\"protocol\":2," + base + ",\"pairingCode\":null}");
  ASSERT_TRUE(null_code);
  EXPECT_FALSE(null_code->pairing_code);
  // The field is an unsigned 32-bit number: a negative value, a fraction and 2^32, one past the
  // maximum, must fail rather than be rounded or wrapped.
  for (std::string_view bad : {"-1", "2.5", "4294967296"}) {
    EXPECT_FALSE(from_json_text<Hello>("{\"protocol\":" + std::string(bad) + "," + base + "}"))
        << bad;
  }
  // Here "device" is missing, and it is not optional.
  EXPECT_FALSE(
      from_json_text<Hello>(R"({"protocol":2,"minProtocol":2,"app":{"version":"1","build":"b"}})"));
  // A repeated key is refused instead of letting the first or last value win.
  EXPECT_FALSE(from_json_text<Hello>("{\"protocol\":2,\"protocol\":3," + base + "}"));
}

TEST(LinkV2Hello, ReplyKeepsItsKeyOrder) {
  HandshakeReply reply{2, DesktopInfo{"dk_x", "Desk", "1.2.3"}, "paired"};
  // The keys follow the order of the record's field list, in the nested desktop object too.
  EXPECT_EQ(to_json_text(reply),
            R"({"protocol":2,"desktop":{"id":"dk_x","name":"Desk","version":"1.2.3"},)"
            R"("result":"paired"})");
}

TEST(LinkV2Frames, WrittenFormsAndReadBack) {
  struct Case {
    Frame frame;
    std::string_view text;
    // Read back and written again; a null result reads as no result.
    std::string_view again = {};
  };
  // The event's params are built as b, then a, and must stay in that order, which a sorting writer
  // would break.
  const Case cases[] = {
      {Frame::request(3, "home.get", nullptr), R"({"t":"req","id":3,"m":"home.get","p":null})"},
      {Frame::result(4, nullptr), R"({"t":"res","id":4,"ok":null})", R"({"t":"res","id":4})"},
      {Frame::error(5, "not_found", "gone"),
       R"({"t":"res","id":5,"err":{"code":"not_found","message":"gone"}})"},
      {Frame::event(9, "home.changed", boost::json::object{{"b", 1}, {"a", 2}}),
       R"({"t":"evt","seq":9,"e":"home.changed","p":{"b":1,"a":2}})"},
      {Frame::ping(), R"({"t":"ping"})"},
      {Frame::pong(), R"({"t":"pong"})"},
  };
  for (const Case& c : cases) {
    auto text = encode_frame(c.frame);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = decode_frame(*text);
    ASSERT_TRUE(back) << back.error().text();
    // Frame has no equality operator, so the frame read back is compared by its text. An empty
    // `again` means the text must not change.
    EXPECT_EQ(encode_frame(*back).value(), c.again.empty() ? c.text : c.again);
  }
}

TEST(LinkV2Frames, ReadingRules) {
  // "t" may stand anywhere when reading; writing puts it first again.
  auto req = decode_frame(R"({"m":"x","id":1,"t":"req"})");
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->params.is_null());
  EXPECT_EQ(encode_frame(*req).value(), R"({"t":"req","id":1,"m":"x","p":null})");
  auto bare = decode_frame(R"({"t":"res","id":2})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->ok);
  EXPECT_FALSE(bare->err);
  EXPECT_FALSE(decode_frame(R"({"t":"res","id":2,"ok":null})")->ok);
  // An id of the wrong type does not matter, as a ping is recognised by its tag alone.
  EXPECT_EQ(decode_frame(R"({"t":"ping","id":"anything"})")->kind, FrameKind::kPing);
  // In order: wrong case, no type, no method, a negative id, a repeated id, and text after the
  // object.
  for (std::string_view bad :
       {R"({"t":"PING"})", R"({"id":1})", R"({"t":"req","id":1})", R"({"t":"req","id":-1,"m":"x"})",
        R"({"t":"req","id":1,"id":2,"m":"x"})", R"({"t":"ping"} x)"}) {
    auto read = decode_frame(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_TRUE(read.error().text().starts_with("json: ")) << read.error().text();
  }
}

// A "req" whose JSON text is exactly `size` bytes.
Frame frame_of_size(std::size_t size) {
  // The empty string's two quotes are already counted, giving 33 bytes, and each "a" adds one. For
  // 60000 that means 59967 letters. A size below the overhead would wrap the subtraction.
  const std::size_t overhead = encode_frame(Frame::request(1, "x", "")).value().size();
  return Frame::request(1, "x", boost::json::string(size - overhead, 'a'));
}

TEST(LinkV2Frames, SixtyThousandBytesIsTheLimitBothWays) {
  auto at_limit = encode_frame(frame_of_size(kMaxFrameJson));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxFrameJson);
  EXPECT_TRUE(decode_frame(*at_limit));
  EXPECT_EQ(encode_frame(frame_of_size(kMaxFrameJson + 1)).error().text(), "frame too large");
  std::string over = *at_limit;
  // A space before the closing brace keeps the JSON valid, so the 60001 bytes can be refused only
  // for their size.
  over.insert(over.size() - 1, " ");
  EXPECT_EQ(decode_frame(over).error().text(), "frame too large");
}

TEST(LinkV2Frames, TransportSizeIsCheckedBeforeDecryption) {
  NoiseTransport transport{NoiseCipher(std::array<std::uint8_t, 32>{}),
                           NoiseCipher(std::array<std::uint8_t, 32>{})};
  // 65536 bytes stop at the size check. 65535 get through it and fail in the cipher, which the
  // "noise: " prefix shows.
  EXPECT_EQ(read_link_frame(transport, std::string(65536, 'x')).error().text(), "frame too large");
  EXPECT_TRUE(
      read_link_frame(transport, std::string(65535, 'x')).error().text().starts_with("noise: "));
}

TEST(LinkV2Invite, UrlPairsAndEscapes) {
  LinkInvite invite;
  invite.name = "Anna & Bo";
  invite.key = filled(0);
  invite.code.fill(0);
  // 32 key bytes take 43 characters and 16 code bytes take 22. In the name, form encoding turns
  // spaces into "+" and "&" into %26, so it cannot start a new parameter.
  EXPECT_EQ(build_link_invite_url(invite), "nuvra://link?v=2&k=" + std::string(43, 'A') +
                                               "&c=" + std::string(22, 'A') + "&n=Anna+%26+Bo");
  invite.hosts = {"192.168.1.2:5000", "100.64.0.1:5000"};
  // Hosts keep their order, each under its own "h", with the colon escaped.
  EXPECT_TRUE(build_link_invite_url(invite).ends_with(
      "&n=Anna+%26+Bo&h=192.168.1.2%3A5000&h=100.64.0.1%3A5000"));
}

TEST(LinkV2Capabilities, ToolNamesMapToCapabilities) {
  EXPECT_EQ(phone_tool_capability("phone.calendar.list"), "calendar");
  EXPECT_EQ(phone_tool_capability("phone.reminders.add"), "reminders");
  // Without the dot after "calendar" the name is not in the group.
  EXPECT_FALSE(phone_tool_capability("phone.calendar"));
  EXPECT_FALSE(phone_tool_capability("web.search"));
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
