// Where delivery evidence lives beside a video project, the trusted-file operations that sit
// on the registration platform gate, file digests, evidence writes, baseline registration
// files and the lookup of a company deliverable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/deliverables.h"
#include "domain/company/records.h"
#include "domain/video_editor/project_delivery_evidence/registration_gate.h"
#include "platform/file_handle.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kBaselineRegistrationSchema =
    "nuvra.video.baseline_registration.v1";

// A baseline registration as its file holds it.
struct BaselineRegistration {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  std::string render_ref;
  std::string deliverable_ref;
  boost::json::value revision;
  std::string status;
  std::string output_digest;
  bool pending_approval = false;
};
boost::json::value to_json_value(const BaselineRegistration& registration);

// The absolute root of plain folder names. Errors: "video_project_workspace_root_missing",
// "video_project_baseline_workspace_invalid".
Result<std::filesystem::path> resolve_workspace_root(const company::Project& project);

// root / "Video" / video / "revisions" / revision.
Result<std::filesystem::path> revision_folder(const company::Project& project,
                                              std::string_view video_project_id,
                                              std::string_view revision_id);

// revision folder / "render" / "<render job>.registration.json", every id checked first.
Result<std::filesystem::path> registration_file_path(const company::Project& project,
                                                     std::string_view video_project_id,
                                                     std::string_view revision_id,
                                                     std::string_view render_job_id);

// "sha256:<hex>" of the file from its position to its end; closes the file either way.
// Error: "video_project_baseline_output_read_failed".
Result<std::string> file_sha256_digest(platform::FileHandle file);

Result<platform::FileHandle> open_registered_file(const std::filesystem::path& path);
// "video_project_baseline_file_invalid" unless a registered regular file is there.
Status verify_baseline_file(const std::filesystem::path& path);
// "video_project_baseline_output_read_failed" when the file cannot be opened or read.
Result<std::string> registered_file_digest(const std::filesystem::path& path);
// "video_project_delivery_producer_untrusted" when it cannot be read or is not JSON.
Result<boost::json::value> read_producer_evidence(const std::filesystem::path& path);
// "video_project_baseline_registration_file_invalid" for an unreadable or malformed file.
Result<BaselineRegistration> read_baseline_registration(const company::Project& project,
                                                        std::string_view video_project_id,
                                                        std::string_view revision_id,
                                                        std::string_view render_job_ref);
// Pretty, key-sorted, through ".delivery-evidence-<uuid>.tmp"; a failed write leaves the old
// file. Error: "video_project_delivery_evidence_write_failed".
Status write_delivery_evidence(const std::filesystem::path& path, const boost::json::value& value);
// Writes a baseline registration file beside its render evidence.
Status write_baseline_registration(const company::Project& project,
                                   const BaselineRegistration& registration);

// The live deliverables of the project with that id (callers require exactly one).
Result<std::vector<company::Deliverable>> load_project_deliverable(
    const company::Project& project, std::string_view deliverable_id);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
