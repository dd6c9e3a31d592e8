#include "domain/chat_office/office_artifacts.h"

#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_runners.h"
#include "domain/chat_office/office_text.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

Result<std::string> normalize_office_artifact_format(std::string_view format) {
  const std::string key = ascii_lowercase(trim(format));
  for (std::string_view word : {"doc", "docx", "word", "document"}) {
    if (key == word) return std::string("docx");
  }
  for (std::string_view word : {"xls", "xlsx", "sheet", "workbook", "spreadsheet"}) {
    if (key == word) return std::string("xlsx");
  }
  return fail("Unsupported chat office artifact format: {}. Use docx or xlsx.", format);
}

Result<ChatOfficeArtifact> write_chat_office_artifact(const CreateChatOfficeArtifactInput& input) {
  std::string title = clip_text(input.title, 200);
  if (title.empty()) title = "Nuvra chat artifact";
  if (!input.workbook) {
    bool has_text = false;
    for (const ChatOfficeSectionInput& section : input.sections) {
      for (const std::string& bullet : section.bullets) has_text = has_text || !is_blank(bullet);
    }
    if (!has_text) {
      return fail("\"{}\" has no content: give it at least one section with text.", title);
    }
  }
  NUVRA_TRY_LET(std::string format, normalize_office_artifact_format(input.format));
  const bool docx = format == "docx";
  NUVRA_TRY_LET(fs::path folder, chat_office_work_folder(input.session_key));
  const fs::path output =
      chat_office_output_path(folder, title, docx ? "document" : "workbook", format);
  NUVRA_TRY_LET(std::string runner,
                run_chat_office_artifact_runner(title, input.sections, format, folder, output,
                                                input.craft, input.workbook));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(output, ec);
  if (ec) {
    return fail("Failed to inspect chat {} artifact {}: {} (os error {})", format, output.string(),
                ec.message(), ec.value());
  }
  ChatOfficeArtifact out;
  out.absolute_path = output.string();
  out.uri = out.absolute_path;
  out.file_name = output.filename().string();
  out.media_type = std::string(docx ? kDocxMediaType : kXlsxMediaType);
  out.format = format;
  out.bytes = static_cast<std::uint64_t>(size);
  out.source_runner = std::move(runner);
  return out;
}

Result<ChatPptxDeckResult> write_chat_office_deck(const json::value& input) {
  NUVRA_TRY_LET(CreateChatOfficeDeckInput request, read_deck_request(input));
  return build_chat_pptx_deck(local_chat_office_writer(), request);
}

}  // namespace nuvra::domain::chat_office
