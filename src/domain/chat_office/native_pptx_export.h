// A structured deck description exported as an editable PowerPoint file of native shapes: the
// drawing is done by the native PPTX bridge script under Node; this side checks the request and
// the template, prepares the bridge's files, runs it and reads its report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_office/office_live_artifact_package.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

struct NativePresentationPptxExportResult {
  std::string status = "ready";
  std::string output_path, file_name;
  std::string media_type =
      "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  std::uint64_t bytes = 0;
  std::uint64_t slide_count = 0;
  std::string editability, source_runner, report_path, svg_dir;
  std::vector<std::string> evidence_refs;
  boost::json::value redaction_report;
  std::optional<std::string> template_status;
  std::optional<std::uint64_t> template_layout_count;
};
NUVRA_RECORD(NativePresentationPptxExportResult, "NativePresentationPptxExportResult",
             field("status", &T::status), field("outputPath", &T::output_path),
             field("fileName", &T::file_name), field("mediaType", &T::media_type),
             field("bytes", &T::bytes), field("slideCount", &T::slide_count),
             field("editability", &T::editability), field("sourceRunner", &T::source_runner),
             field("reportPath", &T::report_path), field("svgDir", &T::svg_dir),
             field("evidenceRefs", &T::evidence_refs),
             field("redactionReport", &T::redaction_report),
             field("templateStatus", &T::template_status),
             field("templateLayoutCount", &T::template_layout_count))

// What the answer leaves out when the bridge does not say.
boost::json::value default_native_redaction_report();

Result<NativePresentationPptxExportResult> export_native_presentation_pptx(
    const CreateNativePresentationPptxExportInput& input);

}  // namespace nuvra::domain::chat_office
