/*
 * Turns a JSON workbook description into the bytes of an .xlsx package. Each entry of "sheets"
 * becomes one worksheet part, and the same loop collects its content type, its entry in the sheet
 * list and its relationship; the parts that hold those lists are written after it. Cell values are
 * stored in the worksheets themselves, so there is no shared strings part. Missing or wrongly
 * typed members mostly give empty content, but a description without any sheets is an error.
 */
#include "domain/chat_office/structured_workbook.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/ooxml_package.h"
#include "domain/chat_office/workbook_charts.h"
#include "utils/json_writer.h"
#include "utils/markup.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace {

namespace bj = boost::json;

constexpr std::string_view kSheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kOfficeTypes = "application/vnd.openxmlformats-officedocument.";

// A column is its header text, or an object named by the first of these members.
std::string column_label(const bj::value& column) {
  if (const bj::string* text = column.if_string()) return std::string(*text);
  const bj::object* o = column.if_object();
  if (o == nullptr) return {};
  // The order is the precedence. Blank texts are passed over, so an empty "label" beside a "title"
  // of "Q1" gives "Q1".
  for (std::string_view key : {"label", "header", "title", "name", "key"}) {
    const bj::value* v = o->if_contains(key);
    if (v && v->is_string() && !is_blank(v->get_string())) return std::string(v->get_string());
  }
  return {};
}

// Only an object's own "key" counts here, trimmed. A column given as plain text has an empty key,
// unlike its label.
std::string column_key(const bj::value& column) {
  const bj::object* o = column.if_object();
  const bj::value* v = o ? o->if_contains("key") : nullptr;
  return v && v->is_string() ? std::string(trim(v->get_string())) : std::string();
}

// Both column and row count from 1. A null gives no cell at all, and the neighbours keep their
// places because each cell carries its own address. Booleans and numbers keep their type; anything
// else becomes text.
std::string cell_xml(std::size_t column, std::size_t row, const bj::value& value) {
  const std::string ref = fmt::format("{}{}", column_name(column), row);
  if (value.is_null()) return {};
  if (value.is_bool())
    return fmt::format("<c r=\"{}\" t=\"b\"><v>{}</v></c>", ref, value.get_bool() ? 1 : 0);
  if (value.is_number()) return fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, json::write(value));
  const std::string text = workbook_cell_text(value);
  // The preserve attribute keeps blanks at the ends of the text, which a reader could otherwise
  // drop.
  return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t xml:space=\"preserve\">{}</t></is></c>",
                     ref, xml_escape(text));
}

std::string sheet_xml(const bj::object& sheet) {
  const bj::value* columns_value = sheet.if_contains("columns");
  const bj::array* columns = columns_value ? columns_value->if_array() : nullptr;
  const bj::value* rows_value = sheet.if_contains("rows");
  const bj::array* rows = rows_value ? rows_value->if_array() : nullptr;
  std::string data;
  // Number of the last row written. A header takes row 1 and data starts at 2; without columns
  // data starts at 1.
  std::size_t r = 0;
  if (columns && !columns->empty()) {
    ++r;
    data += fmt::format("<row r=\"{}\">", r);
    for (std::size_t c = 0; c < columns->size(); ++c)
      data += cell_xml(c + 1, r, bj::value(column_label((*columns)[c])));
    data += "</row>";
  }
  if (rows) {
    for (const bj::value& row : *rows) {
      ++r;
      std::string cells;
      if (columns && !columns->empty()) {
        for (std::size_t c = 0; c < columns->size(); ++c)
          if (const bj::value* v = workbook_row_cell(row, c, column_key((*columns)[c])))
            cells += cell_xml(c + 1, r, *v);
        // An array longer than the header keeps its extra values: with two columns and four
        // values, the last two go to C and D without a heading.
        if (const bj::array* a = row.if_array())
          for (std::size_t c = columns->size(); c < a->size(); ++c)
            cells += cell_xml(c + 1, r, (*a)[c]);
      } else if (const bj::array* a = row.if_array()) {
        for (std::size_t c = 0; c < a->size(); ++c) cells += cell_xml(c + 1, r, (*a)[c]);
      } else if (!row.is_object()) {
        cells += cell_xml(1, r, row);
      }
      // Written even when it has no cells, so that a row's position in the input still decides its
      // number.
      data += fmt::format("<row r=\"{}\">{}</row>", r, cells);
    }
  }
  return fmt::format(
      "{}<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><sheetData>{}</sheetData></worksheet>",
      kXmlDeclaration, kSheetNs, kRelNs, data);
}

}  // namespace

std::string workbook_sheet_title(std::string_view name, std::size_t position) {
  std::string out;
  for (char c : trim(name)) {
    const bool bad = c == '[' || c == ']' || c == ':' || c == '*' || c == '?' || c == '/' ||
                     c == '\\' || static_cast<unsigned char>(c) < 0x20;
    out += bad ? '_' : c;
  }
  // Excel allows 31 characters in a sheet name. Replacement comes first and is one for one, so
  // "a/b" becomes "a_b" at the same length. The blank test follows the cut and falls back to the
  // position.
  out = std::string(truncate_chars(out, 31));
  if (trim(out).empty()) return fmt::format("Sheet{}", position);
  return out;
}

Result<std::string> write_structured_xlsx_package(std::string_view title,
                                                  const bj::value& workbook) {
  const bj::object* o = workbook.if_object();
  const bj::value* sheets_value = o ? o->if_contains("sheets") : nullptr;
  const bj::array* sheets = sheets_value ? sheets_value->if_array() : nullptr;
  if (sheets == nullptr || sheets->empty())
    return fail("Chat XLSX structured workbook has no sheets: {}", title);
  std::string overrides, sheet_list, rels;
  OoxmlPackage package("XLSX");
  for (std::size_t i = 0; i < sheets->size(); ++i) {
    const bj::object* sheet = (*sheets)[i].if_object();
    const bj::value* name = sheet ? sheet->if_contains("name") : nullptr;
    // An entry that is not an object, or has no text name, is still written: the empty name gives
    // "Sheet2" for the second entry, and its part has no rows.
    const std::string sheet_title = workbook_sheet_title(
        name && name->is_string() ? std::string_view(name->get_string()) : "", i + 1);
    overrides += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"{}spreadsheetml.worksheet+xml\"/>",
        i + 1, kOfficeTypes);
    sheet_list += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>",
                              xml_escape(sheet_title), i + 1, i + 1);
    // The number i + 1 ties the parts together. The third sheet is rId3 in the sheet list and
    // here, and sheet3.xml in the target, the content type and the part name. These must change
    // together, or the sheet can no longer be found.
    rels += fmt::format(
        "<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>",
        i + 1, kRelNs, i + 1);
    NUVRA_TRY(package.add(fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                          sheet_xml(sheet ? *sheet : bj::object())));
  }
  // Comes after the loop because it needs the content type of every worksheet.
  NUVRA_TRY(package.add(
      "[Content_Types].xml",
      fmt::format("{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                  "<Default Extension=\"rels\" "
                  "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                  "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                  "<Override PartName=\"/docProps/app.xml\" "
                  "ContentType=\"{}extended-properties+xml\"/><Override "
                  "PartName=\"/docProps/core.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
                  "<Override PartName=\"/xl/workbook.xml\" "
                  "ContentType=\"{}spreadsheetml.sheet.main+xml\"/>{}</Types>",
                  kXmlDeclaration, kOfficeTypes, kOfficeTypes, overrides)));
  NUVRA_TRY(package.add("_rels/.rels", package_relationships("xl/workbook.xml")));
  NUVRA_TRY(package.add("docProps/app.xml", app_properties("Nuvra Workbook")));
  NUVRA_TRY(package.add("docProps/core.xml", core_properties()));
  NUVRA_TRY(package.add("xl/workbook.xml",
                        fmt::format("{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>{}</sheets>"
                                    "</workbook>",
                                    kXmlDeclaration, kSheetNs, kRelNs, sheet_list)));
  NUVRA_TRY(package.add("xl/_rels/workbook.xml.rels",
                        fmt::format("{}<Relationships xmlns=\"{}\">{}</Relationships>",
                                    kXmlDeclaration, kPkgRelNs, rels)));
  return package.finish();
}

}  // namespace nuvra::domain::chat_office
