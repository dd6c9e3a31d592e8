// Page text extraction and page media: JSON bodies, HTML detection, entities, blocks, the
// main-content rule, windows, and the media candidates' rules.
#include "domain/connectors/adapters/browser_automation/page_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;

// Checks text extraction and media collection through the public functions, with bodies built in
// memory. The filler built here has an exact length, with a space at every tenth character, so
// tests can place content precisely around the limits of the code: 200 bytes for HTML detection,
// 200 characters for a usable page, and the 512 and 8000 window bounds. Since the filler is ASCII,
// its bytes and characters agree. The text tests mostly go through extract_page_text, while
// windows, entities and the small parsers are also called directly.
std::string words(std::size_t chars, char fill = 'a') {
  std::string out;
  while (out.size() < chars) {
    if (!out.empty() && out.size() % 10 == 9) {
      out.push_back(' ');
    } else {
      out.push_back(fill);
    }
  }
  return out;
}

TEST(PageTextTest, JsonBodyIsKeptParsed) {
  // Seven characters are far below the 200 that text pages need, so this passes only because
  // parsed JSON returns before that check. The outer spaces are trimmed from the content and not
  // counted.
  auto page = extract_page_text("https://a.example/", "application/json", " {\"a\":1} ",
                                std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content, "{\"a\":1}");
  EXPECT_EQ(page->total_chars, 7u);
  ASSERT_TRUE(page->json);
  EXPECT_EQ(*page->json, (bj::value(bj::object{{"a", 1}})));
  // A JSON type with a broken short body is read as text, and is too short.
  auto broken = extract_page_text("https://a.example/", "application/json", std::string(150, '{'),
                                  std::nullopt, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "web_http_page_needs_browser");
  EXPECT_TRUE(broken.error().browser_fallback);
}

TEST(PageTextTest, DoctypeServedAsPlainTextIsHtml) {
  // The upper-case doctype shows that the match ignores case and overrides the plain-text type.
  // The 300 filler characters keep the page above the minimum length.
  const std::string body = "<!DOCTYPE HTML><title>T &amp; U</title><p>" + words(300) + "</p>";
  auto page =
      extract_page_text("https://a.example/", "text/plain", body, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "T & U");
  EXPECT_EQ(page->content.find("<p>"), std::string::npos);
}

TEST(PageTextTest, HtmlIsSeenInTheFirst200BytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string body;
    bool html;
  };
  // The filler lengths fix where byte 200 falls: 194 plus the 6 bytes of the tag is exactly 200,
  // and 199 puts the second byte of the two-byte character at index 200.
  const Case cases[] = {
      // Exactly 200 bytes: all of it is the head.
      {"200 bytes ending in <html>", words(194) + "<html>", true},
      {"<html> after the first 200 bytes", words(250) + "<html>", false},
      // Byte 200 falls inside "é", so the whole body is the head.
      {"head cut inside a character", words(199) + "\xC3\xA9" + words(60) + "<html>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page =
        extract_page_text("https://a.example/", "text/plain", c.body, std::nullopt, std::nullopt);
    if (c.html) {
      // As HTML the tag is markup, not text.
      if (page) {
        EXPECT_EQ(page->content.find("<html>"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(page);
      EXPECT_NE(page->content.find("<html>"), std::string::npos);
    }
  }
  // Too little text once the tag is markup.
  EXPECT_FALSE(extract_page_text("https://a.example/", "text/plain", words(194) + "<html>",
                                 std::nullopt, std::nullopt));
}

TEST(PageTextTest, EntitiesAndLines) {
  // The doubly escaped tag is decoded in two steps because "&amp;" is replaced before "&lt;" and
  // "&gt;". The numeric entity is not in the table and stays unchanged.
  EXPECT_EQ(decode_basic_entities("&amp;lt;b&amp;gt; &#160; &hellip;"), "<b> &#160; \u2026");
  EXPECT_EQ(html_fragment_to_text("<p>a</p><p>b</p>"), "a\nb");
  EXPECT_EQ(normalize_whitespace("  a \t b \n\n   \n c  "), "a b\nc");
}

TEST(PageTextTest, RemovedBlocksAndTitleFromRawBody) {
  // The title sits inside the header, so it is found only if it is read before the blocks are
  // removed. The 400 filler characters keep the remaining text long enough to be returned.
  const std::string body =
      "<html><header><title>Top</title>HEADER</header><nav>NAV</nav>"
      "<aside>ASIDE</aside><form>FORM</form><footer>FOOTER</footer>"
      "<script>SCRIPT</script><div>" +
      words(400) + "</div></html>";
  auto page =
      extract_page_text("https://a.example/", "text/html", body, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "Top");
  for (const char* hidden : {"HEADER", "NAV", "ASIDE", "FORM", "FOOTER", "SCRIPT"}) {
    EXPECT_EQ(page->content.find(hidden), std::string::npos) << hidden;
  }
}

TEST(PageTextTest, MainContentRule) {
  const std::string rest = words(1850, 'r');
  // The article has fewer than 200 characters and is also less than half of the page, so the full
  // text with the "r" filler is kept.
  auto small = extract_page_text("https://a.example/", "text/html",
                                 "<html><article>" + words(150, 'x') + "</article>" + rest,
                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(small);
  EXPECT_NE(small->content.find("rrr"), std::string::npos);
  // After trimming, the article has 1199 bytes and the full text 1999. Twice 1199 is 2398, which
  // passes the half rule, so the text outside the article disappears.
  auto large =
      extract_page_text("https://a.example/", "text/html",
                        "<html><article>" + words(1200, 'x') + "</article>" + words(800, 'r'),
                        std::nullopt, std::nullopt);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->content.find("rrr"), std::string::npos);
}

TEST(PageTextTest, Windows) {
  const std::string text = words(10000);
  // Each case gives the requested offset and maximum, then the expected start, length and
  // truncation. The maximum 100 is raised to 512 and 20000 lowered to 8000, while the offset 20000
  // moves to the end and gives an empty window.
  struct Case {
    std::optional<std::uint64_t> offset, max;
    std::uint64_t start, length;
    bool truncated;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, 8000, true}, {8000, std::nullopt, 8000, 2000, false},
      {std::nullopt, 100, 0, 512, true},           {std::nullopt, 20000, 0, 8000, true},
      {20000, std::nullopt, 10000, 0, false},
  };
  for (const Case& c : cases) {
    ReaderPage page = make_reader_page("u", std::nullopt, text, c.offset, c.max);
    EXPECT_EQ(page.offset, c.start);
    EXPECT_EQ(char_count(page.content), c.length);
    EXPECT_EQ(page.truncated, c.truncated);
    // The next offset is the end of the returned window even when nothing follows, so at the end
    // of the text it equals the total.
    EXPECT_EQ(page.next_offset, c.start + c.length);
    EXPECT_EQ(page.total_chars, 10000u);
  }
  // Characters, not bytes.
  ReaderPage wide = make_reader_page("u", std::nullopt, "\u00e9\u00e9\u00e9", 1, std::nullopt);
  EXPECT_EQ(wide.content, "\u00e9\u00e9");
}

TEST(PageMediaTest, Candidates) {
  // Besides the six expected entries, the markup holds one sample for each kind of rejection: an
  // unrelated meta name, an image in navigation, a one-pixel image, a data URL, an upper-case
  // extension without a download marker, an ftp address, and a repeated URL.
  const std::string html =
      R"(<meta property="og:image" content="/img/hero-large.jpg">)"
      R"(<meta name="description" content="/no.jpg">)"
      R"(<nav><img src="/nav.png" alt="nav"></nav>)"
      R"(<img src="/pixel.gif" width="1px"><img src="data:image/png;base64,AAA">)"
      R"(<img srcset="/img/a-1x.jpg 1x, /img/a-2x.jpg 2x, , /img/a-b.jpg 2x" src="/s.jpg" alt="Hero shot">)"
      R"(<a href="/files/report.pdf" download>Get</a><a href="/photo.PNG">x</a>)"
      R"(<a href="/song.mp3?x=1">song</a><video src="/v.mp4"></video>)"
      R"(<source type="video/webm" src="/v.webm"><img src="ftp://x/y.jpg">)"
      R"(<img src="/img/a-b.jpg" alt="dup">)";
  std::vector<PageMediaCandidate> media = extract_page_media(html, "https://a.example/page");
  ASSERT_EQ(media.size(), 6u) << json::write(page_media_json(media));
  EXPECT_EQ(media[0].url, "https://a.example/img/hero-large.jpg");
  // The preview and the srcset image share the directory "/img", so the preview takes over that
  // image's alt text.
  EXPECT_EQ(media[0].alt, "Hero shot; page preview, usually the largest copy");
  // Two entries carry 2x and the later one wins; the blank entry between the commas is skipped,
  // and src is not used because srcset gave a URL.
  EXPECT_EQ(media[1].url, "https://a.example/img/a-b.jpg");
  EXPECT_EQ(media[1].kind, "image");
  // A pdf is not a known media extension, so the download attribute makes this link a file.
  EXPECT_EQ(media[2].kind, "file");
  EXPECT_EQ(media[2].alt, "download link, usually the full-size original");
  EXPECT_EQ(media[3].kind, "audio");
  EXPECT_EQ(media[4].url, "https://a.example/v.mp4");
  EXPECT_FALSE(media[4].alt);
  EXPECT_EQ(media[5].url, "https://a.example/v.webm");
  // Without an absolute page URL there is no base to resolve against, so the same markup gives an
  // empty list.
  EXPECT_TRUE(extract_page_media(html, "not a url").empty());
}

TEST(PageMediaTest, AtMostTwentyAndHelpers) {
  std::string html;
  // Thirty distinct URLs make sure that the limit, and not the removal of duplicates, brings the
  // count down to 20.
  for (int i = 0; i < 30; ++i) html += "<img src=\"/i" + std::to_string(i) + ".jpg\">";
  EXPECT_EQ(extract_page_media(html, "https://a.example/").size(), 20u);
  EXPECT_EQ(html_attribute("<img SRC='x.jpg?a=1&amp;b=2'>", "src"), "x.jpg?a=1&b=2");
  // A value of spaces only counts as absent, not as an empty string.
  EXPECT_EQ(html_attribute("<img src=\"  \">", "src"), std::nullopt);
  EXPECT_EQ(parse_srcset_candidate(" a.jpg 640w").second, 640.0);
  // A descriptor that is not a number falls back to 1 and does not reject the entry.
  EXPECT_EQ(parse_srcset_candidate("a.jpg junk").second, 1.0);
  // The slash inside the query must not be taken for the end of the directory.
  EXPECT_EQ(media_url_family_key("https://a/b/c.jpg?x=/y"), "https://a/b");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
