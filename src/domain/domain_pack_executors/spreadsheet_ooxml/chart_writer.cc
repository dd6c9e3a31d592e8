/*
 * Adds charts to a workbook file that already exists. The package is read into a list of parts,
 * changed in memory and written back once at the end, so an error found on the way leaves the file
 * as it was. Each target sheet gets one new drawing part, which holds an anchor per chart and
 * points to the chart parts through its relationships. The text builders return XML fragments that
 * the final function nests and stores, while the part counters and the content types text are
 * carried from sheet to sheet.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_writer.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kPackageRelationshipsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kDrawingRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing";
constexpr std::string_view kSpreadsheetDrawingNs =
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr std::string_view kDrawingMainNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
// Starting point for axis ids; chart_part_xml takes two consecutive ids above it for each chart
// number.
constexpr std::uint64_t kAxisIdBase = 48650000;

OoxmlError chart_error(std::string_view code, std::string message) {
  return OoxmlError{std::string(code), std::move(message)};
}

// The search resumes after the inserted text. The callers here replace a closing tag with text
// that ends in the same tag, and resuming at the match would find it again without end. The
// searched text must not be empty.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The elements are inserted as they are, so the caller must pass finished, escaped XML.
std::string relationships_document(std::string_view elements) {
  return fmt::format(R"({}<Relationships xmlns="{}">{}</Relationships>)", kDeclaration,
                     kPackageRelationshipsNs, elements);
}

}  // namespace

// Builds an absolute range within one column. A quote in the sheet name is doubled because the
// name itself stands in quotes: sheet Q1's, column 2, rows 2 to 5 gives 'Q1''s'!$B$2:$B$5. The
// result is not XML-escaped; chart_series_xml does that.
std::string chart_range_formula(std::string_view sheet_name, std::uint64_t column,
                          std::uint64_t first_row, std::uint64_t last_row) {
  std::string quoted;
  for (char c : sheet_name) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  const std::string letters = column_letters_text(column);
  return fmt::format("'{}'!${}${}:${}${}", quoted, letters, first_row, letters, last_row);
}

// The index counts from 0 and has to stay below the ptCount written by the caller.
std::string chart_point_xml(std::size_t index, std::string_view value) {
  return fmt::format(R"(<c:pt idx="{}"><c:v>{}</c:v></c:pt>)", index, xml_escape_text(value));
}

// The position i serves as both the series' idx and its order, so series keep the order of the
// spec; i must be below the number of series. Categories and values share the same row span, which
// pairs them row by row.
std::string chart_series_xml(const ChartSpec& chart, std::size_t i) {
  const ChartSeriesSpec& s = chart.series[i];
  std::string cache;
  // Without category texts the cache is left out completely, and the category reference carries
  // just its formula.
  if (!chart.categories.empty()) {
    cache = fmt::format(R"(<c:strCache><c:ptCount val="{}"/>)", chart.categories.size());
    for (std::size_t j = 0; j < chart.categories.size(); ++j)
      cache += chart_point_xml(j, chart.categories[j]);
    cache += "</c:strCache>";
  }
  // The formulas are escaped as well as the name, since a sheet name may contain an ampersand. The
  // values are given by reference alone, with no cached numbers.
  return fmt::format(
      R"(<c:ser><c:idx val="{0}"/><c:order val="{0}"/><c:tx><c:v>{1}</c:v></c:tx>)"
      R"(<c:cat><c:strRef><c:f>{2}</c:f>{3}</c:strRef></c:cat>)"
      R"(<c:val><c:numRef><c:f>{4}</c:f></c:numRef></c:val></c:ser>)",
      i, xml_escape_text(s.name),
      xml_escape_text(chart_range_formula(chart.sheet_name, chart.category_column, chart.first_data_row,
                                    chart.last_data_row)),
      cache,
      xml_escape_text(
          chart_range_formula(chart.sheet_name, s.column, chart.first_data_row, chart.last_data_row)));
}

// Places one chart on the sheet; k counts from 1 within the drawing and must match the position
// used by chart_drawing_relationships, because rId{k} is resolved there. The r prefix is not
// declared here but on the drawing's root element.
std::string chart_anchor_xml(const ChartSpec& chart, std::size_t k) {
  return fmt::format(
      "<xdr:twoCellAnchor>"
      "<xdr:from><xdr:col>{}</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>{}</xdr:row>"
      "<xdr:rowOff>0</xdr:rowOff></xdr:from>"
      "<xdr:to><xdr:col>{}</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>{}</xdr:row>"
      "<xdr:rowOff>0</xdr:rowOff></xdr:to>"
      R"(<xdr:graphicFrame macro=""><xdr:nvGraphicFramePr><xdr:cNvPr id="{}" name="Nuvra Chart {}"/>)"
      "<xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm/>"
      R"(<a:graphic><a:graphicData uri="{}"><c:chart xmlns:c="{}" r:id="rId{}"/></a:graphicData>)"
      "</a:graphic></xdr:graphicFrame><xdr:clientData/></xdr:twoCellAnchor>",
      chart.from_column - 1, chart.from_row - 1, chart.to_column - 1, chart.to_row - 1, k + 1, k,
      kChartNs, kChartNs, k);
}


// Builds the whole chart part: the plot element with its series, then the two axes it refers to.
// Bar and column charts share the barChart element and differ in barDir and in where the axes sit.
std::string chart_part_xml(const ChartSpec& chart, std::uint64_t chart_number) {
  // Doubling the chart number leaves room for two ids per chart without overlap: chart 4 gets
  // 48650008 and 48650009, chart 5 starts at 48650010.
  const std::uint64_t cat_axis = 2 * chart_number + kAxisIdBase;
  const std::uint64_t val_axis = cat_axis + 1;
  const bool line = chart.chart_type == "line";
  const bool bar = chart.chart_type == "bar";
  std::string plot = line ? "<c:lineChart>" : "<c:barChart>";
  if (chart.chart_type == "column") plot += R"(<c:barDir val="col"/>)";
  if (bar) plot += R"(<c:barDir val="bar"/>)";
  plot += R"(<c:varyColors val="0"/>)";
  // The schema fixes the order of children here, so series come after varyColors and before the
  // data labels and axis ids.
  for (std::size_t i = 0; i < chart.series.size(); ++i) plot += chart_series_xml(chart, i);
  // Labels show both category name and value, with the full-width colon between them.
  plot += R"(<c:dLbls><c:showLegendKey val="0"/><c:showVal val="1"/><c:showCatName val="1"/>)"
          R"(<c:showSerName val="0"/><c:separator>：</c:separator></c:dLbls>)";
  // These ids must equal the ones given to the axis elements below, or the plot has no axes to
  // refer to.
  plot += fmt::format(R"(<c:axId val="{}"/><c:axId val="{}"/>)", cat_axis, val_axis);
  plot += line ? "</c:lineChart>" : "</c:barChart>";
  // Horizontal bars have their categories up the left side and values along the bottom; the other
  // types have it the other way round.
  const std::string_view cat_position = bar ? "l" : "b";
  const std::string_view val_position = bar ? "b" : "l";
  // Both axes share this template. Each one names the other's id as the axis it crosses, so the
  // two calls pass the ids in swapped order.
  const auto axis = [](std::string_view kind, std::uint64_t id, std::string_view position,
                       std::uint64_t crosses) {
    return fmt::format(
        R"(<c:{0}><c:axId val="{1}"/><c:scaling><c:orientation val="minMax"/></c:scaling>)"
        R"(<c:axPos val="{2}"/><c:tickLblPos val="nextTo"/><c:crossAx val="{3}"/>)"
        R"(<c:crosses val="autoZero"/></c:{0}>)",
        kind, id, position, crosses);
  };
  // The declaration has to be the first thing in the document. The title is escaped here, while
  // the plot and axes are already finished XML.
  return fmt::format(
      R"({}<c:chartSpace xmlns:c="{}" xmlns:a="{}"><c:chart><c:title><c:tx><c:rich><a:bodyPr/>)"
      R"(<a:lstStyle/><a:p><a:r><a:t>{}</a:t></a:r></a:p></c:rich></c:tx></c:title>)"
      R"(<c:plotArea><c:layout/>{}{}{}</c:plotArea><c:plotVisOnly val="1"/></c:chart>)"
      R"(</c:chartSpace>)",
      kDeclaration, kChartNs, kDrawingMainNs, xml_escape_text(chart.title), plot,
      axis("catAx", cat_axis, cat_position, val_axis),
      axis("valAx", val_axis, val_position, cat_axis));
}

// Works in two passes over the sheets: the first refuses unsuitable targets, the second builds the
// parts. Errors in the second pass also return before the write, so changes made to the list by
// then are simply dropped.
OoxmlResult<void> write_chart_parts(const std::filesystem::path& path,
                                    const std::vector<ChartSpec>& charts) {
  auto read = read_package_entries(path, PackageErrorForm::chart);
  if (!read) return std::unexpected(read.error());
  PackagePartList& parts = *read;

  // The set removes repeats, so several charts on one sheet share a single drawing, and sheets are
  // handled in ascending number.
  std::set<std::uint64_t> sheets;
  for (const ChartSpec& c : charts) sheets.insert(c.sheet_number);
  // Every target sheet is checked before anything changes.
  for (const std::uint64_t n : sheets) {
    auto text = chart_package_part_text(parts, fmt::format("xl/worksheets/sheet{}.xml", n));
    if (!text) return std::unexpected(text.error());
    if (text->find("<drawing") != std::string::npos)
      return std::unexpected(
          chart_error("spreadsheet_chart_existing_drawing_requires_review",
                      "This workbook sheet already contains drawings. Nuvra will not replace "
                      "them silently."));
  }
  auto types = chart_package_part_text(parts, "[Content_Types].xml");
  if (!types) return std::unexpected(types.error());
  // Kept as one working copy that gains entries sheet by sheet and is stored after the loop.
  std::string content_types = std::move(*types);

  // A new part never takes the number of one the package holds or one given out before.
  const auto taken = [&](std::string_view prefix, std::uint64_t n) {
    const std::string name = fmt::format("{}{}.xml", prefix, n);
    return std::ranges::any_of(parts, [&](const PackagePart& p) { return p.first == name; });
  };
  std::uint64_t next_drawing = next_part_number(parts, "xl/drawings/drawing");
  std::uint64_t next_chart = next_part_number(parts, "xl/charts/chart");
  // Skips occupied numbers and moves the caller's counter past the one returned: with the counter
  // at 3 and number 3 taken, it returns 4 and leaves 5. The counter matters because chart numbers
  // are handed out before their parts are stored.
  const auto allocate = [&](std::string_view prefix, std::uint64_t& next) {
    while (taken(prefix, next)) ++next;
    return next++;
  };

  for (const std::uint64_t n : sheets) {
    const std::string sheet_name = fmt::format("xl/worksheets/sheet{}.xml", n);
    auto sheet = chart_package_part_text(parts, sheet_name);
    if (!sheet) return std::unexpected(sheet.error());
    const std::string rels_name = fmt::format("xl/worksheets/_rels/sheet{}.xml.rels", n);
    // Having no relationships part is a normal case for a sheet, so presence is tested before the
    // text is requested.
    const bool rels_exist =
        std::ranges::any_of(parts, [&](const PackagePart& p) { return p.first == rels_name; });
    std::optional<std::string> rels;
    if (rels_exist)
      if (auto text = chart_package_part_text(parts, rels_name)) rels = std::move(*text);

    NumberRange ids;
    // The id is chosen against the relationships the sheet already has; with none, the search runs
    // on empty text.
    const std::optional<std::string> rel_id =
        next_free_drawing_relationship_id(ids, rels.value_or(""));
    if (!rel_id)
      return std::unexpected(chart_error("spreadsheet_chart_relationship_exhausted",
                                         "No worksheet drawing relationship id is available."));
    std::string text = std::move(*sheet);
    // The drawing element uses the r prefix, so the root must declare it. The 11 is the length of
    // "<worksheet " with its trailing space, which the replacement puts back after the new
    // attribute.
    if (text.find("xmlns:r=") == std::string::npos) {
      if (const std::size_t root = text.find("<worksheet "); root != std::string::npos)
        text.replace(root, 11, fmt::format(R"(<worksheet xmlns:r="{}" )", kRelationshipsNs));
    }
    // Copied after the namespace edit, so that edit cannot hide a failed insertion. If the text is
    // unchanged after the next step, the sheet has no closing worksheet tag to insert before.
    const std::string before = text;
    replace_every(text, "</worksheet>", fmt::format(R"(<drawing r:id="{}"/></worksheet>)", *rel_id));
    if (text == before)
      return std::unexpected(chart_error("spreadsheet_chart_target_sheet_invalid",
                                         fmt::format("Worksheet {} cannot accept a drawing.", n)));
    set_package_entry(parts, sheet_name, std::move(text));

    const std::uint64_t drawing = allocate("xl/drawings/drawing", next_drawing);
    // The target is relative to the worksheets folder, hence the step up to reach drawings. The Id
    // is the same one written into the sheet's drawing element.
    const std::string relationship =
        fmt::format(R"(<Relationship Id="{}" Type="{}" Target="../drawings/drawing{}.xml"/>)",
                    *rel_id, kDrawingRelationshipType, drawing);
    // Existing relationships are kept and the new one goes in before the closing tag; otherwise a
    // new document is made around it.
    if (rels) {
      replace_every(*rels, "</Relationships>", relationship + "</Relationships>");
      set_package_entry(parts, rels_name, std::move(*rels));
    } else {
      set_package_entry(parts, rels_name, relationships_document(relationship));
    }

    // The pointers refer into charts, which is not modified here, so they stay valid. The order of
    // the request is kept within the sheet.
    std::vector<const ChartSpec*> on_sheet;
    for (const ChartSpec& c : charts)
      if (c.sheet_number == n) on_sheet.push_back(&c);
    std::vector<std::uint64_t> numbers;
    std::string anchors;
    // Numbers and anchors grow together, so numbers[k] belongs to on_sheet[k] and its anchor uses
    // k + 1. With 4 and 5 free, the two anchors use rId1 and rId2, which lead to chart4.xml and
    // chart5.xml.
    for (std::size_t k = 0; k < on_sheet.size(); ++k) {
      numbers.push_back(allocate("xl/charts/chart", next_chart));
      anchors += chart_anchor_xml(*on_sheet[k], k + 1);
    }
    set_package_entry(parts, fmt::format("xl/drawings/drawing{}.xml", drawing),
                      fmt::format(R"({}<xdr:wsDr xmlns:xdr="{}" xmlns:a="{}" xmlns:r="{}">{}</xdr:wsDr>)",
                                  kDeclaration, kSpreadsheetDrawingNs, kDrawingMainNs,
                                  kRelationshipsNs, anchors));
    std::string chart_relationships;
    // Must receive the numbers in the order the anchors were built, since the Ids come from list
    // position.
    for (const std::string& r : chart_drawing_relationships(numbers)) chart_relationships += r;
    set_package_entry(parts, fmt::format("xl/drawings/_rels/drawing{}.xml.rels", drawing),
                      relationships_document(chart_relationships));
    // Declares the new part's content type. The inserted text ends with the closing tag again, so
    // the next insertion still finds its place.
    replace_every(content_types, "</Types>",
                  fmt::format(R"(<Override PartName="/xl/drawings/drawing{}.xml" )"
                              R"(ContentType="application/vnd.openxmlformats-officedocument.drawing+xml"/>)"
                              "</Types>",
                              drawing));
    // Uses the numbers already given out, so part name, relationship target, axis ids and content
    // type entry agree for each chart.
    for (std::size_t k = 0; k < on_sheet.size(); ++k) {
      set_package_entry(parts, fmt::format("xl/charts/chart{}.xml", numbers[k]),
                        chart_part_xml(*on_sheet[k], numbers[k]));
      replace_every(
          content_types, "</Types>",
          fmt::format(R"(<Override PartName="/xl/charts/chart{}.xml" )"
                      R"(ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)"
                      "</Types>",
                      numbers[k]));
    }
  }
  // Stored after the loop because the entries of all sheets have to be in it before the package is
  // written.
  set_package_entry(parts, "[Content_Types].xml", std::move(content_types));
  return write_package_entries(parts, path, PackageErrorForm::chart);
}

}  // namespace nuvra::domain::spreadsheet_ooxml
