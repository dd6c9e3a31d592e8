// The digest, identifier and secret texts the provider gate refuses or lets through.
#include "domain/plugins/provider_contract/provider_text_checks.h"

#include <functional>

#include <gtest/gtest.h>

#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

const std::string kHex(64, 'a');

TEST(ProviderTextChecksTest, DigestAndIdentifierForms) {
  struct Case {
    std::function<bool(std::string_view)> check;
    std::string name, text;
    bool expected;
  };
  const auto digest = is_sha256_digest_text;
  const auto labelled = is_labelled_sha256_digest;
  const auto id = is_safe_identifier;
  const auto artifact = is_safe_artifact_id;
  const std::vector<Case> cases = {
      {digest, "digest", "sha256:" + kHex, true},
      {digest, "upper hex", "sha256:" + std::string(64, 'A'), false},
      {digest, "63 digits", "sha256:" + std::string(63, 'a'), false},
      {digest, "65 digits", "sha256:" + std::string(65, 'a'), false},
      {digest, "other algorithm", "sha512:" + kHex, false},
      {digest, "non-hex", "sha256:" + std::string(63, 'a') + "g", false},
      {labelled, "bare digest", "sha256:" + kHex, true},
      {labelled, "label", "pkg.v1_x-2:sha256:" + kHex, true},
      {labelled, "label starting with a digit", "9pkg:sha256:" + kHex, true},
      {labelled, "label starting with a dot", ".pkg:sha256:" + kHex, false},
      {labelled, "upper-case label", "Pkg:sha256:" + kHex, false},
      {labelled, "64-character label", std::string(64, 'l') + ":sha256:" + kHex, true},
      {labelled, "65-character label", std::string(65, 'l') + ":sha256:" + kHex, false},
      {labelled, "label and no digest", "pkg:sha256:abc", false},
      {id, "identifier", "grant-1.a_b:c", true},
      {id, "256 bytes", std::string(256, 'x'), true},
      {id, "257 bytes", std::string(257, 'x'), false},
      {id, "empty", "", false},
      {id, "slash", "a/b", false},
      {id, "space", "a b", false},
      {artifact, "artifact", "report.v1", true},
      {artifact, "dot dot", "a..b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(c.text), c.expected) << c.name;
}

TEST(ProviderTextChecksTest, SecretMarkersAndNames) {
  struct Marker {
    std::string text;
    bool expected;
  };
  for (const Marker& m : std::vector<Marker>{{"BeArEr abc", true},
                                             {"bearer\nabc", false},
                                             {"x token=1", true},
                                             {"Token: 1", true},
                                             {"my PASSWORD", true},
                                             {"credential_value", true},
                                             {"ApiKey", true},
                                             {"Raw Provider Payload", true},
                                             {"plain summary", false}}) {
    EXPECT_EQ(text_has_secret_marker(m.text), m.expected) << m.text;
  }

  EXPECT_EQ(normalise_secret_key("Authorization: Bearer Abc", true), "authorization:bearer_abc");
  EXPECT_EQ(normalise_secret_key("accessToken=XY", true), "access_token:xy");
  EXPECT_EQ(normalise_secret_key("accessToken=XY", false), "accesstoken:xy");
  EXPECT_EQ(normalise_secret_key("  a -- b == c__ ", false), "a_b:c");
  EXPECT_EQ(normalise_secret_key("v2Key", true), "v2_key");

  struct Name {
    std::string text;
    bool expected;
  };
  for (const Name& n : std::vector<Name>{
           {"refreshToken=abc123", true},
           {"Authorization: Bearer abc", true},
           {"x-api-key: k1", true},
           {"monkey: k1", false},  // "key" alone is not one of the words
           {"api_key=k1", true},
           {"run_token:_v", true},  // after "_", leading "_" of the value skipped
           {"token:", false},       // no value
           {"tokens:abc", false},
           {"mytoken:abc", false},  // the word must start the key or follow ":" or "_"
           {"__secret__", true},
           {"Credentials", true},
           {"authorization_basic_x", true},
           {"x_bearer_y", true},
           {"bearer", true},
           {"req-2026-01-01", false},
           {"run.42", false}}) {
    EXPECT_EQ(text_names_secret(n.text), n.expected) << n.text;
  }
}

}  // namespace
}  // namespace nuvra::domain::plugins
