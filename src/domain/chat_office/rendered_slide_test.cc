// The drawn objects of an authored slide as the deck input carries them: the frame beside the
// kind's members, the optional keys, the required ones and the refusals.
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
  nuvra::testing::expect_record_cases<DrawnObject>({
      {R"({"kind":"shape","shape":"roundRect",)" + frame + "}", ""},
      {R"({"kind":"shape","shape":"ellipse","fill":"ff0000","stroke":null,"strokeWidth":2,)"
       R"("radius":null,"opacity":null,)" + frame + "}",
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
      {R"({"kind":"shape","shape":"star",)" + frame + "}",
       "unknown variant `star`, expected one of `rect`, `roundRect`, `ellipse`"},
      {R"({"kind":"video",)" + frame + "}",
       "unknown variant `video`, expected one of `text`, `shape`, `image`"},
      {R"({"shape":"rect",)" + frame + "}", "missing field `kind`"},
      {R"({"kind":"shape","shape":"rect","x":1,"y":2,"width":3})", "missing field `height`"},
  });
  auto shape = from_json_text<DrawnObject>(R"({"kind":"shape","shape":"roundRect",)" + frame + "}");
  ASSERT_TRUE(shape) << shape.error().text();
  const DrawnShape& s = std::get<DrawnShape>(*shape);
  EXPECT_EQ(s.shape, DrawnShapeKind::kRoundRect);
  EXPECT_FALSE(s.fill || s.stroke || s.stroke_width || s.radius || s.frame.opacity);
  EXPECT_EQ(s.frame.x, 10.0);
  auto text = from_json_text<DrawnObject>(R"({"kind":"text",)" + frame + "," + text_members + "}");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(std::get<DrawnText>(*text).underline, std::nullopt);
  EXPECT_FALSE(from_json_text<DrawnObject>(R"(["shape","rect",1,2,3,4])"));
}

}  // namespace
}  // namespace nuvra::domain::chat_office
