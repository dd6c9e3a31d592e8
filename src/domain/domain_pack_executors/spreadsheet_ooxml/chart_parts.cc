// Chart label cells and drawing relationships as OOXML text.
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_parts.h"

#include <fmt/core.h>

#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_patch.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/xml_tree.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

// Six ASCII characters are tested by hand, so the result does not depend on the locale.
bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The t="..." of a start tag: the first blank-separated piece of three or more characters that
// begins t=" (its closing quote and a trailing "/" dropped).
std::optional<std::string> cell_type(std::string_view start_tag) {
  std::size_t i = 0;
  while (i < start_tag.size()) {
    while (i < start_tag.size() && is_blank_char(start_tag[i])) ++i;
    std::size_t end = i;
    while (end < start_tag.size() && !is_blank_char(start_tag[end])) ++end;
    // The piece ends at a blank or at the end of the tag, so for <c r="A3" t="s" the pieces are
    // <c, r="A3" and t="s".
    std::string_view piece = start_tag.substr(i, end - i);
    if (piece.size() >= 3 && piece.starts_with("t=\"")) {
      piece.remove_prefix(3);
      // The slash comes after the closing quote in a self-closing tag, so it has to go first:
      // t="s"/ becomes s"/, then s", then s.
      if (piece.ends_with('/')) piece.remove_suffix(1);
      if (piece.ends_with('"')) piece.remove_suffix(1);
      return std::string(piece);
    }
    i = end;
  }
  return std::nullopt;
}

// Parses the index by hand so that blanks around it and one leading plus are accepted while a
// sign, point or letter elsewhere gives no index: " 3 " and "+3" are 3, "-3" and "3.0" are
// nothing.
std::optional<std::size_t> shared_string_index(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the plus is dropped, so a lone "+" is refused instead of reading as index 0.
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Below this bound value * 10 + 9 still fits in size_t. Past it SIZE_MAX is returned, which
    // the caller's range check turns into an absent label.
    if (value > (SIZE_MAX - 9) / 10) return SIZE_MAX;  // beyond every list
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Picks the source of the text by the cell's type, then applies one blank check to whatever was
// found. A cell with no closing bracket, no value element or an unusable index has no label.
std::optional<std::string> cell_label(const std::string& cell,
                                      const std::vector<std::string>& shared_strings) {
  const std::size_t close = cell.find('>');
  if (close == std::string::npos) return std::nullopt;
  // The cut falls before the bracket, so a t=" inside the cell's content cannot be taken for its
  // type.
  const std::optional<std::string> type = cell_type(std::string_view(cell).substr(0, close));
  std::optional<std::string> value;
  if (type == "inlineStr") {
    value = first_element_text(cell, "<t", "</t>");
  } else if (type == "s") {
    const std::optional<std::string> index_text = first_element_text(cell, "<v", "</v>");
    if (!index_text) return std::nullopt;
    const std::optional<std::size_t> index = shared_string_index(*index_text);
    if (!index || *index >= shared_strings.size()) return std::nullopt;
    value = shared_strings[*index];
  } else {
    // A cell without a type also lands here, because an empty optional compares unequal to both
    // literals.
    value = first_element_text(cell, "<v", "</v>");
  }
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::optional<std::string>> chart_label_cell_texts(
    std::uint64_t row, const std::vector<std::uint64_t>& columns,
    const std::map<std::string, std::string>& cell_index,
    const std::vector<std::string>& shared_strings) {
  std::vector<std::optional<std::string>> out;
  out.reserve(columns.size());
  for (const std::uint64_t column : columns) {
    // Keys join column letters and row number, so column 27 of row 3 is looked up as AA3.
    const auto cell = cell_index.find(column_letters_text(column) + std::to_string(row));
    // An absent cell still takes a slot, which keeps out[i] matched to columns[i].
    out.push_back(cell == cell_index.end() ? std::nullopt
                                           : cell_label(cell->second, shared_strings));
  }
  return out;
}

std::vector<std::string> read_shared_strings(const PackagePartList& parts) {
  std::vector<std::string> table;
  auto text = chart_package_part_text(parts, "xl/sharedStrings.xml");
  if (!text) return table;
  pugi::xml_document doc;
  if (parse_fault(doc, *text)) return table;
  for (pugi::xml_node si : doc.document_element().children()) {
    if (si.type() != pugi::node_element || local_name(si.name()) != "si") continue;
    std::vector<pugi::xml_node> runs;
    collect_local(si, "t", runs);
    std::string joined;
    for (pugi::xml_node t : runs) joined += t.text().get();
    // Pushed even when the entry has no text, because cells refer to entries by position and a
    // skipped one would shift those after it.
    table.push_back(std::move(joined));
  }
  return table;
}

// Goes from package to sheet path to sheet text to cells, and a failure at one of these steps
// gives up with the same all-absent list. An empty shared-string table is not such a failure:
// inline and plainly stored values are still read.
std::vector<std::optional<std::string>> read_chart_labels(const std::filesystem::path& workbook,
                                                          std::uint64_t sheet_index,
                                                          std::uint64_t row,
                                                          const std::vector<std::uint64_t>& columns) {
  // Sized to the request, so callers can index the result by column position even after a failure.
  const std::vector<std::optional<std::string>> none(columns.size());
  auto parts = read_package_entries(workbook, PackageErrorForm::chart);
  if (!parts) return none;
  auto sheet_path = resolve_worksheet_path(*parts, sheet_index);
  if (!sheet_path) return none;
  auto sheet = chart_package_part_text(*parts, *sheet_path);
  if (!sheet) return none;
  auto cells = read_sheet_cells(*sheet);
  if (!cells) return none;
  return chart_label_cell_texts(row, columns, *cells, read_shared_strings(*parts));
}

std::string join_labels(const std::vector<std::string>& labels, std::string_view fallback) {
  if (labels.empty()) return std::string(fallback);
  std::string joined = labels.front();
  for (std::size_t i = 1; i < labels.size(); ++i) joined += " / " + labels[i];
  return joined;
}

std::vector<std::string> chart_drawing_relationships(const std::vector<std::uint64_t>& charts) {
  std::vector<std::string> out;
  out.reserve(charts.size());
  for (std::size_t k = 0; k < charts.size(); ++k) {
    // The Id follows the list position and the target follows the chart number, so {4, 5, 9} gives
    // rId2 for chart5.xml. The anchors in the drawing refer to these Ids by the same position.
    out.push_back(
        fmt::format(R"(<Relationship Id="rId{}" Type="{}" Target="../charts/chart{}.xml"/>)", k + 1,
                    kChartRelationshipType, charts[k]));
  }
  return out;
}

}  // namespace nuvra::domain::spreadsheet_ooxml
