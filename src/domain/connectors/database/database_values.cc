// Cell conversions, the row collector and the CSV copy.
#include "domain/connectors/database/database_values.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/database/database_errors.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Turns database cells into JSON for the answer and into CSV text for a copy, collects both row by
// row, and saves the copy as a file. The collector takes the columns first and then the rows; a
// row can go to the kept list and to one growing CSV string, each with its own limit. The finished
// string is saved either in one call or through an object whose thread prepares the temporary file
// and waits for the bytes. Both ways share the same open, flush and rename steps, and a step that
// fails discards the temporary file and the folders it made.
constexpr std::string_view kTruncated = "\xE2\x80\xA6[truncated]";
// A cell cut to this size in the copy carries no truncation mark, unlike a cut JSON cell.
constexpr std::size_t kCsvCellCap = 1048576;
constexpr std::size_t kCsvBufferBytes = 8192;
constexpr std::size_t kCsvFirstRoom = 256 * 1024;

// The buffer holds any finite double in its shortest fixed form: the largest has 309 digits, and
// 5e-324 takes 326 characters.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  // Shortest fixed form first; a value the fixed form cannot hold shortly keeps the general one.
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buffer, end);
}

Error csv_unavailable() {
  return Error(database_error(
      "database_csv_unavailable",
      "A CSV copy can only be saved in a chat; the rows above are what this call returned."));
}
Error csv_failed() {
  return Error(database_error("database_csv_failed", "The CSV copy could not be saved."));
}

}  // namespace

// The byte at `end` is the first one dropped, so the cut moves back while that byte continues a
// UTF-8 character. With a cap of 1024 and a three-byte character at 1022 to 1024, the cut ends at
// 1022. Text of continuation bytes alone is cut to nothing.
std::pair<std::string_view, bool> cut_text_at(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return {text, false};
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return {text.substr(0, end), true};
}

// Parts are joined as they are, without quoting, so a dot inside a part looks like a separator and
// an empty first part gives ".t".
std::string qualified_name(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += parts[i];
  }
  return out;
}

// When a name occurs twice the later value replaces the earlier one, so the object can have fewer
// members than there are columns.
boost::json::object row_object(std::span<const std::string> names,
                               std::vector<boost::json::value> values) {
  boost::json::object out;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out[names[i]] = std::move(values[i]);
  }
  return out;
}

// Shows the full length but at most the first 16 bytes: 00 ff 10 gives "[3 bytes: 00ff10]", and 17
// bytes end in an ellipsis.
std::string describe_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = fmt::format("[{} bytes: ", bytes.size());
  for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
    // A plain char may be signed, and a byte such as 0xff would then give a negative index into
    // the digits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  if (bytes.size() >= 17) out += "\xE2\x80\xA6";
  out.push_back(']');
  return out;
}

// The cap holds for one text, not for the whole value: array items are capped one by one, so a
// long array can exceed it. The 14-byte mark also comes on top of the cap.
bj::value database_value_to_json(const DatabaseValue& value, std::size_t cap) {
  struct Visitor {
    std::size_t cap;
    bj::value operator()(const DatabaseNull&) const { return nullptr; }
    bj::value operator()(bool b) const { return b; }
    bj::value operator()(std::int64_t n) const { return n; }
    bj::value operator()(std::uint64_t n) const { return n; }
    bj::value operator()(double d) const {
      // JSON has no number for NaN or the infinities, so they become strings.
      if (std::isfinite(d)) return d;
      return bj::string(float_text(d));
    }
    bj::value operator()(const std::string& s) const {
      auto [kept, cut] = cut_text_at(s, cap);
      if (!cut) return bj::string(s);
      return bj::string(std::string(kept) + std::string(kTruncated));
    }
    bj::value operator()(const DatabaseJson& j) const {
      // The size is known only once the value is written out. Under the cap the value keeps its
      // structure; over it, the cut text is no longer valid JSON and so goes out as a string.
      const std::string text = json::write(j.value);
      if (text.size() <= cap) return j.value;
      return bj::string(std::string(cut_text_at(text, cap).first) + std::string(kTruncated));
    }
    bj::value operator()(const DatabaseBytes& b) const {
      return bj::string(describe_bytes(b.bytes));
    }
    bj::value operator()(const DatabaseArray& a) const {
      bj::array out;
      out.reserve(a.size());
      for (const DatabaseValue& item : a) out.push_back(database_value_to_json(item, cap));
      return out;
    }
    bj::value operator()(const DatabaseUnsupported& u) const {
      return bj::string("[" + u.type_name + " value]");
    }
  };
  return std::visit(Visitor{cap}, value.v);
}

namespace {

// Appends what `write` puts at most `room` bytes of straight into the string's own storage.
template <typename Write>
void append_written(std::string& out, std::size_t room, Write write) {
  // The callback gets the start of the whole string and must return its new total length, so the
  // pointer passed to `write` is moved past the text already there, and `write` returns the end of
  // what it wrote.
  const std::size_t used = out.size();
  out.resize_and_overwrite(used + room, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write(p + used, p + used + room) - p);
  });
}

template <typename Int>
void append_number(std::string& out, Int n) {
  // The longest 64-bit integers take 20 characters, sign included, so 24 bytes leave no failure to
  // handle.
  append_written(out, 24, [n](char* p, char* end) { return std::to_chars(p, end, n).ptr; });
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += float_text(d);
    return;
  }
  // The shortest fixed form, as float_text writes it; past its room it takes the general one.
  bool fits = true;
  // On failure the callback returns its own start, which leaves the string at its old length
  // before the general form is added.
  append_written(out, 400, [&](char* p, char* end) {
    auto [written, ec] = std::to_chars(p, end, d, std::chars_format::fixed);
    fits = ec == std::errc();
    return fits ? written : p;
  });
  if (!fits) out += float_text(d);
}

// Appends the CSV text of `value`, before the cell cap and quoting.
void append_csv_text(std::string& out, const DatabaseValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const DatabaseNull&) const {}
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t n) const { append_number(out, n); }
    void operator()(std::uint64_t n) const { append_number(out, n); }
    void operator()(double d) const { append_float(out, d); }
    void operator()(const std::string& s) const { out += s; }
    void operator()(const DatabaseJson& j) const { json::write_to(out, j.value); }
    void operator()(const DatabaseBytes& b) const { out += describe_bytes(b.bytes); }
    void operator()(const DatabaseArray& a) const {
      // Arrays go out as JSON text. The cell cap applies to each text inside first, and
      // cap_csv_text then cuts the array as a whole.
      json::write_to(out, database_value_to_json(DatabaseValue{a}, kCsvCellCap));
    }
    void operator()(const DatabaseUnsupported& u) const {
      out += '[';
      out += u.type_name;
      out += " value]";
    }
  };
  std::visit(Visitor{out}, value.v);
}

// Cuts the text appended from `start` on to the cell cap, at a character boundary.
void cap_csv_text(std::string& out, std::size_t start) {
  if (out.size() - start <= kCsvCellCap) return;
  // The view points into `out`, so the new length is worked out before the resize changes the
  // string.
  const std::string_view text = std::string_view(out).substr(start);
  out.resize(start + cut_text_at(text, kCsvCellCap).first.size());
}

}  // namespace

std::string database_value_to_csv_text(const DatabaseValue& value) {
  std::string text;
  append_csv_text(text, value);
  cap_csv_text(text, 0);
  return text;
}

DatabaseRowCollector::DatabaseRowCollector(std::size_t max_rows, bool with_csv)
    : max_rows_(max_rows), with_csv_(with_csv) {}

// Works on the last field only, since everything from `start` on is rewritten. The field x,"y"
// becomes "x,""y""", with inner quotes doubled.
void DatabaseRowCollector::quote_field_from(std::size_t start) {
  const std::string_view text = std::string_view(csv_).substr(start);
  // One pass without a branch a byte: find_first_of would search the four marks once for
  // every byte of the text.
  bool marked = false;
  for (char c : text) marked |= (c == ',') | (c == '"') | (c == '\r') | (c == '\n');
  if (!marked) return;
  // The text is copied out first because the string it sits in is about to be shortened and
  // refilled. The member buffer keeps its storage between fields.
  quoted_.assign(text);
  csv_.resize(start);
  csv_.push_back('"');
  for (char c : quoted_) {
    if (c == '"') csv_.push_back('"');
    csv_.push_back(c);
  }
  csv_.push_back('"');
}

void DatabaseRowCollector::end_record() {
  csv_.push_back('\n');
  // The copy's size is counted in steps of at least this many bytes.
  if (csv_.size() - counted_ >= kCsvBufferBytes) counted_ = csv_.size();
}

// Call this before the first push_row: the header is appended to the same string as the rows, so a
// later call would put it among them.
void DatabaseRowCollector::set_columns(std::vector<DatabaseColumn> columns) {
  columns_ = std::move(columns);
  if (!with_csv_) return;
  // A copy is asked for when the rows are many: room for the first thousands of them at once
  // rather than a string that doubles its way there.
  csv_.reserve(kCsvFirstRoom);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) csv_.push_back(',');
    const std::size_t start = csv_.size();
    csv_ += columns_[i].name;
    quote_field_from(start);
  }
  end_record();
}

// Every row is counted, even when it is neither kept nor copied, so rows_seen can exceed both
// limits. The kept cells use the small JSON cap, while the copy gets the fuller CSV text.
void DatabaseRowCollector::push_row(const std::vector<DatabaseValue>& row) {
  ++rows_seen_;
  if (kept_.size() < max_rows_) {
    std::vector<bj::value> cells;
    cells.reserve(row.size());
    for (const DatabaseValue& v : row) cells.push_back(database_value_to_json(v, kCellCapBytes));
    kept_.push_back(std::move(cells));
  }
  if (!with_csv_ || csv_stopped_) return;
  // Only counted bytes stop the copy, so it may end a little above the cap.
  if (counted_ > kCsvByteCap - 1 || csv_rows_ > kCsvRowCap - 1) {
    // The stop is set by the first row that finds the copy full, and that row is not written. A
    // result of exactly kCsvRowCap rows is therefore complete and not marked as stopped.
    csv_stopped_ = true;
    return;
  }
  // Each cell is written straight into the copy, and quoted there when it has to be.
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) csv_.push_back(',');
    const std::size_t start = csv_.size();
    append_csv_text(csv_, row[i]);
    cap_csv_text(csv_, start);
    // Numbers, booleans and nulls are written without any of the marks that need quotes.
    const auto& v = row[i].v;
    if (!std::holds_alternative<std::int64_t>(v) && !std::holds_alternative<std::uint64_t>(v) &&
        !std::holds_alternative<double>(v) && !std::holds_alternative<bool>(v) &&
        !std::holds_alternative<DatabaseNull>(v)) {
      quote_field_from(start);
    }
  }
  end_record();
  ++csv_rows_;
}

// Stays true until one row beyond the limit has been seen, which shows that the kept rows are not
// the whole result. With a limit of 2 and no copy, it turns false after the third row.
bool DatabaseRowCollector::wants_more() const {
  if (rows_seen_ <= max_rows_) return true;
  return with_csv_ && !csv_stopped_;
}

// Moves the text out, so take it once, after the last push_row.
std::string DatabaseRowCollector::take_csv() { return std::move(csv_); }

// Without "/" and "." the id is one plain folder name and cannot lead to a parent folder.
bool valid_csv_run_id(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 128) return false;
  for (char c : run_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Letters, digits and "_" are kept with their original bytes, and each other character becomes its
// own "-", so runs are not merged: "SELECT * FROM t" gives "SELECT---FROM-t". The same query and
// bytes give the same name.
std::string csv_copy_file_name(std::string_view query, std::string_view csv_bytes) {
  std::string slug;
  std::size_t i = 0;
  while (i < query.size()) {
    const std::size_t at = i;
    const char32_t c = next_utf8_scalar(query, i);
    if (is_unicode_alphanumeric(c) || c == '_') {
      slug.append(query.substr(at, i - at));
    } else {
      slug.push_back('-');
    }
  }
  std::string_view s = slug;
  while (s.starts_with('-')) s.remove_prefix(1);
  while (s.ends_with('-')) s.remove_suffix(1);
  // Dashes at the ends are trimmed before the cut, so leading ones do not use up the 40
  // characters. A query made only of marks leaves nothing and is named "query".
  std::string name(truncate_chars(s, 40));
  if (name.empty()) name = "query";
  const std::string digest = sha256_hex_of_bytes(csv_bytes);
  return name + "-" + digest.substr(0, 8) + ".csv";
}

namespace {

// Undoes what open_csv_file did. The descriptor is reset so that a second call cannot close a
// number that has since been reused.
void discard_csv_file(CsvCopyFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  std::error_code ec;
  if (!file.temporary.empty()) fs::remove(file.temporary, ec);
  // Only empty folders go: another save may have put its file in one meanwhile.
  for (const fs::path& folder : file.made) fs::remove(folder, ec);
}

// For ".../session/analysis/run-1" the base is ".../session" and the copy goes to
// ".../session/data/<run id>". A path without two levels above it, such as "analysis" or
// "/analysis", is refused before anything is created.
Result<CsvCopyFile> open_csv_file(const fs::path& analysis_folder, std::string_view run_id) {
  const std::string_view run = trim(run_id);
  if (!valid_csv_run_id(run)) return std::unexpected(csv_unavailable());
  const fs::path base = analysis_folder.parent_path().parent_path();
  if (analysis_folder.parent_path().empty() || base.empty() ||
      base == analysis_folder.parent_path()) {
    return std::unexpected(csv_unavailable());
  }
  CsvCopyFile file;
  file.folder = base / "data" / std::string(run);
  std::error_code ec;
  // Lists the missing folders before they are created, from the deepest up to the first that
  // exists. If only the session folder is there, that is "data/<run id>" and then "data"; folders
  // that already exist are never listed for removal.
  for (fs::path p = file.folder; !p.empty() && p != p.parent_path() && !fs::exists(p, ec);
       p = p.parent_path()) {
    file.made.push_back(p);
  }
  std::random_device random;
  // The random name keeps concurrent saves apart, and being in the target folder lets the later
  // rename stay within one file system.
  file.temporary = file.folder / fmt::format(".{:08x}{:08x}.csv.part", random(), random());
  // Twice: a concurrent save that was dropped may remove an empty folder between the two steps.
  for (int attempt = 0; attempt < 2 && file.fd < 0; ++attempt) {
    fs::create_directories(file.folder, ec);
    if (ec) break;
    file.fd = ::open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.fd < 0 && errno != ENOENT) break;
  }
  if (file.fd < 0) {
    // No file was opened here, so the path must not be removed: after a name clash it would belong
    // to another save.
    file.temporary.clear();
    discard_csv_file(file);
    return std::unexpected(csv_failed());
  }
  return file;
}

// The byte-order mark and the copy, flushed to the disk; the file is closed after.
Status flush_csv_file(CsvCopyFile& file, std::string_view csv_bytes) {
  const auto write_all = [fd = file.fd](std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take only part of the bytes, so the loop goes on with the rest.
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  // The flush comes before the rename, so the final name is not given to data that is still
  // unwritten. A failed close also counts as a failed save.
  const bool written = write_all("\xEF\xBB\xBF") && write_all(csv_bytes) && ::fsync(file.fd) == 0;
  const bool closed = ::close(file.fd) == 0;
  file.fd = -1;
  if (!written || !closed) return std::unexpected(csv_failed());
  return {};
}

// The flushed file under its final name; discarded when the rename fails.
Result<fs::path> rename_csv_file(CsvCopyFile& file, std::string_view name) {
  // The rename replaces a file of the same name in one step, so a repeated save of the same query
  // and bytes ends with one file.
  const fs::path target = file.folder / name;
  if (std::rename(file.temporary.c_str(), target.c_str()) != 0) {
    discard_csv_file(file);
    return std::unexpected(csv_failed());
  }
  return target;
}

}  // namespace

Result<fs::path> save_csv_copy(const fs::path& analysis_folder, std::string_view run_id,
                               std::string_view query, std::string_view csv_bytes) {
  NUVRA_TRY_LET(CsvCopyFile file, open_csv_file(analysis_folder, run_id));
  if (Status flushed = flush_csv_file(file, csv_bytes); !flushed) {
    discard_csv_file(file);
    return std::unexpected(flushed.error());
  }
  return rename_csv_file(file, csv_copy_file_name(query, csv_bytes));
}

// The thread uses this object's members, so the object must stay in place until the thread ends;
// that is why it cannot be copied and why the destructor waits.
CsvCopySave::CsvCopySave(AnalysisFolder analysis_folder, std::string run_id) {
  std::future<bool> go = go_.get_future();
  done_ = std::async(
      std::launch::async,
      [this, analysis_folder = std::move(analysis_folder), run_id = std::move(run_id),
       go = std::move(go)]() mutable -> Result<CsvCopyFile> {
        Result<fs::path> folder = analysis_folder();
        Result<CsvCopyFile> file = folder ? open_csv_file(*folder, run_id)
                                          : Result<CsvCopyFile>(std::unexpected(csv_unavailable()));
        // Waits for write or the destructor even when the open failed; the open error is returned
        // only after that. `bytes_` may be read only past this point.
        const bool write = go.get();
        if (!file) return std::unexpected(file.error());
        CsvCopyFile out = std::move(*file);
        if (!write) {
          discard_csv_file(out);
          return std::unexpected(csv_failed());
        }
        if (Status flushed = flush_csv_file(out, bytes_); !flushed) {
          discard_csv_file(out);
          return std::unexpected(flushed.error());
        }
        return out;
      });
}

// Without a write the thread is still waiting and has to be told to give up, or the wait below
// would never end.
CsvCopySave::~CsvCopySave() {
  if (!handed_over_) go_.set_value(false);
  // keep has already taken the result, and the file is either renamed or discarded.
  if (!done_.valid()) return;
  try {
    // Reached when the copy was never kept. A copy that was written and flushed in full is removed
    // here too.
    Result<CsvCopyFile> file = done_.get();
    if (file) discard_csv_file(*file);
  } catch (...) {
  }
}

// Only the first call counts, as a promise can be set once. The bytes are stored before the
// signal, which makes them visible to the thread.
void CsvCopySave::write(std::string csv_bytes) {
  if (handed_over_) return;
  bytes_ = std::move(csv_bytes);
  handed_over_ = true;
  go_.set_value(true);
}

// Call it once, since it uses up the thread's result. The empty write does nothing after a real
// one; without one it hands over an empty copy, so the thread is not left waiting.
Result<fs::path> CsvCopySave::keep(std::string_view query) {
  write({});
  // The name's digest is taken here while the other thread flushes the same bytes.
  const std::string name = csv_copy_file_name(query, bytes_);
  Result<CsvCopyFile> file = done_.get();
  if (!file) return std::unexpected(file.error());
  return rename_csv_file(*file, name);
}

}  // namespace nuvra::domain::connectors::database
