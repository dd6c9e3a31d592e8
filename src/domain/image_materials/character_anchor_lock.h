// Which identity-anchor lock a new revision of an image material set carries: the one the
// save asks for, the previous revision's carried over to the new reference ids, or none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/image_materials/material_set_records.h"
#include "utils/error.h"

namespace nuvra::domain::image_materials {

struct CharacterImageEntry {
  std::string reference_id;
  std::optional<std::string> character_role;  // "portrait", "full_body", ...
};

// An existing reference of the baseline revision, or a draft client key of a new image.
struct AnchorCandidate {
  std::string key;
  bool existing = true;
};

struct RequestedAnchorLock {
  AnchorCandidate portrait;
  AnchorCandidate full_body;
  CharacterAnchorLockSource source = CharacterAnchorLockSource::kGenerated;
  std::string operation_id;
};

struct AnchorLockInput {
  bool character_set = false;
  std::vector<CharacterImageEntry> entries;
  std::map<std::string, std::string> existing_reference_ids;  // baseline id -> new id
  std::map<std::string, std::string> draft_reference_ids;     // client key -> new id
  std::optional<RequestedAnchorLock> requested;
  std::optional<CharacterAnchorLock> baseline;
  std::string saved_at;
};

const CharacterImageEntry* find_character_entry(const std::vector<CharacterImageEntry>& entries,
                                                const std::string& reference_id,
                                                std::string_view role);

Result<std::optional<CharacterAnchorLock>> resolve_character_anchor_lock(
    const AnchorLockInput& input);

}  // namespace nuvra::domain::image_materials
