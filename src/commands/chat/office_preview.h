// A short preview of an Office document sent as Base64: its kind, a one-line excerpt, its
// text and the structure of its paragraphs, sheets or slides. Never writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct OfficePreviewResult {
  std::string kind;  // "word", "workbook" or "slides"
  std::string preview;
  std::string text_content;
  std::optional<boost::json::value> word, workbook, slides;
};
NUVRA_RECORD(OfficePreviewResult, "OfficePreviewResult", field("kind", &T::kind),
             field("preview", &T::preview), field("textContent", &T::text_content),
             field("word", &T::word).omissible(), field("workbook", &T::workbook).omissible(),
             field("slides", &T::slides).omissible())

Result<OfficePreviewResult> decode_office_preview(std::string_view name,
                                                  const std::optional<std::string>& content_type,
                                                  std::string_view data_base64);

}  // namespace nuvra::commands::chat
