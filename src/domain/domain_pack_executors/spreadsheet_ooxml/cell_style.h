// Cell formats of an edit: a number format found or added in xl/styles.xml with a new cell
// format derived from a base one, and the style index of worksheet cells read and set, all as
// text splices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

namespace nuvra::domain::spreadsheet_ooxml {

struct StyledText {
  std::string styles;
  std::uint64_t style_index = 0;
};

// Adds one <xf> (a copy of the base with the format's id) to <cellXfs>; built-in codes reuse
// their id, a custom code its declared numFmt or a new one from 164 on.
OoxmlResult<StyledText> ensure_number_format_style(std::string_view styles,
                                                   std::optional<std::uint64_t> base_index,
                                                   std::string_view format_code);
// The cell must be written as <c r="REF" ...> (r first, double quotes).
OoxmlResult<std::string> set_cell_style_index(std::string_view sheet, std::string_view reference,
                                              std::uint64_t index);
std::optional<std::uint64_t> cell_style_index(std::string_view cell);
// [begin, end) of the whole element.
OoxmlResult<std::pair<std::size_t, std::size_t>> find_styles_element(std::string_view styles,
                                                                     std::string_view name);
std::string set_count_attribute(std::string_view element, std::string_view name, std::size_t count);
std::optional<std::string> numfmt_id_value(std::string_view segment);

}  // namespace nuvra::domain::spreadsheet_ooxml
