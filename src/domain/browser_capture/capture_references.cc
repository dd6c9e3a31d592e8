#include "domain/browser_capture/capture_references.h"

#include <boost/json.hpp>

#include "domain/browser_capture/capture_uploads.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite.h"
#include "storage/sqlite/nuvra_note_capture/capture_address.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/white_space.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace nc = storage::nuvra_note_capture;
using Kind = ImageCaptureError::Kind;

std::unexpected<ImageCaptureError> fail(Kind kind, std::string message = {}) {
  return std::unexpected(ImageCaptureError{kind, std::move(message)});
}

// One statement's first text column, none without a row.
Result<std::optional<std::string>> first_text(storage::Connection& db, std::string_view sql,
                                              std::string_view a, std::string_view b = {}) {
  NUVRA_TRY_LET(auto statement, db.prepare(sql));
  NUVRA_TRY(statement.bind_text(1, a));
  if (statement.parameter_count() > 1) NUVRA_TRY(statement.bind_text(2, b));
  NUVRA_TRY_LET(auto step, statement.step());
  if (step == storage::StepResult::kDone) return std::optional<std::string>{};
  return std::optional<std::string>(statement.column_text(0));
}

}  // namespace

ImageCaptureResult<StoredUpload> load_capture_picture(const fs::path& picture) {
  std::error_code ec;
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
    default:
      return fail(Kind::kStorage, upload.error().message);
  }
}

ImageCaptureResult<ImageMaterialCaptureSource> normalize_capture_source(
    ImageMaterialCaptureSource source) {
  source.captured_at = std::string(trim(source.captured_at));
  if (!parse_rfc3339(source.captured_at)) {
    return fail(Kind::kInvalid, "capturedAt must be an RFC 3339 time");
  }
  if (source.kind == "clipboard") {
    source.url.reset();
    source.image_url.reset();
  } else if (source.kind == "web") {
    auto url = source.url ? nc::normalize_capture_address(*source.url) : std::nullopt;
    if (!url) return fail(Kind::kSourceBlocked);
    source.url = std::move(url);
    if (source.image_url) source.image_url = nc::normalize_capture_address(*source.image_url);
  } else {
    return fail(Kind::kInvalid, "unknown source kind");
  }
  if (source.title) {
    std::string title(truncate_chars(collapse_white_space(*source.title), 500));
    source.title = title.empty() ? std::nullopt : std::optional<std::string>(std::move(title));
  }
  std::vector<std::string> tags;
  for (const std::string& tag : source.tags) {
    std::string trimmed(trim(tag));
    if (trimmed.empty() || std::ranges::find(tags, trimmed) != tags.end()) continue;
    tags.push_back(std::move(trimmed));
  }
  source.tags = std::move(tags);
  return source;
}

ImageCaptureResult<std::string> resolve_capture_project(std::string_view project_id) {
  const std::string_view id = trim(project_id);
  if (id.empty()) {
    auto fallback = company::resolve_request_project_id(std::nullopt);
    if (!fallback) return fail(Kind::kStorage, fallback.error().text());
    return std::move(*fallback);
  }
  auto db = storage::open_app_database();
  if (!db) return fail(Kind::kStorage, db.error().text());
  auto found = first_text(*db,
                          "SELECT id FROM projects WHERE id = ?1 AND archived_at IS NULL AND "
                          "status <> 'archived'",
                          id);
  if (!found) return fail(Kind::kStorage, found.error().text());
  if (!*found) return fail(Kind::kProjectInvalid);
  return std::move(**found);
}

ImageCaptureResult<CapturedReference> capture_reference_image(
    std::string_view project_id, std::string_view operation_id, std::string_view note,
    const ImageMaterialCaptureSource& source, const fs::path& picture) {
  const std::string op(trim(operation_id));
  if (!nc::is_capture_operation_id(op)) return fail(Kind::kInvalid, "operationId is invalid");
  auto kept_note = normalize_reference_note(note);
  if (!kept_note) return std::unexpected(kept_note.error());
  auto normalized = normalize_capture_source(source);
  if (!normalized) return std::unexpected(normalized.error());
  auto upload = load_capture_picture(picture);
  if (!upload) return std::unexpected(upload.error());
  const std::string sha = sha256_hex_of_bytes(upload->bytes);

  auto db = storage::open_app_database();
  if (!db) return fail(Kind::kStorage, db.error().text());
  auto storage_error = [](const Error& e) { return fail(Kind::kStorage, e.text()); };
  auto transaction = storage::Transaction::immediate(*db);
  if (!transaction) return storage_error(transaction.error());

  {
    auto statement = db->prepare(
        "SELECT owner_kind, project_id, owner_id, image_sha256 FROM browser_capture_images "
        "WHERE operation_id = ?1");
    if (!statement) return storage_error(statement.error());
    if (auto b = statement->bind_text(1, op); !b) return storage_error(b.error());
    auto step = statement->step();
    if (!step) return storage_error(step.error());
    if (*step == storage::StepResult::kRow) {
      if (statement->column_text(0) == "image_reference" &&
          statement->column_text(1) == project_id && statement->column_text(3) == sha) {
        return CapturedReference{statement->column_text(2), false, true};
      }
      return fail(Kind::kOperationConflict);
    }
  }
  auto workspace = company::project_workspace_dir(*db, project_id);
  if (!workspace) return storage_error(workspace.error());
  const std::string now = now_rfc3339();
  auto stored = store_reference_image(*db, project_id, *workspace, picture, &*upload, *kept_note,
                                      *normalized, now);
  if (!stored) return std::unexpected(stored.error());
  // A file this save made goes again when the save does not commit.
  auto undo = [&](ImageCaptureError error) -> ImageCaptureResult<CapturedReference> {
    if (stored->created_file) {
      std::error_code ignored;
      fs::remove(*stored->created_file, ignored);
    }
    return std::unexpected(std::move(error));
  };
  auto index = db->prepare(
      "INSERT INTO browser_capture_images (operation_id, project_id, owner_kind, owner_id, "
      "reference_id, image_sha256, source_host, created_at) VALUES (?1, ?2, 'image_reference', "
      "?3, ?3, ?4, ?5, ?6) ON CONFLICT(operation_id) DO UPDATE SET owner_kind = "
      "'image_reference', owner_id = excluded.owner_id, reference_id = excluded.reference_id");
  if (!index) return undo({Kind::kStorage, index.error().text()});
  Status indexed = [&]() -> Status {
    NUVRA_TRY(index->bind_text(1, op));
    NUVRA_TRY(index->bind_text(2, project_id));
    NUVRA_TRY(index->bind_text(3, stored->reference_id));
    NUVRA_TRY(index->bind_text(4, sha));
    NUVRA_TRY(stored->source_host ? index->bind_text(5, *stored->source_host)
                                  : index->bind_null(5));
    NUVRA_TRY(index->bind_text(6, now));
    return index->run();
  }();
  if (!indexed) return undo({Kind::kStorage, indexed.error().text()});
  if (auto c = transaction->commit(); !c) return undo({Kind::kStorage, c.error().text()});
  return CapturedReference{stored->reference_id, stored->reused, false};
}

}  // namespace nuvra::domain::browser_capture
