// Finding an offer of the managed media catalogue again.
#include "domain/media_records/media_offers.h"

namespace nuvra::domain::media_records {

// Looks up an offer in the nested catalogue, by full path or by offer id alone. Both walks go in
// list order and return a pointer into the caller's envelope, which stays valid only while the
// envelope lives and its lists are not changed; no match gives nullptr. A matching capability or
// profile without the offer does not end the search, so a later one with the same id is still
// tried.
const MediaExecutionOffer* find_media_offer(const MediaCapabilityProjectionEnvelope& envelope,
                                            std::string_view capability_id,
                                            std::string_view profile_id,
                                            std::string_view offer_id) {
  for (const auto& capability : envelope.capabilities) {
    if (capability.capability_id != capability_id) continue;
    for (const auto& profile : capability.profiles) {
      if (profile.profile_id != profile_id) continue;
      for (const auto& offer : profile.offers) {
        if (offer.offer_id == offer_id) return &offer;
      }
    }
  }
  return nullptr;
}

const MediaExecutionOffer* find_managed_media_offer(
    const MediaCapabilityProjectionEnvelope& envelope, std::string_view offer_id) {
  // If two capabilities list the same offer id, the earlier one wins; use the lookup by path to
  // tell them apart.
  for (const auto& capability : envelope.capabilities) {
    for (const auto& profile : capability.profiles) {
      for (const auto& offer : profile.offers) {
        if (offer.offer_id == offer_id) return &offer;
      }
    }
  }
  return nullptr;
}

}  // namespace nuvra::domain::media_records
