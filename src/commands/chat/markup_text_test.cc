// Plain words from markup: the order of the steps decides what survives.
#include "commands/chat/markup_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::commands::chat {
namespace {

TEST(MarkupToPlainText, StepsApplyInOrder) {
  struct Case {
    std::string markup;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"a &lt;b&gt; c", "a <b> c"},
      {"&amp;lt;", "&lt;"},
      {"it&apos;s &#39;x&#39; &quot;y&quot;", "it&apos;s 'x' \"y\""},
      {"cited[12] here ] too", "cited here ] too"},
      {"kept <unclosed and lost", "kept"},
      {"kept [unclosed note", "kept"},
      {"a >> b > c", "a b > c"},
      {"\n one\t two\u00a0three&nbsp;four  ", "one two three four"},
      {"x &lt;y", "x <y"},
  };
  for (const Case& c : cases) EXPECT_EQ(markup_to_plain_text(c.markup), c.plain) << c.markup;
}

}  // namespace
}  // namespace nuvra::commands::chat
