// Canonical URLs, publisher domains, domain patterns, text keys and page extraction.
#include "domain/nuvra_search/source_urls.h"

#include <gtest/gtest.h>

namespace nuvra::domain::nuvra_search {
namespace {

TEST(SourceUrls, CanonicalFormsAndDomains) {
  struct Case {
    const char* in;
    const char* out;
  } urls[] = {
      {"https://Example.com/a?utm_source=x&id=3&gclid=9#top", "https://example.com/a?id=3"},
      {"https://example.com/a?utm_medium=x", "https://example.com/a"},
      {"https://www.example.com/example.com/news/news/item", "https://www.example.com/news/item"},
      {"https://example.com/example.com", "https://example.com/example.com"},
      {"not a url ", "not a url"},
      {"https://x.org/p?FBCLID=1&a=b&Utm_x=2&igshid=3", "https://x.org/p?a=b"},
      {"HTTPS://Example.com", "https://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:8080?utm_source=x", "http://example.com:8080/"},
      {"http://example.com:/a", "http://example.com/a"},
      {"https://example.com/example.com/", "https://example.com/"},
  };
  for (const Case& c : urls) EXPECT_EQ(canonical_url_form(c.in), c.out) << c.in;

  EXPECT_EQ(normalize_domain(" site:*.www.Example.COM/path "), "example.com");
  EXPECT_EQ(normalize_domain("https://sub.example.org/x"), "sub.example.org");
  EXPECT_EQ(normalize_domain("mailto:someone"), "");
  EXPECT_TRUE(host_matches_domain("news.example.com", "example.com"));
  EXPECT_FALSE(host_matches_domain("badexample.com", "example.com"));
  EXPECT_FALSE(host_matches_domain("example.com", ""));
  EXPECT_EQ(publisher_domain("https://www.example.com/x"), "example.com");
  EXPECT_EQ(publisher_domain("nonsense"), "web");
  EXPECT_TRUE(is_feed_wrapper_url("https://NEWS.google.com/rss/articles/abc"));
  EXPECT_FALSE(is_feed_wrapper_url("https://news.google.com/articles/abc"));
  EXPECT_EQ(classify_source_type("WWW.Reuters.com", "https://reuters.com/x"), "media");
  EXPECT_EQ(classify_source_type("shop.example", "https://shop.example/"), "unknown");
}

TEST(SourceUrls, TextKeys) {
  EXPECT_EQ(slug_text("  Hello, World -- 2025! "), "hello-world-2025");
  EXPECT_EQ(slug_text("研究"), "");
  EXPECT_EQ(token_estimate(""), 8u);
  EXPECT_EQ(token_estimate(std::string(100, 'a')), 25u);
  EXPECT_EQ(token_estimate(std::string(10000, 'a')), 480u);
  EXPECT_EQ(search_topic_key("   "), "general");
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "Word" + std::to_string(i) + " ";
  EXPECT_EQ(search_topic_key(twenty),
            "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11");
  EXPECT_EQ(ascii_word_text("Héllo,  WORLD_2"), "h llo world 2");
  EXPECT_EQ(collapse_whitespace("  A \n b  "), "A b");
  std::string wide;
  for (int i = 0; i < 1801; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(clip_page_text(wide).size(), 1799u * 2);
  EXPECT_EQ(clip_page_text(std::string(1800, 'a')).size(), 1800u);
}

TEST(SourceUrls, PageExtraction) {
  ExtractedPage pdf = extract_page("%PDF", "application/pdf");
  EXPECT_EQ(pdf.status, "skipped");
  EXPECT_EQ(pdf.content_type, "pdf");
  EXPECT_EQ(pdf.error, "pdf extraction is not available in Nuvra Search v1");
  ExtractedPage md = extract_page("  # Notes\nbody ", "text/markdown; charset=utf-8");
  EXPECT_EQ(md.status, "ready");
  EXPECT_EQ(md.preview, "# Notes\nbody");
  EXPECT_FALSE(md.title);

  const std::string html =
      "<html><head><title>Element title</title>"
      "<meta property=\"og:title\" content=\"OG title\">"
      "<meta property='og:site_name' content='Site'>"
      "<meta name=\"description\" content=\"Desc\">"
      "<meta name=\"author\" content=\"Ann\">"
      "<meta property=\"article:published_time\" content=\"2025-03-07T08:00:00Z\">"
      "<link rel=\"canonical\" href=\"https://Example.com/a?utm_source=x#f\">"
      "<script type=\"application/ld+json\">{}</script></head>"
      "<body><nav>Menu</nav><header>Top</header><p>Main &amp; text</p>"
      "<aside>Side</aside><footer>Foot</footer></body></html>";
  ExtractedPage page = extract_page(html, "");
  EXPECT_EQ(page.status, "ready");
  EXPECT_EQ(page.title, "OG title");
  EXPECT_EQ(page.description, "Desc");
  EXPECT_EQ(page.author, "Ann");
  EXPECT_EQ(page.site_name, "Site");
  EXPECT_EQ(page.published_at, "2025-03-07T08:00:00Z");
  EXPECT_FALSE(page.updated_at);
  EXPECT_EQ(page.canonical_url, "https://example.com/a");
  EXPECT_TRUE(page.schema_org_detected);
  EXPECT_TRUE(page.open_graph_detected);
  EXPECT_EQ(page.preview, "Element title Main & text");
  EXPECT_EQ(page.content_type, "");
  EXPECT_EQ(extract_page("<title>T</title><p>2025-03-07</p>", "text/html").published_at,
            std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
