// What text is visible on rendered slides: text recognition over the slide pictures, per slide
// its regions and picture size, and an overall status. The caller judges the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/shared_helpers/vision_ocr.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::platform {
class ComputerUseService;
}

namespace nuvra::commands::chat {

struct PresentationRenderOcrSlideImageInput {
  std::uint32_t slide_index = 0;
  std::string path;
};
NUVRA_RECORD(PresentationRenderOcrSlideImageInput, "PresentationRenderOcrSlideImage",
             field("slideIndex", &T::slide_index), field("path", &T::path))

struct PresentationRenderOcrQualityInput {
  std::vector<PresentationRenderOcrSlideImageInput> slide_images;
  std::optional<std::uint32_t> max_regions_per_slide;
  std::optional<std::vector<std::string>> recognition_languages;
};
NUVRA_RECORD(PresentationRenderOcrQualityInput, "PresentationRenderOcrQualityInput",
             field("slideImages", &T::slide_images),
             field("maxRegionsPerSlide", &T::max_regions_per_slide),
             field("recognitionLanguages", &T::recognition_languages))

struct PresentationRenderOcrPage {
  std::uint32_t slide_index = 0;
  std::string status, engine;
  std::vector<boost::json::value> regions;
  std::optional<std::uint32_t> image_width, image_height;
  std::optional<std::string> reason_code, message;
};
NUVRA_RECORD(PresentationRenderOcrPage, "PresentationRenderOcrPage",
             field("slideIndex", &T::slide_index), field("status", &T::status),
             field("engine", &T::engine), field("regions", &T::regions),
             field("imageWidth", &T::image_width), field("imageHeight", &T::image_height),
             field("reasonCode", &T::reason_code), field("message", &T::message))

struct PresentationRenderOcrRedaction {
  bool raw_image_returned = false;
  bool raw_image_persisted_by_ocr = false;
  bool raw_ocr_payload_included = false;
  std::uint32_t max_regions_per_slide = 0;
};
NUVRA_RECORD(PresentationRenderOcrRedaction, "PresentationRenderOcrRedaction",
             field("rawImageReturned", &T::raw_image_returned),
             field("rawImagePersistedByOcr", &T::raw_image_persisted_by_ocr),
             field("rawOcrPayloadIncluded", &T::raw_ocr_payload_included),
             field("maxRegionsPerSlide", &T::max_regions_per_slide))

struct PresentationRenderOcrQualityOutput {
  std::uint32_t schema_version = 1;
  std::string status;
  std::vector<PresentationRenderOcrPage> pages;
  PresentationRenderOcrRedaction redaction;
  std::optional<std::string> reason_code, message;
};
NUVRA_RECORD(PresentationRenderOcrQualityOutput, "PresentationRenderOcrQualityOutput",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("pages", &T::pages), field("redaction", &T::redaction),
             field("reasonCode", &T::reason_code), field("message", &T::message))

// Trimmed, blanks dropped, at most six; the three defaults when absent, "en-US" when none is
// left.
std::vector<std::string> normalize_recognition_languages(
    const std::optional<std::vector<std::string>>& languages);
// "completed" when every page (at least one) is completed or ready, "degraded" when some are,
// "skipped" otherwise.
std::string summarize_ocr_page_statuses(const std::vector<PresentationRenderOcrPage>& pages);

// `service` reads the pictures (the desktop's text recognition engine when null).
Result<PresentationRenderOcrQualityOutput> presentation_render_ocr_quality_check(
    const PresentationRenderOcrQualityInput& input,
    const platform::ComputerUseService* service = nullptr);

}  // namespace nuvra::commands::chat
