// Query result cells, their JSON and CSV forms, the row collector that keeps the first rows
// for the answer and fills the CSV copy within its limits, and the CSV file save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::database {

struct DatabaseValue;
struct DatabaseNull {};
struct DatabaseBytes {
  std::string bytes;
};
struct DatabaseUnsupported {
  std::string type_name;
};
struct DatabaseJson {
  boost::json::value value;
};
using DatabaseArray = std::vector<DatabaseValue>;

struct DatabaseValue {
  std::variant<DatabaseNull, bool, std::int64_t, std::uint64_t, double, std::string, DatabaseJson,
               DatabaseBytes, DatabaseArray, DatabaseUnsupported>
      v;
};

struct DatabaseColumn {
  std::string name;
  std::string type_name;
};

inline constexpr std::size_t kCellCapBytes = 1024;
inline constexpr std::size_t kCsvRowCap = 100000;
inline constexpr std::size_t kCsvByteCap = 52428800;

boost::json::value database_value_to_json(const DatabaseValue& value, std::size_t cap);
std::string database_value_to_csv_text(const DatabaseValue& value);
std::string describe_bytes(std::string_view bytes);
// The name parts joined with "." ("schema.table").
std::string qualified_name(std::span<const std::string> parts);
// One member per column name with the value at the same position; names or values beyond the
// shorter list are left out.
boost::json::object row_object(std::span<const std::string> names,
                               std::vector<boost::json::value> values);
// The longest prefix of at most `cap` bytes that ends on a character boundary, and whether
// anything was cut.
std::pair<std::string_view, bool> cut_text_at(std::string_view text, std::size_t cap);

class DatabaseRowCollector {
 public:
  DatabaseRowCollector(std::size_t max_rows, bool with_csv);

  void set_columns(std::vector<DatabaseColumn> columns);
  void push_row(const std::vector<DatabaseValue>& row);
  // Whether another row can still change the answer or the copy.
  bool wants_more() const;

  const std::vector<DatabaseColumn>& columns() const { return columns_; }
  const std::vector<std::vector<boost::json::value>>& kept_rows() const { return kept_; }
  std::vector<std::vector<boost::json::value>>& kept_rows() { return kept_; }
  std::size_t rows_seen() const { return rows_seen_; }
  bool has_csv() const { return with_csv_; }
  std::size_t csv_rows() const { return csv_rows_; }
  bool csv_stopped() const { return csv_stopped_; }
  // The CSV document (header and rows); empty without a copy.
  std::string take_csv();

 private:
  // Quotes the field written from `start` to the end of the copy if it needs quotes.
  void quote_field_from(std::size_t start);
  void end_record();
  std::size_t max_rows_;
  bool with_csv_;
  std::vector<DatabaseColumn> columns_;
  std::vector<std::vector<boost::json::value>> kept_;
  std::size_t rows_seen_ = 0;
  std::string csv_;
  // The part of the copy that counts toward its byte cap.
  std::size_t counted_ = 0;
  std::string quoted_;
  std::size_t csv_rows_ = 0;
  bool csv_stopped_ = false;
};

// "<slug of the query>-<8 hex of the bytes' SHA-256>.csv".
std::string csv_copy_file_name(std::string_view query, std::string_view csv_bytes);

// Saves the copy as "<folder two levels above the run's analysis folder>/data/<run id>/<name>"
// with a byte-order mark. The file appears whole or not at all: it is written beside its final
// name and renamed over it.
Result<std::filesystem::path> save_csv_copy(const std::filesystem::path& analysis_folder,
                                            std::string_view run_id, std::string_view query,
                                            std::string_view csv_bytes);

// A copy's temporary file, open beside the name it will take.
struct CsvCopyFile {
  std::filesystem::path folder;
  std::filesystem::path temporary;
  // The folders the save made, deepest first: removed again when the copy is not kept.
  std::vector<std::filesystem::path> made;
  int fd = -1;
};

// The same save made beside a query: the folder is looked up and the temporary file opened on
// a thread of its own while the query runs, and the bytes are written and flushed there while
// the caller closes its session; `keep` gives the file its final name. Dropped before that, it
// leaves neither the file nor the folders it made. Its errors are save_csv_copy's, and a failed
// folder lookup is "database_csv_unavailable".
class CsvCopySave {
 public:
  using AnalysisFolder = std::function<Result<std::filesystem::path>()>;
  CsvCopySave(AnalysisFolder analysis_folder, std::string run_id);
  ~CsvCopySave();
  CsvCopySave(const CsvCopySave&) = delete;
  CsvCopySave& operator=(const CsvCopySave&) = delete;

  // Hands over the whole copy; its write starts at once.
  void write(std::string csv_bytes);
  // Waits for the flush and renames; the saved file.
  Result<std::filesystem::path> keep(std::string_view query);

 private:
  std::promise<bool> go_;
  bool handed_over_ = false;
  std::string bytes_;
  std::future<Result<CsvCopyFile>> done_;
};

// Run ids of 1 to 128 ASCII letters, digits, "-" and "_".
bool valid_csv_run_id(std::string_view run_id);

}  // namespace nuvra::domain::connectors::database
