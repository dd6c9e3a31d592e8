// Reads over parsed package parts: names by local name whatever the prefix, elements in
// document order, and the parse that refuses what office programs refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace nuvra::domain::spreadsheet_ooxml {

std::string_view local_name(std::string_view name);
pugi::xml_node first_local(pugi::xml_node node, std::string_view name);
// Descendant elements in document order (every one when the name is empty).
void collect_local(pugi::xml_node node, std::string_view name, std::vector<pugi::xml_node>& out);
// Well-formed, no document type declaration, no raw control characters; the fault's text.
std::optional<std::string> parse_fault(pugi::xml_document& doc, std::string_view text);

// The `name` of every `sheet` element at or below the node, in document order.
std::vector<std::string> workbook_sheet_names(pugi::xml_node node);
// (Id, Target) of every slide relationship among the node's children, in document order:
// a Type ending in "/slide", not External, both attributes present.
std::vector<std::pair<std::string, std::string>> presentation_slide_relationships(
    pugi::xml_node node);

}  // namespace nuvra::domain::spreadsheet_ooxml
