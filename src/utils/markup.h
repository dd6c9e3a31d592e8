// Entity escaping shared by the HTML and XML writers, which differ only in the apostrophe.
#pragma once

#include <string>
#include <string_view>

namespace nuvra {

// "&", "<", ">" and the double quote as entities, the apostrophe as `apostrophe`.
std::string escape_markup(std::string_view text, std::string_view apostrophe);
void append_escaped_markup(std::string& out, std::string_view text, std::string_view apostrophe);
// The XML form ("&apos;"), for element content and attribute values alike. Other names:
// escape_xml_text.
inline std::string xml_escape(std::string_view text) { return escape_markup(text, "&apos;"); }

}  // namespace nuvra
