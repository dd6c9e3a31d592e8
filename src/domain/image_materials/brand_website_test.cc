// A brand kit proposed from a website: names from structured data and meta tags, theme and CSS
// colours by mode, fonts, icons and logos, and the whole import from a loopback site with its
// same-origin stylesheets.
#include "domain/image_materials/brand_website.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/image_materials/brand_kit.h"
#include "domain/image_materials/website_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::image_materials {
namespace {

constexpr std::string_view kBrandPage = "https://brand.example.com/";

// Reads the page with no network involved. The fixed address matters to the results: relative
// links resolve against it, and its host becomes the title when the page names nothing better.
BrandWebsiteInspection brand_of(std::string_view html, std::string_view css = "") {
  return read_brand_website(kBrandPage, html, css);
}

// The JSON goes in as an argument, not as part of the format string, so its braces need no
// doubling. Joining several results gives a page with several scripts, in that order.
std::string ld(std::string_view json) {
  return fmt::format(R"(<script type="application/ld+json">{}</script>)", json);
}

TEST(SameOriginStylesheet, OnlyHttpsLinksOfThePagesOwnOrigin) {
  const std::string page = "https://brand.example.com/about/";
  // Each pair holds a tag and the address expected from it. A missing port counts as 443, so the
  // link that spells out :443 matches a page that has none, and the port stays in the result while
  // the host is lowered. The same host on 8443, another host, or plain http gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(<link rel="alternate stylesheet" href="a.css">)",
       "https://brand.example.com/about/a.css"},
      {R"(<link rel="STYLESHEET" href="/b.css">)", "https://brand.example.com/b.css"},
      // The words of rel are split at any Unicode white space (here an ideographic space).
      {"<link rel=\"alternate\xE3\x80\x80stylesheet\" href=\"/j.css\">",
       "https://brand.example.com/j.css"},
      {R"(<link rel="stylesheet" href="https://BRAND.example.com:443/c.css">)",
       "https://brand.example.com:443/c.css"},
      {R"(<link rel="stylesheets" href="/d.css">)", std::nullopt},
      {R"(<link rel="icon" href="/e.css">)", std::nullopt},
      {R"(<link href="/f.css">)", std::nullopt},
      {R"(<link rel="stylesheet">)", std::nullopt},
      {R"(<link rel="stylesheet" href="http://brand.example.com/g.css">)", std::nullopt},
      {R"(<link rel="stylesheet" href="https://cdn.example.com/h.css">)", std::nullopt},
      {R"(<link rel="stylesheet" href="https://brand.example.com:8443/i.css">)", std::nullopt},
  };
  for (const auto& [tag, out] : cases) {
    EXPECT_EQ(same_origin_stylesheet_link(tag, page), out) << tag;
  }
  // A page address that cannot be parsed leaves nothing to resolve against or to compare origins
  // with, so even a root-relative link gives none.
  EXPECT_EQ(same_origin_stylesheet_link(R"(<link rel="stylesheet" href="/a.css">)", "not a url"),
            std::nullopt);
}

TEST(BrandWebsiteTest, NameAndDescriptionComeFromTheFirstSourceThatHasThem) {
  struct Case {
    const char* name;
    std::string html;
    std::string title;
    std::string description;
  };
  // Name and description are filled separately. In the second case "Acme" comes from the first
  // script and "Later" from the second, because the Organization has no description. In the first
  // case the WebSite object has the right type but no name, so the walk goes on to the
  // Organization. In "meta names", application-name beats an og:title that stands before it, and
  // the last case falls back to the host.
  const std::vector<Case> cases = {
      {"graph",
       ld(R"({"@graph":[{"@type":"WebSite","url":"x"},)"
          R"({"@type":"Organization","name":"Acme &amp; Co","description":"Tools"}]})"),
       "Acme & Co", "Tools"},
      {"type list and later script",
       ld(R"({"@type":["Thing","Organization"],"name":"Acme"})") +
           ld(R"({"@type":"SoftwareApplication","name":"App","description":"Later"})"),
       "Acme", "Later"},
      {"members in key order",
       ld(R"({"z":{"@type":"WebSite","name":"Z"},"a":{"@type":"WebSite","name":"A"}})"), "A", ""},
      {"types that do not count",
       ld(R"([{"@type":"website","name":"W"},{"@type":"Corporation","name":"C"}])") +
           "<title>Title</title>",
       "Title", ""},
      {"meta names",
       R"(<meta property="og:title" content="OG"><meta name="application-name" )"
       R"(content="App"><meta name="og:description" content="D1">)"
       R"(<meta name="description" content="D2">)",
       "App", "D1"},
      {"nothing", "<p>hello</p>", "brand.example.com", ""},
  };
  for (const Case& c : cases) {
    const BrandWebsiteInspection got = brand_of(c.html);
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.description, c.description) << c.name;
  }
}

// Flattens each proposal to "value mode source evidence", with "-" for an absent part, so that one
// vector comparison covers the order, the number and every field of the proposals.
std::vector<std::string> colours(const BrandWebsiteInspection& got) {
  std::vector<std::string> out;
  for (const auto& s : got.color_candidates) {
    out.push_back(fmt::format("{} {} {} {}", s.value, s.mode.value_or("-"), s.source.value_or("-"),
                              s.evidence));
  }
  return out;
}

// Values are trimmed and upper-cased, and the media query is matched in any letter case. A colour
// word, rgb() and a five-digit hex are dropped. The repeated #ff00aa is still listed, so theme
// colours are not made unique among themselves.
TEST(BrandWebsiteTest, ThemeColoursByMode) {
  const auto got = brand_of(
      R"(<meta name="theme-color" content=" #ff00aa "><meta name="theme-color" )"
      R"x(media="(prefers-color-scheme: DARK)" content="#123"><meta name="theme-color" )x"
      R"x(content="red"><meta name="theme-color" content="rgb(1,2,3)">)x"
      R"(<meta name="theme-color" content="#12345"><meta name="theme-color" content="#ff00aa">)");
  EXPECT_EQ(colours(got),
            (std::vector<std::string>{"#FF00AA light website_theme_color HTML meta theme-color",
                                      "#123 dark website_theme_color HTML meta theme-color",
                                      "#FF00AA light website_theme_color HTML meta theme-color"}));
}

TEST(BrandWebsiteTest, CssTokensByRuleAndMode) {
  const std::string css = R"(
:root { --primary: #111111; --Brand-Ink: #abc; --accent: #222222; }
.button { --primary: #333333; --brand-button: #444444; --accent-color: #555555; }
html { --accent: #666666; }
body { --primary: #777777; --secondary: #888888; }
@media (min-width: 10px) { .card { --brand-card: #999999; } }
@media (prefers-color-scheme: dark) { .x { --brand-night: #AAAAAA; } }
[data-theme="dark"] { --primary: #bbbbbb; }
.dark .panel { --brand-ink: #ABC; }
.plain { --color: #cccccc; --brand-word: #ddd; }
)";
  // The theme colour already holds #111111 for the light look, so --primary from :root adds
  // nothing, and the later --primary from body is the one proposed. The --accent of html does not
  // displace the one from :root. From .button come --brand-button and --accent-color but not its
  // --primary. Light and dark are kept apart: #ABC appears once for each. Hex digits are
  // upper-cased, while a token's name keeps its spelling.
  const auto got = brand_of(R"(<meta name="theme-color" content="#111111">)", css);
  EXPECT_EQ(colours(got), (std::vector<std::string>{
                              "#111111 light website_theme_color HTML meta theme-color",
                              "#ABC light website_css_token CSS token --Brand-Ink",
                              "#222222 light website_css_token CSS token --accent",
                              "#444444 light website_css_token CSS token --brand-button",
                              "#555555 light website_css_token CSS token --accent-color",
                              "#777777 light website_css_token CSS token --primary",
                              "#888888 light website_css_token CSS token --secondary",
                              "#999999 light website_css_token CSS token --brand-card",
                              "#AAAAAA dark website_css_token CSS token --brand-night",
                              "#BBBBBB dark website_css_token CSS token --primary",
                              "#ABC dark website_css_token CSS token --brand-ink",
                          }));

  // A ninth distinct light token is dropped while dark ones are still taken.
  std::string many = ":root {";
  // The counter has to stay a single digit, since it is also the sixth hex digit of the colour:
  // brand-1 is #000001 and brand-9 is #000009.
  for (int i = 1; i <= 9; ++i) many += fmt::format(" --brand-{}: #00000{};", i, i);
  many += " }\n.dark { --brand-x: #FFFFFF; }";
  const auto capped = colours(brand_of("", many));
  // Eight light tokens and one dark one make nine. An ASSERT is needed here because the next lines
  // index up to 8.
  ASSERT_EQ(capped.size(), 9u);
  EXPECT_EQ(capped[7], "#000008 light website_css_token CSS token --brand-8");
  EXPECT_EQ(capped[8], "#FFFFFF dark website_css_token CSS token --brand-x");
}

// Checks that proposals are already in the form a saved kit wants: validation must hand back equal
// records, so any difference in letter case, source name or evidence between reader and validator
// shows up here.
TEST(BrandWebsiteTest, ProposedColoursSaveAsConfirmedRecords) {
  const auto got = brand_of(R"(<meta name="theme-color" content="#0a0b0c">)",
                            "@media (prefers-color-scheme: dark) { :root { --primary: #fff; } }");
  ImageMaterialBrandKit kit;
  for (const auto& s : got.color_candidates) {
    (s.mode == "dark" ? kit.dark_colors : kit.colors).push_back(s.value);
    // Dereferencing mode and source relies on colour proposals having both; font proposals have
    // neither and could not go through this loop.
    kit.color_records.push_back({s.value, *s.mode, *s.source, s.evidence, true});
  }
  auto checked = validate_brand_kit(ImageMaterialKind::kBrand, kit);
  ASSERT_TRUE(checked) << checked.error().text();
  // There are two layers to check: the outer result says whether validation failed, the inner
  // optional whether any kit came back.
  ASSERT_TRUE(*checked);
  EXPECT_EQ((*checked)->color_records, kit.color_records);
}

// At most one family is taken from each declaration, without its quotes, and the page's own style
// attributes come before the stylesheet. Generic families, var(), icon and emoji fonts, a name of
// digits only and the declaration with !important give nothing. "inter display" is dropped as a
// repeat of "Inter Display", so names are compared without regard to letter case.
TEST(BrandWebsiteTest, FontFamilies) {
  const std::string html = R"(<p style="font-family: 'Inter Display', Arial, sans-serif">x</p>)";
  const std::string css = R"(
body { font-family: system-ui, sans-serif; }
h1 { font-family: var(--heading); }
h2 { font-family: "Playfair" !important; }
i { font-family: "Font Awesome 6 Free"; }
em { font-family: NotoColorEmoji; }
code { --font-mono: "JetBrains Mono", monospace; }
p { font-family: inter display; }
b { font-family: "123"; }
s { font-family: '思源黑体'; }
)";
  std::vector<std::string> fonts;
  for (const auto& f : brand_of(html, css).font_candidates) {
    EXPECT_FALSE(f.mode || f.source) << f.value;
    fonts.push_back(f.value + " / " + f.evidence);
  }
  EXPECT_EQ(fonts, (std::vector<std::string>{"Inter Display / CSS font-family",
                                             "JetBrains Mono / CSS token --font-mono",
                                             "思源黑体 / CSS font-family"}));
}

// The two icons take two of the six places, which leaves four for logos, so l4.png and l5.png fall
// off the end. A logo is recognised here by its class in any letter case (l1), by its id (l2), or
// by its address alone (brand-mark.webp and /logos/l3.png). The hero picture has none of these,
// and favicon.ico gives no entry.
TEST(BrandWebsiteTest, IconsComeBeforeLogosAndSixAtMost) {
  const std::string html =
      R"(<link rel="shortcut icon" href="/favicon.ico"><link rel="icon" href="/icon.svg">)"
      R"(<link rel="apple-touch-icon" href="/touch.png"><link rel="stylesheet" href="/a.css">)"
      R"(<img src="/hero.png" alt="Hero"><img class="site-Logo" src="/l1.png" alt="Acme">)"
      R"(<img id="wordmark" src="/l2.svg"><img src="/brand-mark.webp">)"
      R"(<img src="/logos/l3.png"><img alt="logo" src="/l4.png"><img alt="logo" src="/l5.png">)";
  std::vector<std::string> logos;
  for (const auto& l : brand_of(html).logo_candidates) logos.push_back(l.url + " " + l.evidence);
  EXPECT_EQ(logos,
            (std::vector<std::string>{"https://brand.example.com/icon.svg Website icon",
                                      "https://brand.example.com/touch.png Website icon",
                                      "https://brand.example.com/l1.png Website logo",
                                      "https://brand.example.com/l2.svg Website logo",
                                      "https://brand.example.com/brand-mark.webp Website logo",
                                      "https://brand.example.com/logos/l3.png Website logo"}));
}

TEST(BrandWebsiteTest, SignalsLeaveOutWhatTheyDoNotHave) {
  BrandWebsiteInspection got =
      brand_of(R"(<meta name="theme-color" content="#fff"><p style="font-family: Inter;">Hi</p>)");
  // Only mode and source disappear when they have no value. The empty description and the empty
  // lists stay in the JSON, so a reader can count on those keys. A three-digit colour is
  // upper-cased but not widened to six digits.
  EXPECT_EQ(to_json_text(got),
            R"({"website":"https://brand.example.com/","title":"brand.example.com",)"
            R"("description":"","colorCandidates":[{"value":"#FFF","evidence":)"
            R"("HTML meta theme-color","mode":"light","source":"website_theme_color"}],)"
            R"("fontCandidates":[{"value":"Inter","evidence":"CSS font-family"}],)"
            R"("logoCandidates":[],"imageCandidates":[],"pageText":"Hi"})");
}

TEST(BrandWebsiteTest, AnEmptyModeOrSourceIsLeftOutAsAnAbsentOne) {
  EXPECT_EQ(to_json_text(BrandWebsiteSignal{"#FFF", "e", std::string(), std::string()}),
            R"({"value":"#FFF","evidence":"e"})");
  EXPECT_EQ(to_json_text(BrandWebsiteSignal{"#FFF", "e", std::string("dark"), std::string()}),
            R"({"value":"#FFF","evidence":"e","mode":"dark"})");
}

TEST(BrandWebsiteTest, TheSiteAndItsOwnStylesheetsAreRead) {
  LoopbackWebsite site("brand.example.com");
  auto& server = site.server;
  // The first three links are of another host, port or scheme and do not count towards the limit
  // of eight. The remaining ones are of the page's own origin: missing, 1 and "2 b" here, then 3
  // to 8 from the loop, nine in all.
  std::string links = R"(<link rel="stylesheet" href="https://cdn.brand.example.com/x.css">)"
                      R"(<link rel="stylesheet" href="https://brand.example.com:8443/y.css">)"
                      R"(<link rel="stylesheet" href="http://brand.example.com/z.css">)"
                      R"(<link rel="preload stylesheet" href="/missing.css">)"
                      R"(<link rel="Stylesheet" href="/1.css?v=2#top">)"
                      R"(<link rel="stylesheet" href="/2 b.css">)";
  for (int i = 3; i <= 8; ++i) links += fmt::format(R"(<link rel="stylesheet" href="/{}.css">)", i);
  server.set_answer(http_answer("200 OK", "Content-Type: text/html\r\n",
                                "<title>Acme</title>" + links + "<p>Welcome</p>"));
  // The body of the 404 holds a valid --primary, so a reader that ignored the status would propose
  // #000 instead of the #010101 expected below. The failed address still uses up one of the eight
  // places.
  server.set_answer_for("/missing.css", http_answer("404 Not Found", "", ":root{--primary:#000}"));
  // The query is part of the request but the fragment #top is not. The sheet is accepted although
  // it is labelled text/plain.
  server.set_answer_for("/1.css?v=2", http_answer("200 OK", "Content-Type: text/plain\r\n",
                                                  ":root { --primary: #010101; }"));
  server.set_answer_for("/2%20b.css", http_answer("200 OK", "", ".a { --brand-two: #020202; }"));
  server.set_answer_for("/7.css", http_answer("200 OK", "", "body { font-family: Lato; }"));
  // The ninth link of the page's own origin is not fetched.
  server.set_answer_for("/8.css", http_answer("200 OK", "", ":root { --brand-eight: #080808 }"));

  auto got = extract_brand_kit_from_website("brand.example.com");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->website, "https://brand.example.com/");
  EXPECT_EQ(got->title, "Acme");
  EXPECT_EQ(got->page_text, "Acme Welcome");
  EXPECT_EQ(colours(*got),
            (std::vector<std::string>{"#010101 light website_css_token CSS token --primary",
                                      "#020202 light website_css_token CSS token --brand-two"}));
  ASSERT_EQ(got->font_candidates.size(), 1u);
  EXPECT_EQ(got->font_candidates[0].value, "Lato");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 9u);  // the page and eight stylesheets
  std::vector<std::string> targets;
  // Keeps the method and target of each request line. Entry 0 is the page, so stylesheet n is
  // entry n, and the order shows that sheets are fetched as the page lists them.
  for (const std::string& r : requests) targets.push_back(r.substr(0, r.find(" HTTP/1.1")));
  EXPECT_EQ(targets[1], "GET /missing.css");
  EXPECT_EQ(targets[2], "GET /1.css?v=2");
  EXPECT_EQ(targets[3], "GET /2%20b.css");
  EXPECT_EQ(targets[8], "GET /7.css");
  const std::string& sheet = requests[2];
  EXPECT_NE(sheet.find("Accept: text/css\r\n"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("Accept-Encoding: identity\r\n"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("User-Agent"), std::string::npos) << sheet;

  // Only the page itself can fail the import.
  server.set_answer(http_answer("200 OK", "Content-Type: image/png\r\n", "x"));
  EXPECT_EQ(extract_brand_kit_from_website("brand.example.com").error().text(),
            "The website did not return an HTML page");
}

TEST(BrandWebsiteTest, StylesheetsUpToTheLimitAreReadWithBadBytesReplaced) {
  LoopbackWebsite site("brand.example.com");
  auto& server = site.server;
  server.set_answer(http_answer(
      "200 OK", "Content-Type: text/html\r\n",
      R"(<link rel="stylesheet" href="/exact.css"><link rel="stylesheet" href="/over.css">)"
      R"(<link rel="stylesheet" href="/latin.css">)"));
  // Pads with spaces, which mean nothing to CSS, so the token stays readable and only the size
  // decides whether the sheet counts.
  const auto padded = [](std::string css, std::size_t size) {
    css.resize(size, ' ');
    return css;
  };
  server.set_answer_for("/exact.css",
                        http_answer("200 OK", "", padded(":root{--primary:#111111}", 1'000'000)));
  // No declared length: only the bytes read show that it is one too long.
  server.set_answer_for("/over.css", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                         padded(":root{--brand-two:#222222}", 1'000'001));
  // A lone 0xE9 is not valid UTF-8. It sits in a comment, and the token after it must still be
  // read, which shows that one bad byte does not cost the whole sheet.
  server.set_answer_for("/latin.css",
                        http_answer("200 OK", "", "/* caf\xe9 */ :root{--brand-three:#333333}"));
  auto got = extract_brand_kit_from_website("brand.example.com");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(colours(*got),
            (std::vector<std::string>{"#111111 light website_css_token CSS token --primary",
                                      "#333333 light website_css_token CSS token --brand-three"}));

  EXPECT_EQ(bounded_lossy_text("caf\xe9"), std::optional<std::string>("caf\xef\xbf\xbd"));
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(bounded_lossy_text("a\xff" "b"), std::optional<std::string>("a\xef\xbf\xbd" "b"));
  EXPECT_TRUE(bounded_lossy_text(std::string(1'000'000, 'a')));
  EXPECT_FALSE(bounded_lossy_text(std::string(1'000'001, 'a')));
}

}  // namespace
}  // namespace nuvra::domain::image_materials
