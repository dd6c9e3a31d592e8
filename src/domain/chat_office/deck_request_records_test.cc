// The deck request as the interface sends it: a title and slides required, unknown keys
// skipped at every level, free values passed on (null as none) and short array forms.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/chat_office/office_writer.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;

// Covers the object form, matched by key, and the array form, matched by position, for the deck,
// its slides and a slide's scene.
TEST(DeckRequestRecords, DeckSlideAndSceneForms) {
  const std::string scene = R"([1280,720,"ffffff",[]])";
  // An empty second string marks input that must be read; otherwise it is the expected error. In
  // the array form the title is the second element and the slides the third, so `[null,"T",[]]` is
  // complete while `[null,"T"]` stops before a required one. A list key may be left out but may
  // not be null. 4294967296 is one more than a u32 can hold.
  nuvra::testing::expect_record_cases<CreateChatOfficeDeckInput>({
      {R"({"title":"T","slides":[]})", ""},
      {R"({"title":"T","slides":[],"designSystem":null,"extra":{"any":[1]}})", ""},
      {R"([null,"T",[]])", ""},
      {R"([null,"T",[],null,null,null,{"k":1},null,null,["grid"],null,null,null,null])", ""},
      {R"({"slides":[]})", "missing field `title`"},
      {R"({})", "missing field `title`"},
      {R"({"title":"T","slides":[],"layoutPool":null})", "invalid type: null, expected a sequence"},
      {R"([null,"T"])",
       "invalid length 2, expected struct CreateChatOfficeDeckInput with 14 elements"},
      {R"({"title":"T","slides":[{"title":"s","bullets":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"title":"T","slides":[{"title":"s","visual":{"width":1,"height":1,"background":"x"}}]})",
       "missing field `elements`"},
      {R"({"title":"T","slides":[{"title":"s","visual":[1280.0,720,"x",[]]}]})",
       "invalid type: floating point `1280.0`, expected u32"},
      {R"({"title":"T","slides":[{"title":"s","visual":[4294967296,720,"x",[]]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"title":"T","slides":[{"title":"s","visual":[1,1,"x",[],1]}]})",
       "invalid length 5, expected fewer elements in array", "trailing characters"},
  });
  // The scene is the seventh element of a slide's array form, hence the four nulls after the
  // bullets. A null scene counts as none, but a number is refused.
  nuvra::testing::expect_record_cases<ChatOfficeDeckSlideInput>({
      {R"({"title":"s","note":1})", ""},
      {R"(["s"])", ""},
      {R"(["s",["a"],null,null,null,null,)" + scene + "]", ""},
      {R"({"title":"s","visual":null})", ""},
      {R"({"title":"s","visual":7})", "invalid type: integer `7`, expected struct SlideScene"},
  });
  // Left-out lists come back empty and a null design system as unset, while the free value
  // `nodeModel` is carried under its own key.
  auto bare = read_deck_request(bj::parse(R"({"title":"T","slides":[{"title":"s"}],)"
                                          R"("designSystem":null,"nodeModel":{"n":1}})"));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->layout_pool.empty());
  EXPECT_FALSE(bare->design_system);
  EXPECT_EQ(bare->carried, (bj::object{{"nodeModel", bj::object{{"n", 1}}}}))
      << "a null free value is not carried";
  ASSERT_EQ(bare->slides.size(), 1u);
  EXPECT_TRUE(bare->slides[0].bullets.empty());
  EXPECT_FALSE(bare->slides[0].visual);
  // The scene is given as an array here, so width and background are taken from its first and
  // third elements.
  auto drawn = from_json_text<ChatOfficeDeckSlideInput>(R"({"title":"s","visual":)" + scene + "}");
  ASSERT_TRUE(drawn) << drawn.error().text();
  ASSERT_TRUE(drawn->visual);
  EXPECT_EQ(drawn->visual->width, 1280u);
  EXPECT_EQ(drawn->visual->background, "ffffff");
}

}  // namespace
}  // namespace nuvra::domain::chat_office
