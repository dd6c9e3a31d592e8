// The elements of an authored slide as the deck input carries them: the box beside the kind's
// members, the optional keys, the required ones in their order and the refusals.
#include "domain/chat_office/rendered_slide.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::domain::chat_office {
namespace {

TEST(RenderedSlideElements, ReadWithTheirRules) {
  const std::string frame = R"("x":10,"y":-2.5,"width":300,"height":200)";
  const std::string text_members =
      R"("text":"Hi","fontFamily":"Arial","fontSize":40,"bold":true,"italic":false,)"
      R"("color":"111111","letterSpacing":0.5)";
  nuvra::testing::expect_record_cases<Element>({
      {R"({"kind":"shape","shape":"roundRect",)" + frame + "}", ""},
      {R"({"kind":"shape","shape":"ellipse","fill":"ff0000","stroke":null,"strokeWidth":2,)"
       R"("radius":null,"opacity":null,)" +
           frame + "}",
       ""},
      {R"({"kind":"text",)" + frame + "," + text_members + R"(,"underline":true,"note":"x"})", ""},
      {R"({"kind":"text","underline":null,)" + frame + "," + text_members + "}", ""},
      {R"({"kind":"image","dataUrl":"data:image/png;base64,AA==","opacity":0.5,)" + frame + "}",
       ""},
      {R"({"kind":"text",)" + frame +
           R"(,"text":"Hi","fontFamily":"Arial","fontSize":40,"bold":true,"italic":false,)"
           R"("color":"111111"})",
       "missing field `letterSpacing`"},
      {R"({"kind":"text",)" + frame +
           R"(,"text":"Hi","fontFamily":"Arial","fontSize":40,"italic":false,"color":"1",)"
           R"("letterSpacing":0})",
       "missing field `bold`"},
      // Of several missing members the first in the variant's order is named.
      {R"({"kind":"text",)" + frame + R"(,"color":"1"})", "missing field `text`"},
      {R"({"kind":"shape","shape":"star",)" + frame + "}",
       "unknown variant `star`, expected one of `rect`, `roundRect`, `ellipse`"},
      {R"({"kind":"video",)" + frame + "}",
       "unknown variant `video`, expected one of `text`, `shape`, `image`"},
      {R"({"shape":"rect",)" + frame + "}", "missing field `kind`"},
      {R"({"kind":"shape","shape":"rect","x":1,"y":2,"width":3})", "missing field `height`"},
      // The box is checked before the content, its four edges in order.
      {R"({"kind":"video","height":4,"width":3})", "missing field `x`"},
      {R"({"x":1,"height":4})", "missing field `y`"},
      {R"({"kind":"image",)" + frame + "}", "missing field `dataUrl`"},
      {R"({"kind":"shape","shape":"rect","opacity":"half",)" + frame + "}",
       R"(invalid type: string "half", expected f64)"},
      {R"(["shape","rect",1,2,3,4])", "invalid type: sequence, expected struct Element"},
      {R"("rect")", R"(invalid type: string "rect", expected struct Element)"},
  });
  auto shape = from_json_text<Element>(R"({"kind":"shape","shape":"roundRect",)" + frame + "}");
  ASSERT_TRUE(shape) << shape.error().text();
  const ShapeContent& s = std::get<ShapeContent>(shape->content);
  EXPECT_EQ(s.shape, ShapeKind::kRoundRect);
  EXPECT_FALSE(s.fill || s.stroke || s.stroke_width || s.radius || shape->opacity);
  EXPECT_EQ(shape->x, 10.0);
  EXPECT_EQ(shape->y, -2.5);
  auto text = from_json_text<Element>(R"({"kind":"text",)" + frame + "," + text_members + "}");
  ASSERT_TRUE(text) << text.error().text();
  const TextContent& t = std::get<TextContent>(text->content);
  EXPECT_EQ(t.underline, std::nullopt);
  EXPECT_EQ(t.letter_spacing, 0.5);
  EXPECT_EQ(t.font_family, "Arial");
  // A key given twice in the text form is refused by name, the box's own or the content's.
  const struct {
    std::string text, error;
  } twice[] = {
      {R"({"kind":"shape","shape":"rect",)" + frame + R"(,"x":11})", "duplicate field `x`"},
      {R"({"kind":"image","kind":"text",)" + frame + "}", "duplicate field `kind`"},
      {R"({"kind":"shape","shape":"rect","fill":"1","fill":"2",)" + frame + "}",
       "duplicate field `fill`"},
  };
  for (const auto& c : twice) {
    auto read = from_json_text<Element>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
  }
}

}  // namespace
}  // namespace nuvra::domain::chat_office
