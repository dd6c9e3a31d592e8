// Character sheets cut into a character set's pictures: a generated sheet of five turnaround
// views or nine expressions on a light background is split at its light gutters, every cell is
// checked to hold a subject clear of its edges, and the crops the user previewed (pinned by a
// digest) are saved as a new revision once per operation id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image_materials/candidate_acceptance.h"
#include "domain/image_materials/material_set_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::image_materials {

enum class CharacterSheetLayout { kTurnaroundFive, kExpressionNine };
NUVRA_STRING_ENUM(CharacterSheetLayout, "CharacterSheetLayout",
                  value(CharacterSheetLayout::kTurnaroundFive, "turnaround_five"),
                  value(CharacterSheetLayout::kExpressionNine, "expression_nine"));

struct PreviewCharacterSheetGridInput {
  std::string project_id;
  ImageMaterialCandidateSource source;
  CharacterSheetLayout layout = CharacterSheetLayout::kTurnaroundFive;
  friend bool operator==(const PreviewCharacterSheetGridInput&,
                         const PreviewCharacterSheetGridInput&) = default;
};
NUVRA_RECORD(PreviewCharacterSheetGridInput, "PreviewCharacterSheetGridInput",
             field("projectId", &T::project_id), field("source", &T::source),
             field("layout", &T::layout), deny_unknown_fields());

struct CharacterSheetGridCell {
  std::uint32_t index = 0;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CharacterSheetGridCell&, const CharacterSheetGridCell&) = default;
};
NUVRA_RECORD(CharacterSheetGridCell, "CharacterSheetGridCell", field("index", &T::index),
             field("row", &T::row), field("column", &T::column), field("x", &T::x),
             field("y", &T::y), field("width", &T::width), field("height", &T::height));

struct CharacterSheetGridPreview {
  CharacterSheetLayout layout = CharacterSheetLayout::kTurnaroundFive;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::vector<CharacterSheetGridCell> crops;
  std::string validation_digest;
};
NUVRA_RECORD(CharacterSheetGridPreview, "CharacterSheetGridPreview", field("layout", &T::layout),
             field("sourceWidth", &T::source_width), field("sourceHeight", &T::source_height),
             field("crops", &T::crops), field("validationDigest", &T::validation_digest));

struct AcceptCharacterSheetCropsInput {
  std::string operation_id;
  std::string project_id;
  std::string set_id;
  std::uint32_t expected_revision = 0;
  ImageMaterialCandidateSource source;
  CharacterSheetLayout layout = CharacterSheetLayout::kTurnaroundFive;
  std::string validation_digest;
  std::string target_role;
  std::string client_key_prefix;
  friend bool operator==(const AcceptCharacterSheetCropsInput&,
                         const AcceptCharacterSheetCropsInput&) = default;
};
NUVRA_RECORD(AcceptCharacterSheetCropsInput, "AcceptCharacterSheetCropsInput",
             field("operationId", &T::operation_id), field("projectId", &T::project_id),
             field("setId", &T::set_id), field("expectedRevision", &T::expected_revision),
             field("source", &T::source), field("layout", &T::layout),
             field("validationDigest", &T::validation_digest), field("targetRole", &T::target_role),
             field("clientKeyPrefix", &T::client_key_prefix), deny_unknown_fields());

// The grid of a sheet already decoded (8-bit RGBA, row by row): the crops, or the first cell
// or gutter that fails. Exposed for the tests of the analysis alone.
Result<std::vector<CharacterSheetGridCell>> analyse_character_sheet(
    CharacterSheetLayout layout, std::uint32_t width, std::uint32_t height,
    const std::vector<std::uint8_t>& rgba);

// Writes nothing: the sheet of a ready image job of the project, its crops and their digest.
Result<CharacterSheetGridPreview> preview_character_sheet_grid(
    storage::Connection& db, std::string_view project_id,
    const PreviewCharacterSheetGridInput& input);

// The previewed crops as PNG pictures appended to the character set's revision the user saw.
Result<AcceptImageMaterialCandidateReceipt> accept_character_sheet_crops(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    const AcceptCharacterSheetCropsInput& input);

}  // namespace nuvra::domain::image_materials
