// Markup reduced to one line of plain words, for comparing rendered pages and subtitles by
// their words: tags, a few entities, bracketed notes and extra white space go.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::commands::chat {

std::string markup_to_plain_text(std::string_view text);

}  // namespace nuvra::commands::chat
