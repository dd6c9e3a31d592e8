// Which identity-anchor lock a new revision of an image material set carries: the one the
// save asks for, the previous revision's carried over to the new reference ids, or none.
// Built ahead of the image material store, which owns the persisted form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

struct CharacterImageEntry {
  std::string reference_id;
  std::optional<std::string> character_role;  // "portrait", "full_body", ...
};

struct CharacterAnchorLock {
  std::string source;  // "generated" or "confirmed_existing"
  std::string portrait_reference_id;
  std::string full_body_reference_id;
  std::string confirmed_at;
  std::optional<std::string> note;
  friend bool operator==(const CharacterAnchorLock&, const CharacterAnchorLock&) = default;
};

// An existing reference of the baseline revision, or a draft client key of a new image.
struct AnchorCandidate {
  std::string key;
  bool existing = true;
};

struct RequestedAnchorLock {
  AnchorCandidate portrait;
  AnchorCandidate full_body;
  std::string source;
  std::optional<std::string> note;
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

}  // namespace nuvra::domain::shared_helpers
