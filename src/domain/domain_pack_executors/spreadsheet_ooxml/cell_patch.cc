/*
 * Changes cells in worksheet XML by splicing text, so everything outside the spliced span stays
 * byte for byte as it was; pugixml is used for reading, not for writing the sheet back. A write
 * scans sheetData for the row and then the cell by offset, and returns a whole new sheet text.
 * Offsets belong to the text they were found in, so each write scans afresh. To verify, a caller
 * needs the cell map read before the first edit, which is then compared with a map of the edited
 * text. Row or cell addresses that cannot be read stop the edit rather than being guessed.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_patch.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <pugixml.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/xml_tree.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

namespace bj = boost::json;

OoxmlError error(std::string_view code, std::string message) {
  return OoxmlError{std::string(code), std::move(message)};
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A self-closing tag turned into the matching opening tag, attributes kept.
std::string opening_tag(std::string_view tag) {
  // Strips from the end in this order: the closing bracket, the slash, then any space before it. A
  // row tag with r="3" and a space before its slash keeps r="3" and loses the space.
  std::string_view t = tag;
  while (!t.empty() && t.back() == '>') t.remove_suffix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  while (!t.empty() && is_xml_space(t.back())) t.remove_suffix(1);
  return std::string(t) + ">";
}

struct Row {
  StartTag tag;
  // Offset just past the whole element, where the scan for the following row resumes.
  std::size_t end = 0;
  std::uint64_t number = 0;
};

// The next row element within [from, to), or nothing when none is left.
OoxmlResult<std::optional<Row>> next_row(std::string_view sheet, std::size_t from,
                                         std::size_t to) {
  // Three results are possible: an error, an empty optional at the end of the range, or a row.
  // Callers check for the error before looking into the optional.
  const auto begin = find_start_tag(sheet, "row", from, to);
  if (!begin) return std::optional<Row>();
  auto tag = start_tag_end(sheet, *begin);
  if (!tag) return std::unexpected(tag.error());
  auto end = element_end(sheet, *tag, "row", to);
  if (!end) return std::unexpected(end.error());
  // An r attribute that is missing and one that is not a plain number are refused alike. Counting
  // rows by position instead could put a value into the wrong one.
  const auto r = attribute_value(sheet.substr(tag->begin, tag->end - tag->begin), "r");
  const auto number = r ? parse_plus_decimal_u64(*r) : std::nullopt;
  if (!number)
    return std::unexpected(error("spreadsheet_edit_row_unaddressed",
                                 "A worksheet row has no row number; nothing was edited."));
  return Row{*tag, *end, *number};
}

// Valid only for a row with a closing tag, so both callers deal with self-closing rows first. The
// closing tag has 6 characters: a row ending at offset 120 has its content end at 114.
std::size_t row_content_end(const Row& row) {
  // Just before "</row>".
  return row.end - std::string_view("</row>").size();
}

// The element's text, or nothing when it is missing or has none.
std::optional<std::string> element_text(pugi::xml_node root, std::string_view name) {
  pugi::xml_node node = first_local(root, name);
  if (!node) return std::nullopt;
  std::string text;
  bool any = false;
  // Joins plain text and CDATA children and skips comments and nested elements. An element with
  // neither gives nothing, so an empty v reads the same as a missing one.
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return text;
}


// The f element holds a formula without its equals sign: "=SUM(A1:A3)" becomes "SUM(A1:A3)". The
// writer and the check both use this, so they agree on the text.
std::string strip_leading_equals(std::string_view text) {
  while (text.starts_with('=')) text.remove_prefix(1);
  return std::string(text);
}

// Mirrors the cases of cell_xml, in the same order. A new way of writing a value there needs its
// counterpart here, or verification will report a mismatch.
bool cell_matches(std::string_view cell_text, const PatchedCell& want) {
  pugi::xml_document doc;
  if (parse_fault(doc, cell_text)) return false;
  const auto f = element_text(doc, "f");
  const auto v = element_text(doc, "v");
  const auto t = element_text(doc, "t");
  const bj::value& value = want.value;
  if (want.formula) {
    // Compares the formula's text alone, since cell_xml writes no cached result.
    return f && value.is_string() && *f == strip_leading_equals(value.get_string());
  }
  // A cleared cell must have no formula, value or text left, though its element and style may
  // remain.
  if (value.is_null()) return !f && !v && !t;
  if (value.is_bool()) return v && *v == (value.get_bool() ? "1" : "0");
  if (value.is_number()) return v && *v == cell_number_text(value);
  // An empty string is written as an empty t element, which element_text reports as nothing;
  // value_or makes the two equal.
  if (value.is_string()) return t.value_or("") == std::string_view(value.get_string());
  // Arrays and objects are stored as their JSON text, so that text is what must be found.
  return t && *t == nuvra::json::write(value);
}

}  // namespace

OoxmlResult<SheetDataLocation> locate_sheet_data(std::string_view sheet) {
  const auto begin = find_start_tag(sheet, "sheetData", 0, sheet.size());
  if (!begin)
    return std::unexpected(error(
        "spreadsheet_edit_sheet_data_missing",
        "Worksheet has no sheetData element (or uses a namespace prefix Nuvra does not edit)."));
  auto tag = start_tag_end(sheet, *begin);
  if (!tag) return std::unexpected(tag.error());
  // Starts with an empty content range right after the tag. A self-closing sheetData keeps it, so
  // a reader looping over the range finds no rows without a special case.
  SheetDataLocation at{tag->self_closing, tag->begin, tag->end, tag->end, tag->end};
  if (tag->self_closing) return at;
  const auto close = sheet.find("</sheetData>", tag->end);
  if (close == std::string_view::npos)
    return std::unexpected(error("spreadsheet_edit_sheet_invalid", "Worksheet sheetData is not closed."));
  at.content_end = close;
  return at;
}

// The writer and the check both take number text from here, so numbers are compared as equal
// strings and need no rounding tolerance.
std::string cell_number_text(const bj::value& number) {
  return nuvra::json::write(number);
}

// The style is the text of an s attribute to carry over, or nothing for a new cell. The reference
// goes in unescaped and so must be a plain cell address.
std::string cell_xml(std::string_view reference, const bj::value& value, bool formula,
                     const std::optional<std::string>& style) {
  const std::string s = style ? fmt::format(" s=\"{}\"", xml_escape_text(*style)) : std::string();
  // Tested before the value's type, so the flag decides: "=A1+B1" with it set becomes the formula
  // A1+B1, and without it stays text including the equals sign. No value element is written, which
  // leaves the result to the application that opens the file.
  if (formula) {
    const std::string f =
        value.is_string() ? xml_escape_text(strip_leading_equals(value.get_string())) : "";
    return fmt::format("<c r=\"{}\"{}><f>{}</f></c>", reference, s, f);
  }
  // Clearing a cell leaves an empty c element with its style instead of removing it, so the
  // formatting survives.
  if (value.is_null()) return fmt::format("<c r=\"{}\"{}/>", reference, s);
  if (value.is_bool())
    return fmt::format("<c r=\"{}\"{} t=\"b\"><v>{}</v></c>", reference, s,
                       value.get_bool() ? 1 : 0);
  if (value.is_number())
    return fmt::format("<c r=\"{}\"{}><v>{}</v></c>", reference, s, cell_number_text(value));
  const std::string text = value.is_string() ? xml_escape_text(value.get_string())
                                             : xml_escape_text(nuvra::json::write(value));
  // Inline strings keep the text in the sheet itself, so the workbook's shared string part needs
  // no change. The preserve attribute keeps leading and trailing spaces.
  return fmt::format("<c r=\"{}\"{} t=\"inlineStr\"><is><t xml:space=\"preserve\">{}</t></is></c>",
                     reference, s, text);
}

// The range must cover the content of one row, and row is that row's number. The returned offsets
// count from the start of the sheet, not of the row, so they can be passed straight to
// splice_text; the XML is an owned copy.
OoxmlResult<std::vector<RowCell>> read_row_cells(std::string_view sheet, std::size_t from,
                                                 std::size_t to, std::uint64_t row) {
  std::vector<RowCell> cells;
  std::size_t at = from;
  while (const auto begin = find_start_tag(sheet, "c", at, to)) {
    auto tag = start_tag_end(sheet, *begin);
    if (!tag) return std::unexpected(tag.error());
    auto end = element_end(sheet, *tag, "c", to);
    if (!end) return std::unexpected(end.error());
    std::string xml(sheet.substr(*begin, *end - *begin));
    const auto r = attribute_value(sheet.substr(tag->begin, tag->end - tag->begin), "r");
    if (!r)
      return std::unexpected(
          error("spreadsheet_edit_cell_unaddressed",
                fmt::format("Row {} has a cell without an address; nothing was edited.", row)));
    const auto position = parse_cell_reference(*r);
    if (!position)
      return std::unexpected(
          error("spreadsheet_edit_cell_invalid", fmt::format("Cell address {} is invalid.", *r)));
    // An address such as B7 inside row 5 is refused. Rows are found by their own number and cells
    // by column, so a disagreement would let an edit land on the wrong cell.
    if (position->row != row)
      return std::unexpected(
          error("spreadsheet_edit_cell_invalid", fmt::format("Cell {} sits in row {}.", *r, row)));
    cells.push_back({std::move(xml), *begin, *end, position->column});
    at = *end;
  }
  return cells;
}

// Replaces the cell if it exists, else inserts it, creating the row when needed. Insertion stops
// at the first larger row or column number, so it relies on rows and cells standing in ascending
// order, and it keeps that order.
OoxmlResult<std::string> write_cell(std::string_view sheet, std::uint64_t column,
                                    std::uint64_t row, const bj::value& value, bool formula) {
  const std::string reference = cell_reference_text({column, row});
  auto data = locate_sheet_data(sheet);
  if (!data) return std::unexpected(data.error());
  // Built up front because three places below need it: a self-closing sheetData, the end of the
  // data, and the spot before a later row. A new cell has no style to take over.
  const std::string new_row =
      fmt::format("<row r=\"{}\">{}</row>", row, cell_xml(reference, value, formula, std::nullopt));
  // A self-closing sheetData cannot hold a row, so it is replaced by an opening tag with the same
  // attributes, the new row and a closing tag.
  if (data->self_closing) {
    const std::string tag = opening_tag(sheet.substr(data->tag_begin, data->tag_end - data->tag_begin));
    return splice_text(sheet, data->tag_begin, data->tag_end, tag + new_row + "</sheetData>");
  }
  std::size_t at = data->content_begin;
  while (true) {
    auto next = next_row(sheet, at, data->content_end);
    if (!next) return std::unexpected(next.error());
    if (!*next) return splice_text(sheet, data->content_end, data->content_end, new_row);
    const Row& r = **next;
    // With rows 1 and 5 present, a write to row 3 skips row 1 and goes in right before row 5.
    if (r.number > row) return splice_text(sheet, r.tag.begin, r.tag.begin, new_row);
    if (r.number < row) {
      at = r.end;
      continue;
    }
    const std::string cell = cell_xml(reference, value, formula, std::nullopt);
    // Opens the empty row while keeping its attributes, such as a height.
    if (r.tag.self_closing) {
      const std::string tag = opening_tag(sheet.substr(r.tag.begin, r.tag.end - r.tag.begin));
      return splice_text(sheet, r.tag.begin, r.tag.end, tag + cell + "</row>");
    }
    const std::size_t content_end = row_content_end(r);
    // Reads the whole row before changing it, so a bad address refuses the edit even when it
    // stands after the target cell.
    auto cells = read_row_cells(sheet, r.tag.end, content_end, row);
    if (!cells) return std::unexpected(cells.error());
    for (const RowCell& c : *cells) {
      if (c.column == column) {
        // A shared formula's ref attribute marks the cell that holds its text for the others, so
        // replacing that cell would strip their formula. Shared cells without ref just use it and
        // may be overwritten. Array formulas are refused in every case.
        const bool master = (c.xml.find("t=\"shared\"") != std::string::npos &&
                             c.xml.find(" ref=") != std::string::npos) ||
                            c.xml.find("t=\"array\"") != std::string::npos;
        if (master)
          return std::unexpected(error(
              "spreadsheet_edit_shared_formula_master",
              fmt::format("Cell {} anchors a shared or array formula used by other cells; edit "
                          "it in Excel instead.",
                          reference)));
        // The replaced cell's style index is carried over so its format stays. Its other
        // attributes are dropped, as the type has to follow the new value.
        const auto start = start_tag_end(c.xml, 0);
        const auto style =
            start ? attribute_value(std::string_view(c.xml).substr(0, start->end), "s")
                  : std::nullopt;
        return splice_text(sheet, c.begin, c.end, cell_xml(reference, value, formula, style));
      }
      // In a row holding A and D, a write to B passes A and is inserted before D.
      if (c.column > column) return splice_text(sheet, c.begin, c.begin, cell);
    }
    return splice_text(sheet, content_end, content_end, cell);
  }
}

// Widens the recorded range to cover the written cells and does not shrink it when cells are
// cleared. A missing or unreadable dimension is not an error: the sheet is returned as it was.
std::string update_dimension(std::string_view sheet, const std::vector<CellPosition>& written) {
  const std::string unchanged(sheet);
  const auto begin = find_start_tag(sheet, "dimension", 0, sheet.size());
  if (!begin) return unchanged;
  const auto tag = start_tag_end(sheet, *begin);
  if (!tag) return unchanged;
  const std::string tag_text(sheet.substr(tag->begin, tag->end - tag->begin));
  const auto ref = attribute_value(tag_text, "ref");
  if (!ref) return unchanged;
  const auto colon = ref->find(':');
  // A single address such as "A1" has no colon and serves as both corners.
  const std::string first_half = colon == std::string::npos ? *ref : ref->substr(0, colon);
  const std::string second_half = colon == std::string::npos ? *ref : ref->substr(colon + 1);
  auto first = parse_cell_reference(first_half);
  auto last = parse_cell_reference(second_half);
  if (!first || !last) return unchanged;
  // With "B2:C4" and a write to E1, the first corner becomes B1 and the last E4, giving "B1:E4".
  for (const CellPosition& p : written) {
    first->column = std::min(first->column, p.column);
    first->row = std::min(first->row, p.row);
    last->column = std::max(last->column, p.column);
    last->row = std::max(last->row, p.row);
  }
  const std::string next = fmt::format("{}{}:{}{}", column_letters_text(first->column), first->row,
                                       column_letters_text(last->column), last->row);
  if (next == *ref) return unchanged;
  std::string new_tag = tag_text;
  // The quotes are part of the search so that a whole attribute value is matched and not a piece
  // of a longer one. If the value is not found in that form, the sheet stays unchanged.
  const std::string old_quoted = "\"" + *ref + "\"";
  const auto at = new_tag.find(old_quoted);
  if (at == std::string::npos) return unchanged;
  new_tag.replace(at, old_quoted.size(), "\"" + next + "\"");
  return splice_text(sheet, tag->begin, tag->end, new_tag);
}

OoxmlResult<SheetCellMap> read_sheet_cells(std::string_view sheet) {
  auto data = locate_sheet_data(sheet);
  if (!data) return std::unexpected(data.error());
  SheetCellMap cells;
  std::size_t at = data->content_begin;
  while (true) {
    auto next = next_row(sheet, at, data->content_end);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const Row& r = **next;
    if (!r.tag.self_closing) {
      auto row_cells = read_row_cells(sheet, r.tag.end, row_content_end(r), r.number);
      if (!row_cells) return std::unexpected(row_cells.error());
      // The key is rebuilt from the parsed column and the row number, not copied from the
      // attribute. A patched cell's reference has to use the same spelling for verification to
      // find it.
      for (RowCell& c : *row_cells)
        cells[cell_reference_text({c.column, r.number})] = std::move(c.xml);
    }
    at = r.end;
  }
  return cells;
}

// Follows the workbook's own links: position in the sheet list, relationship id, target, part
// path. Part names alone would not do, since sheet1.xml need not be the first sheet. The index
// counts from zero.
OoxmlResult<std::string> resolve_worksheet_path(const PackagePartList& parts,
                                                std::uint64_t sheet_index) {
  auto workbook = package_part_text(parts, "xl/workbook.xml");
  if (!workbook) return std::unexpected(workbook.error());
  auto relationships = package_part_text(parts, "xl/_rels/workbook.xml.rels");
  if (!relationships) return std::unexpected(relationships.error());
  pugi::xml_document workbook_doc, rels_doc;
  if (auto fault = parse_fault(workbook_doc, *workbook))
    return std::unexpected(error("spreadsheet_edit_workbook_invalid", *fault));
  if (auto fault = parse_fault(rels_doc, *relationships))
    return std::unexpected(error("spreadsheet_edit_workbook_invalid", *fault));

  std::vector<pugi::xml_node> sheets;
  collect_local(workbook_doc, "sheet", sheets);
  if (sheet_index >= sheets.size())
    return std::unexpected(error("spreadsheet_edit_sheet_missing",
                                 fmt::format("Spreadsheet sheet index {} was not found.", sheet_index)));
  std::optional<std::string> id;
  // The id is matched by local name because the namespace prefix can vary. The sheet's separate
  // sheetId attribute has a different local name and is not picked up.
  for (pugi::xml_attribute a : sheets[sheet_index].attributes()) {
    if (local_name(a.name()) == "id") {
      id = a.value();
      break;
    }
  }
  if (!id)
    return std::unexpected(error("spreadsheet_edit_sheet_missing", "Sheet has no relationship id."));
  pugi::xml_node target_node;
  std::vector<pugi::xml_node> elements;
  collect_local(rels_doc, "", elements);
  for (pugi::xml_node node : elements) {
    pugi::xml_attribute a = node.attribute("Id");
    if (a && *id == a.value()) {
      target_node = node;
      break;
    }
  }
  // TargetMode is usually absent, which reads as an empty string and passes; an external target
  // has no part in the package to edit.
  if (!target_node || std::string_view(target_node.attribute("TargetMode").value()) == "External" ||
      !target_node.attribute("Target"))
    return std::unexpected(
        error("spreadsheet_edit_sheet_missing", "Sheet relationship target was not found."));
  std::string target = target_node.attribute("Target").value();
  // A target with a leading slash counts from the package root, others from xl/:
  // "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" both give xl/worksheets/sheet1.xml.
  const std::string path = target.starts_with('/') ? target.substr(1) : "xl/" + target;
  // A chart sheet resolves to a path such as xl/chartsheets/sheet1.xml and stops here. Paths with
  // ".." are refused because the path is compared with part names as it stands, without being
  // normalised.
  if (!path.starts_with("xl/worksheets/") || path.find("..") != std::string::npos)
    return std::unexpected(error("spreadsheet_edit_sheet_unsupported",
                                 "The selected sheet is not a worksheet (for example a chart "
                                 "sheet); nothing was edited."));
  const bool present =
      std::ranges::any_of(parts, [&](const PackagePart& p) { return p.first == path; });
  if (!present)
    return std::unexpected(
        error("spreadsheet_edit_sheet_missing", fmt::format("Worksheet part {} was not found.", path)));
  return path;
}

// before must come from read_sheet_cells on the sheet as it was ahead of the first edit. Problems
// are reported inside the returned object, so callers have to look at its status.
bj::object verify_edited_sheet(const SheetCellMap& before, std::string_view edited,
                               const std::vector<PatchedCell>& patched) {
  auto after = read_sheet_cells(edited);
  // Without a readable cell map nothing can be compared, so this report has issues and status but
  // no counts.
  if (!after) {
    return bj::object{
        {"issues", bj::array{bj::object{{"code", after.error().code},
                                        {"message", after.error().message}}}},
        {"status", "failed"}};
  }
  bj::array issues;
  {
    // The cell map is read from text spans and does not prove that the rest of the sheet is well
    // formed, so the whole text is parsed as well.
    pugi::xml_document doc;
    if (parse_fault(doc, edited))
      issues.push_back(bj::object{{"code", "sheet_xml_invalid"},
                                  {"message", "The edited worksheet is not well-formed XML."}});
  }
  std::set<std::string> references;
  // Every entry is checked against the final sheet. If the list names one cell twice with
  // different values, the earlier entry is reported as a mismatch.
  for (const PatchedCell& cell : patched) {
    references.insert(cell.reference);
    const auto found = after->find(cell.reference);
    if (found == after->end()) {
      issues.push_back(bj::object{{"cell", cell.reference}, {"code", "cell_missing"}});
    } else if (!cell_matches(found->second, cell)) {
      issues.push_back(bj::object{{"cell", cell.reference}, {"code", "cell_value_mismatch"}});
    }
  }
  // Compares raw XML, so even a changed style or attribute in a cell that was not patched is
  // reported.
  for (const auto& [reference, xml] : before) {
    if (references.contains(reference)) continue;
    const auto found = after->find(reference);
    if (found == after->end() || found->second != xml)
      issues.push_back(bj::object{{"cell", reference}, {"code", "untouched_cell_changed"}});
  }
  // The sizes are unsigned: patching one cell of an empty sheet would wrap 0 - 1 to a huge number,
  // so the count stops at zero.
  const std::size_t untouched =
      before.size() > references.size() ? before.size() - references.size() : 0;
  // Has to be read before issues is moved into the result below.
  const bool passed = issues.empty();
  return bj::object{{"checkedCells", patched.size()},
                    {"issues", std::move(issues)},
                    {"scope", "edited_cells_and_untouched_cells"},
                    {"status", passed ? "passed" : "failed"},
                    {"unchecked", bj::array{"formula_results", "rendered_layout"}},
                    {"untouchedCells", untouched}};
}

}  // namespace nuvra::domain::spreadsheet_ooxml
