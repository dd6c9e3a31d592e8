/*
 * Keeps reference pictures per project as a file under References/Images and a row in
 * image_references. Saving checks the project, hashes the bytes and looks for the same hash in
 * that project: a hit merges the tags into the old row, a miss writes the file first and the row
 * second, so that a failed insert can remove the file. Rows hold relative paths, and each path
 * read from a row passes through resolve_reference_file before the disk is touched. Reading a row
 * does not look at the disk; resolve_reference_availability does that separately for a given root.
 */
#include "domain/browser_capture/image_references.h"

#include <fstream>
#include <limits>
#include <system_error>

#include <boost/json.hpp>

#include "domain/browser_capture/capture_references.h"
#include "domain/company/project_workspace.h"
#include "storage/sqlite.h"
#include "storage/sqlite/nuvra_note_capture/capture_address.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Kind = ImageCaptureError::Kind;

// Stored in relative_path with forward slashes. ensure_reference_folder and resolve_reference_file
// spell the same two levels out themselves, so a change has to reach all three.
constexpr std::string_view kFolderPrefix = "References/Images/";
constexpr std::size_t kTagLimit = 20;
// read_row takes these by position, id as 0 up to first_used_at as 16; a column added in the
// middle shifts every index after it.
constexpr std::string_view kColumns =
    "id, project_id, relative_path, mime_type, width, height, byte_size, note, source_kind, "
    "source_url, source_title, image_url, source_host, tags_json, captured_at, created_at, "
    "first_used_at";
// A NULL ?1 or ?2 switches that condition off. The last condition holds even when a project is
// named, so an archived project lists nothing. The ESCAPE character must be the one like_pattern
// writes.
constexpr std::string_view kFilter =
    "(?1 IS NULL OR project_id=?1) AND (?2 IS NULL OR IFNULL(source_title,'') LIKE ?2 ESCAPE "
    "'\\' OR note LIKE ?2 ESCAPE '\\' OR tags_json LIKE ?2 ESCAPE '\\' OR IFNULL(source_host,'') "
    "LIKE ?2 ESCAPE '\\') AND project_id IN (SELECT id FROM projects WHERE archived_at IS NULL "
    "AND status <> 'archived')";

std::unexpected<ImageCaptureError> refuse(Kind kind, std::string message = {}) {
  return std::unexpected(ImageCaptureError{kind, std::move(message)});
}
std::unexpected<ImageCaptureError> storage_failure(const Error& error) {
  return refuse(Kind::kStorage, error.text());
}

std::string_view mime_of(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg") return "image/jpeg";
  // Whatever is neither png nor jpg, an empty extension included, is labelled webp, so a further
  // format needs its own line above.
  return "image/webp";
}

// A JSON array of strings; anything else reads as no tags.
std::vector<std::string> parse_tags(std::string_view text) {
  std::vector<std::string> tags;
  boost::system::error_code ec;
  bj::value value = bj::parse(text, ec);
  if (ec || !value.is_array()) return tags;
  for (const bj::value& tag : value.get_array()) {
    // Drops the tags gathered so far: ["a", 1] reads as no tags, not as "a".
    if (!tag.is_string()) return {};
    tags.emplace_back(tag.get_string());
  }
  return tags;
}

std::string tags_json(const std::vector<std::string>& tags) {
  bj::array array;
  for (const std::string& tag : tags) array.emplace_back(tag);
  return json::write(array);
}

std::optional<std::string> optional_column(storage::Statement& s, int column) {
  if (s.column_is_null(column)) return std::nullopt;
  return s.column_text(column);
}

// Expects a statement selecting kColumns and standing on a row. It leaves the path and `available`
// for resolve_reference_availability.
ImageCaptureResult<ImageReference> read_row(storage::Statement& s) {
  ImageReference r;
  r.id = s.column_text(0);
  r.project_id = s.column_text(1);
  r.relative_path = s.column_text(2);
  r.mime_type = s.column_text(3);
  const std::int64_t width = s.column_int64(4);
  const std::int64_t height = s.column_int64(5);
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Checked before the casts, which would silently wrap: a width of 4294967296 would become 0.
  if (width < 0 || width > kMax || height < 0 || height > kMax) {
    return refuse(Kind::kStorage, "image reference " + r.id + " has an invalid size");
  }
  r.width = static_cast<std::uint32_t>(width);
  r.height = static_cast<std::uint32_t>(height);
  // Here a negative size is read as 0 instead of refusing the row; cast directly, -1 would become
  // the largest 64-bit number.
  r.byte_size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.column_int64(6)));
  r.note = s.column_is_null(7) ? std::string() : s.column_text(7);
  r.source_kind = s.column_text(8);
  r.source_url = optional_column(s, 9);
  r.source_title = optional_column(s, 10);
  r.image_url = optional_column(s, 11);
  r.source_host = optional_column(s, 12);
  r.tags = parse_tags(s.column_text(13));
  r.captured_at = s.column_text(14);
  r.created_at = s.column_text(15);
  r.first_used_at = optional_column(s, 16);
  return r;
}

// Binds ?1 (project or null) and ?2 (pattern or null).
Status bind_filter(storage::Statement& s, const std::optional<std::string>& project,
                   const std::optional<std::string>& pattern) {
  // Each number is bound once, however often it occurs in kFilter. The count and the page both
  // bind through here, which keeps their conditions the same.
  NUVRA_TRY(project ? s.bind_text(1, *project) : s.bind_null(1));
  return pattern ? s.bind_text(2, *pattern) : s.bind_null(2);
}

// Makes a "contains" pattern in which the user's own wildcards are plain characters: " 50%_a "
// becomes %50\%\_a%. A missing or blank query gives none, which turns the text filter off.
std::optional<std::string> like_pattern(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  const std::string_view text = trim(*query);
  if (text.empty()) return std::nullopt;
  std::string pattern = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace

std::string_view image_capture_error_code(const ImageCaptureError& error) {
  switch (error.kind) {
    case Kind::kInvalid:
      return "bad_request";
    case Kind::kImageUnsupported:
      return "image_unsupported";
    case Kind::kImageTooLarge:
      return "image_too_large";
    case Kind::kSourceBlocked:
      return "source_blocked";
    case Kind::kProjectInvalid:
      return "project_invalid";
    case Kind::kMaterialSetInvalid:
      return "material_set_invalid";
    case Kind::kOperationConflict:
      return "operation_conflict";
    case Kind::kStorage:
      // Leaves the switch for the shared return below, which also serves a value outside the
      // enumerators.
      break;
  }
  return "capture_storage_failed";
}

// The text "Visual reference" counts as no note and becomes empty. The limit applies after
// trimming, and exactly 2000 is accepted. store_reference_image binds its note as given and does
// not call this.
ImageCaptureResult<std::string> normalize_reference_note(std::string_view note) {
  const std::string_view trimmed = trim(note);
  if (trimmed == "Visual reference") return std::string();
  if (char_count(trimmed) > 2000) return refuse(Kind::kInvalid, "note is too long");
  return std::string(trimmed);
}

Result<fs::path> ensure_reference_folder(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return nuvra::fail(ec.message());
  fs::path folder = root;
  // The levels are made one at a time because symlink_status looks at the entry itself: a link
  // named References or Images is refused, even when it points to a directory.
  for (const char* level : {"References", "Images"}) {
    folder /= level;
    const fs::file_status status = fs::symlink_status(folder, ec);
    // A missing entry may be reported with an error code as well as not_found, so both lead to
    // creation, and create_directory then reports any real obstacle.
    if (ec || status.type() == fs::file_type::not_found) {
      fs::create_directory(folder, ec);
      if (ec) return nuvra::fail(ec.message());
      continue;
    }
    if (status.type() != fs::file_type::directory) {
      return nuvra::fail("reference folder is not a plain directory");
    }
  }
  return folder;
}

std::optional<fs::path> resolve_reference_file(const fs::path& root,
                                               std::string_view relative_path) {
  // Needs at least one character after the prefix, so the bare folder is no file.
  if (relative_path.size() <= kFolderPrefix.size() || !relative_path.starts_with(kFolderPrefix)) {
    return std::nullopt;
  }
  const std::string_view name = relative_path.substr(kFolderPrefix.size());
  // Only a plain file name may follow, so the result stays directly inside the folder:
  // "References/Images/x/a.png" gives none, and so does a name such as "a..b.png". The check is on
  // text alone, and the file need not exist.
  if (name.find_first_of("/\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return root / "References" / "Images" / fs::path(std::string(name));
}

// Existing tags come first and are all kept, even beyond the limit; only additions stop at 20.
// With 19 tags and "a", "b" to add, just "a" goes in. A tag already present takes no place.
std::vector<std::string> merge_reference_tags(std::vector<std::string> existing,
                                              const std::vector<std::string>& added) {
  for (const std::string& tag : added) {
    if (existing.size() >= kTagLimit) break;
    if (std::ranges::find(existing, tag) == existing.end()) existing.push_back(tag);
  }
  return existing;
}

// Passes no loaded picture, so the bytes are read from `picture`.
ImageCaptureResult<StoredReference> store_reference_image(
    storage::Connection& db, std::string_view project_id, const fs::path& root,
    const fs::path& picture, std::string_view note,
    const image_materials::ImageMaterialCaptureSource& source, std::string_view now) {
  return store_reference_image(db, project_id, root, picture, nullptr, note, source, now);
}

// When `loaded` is given, `picture` is not read. The pointer is only borrowed and must stay valid
// until the call returns.
ImageCaptureResult<StoredReference> store_reference_image(
    storage::Connection& db, std::string_view project_id, const fs::path& root,
    const fs::path& picture, const StoredUpload* loaded, std::string_view note,
    const image_materials::ImageMaterialCaptureSource& source, std::string_view now) {
  {
    // Comes before any work on files, so a save into an inactive project leaves nothing on disk.
    auto live = company::is_project_active(db, project_id);
    if (!live) return storage_failure(live.error());
    if (!*live) return refuse(Kind::kProjectInvalid);
  }
  std::optional<StoredUpload> read;
  if (!loaded) {
    auto picture_read = load_capture_picture(picture);
    if (!picture_read) return std::unexpected(picture_read.error());
    read = std::move(*picture_read);
  }
  const StoredUpload* upload = loaded ? loaded : &*read;
  StoredReference stored;
  // The hash covers the picture's bytes alone and is looked up with the project id, so the same
  // picture in two projects gets two references.
  stored.sha256 = sha256_hex_of_bytes(upload->bytes);
  // The picture's own address comes first; the page address is used when that is absent or yields
  // no host.
  if (source.image_url)
    stored.source_host = storage::nuvra_note_capture::capture_address_host(*source.image_url);
  if (!stored.source_host && source.url)
    stored.source_host = storage::nuvra_note_capture::capture_address_host(*source.url);

  auto found = db.prepare(
      "SELECT id, relative_path, tags_json FROM image_references WHERE project_id=?1 AND "
      "sha256=?2");
  if (!found) return storage_failure(found.error());
  Status bound = found->bind_text(1, project_id);
  if (bound) bound = found->bind_text(2, stored.sha256);
  if (!bound) return storage_failure(bound.error());
  auto step = found->step();
  if (!step) return storage_failure(step.error());

  // The picture is already in this project. Its row keeps its id, note and source, and only the
  // tags change; the new note is not stored.
  if (*step == storage::StepResult::kRow) {
    stored.reference_id = found->column_text(0);
    stored.reused = true;
    const std::string relative = found->column_text(1);
    const std::vector<std::string> tags =
        merge_reference_tags(parse_tags(found->column_text(2)), source.tags);
    if (auto file = resolve_reference_file(root, relative)) {
      std::error_code ec;
      // The row can outlive its file. As the hashes are equal, the bytes at hand are the right
      // content to put back under the old name. A stored path that does not resolve skips this,
      // and the tags are still updated.
      if (!fs::is_regular_file(*file, ec)) {
        auto folder = ensure_reference_folder(root);
        if (!folder) return storage_failure(folder.error());
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        out.write(upload->bytes.data(), static_cast<std::streamsize>(upload->bytes.size()));
        out.close();
        if (!out) return refuse(Kind::kStorage, "cannot write " + file->string());
      }
    }
    auto update = db.prepare("UPDATE image_references SET tags_json=?1 WHERE id=?2");
    if (!update) return storage_failure(update.error());
    Status updated = update->bind_text(1, tags_json(tags));
    if (updated) updated = update->bind_text(2, stored.reference_id);
    if (updated) updated = update->run();
    if (!updated) return storage_failure(updated.error());
    return stored;
  }

  // The new id is also the file name, so the name does not depend on anything the page supplied.
  stored.reference_id = "imgref-" + new_uuid_v4();
  const std::string name = stored.reference_id + "." + upload->extension;
  auto folder = ensure_reference_folder(root);
  if (!folder) return storage_failure(folder.error());
  const fs::path target = *folder / name;
  // In the same folder as the target, so the rename stays on one file system and the final name
  // appears only once the content is complete.
  const fs::path part = *folder / ("." + name + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(upload->bytes.data(), static_cast<std::streamsize>(upload->bytes.size()));
    // Closing flushes the buffer, and a write error may show up only then, so `out` is tested
    // after this and not before.
    out.close();
    std::error_code ec;
    if (out) fs::rename(part, target, ec);
    if (!out || ec) {
      fs::remove(part, ec);
      return refuse(Kind::kStorage, "cannot write " + target.string());
    }
  }
  auto insert = db.prepare(
      "INSERT INTO image_references (id, project_id, relative_path, sha256, mime_type, width, "
      "height, byte_size, note, source_kind, source_url, source_title, image_url, source_host, "
      "tags_json, captured_at, created_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)");
  // A failed prepare is carried on instead of returned, because the file already exists and the
  // branch below has to remove it.
  Status inserted = insert ? Status() : Status(std::unexpected(insert.error()));
  if (inserted) {
    auto optional_text = [&](int index, const std::optional<std::string>& v) -> Status {
      return v ? insert->bind_text(index, *v) : insert->bind_null(index);
    };
    // NUVRA_TRY returns from the function around it. Inside this lambda that ends only the
    // binding, so the cleanup after it still runs.
    inserted = [&]() -> Status {
      NUVRA_TRY(insert->bind_text(1, stored.reference_id));
      NUVRA_TRY(insert->bind_text(2, project_id));
      NUVRA_TRY(insert->bind_text(3, std::string(kFolderPrefix) + name));
      NUVRA_TRY(insert->bind_text(4, stored.sha256));
      NUVRA_TRY(insert->bind_text(5, mime_of(upload->extension)));
      NUVRA_TRY(insert->bind_int64(6, upload->width));
      NUVRA_TRY(insert->bind_int64(7, upload->height));
      NUVRA_TRY(insert->bind_int64(8, static_cast<std::int64_t>(upload->bytes.size())));
      NUVRA_TRY(insert->bind_text(9, note));
      NUVRA_TRY(insert->bind_text(10, source.kind));
      NUVRA_TRY(optional_text(11, source.url));
      NUVRA_TRY(optional_text(12, source.title));
      NUVRA_TRY(optional_text(13, source.image_url));
      NUVRA_TRY(optional_text(14, stored.source_host));
      // Merging into an empty list removes duplicates and applies the limit: of 25 different tags
      // the first 20 are stored.
      NUVRA_TRY(insert->bind_text(15, tags_json(merge_reference_tags({}, source.tags))));
      NUVRA_TRY(insert->bind_text(16, source.captured_at));
      NUVRA_TRY(insert->bind_text(17, now));
      return insert->run();
    }();
  }
  // Without its row the file could not be found through the listing, so it is removed. An error
  // while removing is ignored in favour of the insert's own.
  if (!inserted) {
    std::error_code ec;
    fs::remove(target, ec);
    return storage_failure(inserted.error());
  }
  // Set only on this path. A reused reference comes back without it, even when its file had to be
  // written again.
  stored.created_file = target;
  return stored;
}

ImageCaptureResult<ImageReferencePage> list_image_references(
    storage::Connection& db, std::optional<std::string_view> project_id,
    std::optional<std::string_view> query, std::uint32_t limit, std::uint32_t offset) {
  const std::optional<std::string> project =
      project_id ? std::optional<std::string>(*project_id) : std::nullopt;
  const std::optional<std::string> pattern = like_pattern(query);
  ImageReferencePage page;
  {
    // Counts with the page's conditions but without limit or offset, so the total covers all
    // matches. kFilter.data() relies on the view spanning a whole, null-terminated literal.
    auto count =
        db.prepare(std::string("SELECT COUNT(*) FROM image_references WHERE ") + kFilter.data());
    if (!count) return storage_failure(count.error());
    if (auto b = bind_filter(*count, project, pattern); !b) return storage_failure(b.error());
    auto step = count->step();
    if (!step) return storage_failure(step.error());
    // COUNT(*) without grouping yields exactly one row, so the step result needs no comparison
    // with kRow.
    page.total = static_cast<std::uint32_t>(count->column_int64(0));
  }
  // The id breaks ties between equal times; without it, rows saved at the same instant could
  // change places between pages.
  auto items =
      db.prepare("SELECT " + std::string(kColumns) + " FROM image_references WHERE " +
                 std::string(kFilter) + " ORDER BY created_at DESC, id LIMIT ?3 OFFSET ?4");
  if (!items) return storage_failure(items.error());
  Status bound = bind_filter(*items, project, pattern);
  // A limit of 0 becomes 1 and 500 becomes 200. An offset past the end is allowed and gives no
  // items, with the total unchanged.
  if (bound) bound = items->bind_int64(3, std::clamp<std::uint32_t>(limit, 1, 200));
  if (bound) bound = items->bind_int64(4, offset);
  if (!bound) return storage_failure(bound.error());
  while (true) {
    auto step = items->step();
    if (!step) return storage_failure(step.error());
    if (*step == storage::StepResult::kDone) break;
    auto row = read_row(*items);
    // One unreadable row fails the whole page instead of being left out, which would make the
    // items disagree with the total.
    if (!row) return std::unexpected(row.error());
    page.items.push_back(std::move(*row));
  }
  return page;
}

// An unknown id is a success holding an empty optional, apart from a storage error. Unlike the
// listing, this also finds references of archived projects.
ImageCaptureResult<std::optional<ImageReference>> get_image_reference(storage::Connection& db,
                                                                      std::string_view id) {
  auto s = db.prepare("SELECT " + std::string(kColumns) + " FROM image_references WHERE id=?1");
  if (!s) return storage_failure(s.error());
  if (auto b = s->bind_text(1, id); !b) return storage_failure(b.error());
  auto step = s->step();
  if (!step) return storage_failure(step.error());
  if (*step == storage::StepResult::kDone) return std::optional<ImageReference>();
  auto row = read_row(*s);
  if (!row) return std::unexpected(row.error());
  return std::optional<ImageReference>(std::move(*row));
}

void resolve_reference_availability(ImageReference& reference, const fs::path& root) {
  reference.available = false;
  auto file = resolve_reference_file(root, reference.relative_path);
  if (!file) return;
  // Set before the disk is consulted, so an unavailable reference still carries the path where its
  // file is expected.
  reference.path = file->string();
  std::error_code ec;
  // Looks at the entry itself, so a link in place of the file counts as unavailable whatever it
  // points to.
  const fs::file_status status = fs::symlink_status(*file, ec);
  if (ec || status.type() == fs::file_type::not_found ||
      status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) {
    return;
  }
  // Resolves links in the folders above the file, which the check on the entry itself does not
  // see.
  const fs::path canonical_file = fs::canonical(*file, ec);
  if (ec) return;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return;
  auto f = canonical_file.begin();
  // Compares whole path components: with the root /data/p1, a file under /data/p10 fails at "p10",
  // where a plain text prefix would match.
  for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++f) {
    if (f == canonical_file.end() || *f != *r) return;
  }
  reference.available = true;
}

ImageCaptureResult<void> delete_image_reference(storage::Connection& db, const fs::path& root,
                                                std::string_view id) {
  auto reference = get_image_reference(db, id);
  if (!reference) return std::unexpected(reference.error());
  // An id that does not exist counts as deleted, so repeating a delete is no error.
  if (!*reference) return {};
  auto s = db.prepare("DELETE FROM image_references WHERE id=?1");
  if (!s) return storage_failure(s.error());
  Status deleted = s->bind_text(1, id);
  if (deleted) deleted = s->run();
  if (!deleted) return storage_failure(deleted.error());
  // The row goes first, so a failed DELETE leaves the picture in place. A file already gone is
  // accepted, while another removal error is reported even though the row has been deleted.
  if (auto file = resolve_reference_file(root, (*reference)->relative_path)) {
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return refuse(Kind::kStorage, ec.message());
    }
  }
  return {};
}

// The IS NULL condition keeps the first time, which the usage statistics compare with created_at.
// Later calls and unknown ids change no row and still succeed.
ImageCaptureResult<void> mark_image_reference_used(storage::Connection& db, std::string_view id,
                                                   std::string_view now) {
  auto s = db.prepare(
      "UPDATE image_references SET first_used_at=?1 WHERE id=?2 AND first_used_at IS NULL");
  if (!s) return storage_failure(s.error());
  Status updated = s->bind_text(1, now);
  if (updated) updated = s->bind_text(2, id);
  if (updated) updated = s->run();
  if (!updated) return storage_failure(updated.error());
  return {};
}

}  // namespace nuvra::domain::browser_capture
