// A rebuild of the whole artifact folder would drop its versions, refresh trail and exports,
// so only the package's own files are swapped in; each swap is one rename.
#include "commands/live_artifacts/office_repair.h"

#include <fstream>
#include <sstream>

#include "domain/chat_office/office_live_artifact_package.h"
#include "domain/live_artifacts/sheet_images.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/workbook_visual_preview.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"

namespace nuvra::commands::live_artifacts {
namespace {

namespace fs = std::filesystem;
namespace la = domain::live_artifacts;
namespace co = domain::chat_office;

// The repair reads the source file into memory, builds a new package in a temporary folder beside
// the artifact's, and moves the package's parts over the artifact's own. The lock is taken before
// the build and held until the function returns. The "original" folder goes first, then the sheet
// pictures, then the files listed here. The first step that fails ends the repair with its error.
constexpr std::string_view kReplacedFiles[] = {"manifest.json", "data.json",     "provenance.json",
                                               "preview.html",  "template.html", "outline.md"};

// Wraps the storage call so that the error names the destination folder.
Status swap_folder(const fs::path& from, const fs::path& to) {
  if (Status swapped = storage::swap_folder_into_place(from, to); !swapped) {
    return fail("replace {} failed: {}", to.string(), swapped.error().text());
  }
  return ok();
}

}  // namespace

Result<OfficeRepairResult> repair_live_artifact_office_package(const la::LiveArtifactRecord& record,
                                                               const fs::path& source) {
  NUVRA_TRY_LET(fs::path folder, la::live_artifact_folder_of_manifest(record));
  std::error_code ec;
  // The non-throwing overload answers false for a missing path, a folder or a failed lookup, so
  // these share one message.
  if (!fs::is_regular_file(source, ec)) {
    return fail("Office source file does not exist: {}", source.string());
  }
  std::ifstream in(source, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // A failed open sets the fail bit without the end-of-file bit, which is the case caught here. An
  // empty file passes and reaches the builder as empty text.
  if (!in && !in.eof()) return fail("read Office source {} failed", source.string());

  NUVRA_TRY_LET(auto lock, la::lock_artifact_mutations(record.artifact_id));
  co::OfficeDeckRenderInput request;
  request.artifact_id = record.artifact_id;
  request.workspace_id = record.workspace_id;
  request.source_path = source.string();
  // Sharing the artifact's parent folder keeps the later renames within one file system, and the
  // fresh id keeps the path apart from other repairs.
  request.package_dir = (folder.parent_path() / (".office-repair-" + new_uuid_v4())).string();
  request.title = record.title;
  request.project_id = record.project_id;
  request.session_id = record.session_id;
  request.run_id = record.run_id;
  request.turn_id = record.turn_id;
  request.origin_device_id = record.origin_device_id;
  request.origin_device_label = record.origin_device_label;
  NUVRA_TRY_LET(
      co::OfficeLiveArtifactRenderResult built,
      co::build_office_live_artifact_package(bytes.str(), source.filename().string(), request));
  const fs::path package(built.package_dir);
  // Declared before the first swap, so early error returns are covered too. It is destroyed before
  // the lock, which was declared earlier.
  const storage::FolderRemovedOnExit cleanup(package);
  if (built.document_format == "office_workbook_v1") {
    la::add_workbook_visual_preview(package, built.warnings);
  }
  NUVRA_TRY(swap_folder(package / "original", folder / "original"));
  // The sheet pictures go in before the manifest that names them; pictures of an earlier
  // package that the new one does not draw are dropped.
  const fs::path sheets(la::kSheetImageFolder);
  if (fs::exists(package / sheets, ec)) {
    fs::create_directories((folder / sheets).parent_path(), ec);
    NUVRA_TRY(swap_folder(package / sheets, folder / sheets));
  } else {
    fs::remove_all(folder / sheets, ec);
  }
  for (std::string_view name : kReplacedFiles) {
    // Each listed name must exist in the built package, because renaming a missing file fails and
    // ends the repair.
    fs::rename(package / std::string(name), folder / std::string(name), ec);
    if (ec)
      return fail("replace {} failed: {}", (folder / std::string(name)).string(), ec.message());
  }
  OfficeRepairResult out;
  out.document_format = built.document_format;
  out.preview_path = (folder / "preview.html").string();
  // The answer points into the artifact's folder, not the build folder, so only the file name is
  // kept from the built path.
  out.original_path = (folder / "original" / fs::path(built.original_path).filename()).string();
  out.manifest_path = (folder / "manifest.json").string();
  out.render_status = built.render_status;
  out.warnings = built.warnings;
  return out;
}

}  // namespace nuvra::commands::live_artifacts
