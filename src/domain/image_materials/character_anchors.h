// Character sets' anchors: two pictures a set already holds confirmed as its identity portrait
// and full-body anchor, and what the operations on a set's behalf share: the request digest
// that tells a repeat from a reused operation id, the replay of a stored receipt, and the
// check that a save committed one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "domain/image_materials/material_set_records.h"
#include "domain/image_materials/material_set_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::image_materials {

struct ConfirmCharacterAnchorsInput {
  std::string operation_id;
  std::string project_id;
  std::string set_id;
  std::uint32_t expected_revision = 0;
  std::string portrait_reference_id;
  std::string full_body_reference_id;
  friend bool operator==(const ConfirmCharacterAnchorsInput&,
                         const ConfirmCharacterAnchorsInput&) = default;
};
NUVRA_RECORD(ConfirmCharacterAnchorsInput, "ConfirmCharacterAnchorsInput",
             field("operationId", &T::operation_id), field("projectId", &T::project_id),
             field("setId", &T::set_id), field("expectedRevision", &T::expected_revision),
             field("portraitReferenceId", &T::portrait_reference_id),
             field("fullBodyReferenceId", &T::full_body_reference_id), deny_unknown_fields());

inline constexpr std::string_view kAnchorConfirmationContract =
    "nuvra.character_anchor_confirmation.v1";

// SHA-256 (lowercase hex) of {"contract", "input"} as compact JSON with every object's keys in
// byte order.
std::string compute_request_digest(std::string_view contract, const boost::json::value& input);

// The receipt stored under the operation id in the project, if any; a receipt of another
// request (another digest, or another set when `set_id` is given) is refused.
Result<std::optional<AcceptImageMaterialCandidateReceipt>> find_operation_receipt(
    storage::Connection& db, std::string_view project_id, std::string_view operation_id,
    std::string_view request_digest, const std::optional<std::string>& set_id);

// The receipt a save committed, or `message` when it committed none.
Result<AcceptImageMaterialCandidateReceipt> committed_receipt(const SavedMaterialSet& saved,
                                                              std::string_view message);

// Pins two pictures of the revision the user saw as the set's anchors ("confirmed_existing")
// in a new, otherwise unchanged revision. Repeating the operation answers its stored receipt.
Result<AcceptImageMaterialCandidateReceipt> confirm_character_anchors(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    const ConfirmCharacterAnchorsInput& input);

}  // namespace nuvra::domain::image_materials
