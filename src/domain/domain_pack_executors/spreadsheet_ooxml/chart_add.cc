/*
 * Turns a chart request into one chart in a copied workbook, and checks a finished copy against
 * its source. The add path settles range, columns and type from the request, then finds the sheet,
 * follows its relationship to a numbered worksheet part, reads the header labels and hands one
 * ChartSpec to write_chart_parts. That write comes last, after the request and the sheet have been
 * checked. The check path opens both packages afresh and shares no state with the add path; its
 * errors become a failed report instead of an error result.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_add.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_patch.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_writer.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/edit_driver.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/xml_tree.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

namespace bj = boost::json;

// Columns and rows count from 1, so F is 6 and N is 14. The place is fixed and does not depend on
// where the data lies.
constexpr std::uint64_t kAnchorFromColumn = 6;  // F2 ...
constexpr std::uint64_t kAnchorFromRow = 2;
constexpr std::uint64_t kAnchorToColumn = 14;  // ... to N21
constexpr std::uint64_t kAnchorToRow = 21;

std::unexpected<OoxmlError> chart_failure(std::string_view code, std::string message) {
  return std::unexpected(OoxmlError{std::string(code), std::move(message)});
}

// Corners as written, not sorted: B1:A5 keeps start column 2 and end column 1.
struct ChartRange {
  CellPosition start;
  CellPosition end;
};

// 'Q''1' -> Q'1: blanks, then single quotes at both ends, then doubled quotes.
std::string unquoted_sheet_qualifier(std::string_view qualifier) {
  qualifier = trim(qualifier);
  while (qualifier.starts_with('\'')) qualifier.remove_prefix(1);
  while (qualifier.ends_with('\'')) qualifier.remove_suffix(1);
  std::string out(qualifier);
  replace_all(out, "''", "'");
  return out;
}

// Cuts the text at commas and reads each piece as an optional sheet qualifier and two cell
// addresses. The first bad piece ends the parse with its error. On success the list holds at least
// one range, which add_spreadsheet_chart relies on when it takes the front.
OoxmlResult<std::vector<ChartRange>> parse_chart_ranges(std::string_view text,
                                                        const std::optional<std::string>& sheet) {
  std::vector<ChartRange> ranges;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    std::string_view piece =
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    // The last exclamation mark is the separator, so one inside a quoted sheet name stays part of
    // the name.
    if (const std::size_t bang = piece.rfind('!'); bang != std::string_view::npos) {
      // A qualifier is compared with sheetName alone, so a qualified range without sheetName is
      // refused even if sheetIndex is given.
      if (!sheet || unquoted_sheet_qualifier(piece.substr(0, bang)) != *sheet)
        return chart_failure("spreadsheet_chart_sheet_mismatch",
                             "Qualified chart range must match sheetName.");
      piece = piece.substr(bang + 1);
    }
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos)
      return chart_failure("spreadsheet_chart_range_invalid", "Use an A1 range such as A1:B4.");
    auto start = parse_a1_cell_address(piece.substr(0, colon));
    if (!start) return std::unexpected(start.error());
    auto end = parse_a1_cell_address(piece.substr(colon + 1));
    if (!end) return std::unexpected(end.error());
    ranges.push_back({*start, *end});
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return ranges;
}

// pugi nodes are handles into their document, so both documents must outlive the nodes that
// add_spreadsheet_chart takes from them.
struct OpenedWorkbook {
  pugi::xml_document workbook;
  pugi::xml_document relationships;
};

// Fills the caller's document from a package part. A part that cannot be read and one that cannot
// be parsed end in the same code, with the underlying message kept.
OoxmlResult<void> parse_part(const PackagePartList& parts, std::string_view name,
                             pugi::xml_document& doc) {
  auto text = chart_package_part_text(parts, name);
  if (!text) return chart_failure("spreadsheet_chart_source_invalid", text.error().message);
  if (auto fault = parse_fault(doc, *text))
    return chart_failure("spreadsheet_chart_source_invalid", *fault);
  return {};
}

// The name decides when it is given, and a sheetIndex beside it must agree: a sheet at position 0
// with sheetIndex 1 is refused. With neither, the first sheet is taken. The result is a zero-based
// position inside names.
OoxmlResult<std::uint64_t> sheet_position(const std::vector<std::string>& names,
                                          const std::optional<std::string>& sheet_name,
                                          const std::optional<std::uint64_t>& sheet_index) {
  std::uint64_t index = sheet_index.value_or(0);
  if (sheet_name) {
    const auto found = std::ranges::find(names, *sheet_name);
    if (found == names.end())
      return chart_failure("spreadsheet_chart_sheet_missing", "Chart sheetName does not exist.");
    index = static_cast<std::uint64_t>(found - names.begin());
    if (sheet_index && *sheet_index != index)
      return chart_failure("spreadsheet_chart_sheet_mismatch", "sheetName and sheetIndex disagree.");
  }
  if (index >= names.size())
    return chart_failure("spreadsheet_chart_sheet_missing", "Chart sheetIndex does not exist.");
  return index;
}

// The N of a relationship target "worksheets/sheetN.xml" (with "/xl/" or "xl/" in front).
std::optional<std::uint64_t> worksheet_number(std::string_view target) {
  // Once the prefix is gone, /xl/worksheets/sheet3.xml and worksheets/sheet3.xml both give 3,
  // while worksheets/data.xml gives nothing.
  if (target.starts_with("/xl/"))
    target.remove_prefix(4);
  else if (target.starts_with("xl/"))
    target.remove_prefix(3);
  constexpr std::string_view kPrefix = "worksheets/sheet";
  constexpr std::string_view kSuffix = ".xml";
  if (target.size() < kPrefix.size() + kSuffix.size() || !target.starts_with(kPrefix) ||
      !target.ends_with(kSuffix))
    return std::nullopt;
  return parse_plus_decimal_u64(
      target.substr(kPrefix.size(), target.size() - kPrefix.size() - kSuffix.size()));
}

// Gives an error the same issues and status members as a full report, so callers of
// verify_chart_edit can read both alike; scope is absent here.
bj::object failed_check(const OoxmlError& error) {
  return bj::object{
      {"issues", bj::array{bj::object{{"code", error.code}, {"message", error.message}}}},
      {"status", "failed"}};
}

}  // namespace

OoxmlResult<bj::object> add_spreadsheet_chart(const std::filesystem::path& copy,
                                              const bj::object& input) {
  const auto range_text = present_text(input, "chartRange");
  if (!range_text)
    return chart_failure("spreadsheet_chart_range_required",
                         "Spreadsheet chart.add requires an explicit chartRange.");
  const auto sheet_name = present_text(input, "sheetName");
  auto ranges = parse_chart_ranges(*range_text, sheet_name);
  if (!ranges) return std::unexpected(ranges.error());
  const ChartRange& first = ranges->front();
  // The spec has one first and one last data row for the whole chart, so ranges over different
  // rows could not be expressed.
  for (const ChartRange& r : *ranges)
    if (r.start.row != first.start.row || r.end.row != first.end.row)
      return chart_failure("spreadsheet_chart_range_invalid",
                           "Chart ranges separated by commas must cover the same rows, such as "
                           "A3:A7,E3:E7.");
  // Columns are laid end to end in the order written: A3:A7,E3:E7 gives 1 and 5. A reversed range
  // adds none, so B1:A5,C1:C5 leaves just column 3 and fails the check for two columns.
  std::vector<std::uint64_t> columns;
  for (const ChartRange& r : *ranges)
    for (std::uint64_t c = r.start.column; c <= r.end.column; ++c) columns.push_back(c);
  if (first.start.row >= first.end.row || columns.size() < 2)
    return chart_failure("spreadsheet_chart_range_invalid",
                         "Spreadsheet chartRange requires a header row and at least two columns.");
  // Lower-cased before the comparison, so Column is accepted as column; an absent type means line.
  const std::string chart_type = ascii_lowercase(present_text(input, "chartType").value_or("line"));
  if (chart_type != "line" && chart_type != "bar" && chart_type != "column")
    return chart_failure("spreadsheet_chart_type_unsupported",
                         "Spreadsheet chart.add currently supports line, bar, and column charts.");

  auto parts = read_package_entries(copy, PackageErrorForm::chart);
  if (!parts) return std::unexpected(parts.error());
  OpenedWorkbook opened;
  if (auto parsed = parse_part(*parts, "xl/workbook.xml", opened.workbook); !parsed)
    return std::unexpected(parsed.error());
  const std::vector<std::string> names = workbook_sheet_names(opened.workbook);
  auto index = sheet_position(names, sheet_name, given_sheet_index(input));
  if (!index) return std::unexpected(index.error());

  std::vector<pugi::xml_node> sheets;
  collect_local(opened.workbook, "sheet", sheets);
  if (*index >= sheets.size())
    return chart_failure("spreadsheet_chart_sheet_missing", "Chart sheet definition is missing.");
  std::string id;
  // The attribute is matched without its prefix, since a workbook may bind the relationships
  // namespace to a prefix other than r. sheetId has a different local name and is passed over.
  for (pugi::xml_attribute a : sheets[*index].attributes())
    if (local_name(a.name()) == "id") {
      id = a.value();
      break;
    }
  if (auto parsed = parse_part(*parts, "xl/_rels/workbook.xml.rels", opened.relationships);
      !parsed)
    return std::unexpected(parsed.error());
  std::string target;
  std::vector<pugi::xml_node> elements;
  collect_local(opened.relationships, "", elements);
  // An external target lies outside the package and cannot hold the sheet. If no relationship
  // fits, target stays empty and worksheet_number leads to the refusal below.
  for (pugi::xml_node e : elements)
    if (id == e.attribute("Id").value() &&
        std::string_view(e.attribute("TargetMode").value()) != "External") {
      target = e.attribute("Target").value();
      break;
    }
  // The number comes from the part's file name and may differ from the sheet's position: the first
  // sheet can live in sheet3.xml.
  const std::optional<std::uint64_t> number = worksheet_number(target);
  if (!number)
    return chart_failure("spreadsheet_chart_sheet_target_unsupported",
                         "Chart sheet relationship target is unsupported; no chart was written.");
  const std::string& resolved_name = names[*index];

  // The first column holds the categories and the rest are series. The check above for two columns
  // makes begin() + 1 valid and leaves at least one series.
  const std::vector<std::uint64_t> series_columns(columns.begin() + 1, columns.end());
  // Labels line up with series_columns by position, which the loop below relies on. The sheet is
  // given by its position here, not by its part number.
  const auto labels = read_chart_labels(copy, *index, first.start.row, series_columns);
  ChartSpec spec;
  spec.sheet_number = *number;
  spec.chart_type = chart_type;
  spec.sheet_name = resolved_name;
  std::vector<std::string> series_names;
  for (std::size_t i = 0; i < series_columns.size(); ++i) {
    series_names.push_back(labels[i] ? *labels[i] : column_letters_text(series_columns[i]));
    spec.series.push_back({series_names.back(), series_columns[i]});
  }
  spec.title = present_text(input, "chartTitle").value_or(join_labels(series_names, resolved_name));
  // For A1:B3 the header is row 1 and the data rows are 2 to 3.
  spec.first_data_row = first.start.row + 1;
  spec.last_data_row = first.end.row;
  spec.category_column = columns.front();
  spec.from_column = kAnchorFromColumn;
  spec.from_row = kAnchorFromRow;
  spec.to_column = kAnchorToColumn;
  spec.to_row = kAnchorToRow;
  if (auto written = write_chart_parts(copy, {spec}); !written)
    return std::unexpected(written.error());
  // The summary reports the values in effect, so the default type and the name of the resolved
  // sheet appear even when the request left them out.
  return bj::object{{"chartRange", *range_text},
                    {"chartType", chart_type},
                    {"kind", "chart.add"},
                    {"sheetName", resolved_name}};
}

bj::object verify_chart_edit(const std::filesystem::path& source,
                             const std::filesystem::path& output, const bj::object& input) {
  auto source_parts = read_package_entries(source, PackageErrorForm::chart);
  if (!source_parts) return failed_check(source_parts.error());
  auto output_parts = read_package_entries(output, PackageErrorForm::chart);
  if (!output_parts) return failed_check(output_parts.error());

  // sheetName replaces sheetIndex here without a check that they agree; add_spreadsheet_chart
  // makes that check.
  std::uint64_t index = given_sheet_index(input).value_or(0);
  if (const auto sheet_name = present_text(input, "sheetName")) {
    auto text = chart_package_part_text(*source_parts, "xl/workbook.xml");
    if (!text) return failed_check(text.error());
    pugi::xml_document doc;
    if (auto fault = parse_fault(doc, *text))
      return failed_check({"spreadsheet_chart_source_invalid", *fault});
    std::vector<pugi::xml_node> sheets;
    collect_local(doc, "sheet", sheets);
    const auto found = std::ranges::find_if(
        sheets, [&](pugi::xml_node s) { return *sheet_name == s.attribute("name").value(); });
    if (found == sheets.end())
      return failed_check({"spreadsheet_chart_sheet_missing", "Chart sheetName does not exist."});
    index = static_cast<std::uint64_t>(found - sheets.begin());
  }
  // The path is taken from the source and used for both packages, so the sheet is looked for in
  // the output under its old name.
  auto part = resolve_worksheet_path(*source_parts, index);
  if (!part) return failed_check(part.error());
  auto before_text = chart_package_part_text(*source_parts, *part);
  if (!before_text) return failed_check(before_text.error());
  auto after_text = chart_package_part_text(*output_parts, *part);
  if (!after_text) return failed_check(after_text.error());
  auto before = read_sheet_cells(*before_text);
  if (!before) return failed_check(before.error());

  // No edited cells are handed over, because a chart edit must leave the sheet's cells as they
  // were.
  bj::object report = verify_edited_sheet(*before, *after_text, {});
  // operator[] adds a null member when the key is absent, so the member is made an array here
  // before issues are appended to it.
  bj::array& issues = report["issues"].is_array() ? report["issues"].as_array()
                                                  : report["issues"].emplace_array();
  const bool has_drawing = find_start_tag(*after_text, "drawing", 0, after_text->size()).has_value();
  // xl/charts/chart1.xml counts, while other parts of that folder, such as xl/charts/style1.xml,
  // do not.
  const bool has_chart = std::ranges::any_of(*output_parts, [](const PackagePart& p) {
    return p.first.size() > 14 && p.first.starts_with("xl/charts/chart") &&
           p.first.ends_with(".xml");
  });
  if (!has_drawing || !has_chart)
    issues.emplace_back(bj::object{{"code", "chart_part_missing"},
                                   {"message", "The sheet has no drawing or chart part after the edit."}});
  // Names are compared in one direction, since the output is expected to hold parts that the
  // source lacks.
  for (const PackagePart& p : *source_parts)
    if (std::ranges::none_of(*output_parts,
                             [&](const PackagePart& q) { return q.first == p.first; }))
      issues.emplace_back(bj::object{{"code", "package_part_lost"}, {"part", p.first}});
  // The right side is evaluated first, so issues is read before a key can be added. Do not use
  // that reference after this line: an insertion that makes the object grow moves its members.
  report["status"] = issues.empty() ? "passed" : "failed";
  report["scope"] = "chart_parts_and_untouched_cells";
  return report;
}

}  // namespace nuvra::domain::spreadsheet_ooxml
