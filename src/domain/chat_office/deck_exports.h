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

// The answer of create_chat_office_deck; the runner's four optional reports are left out when
// absent.
struct ChatOfficeDeckResult {
  std::string absolute_path;
  std::string uri;
  std::string file_name;
  std::string media_type;
  std::uint64_t slide_count = 0;
  std::uint64_t bytes = 0;
  std::string source_runner;
  std::optional<std::string> html_preview_path;
  std::optional<std::string> html_preview_html;
  std::optional<std::string> node_model_fingerprint;
  std::optional<boost::json::value> export_parity;
  // Each entry answered with its members in the order it was built (the review derivative's
  // record order), not sorted as a free value would be.
  std::vector<OrderedJson> derivative_exports;
};
NUVRA_RECORD(ChatOfficeDeckResult, "ChatOfficeDeckResult", field("absolutePath", &T::absolute_path),
             field("uri", &T::uri), field("fileName", &T::file_name),
             field("mediaType", &T::media_type), field("slideCount", &T::slide_count),
             field("bytes", &T::bytes), field("sourceRunner", &T::source_runner),
             field("htmlPreviewPath", &T::html_preview_path).omit_if_none(),
             field("htmlPreviewHtml", &T::html_preview_html).omit_if_none(),
             field("nodeModelFingerprint", &T::node_model_fingerprint).omit_if_none(),
             field("exportParity", &T::export_parity).omit_if_none(),
             field("derivativeExports", &T::derivative_exports))

// One slide object of a presentation plan as the PPTX writer takes it.
ChatOfficeDeckSlideInput deck_slide_from_value(const boost::json::value& slide);

// The deck command's body: the deck checked (8 bullets a slide, 32 with a "nodeModel"), written
// into a new staging folder of the chat's project, then inspected (the local writer's
// inspection is the PDF review derivative). Blocking file and process work.
Result<ChatOfficeDeckResult> build_chat_pptx_deck(ChatOfficeWriter& writer,
                                                  const CreateChatOfficeDeckInput& input);

// Exactly two entries, the PPTX first and the PDF second; the PDF goes into "exports" beside
// the PPTX. Blocking: LibreOffice runs as a child the call waits for.
boost::json::array export_deck_derivatives(ChatOfficeWriter& writer, std::string_view title,
                                           const boost::json::array& slides,
                                           const std::optional<std::string>& thread_id);

}  // namespace nuvra::domain::chat_office
