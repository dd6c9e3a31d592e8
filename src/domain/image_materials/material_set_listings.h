// The library's two views of a project's live material sets: every set loaded and checked as
// its latest revision, and pages of light summaries from the summary index (rebuilt from the
// manifest where the index has no row for the current revision). Nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image_materials/material_set_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::image_materials {

// A set that could not be read, and why.
struct ImageMaterialSetWarning {
  std::string set_id;
  std::string message;
};
NUVRA_RECORD(ImageMaterialSetWarning, "ImageMaterialSetWarning", field("setId", &T::set_id),
             field("message", &T::message));

struct MaterialSetList {
  std::vector<ImageMaterialSet> sets;
  std::vector<ImageMaterialSetWarning> warnings;
};
// Newest change first, then by id.
Result<MaterialSetList> list_project_material_sets(storage::Connection& db,
                                                   std::string_view project_id,
                                                   const std::filesystem::path& project_dir);

struct MaterialSummaryList {
  std::vector<ImageMaterialSetSummary> items;
  std::optional<std::string> next_cursor;
  std::vector<ImageMaterialSetWarning> warnings;
};
// One page after `cursor` (none or blank: the first); `limit` as the page size rule says.
Result<MaterialSummaryList> read_material_summary_page(storage::Connection& db,
                                                       std::string_view project_id,
                                                       const std::filesystem::path& project_dir,
                                                       const std::optional<std::string>& cursor,
                                                       std::optional<std::uint32_t> limit);

// The summary of a revision built from its checked manifest, the cover's path made absolute.
Result<ImageMaterialSetSummary> summarize_image_material_revision(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    std::string_view set_id, std::uint32_t revision);

// Of the start and the items, the one whose capture time is earliest; an item whose time does
// not parse is passed over, a start without a parsable time gives way to any item that has
// one, and on equal times the one found first stays.
std::optional<ImageMaterialCaptureSource> earliest_capture_time(
    const std::vector<ImageMaterialCaptureSource>& items,
    std::optional<ImageMaterialCaptureSource> start);

}  // namespace nuvra::domain::image_materials
