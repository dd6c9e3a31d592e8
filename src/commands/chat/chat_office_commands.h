// The chat office commands, on the blocking pool, each under the label "chat_office.<command>":
// create_chat_office_deck ("input": the deck request; a ChatPptxDeckResult),
// create_chat_office_artifact ("input": the document request; a ChatOfficeArtifact),
// create_chat_calendar_artifact ("input"; a ChatCalendarArtifact), export_chat_office_pdf
// ("input"; a ChatOfficePdfExport), delivery_export_readback ("path", "format"; the read-back
// summary) and delivery_file_digests ("paths"; one DeliveryFileDigest a path).
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

Status register_chat_office_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
