// Text recognised in a captured window image: the regions with their boxes in pixels of the
// image, and what the recognition step kept or returned. Written into JSON values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::computer_use {

struct OcrBoundingBox {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const OcrBoundingBox&, const OcrBoundingBox&) = default;
};
NUVRA_RECORD(OcrBoundingBox, "OcrBoundingBox", field("x", &T::x), field("y", &T::y),
             field("width", &T::width), field("height", &T::height))

// A confidence that is not finite is written as null.
struct OcrTextRegion {
  std::string text;
  float confidence = 0;
  OcrBoundingBox bounding_box;
  friend bool operator==(const OcrTextRegion&, const OcrTextRegion&) = default;
};
NUVRA_RECORD(OcrTextRegion, "OcrTextRegion", field("text", &T::text),
             field("confidence", &T::confidence), field("boundingBox", &T::bounding_box))

// The limits are left out when the recognition service was never reached.
struct OcrRedactionSummary {
  bool raw_image_returned = false;
  bool raw_image_persisted_by_ocr = false;
  std::optional<std::uint32_t> max_regions;
  std::optional<std::uint32_t> max_text_length;
  friend bool operator==(const OcrRedactionSummary&, const OcrRedactionSummary&) = default;
};
NUVRA_RECORD(OcrRedactionSummary, "OcrRedactionSummary",
             field("rawImageReturned", &T::raw_image_returned),
             field("rawImagePersistedByOcr", &T::raw_image_persisted_by_ocr),
             field("maxRegions", &T::max_regions).omit_if_none(),
             field("maxTextLength", &T::max_text_length).omit_if_none())

struct OcrFailure {
  std::string code;
  std::string message;
  friend bool operator==(const OcrFailure&, const OcrFailure&) = default;
};
NUVRA_RECORD(OcrFailure, "OcrFailure", field("code", &T::code), field("message", &T::message))

// A recognition that ran has the image size and no error; one that did not run has an error
// and no size.
struct ScreenshotOcrResult {
  std::string status;
  std::string engine;
  std::vector<OcrTextRegion> regions;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<OcrFailure> error;
  OcrRedactionSummary redaction;
  friend bool operator==(const ScreenshotOcrResult&, const ScreenshotOcrResult&) = default;
};
NUVRA_RECORD(ScreenshotOcrResult, "ScreenshotOcrResult", field("status", &T::status),
             field("engine", &T::engine), field("regions", &T::regions),
             field("imageWidth", &T::image_width).omit_if_none(),
             field("imageHeight", &T::image_height).omit_if_none(),
             field("error", &T::error).omit_if_none(), field("redaction", &T::redaction))

}  // namespace nuvra::domain::computer_use
