// Page text, titles, meta tags, canonical links, the recency a query asks for, publication
// dates near their words, freshness statuses and the admission of a provider's hits.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "domain/nuvra_search/freshness.h"
#include "domain/nuvra_search/page_text.h"

namespace nuvra::domain::nuvra_search {
namespace {

using namespace std::chrono;

TEST(PageText, TextTitleMetaAndCanonical) {
  // The tags are stripped before decoding, so the "<" that comes out of "&amp;lt;" is kept as text
  // and not taken for a new tag.
  EXPECT_EQ(html_to_text("<p>a&amp;lt;b</p>"), "a<b");
  EXPECT_EQ(html_to_text("<script>x</script>  Hi <b>there</b>"), "Hi there");
  EXPECT_EQ(html_to_text("<STYLE a=1>p{}</style><noscript>n</noscript>one\n\ttwo&nbsp;"),
            "one two");
  // "&copy;" is not among the decoded entities and must come through untouched.
  EXPECT_EQ(decode_html_entities("&amp;quot; &#x27;&#39; &copy;"), "\" '' &copy;");

  EXPECT_EQ(html_title("<title> A &amp; B </title>"), "A & B");
  EXPECT_EQ(html_title("<title>   </title>"), std::nullopt);
  EXPECT_EQ(html_title("<TITLE lang=en>x <b>y</b></TITLE>"), "x y");

  // Each name appears twice, and the first tag is unusable: og:title has no content there, and the
  // unquoted name=description is not read as an attribute. Both lookups must go on to the second
  // tag.
  const std::string meta =
      "<meta property='OG:TITLE'><meta property=\"og:title\" content=\"Real\">"
      "<meta name=description content='unquoted fails'><meta name='description' content='D'>";
  EXPECT_EQ(html_meta_content(meta, "property", "og:title"), "Real");
  EXPECT_EQ(html_meta_content(meta, "name", "description"), "D");
  EXPECT_EQ(html_meta_content(meta, "name", "keywords"), std::nullopt);

  EXPECT_EQ(html_canonical_url("<link rel='canonical alternate' href='a'>"
                               "<link rel=\"Canonical\" href=\"https://x/y\">"),
            "https://x/y");
  // The canonical link has no href, and the stylesheet's href must not be taken in its place.
  EXPECT_EQ(html_canonical_url("<link rel='canonical'><link rel='stylesheet' href='s'>"),
            std::nullopt);
}

// None means that the query asks for no recency. "As of today" does not count as asking for today,
// yet "this week" beside it still gives 7. A number needs a unit of time: "past 7 days" counts and
// "last 7 reports" does not.
TEST(Freshness, QueryRecency) {
  struct Case {
    const char* query;
    std::optional<std::uint32_t> days;
  } cases[] = {
      {"news today", 1},
      {"as of today, news this week", 7},
      {"as of today news", std::nullopt},
      {"last week's results", 7},
      {"past 7 days", 7},
      {"last 7 reports", std::nullopt},
      {"最近一周的新闻", 7},
      {"今天的新闻", 1},
      {"截至今天 的数据", std::nullopt},
      {"Tonight's game? tonight", 1},
      {"THIS WEEK in tech", 7},
      {"weekly report", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(query_recency_days(c.query), c.days) << c.query;
}

// A date counts only with a publication word or mark near it, and comes back padded, so 2025/3/7
// reads 2025-03-07. The first row expects none even though a real date follows the impossible
// 2024-02-30. The last two rows show 2031 accepted and 1999 refused.
TEST(Freshness, PublishedDates) {
  struct Case {
    const char* title;
    const char* snippet;
    std::optional<std::string> date;
  } cases[] = {
      {"2024年", "2024-02-30 发布, 2024-03-01 发布", std::nullopt},
      {"Published 2025/3/7", "rest", "2025-03-07"},
      {"2025-03-07", "no word near it", std::nullopt},
      {"3月7日 讯", "2025-03-07", "2025-03-07"},
      // White space is any Unicode white space: an ideographic space, a no-break space.
      {"3\u6708\u30007\u65e5\u3000\u8baf", "2025-03-07", "2025-03-07"},
      {"publication\u00a0date 2025\u3000-\u300003-07", "", "2025-03-07"},
      {"publication  date: 2031.12.1", "", "2031-12-01"},
      {"1999-01-01 published", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(published_date_from_text(c.title, c.snippet), c.date) << c.title;
  }
  // The window is 96 characters: the publication word must lie wholly inside it.
  const std::string far = "published" + std::string(88, 'x') + "2025-03-07";
  const std::string near = "published" + std::string(87, 'x') + "2025-03-07";
  EXPECT_EQ(published_date_from_text(far, ""), std::nullopt);
  EXPECT_EQ(published_date_from_text(near, ""), "2025-03-07");
  // Characters, not bytes: 96 three-byte characters still fit.
  std::string wide = "发布";
  // Two characters and 94 more make 96, the full window, but they take 288 bytes. A window counted
  // in bytes would miss the word.
  for (int i = 0; i < 94; ++i) wide += "\xe7\xac\x94";
  EXPECT_EQ(published_date_from_text(wide + "2025-03-07", ""), "2025-03-07");
}

// The clock is fixed at 10:00 UTC on 7 March 2025, and age is counted in calendar days. With a
// window of 7, 28 February is 7 days back and fresh, while 27 February is 8 days back and stale.
// Required freshness without a window accepts just the same day. A date two days ahead is
// "unknown" when freshness is required and merely "dated" when it is not.
TEST(Freshness, StatusAgainstTheRequest) {
  const Timestamp now = sys_days(2025y / March / 7) + hours(10);
  struct Case {
    std::optional<std::string> date;
    std::optional<std::uint32_t> recency;
    bool required;
    const char* status;
  } cases[] = {
      {std::nullopt, 1, true, "unknown"},
      {"garbage", 1, true, "unknown"},
      {"2025-03-09", std::nullopt, false, "dated"},
      {"2025-03-09", std::nullopt, true, "unknown"},
      {"2025-03-07", std::nullopt, true, "fresh"},
      {"2025-03-06", std::nullopt, true, "stale"},
      {"2025-03-06", 1, true, "fresh"},
      {" 2025-03-06T23:30:00-02:00 ", 0, true, "fresh"},      // 01:30 UTC on the 7th
      {"Thu, 06 Mar 2025 23:30:00 -0200", 0, true, "stale"},  // the date in its own offset
      {"Fri, 28 Feb 2025 08:00:00 GMT", 7, true, "fresh"},
      // RFC 2822's names are case-insensitive, its obsolete two-digit years and military zones
      // are read, and a trailing comment is passed over.
      {"fri, 07 mar 2025 08:00:00 gmt", 0, true, "fresh"},
      {"Fri, 7 Mar 25 08:00:00 +0000", 0, true, "fresh"},
      {"Fri, 7 Mar 99 08:00:00 +0000", 0, true, "stale"},
      {"Fri, 07 Mar 2025 08:00:00 +0000 (UTC)", 0, true, "fresh"},
      {"07 Mar 2025 08:00:00 A", 0, true, "fresh"},
      {"Fri, 31 Feb 2025 08:00:00 GMT", 0, true, "unknown"},
      {"2025-02-27", 7, true, "stale"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(freshness_status(c.date, c.recency, c.required, now), c.status)
        << c.date.value_or("<none>");
  }
}

// With no hits, the last argument decides: true refuses and false admits. With hits, the third
// argument matters: an old and an undated hit pass when it is false and fail when it is true,
// until one fresh hit joins them. The old hit carries its date in the title, not in published_at.
TEST(Freshness, AdmissionOfAProvidersHits) {
  SearchHit old_hit{.title = "Published 2001-01-01", .url = "u", .snippet = ""};
  SearchHit undated{.title = "t", .url = "u", .snippet = "s"};
  std::vector<SearchHit> hits{old_hit, undated};
  EXPECT_FALSE(freshness_admits({}, 1, true, true));
  EXPECT_FALSE(freshness_admits({}, 1, false, true));
  EXPECT_TRUE(freshness_admits({}, 1, true, false));
  EXPECT_TRUE(freshness_admits(hits, 1, false, true));
  EXPECT_FALSE(freshness_admits(hits, 1, true, true));
  SearchHit fresh = undated;
  // freshness_admits takes no clock argument, so the fresh hit is dated from the real current
  // time; a fixed date would go stale as time passes.
  fresh.published_at = format_rfc3339(nuvra::now());
  hits.push_back(fresh);
  EXPECT_TRUE(freshness_admits(hits, 1, true, true));
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
