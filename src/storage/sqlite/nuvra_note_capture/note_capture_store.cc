/*
 * Saves captured text as a new note or onto an existing one, at most once per operation id. A save
 * normalizes the request, hashes it, and then, inside one immediate transaction, looks for a
 * receipt, writes the note and stores the receipt. A repeat with the same hash gets the stored
 * receipt back; a different hash under the same id is a conflict. The other entry points look up a
 * receipt, name the note a save would write to, or index a capture's picture. Each of these opens
 * its own connection, so the tables are the only state they share.
 */
#include "storage/sqlite/nuvra_note_capture/note_capture_store.h"

#include <string>
#include <string_view>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage/sqlite/nuvra_note_capture/capture_address.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/white_space.h"

namespace nuvra::storage::nuvra_note_capture {
namespace {

namespace bj = boost::json;
using Kind = NoteCaptureError::Kind;

// Counted with char_count rather than in bytes; a text of exactly this length still passes.
constexpr std::size_t kMaxTextChars = 1'000'000;

std::unexpected<NoteCaptureError> fail(Kind kind, std::string message = {}) {
  return std::unexpected(NoteCaptureError{kind, std::move(message)});
}
std::unexpected<NoteCaptureError> invalid(std::string_view message) {
  return fail(Kind::kInvalid, std::string(message));
}
std::unexpected<NoteCaptureError> storage_failure(const Error& error) {
  return fail(Kind::kStorage, error.text());
}

// White space is collapsed before the cut, so the limit applies to the collapsed text.
std::string collapsed_cut(std::string_view text, std::size_t max_chars) {
  return std::string(truncate_chars(collapse_white_space(text), max_chars));
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// Anything but "web" counts as clipboard here; normalize_note_capture_request has already refused
// kinds other than these two.
std::string source_kind_of(const NoteCaptureSource& source) {
  return source.kind == "web" ? "web_capture" : "clipboard";
}

// One entry of a note's source_refs_json. Title and url are written as null when absent, so every
// entry has the same four keys.
std::string source_reference_json(const NoteCaptureSource& source) {
  bj::object ref;
  ref["capturedAt"] = source.captured_at;
  ref["kind"] = source_kind_of(source);
  ref["title"] = source.title ? bj::value(*source.title) : bj::value(nullptr);
  ref["url"] = source.url ? bj::value(*source.url) : bj::value(nullptr);
  return json::write(ref);
}

// Text that does not parse, or parses to something other than an array, counts as an empty list,
// so an append carries on with a fresh list instead of failing.
bj::array stored_array(const std::string& text) {
  auto parsed = json::parse(text);
  if (parsed && parsed->is_array()) return std::move(parsed->as_array());
  return {};
}

// The five texts of a stored receipt, read by key from its text: a key missing, of another type
// or given twice makes the receipt unreadable; its "replayed" and other keys are skipped.
struct StoredNoteCaptureReceipt {
  std::string operation_id;
  std::string note_id;
  std::string note_title;
  std::string project_id;
  std::string project_name;
};
NUVRA_RECORD(StoredNoteCaptureReceipt, "StoredNoteCaptureReceipt",
             field("operationId", &T::operation_id), field("noteId", &T::note_id),
             field("noteTitle", &T::note_title), field("projectId", &T::project_id),
             field("projectName", &T::project_name))

NoteCaptureResult<NuvraNoteCaptureReceipt> parse_receipt(std::string_view text) {
  auto stored = from_json_text<StoredNoteCaptureReceipt>(text);
  if (!stored) {
    // Text that is no JSON at all keeps the parse's own failure.
    if (auto parsed = json::parse(text); !parsed) return storage_failure(parsed.error());
    return fail(Kind::kStorage, "stored note capture receipt is not readable");
  }
  NuvraNoteCaptureReceipt receipt;
  receipt.operation_id = std::move(stored->operation_id);
  receipt.note_id = std::move(stored->note_id);
  receipt.note_title = std::move(stored->note_title);
  receipt.project_id = std::move(stored->project_id);
  receipt.project_name = std::move(stored->project_name);
  // The text was stored with "replayed" false by the save that created it; being read back is what
  // makes the receipt a replay.
  receipt.replayed = true;
  return receipt;
}

// The stored receipt of the operation id: none, the replay, or the conflict.
NoteCaptureResult<std::optional<NuvraNoteCaptureReceipt>> lookup_receipt(
    Connection& db, const NoteCaptureRequest& normalized, const std::string& digest) {
  auto statement = db.prepare(
      "SELECT request_sha256, receipt_json FROM nuvra_note_capture_receipts WHERE operation_id "
      "= ?1");
  if (!statement) return storage_failure(statement.error());
  if (auto bound = statement->bind_text(1, normalized.operation_id); !bound) {
    return storage_failure(bound.error());
  }
  auto step = statement->step();
  if (!step) return storage_failure(step.error());
  if (*step == StepResult::kDone) return std::optional<NuvraNoteCaptureReceipt>{};
  // The digest covers the normalized request, so a retry whose tags are [" a", "a"] matches a
  // first save with ["a"], while any change to a hashed value under the same operation id ends
  // here.
  if (statement->column_text(0) != digest) return fail(Kind::kOperationConflict);
  auto receipt = parse_receipt(statement->column_text(1));
  if (!receipt) return std::unexpected(receipt.error());
  return std::optional<NuvraNoteCaptureReceipt>(std::move(*receipt));
}

// Returns the project's name, or kProjectInvalid both when the project is missing and when either
// archive mark is set. A NULL status also excludes the row, because NULL <> 'archived' is not true
// in SQL.
NoteCaptureResult<std::string> usable_project_name(Connection& db, std::string_view project_id) {
  auto statement = db.prepare(
      "SELECT name FROM projects WHERE id = ?1 AND archived_at IS NULL AND status <> 'archived'");
  if (!statement) return storage_failure(statement.error());
  if (auto bound = statement->bind_text(1, project_id); !bound) {
    return storage_failure(bound.error());
  }
  auto step = statement->step();
  if (!step) return storage_failure(step.error());
  if (*step == StepResult::kDone) return fail(Kind::kProjectInvalid);
  return statement->column_text(0);
}

// What an append needs from the existing row; the two lists are still the raw JSON text of their
// columns.
struct AppendTarget {
  std::string title;
  std::string source_refs_json;
  std::string tags_json;
};

// A missing note, a note without a project and a note of another project all give the same error.
// That test comes before the archive test, so an archived note of another project is reported as a
// mismatch, not as archived.
NoteCaptureResult<AppendTarget> read_append_target(Connection& db, std::string_view note_id,
                                                   std::string_view project_id) {
  auto statement = db.prepare(
      "SELECT project_id, archived_at, title, source_refs_json, tags_json FROM nuvra_notes "
      "WHERE id = ?1");
  if (!statement) return storage_failure(statement.error());
  if (auto bound = statement->bind_text(1, note_id); !bound) return storage_failure(bound.error());
  auto step = statement->step();
  if (!step) return storage_failure(step.error());
  // NULL needs its own test: column_text reads it as "", which would equal an empty project id.
  if (*step == StepResult::kDone || statement->column_is_null(0) ||
      statement->column_text(0) != project_id) {
    return fail(Kind::kNoteProjectMismatch);
  }
  if (!statement->column_is_null(1)) return fail(Kind::kNoteArchived);
  return AppendTarget{statement->column_text(2), statement->column_text(3),
                      statement->column_text(4)};
}

Result<Connection> open_capture_database() { return open_app_database(); }

}  // namespace

// Accepts 1 to 100 ASCII letters, digits, '-' and '_'. The id becomes the tail of a new note's id,
// after the 13 characters of "note-capture-", so such a note id has at most 113 characters.
bool is_capture_operation_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The five text keys must stay the ones StoredNoteCaptureReceipt reads, or a repeated save would
// find its receipt unreadable.
std::string serialize_note_capture_receipt(const NuvraNoteCaptureReceipt& receipt) {
  std::string out = "{\"operationId\":";
  json::append_string(out, receipt.operation_id);
  out += ",\"noteId\":";
  json::append_string(out, receipt.note_id);
  out += ",\"noteTitle\":";
  json::append_string(out, receipt.note_title);
  out += ",\"projectId\":";
  json::append_string(out, receipt.project_id);
  out += ",\"projectName\":";
  json::append_string(out, receipt.project_name);
  out += receipt.replayed ? ",\"replayed\":true}" : ",\"replayed\":false}";
  return out;
}

// Works on its own copy and stops at the first rule that fails. Saving and looking up a receipt
// both go through here before hashing, which is what makes their digests comparable. The text
// itself is checked but kept exactly as given, surrounding white space included.
NoteCaptureResult<NoteCaptureRequest> normalize_note_capture_request(NoteCaptureRequest request) {
  request.operation_id = std::string(trim(request.operation_id));
  if (!is_capture_operation_id(request.operation_id)) return invalid("operationId is invalid");
  request.project_id = std::string(trim(request.project_id));
  if (is_blank(request.text)) return invalid("text is empty");
  if (char_count(request.text) > kMaxTextChars) return fail(Kind::kTextTooLarge);
  request.source.captured_at = std::string(trim(request.source.captured_at));
  if (!parse_rfc3339(request.source.captured_at)) {
    return invalid("capturedAt must be an RFC 3339 time");
  }
  if (request.source.kind == "clipboard") {
    // Dropped so that an address sent along with a clipboard capture reaches neither the digest
    // nor the stored source reference.
    request.source.url.reset();
  } else if (request.source.kind == "web") {
    std::optional<std::string> url =
        request.source.url ? normalize_capture_address(*request.source.url) : std::nullopt;
    // A web capture without an address and one whose address cannot be normalized are refused
    // alike.
    if (!url) return fail(Kind::kSourceBlocked);
    request.source.url = std::move(url);
  } else {
    return invalid("unknown source kind");
  }
  if (request.source.title) {
    std::string title = collapsed_cut(*request.source.title, 500);
    // A title with nothing left after collapsing becomes absent, so it hashes the same as no title
    // at all.
    request.source.title =
        title.empty() ? std::nullopt : std::optional<std::string>(std::move(title));
  }
  std::vector<std::string> tags;
  for (const std::string& tag : request.tags) {
    std::string trimmed(trim(tag));
    // Blank tags and exact repeats are skipped and the first appearance keeps its place: ["b", "
    // a", "", "b", "a"] becomes ["b", "a"]. The comparison is case-sensitive.
    if (trimmed.empty() || std::ranges::find(tags, trimmed) != tags.end()) continue;
    tags.push_back(std::move(trimmed));
  }
  request.tags = std::move(tags);
  return request;
}

// Expects a normalized request. The JSON is built by hand so that key order and nulls are fixed:
// receipts hold this hash, so changing a key, the order or a normalization step would turn retries
// of operations already saved into conflicts.
std::string note_capture_request_digest(const NoteCaptureRequest& r) {
  std::string out = "{\"operationId\":";
  json::append_string(out, r.operation_id);
  out += ",\"projectId\":";
  json::append_string(out, r.project_id);
  // Only the field that belongs to the chosen mode is hashed, so a title left over on an append
  // does not affect the digest.
  if (r.target.append) {
    out += ",\"target\":{\"mode\":\"append\",\"noteId\":";
    json::append_string(out, r.target.note_id);
  } else {
    out += ",\"target\":{\"mode\":\"new\",\"title\":";
    json::append_string(out, r.target.title);
  }
  out += "},\"text\":";
  // With a content identity the text is hashed as "" and the identity, added at the end, stands
  // for it: texts "A" and "B" sent with the same identity give the same digest if all else is
  // equal.
  json::append_string(out, r.content_identity ? std::string_view() : std::string_view(r.text));
  out += ",\"source\":{\"kind\":";
  json::append_string(out, r.source.kind);
  out += ",\"url\":";
  append_optional(out, r.source.url);
  out += ",\"title\":";
  append_optional(out, r.source.title);
  out += ",\"capturedAt\":";
  json::append_string(out, r.source.captured_at);
  out += "},\"tags\":[";
  for (std::size_t i = 0; i < r.tags.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, r.tags[i]);
  }
  out += "],\"contentIdentity\":";
  append_optional(out, r.content_identity);
  out += '}';
  return sha256_hex_of_bytes(out);
}

// Every return before the commit leaves the transaction to its destructor, which rolls it back, so
// a failed save leaves neither a note nor a receipt. The transaction is declared after the
// connection because it keeps a pointer to it and must be destroyed first.
NoteCaptureResult<NuvraNoteCaptureReceipt> save_note_capture(const NoteCaptureRequest& request) {
  auto normalized = normalize_note_capture_request(request);
  if (!normalized) return std::unexpected(normalized.error());
  const NoteCaptureRequest& r = *normalized;
  const std::string digest = note_capture_request_digest(r);
  auto db = open_capture_database();
  if (!db) return storage_failure(db.error());
  // Immediate mode takes the write lock before the receipt is looked up. With a deferred start,
  // two saves of one operation could both find no receipt and both go on to write.
  auto transaction = Transaction::immediate(*db);
  if (!transaction) return storage_failure(transaction.error());

  auto existing = lookup_receipt(*db, r, digest);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);  // the transaction rolls back: nothing written

  // Checked after the receipt, so a retry of a finished save still gets its answer when the
  // project has been archived since.
  auto project_name = usable_project_name(*db, r.project_id);
  if (!project_name) return std::unexpected(project_name.error());

  // One time serves the whole save: the note's created_at and updated_at, or updated_at alone on
  // an append, and the receipt's created_at.
  const std::string now = now_rfc3339();
  const std::string source_ref = source_reference_json(r.source);
  std::string note_id;
  std::string note_title;
  if (!r.target.append) {
    // The first candidate that is not empty after collapsing wins: the requested title, then the
    // page title, then the start of the text. With title "" and page title "Page", the note is
    // called "Page".
    for (std::string_view candidate :
         {std::string_view(r.target.title),
          r.source.title ? std::string_view(*r.source.title) : std::string_view(),
          std::string_view(r.text)}) {
      note_title = collapsed_cut(candidate, 200);
      if (!note_title.empty()) break;
    }
    if (note_title.empty()) return invalid("title is empty");
    // Built from the operation id alone, so resolve_note_capture_target can name the note before
    // it exists: operation "a1" gives "note-capture-a1". If a note with that id already stands
    // without a receipt, the primary key makes the insert fail and the save ends as a storage
    // failure.
    note_id = "note-capture-" + r.operation_id;
    bj::array tags;
    for (const std::string& tag : r.tags) tags.emplace_back(tag);
    auto statement = db->prepare(
        "INSERT INTO nuvra_notes (id, schema_version, project_id, title, body, summary, "
        "source_kind, source_refs_json, tags_json, metadata_json, created_at, updated_at, "
        "archived_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, 'web_capture', ?6, ?7, ?8, ?9, ?9, NULL)");
    if (!statement) return storage_failure(statement.error());
    // The lambda joins the binds and the run into one Status, which is turned into a
    // NoteCaptureError in a single place below.
    Status bound = [&]() -> Status {
      NUVRA_TRY(statement->bind_text(1, note_id));
      NUVRA_TRY(statement->bind_text(2, r.project_id));
      NUVRA_TRY(statement->bind_text(3, note_title));
      NUVRA_TRY(statement->bind_text(4, r.text));
      // A capture with a content identity gets an empty summary; the others get up to 240
      // characters of the collapsed text.
      NUVRA_TRY(
          statement->bind_text(5, r.content_identity ? std::string() : collapsed_cut(r.text, 240)));
      // The reference is already a JSON object, so the brackets make it the one-element array that
      // a later append reads and extends.
      NUVRA_TRY(statement->bind_text(6, "[" + source_ref + "]"));
      NUVRA_TRY(statement->bind_text(7, json::write(tags)));
      NUVRA_TRY(statement->bind_text(8, R"({"rawContentIncluded":false})"));
      NUVRA_TRY(statement->bind_text(9, now));
      return statement->run();
    }();
    if (!bound) return storage_failure(bound.error());
  } else {
    // Normalizing leaves the target's note id as given, so it is trimmed here, just as
    // resolve_note_capture_target does.
    note_id = std::string(trim(r.target.note_id));
    auto target = read_append_target(*db, note_id, r.project_id);
    if (!target) return std::unexpected(target.error());
    // The receipt reports the title the note already has; a title in the request does not rename
    // it.
    note_title = std::move(target->title);
    bj::array refs = stored_array(target->source_refs_json);
    auto ref = json::parse(source_ref);
    // References are not compared with earlier ones: two captures of the same page leave two
    // entries.
    if (ref) refs.push_back(std::move(*ref));
    bj::array tags = stored_array(target->tags_json);
    for (const std::string& tag : r.tags) {
      const bj::value candidate(tag);
      // Stored tags keep their order and new ones follow: ["a", "b"] with ["b", "c"] becomes ["a",
      // "b", "c"].
      if (std::ranges::find(tags, candidate) == tags.end()) tags.push_back(candidate);
    }
    // An empty body takes the text alone; otherwise two line feeds separate them, so "A" and "B"
    // become "A", a blank line, "B". The summary stays as it was. An UPDATE that matches no row
    // still succeeds, so this relies on read_append_target having found the note unarchived under
    // the same write lock.
    auto statement = db->prepare(
        "UPDATE nuvra_notes SET body = CASE WHEN body = '' THEN ?2 ELSE body || char(10, 10) || "
        "?2 END, source_refs_json = ?3, tags_json = ?4, updated_at = ?5 WHERE id = ?1 AND "
        "archived_at IS NULL");
    if (!statement) return storage_failure(statement.error());
    Status bound = [&]() -> Status {
      NUVRA_TRY(statement->bind_text(1, note_id));
      NUVRA_TRY(statement->bind_text(2, r.text));
      NUVRA_TRY(statement->bind_text(3, json::write(refs)));
      NUVRA_TRY(statement->bind_text(4, json::write(tags)));
      NUVRA_TRY(statement->bind_text(5, now));
      return statement->run();
    }();
    if (!bound) return storage_failure(bound.error());
  }

  // Stored as a snapshot: a replay returns the note title and project name of this moment, even if
  // either is renamed later.
  NuvraNoteCaptureReceipt receipt{r.operation_id, note_id,       note_title,
                                  r.project_id,   *project_name, false};
  // Must share the note's transaction. If the note could be committed without its receipt, a retry
  // would append the same text again.
  auto insert = db->prepare(
      "INSERT INTO nuvra_note_capture_receipts (operation_id, project_id, note_id, "
      "request_sha256, receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return storage_failure(insert.error());
  Status bound = [&]() -> Status {
    NUVRA_TRY(insert->bind_text(1, r.operation_id));
    NUVRA_TRY(insert->bind_text(2, r.project_id));
    NUVRA_TRY(insert->bind_text(3, note_id));
    NUVRA_TRY(insert->bind_text(4, digest));
    NUVRA_TRY(insert->bind_text(5, serialize_note_capture_receipt(receipt)));
    NUVRA_TRY(insert->bind_text(6, now));
    return insert->run();
  }();
  if (!bound) return storage_failure(bound.error());
  if (auto committed = transaction->commit(); !committed) {
    return storage_failure(committed.error());
  }
  return receipt;
}

// Gives the answer a repeated save would get, without writing. A result of none can be outdated by
// the time a save starts, which is why save_note_capture looks again under its lock.
NoteCaptureResult<std::optional<NuvraNoteCaptureReceipt>> find_note_capture_receipt(
    const NoteCaptureRequest& request) {
  auto normalized = normalize_note_capture_request(request);
  if (!normalized) return std::unexpected(normalized.error());
  const std::string digest = note_capture_request_digest(*normalized);
  auto db = open_capture_database();
  if (!db) return storage_failure(db.error());
  return lookup_receipt(*db, *normalized, digest);
}

// Applies the save's project and note checks and returns the id it would write to, but writes
// nothing and does not look for a receipt. The rest of the request is not validated here.
NoteCaptureResult<std::string> resolve_note_capture_target(const NoteCaptureRequest& request) {
  auto db = open_capture_database();
  if (!db) return storage_failure(db.error());
  const std::string project_id(trim(request.project_id));
  auto project = usable_project_name(*db, project_id);
  if (!project) return std::unexpected(project.error());
  if (request.target.append) {
    const std::string note_id(trim(request.target.note_id));
    auto target = read_append_target(*db, note_id, project_id);
    if (!target) return std::unexpected(target.error());
    return note_id;
  }
  // Must stay equal to the id save_note_capture builds. The trim matches normalization, so " a1 "
  // also gives "note-capture-a1".
  return "note-capture-" + std::string(trim(request.operation_id));
}

// Uses the ids from a receipt, so it comes after the save and outside its transaction.
NoteCaptureResult<void> record_note_capture_image(const NuvraNoteCaptureReceipt& receipt,
                                                  std::string_view reference_id,
                                                  std::string_view image_sha256,
                                                  const std::optional<std::string>& source_host) {
  auto db = open_capture_database();
  if (!db) return storage_failure(db.error());
  // The operation id is the primary key, so each operation has one picture row. Repeating the call
  // after a replay keeps the first row and still reports success, even if the picture differs.
  auto statement = db->prepare(
      "INSERT OR IGNORE INTO browser_capture_images (operation_id, project_id, owner_kind, "
      "owner_id, reference_id, image_sha256, source_host, created_at) VALUES (?1, ?2, "
      "'nuvra_note', ?3, ?4, ?5, ?6, ?7)");
  if (!statement) return storage_failure(statement.error());
  Status bound = [&]() -> Status {
    NUVRA_TRY(statement->bind_text(1, receipt.operation_id));
    NUVRA_TRY(statement->bind_text(2, receipt.project_id));
    NUVRA_TRY(statement->bind_text(3, receipt.note_id));
    NUVRA_TRY(statement->bind_text(4, reference_id));
    NUVRA_TRY(statement->bind_text(5, image_sha256));
    if (source_host) {
      NUVRA_TRY(statement->bind_text(6, *source_host));
    } else {
      // An unknown host is stored as NULL, which keeps it apart from an empty text.
      NUVRA_TRY(statement->bind_null(6));
    }
    NUVRA_TRY(statement->bind_text(7, now_rfc3339()));
    return statement->run();
  }();
  if (!bound) return storage_failure(bound.error());
  return {};
}

// Puts a zero-width space (U+200B, the three escaped bytes) after "nuvra" wherever "-attachment:",
// "-attachment.invalid" or "-local.invalid" follows, in any letter case. The text looks the same
// but no longer contains the address, and a second pass changes nothing because "nuvra" is no
// longer directly followed by the hyphen.
std::string neutralize_note_addresses(std::string_view text) {
  // Static, so the pattern is compiled once, on the first call.
  static const RE2 kPattern("(?i)(nuvra)(-attachment:|-(?:attachment|local)\\.invalid)");
  std::string out(text);
  RE2::GlobalReplace(&out, kPattern, "\\1\xE2\x80\x8B\\2");
  return out;
}

}  // namespace nuvra::storage::nuvra_note_capture
