// The publisher member of a plugin hub release descriptor: who published the release and which
// of their keys signed the descriptor. Read strictly; held against the hub answer's publisher
// and key before the descriptor's signature is trusted.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kHubPublisherKeyMismatch = "hub_plugin_publisher_key_mismatch";

struct HubDescriptorPublisher {
  std::string publisher_id;
  std::string key_id;
  friend bool operator==(const HubDescriptorPublisher&, const HubDescriptorPublisher&) = default;
};
NUVRA_RECORD(HubDescriptorPublisher, "HubDescriptorPublisher",
             field("publisherId", &T::publisher_id), field("keyId", &T::key_id),
             deny_unknown_fields())

// The publisher key as the hub answer states it.
struct HubPublisherKeyFacts {
  std::string publisher_id;
  std::string key_id;
  std::string algorithm;
};

// Byte for byte: the descriptor's publisher is the answer's and the key's, the key is the one
// named, and the key is an Ed25519 key; else kHubPublisherKeyMismatch.
Status check_hub_descriptor_publisher(const HubDescriptorPublisher& publisher,
                                      std::string_view answer_publisher_id,
                                      const HubPublisherKeyFacts& key);

}  // namespace nuvra::domain::plugins
