// The page readers on small fragments: cleaned text, attributes, meta contents, the title, the
// readable text and the pictures offered from a page.
#include "domain/image_materials/website_reading.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

// The expected values fix the order of the cleaning. Tags go before entities are decoded, so
// "&amp;lt;b&amp;gt;" can end as a literal "<b>" that is not stripped again. Spellings outside the
// decoded set, such as "&apos;", "&#38;" and "&AMP;", stay as written. The limit counts
// characters, not bytes, and falls after the trimming: "été long" cut to 4 keeps its trailing
// space.
TEST(WebsiteReadingTest, FragmentsAreCleanedToPlainText) {
  struct Case {
    std::string html;
    std::size_t limit;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"<b>Salt</b>&nbsp;&amp;&#160;Pepper", 100, "Salt & Pepper"},
           {"&amp;lt;b&amp;gt;", 100, "<b>"},
           {"&apos; &#38; &AMP; &quot;x&quot; &#39;y&#39;", 100, "&apos; &#38; &AMP; \"x\" 'y'"},
           {"  a\u00a0\u3000b \n\t c  ", 100, "a b c"},
           {"<p>\u00e9t\u00e9 long</p>", 4, "\u00e9t\u00e9 "},
           {"<br/><i> </i>", 10, ""},
       }) {
    EXPECT_EQ(clean_html_text(c.html, c.limit), c.text) << c.html;
  }
}

// A name has to match as a whole, in either case: "src" finds SRC but not the tail of data-src.
// The value comes back raw, so "a &amp; b " keeps its entity and its trailing space, and decoding
// is left to the caller.
TEST(WebsiteReadingTest, AttributesAreReadWhateverTheirQuoting) {
  struct Case {
    std::string tag;
    std::string name;
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{
           {R"(<img SRC="/a.png">)", "src", "/a.png"},
           {R"(<img src='/b.png' alt="x">)", "src", "/b.png"},
           {R"(<img src=/c.png>)", "src", "/c.png"},
           {R"(<img data-src="/lazy.png">)", "src", std::nullopt},
           {R"(<meta data-name="x" property="og:site_name">)", "name", std::nullopt},
           {R"(<meta content="a &amp; b " name=x>)", "content", "a &amp; b "},
           {"<img\nalt = \"spaced\">", "alt", "spaced"},
       }) {
    EXPECT_EQ(html_attribute_value(c.tag, c.name), c.value) << c.tag;
  }
}

TEST(WebsiteReadingTest, MetaContentAndTitle) {
  const std::vector<std::string_view> site_name = {"og:site_name", "application-name"};
  // Document order decides, not the order of the keys: "application-name" is listed second but its
  // tag comes first, so "App" wins.
  EXPECT_EQ(html_meta_content(R"(<meta name="application-name" content="App">)"
                              R"(<meta property="og:site_name" content="Site">)",
                              site_name),
            "App");
  // A match without content is passed over; one that cleans to nothing ends the search.
  EXPECT_EQ(html_meta_content(R"(<meta name="OG:SITE_NAME"><meta property="og:site_name" )"
                              R"(content="Site &amp;&nbsp;Co">)",
                              site_name),
            "Site & Co");
  EXPECT_EQ(html_meta_content(R"(<meta name="og:site_name" content=" &nbsp; ">)"
                              R"(<meta name="application-name" content="App">)",
                              site_name),
            std::nullopt);
  // The name wins over the property, even when only the property is wanted.
  EXPECT_EQ(html_meta_content(R"(<meta name="x" property="og:site_name" content="S">)", site_name),
            std::nullopt);

  // The title is 159 + 2 + 39 = 200 characters and the result 160, so the cut falls right after
  // the space, which stays.
  const std::string long_title = std::string(159, 'a') + " b" + std::string(39, 'c');
  EXPECT_EQ(html_title("<TITLE lang=en>" + long_title + "</title>"), std::string(159, 'a') + " ");
  EXPECT_EQ(html_title("<title> <b></b> </title>"), std::nullopt);
  EXPECT_EQ(html_title("<p>no title</p>"), std::nullopt);
}

TEST(WebsiteReadingTest, PageTextLeavesOutWhatIsNotShown) {
  const std::string html =
      "<html><head><title>T</title><style>p{color:red}</style>"
      "<script type=\"x\">var a = '<p>';</script></head><body><!-- note -->"
      "<h1>Lamp</h1><noscript>enable</noscript><template><p>t</p></template>"
      "<svg viewBox=\"0 0 1 1\"><text>icon</text></svg><p>Warm &amp; bright</p></body></html>";
  // The title counts as page text. Dropped elements and tags still part the words, or this would
  // read "TLamp". The script holds a "<p>" in a string, so it has to go as a whole, with its
  // content.
  EXPECT_EQ(html_page_text(html), "T Lamp Warm & bright");
  // The input has 5,002 characters, enough to reach the cap.
  EXPECT_EQ(char_count(html_page_text(std::string(5000, 'x') + " y")), 4000u);
}

TEST(WebsiteReadingTest, StructuredDataScriptsThatParse) {
  // The first script has the right type but does not parse, the last parses but has another type.
  // The middle one shows that letter case, single quotes and an attribute before the type do not
  // matter.
  const std::string html = R"(<script type="application/ld+json">{not json}</script>)"
                           R"(<SCRIPT data-x=1 TYPE='application/ld+json'>[1, {"a": "b"}]</script>)"
                           R"(<script type="text/javascript">{"skip": true}</script>)";
  const auto values = html_json_ld_values(html);
  // An assertion rather than an expectation, since values[0] is read next.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(boost::json::serialize(values[0]), R"([1,{"a":"b"}])");
}

TEST(WebsiteReadingTest, PicturesOfferedFromAPage) {
  const std::string page = "https://shop.example.com/p/lamp";
  const std::string html =
      R"(<meta property="og:image" content="/social.png" alt="Social &amp; more">)"
      R"(<meta name="twitter:image" content="/vector.svg">)"
      R"(<meta name="og:image">)"
      R"(<img src="/social.png" alt="again">)"
      R"(<img src="/wide.jpg" width="1" height="400">)"
      R"(<img class="tracking-pixel" src="/t.png">)"
      R"(<img srcset=" /small.webp 1x, /large.webp 2x" src="/plain.png" alt="Lamp">)"
      R"(<img srcset=" , " src="/fallback.png">)"
      R"(<img data-lazy-src="lazy.png">)"
      R"(<img src="/logo.svg">)"
      R"(<img src="/anim.GIF">)"
      R"(<img src="/a.png?frame=b.gif">)"
      R"(<img src="http://shop.example.com/plain-http.png">)"
      R"(<img src="data:image/png;base64,AAAA">)";
  // The second /social.png is a duplicate and the first alt stays. An SVG is refused as a social
  // preview but accepted from an img tag. A width of 1 is enough to drop /wide.jpg, and the first
  // srcset entry beats src unless the set is blank. The GIF test ignores case and looks at the
  // path, not the query, so /a.png?frame=b.gif stays. Plain http and data URLs are dropped.
  const std::vector<WebsiteImageCandidate> expected = {
      {"https://shop.example.com/social.png", "Social & more", "Social preview image"},
      {"https://shop.example.com/small.webp", "Lamp", "Responsive website image"},
      {"https://shop.example.com/fallback.png", "", "Website image"},
      {"https://shop.example.com/p/lazy.png", "", "Lazy-loaded website image"},
      {"https://shop.example.com/logo.svg", "", "Website image"},
      {"https://shop.example.com/a.png?frame=b.gif", "", "Website image"},
  };
  EXPECT_EQ(collect_website_image_candidates(html, page), expected);

  // Thirteen different pictures, one over the cap: the first twelve stay and the thirteenth is
  // left out.
  std::string many;
  for (int i = 1; i <= 13; ++i) many += fmt::format(R"(<img src="/{}.png">)", i);
  const auto capped = collect_website_image_candidates(many, page);
  ASSERT_EQ(capped.size(), 12u);
  EXPECT_EQ(capped.back().url, "https://shop.example.com/12.png");
}

}  // namespace
}  // namespace nuvra::domain::image_materials
