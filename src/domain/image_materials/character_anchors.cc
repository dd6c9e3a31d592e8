/*
 * Turns a user's choice of two images into a new revision of the set that carries them as anchors.
 * The input is checked first, then its digest is looked up under the operation id, and a stored
 * receipt ends the call there. Otherwise the expected revision is loaded, both images are checked
 * against it, and a draft is saved together with the operation id and digest. The digest and
 * receipt helpers take the contract, digest or message as arguments, so they are not tied to
 * confirmation.
 */
#include "domain/image_materials/character_anchors.h"

#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

namespace bj = boost::json;

// The role is compared with the image's stored role, while the label only goes into messages,
// hence full_body beside full-body.
struct AnchorSlot {
  std::string_view role;
  std::string_view label;
};
constexpr AnchorSlot kPortrait{"portrait", "portrait"};
constexpr AnchorSlot kFullBody{"full_body", "full-body"};

Status check_operation_id(std::string_view operation_id) {
  // The limit counts characters: 200 pass and 201 fail, with the same message as a blank id.
  if (is_blank(operation_id) || char_count(operation_id) > 200) {
    return fail("Character anchor operation id is required");
  }
  return {};
}

// The slot's picture in the revision: present with the slot's role, and available.
Status check_anchor_picture(const ImageMaterialSet& set, const std::string& id,
                            const AnchorSlot& slot) {
  for (const auto& image : set.images) {
    // An image without a role compares as an empty string and so fits neither slot. A known id
    // with the wrong role is skipped too and ends in the same error as an unknown id.
    if (image.id != id || image.role.value_or("") != slot.role) continue;
    if (!image.available)
      return fail("The " + std::string(slot.label) + " anchor image is unavailable");
    return {};
  }
  return fail("The " + std::string(slot.label) + " anchor is not a " + std::string(slot.label) +
              " image in this revision");
}

}  // namespace

std::string compute_request_digest(std::string_view contract, const bj::value& input) {
  // The contract name is hashed along with the input, so equal inputs under different contracts
  // get different digests.
  const bj::value document = bj::object{{"contract", contract}, {"input", input}};
  return sha256_hex_of_bytes(json::write(document));
}

Result<std::optional<AcceptImageMaterialCandidateReceipt>> find_operation_receipt(
    storage::Connection& db, std::string_view project_id, std::string_view operation_id,
    std::string_view request_digest, const std::optional<std::string>& set_id) {
  // The query leaves digest and set out of its condition and reads them back instead. Filtering on
  // them would make a reused operation id look like an unused one.
  NUVRA_TRY_LET(auto s, db.prepare("SELECT set_id,request_sha256,receipt_json FROM "
                                   "image_material_candidate_acceptances WHERE project_id=?1 AND "
                                   "operation_id=?2"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, operation_id));
  NUVRA_TRY_LET(auto step, s.step());
  // No row means the id is still free in this project, which is a success with an empty optional.
  if (step != storage::StepResult::kRow)
    return std::optional<AcceptImageMaterialCandidateReceipt>();
  // Without a set id the digest alone decides.
  if (s.column_text(1) != request_digest || (set_id && s.column_text(0) != *set_id)) {
    return fail("Character anchor operation id was already used for a different request");
  }
  auto receipt = from_json_text<AcceptImageMaterialCandidateReceipt>(s.column_text(2));
  // An unreadable receipt has to be an error: an empty result would tell the caller to carry out
  // the operation again.
  if (!receipt) return fail("Character anchor acceptance receipt is corrupt");
  return std::optional<AcceptImageMaterialCandidateReceipt>(std::move(*receipt));
}

Result<AcceptImageMaterialCandidateReceipt> committed_receipt(const SavedMaterialSet& saved,
                                                              std::string_view message) {
  if (!saved.receipt) return fail(std::string(message));
  return *saved.receipt;
}

Result<AcceptImageMaterialCandidateReceipt> confirm_character_anchors(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    const ConfirmCharacterAnchorsInput& input) {
  if (input.project_id != project_id) return fail("Character anchor project owner mismatch");
  NUVRA_TRY(check_operation_id(input.operation_id));
  if (input.portrait_reference_id == input.full_body_reference_id) {
    return fail("Choose two different images for the portrait and full-body anchors");
  }
  // The digest covers every field of the input, so the same operation id with, say, a different
  // expected revision counts as a different request.
  const std::string digest =
      compute_request_digest(kAnchorConfirmationContract, to_json_value(input));
  // This lookup has to precede the checks on the set, so that a repeat gets its receipt whatever
  // those checks would now say.
  NUVRA_TRY_LET(auto stored,
                find_operation_receipt(db, project_id, input.operation_id, digest, input.set_id));
  if (stored) return std::move(*stored);

  NUVRA_TRY_LET(const ImageMaterialSet set,
                load_image_material_revision(db, project_id, project_dir, input.set_id,
                                             input.expected_revision));
  if (set.kind != ImageMaterialKind::kCharacter)
    return fail("Character anchors require a character material set");
  NUVRA_TRY(check_anchor_picture(set, input.portrait_reference_id, kPortrait));
  NUVRA_TRY(check_anchor_picture(set, input.full_body_reference_id, kFullBody));
  // Only the same pair in the same slots is refused; replacing one of the two anchors goes
  // through.
  if (set.anchor_lock && set.anchor_lock->portrait_reference_id == input.portrait_reference_id &&
      set.anchor_lock->full_body_reference_id == input.full_body_reference_id) {
    return fail("These images are already the character's anchors");
  }

  MaterialSetDraft draft = next_character_draft(set, {});
  draft.expected_revision = input.expected_revision;
  draft.cover_reference_id = set.cover_reference_id;
  // Each candidate is given just its key, so its existing flag stays true and the ids count as
  // references of the loaded revision, not as draft keys.
  draft.anchor_lock = RequestedAnchorLock{{input.portrait_reference_id},
                                          {input.full_body_reference_id},
                                          CharacterAnchorLockSource::kConfirmedExisting,
                                          input.operation_id};
  // The save receives the same digest the lookup compared; a different one here would make a
  // repeat look like another request.
  const MaterialSetOperation operation{input.operation_id, digest, {}, {}, {}};
  NUVRA_TRY_LET(const SavedMaterialSet saved,
                save_image_material_revision(db, project_id, project_dir, draft, operation));
  // A save that succeeds but brings no receipt is still reported as a failure.
  return committed_receipt(saved, "Character anchor confirmation receipt was not committed");
}

}  // namespace nuvra::domain::image_materials
