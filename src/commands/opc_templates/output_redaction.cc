/*
 * Replaces secrets in output text in two passes: first word by word through redact_key_words, then
 * the value after each known assignment marker. The word pass joins the words with single spaces,
 * so line breaks and runs of blanks in the input are not kept.
 */
#include "commands/opc_templates/output_redaction.h"

#include <array>
#include <vector>

#include "utils/redaction.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::commands::opc_templates {
namespace {

// Lowercase, since they are searched in a lowercased copy. A marker also matches at the end of a
// longer name, such as access_token=.
constexpr std::array<std::string_view, 8> kAssignmentMarkers = {
    "token=", "secret=", "password=", "api_key=", "api-key=", "apikey=", "signature=", "sig="};

bool is_value_delimiter(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'&': case U'(': case U')': case U',': case U';':
    case U'<': case U'>': case U'[': case U']': case U'{': case U'}':
      return true;
    default:
      return is_unicode_white_space(c);
  }
}

// The byte offset of the first delimiter at or after `from`, or the text's end.
std::size_t value_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size();) {
    const std::size_t start = i;
    // next_utf8_scalar moves i past the character, so the saved start is the offset of the
    // delimiter itself.
    if (is_value_delimiter(next_utf8_scalar(text, i))) return start;
  }
  return text.size();
}

}  // namespace

std::string redact_secret_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view word : split_white_space_words(text)) words.emplace_back(word);
  std::string joined;
  for (const std::string& word : redact_key_words(std::move(words))) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  return joined;
}

std::string redact_output_text(std::string_view text) {
  std::string out = redact_secret_words(text);
  for (std::string_view marker : kAssignmentMarkers) {
    std::size_t position = 0;
    while (position < out.size()) {
      // Lowercased anew each turn because out changes; ASCII lowercasing keeps the byte length, so
      // found is a valid offset in out as well.
      const std::size_t found = ascii_lowercase(out).find(marker, position);
      if (found == std::string::npos) break;
      const std::size_t value = found + marker.size();
      if (std::string_view(out).substr(value).starts_with(kRedactedText)) {
        position = value + kRedactedText.size();
        continue;
      }
      // In Token=abc&x=1 the value runs from 6 to the & at 9, leaving &x=1 in place. An empty
      // value still gets the replacement text inserted.
      const std::size_t end = value_end(out, value);
      out.replace(value, end - value, kRedactedText);
      position = value + kRedactedText.size();
    }
  }
  return out;
}

}  // namespace nuvra::commands::opc_templates
