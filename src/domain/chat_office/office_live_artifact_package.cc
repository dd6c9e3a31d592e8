// The package is written whole into a staging folder and renamed into place; the previous
// package is set aside first and put back when the promotion fails, so a reader sees the old
// package or the new one, never a mix.
#include "domain/chat_office/office_live_artifact_package.h"

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/chat_office/office_inspection.h"
#include "domain/live_artifacts/display_titles.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/markup.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// One row of fixed strings for each supported source format. The extractor value has three jobs:
// it must equal the kind the inspection returns, it selects the counting branch in
// summarize_office_outline, and it is stored as the preview kind. The views point at string
// literals, so rows can be copied freely.
struct OfficeKind {
  std::string_view extractor, document_kind, format, fallback_stem, extension, mime,
      artifact_format, document_label, metric_label;
};
constexpr OfficeKind kWord{
    "word",
    "document",
    "office_document_v1",
    "document",
    "docx",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "docx",
    "Office Document",
    "Document blocks"};
// Extractor and document kind differ here: "sheet" is what the inspection and the outline summary
// are matched against, while "workbook" goes into the manifest and serves as the fallback file
// stem. Swapping them would send workbooks down the block-counting branch.
constexpr OfficeKind kSheet{"sheet",
                            "workbook",
                            "office_workbook_v1",
                            "workbook",
                            "xlsx",
                            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                            "xlsx",
                            "Office Workbook",
                            "Sheets"};

Status write_pretty_json_file(const fs::path& path, const bj::value& value,
                              std::string_view label) {
  const std::string bytes = json::write(value, json::Style::kPretty);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing comes before the test because buffered bytes may reach the disk only at this point. A
  // failed open, write or flush leaves the stream in a failed state, so the single check below
  // covers all three.
  out.close();
  if (!out) return fail("Failed to write {}: {}", label, std::strerror(errno));
  return ok();
}

Status write_text_file(const fs::path& path, std::string_view bytes, std::string_view what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) return fail("{}: {}", what, std::strerror(errno));
  return ok();
}

// Best-effort removal: the error code is dropped, and a path that does not exist is no error.
// Callers use it for cleanup, where a failure must not hide the result they are about to return.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Splits on line feeds without copying; the views are valid only while the text behind them lives.
// Empty text gives no lines, and a final line feed adds no empty line, so "a\nb\n" gives two.
std::vector<std::string_view> outline_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is dropped only as part of a CR LF pair. On a last line without a line
    // feed it stays in the view.
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Fills the folder file by file and stops at the first failure without removing what it wrote;
// build_staged_package deletes the folder in that case. The paths in the result point into the
// given folder, so after a rename they need relocate_office_package_paths.
Result<OfficeLiveArtifactRenderResult> write_office_artifact_package_files(
    std::string_view bytes, std::string_view source_name, const OfficeDeckRenderInput& r,
    const fs::path& folder) {
  // The lowered, trimmed name serves the extension test alone, so " Plan.DOCX " is taken as a Word
  // document. Later steps start again from source_name and keep its letter case.
  const std::string lowered = ascii_lowercase(trim(source_name));
  const OfficeKind* kind = nullptr;
  if (lowered.size() >= 5 && lowered.ends_with(".docx")) kind = &kWord;
  if (lowered.size() >= 5 && lowered.ends_with(".xlsx")) kind = &kSheet;
  if (kind == nullptr) {
    return fail(
        "Only .docx and .xlsx sources are supported for Office Live Artifact previews. Received: "
        "{}",
        source_name);
  }
  NUVRA_TRY_LET(OfficeInspection inspected,
                inspect_office_package(source_name, std::nullopt, bytes));
  // The name chose the row, the inspection looked at the bytes; both must agree before anything is
  // written. Otherwise labels, MIME type and counting rule would describe a different format from
  // the extracted text.
  if (inspected.kind != kind->extractor) {
    return fail("Office extractor returned `{}` for `{}` but `{}` was expected.", inspected.kind,
                source_name, kind->extractor);
  }
  const fs::path source_file(std::string(trim(source_name)));
  // The first non-empty choice wins: the trimmed request title, the stem of the source name, the
  // whole trimmed name, then the artifact id. With a blank title, "reports/Q3.docx" gives "Q3".
  std::string title;
  if (r.title && !is_blank(*r.title)) {
    title = std::string(trim(*r.title));
  } else if (!trim(source_name).empty()) {
    title = source_file.stem().string();
    if (title.empty()) title = std::string(trim(source_name));
  }
  if (title.empty()) title = r.artifact_id;

  const fs::path original_dir = folder / "original";
  // The retained copy is named after the title, not after the source file. The title "Q3: Plan" of
  // a .docx source becomes "Q3 Plan.docx". The name is settled before the folder exists, which
  // simply makes the first candidate free in a new staging folder.
  const std::string copy_name = unique_original_file_name(
      original_dir, sanitize_original_file_stem(title, kind->fallback_stem), kind->extension);
  // Kept relative to the package with a forward slash, because it is stored in the manifest, the
  // data document and the summary. An absolute path would still name the staging folder after the
  // rename.
  const std::string original_rel = "original/" + copy_name;
  std::error_code ec;
  fs::create_directories(original_dir, ec);
  if (ec) return fail("Failed to create original/ dir: {}", ec.message());
  // The copy is made from the same bytes that were inspected, not read again from source_path, so
  // the retained file and the outline agree even if the file on disk has changed since.
  // source_path is just recorded as provenance.
  NUVRA_TRY(write_text_file(
      original_dir / copy_name, bytes,
      fmt::format("Failed to copy original Office file {}", (original_dir / copy_name).string())));
  NUVRA_TRY(write_text_file(folder / "outline.md", inspected.text, "Failed to write outline.md"));
  // Taken once and reused, so the creation, update and render times in the manifest, data,
  // provenance and refresh-state files are identical for one build.
  const std::string at = format_rfc3339(now());
  const bj::value summary = summarize_office_outline(inspected.text, kind->extractor, original_rel);

  // This object and the render object below go into both manifest.json and data.json. Building
  // each once keeps the two files from disagreeing.
  const bj::object document{{"format", kind->format},
                            {"kind", kind->document_kind},
                            {"title", title},
                            {"originalPath", original_rel},
                            {"originalMimeType", kind->mime}};
  const bj::object render{{"status", "ready"}, {"renderedAt", at}, {"warnings", bj::array()}};
  bj::array actions;
  // The ids must match primaryAction and secondaryActions in the manifest below, which refer to
  // these entries by id. The first element spells out the tuple type, and the list type is deduced
  // from it, so the remaining entries can be plain braces.
  for (auto [id, label, key, action_kind] :
       {std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>{
            "open_preview", "Open Preview", "chat.preview.open", "primary"},
        {"open_original", "Open original", "chat.assistantUi.preview.office.openOriginal",
         "secondary"},
        {"download", "Download", "common.download", "secondary"},
        {"reveal_in_finder", "Reveal in Finder", "chat.preview.linkActions.openInFolder",
         "secondary"},
        {"regenerate_preview", "Regenerate preview",
         "chat.assistantUi.preview.office.regeneratePreview", "secondary"}}) {
    actions.push_back(
        bj::object{{"id", id}, {"label", label}, {"labelKey", key}, {"kind", action_kind}});
  }
  const bj::object manifest{
      {"schemaVersion", 1},
      {"artifactId", r.artifact_id},
      {"workspaceId", r.workspace_id},
      {"projectId", text_or_null(r.project_id)},
      {"sessionId", text_or_null(r.session_id)},
      {"runId", text_or_null(r.run_id)},
      {"turnId", text_or_null(r.turn_id)},
      {"kind", "live_document"},
      {"title", title},
      {"status", "ready"},
      {"refreshStatus", "idle"},
      {"origin", bj::object{{"deviceId", text_or_null(r.origin_device_id)},
                            {"deviceLabel", text_or_null(r.origin_device_label)}}},
      {"actions", actions},
      {"createdAt", at},
      {"updatedAt", at},
      {"lastRefreshedAt", nullptr},
      {"archivedAt", nullptr},
      {"artifact",
       bj::object{{"family", "office"},
                  {"format", kind->artifact_format},
                  {"primaryAction", "open_preview"},
                  {"secondaryActions", bj::array{"open_original", "download", "reveal_in_finder",
                                                 "regenerate_preview"}}}},
      {"document", document},
      {"preview", bj::object{{"kind", kind->extractor},
                             {"preview", inspected.excerpt},
                             {"outlinePath", "outline.md"},
                             {"textBytes", inspected.text.size()}}},
      {"summary", summary},
      {"render", render},
      {"provenance", bj::object{{"sourceKind", "local_file"},
                                {"sourcePath", r.source_path},
                                {"sourceRunner", text_or_null(r.source_runner)},
                                {"sessionId", text_or_null(r.session_id)},
                                {"runId", text_or_null(r.run_id)},
                                {"turnId", text_or_null(r.turn_id)},
                                {"createdAt", at}}},
      {"quality",
       bj::object{
           {"status", "passed"}, {"previewState", "structured_ready"}, {"warnings", bj::array()}}}};
  NUVRA_TRY(write_pretty_json_file(folder / "manifest.json", manifest, "manifest.json"));

  // Both keys are present in data.json whatever the format: a preview the inspection did not
  // supply is written as JSON null rather than left out.
  bj::value word = nullptr;
  if (inspected.document) word = document_preview_to_json(*inspected.document);
  bj::value workbook = nullptr;
  if (inspected.workbook) workbook = workbook_preview_to_json(*inspected.workbook);
  // The full outline text is stored twice, under preview.textContent and at the top level. Both
  // come from the same string, which is also what outline.md holds, so a change to one should be
  // carried to the others.
  const bj::object data{{"schemaVersion", 1},
                        {"documentFormat", kind->format},
                        {"title", title},
                        {"document", document},
                        {"preview", bj::object{{"kind", kind->extractor},
                                               {"preview", inspected.excerpt},
                                               {"textContent", inspected.text},
                                               {"outlinePath", "outline.md"}}},
                        {"word", word},
                        {"workbook", workbook},
                        {"textContent", inspected.text},
                        {"render", render}};
  NUVRA_TRY(write_pretty_json_file(folder / "data.json", data, "data.json"));

  // The card and the provenance show the name the file came with, without its folders, while the
  // retained copy is named after the title. The two can differ.
  const std::string original_file_name = source_file.filename().string();
  // The number on the card is read back from the summary, so it equals the count stored in the
  // manifest. The same HTML is then written as both the preview and the template.
  const std::string card = render_structured_preview_html(
      title, kind->document_label, kind->metric_label,
      office_summary_metric_value(summary).value_or(0), original_file_name);
  NUVRA_TRY(write_text_file(folder / "preview.html", card, "Failed to write preview.html"));
  NUVRA_TRY(write_text_file(folder / "template.html", card, "Failed to write template.html"));
  const bj::object provenance{
      {"artifactId", r.artifact_id},
      {"workspaceId", r.workspace_id},
      {"projectId", text_or_null(r.project_id)},
      {"sessionId", text_or_null(r.session_id)},
      {"runId", text_or_null(r.run_id)},
      {"turnId", text_or_null(r.turn_id)},
      {"source", bj::object{{"kind", "local_file"}, {"originalName", original_file_name}}},
      {"documentFormat", kind->format},
      {"originDeviceId", text_or_null(r.origin_device_id)},
      {"originDeviceLabel", text_or_null(r.origin_device_label)},
      {"createdAt", at}};
  NUVRA_TRY(write_pretty_json_file(folder / "provenance.json", provenance, "provenance.json"));
  NUVRA_TRY(write_text_file(folder / "refreshes.jsonl", "", "Failed to write refreshes.jsonl"));
  NUVRA_TRY(write_pretty_json_file(folder / "refresh-state.json",
                                   bj::object{{"status", "idle"}, {"updatedAt", at}},
                                   "refresh-state.json"));
  OfficeLiveArtifactRenderResult out;
  out.artifact_id = r.artifact_id;
  out.workspace_id = r.workspace_id;
  out.package_dir = folder.string();
  out.manifest_path = (folder / "manifest.json").string();
  out.preview_path = (folder / "preview.html").string();
  out.original_path = (original_dir / copy_name).string();
  out.outline_path = (folder / "outline.md").string();
  out.document_format = std::string(kind->format);
  out.preview_kind = std::string(kind->extractor);
  out.render_status = "ready";
  out.summary_json = summary;
  return out;
}

// Changes path strings only and touches nothing on disk. The name of the retained copy varies, so
// it is taken from the old original path; the other names are fixed and must match those used in
// write_office_artifact_package_files. For example, "<staging>/original/Q3 Plan.docx" becomes
// "<folder>/original/Q3 Plan.docx".
OfficeLiveArtifactRenderResult relocate_office_package_paths(OfficeLiveArtifactRenderResult r,
                                                             const fs::path& folder) {
  const std::string copy = fs::path(r.original_path).filename().string();
  r.package_dir = folder.string();
  r.manifest_path = (folder / "manifest.json").string();
  r.preview_path = (folder / "preview.html").string();
  r.outline_path = (folder / "outline.md").string();
  r.original_path = (folder / "original" / copy).string();
  return r;
}

Result<std::filesystem::path> build_staged_package(
    const OfficeDeckRenderInput& request, std::string_view staging_prefix,
    std::string_view backup_prefix, const std::function<Status(const fs::path&)>& write) {
  if (is_blank(request.artifact_id)) return fail("artifactId is required");
  if (is_blank(request.package_dir)) return fail("packageDir is required");
  if (is_blank(request.workspace_id)) return fail("workspaceId is required");
  const fs::path package(std::string(trim(request.package_dir)));
  const fs::path parent = package.parent_path();
  // A bare name such as "pkg" has an empty parent, and a root folder is its own parent. Both are
  // refused, because the staging and backup folders must be placed beside the package.
  if (parent.empty() || package == parent) {
    return fail("packageDir must have a parent directory: {}", package.string());
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("Failed to ensure package parent dir {}: {}", parent.string(), ec.message());
  // Staging and backup are siblings of the package, so promotion is a rename under one parent
  // instead of a copy across file systems. The fresh id in the name keeps concurrent builds from
  // sharing a folder.
  const fs::path staging = parent / (std::string(staging_prefix) + new_uuid_v4());
  remove_tree(staging);
  fs::create_directories(staging, ec);
  if (ec) return fail("Failed to create staging dir {}: {}", staging.string(), ec.message());
  // Until the callback succeeds the existing package has not been touched, so a failed write needs
  // no more than the removal of the staging folder. The callback's error is passed on unchanged.
  if (Status written = write(staging); !written) {
    remove_tree(staging);
    return std::unexpected(written.error());
  }
  const fs::path backup = parent / (std::string(backup_prefix) + new_uuid_v4());
  // The link status is used, so a package path that is a symbolic link counts as present even when
  // its target is missing. The link itself is then set aside, not the folder it points to.
  if (fs::exists(fs::symlink_status(package, ec))) {
    fs::rename(package, backup, ec);
    if (ec) {
      remove_tree(staging);
      return fail("Failed to set aside previous package {}: {}", package.string(), ec.message());
    }
    fs::rename(staging, package, ec);
    if (ec) {
      // A separate error code for the restore: reusing ec would overwrite the reason the promotion
      // failed, which the message below reports.
      std::error_code ignored;
      fs::rename(backup, package, ignored);
      remove_tree(staging);
      return fail("Failed to promote staging dir to {}: {}", package.string(), ec.message());
    }
    // The previous package is deleted only after the new one is in place. If the deletion fails, a
    // backup folder stays beside the package and the build still succeeds.
    remove_tree(backup);
  } else {
    fs::rename(staging, package, ec);
    if (ec) {
      remove_tree(staging);
      return fail("Failed to promote staging dir to {}: {}", package.string(), ec.message());
    }
  }
  return package;
}

// Joins the file writer to the staging procedure. The callback's status can carry only success or
// an error, so the render result travels out through the captured optional. Success is reported
// only after the callback has filled it, which is why it can be dereferenced at the end.
Result<OfficeLiveArtifactRenderResult> build_office_live_artifact_package(
    std::string_view source_bytes, std::string_view source_name,
    const OfficeDeckRenderInput& request) {
  std::optional<OfficeLiveArtifactRenderResult> built;
  NUVRA_TRY_LET(fs::path package,
                build_staged_package(request, ".staging-office-artifact-",
                                     ".previous-office-artifact-", [&](const fs::path& staging) {
                                       auto written = write_office_artifact_package_files(
                                           source_bytes, source_name, request, staging);
                                       if (!written)
                                         return Status(std::unexpected(written.error()));
                                       built = std::move(*written);
                                       return ok();
                                     }));
  return relocate_office_package_paths(std::move(*built), package);
}

// Works on decoded characters in passes: replace and collapse, strip the ends, cut, strip the tail
// again, then check for placeholders and device names. The fallback is returned as given, without
// any of these steps, so callers must pass a usable stem.
std::string sanitize_original_file_stem(std::string_view title, std::string_view fallback) {
  // Forbidden and control characters become spaces; white space runs collapse to one space.
  std::vector<char32_t> chars;
  bool pending_space = false;
  // The loop header has no step of its own; decoding a character is what moves i forward.
  for (std::size_t i = 0; i < title.size();) {
    char32_t c = next_utf8_scalar(title, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) ||
        std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) {
      c = U' ';
    }
    if (is_unicode_white_space(c)) {
      // A space is remembered, not written, and only once a character has been kept. Leading white
      // space therefore disappears and trailing white space is never written: "  a / b " becomes
      // "a b".
      pending_space = !chars.empty();
      continue;
    }
    if (pending_space) chars.push_back(U' ');
    pending_space = false;
    chars.push_back(c);
  }
  // Removes dots as well as white space, since a leading dot hides a file on Unix and Windows does
  // not keep a trailing dot or space. Mixed runs go too, so "..Plan. ." becomes "Plan".
  const auto strip_ends = [&](bool front) {
    while (!chars.empty()) {
      const char32_t c = front ? chars.front() : chars.back();
      if (c != U'.' && !is_unicode_white_space(c)) break;
      if (front) {
        chars.erase(chars.begin());
      } else {
        chars.pop_back();
      }
    }
  };
  strip_ends(true);
  strip_ends(false);
  // The limit counts code points, and cutting before encoding cannot split a UTF-8 sequence. The
  // cut may leave a space or dot at the end, hence the second strip: if the 80th character is a
  // space, 79 remain.
  if (chars.size() > 80) chars.resize(80);
  strip_ends(false);
  std::string out;
  for (char32_t c : chars) append_utf8(out, c);
  if (out.empty() || live_artifacts::is_placeholder_title(out, "")) return std::string(fallback);
  const std::string lowered = ascii_lowercase(out);
  static constexpr std::string_view kDevices[] = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  // The whole stem is compared without regard to ASCII case, as Windows reserves these names in
  // any case. "CON" becomes "CON-1" with its letters kept, and "console" is left alone.
  for (std::string_view device : kDevices) {
    if (lowered == device) return out + "-1";
  }
  return out;
}

// Finds a name but does not create or reserve it. When "Plan.docx" is taken, "Plan-2.docx" is
// tried next; there is no "-1". After 999 tries, eight characters of a new id are appended and
// that name is not checked.
std::string unique_original_file_name(const fs::path& folder, std::string_view stem,
                                      std::string_view extension) {
  for (int n = 1; n <= 999; ++n) {
    const std::string candidate = n == 1 ? fmt::format("{}.{}", stem, extension)
                                         : fmt::format("{}-{}.{}", stem, n, extension);
    std::error_code ec;
    // A symbolic link with a missing target also counts as taken. If the status call reports an
    // error, the candidate is accepted and the search ends.
    if (!fs::exists(fs::symlink_status(folder / candidate, ec)) || ec) return candidate;
  }
  return fmt::format("{}-{}.{}", stem, new_uuid_v4().substr(0, 8), extension);
}

bj::value summarize_office_outline(std::string_view text, std::string_view kind,
                                   std::string_view original_path) {
  constexpr std::string_view kMarker = "内容已截断";
  const bool truncated = text.find(kMarker) != std::string_view::npos;
  const std::vector<std::string_view> lines = outline_lines(text);
  // Compared with the extractor value, not the document kind. Any other value is counted as a
  // document.
  if (kind == "sheet") {
    std::uint64_t sheets = 0;
    std::uint64_t rows = 0;
    for (std::string_view line : lines) {
      const std::string_view lead = trim_start(line);
      // Exactly two hashes and a space are needed after optional indentation, so "### " is not a
      // sheet. "## Q1\n| a | b |\n| 1 | 2 |" gives one sheet and two rows; the row test looks for
      // a bar anywhere in the line.
      if (lead.size() >= 3 && lead.starts_with("## ")) ++sheets;
      if (line.find('|') != std::string_view::npos) ++rows;
    }
    // An outline without headings still reports one sheet. The count stays an unsigned 64-bit
    // value, the first form office_summary_metric_value looks for.
    return bj::object{{"sheetCount", sheets == 0 ? 1 : sheets},
                      {"rowCount", rows},
                      {"truncatedRows", truncated},
                      {"originalPath", original_path},
                      {"outlinePath", "outline.md"}};
  }
  // Blank lines separate blocks and are not counted: "Title\n\nBody\n" gives 2.
  std::uint64_t blocks = 0;
  for (std::string_view line : lines) {
    if (!is_blank(line)) ++blocks;
  }
  return bj::object{{"blockCount", blocks},
                    {"truncated", truncated},
                    {"originalPath", original_path},
                    {"outlinePath", "outline.md"}};
}

// blockCount wins whenever the key is present, even if its value turns out unusable; sheetCount is
// consulted only when it is absent. A non-object, a missing key, a negative number or a
// non-integer gives no value.
std::optional<std::uint64_t> office_summary_metric_value(const bj::value& summary) {
  if (!summary.is_object()) return std::nullopt;
  const bj::object& o = summary.as_object();
  const bj::value* v = o.if_contains("blockCount");
  if (v == nullptr) v = o.if_contains("sheetCount");
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  // A summary built in memory holds an unsigned number, but Boost.JSON parses a small non-negative
  // integer as signed, so both forms are accepted.
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Quotes and angle brackets only: the apostrophe stays as written in these pages.
std::string html_escape_text(std::string_view text) { return escape_markup(text, "'"); }

// Each text argument is escaped before it enters the markup, and the metric is a plain number.
// Styles are inline and nothing external is loaded, so the page works as a single file.
std::string render_structured_preview_html(std::string_view title, std::string_view document_label,
                                           std::string_view metric_label, std::uint64_t metric,
                                           std::string_view original_file_name) {
  const std::string t = html_escape_text(title);
  const std::vector<std::string> lines = {
      "<!doctype html>",
      "<html>",
      "<head>",
      "  <meta charset=\"utf-8\" />",
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
      "  <title>" + t + "</title>",
      "  <style>",
      "    body { margin: 0; font: 14px -apple-system, BlinkMacSystemFont, \"Segoe UI\", "
      "sans-serif; background: #f8fafc; color: #1f2937; }",
      "    main { min-height: 100vh; display: grid; place-items: center; padding: 32px; "
      "box-sizing: border-box; }",
      "    section { width: min(680px, 100%); border: 1px solid #dbe3ef; border-radius: 16px; "
      "background: #fff; padding: 28px; box-shadow: 0 12px 36px rgba(31,41,55,.08); }",
      "    .eyebrow { color: #2563eb; font-weight: 700; letter-spacing: .08em; text-transform: "
      "uppercase; font-size: 12px; }",
      "    h1 { margin: 12px 0 10px; font-size: 28px; }",
      "    p { margin: 8px 0; line-height: 1.6; }",
      "    code { background: rgba(37,99,235,.09); padding: 2px 6px; border-radius: 6px; }",
      "  </style>",
      "</head>",
      "<body>",
      "  <main data-nuvra-live-artifact>",
      "    <section>",
      "      <div class=\"eyebrow\">" + html_escape_text(document_label) + "</div>",
      "      <h1>" + t + "</h1>",
      "      <p>" + html_escape_text(metric_label) + ": <strong>" + std::to_string(metric) +
          "</strong></p>",
      "      <p>Source file: <code>" + html_escape_text(original_file_name) + "</code></p>",
      "    </section>",
      "  </main>",
      "</body>",
      "</html>",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line break goes between lines, so the page ends at the closing html tag without a final
    // line feed.
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace nuvra::domain::chat_office
