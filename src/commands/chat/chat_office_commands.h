// The chat office commands, on the blocking pool, each under the label "chat_office.<command>":
// create_chat_office_deck ("input": the deck request; a ChatOfficeDeckResult),
// create_chat_office_artifact ("input": the document request; a ChatOfficeArtifact),
// create_chat_calendar_artifact ("input"; a ChatCalendarArtifact), export_chat_office_pdf
// ("input"; a ChatOfficePdfExport), delivery_export_readback ("path", "format"; the read-back
// summary), delivery_file_digests ("paths"; one DeliveryFileDigest a path) and
// get_office_deck_renderer_status (whether LibreOffice and pdftoppm are there).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

// Whether decks can be previewed as pictures; a missing tool is no failure.
struct OfficeDeckRendererStatus {
  bool ready = false;
  std::optional<std::string> libreoffice_path;
  std::optional<std::string> pdftoppm_path;
  std::vector<std::string> missing;
  std::string message;
};
NUVRA_RECORD(OfficeDeckRendererStatus, "OfficeDeckRendererStatus", field("ready", &T::ready),
             field("libreofficePath", &T::libreoffice_path),
             field("pdftoppmPath", &T::pdftoppm_path), field("missing", &T::missing),
             field("message", &T::message))

OfficeDeckRendererStatus office_deck_renderer_status();

Status register_chat_office_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
