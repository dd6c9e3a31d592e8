// The hub descriptor's publisher: its strict form and the match against the answer's key.
#include "domain/plugins/hub_publisher.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

TEST(HubDescriptorPublisherRecord, StrictFormAndTheKeyMatch) {
  const std::vector<std::pair<std::string, std::string>> reads = {
      {R"({"publisherId":"p","keyId":"k"})", ""},
      {R"(["p","k"])", ""},
      {R"({"publisherId":"p","keyId":"k","displayName":"P"})", "unknown field `displayName`"},
      {R"({"publisherId":"p"})", "missing field `keyId`"},
      {R"({"publisherId":"p","keyId":null})", "invalid type: null"},
      {R"(["p"])", "invalid length 1"},
      {R"(["p","k","x"])", "trailing characters"},
  };
  for (const auto& [text, error] : reads) {
    auto got = from_json_text<HubDescriptorPublisher>(text);
    if (error.empty()) {
      ASSERT_TRUE(got) << text << ": " << got.error().text();
      EXPECT_EQ(to_json_text(*got), R"({"publisherId":"p","keyId":"k"})");
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_NE(got.error().text().find(error), std::string::npos) << got.error().text();
    }
  }
  const HubDescriptorPublisher publisher{"acme", "key-1"};
  EXPECT_TRUE(check_hub_descriptor_publisher(publisher, "acme", {"acme", "key-1", "ed25519"}));
  const std::vector<std::pair<std::string, HubPublisherKeyFacts>> mismatches = {
      {"acme", {"acme", "KEY-1", "ed25519"}},
      {"other", {"acme", "key-1", "ed25519"}},
      {"acme", {"other", "key-1", "ed25519"}},
      {"acme", {"acme", "key-1", "rsa"}},
  };
  for (const auto& [answer, key] : mismatches) {
    EXPECT_EQ(check_hub_descriptor_publisher(publisher, answer, key).error().text(),
              kHubPublisherKeyMismatch)
        << answer << " " << key.key_id << " " << key.algorithm;
  }
}

std::string url_text(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A fresh Ed25519 key pair: the hub's statement of its public half, and a signer.
class HubKey {
 public:
  HubKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  std::string spki() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey_.get(), raw, &len), 1);
    std::string der("\x30\x2A\x30\x05\x06\x03\x2B\x65\x70\x03\x21\x00", 12);
    der.append(reinterpret_cast<const char*>(raw), len);
    return der;
  }

  HubPublisherKeyState state() const {
    const std::string der = spki();
    return {"key-row",     "pub-1",
            "key-1",       "ed25519",
            url_text(der), "sha256:" + sha256_hex_of_bytes(der),
            "active",      "2026-01-01T00:00:00Z",
            std::nullopt};
  }

  std::string sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()), 1);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              1);
    return url_text(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
};

Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

TEST(HubPublisherKey, TheStatedKeyIsCheckedInOrder) {
  const HubKey hub;
  const HubDescriptorPublisher publisher{"pub-1", "key-1"};
  const Timestamp now = at("2026-06-01T00:00:00Z");
  auto good = verify_hub_publisher_key(publisher, "pub-1", hub.state(), now);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->fingerprint, hub.state().fingerprint);

  const std::string der = hub.spki();
  std::string other_prefix = der;
  other_prefix[8] = 0x71;  // an X448-like algorithm byte
  const struct {
    const char* name;
    std::function<void(HubPublisherKeyState&)> change;
    std::string_view answer_publisher;
    Timestamp now;
    std::string_view error;
  } cases[] = {
      {"answer names another publisher", [](auto&) {}, "pub-2", now, kHubPublisherKeyMismatch},
      {"key of another publisher", [](auto& k) { k.publisher_id = "pub-2"; }, "pub-1", now,
       kHubPublisherKeyMismatch},
      {"key id in other letter case", [](auto& k) { k.key_id = "KEY-1"; }, "pub-1", now,
       kHubPublisherKeyMismatch},
      {"other algorithm", [](auto& k) { k.algorithm = "ed448"; }, "pub-1", now,
       kHubPublisherKeyMismatch},
      {"created a second from now", [](auto&) {}, "pub-1", at("2025-12-31T23:59:59Z"),
       kHubPublisherKeyMismatch},
      {"unreadable creation time", [](auto& k) { k.created_at = "yesterday"; }, "pub-1", now,
       kHubDescriptorInvalid},
      {"padded key text", [](auto& k) { k.public_key_spki += "="; }, "pub-1", now,
       kHubDescriptorInvalid},
      {"key of another prefix",
       [&](auto& k) {
         k.public_key_spki = url_text(other_prefix);
         k.fingerprint = "sha256:" + sha256_hex_of_bytes(other_prefix);
       },
       "pub-1", now, kHubPublisherKeyInvalid},
      {"short key",
       [&](auto& k) {
         k.public_key_spki = url_text(der.substr(0, 43));
         k.fingerprint = "sha256:" + sha256_hex_of_bytes(der.substr(0, 43));
       },
       "pub-1", now, kHubPublisherKeyInvalid},
      {"another fingerprint", [](auto& k) { k.fingerprint = "sha256:" + std::string(64, '0'); },
       "pub-1", now, kHubPublisherKeyInvalid},
  };
  for (const auto& c : cases) {
    HubPublisherKeyState key = hub.state();
    c.change(key);
    auto got = verify_hub_publisher_key(publisher, c.answer_publisher, key, c.now);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // Created exactly now is in force.
  EXPECT_TRUE(
      verify_hub_publisher_key(publisher, "pub-1", hub.state(), at("2026-01-01T00:00:00Z")));
}

TEST(HubPublisherKey, TheSignatureCoversTheBytesUnderThatKey) {
  const HubKey hub;
  const HubKey stranger;
  auto key = verify_hub_publisher_key({"pub-1", "key-1"}, "pub-1", hub.state(),
                                      at("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(key) << key.error().text();
  const std::string bytes = R"({"kind":"plugin_bundle"})";
  EXPECT_TRUE(verify_hub_descriptor_signature(*key, bytes, hub.sign(bytes)));
  for (const std::string& bad : {hub.sign(bytes + " "), stranger.sign(bytes), hub.sign(bytes) + "A",
                                 std::string("AAAA"), hub.sign(bytes) + "=="}) {
    auto got = verify_hub_descriptor_signature(*key, bytes, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), kHubSignatureInvalid);
  }
}

TEST(HubPublisherKey, TheKeyStateReadsFromTheAnswer) {
  auto key = from_json_text<HubPublisherKeyState>(
      R"({"id":"r","publisherId":"p","keyId":"k","algorithm":"ed25519","publicKeySpki":"x",)"
      R"("fingerprint":"f","status":"active","createdAt":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->revoked_at, std::nullopt);
  EXPECT_FALSE(from_json_text<HubPublisherKeyState>(R"({"id":"r"})"));
}

}  // namespace
}  // namespace nuvra::domain::plugins
