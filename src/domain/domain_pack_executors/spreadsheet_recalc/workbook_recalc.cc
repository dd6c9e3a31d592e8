/*
 * Runs LibreOffice on a private copy of a workbook, then reads the result back and refuses it if a
 * formula still holds an error. The converted file's bytes go through recalculated_formula_errors,
 * which opens them as a zip archive in memory and scans the text of each worksheet part. Every
 * step reports failure as text in std::expected, and the working folder is tied to a local object,
 * so early returns clean up too.
 */
#include "domain/domain_pack_executors/spreadsheet_recalc/workbook_recalc.h"

#include <zip.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "domain/chat_office/office_tools.h"
#include "platform/process.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_recalc {
namespace fs = std::filesystem;

namespace {

// Limits for the messages: how much of LibreOffice's standard error is quoted, and how many
// failing cells are listed.
constexpr std::size_t kStderrChars = 300;
constexpr std::size_t kListedFindings = 5;
constexpr std::string_view kWorksheetPrefix = "xl/worksheets/";
constexpr std::string_view kWorksheetSuffix = ".xml";

using Failure = std::unexpected<std::string>;

// The working folder goes whatever happens after it was named; a failure to remove it is not
// the caller's concern.
struct WorkingFolder {
  fs::path path;
  ~WorkingFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string archive_error_text(zip_t* archive) { return zip_strerror(archive); }

struct ArchiveCloser {
  // zip_discard closes the archive without writing anything back, which suits an archive that is
  // only read.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The value of the first r="..." of a cell's opening tag.
std::string cell_reference(std::string_view tag) {
  const std::size_t at = tag.find("r=\"");
  if (at == std::string_view::npos) return "?";
  const std::size_t begin = at + 3;
  const std::size_t end = tag.find('"', begin);
  if (end == std::string_view::npos) return "?";
  return std::string(tag.substr(begin, end - begin));
}

// Gives the stored text between the value tags, or "error" when the cell has none. If the closing
// tag is absent, the rest of the cell is taken.
std::string cell_value(std::string_view cell) {
  const std::size_t at = cell.find("<v>");
  if (at == std::string_view::npos) return "error";
  const std::size_t begin = at + 3;
  const std::size_t end = cell.find("</v>", begin);
  return std::string(cell.substr(begin, end == std::string_view::npos ? end : end - begin));
}

// Searches the text directly rather than building a tree. For a sheet labelled sheet1, a cell with
// r="C3", t="e", a formula and the value #DIV/0! becomes "sheet1!C3 #DIV/0!". An error cell
// without a formula is passed over, as is a formula cell of another type.
void scan_worksheet(std::string_view label, std::string_view text,
                    std::vector<std::string>& findings) {
  std::size_t position = 0;
  while (true) {
    const std::size_t start = text.find("<c ", position);
    if (start == std::string_view::npos) return;
    const std::size_t close = text.find('>', start);
    if (close == std::string_view::npos) return;
    const std::string_view tag = text.substr(start, close - start);
    // A self-closing cell has no end tag of its own. Searching for one would run into a later cell
    // and mix the two, so the scan resumes right after this tag.
    if (text[close - 1] == '/') {
      position = close + 1;
      continue;
    }
    const std::size_t end_tag = text.find("</c>", start);
    // With no end tag the cell reaches to the end of the text, and the next search then finds
    // nothing and ends the loop.
    const std::size_t end = end_tag == std::string_view::npos ? text.size() : end_tag;
    const std::string_view cell = text.substr(start, end - start);
    if (tag.find("t=\"e\"") != std::string_view::npos && cell.find("<f") != std::string_view::npos)
      findings.push_back(fmt::format("{}!{} {}", label, cell_reference(tag), cell_value(cell)));
    position = end;
  }
}

bool is_worksheet_part(std::string_view name) {
  // The prefix ends in a slash and the suffix begins with a dot, so they cannot overlap: a name
  // that passes has at least 18 characters, and cutting both off for the label cannot wrap around.
  // Relationship parts below the same folder end in ".rels" and drop out.
  return name.size() > 13 && name.starts_with(kWorksheetPrefix) && name.ends_with(kWorksheetSuffix);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failure(std::error_code(errno, std::generic_category()).message());
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return Failure(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

}  // namespace

bool is_missing_cached_result_error(std::string_view message) {
  // The second text does not contain the first, because "valid" stands in between, so both are
  // looked for. The match is case-sensitive.
  return message.find("no cached result") != std::string_view::npos ||
         message.find("no valid cached result") != std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> recalculated_formula_errors(
    std::string_view xlsx_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to take ownership of the buffer, so xlsx_bytes must stay alive as
  // long as the archive is open.
  zip_source_t* source = zip_source_buffer_create(xlsx_bytes.data(), xlsx_bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return Failure(std::move(text));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // Only a successful open takes over the source. After a failed one it still belongs to this
    // function.
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return Failure(std::move(text));
  }
  zip_error_fini(&error);

  std::vector<std::string> findings;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    // The entry is opened before its name is looked at, so an entry that cannot be opened fails
    // the whole check even if it is not a worksheet. Being local to the loop, it is closed before
    // the archive.
    std::unique_ptr<zip_file_t, EntryCloser> entry(
        zip_fopen_index_encrypted(archive.get(), static_cast<zip_uint64_t>(index), 0, nullptr));
    if (!entry) return Failure(archive_error_text(archive.get()));
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), 0);
    if (raw_name == nullptr) return Failure(archive_error_text(archive.get()));
    const std::string_view name(raw_name);
    if (!is_worksheet_part(name)) continue;
    std::string text;
    char chunk[16384];
    while (true) {
      const zip_int64_t got = zip_fread(entry.get(), chunk, sizeof chunk);
      if (got < 0) return Failure(zip_file_strerror(entry.get()));
      if (got == 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    if (!is_valid_utf8(text)) return Failure("stream did not contain valid UTF-8");
    // A view into the name held by the archive: "xl/worksheets/sheet1.xml" gives "sheet1". The
    // findings are formatted into strings of their own, so they outlast the archive.
    const std::string_view label =
        name.substr(kWorksheetPrefix.size(),
                    name.size() - kWorksheetPrefix.size() - kWorksheetSuffix.size());
    scan_worksheet(label, text, findings);
  }
  return findings;
}

std::expected<std::string, std::string> recalculate_workbook_with_libreoffice(
    const fs::path& workbook) {
  const std::optional<fs::path> libreoffice = chat_office::find_libreoffice();
  if (!libreoffice)
    return Failure(
        "The workbook has formulas without computed values, and LibreOffice (`soffice`) is not "
        "installed to compute them before export.");

  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return Failure(ec.message());
  // The fresh UUID gives each call its own folder and profile, so calls running at the same time
  // do not meet.
  WorkingFolder folder{temp / ("nuvra-export-recalc-" + new_uuid_v4())};
  const fs::path in = folder.path / "in";
  // Input and output have the same file name, since the conversion is from xlsx to xlsx, and
  // therefore need separate folders.
  const fs::path out = folder.path / "out";
  const fs::path copy = in / "workbook.xlsx";

  fs::create_directories(in, ec);
  if (ec) return Failure(ec.message());
  fs::create_directories(out, ec);
  if (ec) return Failure(ec.message());
  fs::copy_file(workbook, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return Failure(ec.message());

  platform::SpawnRequest request;
  request.program = libreoffice->string();
  request.args = {"-env:UserInstallation=file://" + utf8_lossy((folder.path / "profile").string()),
                  "--headless",
                  "--calc",
                  "--convert-to",
                  "xlsx",
                  "--outdir",
                  out.string(),
                  copy.string()};
  request.creation_flags = platform::kCreateNoWindow;
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) return Failure(fmt::format("LibreOffice could not start: {}", run.error().message));

  const fs::path converted = out / "workbook.xlsx";
  std::string bytes;
  // Both conditions count: a zero exit code without a file is a failure, and so is a file left by
  // a run that exited with an error.
  if (run->status.success() && fs::exists(converted, ec)) {
    auto read = read_whole_file(converted);
    if (!read) return Failure(std::move(read.error()));
    bytes = std::move(*read);
  } else {
    const std::string err = utf8_lossy(run->err);
    return Failure(fmt::format("LibreOffice could not recalculate the workbook: {}",
                               truncate_chars(err, kStderrChars)));
  }

  auto findings = recalculated_formula_errors(bytes);
  if (!findings) return Failure(std::move(findings.error()));
  if (findings->empty()) return bytes;
  // Only the message is shortened. One finding is already enough to refuse the workbook; with
  // eight, the first five are named.
  if (findings->size() > kListedFindings) findings->resize(kListedFindings);
  return Failure(fmt::format(
      "Some formulas do not give a value after recalculation, so nothing was exported: {}.",
      fmt::join(*findings, ", ")));
}

}  // namespace nuvra::domain::spreadsheet_recalc
