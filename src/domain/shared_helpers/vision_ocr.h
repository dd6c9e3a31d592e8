// Text recognition of local image sources for the office and vision work: a bounded request
// to the computer-use service per source, a page per source and an overall status. The service
// is not available on this platform, so every readable source ends as a skipped page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow_expressions/node_parameters.h"
#include "utils/record.h"

namespace nuvra::platform {
class ComputerUseService;
}

namespace nuvra::domain::shared_helpers {

// The request records are the workflow node's own.
using workflow_expressions::VisionOcrExtractInput;
using workflow_expressions::VisionOcrSource;

struct VisionOcrDiagnostic {
  std::string severity = "warning";
  std::string reason_code;
  std::string summary;
  std::optional<std::string> source_ref;
};
NUVRA_RECORD(VisionOcrDiagnostic, "VisionOcrDiagnostic", field("severity", &T::severity),
             field("reasonCode", &T::reason_code), field("summary", &T::summary),
             field("sourceRef", &T::source_ref))

struct VisionOcrPage {
  std::string source_ref;
  std::string source_kind;
  std::optional<std::uint32_t> page_index;
  std::string status;
  std::string engine;
  std::string text;
  std::optional<std::uint32_t> image_width, image_height;
  std::vector<boost::json::value> regions;
  std::vector<VisionOcrDiagnostic> diagnostics;
};
NUVRA_RECORD(VisionOcrPage, "VisionOcrPage", field("sourceRef", &T::source_ref),
             field("sourceKind", &T::source_kind), field("pageIndex", &T::page_index),
             field("status", &T::status), field("engine", &T::engine), field("text", &T::text),
             field("imageWidth", &T::image_width), field("imageHeight", &T::image_height),
             field("regions", &T::regions), field("diagnostics", &T::diagnostics))

struct VisionOcrRedaction {
  bool raw_image_returned = false;
  bool raw_image_persisted_by_ocr = false;
  bool raw_ocr_payload_included = false;
  bool secrets_included = false;
  std::uint32_t max_regions = 0;
};
NUVRA_RECORD(VisionOcrRedaction, "VisionOcrRedaction",
             field("rawImageReturned", &T::raw_image_returned),
             field("rawImagePersistedByOcr", &T::raw_image_persisted_by_ocr),
             field("rawOcrPayloadIncluded", &T::raw_ocr_payload_included),
             field("secretsIncluded", &T::secrets_included), field("maxRegions", &T::max_regions))

struct VisionOcrExtractResult {
  std::uint32_t schema_version = 1;
  std::string status;
  std::vector<VisionOcrPage> pages;
  std::vector<VisionOcrDiagnostic> diagnostics;
  VisionOcrRedaction redaction;
};
NUVRA_RECORD(VisionOcrExtractResult, "VisionOcrExtractResult",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("pages", &T::pages), field("diagnostics", &T::diagnostics),
             field("redaction", &T::redaction))

struct OcrPageQuality {
  std::string status, engine;
  std::vector<boost::json::value> regions;
  std::optional<std::uint32_t> image_width, image_height;
  std::uint32_t page_index = 0;
  std::optional<std::string> reason_code, summary;
};

struct PresentationRenderOcrSlideImage {
  std::string path;
  std::uint32_t slide_index = 0;
};

// Never fails: every problem is a diagnostic. `service` answers the recognition requests
// (the computer-use service when null).
VisionOcrExtractResult run_vision_ocr_extraction(
    const VisionOcrExtractInput& input, const platform::ComputerUseService* service = nullptr);
VisionOcrPage recognize_ocr_source(const VisionOcrSource& source, std::uint32_t max_regions,
                                   const std::vector<std::string>& languages,
                                   const platform::ComputerUseService* service = nullptr);
VisionOcrPage skipped_ocr_page(const VisionOcrSource& source, std::string reason_code,
                               std::string summary);
std::vector<VisionOcrSource> ocr_slide_image_sources(
    const std::vector<PresentationRenderOcrSlideImage>& slides);
OcrPageQuality ocr_page_quality(VisionOcrPage page);

// The pause before retry `n` (1-based) after a transient service error; tests shorten it.
void set_ocr_retry_pause_unit_for_testing(std::chrono::microseconds unit);

}  // namespace nuvra::domain::shared_helpers
