// The text recognition engine the desktop's OCR asks for on this machine: Tesseract stands in
// for the system engine and answers the computer-use service's "recognize_text_png" request
// ({"path", "languages", "maxRegions"}) with {"status", "engine", "imageWidth", "imageHeight",
// "regions": [{"text", "confidence", "x", "y", "width", "height"}]}, one region a text line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/computer_use.h"

namespace nuvra::platform {

// Tesseract's language packs for BCP 47 tags ("en-US" -> "eng", "zh-Hans" -> "chi_sim");
// tags without an installed pack are dropped, and English is used when none is left.
std::vector<std::string> tesseract_languages(const std::vector<std::string>& tags);

// "recognize_text_png" through Tesseract; every other method is the base service's
// (unavailable) answer.
class TesseractTextRecognition final : public ComputerUseService {
 public:
  std::expected<boost::json::value, ComputerUseError> call(
      std::string_view method, const boost::json::value& request) const override;
};

const ComputerUseService& tesseract_text_recognition();

}  // namespace nuvra::platform
