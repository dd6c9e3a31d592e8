// The flush of a pending CJK run into search tokens.
#include "utils/cjk_pieces.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

// A pending CJK run becomes its character alone or its overlapping pairs, and is emptied;
// tokens already in the list stay in front.
TEST(PushCharPiece, RunsBecomeTheirPieces) {
  struct Case {
    std::u32string run;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {U"", {"kept"}},
      {U"\u4e2d", {"kept", "\u4e2d"}},
      {U"\u4e2d\u6587", {"kept", "\u4e2d\u6587"}},
      {U"\u4e2d\u6587\u5b57", {"kept", "\u4e2d\u6587", "\u6587\u5b57"}},
      {U"\U00020000\uac00", {"kept", "\U00020000\uac00"}},
  };
  for (const Case& c : cases) {
    std::vector<char32_t> run(c.run.begin(), c.run.end());
    std::vector<std::string> tokens{"kept"};
    push_char_piece(run, tokens);
    EXPECT_EQ(tokens, c.tokens) << c.run.size();
    EXPECT_TRUE(run.empty());
  }
}

}  // namespace
}  // namespace nuvra
