// The PowerPoint and PDF exports of a chat deck: the PPTX through the office writer, the PDF
// through LibreOffice beside it, each described as one entry of the deck's "exportDerivatives"
// (an export that fails is an entry, never a failed call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/chat_office/office_writer.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

inline constexpr std::string_view kPptxMediaType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct ChatPptxDeckResult {
  std::string absolute_path;
  std::string uri;
  std::string file_name;
  std::string media_type;
  std::string source_runner;
  std::optional<std::string> html_preview_path;
  std::optional<std::string> html_preview_html;
  std::optional<std::string> node_model_fingerprint;
  boost::json::value export_parity;
  std::vector<boost::json::value> derivative_exports;
  std::uint64_t slide_count = 0;
  std::uint64_t bytes = 0;
};
NUVRA_RECORD(ChatPptxDeckResult, "ChatPptxDeckResult", field("absolutePath", &T::absolute_path),
             field("uri", &T::uri), field("fileName", &T::file_name),
             field("mediaType", &T::media_type), field("sourceRunner", &T::source_runner),
             field("htmlPreviewPath", &T::html_preview_path),
             field("htmlPreviewHtml", &T::html_preview_html),
             field("nodeModelFingerprint", &T::node_model_fingerprint),
             field("exportParity", &T::export_parity),
             field("derivativeExports", &T::derivative_exports),
             field("slideCount", &T::slide_count), field("bytes", &T::bytes))

// One slide object of a presentation plan as the PPTX writer takes it.
ChatOfficeDeckSlideInput deck_slide_from_value(const boost::json::value& slide);

// Writes the PPTX into a new staging folder. Blocking file and process work.
Result<ChatPptxDeckResult> build_chat_pptx_deck(ChatOfficeWriter& writer,
                                                const CreateChatOfficeDeckInput& input);

// Exactly two entries, the PPTX first and the PDF second; the PDF goes into "exports" beside
// the PPTX. Blocking: LibreOffice runs as a child the call waits for.
boost::json::array export_deck_derivatives(ChatOfficeWriter& writer, std::string_view title,
                                           const boost::json::array& slides,
                                           const std::optional<std::string>& thread_id);

}  // namespace nuvra::domain::chat_office
