/*
 * Saves web captures that carry pictures into notes, as attachment files plus Markdown links. Both
 * save functions compute a content identity first and return an existing receipt if one is found,
 * so a repeated request writes nothing. Otherwise they resolve the target note, load the uploads,
 * write the files under a slug made from the note id, and save the note text with links to those
 * files. Picture rows are recorded last, because they are copies of the receipt that the note save
 * returns. An error at any step ends the save and goes back to the caller.
 */
#include "domain/browser_capture/capture_note_saves.h"

#include <algorithm>
#include <set>

#include "domain/browser_capture/capture_uploads.h"
#include "domain/company/writable_project.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite/nuvra_note_capture/capture_address.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace fs = std::filesystem;
namespace nc = storage::nuvra_note_capture;
using Kind = nc::NoteCaptureError::Kind;

std::unexpected<nc::NoteCaptureError> storage_failure(std::string text) {
  return std::unexpected(nc::NoteCaptureError{Kind::kStorage, std::move(text)});
}

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Strips leading and trailing marks but leaves inner ones, so "-.a-b_" becomes "a-b". Text made
// only of marks comes back empty, and callers then use a fixed name.
std::string_view trim_marks(std::string_view text) {
  auto mark = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!text.empty() && mark(text.front())) text.remove_prefix(1);
  while (!text.empty() && mark(text.back())) text.remove_suffix(1);
  return text;
}

// Cut at whole characters to at most `max_bytes`.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // If the first byte left out is a UTF-8 continuation byte, the cut falls inside a character, so
  // it moves back to that character's start. Cutting the three bytes of "aé" to 2 lands on the
  // second byte of "é" and gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

struct WrittenAttachment {
  std::string file_name;
  std::string sha256;
};

// Writes the picture beside the note's other attachments, replacing a file of the same name.
NoteCaptureResult<WrittenAttachment> write_attachment(const NoteCaptureRequest& note,
                                                      std::string_view slug,
                                                      std::string_view file_name,
                                                      const StoredUpload& upload) {
  // The folder lookup checks the slug and resolves the project's workspace; its failure is
  // reported as a storage error like the others here.
  auto folder = note_attachment_folder(trim(note.project_id), slug);
  if (!folder) return storage_failure(folder.error().text());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return storage_failure(ec.message());
  // The name on disk can differ from the one asked for. Callers must build links from the returned
  // `file_name`, not from their own argument.
  const std::string name = sanitize_attachment_file_name(file_name);
  if (auto written = storage::write_file_atomic(*folder / name, upload.bytes); !written) {
    return storage_failure("failed to persist temporary file: " + written.error().text());
  }
  return WrittenAttachment{name, sha256_hex_of_bytes(upload.bytes)};
}

std::optional<std::string> source_host(const NoteCaptureRequest& note) {
  return note.source.url ? nc::capture_address_host(*note.source.url) : std::nullopt;
}

// Stores one image row per picture, each a copy of the note's receipt with the suffix added to the
// operation id. Operation "op" with picture 2 gives "op-img2", while the single-image save passes
// an empty suffix and keeps "op". The first failure ends the loop.
NoteCaptureResult<void> record_pictures(
    const NuvraNoteCaptureReceipt& receipt, const std::string& operation_id,
    const std::vector<std::pair<std::string, WrittenAttachment>>& pictures,
    const std::optional<std::string>& host) {
  for (const auto& [suffix, attachment] : pictures) {
    NuvraNoteCaptureReceipt row = receipt;
    row.operation_id = operation_id + suffix;
    auto recorded =
        nc::record_note_capture_image(row, attachment.file_name, attachment.sha256, host);
    if (!recorded) return std::unexpected(recorded.error());
  }
  return {};
}

}  // namespace

// Turns a note id into one folder name: "note:42" becomes "note-42". Replacement works byte by
// byte, so a non-ASCII character yields one "-" for each of its bytes. The result is pure ASCII,
// which is why the plain resize to 80 cannot split a character. An id with nothing left gives
// "note".
std::string note_attachment_slug(std::string_view note_id) {
  std::string slug;
  for (char c : note_id) slug += (ascii_alnum(c) || c == '-' || c == '.' || c == '_') ? c : '-';
  std::string out(trim_marks(slug));
  if (out.size() > 80) out.resize(80);
  return out.empty() ? "note" : out;
}

std::string sanitize_attachment_file_name(std::string_view name) {
  std::string base = utf8_lossy(fs::path(std::string(name)).filename().string());
  // A name ending in a separator, such as "shots/", has no filename part. The full text is used
  // then, and the separator is dropped further down, giving "shots".
  if (base.empty()) base = utf8_lossy(name);
  std::string_view stem_text = base;
  std::string extension;
  // A dot at position 0 does not start an extension: ".png" is all stem and ends up as "png". A
  // suffix that is empty, longer than 12 bytes or not plain ASCII letters and digits also stays in
  // the stem.
  if (const auto dot = base.rfind('.'); dot != std::string::npos && dot != 0) {
    const std::string_view part = std::string_view(base).substr(dot + 1);
    if (!part.empty() && part.size() <= 12 && std::ranges::all_of(part, ascii_alnum)) {
      extension = std::string(part);
      stem_text = std::string_view(base).substr(0, dot);
    }
  }
  // Characters other than letters, digits, "-", "." and "_" separate words joined by "-".
  std::string stem;
  bool gap = false;
  for (std::size_t i = 0; i < stem_text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(stem_text, i);
    const bool keep = c == '-' || c == '.' || c == '_' ||
                      (!is_unicode_white_space(c) && is_unicode_alphanumeric(c));
    if (!keep) {
      gap = true;
      continue;
    }
    // A run of dropped characters adds a single "-", and only once another kept character follows.
    // " a  b " therefore becomes "a-b", with no dash at either end.
    if (gap && !stem.empty()) stem += '-';
    gap = false;
    stem.append(stem_text.substr(start, i - start));
  }
  std::string cut(trim_marks(stem));
  if (cut.empty()) cut = "attachment";
  // Keeps the full name within 180 bytes. With "png" the stem may take 176, and the dot and
  // extension add 4.
  const std::size_t limit = extension.empty() ? 180 : 179 - extension.size();
  cut = std::string(cut_bytes(cut, limit));
  return extension.empty() ? cut : cut + "." + extension;
}

Result<fs::path> note_attachment_folder(std::string_view project_id, std::string_view slug) {
  // The slug must stay a single folder name; a "/" or a dot name would lead out of the Attachments
  // folder.
  if (slug.empty() || !is_valid_utf8(slug) || slug.find('/') != std::string_view::npos ||
      slug == "." || slug == "..") {
    return std::unexpected(Error("Nuvra Note attachment folder is invalid."));
  }
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(fs::path workspace, company::project_workspace_dir(db, project_id));
  return workspace / "Notes" / "Attachments" / std::string(slug);
}

NoteCaptureResult<NuvraNoteCaptureReceipt> save_markdown_capture(
    const MarkdownNoteCapture& request) {
  // A repeated index makes the set smaller than the list. Indexes must be unique because they pick
  // the placeholder to replace and name both the file and its row. Up to 30 pictures are accepted,
  // and none is fine too.
  std::set<std::uint32_t> indexes;
  for (const auto& picture : request.pictures) indexes.insert(picture.index);
  if (indexes.size() != request.pictures.size() || request.pictures.size() > 30) {
    return std::unexpected(nc::NoteCaptureError{Kind::kInvalid, "pictures are invalid"});
  }
  NoteCaptureRequest note = request.note;
  std::string markdown = nc::neutralize_note_addresses(note.text);
  // The fingerprint covers the text with its placeholders still in place plus an "index:reference"
  // line per picture. It is taken before links are rewritten, so it does not depend on the note id
  // or on file names, and the same capture gives the same identity again.
  std::string fingerprint_input = markdown;
  for (const auto& picture : request.pictures) {
    fingerprint_input += '\n' + std::to_string(picture.index) + ":" + picture.upload_reference;
  }
  note.content_identity = "markdown:" + sha256_hex_of_bytes(fingerprint_input);
  note.text = markdown;

  auto existing = nc::find_note_capture_receipt(note);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  auto note_id = nc::resolve_note_capture_target(note);
  if (!note_id) return std::unexpected(note_id.error());

  // Loads every upload before the first file is written, so an unreadable one fails the save
  // without leaving some attachments behind. `uploads[i]` belongs to `request.pictures[i]`.
  std::vector<StoredUpload> uploads;
  for (const auto& picture : request.pictures) {
    auto upload = load_stored_upload(picture.path);
    if (!upload) return std::unexpected(upload.error());
    uploads.push_back(std::move(*upload));
  }
  const std::string operation_id(trim(note.operation_id));
  const std::string slug = note_attachment_slug(*note_id);
  std::vector<std::pair<std::string, WrittenAttachment>> written;
  for (std::size_t i = 0; i < request.pictures.size(); ++i) {
    const auto& picture = request.pictures[i];
    const std::string index = std::to_string(picture.index);
    auto attachment = write_attachment(
        note, slug, operation_id + "-" + index + "." + uploads[i].extension, uploads[i]);
    if (!attachment) return std::unexpected(attachment.error());
    // The closing parenthesis is part of the match, so index 1 does not also hit the placeholder
    // of index 12.
    const std::string from = "](nuvra-capture-image:" + index + ")";
    const std::string to = "](nuvra-attachment://" + slug + "/" + attachment->file_name + ")";
    // The search resumes after the inserted link, so replaced text is not scanned again and a
    // placeholder used several times is replaced everywhere.
    for (std::size_t at = markdown.find(from); at != std::string::npos;
         at = markdown.find(from, at + to.size())) {
      markdown.replace(at, from.size(), to);
    }
    written.emplace_back("-img" + index, std::move(*attachment));
  }
  // The text changes here but `content_identity` keeps the value computed from the captured
  // Markdown. Saving after the files exist means the stored note does not link to a picture that
  // was never written.
  note.text = std::move(markdown);
  auto receipt = nc::save_note_capture(note);
  if (!receipt) return std::unexpected(receipt.error());
  auto recorded = record_pictures(*receipt, operation_id, written, source_host(note));
  if (!recorded) return std::unexpected(recorded.error());
  return receipt;
}

NoteCaptureResult<NuvraNoteCaptureReceipt> save_image_capture(const ImageNoteCapture& request) {
  const std::string display = sanitize_attachment_file_name(request.file_name);
  NoteCaptureRequest note = request.note;
  // A new note without a title takes the page title, or the cleaned file name if the source has
  // none. An append keeps its target as given.
  if (!note.target.append && is_blank(note.target.title)) {
    note.target.title = note.source.title.value_or(display);
  }
  // The cleaned name is part of the identity, so the same upload sent under another name counts as
  // a different capture.
  note.content_identity = "image:" + request.upload_reference + ":" + display;
  note.text = display;  // stands in for the link line until the note id is known

  auto existing = nc::find_note_capture_receipt(note);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  auto note_id = nc::resolve_note_capture_target(note);
  if (!note_id) return std::unexpected(note_id.error());
  auto upload = load_stored_upload(request.path);
  if (!upload) return std::unexpected(upload.error());
  const std::string operation_id(trim(note.operation_id));
  const std::string slug = note_attachment_slug(*note_id);
  // The file on disk is named after the operation and the upload's own extension. The user's file
  // name appears only as the link's alt text, so equal names from different captures do not
  // collide.
  auto attachment = write_attachment(note, slug, operation_id + "." + upload->extension, *upload);
  if (!attachment) return std::unexpected(attachment.error());
  std::string alt;
  for (char c : display) {
    if (c == '\\')
      alt += "\\\\";
    else if (c == '[' || c == ']')
      alt += std::string("\\") + c;
    else
      alt += c;
  }
  note.text = "![" + alt + "](nuvra-attachment://" + slug + "/" + attachment->file_name + ")";
  auto receipt = nc::save_note_capture(note);
  if (!receipt) return std::unexpected(receipt.error());
  auto recorded =
      record_pictures(*receipt, operation_id, {{"", std::move(*attachment)}}, source_host(note));
  if (!recorded) return std::unexpected(recorded.error());
  return receipt;
}

}  // namespace nuvra::domain::browser_capture
