// Test support: a fresh Ed25519 publisher key with the hub's statement of it, and a hub
// descriptor answer for one release signed by it that every check accepts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "domain/plugins/hub_publisher.h"
#include "domain/plugins/hub_release.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {

// Builds signed hub answers for tests without a real hub. HubKey makes a key pair, states its
// public half and signs bytes; HubAnswer holds a descriptor, signs it with that key and wraps it
// in the JSON reply. Binary values go through url_text, which gives base64 in the URL alphabet
// without padding. A test creates the key first, adjusts the descriptor or sets `after`, then
// calls body(). The key must outlive the answer, which keeps only a reference to it.
inline std::string url_text(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A fresh Ed25519 key pair: the hub's statement of its public half, and a signer.
class HubKey {
 public:
  // Every instance has a different random key, so a second HubKey can sign an answer that does not
  // verify under the first.
  HubKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  std::string spki() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey_.get(), raw, &len), 1);
    // The length 12 is given explicitly because the last prefix byte is zero, and a plain C string
    // would end before it. With the 32 key bytes the result is 44 bytes long.
    std::string der("\x30\x2A\x30\x05\x06\x03\x2B\x65\x70\x03\x21\x00", 12);
    der.append(reinterpret_cast<const char*>(raw), len);
    return der;
  }

  // The digest is taken over the raw DER bytes, not over their base64 text. "pub-1" and "key-1"
  // have to match the ids in HubAnswer's descriptor.
  HubPublisherKeyState state() const {
    const std::string der = spki();
    return {"key-row",     "pub-1",
            "key-1",       "ed25519",
            url_text(der), "sha256:" + sha256_hex_of_bytes(der),
            "active",      "2026-01-01T00:00:00Z",
            std::nullopt};
  }

  // Ed25519 takes no separate digest, hence the null arguments, and signs the message in one call.
  // The 64 signature bytes become 86 characters of unpadded text.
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

// `text` must be a valid timestamp, since the parse result is dereferenced unchecked.
inline Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// A hub answer for one release, signed by `key`, that every check accepts; `edit` changes the
// answer's JSON before it is signed (`after` after).
class HubAnswer {
 public:
  explicit HubAnswer(const HubKey& key) : key_(key) {
    descriptor_ = {"nuvra.hub.plugin-release-descriptor.v1",
                   "plugin_bundle",
                   {"pub-1", "key-1"},
                   {"acme.notes", "1.4.0", "Notes", "Keeps notes", "MIT",
                    "https://code.example.com/notes", "https://code.example.com/notes/issues",
                    "security@example.com", std::nullopt, std::nullopt},
                   {"https://downloads.example.com/notes-1.4.0.nuvra-plugin", 2048,
                    "sha256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'b')},
                   {"2.9.0", {"windows-x64", "linux"}},
                   {{"notes.read"}, {"notes"}, {"Reads notes"}, {"read"}},
                   {"ed25519", "key-1", ""}};
  }
  // Changes made here before body() are covered by the signature. The "release" part of the answer
  // uses fixed text and does not follow them.
  HubPluginReleaseDescriptor descriptor_;
  std::function<void(boost::json::object&)> after;

  // Signs a copy, so descriptor_ keeps its empty signature value and body() can be called again
  // after further edits.
  std::string body() {
    // Taken before the signature value is filled in; the signature and the digest both cover
    // exactly these bytes.
    const std::string canonical = descriptor_canonical_bytes(descriptor_);
    HubPluginReleaseDescriptor signed_descriptor = descriptor_;
    signed_descriptor.signature.value = key_.sign(canonical);
    const std::string digest = "sha256:" + sha256_hex_of_bytes(canonical);
    boost::json::object data{
        {"descriptor", to_json_value(signed_descriptor)},
        {"descriptorDigest", digest},
        {"packageDigest", descriptor_.artifact.package_digest},
        {"release", boost::json::object{{"id", "rel-1"},
                                        {"itemId", "item-1"},
                                        {"version", "1.4.0"},
                                        {"status", "community_listed"},
                                        {"publishedAt", "2026-02-01T00:00:00Z"}}},
        {"publisher",
         boost::json::object{
             {"id", "pub-1"}, {"slug", "acme"}, {"displayName", "Acme"}, {"status", "active"}}},
        {"publisherKey", to_json_value(key_.state())},
        {"block", nullptr},
        {"etag", "\"" + digest + "\""},
        {"cacheControl", "public, immutable"}};
    // Runs after signing, so an edit made here is not matched by a new signature or digest.
    if (after) after(data);
    return boost::json::serialize(
        boost::json::object{{"code", 0}, {"message", "ok"}, {"data", std::move(data)}});
  }

 private:
  const HubKey& key_;
};

}  // namespace nuvra::domain::plugins
