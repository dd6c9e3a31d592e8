/*
 * Reads delivered files back from an Artifacts folder, either to hash them or to summarise a JSON,
 * CSV or TSV export. Both uses resolve and check the path first. Hashing streams each file and
 * stores a failure in that file's own entry, while a read-back loads one export of limited size
 * and fails as a whole. One scanner walks delimited text through callbacks: the row splitter
 * collects the cells, the read-back only counts them.
 */
#include "domain/chat_office/export_readback.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/file_system.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The reader's own text names what broke and where reading stopped.
Result<json::value> describe_json_export_parse_error(Result<json::value> parsed) {
  if (!parsed) return fail("The JSON export does not parse: {}", parsed.error().text());
  return parsed;
}

// Rows are summed over the sheets and columns are the widest sheet's: sheets of 2 by 3 and 5 by 1
// give 7 rows and 3 columns. A document without a "sheets" array is no error and gives an empty
// list.
ExportReadBack json_summary(const json::value& doc) {
  ExportReadBack out;
  // Set even when no sheet is found; the delimited formats leave it unset.
  out.sheets.emplace();
  const json::object* root = doc.if_object();
  const json::value* sheets = root ? root->if_contains("sheets") : nullptr;
  if (!sheets || !sheets->is_array()) return out;
  for (const json::value& sheet : sheets->get_array()) {
    ReadBackSheet s;
    const json::object* o = sheet.if_object();
    if (o) {
      if (const json::value* name = o->if_contains("name"); name && name->is_string()) {
        s.name = std::string(name->get_string());
      }
      const json::value* rows = o->if_contains("rows");
      if (rows && rows->is_array()) s.rows = rows->get_array().size();
      // A "columns" array decides the width, even if rows are wider. Without one the longest array
      // row does; a row that is no array counts as a row but adds no width, so
      // [[1,2],{"a":1},[1,2,3]] has 3 rows and 3 columns.
      if (const json::value* cols = o->if_contains("columns"); cols && cols->is_array()) {
        s.columns = cols->get_array().size();
      } else if (rows && rows->is_array()) {
        for (const json::value& row : rows->get_array()) {
          if (row.is_array())
            s.columns = std::max<std::uint64_t>(s.columns, row.get_array().size());
        }
      }
    }
    out.rows += s.rows;
    out.columns = std::max(out.columns, s.columns);
    out.has_content = out.has_content || s.rows > 0;
    out.sheets->push_back(std::move(s));
  }
  return out;
}

// Streams the file through the hasher: a delivered deck may be far larger than a read-back
// export, and is never held whole.
Result<DeliveryFileDigest> digest_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{} (os error {})", std::strerror(errno), errno);
  Sha256Hasher hasher;
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt a read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because `close` may overwrite `errno`.
      const int error = errno;
      ::close(fd);
      return fail("{} (os error {})", std::strerror(error), error);
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // Counted from the bytes hashed, so size and digest describe the same data even if the file
    // changes meanwhile.
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  DeliveryFileDigest out;
  out.sha256 = hasher.hex_final();
  out.bytes = total;
  return out;
}

}  // namespace

// Too many paths fail the whole call. Otherwise the result has one entry per path in the given
// order, duplicates included, with either a digest or an error text.
Result<std::vector<DeliveryFileDigest>> digest_delivered_files(
    const std::vector<std::string>& paths) {
  if (paths.size() > kMaxDigestPaths) {
    return fail("At most {} files can be hashed at once.", kMaxDigestPaths);
  }
  std::vector<DeliveryFileDigest> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    DeliveryFileDigest entry;
    Result<fs::path> file = resolve_delivered_file(path);
    // A path that does not resolve becomes a failed digest, so both kinds of failure take the same
    // branch below.
    Result<DeliveryFileDigest> digest =
        file ? digest_file(*file) : Result<DeliveryFileDigest>(std::unexpected(file.error()));
    if (digest) {
      entry = std::move(*digest);
    } else {
      entry.error = digest.error().text();
    }
    // Set last, since moving the digest in replaces the whole entry. It is the path as given, not
    // the resolved one, so callers can match it.
    entry.path = path;
    out.push_back(std::move(entry));
  }
  return out;
}

// Path parts are compared whole after resolving, so a folder named "MyArtifacts" does not count. A
// file directly inside "Artifacts" is accepted.
Result<fs::path> resolve_delivered_file(std::string_view path) {
  auto resolved = platform::canonical_path(fs::path(std::string(trim(path))));
  if (!resolved) return fail("The file is not readable: {}", resolved.error());
  bool below_artifacts = false;
  for (const fs::path& part : *resolved) below_artifacts = below_artifacts || part == "Artifacts";
  std::error_code ec;
  // With `ec` passed, a failed lookup counts as no regular file instead of throwing.
  if (!below_artifacts || !fs::is_regular_file(*resolved, ec)) {
    return fail(
        "delivery_file_not_allowed: only delivered files under a project's Artifacts folder are "
        "read.");
  }
  return *resolved;
}

namespace {

// Walks delimited text once, handing each cell's text to `on_cell` and each record's end to
// `on_record`; `cell` is the caller's buffer, reused so that no cell allocates on its own.
// Runs of plain characters are appended as slices: read-back of large exports is dominated by
// this loop.
template <class OnCell, class OnRecord>
Status scan_delimited(std::string_view text, char delimiter, std::string& cell, OnCell on_cell,
                      OnRecord on_record) {
  cell.clear();
  bool quoted = false;
  bool at_cell_start = true;
  // Tells whether the text ends in an unfinished record: "a\nb" and "a\nb\n" both give two
  // records, and empty text gives none.
  bool record_open = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes everything up to the next quote is copied, line ends and delimiters
      // included. A doubled quote stands for one: `"a""b,c"` appends a, then a quote, then b,c as
      // a single cell.
      const std::size_t close = text.find('"', i);
      if (close == std::string_view::npos) return fail("The export ends inside a quoted field.");
      cell.append(text.substr(i, close - i));
      if (close + 1 < text.size() && text[close + 1] == '"') {
        cell += '"';
        i = close + 2;
      } else {
        // `at_cell_start` stays false, so text after the closing quote joins the same cell: `"a"b`
        // gives ab.
        quoted = false;
        i = close + 1;
      }
      continue;
    }
    // An empty line is still a record, with one empty cell.
    if (c == '\n') {
      on_cell(cell);
      on_record();
      cell.clear();
      at_cell_start = true;
      record_open = false;
      ++i;
      continue;
    }
    // Dropped outside quotes, so CRLF ends a record just as LF does; inside quotes it is kept.
    if (c == '\r') {
      ++i;
      continue;
    }
    // A delimiter opens a record too, so "a," at the end of the text gives two cells, the second
    // empty.
    record_open = true;
    if (c == '"' && at_cell_start) {
      quoted = true;
      at_cell_start = false;
      ++i;
    } else if (c == delimiter) {
      on_cell(cell);
      cell.clear();
      at_cell_start = true;
      ++i;
    } else {
      // Up to the next delimiter or line end; a quote inside a cell is text.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != delimiter && text[j] != '\n' && text[j] != '\r') ++j;
      cell.append(text.substr(i, j - i));
      at_cell_start = false;
      i = j;
    }
  }
  if (record_open) {
    on_cell(cell);
    on_record();
  }
  return ok();
}

}  // namespace

Result<std::vector<std::vector<std::string>>> split_delimited_rows(std::string_view text,
                                                                   char delimiter) {
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  auto rows = split_delimited_rows(text, delimiter, kUnbounded, kUnbounded);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No bound is ever reached, so the rows are always there.
  return std::move(*rows).value_or(std::vector<std::vector<std::string>>{});
}

// Gives no value when the text has more rows or fields than allowed; exactly the limit is still
// accepted. With `max_rows` 2, the third record's end sets `over`.
Result<std::optional<std::vector<std::vector<std::string>>>> split_delimited_rows(
    std::string_view text, char delimiter, std::size_t max_rows, std::size_t max_fields) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // Once over, the rest is only walked: a large file of short lines never becomes rows.
  bool over = false;
  const Status scanned = scan_delimited(
      text, delimiter, cell,
      [&](const std::string& c) {
        if (over) return;
        if (row.size() == max_fields) {
          over = true;
          return;
        }
        row.push_back(c);
      },
      [&] {
        if (!over && rows.size() == max_rows) over = true;
        if (!over) rows.push_back(std::move(row));
        // The row may have been moved from, and clearing it gives a known empty state for the next
        // record.
        row.clear();
      });
  // Tested before the scan's status, so text that is over a limit and also ends inside quotes
  // gives no value rather than an error.
  if (over) return std::nullopt;
  NUVRA_TRY(scanned);
  return rows;
}

Result<ExportReadBack> read_back_export(std::string_view path, std::string_view format) {
  NUVRA_TRY_LET(fs::path file, resolve_delivered_file(path));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return fail(system_text(ec));
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxReadBackBytes) {
    return fail("The export is larger than {} MB and was not read back.",
                kMaxReadBackBytes / (1024 * 1024));
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  {
    std::ifstream in(file, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was taken gives a short read, which fails here rather than
    // leaving zero bytes at the end.
    if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
      return fail("{}", std::error_code(errno, std::generic_category()).message());
    }
  }
  // Taken over the raw bytes, before byte order marks are skipped, so it equals a digest of the
  // file itself.
  const std::string digest = sha256_hex_of_bytes(bytes);
  if (!is_valid_utf8(bytes)) return fail("The export is not UTF-8 text.");
  // Leading byte order marks are skipped in the view only; left in, they would become part of the
  // first cell or precede the JSON.
  std::string_view text = bytes;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string lower = ascii_lowercase(format);

  ExportReadBack out;
  if (lower == "json") {
    NUVRA_TRY_LET(json::value doc, describe_json_export_parse_error(nuvra::json::parse(text)));
    out = json_summary(doc);
  } else if (lower == "csv" || lower == "tsv") {
    // Counted as the cells go by: a 64 MiB export is never held as rows.
    std::string cell;
    // Cells of the current record only. For "a,b\nc\n" the records count 2 and 1 cells, so
    // `columns` stays 2 and `rows` ends at 2.
    std::uint64_t cells = 0;
    NUVRA_TRY(scan_delimited(
        text, lower == "csv" ? ',' : '\t', cell,
        [&](const std::string& c) {
          ++cells;
          if (!out.has_content && !is_blank(c)) out.has_content = true;
        },
        [&] {
          ++out.rows;
          out.columns = std::max(out.columns, cells);
          cells = 0;
        }));
  } else {
    return fail("Exports in {} are not read back.", lower);
  }
  // Filled in after the branches because the JSON branch assigns `out` as a whole.
  out.format = lower;
  out.sha256 = digest;
  out.bytes = static_cast<std::uint64_t>(size);
  return out;
}

}  // namespace nuvra::domain::chat_office
