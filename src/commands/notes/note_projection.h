// Visible copies of notes: a Markdown file per active note of a managed project under
// <workspace>/Notes/Collected, with copies of the attachments it links. Best effort: failures
// are logged and never reach the note command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/notes/notes_store.h"

namespace nuvra::commands::notes {

using domain::notes::NuvraNote;

// None for no project, a project that cannot be read, or an "external" workspace.
std::optional<std::filesystem::path> managed_project_workspace_root(
    const std::optional<std::string>& project_id);

// "<slug>-<8 hex of sha256(id)>.md".
std::string note_visible_copy_name(std::string_view title, std::string_view id);
std::string note_visible_copy_text(const NuvraNote& note);
std::optional<std::filesystem::path> note_visible_copy_path(const NuvraNote& note);
// Only a file that starts with the note's own marker is ours to replace or remove.
bool is_note_visible_copy(const std::filesystem::path& path, std::string_view note_id);
// (folder, file name) of the text after one "nuvra-attachment://"; exactly two segments.
std::optional<std::pair<std::string, std::string>> parse_attachment_reference(
    std::string_view text);

void sync_note_visible_copy(const std::optional<NuvraNote>& previous, const NuvraNote& note);
void remove_note_visible_copy(const NuvraNote& note);

}  // namespace nuvra::commands::notes
