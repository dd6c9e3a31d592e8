// The title a phone's first message gives its new thread.
#include "commands/nuvra_link/mobile_chat_intent_accept.h"

#include <gtest/gtest.h>

namespace nuvra::commands::nuvra_link {
namespace {

TEST(MobileThreadTitle, TwelveWordsAndFortyEightCharacters) {
  struct Case {
    std::string text;
    std::string title;
  };
  const Case cases[] = {
      {"  one two\nthree\t four  ", "one two three four"},
      {"a b c d e f g h i j k l m n o p q r s t", "a b c d e f g h i j k l"},
      {std::string(100, 'w'), std::string(48, 'w')},
      {"\xc3\xa9t\xc3\xa9 " + std::string(60, 'x'), "\xc3\xa9t\xc3\xa9 " + std::string(44, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(mobile_thread_title(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace nuvra::commands::nuvra_link
