#include "domain/plugins/hub_publisher.h"

namespace nuvra::domain::plugins {

Status check_hub_descriptor_publisher(const HubDescriptorPublisher& publisher,
                                      std::string_view answer_publisher_id,
                                      const HubPublisherKeyFacts& key) {
  if (publisher.publisher_id != answer_publisher_id || publisher.publisher_id != key.publisher_id ||
      publisher.key_id != key.key_id || key.algorithm != "ed25519")
    return fail(std::string(kHubPublisherKeyMismatch));
  return ok();
}

}  // namespace nuvra::domain::plugins
