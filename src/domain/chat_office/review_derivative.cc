/*
 * Looks beside the deck for a file of the same name with a pdf extension and starts LibreOffice
 * only when there is none. An existing copy is taken as it stands. Every way out passes through
 * ready or not_ready, so a record holds either the file details or a message, never both.
 */
#include "domain/chat_office/review_derivative.h"

#include <system_error>

#include "domain/chat_office/office_tools.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;

namespace {

DerivativeExport ready(const fs::path& pdf, std::string runner) {
  DerivativeExport out;
  out.status = "ready";
  out.path = pdf.string();
  // A name that is not UTF-8 stays unset, and fileName is then left out of the record.
  if (std::string name = pdf.filename().string(); !name.empty() && is_valid_utf8(name)) {
    out.file_name = std::move(name);
  }
  out.media_type = "application/pdf";
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(pdf, ec);
  // A size that cannot be read becomes 0, so a ready record still carries bytes.
  out.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  out.source_runner = std::move(runner);
  return out;
}

DerivativeExport not_ready(std::string status, std::string message) {
  DerivativeExport out;
  out.status = std::move(status);
  out.message = std::move(message);
  return out;
}

}  // namespace

DerivativeExport make_pdf_derivative(const fs::path& deck) {
  fs::path candidate = deck;
  candidate.replace_extension("pdf");
  std::error_code ec;
  // With the error code form a failed lookup counts as absent and falls through to the conversion
  // instead of throwing.
  if (fs::exists(candidate, ec)) return ready(candidate, "playwright:html_deck_v1:pdf");
  if (!deck.has_parent_path()) return not_ready("failed", "PPTX derivative has no parent directory.");
  auto libreoffice = find_libreoffice();
  if (!libreoffice) {
    return not_ready("blocked",
                     "LibreOffice (`soffice`) was not found; PDF derivative can be generated "
                     "after local office tooling is installed.");
  }
  auto pdf = convert_office_to_pdf(*libreoffice, deck, deck.parent_path() / "exports");
  if (!pdf) {
    return not_ready("failed", visual_rendering_skip_message(
                                   {VisualRenderingProblemKind::kRenderingFailed, pdf.error().text()}));
  }
  return ready(*pdf, "libreoffice:pdf");
}

}  // namespace nuvra::domain::chat_office
