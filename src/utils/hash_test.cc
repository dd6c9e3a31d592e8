// Tests of SHA-256 against known vectors, hex, and base64 round trips and bad input.
#include "utils/hash.h"

#include <fstream>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra {
namespace {

// `input` is a std::string rather than a C string so that a message may hold a NUL byte.
struct Sha256Case {
  const char* name;
  std::string input;
  const char* hex;
};

class Sha256Test : public ::testing::TestWithParam<Sha256Case> {};

// Sends each message through the string_view and span overloads, the alias, and the raw digest
// with hex_encode, so that one vector ties the different ways to a digest together.
TEST_P(Sha256Test, MatchesKnownVector) {
  const Sha256Case& c = GetParam();
  EXPECT_EQ(sha256_hex_of_bytes(c.input), c.hex);
  EXPECT_EQ(sha256_hex_bytes(c.input), c.hex);
  const std::vector<std::uint8_t> octets(c.input.begin(), c.input.end());
  EXPECT_EQ(sha256_hex_of_bytes(std::span<const std::uint8_t>(octets)), c.hex);
  const Sha256Digest digest = sha256_digest(c.input);
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(digest)), c.hex);
}

// "two_blocks" has 56 bytes, and with SHA-256's end marker and 8-byte length it no longer fits one
// 64-byte block. "embedded_nul" passes its length explicitly, since a string built from the
// literal alone would be empty. The last argument turns each name into the test's suffix, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    ::testing::Values(
        Sha256Case{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Sha256Case{"abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Sha256Case{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Sha256Case{"million_a", std::string(1'000'000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Sha256Case{"embedded_nul", std::string("\0", 1),
                   "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexEncodeTest, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_encode(""), "");
  // The length 4 is given because the text starts with a NUL. 0x0f checks that a leading zero
  // digit is kept, and 0xa5 and 0xff check bytes above 0x7f.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

struct Base64Case {
  std::string bytes;
  const char* text;
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

// Checks both directions against the fixed text, so an encoder and decoder that share the same
// mistake would still fail here.
TEST_P(Base64Test, EncodesAndDecodesBack) {
  const Base64Case& c = GetParam();
  EXPECT_EQ(base64_encode(c.bytes), c.text);
  auto decoded = base64_decode(c.text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, c.bytes);
}

// The RFC 4648 vectors, plus bytes that use "+" and "/" and every byte value.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64Test,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                           Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                           Base64Case{"foob", "Zm9vYg=="},
                                           Base64Case{"fooba", "Zm9vYmE="},
                                           Base64Case{"foobar", "Zm9vYmFy"},
                                           Base64Case{"\xfb\xff\xbf", "+/+/"},
                                           Base64Case{std::string("\0\0", 2), "AAA="}));

// Takes prefixes of 0 to 256 bytes, so each remainder modulo 3, and with it each form of padding,
// occurs many times. Byte values from 0 to 255 all take part in the longest one.
TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= bytes.size(); len += 1) {
    const std::string part = bytes.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << len;
  }
}

// Compares the whole error text, so the kind of fault and its offset are both fixed. Rows of odd
// length fail before any character is read, which is why "Zm9v\n" reports its length and not the
// line break. In "Zg==Zm8=" just the final "=" counts as padding, so the loop stops at the first
// one, offset 2.
TEST(Base64DecodeTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg=", "invalid base64: length 3 is not a multiple of 4"},
      {"Zm9vY", "invalid base64: length 5 is not a multiple of 4"},
      {"Zm9v\n", "invalid base64: length 5 is not a multiple of 4"},
      {"Zm 9", "invalid base64: unexpected character at offset 2"},
      {"Zm-_", "invalid base64: unexpected character at offset 2"},
      {"Zm9\xc3", "invalid base64: unexpected character at offset 3"},
      {"Z===", "invalid base64: misplaced padding at offset 1"},
      {"====", "invalid base64: misplaced padding at offset 0"},
      {"Zg==Zm8=", "invalid base64: misplaced padding at offset 2"},
      {"Zm=v", "invalid base64: misplaced padding at offset 2"},
      // "Zh==" and "Zm9=" carry bits that no encoder writes.
      {"Zh==", "invalid base64: non-zero padding bits at offset 1"},
      {"Zm9=", "invalid base64: non-zero padding bits at offset 2"},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// 200,000 bytes are more than three steps of 65,536, which leaves a last piece of 3,392 bytes. The
// file's digest must equal that of the same bytes hashed in one call.
TEST(Sha256FileTest, MatchesTheDigestOfTheBytesAcrossReadSteps) {
  const std::string path = ::testing::TempDir() + "/sha256-file-test";
  std::string bytes(200000, 'x');
  // Changing every seventh byte makes the steps differ from one another, so a step that is skipped
  // or read twice shows in the digest.
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i);
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(sha256_hex_of_file(path), Result<std::string>(sha256_hex_of_bytes(bytes)));
  EXPECT_EQ(sha256_hex_of_file(path + ".missing").error().text(),
            "No such file or directory (os error 2)");
}

// The reference vectors of SipHash-2-4 and SipHash-1-3 under the key 00 01 .. 0f over the
// messages 00 01 .. (n-1), fed whole, byte by byte and in two parts.
TEST(SipHashTest, MatchesReferenceVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t sip24;
    std::uint64_t sip13;
  };
  // The lengths surround the 8-byte block: nothing, a part of a block, one byte short of it,
  // exactly one, and longer messages that end one byte short of a block.
  const Case cases[] = {{0, 0x726fdb47dd0e0e31ULL, 0xabac0158050fc4dcULL},
                        {1, 0x74f839c593dc67fdULL, 0xc9f49bf37d57ca93ULL},
                        {7, 0xab0200f58b01d137ULL, 0xd3927d989bb11140ULL},
                        {8, 0x93f5f5799a932462ULL, 0x369095118d299a8eULL},
                        {15, 0xa129ca6149be45e5ULL, 0xd320d86d2a519956ULL},
                        {63, 0x958a324ceb064572ULL, 0x9d199062b7bbb3a8ULL}};
  // The key bytes 00 to 0f read as two little-endian words, so byte 00 is the lowest of k0 and
  // byte 08 the lowest of k1.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const Case& c : cases) {
    std::string message;
    for (std::size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>(i));
    SipHasher whole(2, 4, k0, k1);
    whole.update(message);
    EXPECT_EQ(whole.finish(), c.sip24) << c.length;
    SipHasher pieces = sip_hasher_1_3(k0, k1);
    // Fed singly, each byte passes through the waiting tail, so the whole-word loop of update() is
    // not used here.
    for (char ch : message) pieces.update(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.finish(), c.sip13) << c.length;
    // Whole, and in two parts split inside a block, so that words follow a started block.
    for (std::size_t split : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
      // A split beyond the end would make substr throw, so short messages skip it. With 63 bytes
      // split at 3, the second part first adds 5 bytes to the started block, then goes on in whole
      // words.
      if (split > message.size()) continue;
      SipHasher parts = sip_hasher_1_3(k0, k1);
      parts.update(std::string_view(message).substr(0, split));
      parts.update(std::string_view(message).substr(split));
      EXPECT_EQ(parts.finish(), c.sip13) << c.length << " split at " << split;
    }
  }
}

TEST(SipHashTest, ZeroKeyAndIntegerFeed) {
  SipHasher empty = sip_hasher_1_3();
  EXPECT_EQ(empty.finish(), 0xd1fba762150c532cULL);
  SipHasher text = sip_hasher_1_3();
  text.update("hello world");
  EXPECT_EQ(text.finish(), 0xb1b1f2e707e4ac8aULL);
  // The integer must hash like its bytes with the lowest first, so 0x0102030405060708 is compared
  // with 08 07 .. 01.
  SipHasher a = sip_hasher_1_3();
  a.update_u64(0x0102030405060708ULL);
  SipHasher b = sip_hasher_1_3();
  b.update(std::string_view("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(a.finish(), b.finish());
}

// The rows cover a differing last byte, and a missing last byte on either side, where the shared
// part is equal and the length alone decides.
TEST(ConstantTimeEqualTest, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"", "", true},
               {"secret", "secret", true},
               {"secret", "secreT", false},
               {"secret", "secre", false},
               {"secre", "secret", false},
               {"", "x", false}};
  for (const Case& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << c.b;
}

// The lengths from 0 to 6 bytes cover each remainder modulo 5, so each possible number of leftover
// bits is written at least once.
TEST(Base32, EncodesTheRfc4648VectorsWithoutFill) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base32_encode_unpadded(bytes), text) << bytes;
}

}  // namespace
}  // namespace nuvra
