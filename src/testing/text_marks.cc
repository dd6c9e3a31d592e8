// Marks in expected texts.
#include "testing/text_marks.h"

namespace nuvra::testing {

// Replaces marks one after another, so a later mark also matches inside values already inserted,
// while an inserted value is not searched again for its own mark.
std::string replace_marks(std::string text, const TextMarks& marks) {
  for (const auto& [mark, value] : marks) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

}  // namespace nuvra::testing
