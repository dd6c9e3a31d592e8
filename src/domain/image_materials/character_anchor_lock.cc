/*
 * Settles the lock in memory, reading nothing but its input. Keys from the request or the baseline
 * are first translated into the new revision's ids, then each id must belong to an entry holding
 * the matching role. A request takes precedence, and one that does not resolve is an error even
 * when a baseline exists. A baseline that does not resolve ends quietly in no lock.
 */
#include "domain/image_materials/character_anchor_lock.h"

namespace nuvra::domain::image_materials {
namespace {

std::optional<std::string> mapped(const std::map<std::string, std::string>& ids,
                                  const std::string& key) {
  const auto it = ids.find(key);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

// The flag picks one map and the other is not tried, so a draft key marked as existing comes back
// empty.
std::optional<std::string> new_reference(const AnchorLockInput& input, const AnchorCandidate& c) {
  return mapped(c.existing ? input.existing_reference_ids : input.draft_reference_ids, c.key);
}

}  // namespace

// Id and role must match on the same entry, and an entry without a role matches nothing. The
// pointer refers into the caller's vector and is null when nothing fits.
const CharacterImageEntry* find_character_entry(const std::vector<CharacterImageEntry>& entries,
                                                const std::string& reference_id,
                                                std::string_view role) {
  for (const CharacterImageEntry& e : entries) {
    if (e.reference_id == reference_id && e.character_role == role) return &e;
  }
  return nullptr;
}

Result<std::optional<CharacterAnchorLock>> resolve_character_anchor_lock(
    const AnchorLockInput& input) {
  if (!input.character_set) {
    // A baseline alone is no error here: it is ignored and the result is an empty lock.
    if (input.requested) return fail("Only character sets can lock identity anchors");
    return std::optional<CharacterAnchorLock>();
  }
  if (input.requested) {
    const RequestedAnchorLock& r = *input.requested;
    const auto portrait = new_reference(input, r.portrait);
    if (!portrait || !find_character_entry(input.entries, *portrait, "portrait")) {
      return fail("The portrait anchor is not a portrait image in this revision");
    }
    const auto full_body = new_reference(input, r.full_body);
    if (!full_body || !find_character_entry(input.entries, *full_body, "full_body")) {
      return fail("The full-body anchor is not a full-body image in this revision");
    }
    return std::optional<CharacterAnchorLock>(
        CharacterAnchorLock{*portrait, *full_body, input.saved_at, r.operation_id, r.source});
  }
  if (input.baseline) {
    const CharacterAnchorLock& b = *input.baseline;
    const auto portrait = mapped(input.existing_reference_ids, b.portrait_reference_id);
    const auto full_body = mapped(input.existing_reference_ids, b.full_body_reference_id);
    // Both anchors must survive with their roles; losing one drops the whole lock rather than
    // keeping half of it.
    if (portrait && full_body && find_character_entry(input.entries, *portrait, "portrait") &&
        find_character_entry(input.entries, *full_body, "full_body")) {
      return std::optional<CharacterAnchorLock>(
          CharacterAnchorLock{*portrait, *full_body, b.confirmed_at, b.operation_id, b.source});
    }
  }
  return std::optional<CharacterAnchorLock>();
}

}  // namespace nuvra::domain::image_materials
