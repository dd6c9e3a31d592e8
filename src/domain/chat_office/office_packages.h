// The built-in OOXML writers: a complete PowerPoint deck (quick or authored slides), and plain
// Word and Excel files from a title and sections, each built in memory as a package's bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_office/office_writer.h"
#include "utils/error.h"

namespace nuvra::domain::chat_office {

// Slides that passed validate_deck_source; authored when the first slide is drawn.
// One bullet of a quick slide: the text XML-escaped in a level 0, zh-CN, 24-point paragraph.
std::string slide_text_paragraph_xml(std::string_view text);

Result<std::string> build_ooxml_package_parts(const std::vector<ChatOfficeDeckSlideInput>& slides);

Result<std::string> write_docx_package(std::string_view title,
                                       const std::vector<ChatOfficeSectionInput>& sections);
Result<std::string> write_xlsx_package(std::string_view title,
                                       const std::vector<ChatOfficeSectionInput>& sections);

}  // namespace nuvra::domain::chat_office
