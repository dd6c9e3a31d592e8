// Commit, replay and restore of a board over the board and history tables.
#include "domain/design_boards/board_commit.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/scene_bindings.h"
#include "domain/shared_helpers/board_and_note_helpers.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Changes a board by writing a whole new revision, from a full document, a patch or an archived
// revision. Commit and restore share one path: refuse in read-only mode, open an immediate
// transaction, read the active row, compare its revision with the caller's, build the next
// document, then check it, archive the old one and update the row. The projection in the workspace
// is written after the database commit. A patch that repeats one already applied is answered with
// the current board in place of a conflict. This struct holds the row as read inside the
// transaction.
struct BoardRow {
  std::string id;
  std::int64_t revision = 0;
  std::int64_t schema_version = 0;
  std::string document_json;
  std::string updated_at;
};

// An archived board is not returned, so it looks the same as a missing one to callers. An empty
// optional means no row; a database failure is an error.
Result<std::optional<BoardRow>> read_active_row(storage::Connection& c, std::string_view project,
                                                std::string_view board) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id,revision,schema_version,document_json,updated_at "
                                  "FROM design_boards WHERE project_id=?1 AND id=?2 AND "
                                  "archived_at IS NULL"));
  NUVRA_TRY(s.bind_text(1, project));
  NUVRA_TRY(s.bind_text(2, board));
  NUVRA_TRY_LET(auto step, s.step());
  std::optional<BoardRow> row;
  if (step == storage::StepResult::kRow) {
    row = BoardRow{s.column_text(0), s.column_int64(1), s.column_int64(2), s.column_text(3),
                   s.column_text(4)};
  }
  // The columns were copied into strings first, since SQLite's column memory does not outlive the
  // reset.
  NUVRA_TRY(s.reset());
  return row;
}

// Lets a caller leave out the board id when the project has exactly one active board. LIMIT 2 is
// enough to tell one from several; none and several both ask for an id.
Result<std::string> sole_active_board(storage::Connection& c, std::string_view project) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id FROM design_boards WHERE project_id=?1 AND "
                                  "archived_at IS NULL LIMIT 2"));
  NUVRA_TRY(s.bind_text(1, project));
  std::vector<std::string> ids;
  for (;;) {
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) break;
    ids.push_back(s.column_text(0));
  }
  NUVRA_TRY(s.reset());
  if (ids.size() != 1) return fail("Design Board id is required");
  return ids.front();
}

// Checks the new document, archives the row's revision and writes the update, all inside the
// caller's transaction.
Status store_new_revision(storage::Connection& c, const DesignBoardProject& project,
                          const BoardRow& row, const bj::value& stored, bj::value& next) {
  // All checks come before the first write. The document is checked for its form, then against the
  // stored one for scene source identity, then against the project's data and workspace.
  NUVRA_TRY(validate_board_document(next, project.id));
  NUVRA_TRY(shared_helpers::check_scene_source_identity(stored, next));
  NUVRA_TRY(verify_board_scene_sources(c, project.id, project.workspace_root, next));
  const auto schema = board_integer(next.as_object().if_contains("schemaVersion"));
  if (!schema) return fail("Unsupported Design Board schema");
  NUVRA_TRY_LET(std::string text, encode_design_board_document(next));
  // Hashed from the very text that is stored, so column and digest describe the same bytes.
  const std::string digest = sha256_hex_of_bytes(text);
  // Must run before the UPDATE, which overwrites the only copy of the old document.
  NUVRA_TRY(archive_board_revision(c, row.id, project.id, row.revision, row.document_json,
                                   row.updated_at));
  NUVRA_TRY_LET(auto s, c.prepare("UPDATE design_boards SET schema_version=?1,revision=?2,"
                                  "document_json=?3,document_sha256=?4,updated_at=?5 WHERE "
                                  "project_id=?6 AND id=?7"));
  NUVRA_TRY(s.bind_int64(1, *schema));
  // The revision goes up by exactly one. The UPDATE needs no revision condition, because the
  // caller's immediate transaction has held the write lock since the row was read.
  NUVRA_TRY(s.bind_int64(2, row.revision + 1));
  NUVRA_TRY(s.bind_text(3, text));
  NUVRA_TRY(s.bind_text(4, digest));
  NUVRA_TRY(s.bind_text(5, now_rfc3339()));
  NUVRA_TRY(s.bind_text(6, project.id));
  NUVRA_TRY(s.bind_text(7, row.id));
  return s.run();
}

// Runs after the commit. A projection that cannot be written does not fail the call, as the board
// is already saved; the record is only marked stale.
DesignBoardRecord projected(const DesignBoardProject& project, DesignBoardRecord record) {
  record.projection_stale =
      !write_design_board_projection(project.workspace_root, record).has_value();
  return record;
}

bool is_previs_output_patch(const DesignBoardPatch& patch) {
  for (const auto& node : patch.nodes.upsert) {
    const auto* n = node.if_object();
    if (n == nullptr || n->if_contains("type") == nullptr ||
        *n->if_contains("type") != bj::value("reference")) {
      continue;
    }
    const auto* data = n->if_contains("data");
    const auto* source =
        data && data->is_object() ? data->as_object().if_contains("previsSource") : nullptr;
    const auto* op =
        source && source->is_object() ? source->as_object().if_contains("operationId") : nullptr;
    if (op && op->is_string() && std::string_view(op->as_string()).starts_with("previs-output-")) {
      return true;
    }
  }
  return false;
}

// The text of the item whose "id" is `id` among `items`, parsed from `list_text`: the last one
// so named, or the first.
std::optional<std::string_view> item_text_by_id(std::span<const bj::value> items,
                                                std::optional<std::string_view> list_text,
                                                const bj::value& id, bool last) {
  // Index i is used for both the parsed items and the text, so `items` must come from `list_text`
  // in the same order. Without a text the result is empty.
  std::optional<std::string_view> found;
  for (std::size_t i = 0; list_text && i < items.size(); ++i) {
    const auto* o = items[i].if_object();
    const auto* item_id = o ? o->if_contains("id") : nullptr;
    if (item_id == nullptr || *item_id != id) continue;
    found = json::element_text(*list_text, i);
    if (!last) break;
  }
  return found;
}

// The texts of the patched document's nodes and edges: an item the patch put in has its text in
// the patch's, any other its text in the stored document's. Texts that name no key twice are
// left out: the parsed values read the same.
BoardItemTexts patched_item_texts(const bj::value& next, const bj::value& stored,
                                  std::string_view stored_text, const DesignBoardPatch& patch,
                                  const std::optional<std::string>& patch_text) {
  // Asked once for the whole stored text. When no key is doubled there, stored items get no text.
  const bool stored_doubled = json::names_a_key_twice(stored_text);
  BoardItemTexts texts;
  for (const bool nodes : {true, false}) {
    const std::string_view key = nodes ? "nodes" : "edges";
    const std::vector<bj::value>& upsert = nodes ? patch.nodes.upsert : patch.edges.upsert;
    // Absent when the commit came without the patch's raw text; upserted items then have no text
    // to check.
    const std::optional<std::string_view> upsert_text =
        json::member_text_at(patch_text, {key, "upsert"});
    const auto* stored_items = stored.is_object() && stored.as_object().contains(key)
                                   ? stored.as_object().at(key).if_array()
                                   : nullptr;
    const std::optional<std::string_view> stored_items_text =
        stored_doubled && stored_items ? json::member_text(stored_text, key) : std::nullopt;
    auto& out = nodes ? texts.nodes : texts.edges;
    const auto* items =
        next.as_object().contains(key) ? next.as_object().at(key).if_array() : nullptr;
    for (std::size_t i = 0; items && i < items->size(); ++i) {
      const auto* o = (*items)[i].if_object();
      const auto* id = o ? o->if_contains("id") : nullptr;
      std::optional<std::string_view> text;
      if (id != nullptr) {
        // An item belongs to the patch when an upsert has the same id, even if the stored document
        // has that id too.
        const bool upserted = std::any_of(upsert.begin(), upsert.end(), [&](const bj::value& u) {
          const auto* uo = u.if_object();
          const auto* uid = uo ? uo->if_contains("id") : nullptr;
          return uid && *uid == *id;
        });
        // Among upserts with the same id the last one is read, among stored items the first.
        text = upserted       ? item_text_by_id(upsert, upsert_text, *id, true)
               : stored_items ? item_text_by_id(std::span<const bj::value>(stored_items->data(),
                                                                           stored_items->size()),
                                                stored_items_text, *id, false)
                              : std::nullopt;
      }
      // One entry is added for each item, empty or not, so position i here stays the text of item
      // i in the document.
      out.push_back(text);
    }
  }
  return texts;
}

}  // namespace

// Names the revision now stored, as in "current_revision=7", so a caller can reload and try again
// from it.
std::string design_board_revision_conflict(std::int64_t current_revision) {
  return "design_board_revision_conflict: current_revision=" + std::to_string(current_revision);
}

// Saves the outgoing document to the history and trims that history. It opens no transaction of
// its own, so the caller's must cover it together with the row update.
Status archive_board_revision(storage::Connection& c, std::string_view board_id,
                              std::string_view project_id, std::int64_t revision,
                              std::string_view document_json, std::string_view row_updated_at) {
  NUVRA_TRY_LET(bj::value parsed, json::parse(document_json));
  // Taken from the parsed document with the same function that restore uses to verify it, not from
  // the raw text.
  const std::string digest = design_board_document_digest(parsed);
  const auto* o = parsed.if_object();
  const auto* updated = o ? o->if_contains("updatedAt") : nullptr;
  std::string created_at;
  // The history entry is dated by when its document was last changed, not by when it was archived.
  // An updatedAt that is present but not a string is refused, even if the row has a date.
  if (updated != nullptr && updated->is_string()) {
    created_at = std::string(updated->as_string());
  } else if (updated == nullptr && !row_updated_at.empty()) {
    // A board seeded without "updatedAt" was written when its row was.
    created_at = std::string(row_updated_at);
  } else {
    return fail("Invalid saved Board timestamp");
  }
  {
    // OR IGNORE keeps an entry that is already there when the new one would break a uniqueness
    // rule, so archiving the same revision again need not fail.
    NUVRA_TRY_LET(auto s, c.prepare("INSERT OR IGNORE INTO design_board_revisions (board_id,"
                                    "project_id,revision,document_json,document_sha256,"
                                    "created_at) VALUES (?1,?2,?3,?4,?5,?6)"));
    NUVRA_TRY(s.bind_text(1, board_id));
    NUVRA_TRY(s.bind_text(2, project_id));
    NUVRA_TRY(s.bind_int64(3, revision));
    NUVRA_TRY(s.bind_text(4, document_json));
    NUVRA_TRY(s.bind_text(5, digest));
    NUVRA_TRY(s.bind_text(6, created_at));
    NUVRA_TRY(s.run());
  }
  // Keeps the 20 highest revisions of this board. With 5 to 24 saved, adding 25 deletes 5, and 5
  // can no longer be restored.
  NUVRA_TRY_LET(auto d, c.prepare("DELETE FROM design_board_revisions WHERE board_id=?1 AND "
                                  "revision NOT IN (SELECT revision FROM design_board_revisions "
                                  "WHERE board_id=?1 ORDER BY revision DESC LIMIT 20)"));
  NUVRA_TRY(d.bind_text(1, board_id));
  return d.run();
}

// Tells whether a patch has already been applied, as when a client sends it again after losing the
// answer. The patch is applied once more to the archived revision it was made for, and the result
// must equal the current document.
Result<bool> check_previs_output_replay(storage::Connection& c, std::string_view project_id,
                                        std::string_view board_id, std::int64_t expected,
                                        std::int64_t current, std::string_view current_json,
                                        const DesignBoardPatch& patch) {
  // With expected 4 only a current revision of 5 qualifies, since a further commit in between
  // would make the comparison meaningless. The first test keeps expected + 1 from overflowing.
  if (expected == INT64_MAX || current != expected + 1) return false;
  if (!is_previs_output_patch(patch)) return false;
  NUVRA_TRY_LET(auto saved, read_design_board_revision(c, project_id, board_id, expected));
  // The revision may have been trimmed from the history. The caller then reports a normal
  // conflict.
  if (!saved) return false;
  NUVRA_TRY_LET(bj::value old_document, json::parse(saved->document_json));
  NUVRA_TRY_LET(bj::value current_document, json::parse(current_json));
  NUVRA_TRY_LET(bj::value applied, apply_design_board_patch(std::move(old_document), patch));
  if (!applied.is_object()) return false;
  // The commit had set these two fields itself, so they are taken from the current state before
  // comparing. If the current document has no updatedAt, the null added here makes the two differ.
  applied.as_object()["revision"] = current;
  const auto* cur = current_document.if_object();
  const auto* updated = cur ? cur->if_contains("updatedAt") : nullptr;
  applied.as_object()["updatedAt"] = updated ? *updated : bj::value(nullptr);
  // Boost.JSON compares objects by members and ignores their order.
  return applied == current_document;
}

Result<DesignBoardRecord> commit_design_board(const DesignBoardCommitInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("design_board.commit"));
  NUVRA_TRY_LET(std::string checked, check_design_board_project(input.project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // An immediate transaction takes SQLite's write lock before the row is read, so no other writer
  // can slip in between the revision check and the update.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  std::string board_id;
  if (input.board_id) {
    board_id = *input.board_id;
  } else {
    NUVRA_TRY_LET(board_id, sole_active_board(c, project.id));
  }
  NUVRA_TRY_LET(auto found, read_active_row(c, project.id, board_id));
  if (!found) return fail("Design Board not found");
  const BoardRow& row = *found;
  // A missing expected revision is treated as a conflict too, so a board is not overwritten
  // without the caller saying which revision it saw.
  if (!input.expected_revision || *input.expected_revision != row.revision) {
    // Only a patch can be recognized as a repeat; a full document with an old revision is refused.
    if (input.patch && input.expected_revision) {
      NUVRA_TRY_LET(bool replayed,
                    check_previs_output_replay(c, project.id, row.id, *input.expected_revision,
                                               row.revision, row.document_json, *input.patch));
      if (replayed) {
        // A replay writes nothing to the database. It returns the current board at its present
        // revision and still writes the projection again.
        NUVRA_TRY(tx.rollback());
        NUVRA_TRY_LET(bj::value current, json::parse(row.document_json));
        return projected(
            project, DesignBoardRecord{row.id, project.id, static_cast<std::uint64_t>(row.revision),
                                       std::move(current), false});
      }
    }
    return fail(design_board_revision_conflict(row.revision));
  }
  NUVRA_TRY_LET(bj::value stored, json::parse(row.document_json));
  const auto* so = stored.if_object();
  const auto stored_schema = board_integer(so ? so->if_contains("schemaVersion") : nullptr);
  // The schema version is kept both in a column and in the document. If they differ, nothing is
  // written on top of that row.
  if (!stored_schema || *stored_schema != row.schema_version) {
    return fail("Design Board schema metadata does not match document");
  }
  // A JSON null counts as no document, so it may accompany a patch.
  const bool has_document = input.document && !input.document->is_null();
  bj::value next;
  if (!input.patch) {
    const auto* d = has_document ? input.document->if_object() : nullptr;
    const auto schema = board_integer(d ? d->if_contains("schemaVersion") : nullptr);
    // A full document must have the stored schema version; only a patch can change it.
    if (!schema || *schema != *stored_schema) {
      return fail("Board schema changes require an explicit migration patch");
    }
    // The raw text is checked beside the parsed value, because parsing leaves no trace of a key
    // that was named twice.
    if (input.document_text) {
      NUVRA_TRY(check_board_record_texts(*input.document, *input.document_text));
    }
    next = *input.document;
  } else if (has_document) {
    return fail("Use document or patch, not both");
  } else {
    // The patch works on a copy: `stored` is needed below to match texts and to compare scene
    // sources.
    NUVRA_TRY_LET(next, apply_design_board_patch(stored, *input.patch));
    NUVRA_TRY(check_board_record_texts(
        next, patched_item_texts(next, stored, row.document_json, *input.patch, input.patch_text)));
  }
  const auto* next_id = next.is_object() ? next.as_object().if_contains("id") : nullptr;
  if (next_id == nullptr) return fail("Invalid Design Board id");
  NUVRA_TRY_LET(std::string trimmed_id, check_design_board_id(*next_id));
  // Neither a document nor a patch may rename the board, since the row is still found by its old
  // id.
  if (trimmed_id != row.id) return fail("Design Board id cannot change");
  // Whatever revision and time the caller sent are overwritten, so the document agrees with the
  // row's new revision.
  next.as_object()["revision"] = row.revision + 1;
  next.as_object()["updatedAt"] = now_rfc3339();
  NUVRA_TRY(store_new_revision(c, project, row, stored, next));
  NUVRA_TRY(tx.commit());
  return projected(
      project, DesignBoardRecord{row.id, project.id, static_cast<std::uint64_t>(row.revision + 1),
                                 std::move(next), false});
}

// Restoring goes forward, not back. With the board at revision 9, restoring 4 archives 9 and
// writes the content of 4 as revision 10, so the restore can itself be undone while 9 is in the
// history.
Result<DesignBoardRecord> restore_design_board_revision(std::string_view project_id,
                                                        const bj::value& board_id_value,
                                                        std::int64_t target_revision,
                                                        std::int64_t expected_revision) {
  NUVRA_TRY(storage::guard_read_only_write("design_board.restore"));
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  NUVRA_TRY(check_design_board_project(project.id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(check_design_board_id(board_id_value));
  const std::string board_id(board_id_value.as_string());
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  NUVRA_TRY_LET(auto found, read_active_row(c, project.id, board_id));
  if (!found) return fail("Design Board not found or archived");
  const BoardRow& row = *found;
  if (expected_revision != row.revision) return fail(design_board_revision_conflict(row.revision));
  // The target must be older than the current revision. At revision 9 the range is 0 to 8.
  if (target_revision < 0 || target_revision >= expected_revision) {
    return fail("Invalid Board restore revision");
  }
  NUVRA_TRY_LET(auto saved, read_design_board_revision(c, project.id, board_id, target_revision));
  // The history is trimmed on each archive, so an old revision may be gone although its number is
  // valid.
  if (!saved) return fail("Board revision no longer available");
  NUVRA_TRY_LET(bj::value restored, json::parse(saved->document_json));
  const auto* ro = restored.if_object();
  const auto* rid = ro ? ro->if_contains("id") : nullptr;
  const auto* rproject = ro ? ro->if_contains("projectId") : nullptr;
  // The archived document must still match the digest saved with it and name this same board and
  // project. Otherwise nothing is restored.
  if (design_board_document_digest(restored) != saved->document_sha256 || rid == nullptr ||
      *rid != bj::value(board_id) || rproject == nullptr || *rproject != bj::value(project.id)) {
    return fail("Board revision integrity mismatch");
  }
  // Changed only after the digest comparison, which has to see the document as it was archived.
  restored.as_object()["revision"] = row.revision + 1;
  restored.as_object()["updatedAt"] = now_rfc3339();
  // The archived text is read as the document it was: records inside it that name a key twice
  // do not read.
  NUVRA_TRY(check_board_record_texts(restored, saved->document_json));
  // The current document is needed for the scene source comparison, so a restore passes the same
  // checks as a commit.
  NUVRA_TRY_LET(bj::value current, json::parse(row.document_json));
  NUVRA_TRY(store_new_revision(c, project, row, current, restored));
  NUVRA_TRY(tx.commit());
  return projected(
      project, DesignBoardRecord{row.id, project.id, static_cast<std::uint64_t>(row.revision + 1),
                                 std::move(restored), false});
}

}  // namespace nuvra::domain::design_boards
