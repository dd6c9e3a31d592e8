/*
 * Files captured pictures into a project's image reference library. A capture is normalized, then
 * save_capture_to_reference_library writes the reference and its browser_capture_images row in one
 * transaction; that row, keyed by operation id, is how a repeat is recognised.
 * adopt_web_capture_material_sets sends the pictures of existing material sets through the same
 * save with take_over set, and archives a set once all its pictures are saved. Picture files lie
 * outside the transaction, so a file made by a save that fails to commit is removed by hand.
 */
#include "domain/browser_capture/capture_references.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "domain/browser_capture/capture_uploads.h"
#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/material_set_store.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite.h"
#include "storage/sqlite/nuvra_note_capture/capture_address.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/white_space.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace nc = storage::nuvra_note_capture;
using Kind = ImageCaptureError::Kind;

// The message may stay empty where the kind says enough; code that reports the error then has to
// fall back to the kind's code.
std::unexpected<ImageCaptureError> fail(Kind kind, std::string message = {}) {
  return std::unexpected(ImageCaptureError{kind, std::move(message)});
}

}  // namespace

// Adds the folder and link check to load_stored_upload and translates its error kinds into those
// of image captures.
ImageCaptureResult<StoredUpload> load_capture_picture(const fs::path& picture) {
  std::error_code ec;
  // symlink_status looks at the link itself. The check has to come before the load, which opens
  // the path and would follow a link to its target. A missing file passes here and comes back from
  // the load as a storage error.
  const auto status = fs::symlink_status(picture, ec);
  if (!ec && (fs::is_directory(status) || fs::is_symlink(status))) {
    return fail(Kind::kImageUnsupported);
  }
  auto upload = load_stored_upload(picture);
  if (upload) return std::move(*upload);
  switch (upload.error().kind) {
    case nc::NoteCaptureError::Kind::kImageTooLarge:
      return fail(Kind::kImageTooLarge);
    case nc::NoteCaptureError::Kind::kImageUnsupported:
      return fail(Kind::kImageUnsupported);
    // Only this branch carries the message on, because a storage failure has a cause the kind does
    // not tell.
    default:
      return fail(Kind::kStorage, upload.error().message);
  }
}

// Works on its own copy and returns it, so the caller's source stays as it was. An invalid time,
// an unknown kind or a web page address that does not normalize fails the capture; the other
// fields are tidied or dropped.
ImageCaptureResult<ImageMaterialCaptureSource> normalize_capture_source(
    ImageMaterialCaptureSource source) {
  source.captured_at = std::string(trim(source.captured_at));
  if (!parse_rfc3339(source.captured_at)) {
    return fail(Kind::kInvalid, "capturedAt must be an RFC 3339 time");
  }
  if (source.kind == "clipboard") {
    // A clipboard picture has no page behind it, so any addresses sent along are discarded rather
    // than rejected.
    source.url.reset();
    source.image_url.reset();
  } else if (source.kind == "web") {
    // A web capture must have a page address that normalizes. Its image address is optional: one
    // that does not normalize is just left out.
    auto url = source.url ? nc::normalize_capture_address(*source.url) : std::nullopt;
    if (!url) return fail(Kind::kSourceBlocked);
    source.url = std::move(url);
    if (source.image_url) source.image_url = nc::normalize_capture_address(*source.image_url);
  } else {
    return fail(Kind::kInvalid, "unknown source kind");
  }
  if (source.title) {
    // White space is collapsed before the cut, so runs of blanks do not use up the 500 characters.
    // A title with nothing left becomes absent, not an empty string.
    std::string title(truncate_chars(collapse_white_space(*source.title), 500));
    source.title = title.empty() ? std::nullopt : std::optional<std::string>(std::move(title));
  }
  std::vector<std::string> tags;
  for (const std::string& tag : source.tags) {
    std::string trimmed(trim(tag));
    // Keeps the first occurrence and the given order: " a ", "b", "a", "" becomes "a", "b". The
    // comparison is exact, so "A" and "a" both stay.
    if (trimmed.empty() || std::ranges::find(tags, trimmed) != tags.end()) continue;
    tags.push_back(std::move(trimmed));
  }
  source.tags = std::move(tags);
  return source;
}

ImageCaptureResult<std::string> resolve_capture_project(std::string_view project_id) {
  const std::string_view id = trim(project_id);
  if (id.empty()) {
    // Only a blank id takes the default project. An id that names no live project is refused
    // below, so a picture does not land somewhere the caller did not choose.
    auto fallback = company::resolve_request_project_id(std::nullopt);
    if (!fallback) return fail(Kind::kStorage, fallback.error().text());
    return std::move(*fallback);
  }
  auto db = storage::open_app_database();
  if (!db) return fail(Kind::kStorage, db.error().text());
  auto live = company::is_project_active(*db, id);
  if (!live) return fail(Kind::kStorage, live.error().text());
  if (!*live) return fail(Kind::kProjectInvalid);
  return std::string(id);
}

ImageCaptureResult<CapturedReference> save_capture_to_reference_library(
    storage::Connection& db, std::string_view project_id, const fs::path& root,
    std::string_view operation_id, std::string_view note, const ImageMaterialCaptureSource& source,
    const fs::path& picture, bool take_over) {
  const std::string op(trim(operation_id));
  // The checks on the input run before the transaction starts, so a bad request does not hold the
  // database's write lock.
  if (!nc::is_capture_operation_id(op)) return fail(Kind::kInvalid, "operationId is invalid");
  auto kept_note = normalize_reference_note(note);
  if (!kept_note) return std::unexpected(kept_note.error());
  auto normalized = normalize_capture_source(source);
  if (!normalized) return std::unexpected(normalized.error());

  auto storage_error = [](const Error& e) { return fail(Kind::kStorage, e.text()); };
  // Taking the write lock before the lookup keeps two saves of the same operation from both
  // finding no row and both storing the picture.
  auto transaction = storage::Transaction::immediate(db);
  if (!transaction) return storage_error(transaction.error());
  std::optional<StoredUpload> upload;
  // An adopted picture is expected to have a row for its operation already, so the repeat check
  // would turn it away as a conflict.
  if (!take_over) {
    auto statement = db.prepare(
        "SELECT project_id, owner_kind, owner_id, image_sha256 FROM browser_capture_images "
        "WHERE operation_id=?1");
    if (!statement) return storage_error(statement.error());
    if (auto b = statement->bind_text(1, op); !b) return storage_error(b.error());
    auto step = statement->step();
    if (!step) return storage_error(step.error());
    if (*step == storage::StepResult::kRow) {
      // A repeat after its upload went is still the same operation.
      bool same_picture = true;
      std::error_code ec;
      // Without the file there is nothing to compare and the digest check counts as passed. With
      // it, the bytes must hash to the digest stored by the first save.
      if (fs::exists(picture, ec)) {
        auto read = load_capture_picture(picture);
        if (!read) return std::unexpected(read.error());
        same_picture = sha256_hex_of_bytes(read->bytes) == statement->column_text(3);
      }
      // A repeat must agree on project and picture, and the first save must have made a reference.
      // An operation that went into a material set is a conflict here, as is a second picture
      // under the same id.
      if (statement->column_text(0) == project_id &&
          statement->column_text(1) == "image_reference" && same_picture) {
        return CapturedReference{statement->column_text(2), false, true};
      }
      return fail(Kind::kOperationConflict);
    }
  }
  const std::string now = now_rfc3339();
  // The reference is stored inside the open transaction, so its row and the index row below are
  // committed together.
  auto stored =
      store_reference_image(db, project_id, root, picture, nullptr, *kept_note, *normalized, now);
  if (!stored) return std::unexpected(stored.error());
  // A file this save made goes again when the save does not commit.
  auto undo = [&](const Error& error) -> ImageCaptureResult<CapturedReference> {
    // A rollback cannot take back a file on disk. Only a file made by this call is removed; a
    // reused one may belong to an earlier reference.
    if (stored->created_file) {
      std::error_code ignored;
      fs::remove(*stored->created_file, ignored);
    }
    return storage_error(error);
  };
  // On the normal path the lookup above already ruled out a row for this operation. With take_over
  // the existing row is pointed at the new reference, while its project, digest, source host and
  // creation time stay as first recorded.
  auto index = db.prepare(
      "INSERT INTO browser_capture_images(operation_id,project_id,owner_kind,owner_id,"
      "reference_id,image_sha256,source_host,created_at) VALUES(?1,?2,'image_reference',?3,?3,"
      "?4,?5,?6) ON CONFLICT(operation_id) DO UPDATE SET owner_kind='image_reference', "
      "owner_id=excluded.owner_id, reference_id=excluded.reference_id");
  if (!index) return undo(index.error());
  Status indexed = [&]() -> Status {
    NUVRA_TRY(index->bind_text(1, op));
    NUVRA_TRY(index->bind_text(2, project_id));
    NUVRA_TRY(index->bind_text(3, stored->reference_id));
    NUVRA_TRY(index->bind_text(4, stored->sha256));
    NUVRA_TRY(stored->source_host ? index->bind_text(5, *stored->source_host)
                                  : index->bind_null(5));
    NUVRA_TRY(index->bind_text(6, now));
    return index->run();
  }();
  if (!indexed) return undo(indexed.error());
  if (auto c = transaction->commit(); !c) return undo(c.error());
  return CapturedReference{stored->reference_id, stored->reused, false};
}

// Passes take_over as false, so sending the same operation again either replays the first answer
// or conflicts.
ImageCaptureResult<CapturedReference> capture_reference_image(
    std::string_view project_id, std::string_view operation_id, std::string_view note,
    const ImageMaterialCaptureSource& source, const fs::path& picture) {
  auto db = storage::open_app_database();
  if (!db) return fail(Kind::kStorage, db.error().text());
  auto workspace = company::project_workspace_dir(*db, project_id);
  if (!workspace) return fail(Kind::kStorage, workspace.error().text());
  return save_capture_to_reference_library(*db, project_id, *workspace, operation_id, note, source,
                                           picture, /*take_over=*/false);
}

bool is_web_capture_set_title(std::string_view title) {
  constexpr std::string_view kWord = "网页收集";
  if (!title.starts_with(kWord)) return false;
  std::string_view rest = title.substr(kWord.size());
  // Only the bare word passes without a number; the word followed by just a space is refused
  // further down.
  if (rest.empty()) return true;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // One plus sign, and only after the spaces: "网页收集 +3" passes, "网页收集+ 3" does not.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit value. Leading zeros count
  // towards the length, so eleven characters fail even when the number is small.
  if (rest.empty() || rest.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967295 is still accepted, 4294967296 is not.
  return value <= 4'294'967'295ull;
}

Result<std::vector<std::string>> list_projects_with_material_captures(storage::Connection& db) {
  // DISTINCT is needed because there is one row per captured picture, and a project can have many.
  NUVRA_TRY_LET(auto s, db.prepare("SELECT DISTINCT c.project_id FROM browser_capture_images c "
                                   "JOIN image_material_sets m ON m.id=c.owner_id WHERE "
                                   "c.owner_kind='image_material' AND m.archived_at IS NULL"));
  std::vector<std::string> ids;
  while (true) {
    NUVRA_TRY_LET(auto step, s.step());
    if (step == storage::StepResult::kDone) break;
    ids.push_back(s.column_text(0));
  }
  return ids;
}

Result<std::uint32_t> adopt_web_capture_material_sets(storage::Connection& db,
                                                      std::string_view project_id,
                                                      const fs::path& root) {
  // The candidates are read to the end and the statement closed before any set is touched, since
  // the loop below writes to the tables this query reads.
  std::vector<std::pair<std::string, std::string>> candidates;
  {
    NUVRA_TRY_LET(auto s,
                  db.prepare("SELECT s.set_id, s.title FROM image_material_set_summaries s JOIN "
                             "image_material_sets m ON m.id=s.set_id WHERE s.project_id=?1 AND "
                             "m.archived_at IS NULL AND s.kind='custom' AND EXISTS (SELECT 1 FROM "
                             "browser_capture_images c WHERE c.owner_kind='image_material' AND "
                             "c.owner_id=s.set_id) GROUP BY s.set_id"));
    NUVRA_TRY(s.bind_text(1, project_id));
    while (true) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step == storage::StepResult::kDone) break;
      candidates.emplace_back(s.column_text(0), s.column_text(1));
    }
  }
  std::uint32_t adopted = 0;
  for (const auto& [set_id, title] : candidates) {
    if (!is_web_capture_set_title(title)) continue;
    // A set that cannot be loaded is skipped and stays in materials; it does not stop the others.
    auto set = image_materials::load_latest_image_material_revision(db, project_id, root, set_id);
    if (!set) continue;
    std::map<std::string, std::string> operations;  // picture digest to capture operation
    {
      NUVRA_TRY_LET(auto s, db.prepare("SELECT image_sha256, operation_id FROM "
                                       "browser_capture_images WHERE "
                                       "owner_kind='image_material' AND owner_id=?1"));
      NUVRA_TRY(s.bind_text(1, set_id));
      while (true) {
        NUVRA_TRY_LET(auto step, s.step());
        if (step == storage::StepResult::kDone) break;
        operations[s.column_text(0)] = s.column_text(1);
      }
    }
    // The title is tested again because the first test used the summary row, not the loaded
    // revision. A description, or one picture that is unavailable or has no capture row, keeps the
    // set where it is. all_of is true for an empty list, hence the separate check for pictures.
    const bool only_captures =
        is_web_capture_set_title(set->title) && is_blank(set->description) &&
        !set->images.empty() &&
        std::ranges::all_of(set->images, [&](const image_materials::ImageMaterialReference& i) {
          return i.available && i.sha256 && operations.contains(*i.sha256);
        });
    if (!only_captures) continue;
    bool saved_all = true;
    for (const image_materials::ImageMaterialReference& image : set->images) {
      ImageMaterialCaptureSource capture;
      if (image.capture_source) {
        capture = *image.capture_source;
      } else {
        // Clipboard is the kind that normalizes without an address, and the set's update time
        // stands in for the unknown capture time.
        capture.kind = "clipboard";
        capture.captured_at = set->updated_at;
      }
      // Each picture is saved in a transaction of its own, under the operation that first captured
      // it, and its purpose becomes the reference's note. The lookups cannot miss, because
      // only_captures required a digest with an operation for each picture.
      auto saved =
          save_capture_to_reference_library(db, project_id, root, operations.at(*image.sha256),
                                            image.purpose, capture, image.path, /*take_over=*/true);
      if (!saved) {
        // Errors made without a message are logged by their code instead.
        log::log(log::Level::kWarn, "nuvra::storage::sqlite::image_references",
                 "[ImageReferences] a web picture set stayed in materials: {}",
                 saved.error().message.empty()
                     ? std::string(image_capture_error_code(saved.error()))
                     : saved.error().message);
        saved_all = false;
        break;
      }
    }
    // A failed picture leaves the set unarchived and the run goes on with the next candidate.
    if (!saved_all) continue;
    // Archiving comes last, so the set is not removed before its pictures are in the library. A
    // failure here, unlike one on a picture, ends the whole run.
    NUVRA_TRY(image_materials::archive_image_material_set(db, project_id, set_id, set->revision));
    ++adopted;
  }
  return adopted;
}

}  // namespace nuvra::domain::browser_capture
