// Workbook edits change the XML text of package parts in place, never through a parsed tree,
// so every byte an edit does not touch stays as it was. These are the routines they share:
// A1 addresses, escaping, part lookup, and a scanner for start tags, element ends and
// attribute values with a splice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::domain::spreadsheet_ooxml {

// A failure of an edit step: a snake_case code and a readable message.
struct OoxmlError {
  std::string code;
  std::string message;
  friend bool operator==(const OoxmlError&, const OoxmlError&) = default;
};
template <class T>
using OoxmlResult = std::expected<T, OoxmlError>;

inline constexpr std::uint64_t kMaxSheetColumn = 16384;
inline constexpr std::uint64_t kMaxSheetRow = 1048576;

// Column (A = 1) and row (first row = 1).
struct CellPosition {
  std::uint64_t column = 0;
  std::uint64_t row = 0;
  friend bool operator==(const CellPosition&, const CellPosition&) = default;
};

// A workbook package in memory: (part name, bytes) in archive order.
using PackagePart = std::pair<std::string, std::string>;
using PackagePartList = std::vector<PackagePart>;

// Where a start tag lies: its "<", just after its ">", and whether it ends in "/>".
struct StartTag {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool self_closing = false;
  friend bool operator==(const StartTag&, const StartTag&) = default;
};

// An address a caller passes in ("B3", "$B$3", " b$3 "), range-checked against the sheet.
OoxmlResult<CellPosition> parse_a1_cell_address(std::string_view address);
// The r attribute of a stored cell or a dimension: letters then digits, nothing else, no
// range check.
std::optional<CellPosition> parse_cell_reference(std::string_view reference);
// Bijective base-26 upper-case letters of a column number from 1 ("" for 0).
std::string column_letters_text(std::uint64_t column);
std::string cell_reference_text(CellPosition position);

// "&" first, so no entity is escaped twice; the same text serves content and attributes.
std::string xml_escape_text(std::string_view text);

// The first part of that exact name as UTF-8 text; missing and non-UTF-8 parts alike fail
// with "spreadsheet_edit_package_part_missing" (worksheet resolution) or
// "spreadsheet_chart_package_part_missing" (every other read).
OoxmlResult<std::string> package_part_text(const PackagePartList& parts, std::string_view name);
OoxmlResult<std::string> chart_package_part_text(const PackagePartList& parts,
                                                 std::string_view name);

// The "<" of the first start tag of exactly that (unprefixed) name within [from, to).
std::optional<std::size_t> find_start_tag(std::string_view xml, std::string_view name,
                                          std::size_t from, std::size_t to);
// The tag starting at the "<" at `begin`; quoted ">" do not end it.
OoxmlResult<StartTag> start_tag_end(std::string_view xml, std::size_t begin);
// Just after the element's end: its own tag when self-closing, else the first "</name>"
// before `limit`.
OoxmlResult<std::size_t> element_end(std::string_view xml, const StartTag& tag,
                                     std::string_view name, std::size_t limit);
// The raw (undecoded) value of an attribute of one start tag.
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name);
std::string splice_text(std::string_view xml, std::size_t from, std::size_t to,
                        std::string_view replacement);
// The decoded text of the first element between the markers ("<v" and "</v>"); numeric
// character references stay as they are.
std::optional<std::string> first_element_text(std::string_view xml, std::string_view start_marker,
                                              std::string_view end_marker);

}  // namespace nuvra::domain::spreadsheet_ooxml
