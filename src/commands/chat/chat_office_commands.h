// The chat office commands, on the blocking pool: create_chat_office_deck ("input": the deck
// request; a ChatPptxDeckResult) and create_chat_office_artifact ("input": the document
// request; a ChatOfficeArtifact), each under the label "chat_office.<command>", and
// delivery_export_readback ("path", "format"; the read-back summary).
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

Status register_chat_office_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
