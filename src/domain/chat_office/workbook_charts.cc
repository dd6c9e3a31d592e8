/*
 * Turns the "charts" of a structured workbook into drawings inside its xlsx file.
 * apply_structured_workbook_charts checks the count, has each specification resolved against the
 * JSON sheets, compares the anchors and passes the result to write_workbook_charts. That function
 * reads the package to learn which worksheet part belongs to which sheet, then leaves the writing
 * to spreadsheet_ooxml::write_chart_parts. The JSON and the file are tied together by sheet
 * position, so "sheets" must be in the order of xl/workbook.xml. Sheets and columns are looked up
 * as 1-based positions, with 0 for not found. The first refusal ends the work and travels up as a
 * ChartSpecError.
 */
#include "domain/chat_office/workbook_charts.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>
#include <pugixml.hpp>

#include "domain/chat_office/ooxml_package.h"
#include "domain/chat_office/saved_workbook.h"
#include "domain/chat_office/structured_workbook.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_writer.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"
#include "storage/atomic_file.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/markup.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace {

namespace bj = boost::json;

constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
constexpr std::string_view kDrawingNs =
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kOfficeTypes = "application/vnd.openxmlformats-officedocument.";

// Gives the unexpected half alone, so it can be returned from a function with any value type
// beside ChartSpecError.
std::unexpected<ChartSpecError> chart_error(std::string_view code, std::string message) {
  return std::unexpected(ChartSpecError{std::string(code), std::move(message)});
}

// The trimmed text under `key`; empty when absent, not a string or blank.
std::string text_of(const bj::object* o, std::string_view key) {
  // A null object counts as an absent key, so the result of if_object or object_of can be passed
  // in without a check at each level.
  if (o == nullptr) return {};
  const bj::value* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(trim(v->get_string()));
}

// Null for a missing key and for a value of another kind alike; callers answer both with the same
// message.
const bj::object* object_of(const bj::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

const bj::array* array_of(const bj::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_array() : nullptr;
}

// 1-based position of the first sheet named `name`.
std::size_t sheet_position(const bj::array& sheets, std::string_view name) {
  // The names in the JSON are trimmed and then compared exactly, so "data" does not find "Data".
  // An element that is no object reads as an empty name, which is why callers refuse an empty
  // `name` before they ask.
  for (std::size_t i = 0; i < sheets.size(); ++i)
    if (text_of(sheets[i].if_object(), "name") == name) return i + 1;
  return 0;
}

// The columns' keys are trimmed here but `key` is not, so it must arrive trimmed: a column keyed "
// revenue " is found by "revenue".
std::size_t column_position(const bj::array& columns, std::string_view key) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (text_of(columns[i].if_object(), "key") == key) return i + 1;
  return 0;
}

// pugixml keeps the namespace prefix in the name, and a package may choose its own prefix.
// "x:sheet" and "sheet" both give "sheet".
std::string local_name(std::string_view n) {
  const std::size_t colon = n.find(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// One archive entry, uncompressed in memory, under its full path in the package.
struct Entry {
  std::string name;
  std::string bytes;
};

// The archive handle comes from `package` and is used while that lives, so names and bytes are
// copied into strings the caller can keep.
Result<std::vector<Entry>> read_entries(const std::string& bytes) {
  NUVRA_TRY_LET(std::unique_ptr<OfficePackage> package, open_office_package(bytes));
  zip_t* archive = package->archive();
  std::vector<Entry> out;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!name || !file) return fail("Failed to read Office archive: {}", zip_strerror(archive));
    Entry e{name, {}};
    char buffer[65536];
    // zip_fread returns the bytes read, 0 at the end and -1 on failure. `n` is declared outside
    // the loop so that the last two can be told apart afterwards.
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0)
      e.bytes.append(buffer, static_cast<std::size_t>(n));
    // Closed before the result is checked, so a failed read does not leave the entry open.
    zip_fclose(file);
    if (n < 0) return fail("Failed to read Office archive entry {}", e.name);
    out.push_back(std::move(e));
  }
  return out;
}

// load_buffer works on its own copy, so the tree does not depend on `text` afterwards. The
// document sits on the heap, which keeps its nodes in place while the Result is moved.
Result<std::unique_ptr<pugi::xml_document>> parse(const std::string& text, std::string_view name) {
  auto doc = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result parsed = doc->load_buffer(text.data(), text.size());
  if (!parsed) return fail("Failed to parse {}: {}", name, parsed.description());
  return doc;
}

// "xl/worksheets/sheet1.xml" -> "xl/worksheets/_rels/sheet1.xml.rels".
}  // namespace

// Splits the text into a run of letters and a remainder that must be digits, with one "$" skipped
// before each. Odd input ends up in one of the two parts and is refused there: "2B" and "$$B2"
// have no letters, "B" has no digits. Three letters and seven digits are the most it takes, so the
// largest column is "ZZZ", 18278.
Result<CellReference> parse_cell_reference(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  const std::size_t letters_start = i;
  while (i < text.size() &&
         ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z')))
    ++i;
  const std::string_view letters = text.substr(letters_start, i - letters_start);
  if (i < text.size() && text[i] == '$') ++i;
  const std::string_view digits = text.substr(i);
  if (letters.empty() || letters.size() > 3 || digits.empty() || digits.size() > 7)
    return fail("not a cell reference: {}", text);
  std::size_t row = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  // from_chars stops at the first character that is no digit, so "B2x" shows up as `end` short of
  // the text's end. Rows count from 1, which rules out "B0".
  if (ec != std::errc() || end != digits.data() + digits.size() || row == 0)
    return fail("not a cell reference: {}", text);
  std::size_t column = 0;
  // `c | 0x20` lowers an ASCII letter, so "a" and "A" both count as 1. "AA" gives 1, then 1 * 26 +
  // 1 = 27.
  for (char c : letters) column = column * 26 + static_cast<std::size_t>((c | 0x20) - 'a' + 1);
  return CellReference{column, row};
}

std::string column_name(std::size_t column) {
  return spreadsheet_ooxml::column_letters_text(column);
}

std::string workbook_cell_text(const bj::value& cell) {
  if (cell.is_string()) return std::string(cell.get_string());
  if (cell.is_null()) return {};
  // A list or object cell also comes out as its JSON text here, where chart_cell_text gives an
  // empty one.
  return json::write(cell);
}

// `position` is 0-based, unlike the column positions of the lookups, so callers subtract 1. The
// pointer aims into `row` and is null for a short list, an absent key or a row that is neither
// list nor object.
const bj::value* workbook_row_cell(const bj::value& row, std::size_t position,
                                   std::string_view key) {
  if (const bj::array* a = row.if_array()) return position < a->size() ? &(*a)[position] : nullptr;
  if (const bj::object* o = row.if_object()) return o->if_contains(key);
  return nullptr;
}

// An empty list resolves to an empty result; asking for at least one series is left to
// resolve_workbook_chart.
std::expected<std::vector<ResolvedChartSeries>, ChartSpecError> resolve_chart_series(
    const bj::array& series, const bj::array& columns) {
  constexpr std::string_view kKey = "spreadsheet_chart_source_key_missing";
  std::vector<ResolvedChartSeries> out;
  for (const bj::value& s : series) {
    // An element that is no object has no key to give either, so [5] is refused with the same
    // message as {"name":"x"}.
    const std::optional<std::string> key = json_object_trimmed_string(s, "valueKey");
    if (!key) return chart_error(kKey, "Chart series value key is required.");
    const std::size_t column = column_position(columns, *key);
    if (column == 0)
      return chart_error(kKey, fmt::format("Chart source column {} was not found.", *key));
    out.push_back({json_object_trimmed_string(s, "name").value_or(*key), column});
  }
  return out;
}

namespace {

// What a chart shows of a cell: a formula cell's stored result, a boolean, a number or a text;
// nothing of any other value (a chart label is never a piece of JSON).
std::string chart_cell_text(const bj::value& cell) {
  // A cell such as {"kind":"formula","formula":"B1*2","result":20} is shown as "20". Without a
  // result `shown` stays on the object itself, which matches none of the kinds below and gives the
  // empty text.
  const bj::value* shown = &cell;
  if (const bj::object* o = cell.if_object()) {
    const bj::value* kind = o->if_contains("kind");
    const bj::value* result = o->if_contains("result");
    if (kind && kind->is_string() && kind->get_string() == "formula" && result) shown = result;
  }
  if (shown->is_bool()) return shown->get_bool() ? "true" : "false";
  if (shown->is_number()) return json::write(*shown);
  if (shown->is_string()) return std::string(shown->get_string());
  return {};
}

}  // namespace

std::vector<std::string> chart_column_texts(const bj::array& rows, std::size_t column) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const bj::value& row : rows) {
    const bj::array* cells = row.if_array();
    // One text goes out for each row, blank or not, so the list stays in step with the rows.
    // Column 0 would pass the size check and make `column - 1` wrap around, hence the lower bound.
    out.push_back(cells && column >= 1 && cells->size() >= column
                      ? chart_cell_text((*cells)[column - 1])
                      : std::string());
  }
  return out;
}

// The order of the checks decides which error a specification with several faults gets: source
// sheet, columns, category, rows, series, type, target sheet, anchors, and last the empty rows.
// `out` is filled along the way and dropped on a refusal.
std::expected<ResolvedChart, ChartSpecError> resolve_workbook_chart(const bj::value& spec,
                                                                    const bj::array& sheets) {
  constexpr std::string_view kSheet = "spreadsheet_chart_source_sheet_missing";
  constexpr std::string_view kKey = "spreadsheet_chart_source_key_missing";
  constexpr std::string_view kRows = "spreadsheet_chart_source_rows_missing";
  constexpr std::string_view kSeries = "spreadsheet_chart_series_count_invalid";
  constexpr std::string_view kTarget = "spreadsheet_chart_target_sheet_missing";
  constexpr std::string_view kAnchor = "spreadsheet_chart_anchor_invalid";
  const bj::object* o = spec.if_object();
  const bj::object* source = object_of(o, "source");
  if (source == nullptr) return chart_error(kSheet, "Chart source is required.");
  const std::string source_name = text_of(source, "sheetName");
  if (source_name.empty()) return chart_error(kSheet, "Chart source sheet is required.");
  const std::size_t source_index = sheet_position(sheets, source_name);
  if (source_index == 0)
    return chart_error(kSheet, fmt::format("Chart source sheet {} was not found.", source_name));
  // Not null: sheet_position matched a non-empty name, which only an object can have.
  const bj::object* sheet = sheets[source_index - 1].if_object();
  const bj::array* columns = array_of(sheet, "columns");
  if (columns == nullptr) return chart_error(kKey, "Chart source columns are required.");
  const std::string category_key = text_of(source, "categoryKey");
  if (category_key.empty()) return chart_error(kKey, "Chart category key is required.");
  ResolvedChart out;
  out.category_column = column_position(*columns, category_key);
  if (out.category_column == 0)
    return chart_error(kKey, fmt::format("Chart source column {} was not found.", category_key));
  const bj::array* rows = array_of(sheet, "rows");
  if (rows == nullptr) return chart_error(kRows, "Chart source sheet has no data rows.");
  // One label for each row, empty where the row lacks the cell. Skipping such a row would move the
  // later labels against the row range set at the end.
  for (const bj::value& row : *rows) {
    const bj::value* cell = workbook_row_cell(row, out.category_column - 1, category_key);
    out.categories.push_back(cell ? workbook_cell_text(*cell) : std::string());
  }
  const bj::array* series = array_of(source, "series");
  if (series == nullptr || series->empty())
    return chart_error(kSeries, "Chart requires at least one series.");
  // Checked before the keys are resolved, so five series without a value key are refused for their
  // number.
  if (series->size() > kMaxChartSeries)
    return chart_error(kSeries, "Chart supports at most four series.");
  auto resolved = resolve_chart_series(*series, *columns);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  out.series = std::move(*resolved);
  // " Column " becomes "column". A type that is missing, blank or not a string reads as empty and
  // so means "line".
  std::string type = ascii_lowercase(text_of(o, "type"));
  if (type.empty()) type = "line";
  if (type != "line" && type != "bar" && type != "column")
    return chart_error("spreadsheet_chart_type_unsupported",
                       "Chart type must be line, bar, or column.");
  out.chart_type = std::move(type);
  const bj::object* target = object_of(o, "target");
  if (target == nullptr) return chart_error(kTarget, "Chart target is required.");
  const std::string target_name = text_of(target, "sheetName");
  if (target_name.empty()) return chart_error(kTarget, "Chart target sheet is required.");
  out.target_sheet_index = sheet_position(sheets, target_name);
  if (out.target_sheet_index == 0)
    return chart_error(kTarget, fmt::format("Chart target sheet {} was not found.", target_name));
  const std::string from = text_of(target, "fromCell");
  if (from.empty()) return chart_error(kAnchor, "Chart start is required.");
  auto start = parse_cell_reference(from);
  if (!start) return chart_error(kAnchor, "Chart start anchor is invalid.");
  const std::string to = text_of(target, "toCell");
  if (to.empty()) return chart_error(kAnchor, "Chart end is required.");
  auto end = parse_cell_reference(to);
  if (!end) return chart_error(kAnchor, "Chart end anchor is invalid.");
  // Both directions must grow: "B2" to "B10" is refused for having no width, while "B2" to "C3" is
  // the smallest rectangle that starts at B2.
  if (end->column <= start->column || end->row <= start->row)
    return chart_error(kAnchor, "Chart anchors must define a forward, non-empty rectangle.");
  // A missing "rows" was refused above; an empty list gets this far and fails only after the
  // target and anchors have passed.
  if (rows->empty()) return chart_error(kRows, "Chart source sheet has no data rows.");
  out.title = text_of(o, "title");
  if (out.title.empty()) out.title = "Chart";
  // The formulas name the sheet as the writer titled it.
  out.source_sheet = workbook_sheet_title(source_name, source_index);
  // The header takes row 1, so the data starts at row 2. Two data rows end at row 2 + 1 = 3.
  out.first_row = 2;
  out.last_row = rows->size() + 1;
  out.from_column = start->column;
  out.from_row = start->row;
  out.to_column = end->column;
  out.to_row = end->row;
  return out;
}

std::expected<std::vector<ResolvedChart>, ChartSpecError> parse_chart_specs(
    const bj::array& specs, const bj::array& sheets) {
  std::vector<ResolvedChart> out;
  out.reserve(specs.size());
  for (const bj::value& spec : specs) {
    auto chart = resolve_workbook_chart(spec, sheets);
    if (!chart) return std::unexpected(std::move(chart.error()));
    out.push_back(std::move(*chart));
  }
  return out;
}

// The entries read here serve to find the sheet parts and are not written back; write_chart_parts
// gets the path and does its own work on the file. A return before that call leaves the file as it
// was.
std::expected<std::size_t, ChartSpecError> write_workbook_charts(
    const std::filesystem::path& path, const std::vector<ResolvedChart>& charts) {
  constexpr std::string_view kWrite = "spreadsheet_chart_write_failed";
  // Read and parse failures share one code and keep their own text.
  auto io = [&](const Error& e) { return chart_error(kWrite, e.text()); };
  if (charts.empty()) return 0;
  std::string bytes;
  {
    // The block closes the stream before write_chart_parts works on the same path, since an open
    // file can block its replacement on some platforms.
    std::ifstream in(path, std::ios::binary);
    if (!in) return chart_error(kWrite, fmt::format("Failed to read {}", path.string()));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto read = read_entries(bytes);
  if (!read) return io(read.error());
  std::vector<Entry>& entries = *read;
  // The pointers aim into `entries`, so the vector must not grow or be reordered while they are in
  // use.
  auto find = [&](std::string_view name) -> Entry* {
    for (Entry& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  };
  Entry* workbook = find("xl/workbook.xml");
  Entry* workbook_rels = find("xl/_rels/workbook.xml.rels");
  Entry* types = find("[Content_Types].xml");
  if (!workbook || !workbook_rels || !types)
    return chart_error(kWrite, "The workbook package is incomplete.");
  auto wb = parse(workbook->bytes, workbook->name);
  if (!wb) return io(wb.error());
  auto rels = parse(workbook_rels->bytes, workbook_rels->name);
  if (!rels) return io(rels.error());
  // Relationship id to target. The workbook part names its sheets' parts through these ids alone,
  // so both files are needed to find a sheet.
  std::map<std::string, std::string> targets;
  for (pugi::xml_node r : rels->get()->document_element().children()) {
    if (local_name(r.name()) == "Relationship")
      targets[r.attribute("Id").value()] = r.attribute("Target").value();
  }
  // One element for each sheet in workbook order, empty where no target is known. Leaving such a
  // sheet out would shift the ones behind it against target_sheet_index.
  std::vector<std::string> sheet_parts;
  for (pugi::xml_node n : wb->get()->document_element().children()) {
    if (local_name(n.name()) != "sheets") continue;
    for (pugi::xml_node s : n.children()) {
      if (local_name(s.name()) != "sheet") continue;
      std::string id;
      // The relationship id is the namespaced attribute, usually "r:id". Asking for a colon
      // accepts other prefixes and keeps a plain "id" from being taken for it.
      for (pugi::xml_attribute a : s.attributes())
        if (local_name(a.name()) == "id" &&
            std::string_view(a.name()).find(':') != std::string_view::npos)
          id = a.value();
      const std::string target = targets.count(id) ? targets[id] : std::string();
      // Brings the spellings of a target to the form of an entry name:
      // "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" all
      // become "xl/worksheets/sheet1.xml".
      sheet_parts.push_back(target.empty()              ? std::string()
                            : target.starts_with('/')   ? target.substr(1)
                            : target.starts_with("xl/") ? target
                                                        : "xl/" + target);
    }
  }

  // One chart part writer for every workbook: each target sheet must be a worksheets/sheetN part.
  std::vector<spreadsheet_ooxml::ChartSpec> specs;
  // All charts are converted before the writer is called, so a bad target in the last one still
  // leaves the file without any chart.
  for (const ResolvedChart& c : charts) {
    // The index was resolved against the JSON; here it is checked against the sheets the file
    // really has.
    if (c.target_sheet_index == 0 || c.target_sheet_index > sheet_parts.size() ||
        sheet_parts[c.target_sheet_index - 1].empty())
      return chart_error(
          "spreadsheet_chart_target_sheet_missing",
          fmt::format("Chart target sheet {} is not in the workbook.", c.target_sheet_index));
    std::string_view part = sheet_parts[c.target_sheet_index - 1];
    constexpr std::string_view kPrefix = "xl/worksheets/sheet";
    // The number comes from the part's name, which need not equal the sheet's position:
    // "xl/worksheets/sheet12.xml" gives 12. The 4 is the length of ".xml".
    const auto number =
        part.starts_with(kPrefix) && part.ends_with(".xml")
            ? parse_plus_decimal_u64(part.substr(kPrefix.size(), part.size() - kPrefix.size() - 4))
            : std::nullopt;
    if (!number)
      return chart_error("spreadsheet_chart_sheet_target_unsupported",
                         "Chart sheet relationship target is unsupported; no chart was written.");
    spreadsheet_ooxml::ChartSpec spec;
    spec.sheet_number = *number;
    spec.chart_type = c.chart_type;
    spec.title = c.title;
    spec.sheet_name = c.source_sheet;
    spec.categories = c.categories;
    for (const ResolvedChartSeries& series : c.series)
      spec.series.push_back({series.name, series.column});
    spec.first_data_row = c.first_row;
    spec.last_data_row = c.last_row;
    spec.category_column = c.category_column;
    spec.from_column = c.from_column;
    spec.from_row = c.from_row;
    spec.to_column = c.to_column;
    spec.to_row = c.to_row;
    specs.push_back(std::move(spec));
  }
  // The writer's own code is passed on, so callers can tell its refusals from the read failures
  // above.
  if (auto written = spreadsheet_ooxml::write_chart_parts(path, specs); !written)
    return chart_error(written.error().code, written.error().message);
  return charts.size();
}

bool workbook_has_charts(const bj::value& workbook) {
  const bj::array* charts = array_of(workbook.if_object(), "charts");
  return charts != nullptr && !charts->empty();
}

std::expected<std::size_t, ChartSpecError> apply_structured_workbook_charts(
    const std::filesystem::path& path, const bj::value& workbook) {
  if (!workbook_has_charts(workbook)) return 0;
  const bj::object* o = workbook.if_object();
  // Not null, since workbook_has_charts has just found a non-empty array there.
  const bj::array* charts = array_of(o, "charts");
  // Comes before the sheets and specifications are looked at, so thirteen charts are refused for
  // their number whatever they hold. It also bounds the pairs compared below to 12 * 11 / 2 = 66.
  if (charts->size() > kMaxWorkbookCharts)
    return chart_error("spreadsheet_chart_count_exceeded",
                       "Structured workbooks support at most 12 charts.");
  const bj::array* sheets = array_of(o, "sheets");
  if (sheets == nullptr)
    return chart_error("spreadsheet_chart_source_sheet_missing",
                       "Structured workbook sheets are required for chart projection.");
  auto parsed = parse_chart_specs(*charts, *sheets);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::vector<ResolvedChart>& resolved = *parsed;
  for (std::size_t a = 0; a < resolved.size(); ++a)
    for (std::size_t b = a + 1; b < resolved.size(); ++b) {
      const ResolvedChart& x = resolved[a];
      const ResolvedChart& y = resolved[b];
      // Two rectangles on one sheet overlap when each starts before the other ends, in columns and
      // in rows. The strict comparisons let charts share an edge: A1:E10 and E1:H10 fit, as 5 < 5
      // is false. D5:H12 cuts into A1:E10, as 4 < 5 and 5 < 10.
      if (x.target_sheet_index == y.target_sheet_index && x.from_column < y.to_column &&
          y.from_column < x.to_column && x.from_row < y.to_row && y.from_row < x.to_row)
        return chart_error("spreadsheet_chart_anchor_overlap",
                           "Chart target anchors cannot overlap.");
    }
  return write_workbook_charts(path, resolved);
}

}  // namespace nuvra::domain::chat_office
