// The shared row helpers.
#include "storage/rows.h"

#include <boost/json/value.hpp>

#include <sqlite3.h>

#include "storage/row_table.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::storage {

// Moves values between SQLite statements and C++ types. The row_detail readers in the lower half
// check a column's stored type and turn it into text, an integer or JSON; column tables call them
// by position, and RowReader calls them after looking a name up. Readers work on the row the
// statement stands on, so a step must have returned a row first. Column positions count from 0 and
// bind positions from 1. Errors travel up as Result or Status, and their wording is relied on by
// the tests.
Status bind_optional_text(Statement& statement, int index,
                          const std::optional<std::string>& value) {
  if (!value) return statement.bind_null(index);
  return statement.bind_text(index, *value);
}

Status bind_optional_text(Statement& statement, int index,
                          const std::optional<std::string_view>& value) {
  if (!value) return statement.bind_null(index);
  return statement.bind_text(index, *value);
}

Status bind_optional_int64(Statement& statement, int index,
                           const std::optional<std::int64_t>& value) {
  if (!value) return statement.bind_null(index);
  return statement.bind_int64(index, *value);
}

// Only NULL is singled out here; unlike read_text, this makes no check of the stored type.
std::optional<std::string> optional_text(const Statement& statement, int index) {
  if (statement.column_is_null(index)) return std::nullopt;
  return statement.column_text(index);
}

std::optional<std::int64_t> optional_int64(const Statement& statement, int index) {
  // SQLite gives 0 for a NULL read as an integer, so NULL has to be tested first to tell an absent
  // value from a stored 0.
  if (statement.column_is_null(index)) return std::nullopt;
  return statement.column_int64(index);
}

Status bind_parameters(Statement& statement, std::initializer_list<std::string_view> values) {
  // The count is compared before the first bind, so a mismatch leaves the statement's parameters
  // as they were. Two texts for three parameters give "Got 2, needed 3".
  const int expected = statement.parameter_count();
  if (static_cast<int>(values.size()) != expected) {
    return fail("Wrong number of parameters passed to query. Got {}, needed {}", values.size(),
                expected);
  }
  int n = 1;
  for (std::string_view v : values) NUVRA_TRY(statement.bind_text(n++, v));
  return ok();
}

// A failed step keeps its own error, so kNoRows means that the query ran and found nothing. On
// success the statement stands on the row; whether more rows follow is not checked.
Status step_to_row(Statement& statement) {
  NUVRA_TRY_LET(StepResult r, statement.step());
  if (r != StepResult::kRow) return fail(std::string(kNoRows));
  return ok();
}

// Fills names_ on the first call and searches it afterwards, hence the mutable members. Names are
// compared byte for byte, so case counts here although SQL itself ignores it in column names.
Result<int> RowReader::index(std::string_view name) const {
  // Every field of a row looks its column up: asking SQLite (a lock and a copy each time) for
  // every name on every lookup made wide rows cost more than their values.
  if (!names_read_) {
    const int count = statement_.column_count();
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // SQLite may return a null pointer here, which a string_view must not be built from. An
      // empty entry takes its place so that later names keep their positions.
      const char* n = sqlite3_column_name(statement_.handle(), i);
      names_.emplace_back(n == nullptr ? std::string_view() : std::string_view(n));
    }
    names_read_ = true;
  }
  // The first column of that name, as a duplicate name in a join would be read before.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return fail("Invalid column name: {}", name);
}

// A name the statement lacks fails in index(); a value of the wrong type fails in read_text, whose
// message carries both position and name.
Result<std::string> RowReader::text(std::string_view name) const {
  NUVRA_TRY_LET(int i, index(name));
  return row_detail::read_text(statement_, i, name);
}

Result<std::optional<std::string>> RowReader::optional_text(std::string_view name) const {
  NUVRA_TRY_LET(int i, index(name));
  // The qualifier is needed: inside this class plain optional_text means the member, which hides
  // the free function.
  return storage::optional_text(statement_, i);
}

Result<std::int64_t> RowReader::int64(std::string_view name) const {
  NUVRA_TRY_LET(int i, index(name));
  return row_detail::read_int64(statement_, i, name);
}

Result<boost::json::value> RowReader::json_or_empty_object(std::string_view name) const {
  NUVRA_TRY_LET(int i, index(name));
  return row_detail::read_json_or_empty_object(statement_, i, name);
}

// The leniency covers the value only: a column that is missing from the statement still fails.
Result<std::optional<boost::json::value>> RowReader::optional_json_or_null(
    std::string_view name) const {
  NUVRA_TRY_LET(int i, index(name));
  if (statement_.column_is_null(i)) return std::optional<boost::json::value>();
  Result<boost::json::value> parsed = json::parse(statement_.column_text(i));
  if (!parsed) return std::optional<boost::json::value>();
  return std::optional<boost::json::value>(std::move(*parsed));
}

Result<boost::json::value> parse_json_column(std::string text) {
  Result<boost::json::value> parsed = json::parse(text);
  if (!parsed) {
    // The length of the text fills the "index" slot, not a column position. read_json reuses this
    // message, so a change of wording shows there too.
    return fail("Conversion error from type Text at index: {}, {}", text.size(), parsed.error());
  }
  return parsed;
}

Result<std::optional<boost::json::value>> parse_optional_json_column(
    std::optional<std::string> text) {
  if (!text) return std::optional<boost::json::value>();
  NUVRA_TRY_LET(boost::json::value v, parse_json_column(std::move(*text)));
  return std::optional<boost::json::value>(std::move(v));
}

Result<std::vector<std::string>> parse_string_list_column(std::string text) {
  // Taken now because the text is moved away on the next line, while the error for a wrong shape
  // still needs its length.
  const std::size_t length = text.size();
  NUVRA_TRY_LET(boost::json::value v, parse_json_column(std::move(text)));
  auto list = from_json_value<std::vector<std::string>>(v);
  if (!list) {
    return fail("Conversion error from type Text at index: {}, {}", length, list.error());
  }
  return std::move(*list);
}

// The name is bound as a value and compared exactly, case included. A failed query is an error,
// never a plain false.
Result<bool> table_exists(Connection& connection, std::string_view table) {
  NUVRA_TRY_LET(
      auto s, connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  NUVRA_TRY(s.bind_text(1, table));
  NUVRA_TRY_LET(StepResult r, s.step());
  return r == StepResult::kRow;
}

Result<bool> has_column(Connection& connection, std::string_view table, std::string_view column) {
  NUVRA_TRY_LET(auto s, connection.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"));
  NUVRA_TRY(s.bind_text(1, table));
  NUVRA_TRY(s.bind_text(2, column));
  NUVRA_TRY_LET(StepResult r, s.step());
  return r == StepResult::kRow;
}

}  // namespace nuvra::storage

namespace nuvra::storage::row_detail {
namespace {

// The column's text without a copy, valid until the statement moves on.
std::string_view column_text_view(const Statement& statement, int index) {
  // The text has to be asked for before the byte count: this call may convert the value, and the
  // count is then that of the converted text.
  const auto* text = sqlite3_column_text(statement.handle(), index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(statement.handle(), index))};
}

}  // namespace

// SQLite converts on request and would hand out an integer 7 as "7", so the stored type decides
// first. It is asked before the text because a conversion leaves the reported type undefined.
Result<std::string> read_text(const Statement& statement, int index, std::string_view name) {
  // A number or a blob in a text column is a damaged row, not a text to convert.
  switch (statement.column_type(index)) {
    case ColumnType::kText:
      break;
    case ColumnType::kNull:
      return fail("Invalid column type Null at index: {}, name: {}", index, name);
    case ColumnType::kInteger:
      return fail("Invalid column type Integer at index: {}, name: {}", index, name);
    case ColumnType::kFloat:
      return fail("Invalid column type Real at index: {}, name: {}", index, name);
    case ColumnType::kBlob:
      return fail("Invalid column type Blob at index: {}, name: {}", index, name);
  }
  const auto* text = sqlite3_column_text(statement.handle(), index);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement.handle(), index)));
}

// NULL, reals and texts are all refused. Without the check SQLite would read a text such as 'many'
// as 0.
Result<std::int64_t> read_int64(const Statement& statement, int index, std::string_view name) {
  if (statement.column_type(index) != ColumnType::kInteger) {
    return fail("Invalid column type at index: {}, name: {}", index, name);
  }
  return statement.column_int64(index);
}

Result<boost::json::value> read_json(const Statement& statement, int index, std::string_view name) {
  // NULL is not JSON text: refused as any required text column refuses it.
  if (statement.column_is_null(index)) {
    return fail("Invalid column type Null at index: {}, name: {}", index, name);
  }
  const std::string_view text = column_text_view(statement, index);
  // Most rows hold empty lists and maps: they are made without the parser.
  if (text == "{}") return boost::json::value(boost::json::object());
  if (text == "[]") return boost::json::value(boost::json::array());
  // Parses straight from SQLite's buffer, with no copy on the good path. Only a failure copies the
  // text and parses it again, to obtain the shared wording.
  auto parsed = json::parse(text);
  // The column's name, then the conversion error every strict JSON column read reports.
  if (!parsed) return fail("{}: {}", name, parse_json_column(std::string(text)).error());
  return std::move(*parsed);
}

// NULL still fails, and valid JSON of another shape, such as a list or a number, is returned as it
// is. A caller cannot count on getting an object.
Result<boost::json::value> read_json_or_empty_object(const Statement& statement, int index,
                                                     std::string_view name) {
  if (statement.column_is_null(index)) {
    return fail("Invalid column type Null at index: {}, name: {}", index, name);
  }
  const std::string_view text = column_text_view(statement, index);
  if (text == "{}") return boost::json::value(boost::json::object());
  if (text == "[]") return boost::json::value(boost::json::array());
  Result<boost::json::value> parsed = json::parse(text);
  if (!parsed) return boost::json::value(boost::json::object());
  return std::move(*parsed);
}

// A JSON null is stored as the text null, not as SQL NULL; an absent optional is bound as NULL by
// its column before it gets here.
Status bind_json(Statement& statement, int index, const boost::json::value& value) {
  return statement.bind_text(index, json::write(value));
}

// Both sides use the default storage, so a swap hands the parsed tree over without the
// storage checks of a move assignment.
void assign_json(boost::json::value& target, boost::json::value&& value) { target.swap(value); }

// A target that already holds a value, as when a row is read into again, swaps trees and leaves
// the old one in `value`. An empty target has nothing to swap with, so its value is constructed in
// place.
void assign_json(std::optional<boost::json::value>& target, boost::json::value&& value) {
  if (target) {
    target->swap(value);
  } else {
    target.emplace(std::move(value));
  }
}

}  // namespace nuvra::storage::row_detail
