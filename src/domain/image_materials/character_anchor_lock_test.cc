// The anchor lock decision of a material set save: requested, carried over, dropped.
#include "domain/image_materials/character_anchor_lock.h"

#include <gtest/gtest.h>

namespace nuvra::domain::image_materials {
namespace {

AnchorLockInput character_save() {
  // There are two full-body entries, so a test can tell r2, reached from the old id, from r3,
  // reached from the draft key. The key draft-x leads to the portrait r1, which lets a draft image
  // fill the portrait slot.
  AnchorLockInput in;
  in.character_set = true;
  in.entries = {{"r1", "portrait"}, {"r2", "full_body"}, {"r3", "full_body"}};
  in.existing_reference_ids = {{"old-p", "r1"}, {"old-f", "r2"}};
  in.draft_reference_ids = {{"draft-f", "r3"}, {"draft-x", "r1"}};
  in.saved_at = "2026-01-02T00:00:00+00:00";
  return in;
}

TEST(CharacterAnchorLock, RequestedCarriedOverOrDropped) {
  AnchorLockInput in = character_save();
  in.requested = RequestedAnchorLock{
      {"old-p"}, {"draft-f", false}, CharacterAnchorLockSource::kGenerated, "op"};
  // This baseline would resolve to r1 and r2, so the r3 expected below shows that the request
  // wins.
  in.baseline = CharacterAnchorLock{"old-p", "old-f", "2025-01-01", "n",
                                    CharacterAnchorLockSource::kConfirmedExisting};
  auto requested = resolve_character_anchor_lock(in);
  // The first check is that the call succeeded, the second that the optional inside holds a lock.
  ASSERT_TRUE(requested && *requested);
  EXPECT_EQ(**requested, (CharacterAnchorLock{"r1", "r3", "2026-01-02T00:00:00+00:00", "op",
                                              CharacterAnchorLockSource::kGenerated}));

  struct Refusal {
    AnchorCandidate portrait, full_body;
    std::string error;
  };
  // In order: old-f becomes r2, which is a full-body image; missing has no mapping at all; draft-x
  // becomes r1 and passes as portrait, but then old-p also becomes r1 and fails as full body.
  const Refusal refusals[] = {
      {{"old-f"}, {"old-p"}, "The portrait anchor is not a portrait image in this revision"},
      {{"missing"}, {"old-f"}, "The portrait anchor is not a portrait image in this revision"},
      {{"draft-x", false},
       {"old-p"},
       "The full-body anchor is not a full-body image in this revision"},
  };
  for (const Refusal& r : refusals) {
    in.requested =
        RequestedAnchorLock{r.portrait, r.full_body, CharacterAnchorLockSource::kGenerated, "op"};
    EXPECT_EQ(resolve_character_anchor_lock(in).error().text(), r.error) << r.portrait.key;
  }

  // Without a request the baseline lock moves to the new ids and keeps its time.
  in.requested.reset();
  // The old full-body id now leads to r3, so the expected lock can only come from translating the
  // baseline's ids again.
  in.existing_reference_ids = {{"old-p", "r1"}, {"old-f", "r3"}};
  auto carried = resolve_character_anchor_lock(in);
  ASSERT_TRUE(carried && *carried);
  EXPECT_EQ(**carried, (CharacterAnchorLock{"r1", "r3", "2025-01-01", "n",
                                            CharacterAnchorLockSource::kConfirmedExisting}));
  // The portrait still resolves to r1, yet the lock must go as a whole. The dereference reads the
  // successful result, so the check is for an empty optional, not for an error.
  in.existing_reference_ids.erase("old-f");
  EXPECT_FALSE(*resolve_character_anchor_lock(in));

  AnchorLockInput product = character_save();
  product.character_set = false;
  EXPECT_FALSE(*resolve_character_anchor_lock(product));
  // Both ids would resolve in a character set, which leaves the cleared flag as the sole reason
  // for the refusal.
  product.requested =
      RequestedAnchorLock{{"old-p"}, {"old-f"}, CharacterAnchorLockSource::kGenerated, "op"};
  EXPECT_EQ(resolve_character_anchor_lock(product).error().text(),
            "Only character sets can lock identity anchors");
}

}  // namespace
}  // namespace nuvra::domain::image_materials
