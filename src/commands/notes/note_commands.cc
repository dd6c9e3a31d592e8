/*
 * Implements the note commands on top of the notes store and registers them in the command table.
 * Each change first passes the read-only guard, then writes to the store, and only then touches
 * files: the visible copy and, on a project change or delete, the attachment folder. The store is
 * the authority, so failures to move or remove attachments are logged and do not undo or fail the
 * command. Registration binds each command name to a small handler and names its JSON argument.
 */
#include "commands/notes/note_commands.h"

#include <algorithm>
#include <system_error>

#include "commands/notes/note_attachments.h"
#include "commands/notes/note_projection.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::notes {
namespace {

namespace fs = std::filesystem;
namespace dn = domain::notes;

// The log target is a fixed string that differs from this code's namespace, so log filters have to
// use this text.
constexpr std::string_view kLogTarget = "nuvra::commands::nuvra_notes";

}  // namespace

Result<dn::NuvraNote> upsert_note(const dn::NuvraNoteUpsertInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("nuvra_note.upsert"));
  std::optional<dn::NuvraNote> previous;
  // The old state must be read before the write replaces it; it supplies the former project and is
  // handed on for the visible copy. A missing or blank id skips the lookup.
  if (input.id && !trim(*input.id).empty()) NUVRA_TRY_ASSIGN(previous, dn::get_note(*input.id));
  NUVRA_TRY_LET(dn::NuvraNote stored, dn::write_note(input));
  if (previous && previous->project_id != stored.project_id) {
    const std::string key = note_folder_key(stored.id);
    // A note that never had an attachment has no folder, and the move is skipped.
    if (note_attachment_root(key)) {
      if (auto moved = attachment_folder_placement(key, stored.project_id); !moved) {
        // The note is already stored in its new project at this point, so a failed move is only
        // logged and the caller still gets the note.
        NUVRA_LOG_WARN(kLogTarget, "[NuvraNotes] attachment move failed: {}", moved.error());
      }
    }
  }
  sync_note_visible_copy(previous, stored);
  return stored;
}

Result<dn::NuvraNote> append_note(const NuvraNoteAppendInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("nuvra_note.append"));
  NUVRA_TRY_LET(dn::NuvraNote note, dn::append_to_note(input.id, input.text));
  // The request carries only an id and text, so no earlier state is passed for comparison.
  sync_note_visible_copy(std::nullopt, note);
  return note;
}

Result<std::optional<dn::NuvraNote>> archive_note_command(const NuvraNoteIdInput& in) {
  NUVRA_TRY(storage::guard_read_only_write("nuvra_note.archive"));
  NUVRA_TRY_LET(auto note, dn::archive_note(in.id));
  // An unknown id is no error: the result is empty and there is no copy to refresh.
  if (note) sync_note_visible_copy(std::nullopt, *note);
  return note;
}

Result<std::optional<dn::NuvraNote>> restore_note_command(const NuvraNoteIdInput& in) {
  NUVRA_TRY(storage::guard_read_only_write("nuvra_note.restore"));
  NUVRA_TRY_LET(auto note, dn::restore_note(in.id));
  if (note) sync_note_visible_copy(std::nullopt, *note);
  return note;
}

Status delete_note(const NuvraNoteIdInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("nuvra_note.delete"));
  // The store refuses a note that is not archived, and the early return then leaves the visible
  // copy and the attachments untouched.
  NUVRA_TRY_LET(dn::NuvraNote deleted, dn::delete_archived_note(input.id));
  remove_note_visible_copy(deleted);
  const std::string key = note_folder_key(deleted.id);
  // Other notes may link into this folder, so it is removed only when the store reports no
  // reference to the key.
  NUVRA_TRY_LET(bool referenced, dn::note_attachment_referenced(key));
  if (!referenced) {
    // The note is gone from the store by now, so the folder is found by searching the default root
    // and the projects. The lookup rejects keys such as "..", so this cannot remove a whole root.
    if (auto root = note_attachment_root(key)) {
      std::error_code ec;
      fs::remove_all(*root / key, ec);
      if (ec) {
        NUVRA_LOG_WARN(kLogTarget, "[NuvraNotes] attachment removal failed: {}", ec.message());
      }
    }
  }
  return ok();
}

std::string note_attachment_root_text(const std::optional<std::string>& folder) {
  std::optional<fs::path> root;
  // An absent, invalid or unknown folder is answered with the default root rather than an error.
  if (folder) root = note_attachment_root(*folder);
  std::string text = (root ? *root : legacy_note_attachment_root()).string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Registration stops at the first command that cannot be added and returns that error.
Status register_note_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::add_sync_command;
  using invoke::json_arg;
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_list", "nuvra_note_list",
      [](std::optional<dn::NuvraNoteListQuery> query) {
        // A call without a query searches with a default-constructed one.
        return dn::search_notes(query.value_or(dn::NuvraNoteListQuery{}));
      },
      json_arg<std::optional<dn::NuvraNoteListQuery>>("query")));
  NUVRA_TRY(add_sync_command(
      bare, "nuvra_note_get", [](std::string id) { return dn::get_note(id); },
      json_arg<std::string>("id")));
  NUVRA_TRY(add_sync_command(table, "nuvra_note_facets", [] { return dn::note_facets(); }));
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_upsert", "nuvra_note_upsert",
      [](dn::NuvraNoteUpsertInput input) { return upsert_note(input); },
      json_arg<dn::NuvraNoteUpsertInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_append", "nuvra_note_append",
      [](NuvraNoteAppendInput input) { return append_note(input); },
      json_arg<NuvraNoteAppendInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_archive", "nuvra_note_archive",
      [](NuvraNoteIdInput input) { return archive_note_command(input); },
      json_arg<NuvraNoteIdInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_restore", "nuvra_note_restore",
      [](NuvraNoteIdInput input) { return restore_note_command(input); },
      json_arg<NuvraNoteIdInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_delete", "nuvra_note_delete",
      [](NuvraNoteIdInput input) { return delete_note(input); },
      json_arg<NuvraNoteIdInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_import_attachment", "nuvra_note_import_attachment",
      [](NuvraNoteImportAttachmentInput input) { return import_note_attachment(input); },
      json_arg<NuvraNoteImportAttachmentInput>("input")));
  // The answer is the root that contains the folder, not the folder's own path.
  NUVRA_TRY(add_sync_command(
      table, "nuvra_note_attachment_root",
      [](std::optional<std::string> folder) -> Result<std::string> {
        return note_attachment_root_text(folder);
      },
      json_arg<std::optional<std::string>>("folder")));
  NUVRA_TRY(add_blocking_command(
      table, "nuvra_note_collection_list", "nuvra_note_collection_list",
      [](std::optional<dn::NuvraNoteCollectionListQuery> query) {
        return dn::list_note_collections(query.value_or(dn::NuvraNoteCollectionListQuery{}));
      },
      json_arg<std::optional<dn::NuvraNoteCollectionListQuery>>("query")));
  NUVRA_TRY(add_sync_command(
      bare, "nuvra_note_collection_upsert",
      [](dn::NuvraNoteCollectionUpsertInput input) -> Result<dn::NuvraNoteCollection> {
        // Collections have no command function of their own above, so the guard sits in the
        // handler and must stay ahead of the write.
        NUVRA_TRY(storage::guard_read_only_write("nuvra_note.collection_upsert"));
        return dn::write_note_collection(input);
      },
      json_arg<dn::NuvraNoteCollectionUpsertInput>("input")));
  // Unlike the other writing commands, this one takes a bare "noteId" string instead of an "input"
  // object.
  return add_blocking_command(
      table, "nuvra_note_mark_capture_used", "nuvra_note_mark_capture_used",
      [](std::string note_id) -> Status {
        NUVRA_TRY(storage::guard_read_only_write("nuvra_note.mark_capture_used"));
        return dn::mark_note_capture_used(note_id);
      },
      json_arg<std::string>("noteId"));
}

invoke::CommandFamily note_command_family() {
  return invoke::CommandFamily{.name = "nuvra_notes", .register_commands = register_note_commands};
}

}  // namespace nuvra::commands::notes
