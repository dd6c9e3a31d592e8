/*
 * Turns an Office document into a live-artifact package and then tries to draw its pages into that
 * package. The package step must succeed, since its paths and its own copy of the document feed
 * the drawing. A failure in drawing or in recording the pages becomes a warning in the answer
 * instead of an error.
 */
#include "commands/workflow/office_node_preview.h"

#include <filesystem>

#include <boost/json.hpp>

#include "commands/live_artifacts/office_preview.h"
#include "domain/chat_office/office_tools.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/workbook_visual_preview.h"

namespace nuvra::commands::workflow {

namespace bj = boost::json;
namespace fs = std::filesystem;

Result<bj::value> render_workflow_office_preview(const std::string& document_path,
                                                 const std::string& artifact_id) {
  // The folder is derived from the artifact id alone, so a second run with the same id works in
  // the same folder.
  NUVRA_TRY_LET(fs::path package,
                domain::live_artifacts::live_artifact_folder(std::nullopt, artifact_id));
  live_artifacts::ChatOfficeLiveArtifactRenderRequest request;
  live_artifacts::OfficeLiveArtifactSource& source = request.source;
  source.artifact_id = artifact_id;
  source.source_path = document_path;
  source.package_dir = package.string();
  source.workspace_id = "local";
  // The title is the file name without its last extension: "/out/report.docx" gives "report".
  source.title = fs::path(document_path).stem().string();
  NUVRA_TRY_LET(live_artifacts::OfficeLiveArtifactRenderAnswer built,
                live_artifacts::render_office_live_artifact_preview(request));

  // The package's own copy is drawn: it is the file the preview stands for.
  bj::array pages;
  // Takes over the builder's warnings, so those about drawing follow them in one list; the paths
  // in built are still needed below.
  std::vector<std::string> warnings = std::move(built.warnings);
  auto drawn = domain::chat_office::render_office_page_images(
      built.original_path, package / "exports", package / "pages");
  if (!drawn) {
    warnings.push_back(drawn.error().text());
  } else if (Status recorded = domain::live_artifacts::attach_office_page_preview(
                 package, drawn->pages, drawn->pdf);
             !recorded) {
    warnings.push_back("Page preview could not be saved: " + recorded.error().text());
  } else {
    // Pages are listed only once they are recorded in the package; if that fails, the images may
    // exist on disk but "pageImages" stays empty.
    for (const fs::path& page : drawn->pages) pages.emplace_back(page.string());
  }
  bj::array warning_list;
  for (std::string& w : warnings) warning_list.emplace_back(std::move(w));
  return bj::value(bj::object{{"manifestPath", built.manifest_path},
                              {"previewPath", built.preview_path},
                              {"pageImages", std::move(pages)},
                              {"warnings", std::move(warning_list)}});
}

}  // namespace nuvra::commands::workflow
