/*
 * Turns an office source file into a live artifact package and answers with its paths, preview
 * state and stored record. Both entry points keep one order: settle the source path, refuse a
 * package folder with foreign content, read the whole source, build the package, reconcile the
 * workspace, then load the record. The folder check must precede the build, which deletes what
 * stood there. The document path also draws workbook sheets and writes the delivery record, whose
 * warnings become those of the answer.
 */
#include "commands/live_artifacts/office_preview.h"

#include <system_error>

#include <boost/json/object.hpp>

#include "domain/chat_office/delivery_record.h"
#include "domain/chat_office/office_live_artifact_package.h"
#include "domain/chat_office/office_text.h"
#include "domain/live_artifacts/maintenance.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/workbook_visual_preview.h"
#include "storage/atomic_file.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::commands::live_artifacts {
namespace {

namespace fs = std::filesystem;
namespace la = domain::live_artifacts;
namespace co = domain::chat_office;

// The package build sets aside whatever stands at the folder and deletes it once the new
// package is in place.
Status check_replaceable_package_dir(std::string_view package_dir) {
  const fs::path folder(std::string(trim(package_dir)));
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link to a folder does not count as
  // a directory and is refused.
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return ok();
  if (fs::is_directory(status)) {
    if (fs::is_empty(folder, ec) && !ec) return ok();
    // A regular file named manifest.json is enough to recognise a package; its content is not
    // read.
    if (fs::is_regular_file(fs::symlink_status(folder / "manifest.json", ec))) return ok();
  }
  return fail("packageDir holds something other than an Office live artifact package: {}",
              folder.string());
}

// `what` names the source in the error: "Office artifact" or "Office deck".
Result<std::string> read_source(const fs::path& path, std::string_view what = "Office artifact") {
  // Two layers come back: an error when reading failed, and an empty optional when there is no
  // file. The second is given the system's "no such file" text, so both refusals read alike.
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) {
    return fail("Failed to read {} source {}: {}", what, path.string(), bytes.error().text());
  }
  if (!*bytes) {
    return fail("Failed to read {} source {}: {}", what, path.string(),
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  return std::move(**bytes);
}

}  // namespace

Result<OfficeLiveArtifactRenderAnswer> render_office_live_artifact_preview(
    const ChatOfficeLiveArtifactRenderRequest& request) {
  const OfficeLiveArtifactSource& s = request.source;
  NUVRA_TRY_LET(std::string source_path, co::require_source_path(s.source_path));
  // With a blank folder there is nothing to check yet, and the build receives the blank value.
  if (!is_blank(s.package_dir)) NUVRA_TRY(check_replaceable_package_dir(s.package_dir));
  NUVRA_TRY_LET(std::string bytes, read_source(source_path));
  std::string name = fs::path(source_path).filename().string();
  if (name.empty()) name = "artifact";

  // The fields are matched by position, and many share a type, so a swapped pair would still
  // compile.
  co::OfficeDeckRenderInput input{
      s.artifact_id, s.source_path,      s.package_dir,         s.workspace_id,
      s.title,       s.project_id,       s.session_id,          s.run_id,
      s.turn_id,     s.origin_device_id, s.origin_device_label, s.source_runner};
  NUVRA_TRY_LET(co::OfficeLiveArtifactRenderResult built,
                co::build_office_live_artifact_package(bytes, name, input));
  // This runs before the preview below is put together, so that warnings from drawing the sheets
  // reach the delivery record.
  if (built.document_format == "office_workbook_v1") {
    la::add_workbook_visual_preview(built.package_dir, built.warnings);
  }

  OfficeLiveArtifactRenderAnswer out;
  (void)la::reconcile_live_artifacts(built.workspace_id);
  // Loaded after the reconcile, so that the new package can be found. A failed or empty lookup
  // does not fail the render.
  if (auto record = la::load_live_artifact_record(built.artifact_id); record && *record) {
    out.live_artifact = std::move(**record);
  }

  // Filled before the moves further down empty these fields of built.
  co::OfficeArtifactPreview preview{built.package_dir, built.manifest_path, built.original_path,
                                    built.warnings};
  co::DeliveryRecordInput delivery;
  delivery.main_file_path = source_path;
  if (request.delivery_checks) {
    boost::json::object checks;
    // A repeated key would keep its last value.
    for (const auto& [key, value] : *request.delivery_checks) checks[key] = value;
    delivery.delivery_checks = std::move(checks);
  }
  delivery.pdf_path = request.pdf_path;
  delivery.delivery_checked_files = request.delivery_checked_files;
  // The package is already in place here, so an error ends the call but leaves the folder
  // replaced.
  NUVRA_TRY_LET(co::DeliveryRecordOutcome recorded,
                co::write_chat_office_delivery_record(preview, delivery));

  out.artifact_id = std::move(built.artifact_id);
  out.workspace_id = std::move(built.workspace_id);
  out.package_dir = std::move(built.package_dir);
  out.manifest_path = std::move(built.manifest_path);
  out.preview_path = std::move(built.preview_path);
  out.original_path = std::move(built.original_path);
  out.outline_path = std::move(built.outline_path);
  out.document_format = std::move(built.document_format);
  out.preview_kind = std::move(built.preview_kind);
  out.render_status = std::move(built.render_status);
  out.summary_json = std::move(built.summary_json);
  // These come from the delivery record, which was handed the build's warnings through preview.
  out.warnings = std::move(recorded.warnings);
  out.pdf_path = std::move(recorded.pdf_path);
  out.delivery_checked_files = std::move(recorded.delivery_checked_files);
  return out;
}

Result<co::OfficeDeckRenderResult> render_office_deck_preview(const co::OfficeDeckRenderInput& input) {
  NUVRA_TRY_LET(std::string source_path, co::require_source_path(input.source_path));
  if (!is_blank(input.package_dir)) NUVRA_TRY(check_replaceable_package_dir(input.package_dir));
  NUVRA_TRY_LET(std::string bytes, read_source(source_path, "Office deck"));
  std::string name = fs::path(source_path).filename().string();
  // A name that is not valid UTF-8 is replaced too, since it could not be written as JSON text.
  if (name.empty() || !is_valid_utf8(name)) name = "deck.pptx";
  NUVRA_TRY_LET(co::OfficeDeckRenderResult built,
                co::build_office_deck_package(bytes, name, input,
                                              co::installed_deck_renderer_toolkit()));
  (void)la::reconcile_live_artifacts(built.workspace_id);
  // As above, a missing record leaves the render successful.
  if (auto record = la::load_live_artifact_record(built.artifact_id); record && *record)
    built.live_artifact = to_ordered_json(**record);
  return built;
}

}  // namespace nuvra::commands::live_artifacts
