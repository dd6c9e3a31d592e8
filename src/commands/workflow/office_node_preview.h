// The live-artifact preview of an Office file a workflow node wrote: the chat office package of
// the file, with its pages drawn by LibreOffice and Poppler.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::workflow {

// Builds the package of `document_path` (a .docx or .xlsx) as the chat's office preview does,
// under the default project's live artifacts as `artifact_id`, then draws its pages into the
// package and records them in its manifest. Answers {"manifestPath", "previewPath",
// "pageImages", "warnings"}; pages that cannot be drawn (no LibreOffice or Poppler, a failed
// conversion) leave "pageImages" empty and say why in "warnings". Fails only when the package
// itself cannot be built.
Result<boost::json::value> render_workflow_office_preview(const std::string& document_path,
                                                          const std::string& artifact_id);

}  // namespace nuvra::commands::workflow
