/*
 * Reports whether the tools for rendering decks are installed, and binds the chat's office,
 * preview and text recognition commands to the functions that do the work. Each handler gets its
 * arguments decoded from JSON, runs on the blocking pool and returns what the called function
 * gives. The handlers capture nothing, so no state passes from one call to the next through them.
 * Registration stops at the first failure, which the caller sees in the returned Status.
 */
#include "commands/chat/chat_office_commands.h"

#include <utility>

#include <boost/json.hpp>

#include "commands/chat/office_preview.h"
#include "commands/chat/presentation_ocr.h"
#include "domain/chat_office/export_readback.h"
#include "domain/chat_office/native_pptx_export.h"
#include "domain/chat_office/office_artifacts.h"
#include "domain/chat_office/office_tools.h"
#include "invoke/handler_frame.h"
#include "platform/text_recognition/text_recognition.h"

namespace nuvra::commands::chat {

namespace co = domain::chat_office;
using invoke::json_arg;

// Both tools are looked up before anything is judged, so one call can report both as missing. A
// tool that is not found leaves its path empty and is not an error.
OfficeDeckRendererStatus office_deck_renderer_status() {
  OfficeDeckRendererStatus status;
  if (auto found = co::find_libreoffice()) status.libreoffice_path = found->string();
  if (auto found = co::find_pdftoppm()) status.pdftoppm_path = found->string();
  if (!status.libreoffice_path) status.missing.emplace_back("LibreOffice (`soffice`)");
  if (!status.pdftoppm_path) status.missing.emplace_back("Poppler (`pdftoppm`)");
  // Readiness follows from the list alone: a further required tool needs its own entry in it, or
  // the status would read ready without that tool.
  status.ready = status.missing.empty();
  if (status.ready) {
    status.message = "Office visual renderer is ready.";
  } else {
    std::string missing;
    // The separator goes before every name but the first. With both tools absent the text reads
    // "LibreOffice (`soffice`), Poppler (`pdftoppm`)".
    for (const std::string& m : status.missing) missing += (missing.empty() ? "" : ", ") + m;
    status.message = "Office visual renderer is missing: " + missing +
                     ". PPTX files can still be generated, but Preview may fall back to outline "
                     "mode.";
  }
  return status;
}

Status register_chat_office_commands(invoke::CommandTable& table) {
  // The first string is the name the command is called by, the second the label of its blocking
  // task. They are separate values, so renaming one does not change the other.
  NUVRA_TRY(invoke::add_blocking_command(table, "get_office_deck_renderer_status",
                                         "chat_office.get_office_deck_renderer_status",
                                         [] { return office_deck_renderer_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "create_chat_office_deck", "chat_office.create_chat_office_deck",
      [](co::CreateChatOfficeDeckInput input) {
        // The handler owns its decoded input, so the whole deck request can be moved on without a
        // copy.
        return co::write_chat_office_deck(std::move(input));
      },
      json_arg<co::CreateChatOfficeDeckInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "create_native_presentation_pptx_export",
      "chat_office.create_native_presentation_pptx_export",
      [](co::CreateNativePresentationPptxExportInput input) {
        return co::export_native_presentation_pptx(input);
      },
      json_arg<co::CreateNativePresentationPptxExportInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "presentation_render_ocr_quality_check", "presentation_render_ocr_quality_check",
      [](PresentationRenderOcrQualityInput input) {
        return presentation_render_ocr_quality_check(input);
      },
      json_arg<PresentationRenderOcrQualityInput>("input")));
  // The argument readers are matched to the lambda's parameters by position, so both lists must
  // keep the same order. The content type is optional; the name and the data are plain strings.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "extract_office_preview", "extract_office_preview",
      [](std::string name, std::optional<std::string> content_type, std::string data) {
        return decode_office_preview(name, content_type, data);
      },
      json_arg<std::string>("name"), json_arg<std::optional<std::string>>("contentType"),
      json_arg<std::string>("dataBase64")));
  // The recognizer is passed as a borrowed pointer, and the handler neither creates nor frees it.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "vision_ocr_extract", "vision_ocr_extract",
      [](domain::shared_helpers::VisionOcrExtractInput input) {
        return domain::shared_helpers::run_vision_ocr_extraction(
            input, &platform::tesseract_text_recognition());
      },
      json_arg<domain::shared_helpers::VisionOcrExtractInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "create_chat_office_artifact", "chat_office.create_chat_office_artifact",
      [](co::CreateChatOfficeArtifactInput input) { return co::write_chat_office_artifact(input); },
      json_arg<co::CreateChatOfficeArtifactInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "create_chat_calendar_artifact", "chat_office.create_chat_calendar_artifact",
      [](co::CreateChatCalendarArtifactInput input) {
        return co::write_chat_calendar_artifact(input);
      },
      json_arg<co::CreateChatCalendarArtifactInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "export_chat_office_pdf", "chat_office.export_chat_office_pdf",
      [](co::ExportChatOfficePdfInput input) { return co::export_chat_office_pdf_file(input); },
      json_arg<co::ExportChatOfficePdfInput>("input")));
  // The format travels as plain text and is not checked here; judging it is left to the read-back
  // function.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "delivery_export_readback", "chat_office.delivery_export_readback",
      [](std::string path, std::string format) { return co::read_back_export(path, format); },
      json_arg<std::string>("path"), json_arg<std::string>("format")));
  // The whole list of paths goes through in one call, so a single task covers all the files.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "delivery_file_digests", "chat_office.delivery_file_digests",
      [](std::vector<std::string> paths) { return co::digest_delivered_files(paths); },
      json_arg<std::vector<std::string>>("paths")));
  return ok();
}

}  // namespace nuvra::commands::chat
