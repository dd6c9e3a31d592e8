// Selections resolve against the index and the whole revision's resources; the library reads
// its page by keyset and turns a single asset's trouble into a warning or "unavailable".
#include "domain/design_boards/scene_selections.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <boost/json.hpp>

#include "domain/design_boards/scene_asset_files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Resolves a pinned selection to its stored representation, and lists a project's scenes page by
// page. For a fixed selection the plain field checks come first, then the manifest load, the
// digest comparison, the representation lookup and the resource budget. The library reads its
// index rows first and only then loads each row's manifest. A manifest or resource problem there
// touches only its own row, whereas in the single-revision functions it fails the call. Nothing is
// remembered between pages, so the cursor text carries the whole position.
bool lower_hex_64(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct Cursor {
  std::string updated_at;
  std::string asset_id;
};

// The cursor is a JSON array of three strings: project id, update time and asset id. No text gives
// an empty optional, which means the first page and is not a failure.
Result<std::optional<Cursor>> read_cursor(const std::optional<std::string>& text,
                                          std::string_view project_id) {
  if (!text) return std::optional<Cursor>();
  // Length is checked before parsing, so oversized text never reaches the JSON parser.
  if (text->size() > 1024) return fail("Invalid scene cursor");
  auto v = json::parse(*text);
  if (!v || !v->is_array() || v->as_array().size() != 3 ||
      !std::all_of(v->as_array().begin(), v->as_array().end(),
                   [](const bj::value& e) { return e.is_string(); })) {
    return fail("Invalid scene cursor");
  }
  const auto& a = v->as_array();
  // An update time longer than 64 characters is refused with the same message as a foreign
  // project. Its format is not checked, because it is only bound as text and compared.
  if (a[0].as_string() != project_id || a[1].as_string().size() > 64) {
    return fail("Scene cursor project mismatch");
  }
  NUVRA_TRY(validate_scene_asset_id(a[2].as_string()));
  return std::optional<Cursor>(
      Cursor{std::string(a[1].as_string()), std::string(a[2].as_string())});
}

// Anything that is not version 1 is read as version 2, and std::get throws on any other
// alternative, so a new manifest version needs its own branch here.
Status manifest_resources_usable(const std::filesystem::path& root, const SceneManifest& m) {
  if (const auto* v1 = std::get_if<SceneAssetManifestV1>(&m)) {
    return check_scene_resource_budget(root, v1->representations);
  }
  return check_spatial_manifest_resources(root, std::get<SceneAssetManifestV2>(m));
}

}  // namespace

Status validate_fixed_scene_selection(const SceneAssetSelectionV1& s) {
  if (s.schema_version != 1 || s.revision < 1 || !lower_hex_64(s.manifest_sha256)) {
    return fail("Invalid fixed scene selection");
  }
  NUVRA_TRY(validate_scene_project_id(s.project_id));
  NUVRA_TRY(validate_scene_asset_id(s.asset_id));
  return validate_scene_asset_id(s.representation_id);
}

// The ids are checked before version and digest, the reverse of the fixed form, so a selection
// with several faults reports the id first. The type inherits a default schema version of 1, so
// the caller must set 2 or it is refused here.
Status validate_spatial_scene_selection(const SceneAssetSelectionV2& s) {
  NUVRA_TRY(validate_scene_project_id(s.project_id));
  NUVRA_TRY(validate_scene_asset_id(s.asset_id));
  NUVRA_TRY(validate_scene_asset_id(s.representation_id));
  if (s.schema_version != 2 || s.revision < 1 || !lower_hex_64(s.manifest_sha256)) {
    return fail("Invalid spatial scene selection");
  }
  return ok();
}

Result<ResolvedSceneSelection> resolve_fixed_scene_selection(storage::Connection& c,
                                                             std::string_view project_id,
                                                             const std::filesystem::path& root,
                                                             const SceneAssetSelectionV1& s) {
  NUVRA_TRY(validate_fixed_scene_selection(s));
  if (s.project_id != project_id) return fail("Scene selection project mismatch");
  NUVRA_TRY_LET(auto loaded, load_scene_manifest_v1(c, project_id, root, s.asset_id, s.revision));
  // The revision number finds the manifest and the digest proves it is the one that was pinned.
  if (loaded.second != s.manifest_sha256) return fail("Scene selection manifest digest mismatch");
  const auto& reps = loaded.first.representations;
  auto chosen = std::find_if(reps.begin(), reps.end(), [&](const SceneRepresentationV1& r) {
    return r.id == s.representation_id;
  });
  if (chosen == reps.end()) return fail("Scene representation unavailable in fixed revision");
  // The budget covers every representation of the revision, not just the chosen one, so a missing
  // file of a sibling also refuses this selection.
  NUVRA_TRY(check_scene_resource_budget(root, reps));
  // The copy must be taken before the manifest is moved on the next line, because the iterator
  // points into that manifest's own list.
  SceneRepresentationV1 representation = *chosen;
  return ResolvedSceneSelection{std::move(loaded.first), std::move(loaded.second),
                                std::move(representation)};
}

Result<std::pair<SceneManifest, std::string>> load_available_scene_revision(
    storage::Connection& c, std::string_view project_id, const std::filesystem::path& root,
    std::string_view asset_id, std::uint32_t revision) {
  NUVRA_TRY_LET(auto loaded, load_scene_manifest(c, project_id, root, asset_id, revision));
  NUVRA_TRY(manifest_resources_usable(root, loaded.first));
  return loaded;
}

Result<SceneAssetPage> list_scene_asset_page(storage::Connection& c, std::string_view project_id,
                                             const std::filesystem::path& root,
                                             const std::optional<std::string>& cursor,
                                             std::uint32_t limit) {
  NUVRA_TRY(validate_scene_project_id(project_id));
  if (limit < 1 || limit > 24) return fail("Scene page limit must be 1..24");
  NUVRA_TRY_LET(auto after, read_cursor(cursor, project_id));
  struct Row {
    std::string asset_id;
    std::uint32_t revision;
    std::string updated_at;
  };
  std::vector<Row> rows;
  {
    // The WHERE clause mirrors the sort order: newest first, then ascending id among equal times.
    // After a row ("T", "a3") come the rows of time "T" with a greater id, then those with an
    // earlier time. A null time switches the condition off for the first page. Changing the order
    // without the condition would skip or repeat rows.
    NUVRA_TRY_LET(auto s, c.prepare("SELECT asset_id,revision,updated_at FROM project_scene_assets "
                                    "WHERE project_id=?1 AND archived_at IS NULL AND (?2 IS NULL "
                                    "OR updated_at<?2 OR (updated_at=?2 AND asset_id>?3)) ORDER "
                                    "BY updated_at DESC,asset_id LIMIT ?4"));
    NUVRA_TRY(s.bind_text(1, project_id));
    if (after) {
      NUVRA_TRY(s.bind_text(2, after->updated_at));
      NUVRA_TRY(s.bind_text(3, after->asset_id));
    } else {
      NUVRA_TRY(s.bind_null(2));
      NUVRA_TRY(s.bind_null(3));
    }
    // One row more than the page shows whether another page follows: a limit of 3 asks for 4, and
    // the fourth is dropped below.
    NUVRA_TRY(s.bind_int64(4, static_cast<std::int64_t>(limit) + 1));
    for (;;) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) break;
      rows.push_back(
          {s.column_text(0), static_cast<std::uint32_t>(s.column_int64(1)), s.column_text(2)});
    }
    NUVRA_TRY(s.reset());
  }
  SceneAssetPage page;
  page.has_more = rows.size() > limit;
  if (page.has_more) {
    rows.resize(limit);
    // The cursor comes from the last index row kept, not the last item, so a row that ends as a
    // warning still moves the position on.
    page.next_cursor =
        json::write(bj::array{bj::string(project_id), bj::string(rows.back().updated_at),
                              bj::string(rows.back().asset_id)});
  }
  for (const auto& row : rows) {
    auto loaded = load_scene_manifest(c, project_id, root, row.asset_id, row.revision);
    if (!loaded) {
      page.warnings.push_back(
          {row.asset_id, row.revision, "Scene manifest unavailable or unsupported"});
      // A row gives either an item or a warning, so a page can hold fewer items than its limit.
      continue;
    }
    // Only the yes or no is kept and the error text is dropped. This has to run before the visit
    // below, which moves parts out of the manifest.
    const bool available = manifest_resources_usable(root, loaded->first).has_value();
    SceneAssetSummary item;
    item.asset_id = row.asset_id;
    item.revision = row.revision;
    item.manifest_sha256 = std::move(loaded->second);
    item.availability = available ? "available" : "unavailable";
    std::visit(
        [&](auto& m) {
          item.schema_version = m.schema_version;
          item.title = std::move(m.title);
          item.description = std::move(m.description);
          item.representations = to_json_value(m.representations);
          // Just one of the two cover fields can be set, depending on the manifest version; the
          // record omits the empty one when written.
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, SceneAssetManifestV1>) {
            item.cover_representation_id = std::move(m.cover_representation_id);
          } else {
            item.cover = std::move(m.cover);
          }
        },
        loaded->first);
    page.items.push_back(std::move(item));
  }
  return page;
}

}  // namespace nuvra::domain::design_boards
