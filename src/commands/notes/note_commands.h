// The nuvra_note_* invoke commands: list, read, write, append, archive, restore and delete
// notes, collections, facets, capture marks and attachments, each change refreshing the
// note's visible copy.
#pragma once

#include <optional>
#include <string>

#include "domain/notes/notes_store.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::notes {

struct NuvraNoteIdInput {
  std::string id;
};
NUVRA_RECORD(NuvraNoteIdInput, "NuvraNoteIdInput", field("id", &T::id))

struct NuvraNoteAppendInput {
  std::string id, text;
};
NUVRA_RECORD(NuvraNoteAppendInput, "NuvraNoteAppendInput", field("id", &T::id),
             field("text", &T::text))

Result<domain::notes::NuvraNote> upsert_note(const domain::notes::NuvraNoteUpsertInput& input);
Result<domain::notes::NuvraNote> append_note(const NuvraNoteAppendInput& input);
Result<std::optional<domain::notes::NuvraNote>> archive_note_command(const NuvraNoteIdInput& in);
Result<std::optional<domain::notes::NuvraNote>> restore_note_command(const NuvraNoteIdInput& in);
Status delete_note(const NuvraNoteIdInput& input);
// The root holding `folder`, else the default root, with "/" separators.
std::string note_attachment_root_text(const std::optional<std::string>& folder);

Status register_note_commands(invoke::CommandTable& table);
invoke::CommandFamily note_command_family();

}  // namespace nuvra::commands::notes
