// The asset picker's listing: files taken from the folder listing only, uses counted from one
// walk over each active board document.
#include "domain/design_boards/previs_asset_listing.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <boost/json.hpp>

#include "domain/design_boards/board_store.h"
#include "domain/design_boards/previs_asset_store.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Walks the document depth first and adds to uses, which the caller may pass in already filled, so
// several boards sum up. An object whose assetRef has a string digest counts once: under its own
// name if it has one, else as "background" if it is the direct value of a member with that key.
// Other unnamed references are not counted.
void count_previs_asset_uses(const bj::value& value, bool under_background, PrevisAssetUses& uses) {
  if (const auto* a = value.if_array()) {
    // The flag does not pass through an array, so an unnamed object in a list under "background"
    // is not counted.
    for (const auto& element : *a) count_previs_asset_uses(element, false, uses);
    return;
  }
  const auto* o = value.if_object();
  if (o == nullptr) return;
  const auto* ref = o->if_contains("assetRef");
  const auto* digest = ref && ref->is_object() ? ref->as_object().if_contains("digest") : nullptr;
  if (digest != nullptr && digest->is_string()) {
    const auto* name = o->if_contains("name");
    if (name != nullptr && name->is_string()) {
      ++uses[std::string(digest->as_string())][std::string(name->as_string())];
    } else if (under_background) {
      ++uses[std::string(digest->as_string())]["background"];
    }
  }
  // The walk goes on below an object that was just counted, so references nested inside it are
  // found too.
  for (const auto& m : *o) count_previs_asset_uses(m.value(), m.key() == "background", uses);
}

Result<std::vector<PrevisProjectAssetEntry>> list_previs_project_assets(
    std::string_view project_id) {
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  PrevisAssetUses uses;
  {
    NUVRA_TRY_LET(auto s, c.prepare("SELECT document_json FROM design_boards WHERE "
                                    "project_id=?1 AND archived_at IS NULL"));
    NUVRA_TRY(s.bind_text(1, checked));
    for (;;) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) break;
      // A board whose text does not parse adds no uses and does not fail the listing.
      if (auto doc = json::parse(s.column_text(0))) count_previs_asset_uses(*doc, false, uses);
    }
    NUVRA_TRY(s.reset());
  }
  const fs::path folder = project.workspace_root / "Design" / "Previs" / "Assets";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A project without the folder simply has no assets yet. Other errors are passed on, so an
  // unreadable folder is not shown as an empty one.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<PrevisProjectAssetEntry>{};
  if (ec) return fail(ec.message());
  std::vector<PrevisProjectAssetEntry> listed;
  for (const auto& entry : it) {
    const std::string stem = entry.path().stem().string();
    const std::string extension = entry.path().extension().string();
    if (!is_valid_utf8(stem) || !is_valid_utf8(extension)) continue;
    std::string kind;
    if (extension == ".glb") {
      kind = "model";
    } else if (extension == ".png") {
      kind = "background";
    } else {
      continue;
    }
    PrevisAssetRef ref;
    ref.digest = stem;
    // This has to be spelled exactly as the store builds its paths, because the check below
    // compares the whole string.
    ref.relative_path = "Design/Previs/Assets/" + stem + extension;
    ref.kind = kind;
    // The stem must be 64 lower-case hex digits, which also keeps out the store's unfinished
    // ".tmp" files. The digest is taken from the name here; the contents are not read.
    if (!verify_scene_asset_digest(ref)) continue;
    std::error_code entry_ec;
    // The status is that of the entry itself, so a link is left out even if it leads to a regular
    // file. A file that can no longer be queried is skipped.
    const auto status = entry.symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const auto size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(written));
    PrevisProjectAssetEntry listed_entry{ref, size, format_rfc3339(at), {}, 0};
    // Counts are summed over the names: two references as "Chair" and one as "Table" give both
    // names and 3 uses. An asset no active board uses stays listed with 0.
    if (auto found = uses.find(stem); found != uses.end()) {
      for (const auto& [name, n] : found->second) {
        listed_entry.names.push_back(name);
        listed_entry.uses += n;
      }
    }
    listed.push_back(std::move(listed_entry));
  }
  // Times are compared as their formatted text, and an entry without a time goes last.
  std::sort(listed.begin(), listed.end(),
            [](const PrevisProjectAssetEntry& a, const PrevisProjectAssetEntry& b) {
              if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
              return a.reference.digest < b.reference.digest;
            });
  return listed;
}

}  // namespace nuvra::domain::design_boards
