// The hub descriptor's publisher: its strict form and the match against the answer's key.
#include "domain/plugins/hub_publisher.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nuvra::domain::plugins
