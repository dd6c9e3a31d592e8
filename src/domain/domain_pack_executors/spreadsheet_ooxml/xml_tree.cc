/*
 * Walks pugixml trees by local name, so a prefix never decides a match, and parses text into the
 * trees that are walked. parse_fault comes first: it fills the caller's document or returns the
 * reason for refusal. The node handles returned by the searches refer into that document and are
 * valid only while it lives, whereas the sheet names and relationship pairs are copied strings.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/xml_tree.h"

#include <fmt/format.h>

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

// parse_doctype keeps a declaration as a node, which the last check in parse_fault needs, since
// pugixml otherwise skips it without a trace. parse_ws_pcdata keeps text made only of whitespace.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;

void collect_sheet_names(pugi::xml_node node, std::vector<std::string>& out) {
  if (node.type() == pugi::node_element && local_name(node.name()) == "sheet")
    if (pugi::xml_attribute name = node.attribute("name")) out.emplace_back(name.value());
  for (pugi::xml_node child : node.children()) collect_sheet_names(child, out);
}

}  // namespace

std::string_view local_name(std::string_view name) {
  // "x:sheet" gives "sheet" and "sheet" stays as it is. The result is a view into the argument and
  // must not outlive it.
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node first_local(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (local_name(child.name()) == name) return child;
    // The subtree of a child is searched before its next sibling, so the first match in document
    // order wins. The starting node itself is not tested.
    if (pugi::xml_node found = first_local(child, name)) return found;
  }
  return {};
}

void collect_local(pugi::xml_node node, std::string_view name, std::vector<pugi::xml_node>& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (name.empty() || local_name(child.name()) == name) out.push_back(child);
    collect_local(child, name, out);
  }
}

// The parser lets raw control characters through, which XML forbids and office programs
// refuse to open.
std::optional<std::string> parse_fault(pugi::xml_document& doc, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would
    // be refused as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return fmt::format("character {:#04x} is not allowed in XML at offset {}", c, i);
  }
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), kParseFlags);
  if (!parsed) return fmt::format("{} at offset {}", parsed.description(), parsed.offset);
  for (pugi::xml_node child : doc.children())
    if (child.type() == pugi::node_doctype) return "document type declarations are not accepted";
  return std::nullopt;
}

std::vector<std::string> workbook_sheet_names(pugi::xml_node node) {
  std::vector<std::string> names;
  collect_sheet_names(node, names);
  return names;
}

std::vector<std::pair<std::string, std::string>> presentation_slide_relationships(
    pugi::xml_node node) {
  std::vector<std::pair<std::string, std::string>> out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element || local_name(child.name()) != "Relationship") continue;
    // A missing attribute reads as an empty string, so a relationship without TargetMode counts as
    // internal.
    if (std::string_view(child.attribute("TargetMode").value()) == "External") continue;
    const std::string_view type = child.attribute("Type").value();
    // The slash and the end of the text both matter: a type ending in "/slideLayout" is not taken.
    if (type.size() < 6 || !type.ends_with("/slide")) continue;
    pugi::xml_attribute id = child.attribute("Id");
    pugi::xml_attribute target = child.attribute("Target");
    if (!id || !target) continue;
    out.emplace_back(id.value(), target.value());
  }
  return out;
}

}  // namespace nuvra::domain::spreadsheet_ooxml
