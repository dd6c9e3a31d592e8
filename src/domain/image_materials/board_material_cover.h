// The cover picture a design board node shows for the material set revision it selected, and
// the read of a revision that gives it: its kind and its summary with the cover's full path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/fwd.hpp>

#include "domain/image_materials/material_set_records.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::image_materials {

struct MaterialRevisionReadProjection {
  std::string kind;
  std::optional<ImageMaterialSetSummary> summary;
};
// The revision's manifest checked against its pinned digest and identity; its pictures are not
// read.
Result<MaterialRevisionReadProjection> load_image_material_revision_for_read(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& root,
    std::string_view set_id, std::uint32_t revision);

// What one scan over a board's nodes has looked up already, so each project root and each
// revision is read at most once. A failure is remembered as absent.
using BoardRootMemo = std::map<std::string, std::optional<std::filesystem::path>, std::less<>>;
struct BoardCoverLookup {
  std::string kind;
  std::optional<std::string> cover_path;
};
using BoardCoverMemo =
    std::map<std::tuple<std::string, std::string, std::uint32_t>, std::optional<BoardCoverLookup>>;

// The cover file of the node's `data.materialSelection` (`setId`, `revision`) when the set's
// kind is the one the node's type shows ("brand_kit": brand, "product_asset": product, any
// other: character) and the file exists.
std::optional<std::string> board_node_material_cover(const boost::json::value& node,
                                                     BoardRootMemo& roots,
                                                     std::string_view project_id,
                                                     BoardCoverMemo& covers,
                                                     storage::Connection& db);

}  // namespace nuvra::domain::image_materials
