// The IK handshake against bytes made by another Noise implementation (dissononce, fixed keys),
// and the transport's refusal of forged, replayed and oversized messages.
#include "domain/nuvra_link/noise_ik.h"

#include <gtest/gtest.h>

#include "utils/hash.h"

namespace nuvra::domain::nuvra_link {
namespace {

// Checks both handshake roles with private keys built from fixed byte runs, so the inputs repeat
// on every run. Two tests pin one role each against recorded hex, fixing the ephemeral key just
// before the message that carries it. The transport test gets its connected pair from handshake(),
// which runs both roles in memory. The last test feeds the responder first messages that it must
// reject.
X25519Key key_from(int first) {
  X25519Key k{};
  for (int i = 0; i < 32; ++i)
    k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + i);
  return k;
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits per byte, so a trailing odd digit would be dropped; std::stoi throws on a
  // pair that does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

constexpr std::string_view kDesktopPublic =
    "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
// 107 bytes: 32 for the ephemeral key, 48 for the sealed static key with its tag, and 27 for the
// 11-byte payload with its tag.
constexpr std::string_view kMessage1 =
    "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484660806c371c2f5b89e49d5c606b0"
    "1d6586a9712bf580bcfb3a6c2d1d66cc5a95919ac0b1b276702a37a0a019cc9483fd0c771f3e99f352fac851ac"
    "aa38ab9f3b90a220dd872941e76f26d91b";
constexpr std::string_view kMessage2 =
    "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad498db2d8712d30f68e097d65e6a2"
    "b9fe8d80b279b10f3df300e35e99";
constexpr std::string_view kFirstFrame = "bd0e24ca22fbed2e4557f88ff8980d8dc197f17f90";
constexpr std::string_view kFirstReply = "09f276695f47b4ef2f59125474340aa9087d91dc";

// The starts lie 32 apart, so the four scalars share no byte: 1 to 32, 33 to 64, 65 to 96 and 97
// to 128.
const X25519Key kDesktop = key_from(1);
const X25519Key kPhone = key_from(33);
const X25519Key kPhoneEphemeral = key_from(65);
const X25519Key kDesktopEphemeral = key_from(97);

TEST(NoiseIk, ResponderMatchesAnIndependentImplementation) {
  ASSERT_EQ(hex_encode(std::span<const std::uint8_t>(*x25519_public_key(kDesktop))),
            kDesktopPublic);
  NoiseIkResponder responder(kDesktop, "nuvra-link/2");
  auto payload = responder.read_message_1(unhex(kMessage1));
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(*payload, R"({"hello":1})");
  EXPECT_EQ(*responder.remote_static(), *x25519_public_key(kPhone));
  // Must come before write_message_2, because kMessage2 begins with the public half of this
  // ephemeral key.
  set_next_noise_ephemeral_for_testing(kDesktopEphemeral);
  auto written = responder.write_message_2(R"({"reply":2})");
  ASSERT_TRUE(written);
  EXPECT_EQ(hex_encode(written->first), kMessage2);
  NoiseTransport& transport = written->second;
  auto frame = transport.read_message(unhex(kFirstFrame));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "frame");
  // Replies use the send cipher with its own counter, so the frame just read does not shift these
  // bytes.
  EXPECT_EQ(hex_encode(*transport.write_message("back")), kFirstReply);
}

TEST(NoiseIk, InitiatorMatchesAnIndependentImplementation) {
  NoiseIkInitiator initiator(kPhone, *x25519_public_key(kDesktop), "nuvra-link/2");
  set_next_noise_ephemeral_for_testing(kPhoneEphemeral);
  auto m1 = initiator.write_message_1(R"({"hello":1})");
  ASSERT_TRUE(m1);
  EXPECT_EQ(hex_encode(*m1), kMessage1);
  auto reply = initiator.read_message_2(unhex(kMessage2));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, R"({"reply":2})");
}

struct Pair {
  NoiseTransport phone;
  NoiseTransport desktop;
};

Pair handshake(std::string_view prologue_phone = "nuvra-link/2") {
  NoiseIkInitiator initiator(kPhone, *x25519_public_key(kDesktop), prologue_phone);
  NoiseIkResponder responder(kDesktop, "nuvra-link/2");
  auto m1 = initiator.write_message_1("hi");
  EXPECT_TRUE(responder.read_message_1(*m1));
  auto m2 = responder.write_message_2("ok");
  auto done = initiator.read_message_2(m2->first);
  // The transports are moved because NoiseCipher cannot be copied; a copy would reuse counters
  // under the same key.
  return Pair{std::move(done->second), std::move(m2->second)};
}

TEST(NoiseIk, TransportRefusesForgedReplayedAndOversizedMessages) {
  Pair p = handshake();
  const std::string first = *p.phone.write_message("one");
  std::string forged = first;
  forged[0] = static_cast<char>(forged[0] ^ 1);
  EXPECT_FALSE(p.desktop.read_message(forged));
  // The forged message did not move the counter: the genuine one still opens.
  EXPECT_EQ(*p.desktop.read_message(first), "one");
  EXPECT_FALSE(p.desktop.read_message(first)) << "a replay must not open";
  const std::string second = *p.phone.write_message("two");
  const std::string third = *p.phone.write_message("three");
  // The third message was sealed with counter 2 while the desktop still expects 1; the refusal
  // leaves that 1 in place for the second.
  EXPECT_FALSE(p.desktop.read_message(third)) << "out of order";
  EXPECT_EQ(*p.desktop.read_message(second), "two");
  EXPECT_FALSE(p.desktop.read_message(std::string(kNoiseMaxMessage + 1, 'x')));
  // 65520 bytes plus the 16-byte tag make 65536, one over the limit; the 65519 below fill it
  // exactly.
  EXPECT_FALSE(p.phone.write_message(std::string(kNoiseMaxMessage - kNoiseTagBytes + 1, 'x')));
  EXPECT_TRUE(p.phone.write_message(std::string(kNoiseMaxMessage - kNoiseTagBytes, 'x')));
}

TEST(NoiseIk, WrongDesktopKeyOrPrologueFailsAtTheResponder) {
  NoiseIkInitiator other_key(kPhone, *x25519_public_key(key_from(9)), "nuvra-link/2");
  NoiseIkResponder responder(kDesktop, "nuvra-link/2");
  EXPECT_FALSE(responder.read_message_1(*other_key.write_message_1("hi")));

  NoiseIkInitiator other_prologue(kPhone, *x25519_public_key(kDesktop), "nuvra-link/1");
  NoiseIkResponder second(kDesktop, "nuvra-link/2");
  EXPECT_FALSE(second.read_message_1(*other_prologue.write_message_1("hi")));

  NoiseIkResponder short_one(kDesktop, "nuvra-link/2");
  // One byte short of the smallest message 1, 32 + 48 + 16 = 96 with an empty payload.
  EXPECT_FALSE(short_one.read_message_1(std::string(95, 'a')));
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
