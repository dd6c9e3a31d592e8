/*
 * Turns the selection in a board node's JSON into the path of a cover picture, or into nothing
 * when any step fails. The node is parsed first, then the project's root and the revision's cover
 * come from two memos owned by the caller, each filled on the first request. The memo keeps the
 * set's kind beside the path, so the comparison with the node's type is made on each call after
 * the lookup. As long as the same memos are passed in, a change on disk goes unseen.
 */
#include "domain/image_materials/board_material_cover.h"

#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/image_materials/material_set_listings.h"
#include "storage/sqlite.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Boost.JSON may hold a whole number as signed or unsigned, so both are tried. A double such as
// 1.0, a negative number or 4294967296 gives nothing rather than a truncated revision.
std::optional<std::uint32_t> selected_revision(const bj::value& v) {
  if (v.is_uint64() && v.get_uint64() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(v.get_uint64());
  }
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(v.get_int64());
  }
  return std::nullopt;
}

// A missing type, or one that is not a string, becomes the empty text and so falls through to
// character.
std::string_view expected_kind(const bj::object& node) {
  const bj::value* type = node.if_contains("type");
  const std::string_view t = type && type->is_string() ? std::string_view(type->get_string()) : "";
  if (t == "brand_kit") return "brand";
  if (t == "product_asset") return "product";
  return "character";
}

}  // namespace

Result<MaterialRevisionReadProjection> load_image_material_revision_for_read(
    storage::Connection& db, std::string_view project_id, const fs::path& root,
    std::string_view set_id, std::uint32_t revision) {
  NUVRA_TRY_LET(auto summary,
                summarize_image_material_revision(db, project_id, root, set_id, revision));
  MaterialRevisionReadProjection projection;
  // Copied out before the summary is moved on the next line, which may leave its kind empty.
  projection.kind = summary.kind;
  projection.summary = std::move(summary);
  return projection;
}

std::optional<std::string> board_node_material_cover(const bj::value& node, BoardRootMemo& roots,
                                                     std::string_view project_id,
                                                     BoardCoverMemo& covers,
                                                     storage::Connection& db) {
  const bj::object* o = node.if_object();
  const bj::value* data = o ? o->if_contains("data") : nullptr;
  const bj::value* selection =
      data && data->is_object() ? data->get_object().if_contains("materialSelection") : nullptr;
  if (!selection || !selection->is_object()) return std::nullopt;
  const bj::value* set = selection->get_object().if_contains("setId");
  const bj::value* rev = selection->get_object().if_contains("revision");
  if (!set || !set->is_string() || !rev) return std::nullopt;
  const auto revision = selected_revision(*rev);
  if (!revision) return std::nullopt;
  const std::string set_id(set->get_string());

  // The map compares with std::less<>, so this finds by string_view without building a string.
  auto root_it = roots.find(project_id);
  if (root_it == roots.end()) {
    auto entry = company::resolve_project_workspace_root(project_id);
    root_it = roots
                  .emplace(std::string(project_id),
                           entry ? std::optional(entry->workspace_root) : std::nullopt)
                  .first;
  }
  if (!root_it->second) return std::nullopt;

  // The project is part of the key, so one memo can serve nodes of several projects.
  const auto key = std::make_tuple(std::string(project_id), set_id, *revision);
  auto cover_it = covers.find(key);
  if (cover_it == covers.end()) {
    std::optional<BoardCoverLookup> lookup;
    auto read =
        load_image_material_revision_for_read(db, project_id, *root_it->second, set_id, *revision);
    if (read) {
      lookup.emplace();
      lookup->kind = read->kind;
      if (read->summary && read->summary->cover) {
        // With the error_code a file system error does not throw but counts as no file; the entry
        // then keeps its kind and has no path.
        std::error_code ec;
        const std::string& path = read->summary->cover->path;
        if (fs::is_regular_file(path, ec)) lookup->cover_path = path;
      }
    }
    cover_it = covers.emplace(key, std::move(lookup)).first;
  }
  const auto& found = cover_it->second;
  // Nodes of different types can select the same revision: from one brand entry a brand_kit node
  // gets the path and a product_asset node gets nothing.
  if (!found || !found->cover_path || found->kind != expected_kind(*o)) return std::nullopt;
  return found->cover_path;
}

}  // namespace nuvra::domain::image_materials
