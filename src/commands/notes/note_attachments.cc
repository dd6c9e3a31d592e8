/*
 * Stores note attachments as files and works out where a note's folder is. A folder name, the key,
 * is derived from the note id; the folder sits under its project's workspace or, without a managed
 * workspace, under the default root in the data directory. Import checks the note, settles the
 * display name, has the folder placed (moving an older one if needed), writes the file and returns
 * Markdown that links to it. Lookups search the disk for the key, so no record of a folder's
 * location is kept here.
 */
#include "commands/notes/note_attachments.h"

#include <system_error>

#include "commands/notes/note_projection.h"
#include "domain/browser_capture/capture_note_saves.h"
#include "domain/notes/notes_store.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::notes {
namespace {

namespace fs = std::filesystem;

// Uses symlink_status, so a link that points to a directory does not count. A missing path or a
// failed query also gives false.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// The match is exact, so the caller lowercases and trims the type first. An empty or unlisted type
// gives "bin", as "application/pdf" does.
std::string extension_for_media_type(std::string_view media_type) {
  struct Entry {
    std::string_view type, extension;
  };
  static constexpr Entry kTable[] = {
      {"image/png", "png"},    {"image/jpeg", "jpg"},     {"image/jpg", "jpg"},
      {"image/gif", "gif"},    {"image/webp", "webp"},    {"image/svg+xml", "svg"},
      {"text/markdown", "md"}, {"text/x-markdown", "md"}, {"text/html", "html"},
  };
  for (const Entry& e : kTable) {
    if (e.type == media_type) return std::string(e.extension);
  }
  return "bin";
}

std::string markdown_label(std::string_view name) {
  std::string out(name);
  // Backslashes go first; done later, this would double the ones added before brackets. "a[b]"
  // becomes "a\[b\]".
  replace_all(out, "\\", "\\\\");
  replace_all(out, "[", "\\[");
  replace_all(out, "]", "\\]");
  return out;
}

Status copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = to / entry.path().filename();
    // Only real subdirectories are entered, so a link that points back up the tree cannot cause
    // endless recursion.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      NUVRA_TRY(copy_tree(entry.path(), target));
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(ec.message());
    }
  }
  // When the directory cannot be opened the loop body does not run at all, and this check is what
  // reports the error.
  if (ec) return fail(ec.message());
  return ok();
}

}  // namespace

std::string note_folder_key(std::string_view note_id) {
  return domain::browser_capture::note_attachment_slug(note_id);
}

// The key is appended to a root and the result may be moved or deleted, so it has to be one plain
// path component. Empty, "." and ".." would name the root itself or its parent.
bool is_valid_attachment_folder_name(std::string_view key) {
  return !key.empty() && key != "." && key != ".." &&
         key.find_first_of("/\\") == std::string_view::npos;
}

fs::path legacy_note_attachment_root() { return storage_plane::data_dir() / "note-attachments"; }

fs::path project_note_attachment_root(const std::optional<std::string>& project_id) {
  if (auto root = managed_project_workspace_root(project_id)) {
    return *root / "Notes" / "Attachments";
  }
  return legacy_note_attachment_root();
}

std::optional<fs::path> note_attachment_root(std::string_view key) {
  if (!is_valid_attachment_folder_name(key)) return std::nullopt;
  // The key is tried as a note id, which matches only when the id and its key are the same, as
  // with "n1". A note "n/1." has the key "n-1", so its folder is found by the searches below.
  if (auto note = domain::notes::get_note(key); note && *note) {
    fs::path root = project_note_attachment_root((*note)->project_id);
    if (is_real_directory(root / std::string(key))) return root;
  }
  if (is_real_directory(legacy_note_attachment_root() / std::string(key))) {
    return legacy_note_attachment_root();
  }
  auto db = storage::open_app_database();
  if (!db) return std::nullopt;
  auto s = db->prepare("SELECT id FROM projects");
  if (!s) return std::nullopt;
  // The scan stops at the first project that holds the folder. A failed step ends it just as the
  // last row does, and the result is then none.
  while (true) {
    auto step = s->step();
    if (!step || *step != storage::StepResult::kRow) break;
    if (auto workspace = managed_project_workspace_root(s->column_text(0))) {
      fs::path root = *workspace / "Notes" / "Attachments";
      if (is_real_directory(root / std::string(key))) return root;
    }
  }
  return std::nullopt;
}

Result<fs::path> attachment_folder_placement(std::string_view key,
                                             const std::optional<std::string>& project_id) {
  if (!is_valid_attachment_folder_name(key)) {
    return fail("Nuvra Note attachment folder is invalid.");
  }
  const fs::path target = project_note_attachment_root(project_id) / std::string(key);
  // A folder already in the right root wins: nothing is moved, and a folder of the same name
  // elsewhere is not searched for.
  if (is_real_directory(target)) return target;
  auto old_root = note_attachment_root(key);
  // With no folder anywhere, the returned path does not exist yet; import creates it.
  if (!old_root) return target;
  const fs::path old = *old_root / std::string(key);
  if (old == target) return target;
  std::error_code ec;
  // A rename does not create missing parents, so the new root must exist first.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(ec.message());
  fs::rename(old, target, ec);
  if (ec) {
    // Across file systems a rename cannot work; copy, then remove the old folder.
    NUVRA_TRY(copy_tree(old, target));
    fs::remove_all(old, ec);
    if (ec) return fail(ec.message());
  }
  return target;
}

// The link holds the key and file name but no root, so links in note bodies stay the same when the
// folder moves to another project.
std::string note_attachment_uri(std::string_view note_id, std::string_view stored_name) {
  return "nuvra-attachment://" + note_folder_key(note_id) + "/" + std::string(stored_name);
}

bool is_image_attachment(std::string_view display_name,
                         const std::optional<std::string>& media_type) {
  // A media type outside "image/" does not settle the matter: the extension is still tried, so
  // "application/pdf" with "x.png" counts as an image.
  if (media_type) {
    const std::string type = ascii_lowercase(trim(*media_type));
    if (type.size() > 5 && type.starts_with("image/")) return true;
  }
  const std::size_t dot = display_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ascii_lowercase(display_name.substr(dot + 1));
  for (std::string_view image : {"png", "jpg", "jpeg", "gif", "webp", "svg"}) {
    if (ext == image) return true;
  }
  return false;
}

std::string requested_attachment_name(const NuvraNoteImportAttachmentInput& input) {
  std::string requested;
  if (input.file_name && !trim(*input.file_name).empty()) {
    requested = std::string(trim(*input.file_name));
  } else if (input.source_path && !fs::path(*input.source_path).filename().empty()) {
    // A source path that ends in a separator has an empty last component and falls through to the
    // media type.
    requested = fs::path(*input.source_path).filename().string();
  } else {
    const std::string type = ascii_lowercase(trim(input.media_type.value_or("")));
    requested = "attachment." + extension_for_media_type(type);
  }
  return domain::browser_capture::sanitize_attachment_file_name(requested);
}

Result<NuvraNoteAttachmentImport> import_note_attachment(
    const NuvraNoteImportAttachmentInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("nuvra_note.import_attachment"));
  const std::string note_id(trim(input.note_id));
  if (note_id.empty()) return fail("Nuvra Note id is required.");
  NUVRA_TRY_LET(auto note, domain::notes::get_note(note_id));
  if (!note) return fail("nuvra_note_not_found");
  if (note->archived_at) return fail("nuvra_note_archived");

  const std::string display = requested_attachment_name(input);
  const std::string key = note_folder_key(note_id);
  // This can move the note's existing folder, so it runs after the checks that the note exists and
  // is not archived.
  NUVRA_TRY_LET(fs::path folder, attachment_folder_placement(key, note->project_id));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create Nuvra Note attachment directory: " + ec.message());
  // Without its four hyphens the UUID is 32 characters, which keeps two imports of the same
  // display name apart in one folder.
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  const std::string stored = uuid + "-" + display;
  const fs::path destination = folder / stored;

  const std::string source(trim(input.source_path.value_or("")));
  const std::string data(trim(input.data_base64.value_or("")));
  // A source path takes precedence; Base64 data sent along with it is ignored.
  if (!source.empty()) {
    if (!fs::is_regular_file(source, ec)) return fail("Attachment source file does not exist.");
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return fail("Failed to read the attachment: " + ec.message());
    if (size > kMaxAttachmentBytes) return fail("nuvra_note_attachment_too_large");
    fs::copy_file(source, destination, ec);
    if (ec) return fail("Failed to copy Nuvra Note attachment: " + ec.message());
  } else if (!data.empty()) {
    std::string_view encoded = data;
    // A data URL carries its header before the first comma, and Base64 has no comma, so
    // "data:image/png;base64,YQ==" leaves "YQ==".
    if (const std::size_t comma = encoded.find(','); comma != std::string_view::npos) {
      encoded = encoded.substr(comma + 1);
    }
    // The encoded length is checked first, so oversized input is refused without being decoded.
    if (encoded.size() > kMaxAttachmentBase64) return fail("nuvra_note_attachment_too_large");
    auto bytes = base64_decode(encoded);
    if (!bytes) return fail("Attachment data is not valid base64: " + bytes.error().text());
    if (auto written = storage::write_file_atomic(destination, *bytes); !written) {
      return fail("Failed to write Nuvra Note attachment: " + written.error().text());
    }
  } else {
    return fail("Attachment sourcePath or dataBase64 is required.");
  }
  const bool image = is_image_attachment(display, input.media_type);
  const std::string uri = note_attachment_uri(note_id, stored);
  const std::string label = markdown_label(display);
  // The result reports the cleaned display name, while the path and the link use the stored name
  // with the UUID prefix.
  return NuvraNoteAttachmentImport{
      .note_id = note_id,
      .file_name = display,
      .path = destination.string(),
      .media_type = input.media_type,
      .kind = image ? "image" : "file",
      .markdown = (image ? "![" : "[") + label + "](" + uri + ")",
  };
}

}  // namespace nuvra::commands::notes
