/*
 * Turns an Office file sent as Base64 into a preview record. The text is trimmed and decoded, the
 * bytes go to the package inspection, and its excerpt, text and structure are moved into the
 * result. A failure in either step ends the call with an error text, and the inspection's parse
 * errors are reworded on the way out.
 */
#include "commands/chat/office_preview.h"

#include <boost/json.hpp>

#include "domain/chat_office/office_inspection.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace co = domain::chat_office;

namespace {

// The shared reader says "Failed to parse <part>: <cause>"; a preview names the part's
// XML, as "Failed to parse <part> XML: <cause>".
std::string with_xml_word(std::string text) {
  constexpr std::string_view kHead = "Failed to parse ";
  if (!text.starts_with(kHead)) return text;
  const std::size_t colon = text.find(": ", kHead.size());
  if (colon == std::string::npos) return text;
  const std::string_view part = std::string_view(text).substr(kHead.size(), colon - kHead.size());
  // "Failed to parse word/document.xml: x" becomes "Failed to parse word/document.xml XML: x". A
  // subject that has a space in it is not taken for a part name and stays as it is.
  if (part.ends_with(" XML") || part.find(' ') != std::string_view::npos) return text;
  text.insert(colon, " XML");
  return text;
}

}  // namespace

Result<OfficePreviewResult> decode_office_preview(std::string_view name,
                                                  const std::optional<std::string>& content_type,
                                                  std::string_view data_base64) {
  std::optional<std::string> type;
  if (content_type) type = std::string(trim(*content_type));
  auto bytes = base64_decode(trim(data_base64));
  if (!bytes) return fail("Failed to parse Office file content: {}", bytes.error().text());
  auto read = co::inspect_office_package(trim(name), type, *bytes);
  if (!read) return fail(with_xml_word(read.error().text()));
  co::OfficeInspection inspected = std::move(*read);
  OfficePreviewResult out{.preview = std::move(inspected.excerpt),
                          .text_content = std::move(inspected.text)};
  if (inspected.kind == "word") {
    out.kind = "word";
    if (inspected.document) out.word = co::document_preview_to_json(*inspected.document);
  } else if (inspected.kind == "sheet") {
    // The inspection's "sheet" is called "workbook" in the answer.
    out.kind = "workbook";
    if (inspected.workbook) out.workbook = co::workbook_preview_to_json(*inspected.workbook);
  } else {
    // Any kind other than "word" and "sheet" ends up here.
    out.kind = "slides";
    if (inspected.slides) out.slides = co::slides_preview_to_json(*inspected.slides);
  }
  return out;
}

}  // namespace nuvra::commands::chat
