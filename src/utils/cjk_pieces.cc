// CJK run pieces.
#include "utils/cjk_pieces.h"

#include "utils/text.h"

namespace nuvra {

void push_char_piece(std::vector<char32_t>& run, std::vector<std::string>& tokens) {
  if (run.size() == 1) {
    std::string one;
    append_utf8(one, run[0]);
    tokens.push_back(std::move(one));
  }
  // Starting at 1 gives n - 1 pairs for n characters: three yield (0,1) and (1,2), while an empty
  // or single-character run yields none.
  for (std::size_t i = 1; i < run.size(); ++i) {
    std::string pair;
    append_utf8(pair, run[i - 1]);
    append_utf8(pair, run[i]);
    tokens.push_back(std::move(pair));
  }
  run.clear();
}

}  // namespace nuvra
