// Web search: text helpers, the feed, page and Instant Answer parsers, the built-in search's
// request shaping and merge, and the three searches against scripted loopback engines.
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/web_search/web_search.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"

namespace nuvra::domain::connectors::web_search {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeOAuthServer;

// Order and repeats are kept, so a comparison against the returned list checks ranking and dedupe
// as well as which URLs came back. On failure gtest prints the two lists of URLs, which read more
// easily than whole hits.
std::vector<std::string> urls_of(const std::vector<WebSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.url);
  return out;
}

// Goes through the production serialiser, so a test sees what a caller would see: an unset field
// such as indexedAt shows up as a null member. The at() lookups on the result throw when the
// member is missing, so a dropped key fails the test instead of passing for null.
bj::value metadata_of(const WebSearchHit& hit) {
  return web_search_hit_metadata_json(hit.metadata);
}

// Only the query and an empty options object are set. The rest keeps the struct's defaults, and
// several expectations rest on them: the limit of 8 in the Brave, managed and Tavily requests, and
// the moderate safe search sent to Brave.
WebSearchRequest request_for(std::string query) {
  WebSearchRequest r;
  r.query = std::move(query);
  r.options = bj::object();
  return r;
}

TEST(WebSearchText, EntitiesTagsTermsAndRepeats) {
  // An escaped ampersand is decoded once: the &amp; it yields is not decoded again. Yet &amp;lt;
  // goes all the way to <, because the ampersand is handled before the less-than entity. Changing
  // the order of those two steps, or looping until nothing changes, breaks one of these
  // expectations.
  EXPECT_EQ(decode_html_entities("Fish &amp;amp; Chips"), "Fish &amp; Chips");
  EXPECT_EQ(clean_html_text("Fish &amp;amp; Chips"), "Fish &amp; Chips");
  EXPECT_EQ(decode_html_entities("&amp;lt;"), "<");
  // Hexadecimal (4E2D) and decimal (25991) references both decode to the character's UTF-8 bytes.
  EXPECT_EQ(decode_html_entities("&#x4E2D;&#25991;"), "中文");
  // References that name no character stay as they were written: D800 is a surrogate, 99999999999
  // lies far beyond the last code point and does not fit in 32 bits, and 1F lacks the x that would
  // make it hexadecimal.
  EXPECT_EQ(decode_html_entities("&#xD800; &#99999999999; &#1F;"), "&#xD800; &#99999999999; &#1F;");
  EXPECT_EQ(clean_html_text(""), "");
  // Each tag becomes a space, not nothing, so words on either side of it do not run together. The
  // two spaces left by the adjacent closing and opening tags then collapse into one, as do the
  // newline, tab and space before c.
  EXPECT_EQ(clean_html_text("a<b>x</b><i>y</i>b\n\t c"), "a x y b c");
  // Characters of more than one byte: white space among them collapses, the others stay.
  EXPECT_EQ(clean_html_text("\u3000 caf\u00e9\u00a0\u2003 \u4e2d\u6587 &nbsp;x\u00a0"),
            "caf\u00e9 \u4e2d\u6587 x");
  // Texts longer than a word, with what the pass must look at on either side of every
  // eight-byte boundary.
  for (auto [html, text] : std::vector<std::pair<std::string, std::string>>{
           {"  abcdefghijklmnop  qrstuvwxyz  ", "abcdefghijklmnop qrstuvwxyz"},
           {"a b c d e f g h  i j k l m n o p q ", "a b c d e f g h i j k l m n o p q"},
           {"123456789012345 6789012345678901 x", "123456789012345 6789012345678901 x"},
           {"12345678901234  \t567890123456789012", "12345678901234 567890123456789012"},
           {"abc\t\tdefghijklmnopqrstuvwxyz0123", "abc defghijklmnopqrstuvwxyz0123"},
           {"abcdefg<b>hijklmn</b>opqrstu", "abcdefg hijklmn opqrstu"},
           {"1234567<>89abcdef<", "1234567<>89abcdef<"},
           {"1234567 < 89abcdef > x", "1234567 x"},
           {"\x01\x7f"
            "2345678\t\n\r9abcdefghij\x1f",
            "\x01\x7f"
            "2345678 9abcdefghij\x1f"},
           {"1234567\u00e9890\u3000abcdefgh\u4e2dij", "1234567\u00e9890 abcdefgh\u4e2dij"},
           {"<p>12345678</p>\n<p>abcdefgh</p>", "12345678 abcdefgh"},
           {"12345678 &amp; <i>abcdefgh</i> &lt;b&gt;", "12345678 & abcdefgh <b>"},
       }) {
    // The rows also fix what counts as a tag. An empty <> and a last < with no closing bracket
    // stay as text, while "< 89abcdef >" is removed. Control bytes such as 01, 7F and 1F are not
    // white space. In the last row &lt;b&gt; survives as <b>, so tags have to be stripped before
    // entities are decoded.
    EXPECT_EQ(clean_html_text(html), text) << html;
  }
  // Terms are lower-cased and lose one final s, nothing more: "Glasses" gives "glasse". That is
  // fine for matching as long as query and text go through the same stemming. Common words such as
  // "and" are still present at this stage.
  EXPECT_EQ(search_terms("Cats and Glasses 2024"),
            (std::vector<std::string>{"cat", "and", "glasse", "2024"}));
  // Chinese characters end a term and produce none themselves, so "新闻AI中文news" leaves just the two
  // Latin runs, and "news" is stemmed to "new".
  EXPECT_EQ(search_terms("新闻AI中文news"), (std::vector<std::string>{"ai", "new"}));
  // The final s stays after another s, and in a three-letter word such as "gas", where dropping it
  // would leave too little to match on.
  EXPECT_EQ(stem_term("class"), "class");
  EXPECT_EQ(stem_term("gas"), "gas");
  std::vector<WebSearchHit> hits(3);
  hits[0].url = "https://a/";
  hits[1].url = "https://a";
  hits[2].url = "https://a/";
  // URLs are compared as exact text: the trailing slash makes the second hit a different one,
  // while the third equals the first and is dropped. The earliest occurrence is the one that
  // stays.
  EXPECT_EQ(urls_of(dedupe_hits_by_url(hits)),
            (std::vector<std::string>{"https://a/", "https://a"}));
}

TEST(WebSearchText, ProviderErrors) {
  // The kind is looked at first: a timeout has its own code whatever the last field says. For
  // kFailed that last field decides, true giving "unavailable" and false "invalid_response". The
  // failure's own text, here "x", does not appear in any of the three messages.
  utils::http_client::HttpFailure timeout{utils::http_client::HttpFailure::Kind::kTimedOut, "x",
                                          false};
  utils::http_client::HttpFailure refused{utils::http_client::HttpFailure::Kind::kFailed, "x",
                                          true};
  utils::http_client::HttpFailure broken{utils::http_client::HttpFailure::Kind::kFailed, "x",
                                         false};
  EXPECT_EQ(provider_request_error("Brave Search", "request", timeout),
            "connection_provider_timeout: Brave Search failed during request");
  EXPECT_EQ(provider_request_error("P", "response_body", refused),
            "connection_provider_unavailable: P failed during response_body");
  EXPECT_EQ(provider_request_error("P", "request", broken),
            "connection_provider_invalid_response: P failed during request");
  // 401 and 403 share one code and 429 has its own. 302 stands for the catch-all: a status that
  // matches no other rule, such as a redirect or the 404 in the Tavily test, is reported as an
  // invalid response.
  for (auto [status, code] :
       std::vector<std::pair<long, std::string>>{{401, "connection_provider_auth_failed"},
                                                 {403, "connection_provider_auth_failed"},
                                                 {429, "connection_provider_rate_limited"},
                                                 {503, "connection_provider_unavailable"},
                                                 {302, "connection_provider_invalid_response"}}) {
    EXPECT_EQ(provider_status_error("P", status),
              code + ": P returned HTTP " + std::to_string(status));
  }
}

TEST(WebSearchParsers, FeedsPageAndInstantAnswer) {
  // Four items give two hits. The second has no link and is dropped, and the fourth repeats the
  // first one's URL, so its title "dup" must not replace "A & B". The third has no title, which
  // makes its URL stand in for one.
  const std::string feed = R"(<?xml version="1.0"?><rss><channel>
    <item><title>A &amp; B</title><link> https://a.example/1 </link><description>&lt;b&gt;one&lt;/b&gt;</description><pubDate>Mon, 1 Jan</pubDate></item>
    <item><title>No link</title></item>
    <item><link>https://a.example/2</link><source url=" https://pub.example ">  Pub  </source></item>
    <item><title>dup</title><link>https://a.example/1</link></item>
  </channel></rss>)";
  auto web = parse_bing_feed(feed, "bing-rss");
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0].title, "A & B");
  // The description is escaped markup. Reading the XML turns it into <b>one</b>, and the HTML
  // cleaning after that removes the tags. With just one of the two steps the snippet would still
  // contain markup.
  EXPECT_EQ(web[0].snippet, "one");
  // The same pubDate lands in different places depending on the engine name passed in. For the web
  // feed it is the date of indexing and goes to the metadata; for the news feed below it is the
  // publication date, and indexedAt is null.
  EXPECT_FALSE(web[0].published_at);
  EXPECT_EQ(metadata_of(web[0]).at("indexedAt"), "Mon, 1 Jan");
  EXPECT_EQ(web[1].title, "https://a.example/2");
  auto news = parse_bing_feed(feed, "bing-news-rss");
  EXPECT_EQ(news[0].published_at, "Mon, 1 Jan");
  EXPECT_TRUE(metadata_of(news[0]).at("indexedAt").is_null());
  auto google = parse_google_news_feed(feed);
  // The source element gives the publisher: its url attribute and its text are both trimmed. Items
  // without that element, like the first one, still carry the two publisher members, as null.
  EXPECT_EQ(metadata_of(google[1]).at("publisherUrl"), "https://pub.example");
  EXPECT_EQ(metadata_of(google[1]).at("publisherName"), "Pub");
  EXPECT_TRUE(metadata_of(google[0]).at("publisherName").is_null());
  // A feed with a document type declaration yields no hits even though its item is otherwise
  // usable, and text that is not XML does the same. Both come back as an empty list and not as an
  // error, so the caller sees an engine that found nothing.
  EXPECT_TRUE(
      parse_bing_feed("<!DOCTYPE rss><rss><item><link>x</link></item></rss>", "bing-rss").empty());
  EXPECT_TRUE(parse_bing_feed("not xml <", "bing-rss").empty());

  // The first link is a redirect whose real target is the percent-encoded uddg parameter, ending
  // at the &amp; before rut. The anchor with the blank title has the same address as "Second", so
  // the blank one must be skipped before repeats are removed, or the real result would be lost
  // with it.
  const std::string page = R"(
    <a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fdocs.example%2Fa%3Fb%3D1&amp;rut=x">First <b>hit</b></a>
    <a class="result__snippet" href="x">The <b>first</b> snippet</a>
    <a class="result__a" href="https://Other.Example">  </a>
    <div class="result__snippet">belongs to first? no: the empty anchor is skipped</div>
    <a class="result__a" href="https://Other.Example">Second</a>)";
  auto ddg = parse_duckduckgo_html(page);
  ASSERT_EQ(ddg.size(), 2u);
  EXPECT_EQ(ddg[0].url, "https://docs.example/a?b=1");
  EXPECT_EQ(ddg[0].title, "First hit");
  EXPECT_EQ(ddg[0].snippet, "The first snippet");
  // A direct link is normalised: the host is lower-cased and the empty path becomes a slash. This
  // matters for the merge, where URLs from different engines are compared as text.
  EXPECT_EQ(ddg[1].url, "https://other.example/");
  // The snippet block on the page follows the skipped anchor, before "Second" begins. It is
  // attached to neither neighbour: the first hit keeps its own snippet and the second has an empty
  // one.
  EXPECT_EQ(ddg[1].snippet, "");

  // Hits come out in a fixed order: the abstract, then Results, then RelatedTopics with nested
  // groups walked in depth. Text is split into title and snippet at " - " or ": ", so "T2: inner"
  // gives "T2" and "inner". Text without a separator is all title, missing text falls back to the
  // URL, and an entry with an empty FirstURL is skipped.
  auto answer = parse_instant_answer(bj::parse(R"({"AbstractURL":"https://w/x","Heading":"X",
    "AbstractText":" about x ","Results":[{"FirstURL":"https://r","Text":"R - result"}],
    "RelatedTopics":[{"FirstURL":"https://t1","Text":"Plain topic"},
      {"Name":"g","Topics":[{"FirstURL":"https://t2","Text":"T2: inner"},{"Topics":[{"FirstURL":"https://t3"}]}]},
      {"FirstURL":"","Text":"skip"}]})"));
  std::vector<std::string> seen;
  // Joining title, snippet and kind with a bar turns each hit into one string, so the whole list,
  // its order included, is checked in one comparison. An unset kind would show as an empty last
  // part.
  for (const auto& h : answer)
    seen.push_back(h.title + "|" + h.snippet + "|" + h.metadata.kind.value_or(""));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"X|about x|abstract", "R|result|topic", "Plain topic||topic",
                                      "T2|inner|topic", "https://t3||topic"}));
}

// Every parser's hits as the answer carries them: the compact text (keys sorted, as stored)
// and the metadata's own member order, byte for byte.
TEST(WebSearchParsers, HitTextsStayAsWritten) {
  const std::string feed = R"(<?xml version="1.0"?><rss><channel>
    <item><title>A &amp; B</title><link>https://a.example/1</link><description>one</description><pubDate>Mon, 1 Jan</pubDate></item>
    <item><link>https://a.example/2</link><source url="https://pub.example">Pub</source></item>
  </channel></rss>)";
  const std::string page =
      R"(<a class="result__a" href="https://d.example/x">D</a><div class="result__snippet">s</div>)";
  const bj::value answer = bj::parse(
      R"({"AbstractURL":"https://w/x","Heading":"X","AbstractText":"t","RelatedTopics":[{"FirstURL":"https://t1","Text":"T - u"}]})");
  std::vector<WebSearchHit> hits;
  // Takes the list by value, so the parsers' temporaries are moved in and their hits can be moved
  // on. The order of the calls below has to match the order of the expected texts.
  const auto add = [&hits](std::vector<WebSearchHit> more) {
    for (WebSearchHit& h : more) hits.push_back(std::move(h));
  };
  add(parse_bing_feed(feed, "bing-rss"));
  add(parse_bing_feed(feed, "bing-news-rss"));
  add(parse_google_news_feed(feed));
  add(parse_duckduckgo_html(page));
  add(parse_instant_answer(answer));
  // The three text fields have different values on purpose, to show which one each provider reads:
  // the managed search takes snippet ("s"), Brave takes description ("d") and Tavily takes content
  // ("c"). The score of 0.5 is carried over for Tavily alone; the other two leave it null.
  const bj::value keyed = bj::parse(
      R"({"url":"https://k.example","title":"K","description":"d","snippet":"s","content":"c","score":0.5})");
  for (auto found :
       {managed_result_hit(keyed), brave_result_hit(keyed), map_tavily_result(keyed)}) {
    ASSERT_TRUE(found);
    hits.push_back(*found);
  }
  std::vector<std::string> texts;
  for (const WebSearchHit& h : hits) {
    const bj::value v = web_search_hit_json(h);
    // Both forms are needed. The first has sorted keys and so hides the order in which the
    // metadata was built; the second shows it, for example kind before indexedAt for the Bing
    // feeds. A change in insertion order fails only in the second half of the text.
    texts.push_back(json::write(v) + " " + bj::serialize(v.at("metadata")));
  }
  const std::vector<std::string> expected =
      {
          R"({"metadata":{"engine":"bing-rss","fallback":true,"indexedAt":"Mon, 1 Jan","kind":"web"},"publishedAt":null,"score":null,"snippet":"one","source":"nuvra-search","title":"A & B","url":"https://a.example/1"} {"engine":"bing-rss","fallback":true,"kind":"web","indexedAt":"Mon, 1 Jan"})",
          R"({"metadata":{"engine":"bing-rss","fallback":true,"indexedAt":null,"kind":"web"},"publishedAt":null,"score":null,"snippet":"","source":"nuvra-search","title":"https://a.example/2","url":"https://a.example/2"} {"engine":"bing-rss","fallback":true,"kind":"web","indexedAt":null})",
          R"({"metadata":{"engine":"bing-news-rss","fallback":true,"indexedAt":null,"kind":"web"},"publishedAt":"Mon, 1 Jan","score":null,"snippet":"one","source":"nuvra-search","title":"A & B","url":"https://a.example/1"} {"engine":"bing-news-rss","fallback":true,"kind":"web","indexedAt":null})",
          R"({"metadata":{"engine":"bing-news-rss","fallback":true,"indexedAt":null,"kind":"web"},"publishedAt":null,"score":null,"snippet":"","source":"nuvra-search","title":"https://a.example/2","url":"https://a.example/2"} {"engine":"bing-news-rss","fallback":true,"kind":"web","indexedAt":null})",
          R"({"metadata":{"engine":"google-news-rss","fallback":true,"kind":"news","publisherName":null,"publisherUrl":null},"publishedAt":"Mon, 1 Jan","score":null,"snippet":"one","source":"nuvra-search","title":"A & B","url":"https://a.example/1"} {"engine":"google-news-rss","fallback":true,"kind":"news","publisherName":null,"publisherUrl":null})",
          R"({"metadata":{"engine":"google-news-rss","fallback":true,"kind":"news","publisherName":"Pub","publisherUrl":"https://pub.example"},"publishedAt":null,"score":null,"snippet":"","source":"nuvra-search","title":"https://a.example/2","url":"https://a.example/2"} {"engine":"google-news-rss","fallback":true,"kind":"news","publisherName":"Pub","publisherUrl":"https://pub.example"})",
          R"({"metadata":{"engine":"duckduckgo-html","fallback":true,"kind":"web"},"publishedAt":null,"score":null,"snippet":"s","source":"nuvra-search","title":"D","url":"https://d.example/x"} {"engine":"duckduckgo-html","fallback":true,"kind":"web"})",
          R"({"metadata":{"engine":"duckduckgo-instant-answer","fallback":true,"kind":"abstract"},"publishedAt":null,"score":null,"snippet":"t","source":"nuvra-search","title":"X","url":"https://w/x"} {"engine":"duckduckgo-instant-answer","fallback":true,"kind":"abstract"})",
          R"({"metadata":{"engine":"duckduckgo-instant-answer","fallback":true,"kind":"topic"},"publishedAt":null,"score":null,"snippet":"u","source":"nuvra-search","title":"T","url":"https://t1"} {"engine":"duckduckgo-instant-answer","fallback":true,"kind":"topic"})",
          R"({"metadata":{"engine":"nuvra-managed","kind":"web"},"publishedAt":null,"score":null,"snippet":"s","source":null,"title":"K","url":"https://k.example"} {"engine":"nuvra-managed","kind":"web"})",
          R"({"metadata":{"engine":"brave-web-search","kind":"web"},"publishedAt":null,"score":null,"snippet":"d","source":"brave","title":"K","url":"https://k.example"} {"engine":"brave-web-search","kind":"web"})",
          R"({"metadata":{"engine":"tavily-search","kind":"web"},"publishedAt":null,"score":0.5,"snippet":"c","source":"tavily","title":"K","url":"https://k.example"} {"engine":"tavily-search","kind":"web"})",
      };
  EXPECT_EQ(texts, expected);
}

TEST(WebSearchShaping, LocalesQueriesAndFilters) {
  // Locale matching ignores case, and a known locale is written back in its usual spelling. A tag
  // without an entry, such as zh-hans, falls back to English here and to no parameters at all for
  // Bing.
  EXPECT_EQ(accept_language_for(std::string("ZH-CN")), "zh-CN,zh;q=0.9");
  EXPECT_EQ(accept_language_for(std::string("zh-hans")), "en-US,en;q=0.9");
  EXPECT_TRUE(bing_locale_params(std::string("zh-hans")).empty());
  // An underscore is accepted in place of the hyphen. The count is three because a known Chinese
  // locale sets language, country and market together, as the setlang, cc and mkt of the zh-CN
  // request further down show.
  EXPECT_EQ(bing_locale_params(std::string("zh_hant")).size(), 3u);
  // The engine wants country before language, so pt-br becomes br-pt. Parts after the second are
  // ignored, and a one-letter country makes the whole locale unusable, giving the worldwide wt-wt.
  // A lone language gets a default country where one is known (en to us, zh to cn); otherwise it
  // is repeated, as with abcdef.
  for (auto [locale, region] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "wt-wt"},
                                                                       {"pt-b", "wt-wt"},
                                                                       {"pt-br", "br-pt"},
                                                                       {"pt-BR-x", "br-pt"},
                                                                       {"de_de_x", "de-de"},
                                                                       {"abcdef", "abcdef-abcdef"},
                                                                       {"en", "us-en"},
                                                                       {"zh", "cn-zh"}}) {
    EXPECT_EQ(duckduckgo_region(locale), region) << locale.value_or("none");
  }
  EXPECT_EQ(google_news_locale(std::string("zh-tw")).ceid, "TW:zh-Hant");
  // "Today's" is not the whole word "today", so it stays and "latest" is put in front. In the next
  // case the word itself is replaced by "latest". A query that is nothing but "today" has no news
  // word and is left as it was.
  EXPECT_EQ(rewrite_builtin_query("Today's news"), "latest Today's news");
  EXPECT_EQ(rewrite_builtin_query("today news"), "latest news");
  EXPECT_EQ(rewrite_builtin_query("today"), "today");
  // In a Chinese query the word for today becomes 最新 and AI is spelled out as 人工智能. English
  // queries keep "AI", as the news test against the server shows. Full-width punctuation, in the
  // next case, turns into spaces.
  EXPECT_EQ(rewrite_builtin_query("今天AI新闻"), "最新人工智能新闻");
  EXPECT_EQ(rewrite_builtin_query("苹果，发布会：时间"), "苹果 发布会 时间");
  WebSearchRequest research = request_for("GitHub actions");
  research.options = bj::object{{"mode", "Deep"}};
  // The mode is read regardless of case, but a research mode alone is not enough: with the same
  // options "GitHub actions" stays off the news engine and "rust async" goes to it. The option may
  // be called mode or researchMode, and a query that itself asks for news needs neither.
  EXPECT_FALSE(wants_news_engine(research));
  research.query = "rust async";
  EXPECT_TRUE(wants_news_engine(research));
  research.options = bj::object{{"researchMode", "research"}};
  EXPECT_TRUE(wants_news_engine(research));
  EXPECT_TRUE(wants_news_engine(request_for("AI news")));
  EXPECT_TRUE(is_news_query(request_for("最新新闻")));

  std::vector<WebSearchHit> hits(3);
  hits[0].title = "Rust async runtimes compared";
  hits[0].url = "https://a";
  hits[1].title = "Cooking";
  hits[1].url = "https://b";
  hits[2].title = "Asynchronous programming";
  hits[2].url = "https://c";
  // "what" and "is" do not count as terms, which leaves "async". It is matched inside words, so
  // "Asynchronous programming" passes too, and "Cooking" is the one hit dropped.
  EXPECT_EQ(urls_of(filter_by_query_terms("what is async", hits)),
            (std::vector<std::string>{"https://a", "https://c"}));
  // With more terms one match is no longer enough. Of the four terms, the first hit has rust,
  // async and runtime and stays; "Asynchronous programming" matches async alone and goes.
  EXPECT_EQ(urls_of(filter_by_query_terms("rust async tokio runtimes", hits)),
            (std::vector<std::string>{"https://a"}));
  // The filter steps aside when it has nothing reliable to compare: a query containing Chinese
  // text passes all three hits, even the one on cooking, and so does a query made up of stop
  // words. Filtering in these cases could throw away good results.
  EXPECT_EQ(filter_by_query_terms("异步 rust", hits).size(), 3u);
  EXPECT_EQ(filter_by_query_terms("the of a", hits).size(), 3u);
  // Either sign is enough by itself: status 202 with an empty body, or the marker in a page served
  // with 200. A caller therefore has to pass both the status and the body.
  EXPECT_TRUE(is_duckduckgo_challenge(202, ""));
  EXPECT_TRUE(is_duckduckgo_challenge(200, "<div class=anomaly-modal>"));
  EXPECT_FALSE(is_duckduckgo_challenge(200, "ok"));
}

// The domain lists: an unusable first spelling falls through to the next one, the lists are
// never merged, strings are trimmed but keep their case and their repeats.
TEST(WebSearchShaping, DomainListsTakeTheFirstUsableSpelling) {
  using Texts = std::vector<std::string>;
  // One row gives the raw JSON and both lists expected from it. A list that a row does not mention
  // must come out empty, so the rows also catch an include spelling that leaks into the excludes
  // or the other way round.
  struct Case {
    const char* input;
    Texts include;
    Texts exclude;
  };
  // A spelling is usable when it is an array with at least one non-blank string. A bare string, an
  // object, or an array of numbers, nulls and blanks counts as absent, and the next spelling is
  // tried. Inside a usable array the unusable members are just skipped, as the 7 and the tab
  // beside "Docs.Example".
  const Case cases[] = {
      {R"({"includeDomains":[],"include_domains":["a.example"," b.example "]})",
       {"a.example", "b.example"},
       {}},
      {R"({"includeDomains":"a.example","allowDomains":["c.example"]})", {"c.example"}, {}},
      {R"({"includeDomains":[1,null,"  ",""],"include_domains":{"x":1},"allowDomains":[true]})",
       {},
       {}},
      {R"({"includeDomains":["Docs.Example","Docs.Example",7,"\t"]})",
       {"Docs.Example", "Docs.Example"},
       {}},
      {R"({"includeDomains":["first"],"include_domains":["second"],"allowDomains":["third"]})",
       {"first"},
       {}},
      {R"({"excludeDomains":[" "],"exclude_domains":[],"blockDomains":["spam.example"]})",
       {},
       {"spam.example"}},
      // A no-break space around a domain is white space too.
      {"{\"blockDomains\":[\"\xC2\xA0"
       "ads.example\xE3\x80\x80\"]}",
       {},
       {"ads.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    bj::value input = bj::parse(c.input);
    // The parser refuses a request without a query, so one is added here to keep the rows down to
    // the domain lists.
    input.as_object()["query"] = "q";
    auto r = parse_web_search_request(input);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->include_domains, c.include);
    EXPECT_EQ(r->exclude_domains, c.exclude);
    // The same rows also go through the helper directly, with the include spellings in their order
    // of preference. For the rows that have excludes only, it has to return an empty list.
    EXPECT_EQ(first_string_list_at_pointers(input, "/includeDomains", "/include_domains",
                                            "/allowDomains"),
              c.include);
  }
}

TEST(WebSearchShaping, TopicTest) {
  // After trimming, a topic needs at least two characters, counted as code points: one CJK
  // character is three bytes and still too short. The words ppt and presentation are refused in
  // upper or lower case, but only as the whole topic, so "ppts" and "presentations" pass.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"    ", false},
      {"a", false},
      {" a ", false},
      {"ab", true},
      {"ppt", false},
      {"PPT", false},
      {" Presentation\n", false},
      {"pPt", false},
      {"ppts", true},
      {"presentations", true},
      {"\xE6\x97\xA5", false},             // one CJK character
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // two
      {"\xD1\x80pt", true},                // a Cyrillic letter that looks like p
      {"\xC2\xA0"
       "ppt\xC2\xA0",
       false},  // no-break spaces trimmed
      {"q3 budget deck", true},
  };
  for (const auto& [text, usable] : cases) {
    EXPECT_EQ(is_usable_search_topic(text), usable) << '"' << text << '"';
  }
}

TEST(WebSearchShaping, RequestParser) {
  // Uses the alternative spellings together: q, topK, lang, allowDomains and safe_search. The
  // query is trimmed, a limit of 40 is cut to the maximum of 25, and a recency of 7 days becomes
  // "week".
  auto r = parse_web_search_request(bj::parse(
      R"({"q":"  hi  ","topK":40,"lang":"en","recency":7,"allowDomains":["a"],"safe_search":false})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query, "hi");
  EXPECT_EQ(r->max_results, 25u);
  EXPECT_EQ(r->time_range, "week");
  EXPECT_EQ(r->include_domains, std::vector<std::string>{"a"});
  EXPECT_EQ(r->safe_search, false);
  // With no options in the input the field is still an object, so later code can look up members
  // without checking for null first.
  EXPECT_TRUE(r->options.is_object());
  auto zero =
      parse_web_search_request(bj::parse(R"({"query":"x","limit":0,"extra":{"mode":"deep"}})"));
  // The lower bound works like the upper one: 0 is raised to 1. In contrast, a limit of the wrong
  // type, such as the string "5" below, is not converted but ignored, which leaves the default of
  // 8.
  EXPECT_EQ(zero->max_results, 1u);
  EXPECT_EQ(json::write(zero->options), R"({"mode":"deep"})");
  auto other = parse_web_search_request(bj::parse(R"({"query":"x","limit":"5"})"));
  EXPECT_EQ(other->max_results, 8u);
  // A query of nothing but spaces is treated as missing, because the check comes after trimming.
  // The error names the field for the caller.
  auto missing = parse_web_search_request(bj::parse(R"({"query":"   "})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "web.search 需要非空的 query 字段");
}

TEST(WebSearchShaping, MergeKeepsEngineOrderAndCounts) {
  WebSearchResponse bing, ddg;
  // Gives both engines eight hits with distinct URLs. The assignment after the loop then makes the
  // first DuckDuckGo hit a repeat of the first Bing one, so exactly one of the sixteen is lost in
  // the merge.
  for (int i = 0; i < 8; ++i) {
    WebSearchHit h;
    h.url = "https://b/" + std::to_string(i);
    bing.results.push_back(h);
    h.url = "https://d/" + std::to_string(i);
    ddg.results.push_back(h);
  }
  ddg.results[0].url = "https://b/0";
  bing.metadata = bj::object{{"engine", "bing-rss"}};
  ddg.metadata = bj::object{{"engine", "duckduckgo-html"}, {"engineStatus", "ok"}};
  WebSearchResponse challenged;
  challenged.metadata =
      bj::object{{"engine", "duckduckgo-html"}, {"engineStatus", "rate_limited_challenge"}};
  // A response without an engine name checks two things: its answer still reaches the merged
  // response, and it adds no entry to the hit counts.
  WebSearchResponse nameless;
  nameless.answer = "42";
  WebSearchRequest r = request_for("q");
  WebSearchResponse merged = merge_engine_responses(r, {bing, ddg, challenged, nameless});
  EXPECT_EQ(merged.results.size(), 15u);  // 16 hits, one repeat; limit 8 x 4
  EXPECT_EQ(merged.answer, "42");
  // Counts are taken per response before repeats are removed, so DuckDuckGo shows 8 although one
  // of its hits was dropped. A status appears only when it is something other than "ok", as for
  // the challenged response, which keeps its own entry beside the first from the same engine.
  EXPECT_EQ(json::write(merged.metadata.at("engineHitCounts")),
            R"([{"engine":"bing-rss","hitCount":8},{"engine":"duckduckgo-html","hitCount":8},)"
            R"({"engine":"duckduckgo-html","hitCount":0,"status":"rate_limited_challenge"}])");
  r.max_results = 3;
  // The merged list may hold the request's limit times the number of responses. Four responses at
  // 8 allow 32, so the 15 hits above were not cut; two responses at 3 allow 6, which cuts the same
  // 15 down to 6.
  EXPECT_EQ(merge_engine_responses(r, {bing, ddg}).results.size(), 6u);
}

// The engines, the cloud and Brave on one scripted loopback server.
class WebSearchServers : public nuvra::testing::TestEnvironment {
 protected:
  // The base class goes first because env_ comes from it. All endpoints then point at one server,
  // so a test can tell the engines apart by path alone: /search, /news/search, /html/,
  // /rss/search, / and the Brave and cloud paths. No test in this fixture needs the network.
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name : {"NUVRA_ENDPOINT_BING_SEARCH", "NUVRA_ENDPOINT_DUCKDUCKGO_HTML",
                             "NUVRA_ENDPOINT_DUCKDUCKGO_API", "NUVRA_ENDPOINT_GOOGLE_NEWS",
                             "NUVRA_ENDPOINT_BRAVE_SEARCH", "NUVRA_ENDPOINT_NUVRA_CLOUD"}) {
      env_.set(name, fake_.origin());
    }
  }
  // The budget is a setting of the whole process and outlives the fixture. Without this reset, the
  // 100 or 300 ms set by the budget tests would also apply to later searches and make them time
  // out.
  void TearDown() override { set_builtin_search_budget_for_testing(std::chrono::seconds(12)); }
  // The defaults suit the RSS feeds; pages and JSON answers pass their own type. It has to be
  // called before the request that is meant to receive the answer.
  void reply(std::string path, std::string body, int status = 200,
             std::string type = "application/xml") {
    fake_.script(std::move(path), {status, std::move(type), std::move(body)});
  }
  // gtest builds a new fixture object for each test, so every test gets its own server with an
  // empty request log. The exact request counts in the tests depend on that.
  FakeOAuthServer fake_;
};

// One item matches the query "rust async" and the other has nothing in common with it, so a search
// that skips the relevance filter would return the knitting page.
constexpr const char* kBingFeed =
    R"(<rss><channel><item><title>Rust async book</title><link>https://rust.example/async</link></item>)"
    R"(<item><title>Knitting</title><link>https://knit.example</link></item></channel></rss>)";
// The first link repeats the feed's first URL, to give the merge a duplicate. The second has no
// word of the query in its title, snippet or address, which shows whether this engine's hits are
// filtered.
constexpr const char* kDuckPage =
    R"(<a class="result__a" href="https://rust.example/async">Rust async</a>)"
    R"(<a class="result__a" href="https://tokio.example">Tokio</a><div class="result__snippet">runtime</div>)";

TEST_F(WebSearchServers, BuiltInSearchAsksTheEnginesAndMerges) {
  reply("/search", kBingFeed);
  reply("/html/", kDuckPage, 200, "text/html");
  WebSearchRequest r = request_for("rust async");
  r.locale = "zh-CN";
  auto out = builtin_web_search(r, bj::object());
  ASSERT_TRUE(out) << out.error().text();
  // Four hits go in and two come out. Knitting falls to the relevance filter on the Bing feed, and
  // the repeated Rust page is merged into one. Tokio stays although it shares no term with the
  // query, since that filter is not applied to the DuckDuckGo page.
  EXPECT_EQ(urls_of(out->results),
            (std::vector<std::string>{"https://rust.example/async", "https://tokio.example/"}));
  EXPECT_EQ(json::write(out->metadata.at("engines")), R"(["bing-rss","duckduckgo-html"])");
  EXPECT_EQ(out->metadata.at("transport").at("clientReuse"), "shared_process");
  auto bing = fake_.requests_to("/search");
  ASSERT_EQ(bing.size(), 1u);
  EXPECT_EQ(bing[0].target, "/search?q=rust+async&format=rss&setlang=zh-Hans&cc=CN&mkt=zh-CN");
  EXPECT_EQ(bing[0].header("accept-language"), "zh-CN,zh;q=0.9");
  EXPECT_EQ(bing[0].header("cache-control"), "no-cache");
  EXPECT_EQ(bing[0].header("user-agent"), "Mozilla/5.0 Nuvra/DefaultSearch");
  EXPECT_EQ(fake_.requests_to("/html/")[0].target, "/html/?q=rust+async&kl=cn-zh");
  // The query asks for no news, so the news feed must stay unasked. The Instant Answer path must
  // be unused as well, because it is a fallback for when the engines return no hits.
  EXPECT_TRUE(fake_.requests_to("/rss/search").empty());
  EXPECT_TRUE(fake_.requests_to("/").empty());
}

TEST_F(WebSearchServers, NewsQueriesAskTheNewsFeedsAndEmptyEnginesFallBack) {
  // All three sources succeed without giving a hit: two empty feeds and a challenge page with
  // status 202. That is the condition for the fallback on "/", whose abstract then becomes both
  // the answer and the one result.
  reply("/news/search", "<rss/>");
  reply("/rss/search", "<rss/>");
  reply("/html/", "<html>challenge-form</html>", 202, "text/html");
  reply("/", R"({"AbstractURL":"https://wiki/x","Heading":"X","AbstractText":" X is a thing. "})",
        200, "application/json");
  auto out = builtin_web_search(request_for("today AI news"), bj::object());
  ASSERT_TRUE(out) << out.error().text();
  // The query was "today AI news", so the rewritten text has to reach each source alike. Without a
  // locale Bing gets no locale parameters, while Google News still gets a full set with the US
  // English defaults.
  EXPECT_EQ(fake_.requests_to("/news/search")[0].target,
            "/news/search?q=latest+AI+news&format=rss");
  EXPECT_EQ(fake_.requests_to("/rss/search")[0].target,
            "/rss/search?q=latest+AI+news&hl=en-US&gl=US&ceid=US%3Aen");
  EXPECT_TRUE(fake_.requests_to("/search").empty());
  EXPECT_EQ(fake_.requests_to("/")[0].target,
            "/?q=latest+AI+news&format=json&no_html=1&skip_disambig=1");
  EXPECT_EQ(out->answer, "X is a thing.");
  ASSERT_EQ(out->results.size(), 1u);
  EXPECT_EQ(out->metadata.at("engine"), "duckduckgo-instant-answer");

  // Now the sources fail outright, and so does the fallback, with a different status. The error
  // reported is the fallback's 429 and not one of the earlier 500s, so the caller learns about the
  // rate limit.
  reply("/news/search", "<rss/>", 500);
  reply("/rss/search", "<rss/>", 500);
  reply("/html/", "", 500);
  reply("/", "busy", 429, "text/plain");
  auto refused = builtin_web_search(request_for("news"), bj::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "connection_provider_rate_limited: Nuvra Search returned HTTP 429");
}

// The links differ by number, so no hit is lost as a repeat and the length of a result shows the
// limit at work. The title word decides whether the items pass the relevance filter for a given
// query.
std::string feed_of(int items, std::string_view title_word) {
  std::string feed = "<rss><channel>";
  for (int i = 0; i < items; ++i) {
    feed += fmt::format("<item><title>{} {}</title><link>https://feed.example/{}</link></item>",
                        title_word, i, i);
  }
  return feed + "</channel></rss>";
}

// Each source alone, as the merge sees it: the path and parameters it asks for, what it makes
// of odd answers, and its own failure texts.
TEST_F(WebSearchServers, EachSourceAsksItsPathAndAnswersItsOwnOutcome) {
  using Fetch = Result<WebSearchResponse> (*)(const WebSearchRequest&);
  // The last field has two uses: on a row whose status is a failure it is the exact error text,
  // otherwise the exact metadata. An empty one on a succeeding row means the metadata is not
  // checked.
  const struct {
    const char* name;
    Fetch fetch;
    const char* query;
    std::optional<std::string> locale;
    std::uint32_t max;
    const char* path;
    std::string body;
    int status;
    const char* target;  // nullptr: not checked
    std::vector<std::string> urls;
    std::string metadata;  // or the error text
  } cases[] = {
      // A news query in Chinese settings: the news path, every locale pair, no relevance cut.
      {"bing news zh-CN",
       fetch_bing_rss,
       "AI news",
       "zh-CN",
       8,
       "/news/search",
       feed_of(2, "Knit"),
       200,
       "/news/search?q=AI+news&format=rss&setlang=zh-Hans&cc=CN&mkt=zh-CN",
       {"https://feed.example/0", "https://feed.example/1"},
       R"({"credentialRequired":false,"engine":"bing-news-rss","fallback":true,)"
       R"("note":"Nuvra built-in RSS fallback. Use Tavily or Brave for higher-volume API-backed search.",)"
       R"("supports":{"excludeDomains":false,"includeDomains":false,"safeSearch":false,"timeRange":false}})"},
      {"bing news in Chinese",
       fetch_bing_rss,
       "今日新闻",
       std::nullopt,
       8,
       "/news/search",
       "<rss/>",
       200,
       nullptr,
       {},
       ""},
      // The web path keeps only hits that share a term with the query.
      {"bing web cut",
       fetch_bing_rss,
       "rust async",
       "en",
       3,
       "/search",
       feed_of(20, "Rust"),
       200,
       "/search?q=rust+async&format=rss",
       {"https://feed.example/0", "https://feed.example/1", "https://feed.example/2"},
       ""},
      {"bing html page",
       fetch_bing_rss,
       "rust",
       std::nullopt,
       8,
       "/search",
       "<html><body>Not a feed</body></html>",
       200,
       nullptr,
       {},
       ""},
      {"bing 429",
       fetch_bing_rss,
       "rust",
       std::nullopt,
       8,
       "/search",
       "slow down",
       429,
       nullptr,
       {},
       "Nuvra Search RSS fallback returned 429"},
      {"ddg challenge",
       fetch_duckduckgo_html,
       "rust",
       "fr-ca",
       8,
       "/html/",
       "<html><form id=\"challenge-form\"></form></html>",
       202,
       "/html/?q=rust&kl=ca-fr",
       {},
       R"({"credentialRequired":false,"engine":"duckduckgo-html",)"
       R"("engineStatus":"rate_limited_challenge","fallback":true,)"
       R"("note":"Nuvra built-in fallback. Use Tavily or Brave for higher-volume API-backed search.",)"
       R"("supports":{"excludeDomains":false,"includeDomains":false,"safeSearch":false,"timeRange":false}})"},
      {"ddg hits beside a challenge form",
       fetch_duckduckgo_html,
       "rust",
       std::nullopt,
       8,
       "/html/",
       std::string(kDuckPage) + "<form id=\"challenge-form\"></form>",
       200,
       "/html/?q=rust&kl=wt-wt",
       {"https://rust.example/async", "https://tokio.example/"},
       ""},
      {"ddg 503",
       fetch_duckduckgo_html,
       "rust",
       std::nullopt,
       8,
       "/html/",
       "",
       503,
       nullptr,
       {},
       "Nuvra Search HTML fallback returned 503"},
      {"google news",
       fetch_google_news_rss,
       "AI news",
       "zh-TW",
       3,
       "/rss/search",
       feed_of(20, "AI"),
       200,
       "/rss/search?q=AI+news&hl=zh-TW&gl=TW&ceid=TW%3Azh-Hant",
       {"https://feed.example/0", "https://feed.example/1", "https://feed.example/2"},
       R"({"credentialRequired":false,"engine":"google-news-rss","fallback":true,)"
       R"("supports":{"excludeDomains":false,"includeDomains":false,"safeSearch":false,"timeRange":false}})"},
      {"google news 500",
       fetch_google_news_rss,
       "AI",
       std::nullopt,
       8,
       "/rss/search",
       "",
       500,
       nullptr,
       {},
       "Nuvra Search Google News RSS returned 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share a path and the server keeps its log for the whole test, so the count
    // before the call is needed to see that this row added exactly one request.
    const std::size_t asked_before = fake_.requests_to(c.path).size();
    // Every 200 answer is sent as XML, the DuckDuckGo page included, and that page still has to be
    // parsed. The row with an HTML page in place of a Bing feed ends as an empty success, not as
    // an error.
    reply(c.path, c.body, c.status, c.status == 200 ? "application/xml" : "text/html");
    WebSearchRequest r = request_for(c.query);
    r.locale = c.locale;
    r.max_results = c.max;
    auto out = c.fetch(r);
    // 202 falls inside the successful range. The challenge row therefore expects a response with
    // no hits and an engineStatus in its metadata, where a 429 or 503 is expected to be an error.
    const bool fails = c.status < 200 || c.status > 299;
    if (fails) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.metadata);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(urls_of(out->results), c.urls);
    // A single source yields hits only. An answer text comes from the Instant Answer fallback, so
    // it must be unset here.
    EXPECT_FALSE(out->answer);
    if (!c.metadata.empty()) {
      EXPECT_EQ(json::write(out->metadata), c.metadata);
    }
    const auto asked = fake_.requests_to(c.path);
    ASSERT_EQ(asked.size(), asked_before + 1);
    if (c.target != nullptr) {
      EXPECT_EQ(asked.back().target, c.target);
    }
  }
}

TEST_F(WebSearchServers, SourcesNameTheSendFailureAndMendBrokenText) {
  // Broken bytes in a feed become U+FFFD, so the results stay valid JSON text.
  reply("/search",
        "<rss><channel><item><title>Rust \xff\xfe guide</title>"
        "<link>https://rust.example/guide</link></item></channel></rss>");
  auto mended = fetch_bing_rss(request_for("rust"));
  ASSERT_TRUE(mended) << mended.error().text();
  ASSERT_EQ(mended->results.size(), 1u);
  // Each of the two broken bytes gets its own replacement character, and the rest of the title is
  // untouched. "Rust" can still be matched, so the hit also passes the relevance filter.
  EXPECT_EQ(mended->results[0].title, "Rust \xef\xbf\xbd\xef\xbf\xbd guide");

  // Nothing listens on port 1: each source's send prefix, then the client's own text.
  for (const char* name : {"NUVRA_ENDPOINT_BING_SEARCH", "NUVRA_ENDPOINT_DUCKDUCKGO_HTML",
                           "NUVRA_ENDPOINT_GOOGLE_NEWS"}) {
    // The first fetch above already used the scripted server, so this works only because the
    // endpoint is looked up anew on each call. Caching it in the client would make the failures
    // below disappear.
    env_.set(name, "http://127.0.0.1:1");
  }
  const struct {
    Result<WebSearchResponse> (*fetch)(const WebSearchRequest&);
    const char* prefix;
  } sends[] = {
      {fetch_bing_rss, "Nuvra Search RSS fallback request failed: "},
      {fetch_duckduckgo_html, "Nuvra Search HTML fallback request failed: "},
      {fetch_google_news_rss, "Nuvra Search Google News RSS request failed: "},
  };
  for (const auto& c : sends) {
    auto out = c.fetch(request_for("rust"));
    ASSERT_FALSE(out) << c.prefix;
    EXPECT_TRUE(out.error().text().starts_with(c.prefix)) << out.error().text();
    // The prefix alone would pass the check before this one. Requiring a longer text makes sure
    // the cause reported by the HTTP client is not lost.
    EXPECT_GT(out.error().text().size(), std::string_view(c.prefix).size()) << c.prefix;
  }
}

TEST_F(WebSearchServers, BuiltInSearchKeepsItsBudget) {
  set_builtin_search_budget_for_testing(std::chrono::milliseconds(300));
  // Bing answers after 3000 ms against a budget of 300 ms, while DuckDuckGo replies at once with
  // usable hits. The search still ends in a timeout: the budget covers the whole search, and hits
  // already received are not returned as a partial result.
  fake_.script("/search", {200, "application/xml", kBingFeed, std::chrono::milliseconds(3000)});
  reply("/html/", kDuckPage, 200, "text/html");
  auto out = builtin_web_search(request_for("rust async"), bj::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "connection_provider_timeout: Nuvra Search exceeded its total request budget");
}

// A search left behind by its budget is the shared runtime's work: the program's stop ends its
// engine requests and awaits it, so nothing of it goes on (no fallback request) afterwards.
TEST_F(WebSearchServers, ASearchPastItsBudgetEndsWithTheRuntime) {
  set_builtin_search_budget_for_testing(std::chrono::milliseconds(100));
  // The delay of 500 ms outlasts the 100 ms budget, so the caller is gone while this request is
  // still open. Both engines are scripted without hits: a search that ran on would turn to the
  // fallback on "/" next, which is what makes it visible.
  fake_.script("/search", {200, "application/xml", "<rss/>", std::chrono::milliseconds(500)});
  reply("/html/", "<html></html>", 200, "text/html");
  reply("/", R"({"AbstractURL":"https://wiki/x","Heading":"X","AbstractText":"X."})", 200,
        "application/json");
  auto out = builtin_web_search(request_for("rust async"), bj::object());
  ASSERT_FALSE(out);
  // Stopping has to wait for the abandoned search. The sleep that follows is much longer than the
  // engine's 500 ms delay, so a search that escaped the stop would have had time to send its
  // fallback request.
  runtime::Runtime::shared().stop();
  // Past the engine's answer: a search still running would now ask the fallback.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Counted before the restart, so that nothing started by the new run can be mistaken for a
  // leftover. The runtime is shared by the process and has to be started again for the tests that
  // follow.
  const std::size_t fallbacks = fake_.requests_to("/").size();
  runtime::Runtime::shared().start();
  EXPECT_EQ(fallbacks, 0u) << "the search ran on after the runtime had stopped";
}

TEST_F(WebSearchServers, BraveRequestAndAnswer) {
  const bj::value config = bj::parse(R"({"appConnections":{"brave":{"apiKey":" bk-1 "}}})");
  // The descriptions sit on either side of a limit. With 79 characters the extra snippets are
  // appended, skipping the 7 and trimming " more "; with 80 the description is long enough and "x"
  // is left out. The third result has a blank URL and is dropped.
  reply("/res/v1/web/search",
        R"({"query":{"original":"q"},"news":{},"web":{"results":[
          {"url":" https://a ","title":"","description":")" +
            std::string(79, 'd') +
            R"(","extra_snippets":[7," more "],"page_age":" 2024-01-01 "},
          {"url":"https://b","title":"B","description":")" +
            std::string(80, 'e') + R"(","extra_snippets":["x"],"age":"1d"},{"url":"  "}]}})",
        200, "application/json");
  WebSearchRequest r = request_for("q");
  r.include_domains = {"a", "b"};
  r.exclude_domains = {"c"};
  // Above the 20 results that one Brave request may ask for, so count is expected to be cut to 20
  // although the request itself allows 25.
  r.max_results = 25;
  r.locale = "en-US";
  r.time_range = " Week ";
  r.safe_search = false;
  // Options are passed on when they are strings: units and result_filter reach the URL, while the
  // boolean spellcheck does not.
  r.options = bj::parse(R"({"spellcheck":true,"units":"metric","result_filter":"web"})");
  auto out = brave_web_search(r, config);
  ASSERT_TRUE(out) << out.error().text();
  auto sent = fake_.requests_to("/res/v1/web/search");
  ASSERT_EQ(sent.size(), 1u);
  // Shows how the fields become one query: included sites are joined with OR in brackets, and each
  // excluded one gets a minus. The locale supplies both search_lang and country, and " Week " is
  // trimmed, lower-cased and sent as pw.
  EXPECT_EQ(sent[0].target,
            "/res/v1/web/search?q=q+%28site%3Aa+OR+site%3Ab%29+-site%3Ac&count=20&safesearch=off"
            "&search_lang=en-US&country=US&freshness=pw&units=metric&result_filter=web");
  EXPECT_EQ(sent[0].header("x-subscription-token"), "bk-1");
  EXPECT_NE(sent[0].header("accept-encoding").find("gzip"), std::string::npos);
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(out->results[0].title, "https://a");
  EXPECT_EQ(out->results[0].snippet, std::string(79, 'd') + " more");
  EXPECT_EQ(out->results[0].published_at, "2024-01-01");
  EXPECT_EQ(out->results[1].snippet, std::string(80, 'e'));
  // These flags tell whether the section was present in the answer, not whether it held anything:
  // the empty news object counts, and the absent videos do not.
  EXPECT_EQ(out->metadata.at("news"), true);
  EXPECT_EQ(out->metadata.at("videos"), false);
  EXPECT_EQ(out->metadata.at("queryEcho"), "q");

  reply("/res/v1/web/search", "<html>no</html>", 401, "text/html");
  auto refused = brave_web_search(request_for("q"), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "connection_provider_auth_failed: Brave Search returned HTTP 401");
  // The log still holds the first request, so the last entry is the one to look at. With nothing
  // set, just the query, the default count and the default safe search are sent; locale and
  // freshness are left out.
  EXPECT_EQ(fake_.requests_to("/res/v1/web/search").back().target,
            "/res/v1/web/search?q=q&count=8&safesearch=moderate");
  auto keyless = brave_web_search(request_for("q"), bj::object());
  EXPECT_EQ(keyless.error().text(), "Brave Search API key 未配置 (appConnections.brave.apiKey)");
}

TEST_F(WebSearchServers, ManagedSearch) {
  // The base URL ends in three slashes, and the request must still arrive at exactly
  // /api/cloud/search, so all trailing slashes have to go before the path is added.
  const bj::value config =
      bj::parse(R"({"appConnections":{"nuvra-managed":{"apiKey":"mk","baseUrl":")" +
                fake_.origin() + R"(///"}}})");
  reply("/api/cloud/search",
        R"({"code":0,"data":{"results":[{"url":"https://m","source":" cloud "},{"url":""}]}})", 200,
        "application/json");
  WebSearchRequest r = request_for("q");
  r.locale = "en";
  auto out = managed_web_search(r, config);
  ASSERT_TRUE(out) << out.error().text();
  auto sent = fake_.requests_to("/api/cloud/search");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, which works because its keys are written in sorted order. The
  // second result in the answer has an empty URL and is dropped, leaving one hit titled with its
  // URL.
  EXPECT_EQ(sent[0].body, R"({"limit":8,"locale":"en","query":"q"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer mk");
  ASSERT_EQ(out->results.size(), 1u);
  EXPECT_EQ(out->results[0].title, "https://m");
  EXPECT_EQ(out->results[0].source, "cloud");

  // An empty error text stands for success. The service reports failures inside a 200 answer, and
  // only the integer 0 is success: the string "0" and the number 0.0 are failures. A known message
  // selects the error code, otherwise it is "unavailable". A failing HTTP status is reported by
  // itself, without looking at the body's code.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"code":0})", 200, ""},
      {R"({"code":"0"})", 200, "connection_provider_unavailable: Nuvra Managed Search"},
      {R"({"code":0.0,"message":"managed_search_rate_limited"})", 200,
       "connection_provider_rate_limited: Nuvra Managed Search"},
      {R"({"code":7,"message":"managed_search_upstream_auth_failed"})", 200,
       "connection_provider_auth_failed: Nuvra Managed Search"},
      {"not json", 200,
       "connection_provider_invalid_response: Nuvra Managed Search returned invalid JSON"},
      {"{}", 401, "connection_provider_auth_failed: Nuvra Managed Search returned HTTP 401"},
  };
  for (const Case& c : cases) {
    reply("/api/cloud/search", c.body, c.status, "application/json");
    auto got = managed_web_search(r, config);
    EXPECT_EQ(got ? std::string() : got.error().text(), c.error) << c.body;
  }
  // A key of blanks is trimmed to nothing and treated as no key. The error speaks of missing cloud
  // access and does not mention an HTTP status.
  auto no_key =
      managed_web_search(r, bj::parse(R"({"appConnections":{"nuvra-managed":{"apiKey":"  "}}})"));
  EXPECT_EQ(no_key.error().text(),
            "connection_provider_unavailable: Nuvra Managed Search Cloud access is unavailable");
}

TEST(TavilySearch, RequestBodyFromTheRequest) {
  // The rows build on each other. A time range switches on the date filter and, by default, the
  // news topic; the caller's own options then override topic and depth, so "finance" stays even
  // with a range of a day. An empty domain list adds no member at all.
  struct Case {
    const char* label;
    std::optional<std::string> time_range;
    const char* options;
    std::vector<std::string> include;
    const char* expected;
  } cases[] = {
      {"plain",
       std::nullopt,
       "{}",
       {},
       R"({"query":"q","max_results":8,"include_answer":true,"include_published_date":true,)"
       R"("search_depth":"basic"})"},
      {"time range",
       "week",
       "{}",
       {"a.example"},
       R"({"query":"q","max_results":8,"include_answer":true,"include_published_date":true,)"
       R"("filter_by_published_date":true,"search_depth":"basic","topic":"news",)"
       R"("include_domains":["a.example"],"time_range":"week"})"},
      {"options win",
       "day",
       R"({"topic":"finance","search_depth":"advanced"})",
       {},
       R"({"query":"q","max_results":8,"include_answer":true,"include_published_date":true,)"
       R"("filter_by_published_date":true,"search_depth":"advanced","topic":"finance",)"
       R"("time_range":"day"})"},
  };
  for (const Case& c : cases) {
    WebSearchRequest r = request_for("q");
    r.time_range = c.time_range;
    r.options = bj::parse(c.options);
    r.include_domains = c.include;
    // Compared as values: the body's member order is the serialiser's.
    EXPECT_EQ(bj::value(tavily_request_body(r)), bj::parse(c.expected)) << c.label;
  }
}

TEST(TavilySearch, ResultsAndKey) {
  // A result is unusable without a URL: missing, blank, or because the value is a string and not
  // an object. Such results are reported as no hit, which lets the caller skip them and keep the
  // others.
  EXPECT_FALSE(map_tavily_result(bj::parse(R"({"title":"t"})")));
  EXPECT_FALSE(map_tavily_result(bj::parse(R"({"url":"   "})")));
  EXPECT_FALSE(map_tavily_result(bj::parse(R"("https://a")")));
  auto hit = map_tavily_result(
      bj::parse(R"({"url":" https://a ","content":" c ","score":1,"published_date":" "})"));
  // Text fields are trimmed, and the missing title is replaced by the URL. The integer score 1 has
  // to be accepted as 1.0, since JSON may carry a whole number without a fraction, and a blank
  // date is treated as unset.
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->title, "https://a");
  EXPECT_EQ(hit->snippet, "c");
  EXPECT_EQ(hit->score, 1.0);
  EXPECT_FALSE(hit->published_at);
  EXPECT_EQ(hit->source, "tavily");
  EXPECT_EQ(json::write(metadata_of(*hit)), R"({"engine":"tavily-search","kind":"web"})");
  EXPECT_FALSE(read_tavily_api_key(bj::parse(R"({"appConnections":{"tavily":{"apiKey":"  "}}})")));
  EXPECT_EQ(read_tavily_api_key(bj::parse(R"({"appConnections":{"tavily":{"apiKey":" k "}}})")),
            "k");
}

TEST(TavilyClient, OneSharedPoolForTheWholeProcess) {
  auto first = tavily_shared_http_client();
  auto second = tavily_shared_http_client();
  ASSERT_TRUE(first && second);
  // Compares the addresses of the pools behind the two shared pointers. Equal options would not be
  // enough: two separate pools with the same settings would not reuse each other's connections.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->options().idle_limit, std::chrono::seconds(90));
  EXPECT_EQ((*first)->options().keep_alive, std::chrono::seconds(30));
}

// Each provider has its own process-wide pool, shared by all of its requests.
TEST(SearchClients, EachProviderKeepsOnePoolOfItsOwn) {
  using Get = Result<std::shared_ptr<utils::http_client::HttpConnectionPool>> (*)();
  const Get getters[] = {&tavily_shared_http_client, &brave_shared_http_client,
                         &nuvra_search_shared_http_client,
                         &nuvra_managed_search_shared_http_client};
  // Bare addresses are enough to tell the pools apart, because each one lives as long as the
  // process and its address cannot be reused during the loop.
  std::vector<const void*> seen;
  for (Get get : getters) {
    auto first = get();
    auto second = get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ((*first)->options().idle_limit, std::chrono::seconds(90));
    EXPECT_EQ((*first)->options().keep_alive, std::chrono::seconds(30));
    // None of the providers before this one may have handed out the same pool. The lookup has to
    // come before the address is added to the list, or it would find itself.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), first->get()), seen.end());
    seen.push_back(first->get());
  }
}

TEST_F(WebSearchServers, TavilyExchange) {
  // The path is the one the Bing feed uses in other tests, but here the request comes through the
  // base URL in the configuration. The blank answer must become an unset one, and the result
  // without a URL must be dropped.
  reply("/search",
        R"({"query":"q","answer":"   ","images":null,"response_time":0.5,
            "results":[{"url":"https://a","title":" A ","content":"x","score":0.9,
            "published_date":"2026-01-01"},{"title":"no url"}]})",
        200, "application/json");
  // A trailing slash on the configured base URL makes no second one in the request.
  const bj::value config = bj::parse(
      fmt::format(R"({{"appConnections":{{"tavily":{{"apiKey":" tv-1 ","baseUrl":"{}/"}}}}}})",
                  fake_.origin()));
  auto out = tavily_search_exchange(request_for("q"), config);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(urls_of(out->results), std::vector<std::string>{"https://a"});
  EXPECT_EQ(out->results[0].title, "A");
  EXPECT_FALSE(out->answer);
  // Goes by the presence of the member: "images" is null in the answer and still counts. The array
  // answer at the end of this test has no such member and gives false.
  EXPECT_EQ(out->metadata.at("imagesIncluded"), true);
  EXPECT_EQ(out->metadata.at("queryEcho"), "q");
  EXPECT_TRUE(out->metadata.at("followUpQuestions").is_null());
  EXPECT_EQ(out->metadata.at("transport").at("clientReuse"), "shared_process");
  auto sent = fake_.requests_to("/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tv-1");
  EXPECT_EQ(bj::parse(sent[0].body).at("query"), "q");

  // The last row has a successful status but a body that cannot be parsed, so the status check
  // alone does not settle the outcome. It shares its error code with the 404 row, and the text
  // after it tells the two apart.
  struct Failure {
    int status;
    const char* body;
    const char* error;
  } failures[] = {
      {403, "{}", "connection_provider_auth_failed: Tavily returned HTTP 403"},
      {404, "{}", "connection_provider_invalid_response: Tavily returned HTTP 404"},
      {429, "{}", "connection_provider_rate_limited: Tavily returned HTTP 429"},
      {200, "not json", "connection_provider_invalid_response: Tavily returned invalid JSON"},
  };
  for (const Failure& f : failures) {
    reply("/search", f.body, f.status, "application/json");
    auto refused = tavily_search_exchange(request_for("q"), config);
    ASSERT_FALSE(refused) << f.status;
    EXPECT_EQ(refused.error().text(), f.error);
  }
  // Valid JSON that is not an object: nothing found, nothing copied.
  reply("/search", "[1]", 200, "application/json");
  auto empty = tavily_search_exchange(request_for("q"), config);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->results.empty());
  EXPECT_EQ(empty->metadata.at("imagesIncluded"), false);
  EXPECT_EQ(tavily_search_exchange(request_for("q"), bj::object()).error().text(),
            "Tavily API key 未配置 (appConnections.tavily.apiKey)");
}

TEST_F(WebSearchServers, NamedBackendFailsOnItsOwn) {
  // The tool is asked through the registry this time, so the error text must be the one of the
  // direct exchange, passed on without a retry on another backend.
  reply("/search", "{}", 500, "application/json");
  const bj::value config = bj::parse(fmt::format(
      R"({{"appConnections":{{"tavily":{{"apiKey":"k","baseUrl":"{}"}}}}}})", fake_.origin()));
  auto out = find_web_search_backend("tavily")->search(request_for("q"), config);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "connection_provider_unavailable: Tavily returned HTTP 500");
  // Only the named backend was asked: the built-in engines' paths saw nothing else.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// The capability is installed from above; until then every search is refused plainly, and
// once installed it gets the request, the input and the context as they were given.
TEST(WebSearchCapability, RefusedUntilInstalledThenHandedOver) {
  const SearchCapabilityRequest request{"web.search", "brave", "project", "p1"};
  auto refused = run_search_capability(request, bj::object{{"query", "q"}}, bj::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "web_search_unavailable: Nuvra Search is not installed in this program");

  install_search_capability([](const SearchCapabilityRequest& r, const bj::value& input,
                               const bj::value& context) -> Result<SearchOutcome> {
    if (r.connection_provider_id != "brave") return fail("wrong provider");
    return SearchOutcome{"blocked", r.scope_kind + "/" + r.scope_id, input, context};
  });
  auto found = run_search_capability(request, bj::object{{"query", "q"}}, bj::object{{"k", 1}});
  // Removed before the first check, because a failing ASSERT leaves the test at once. The
  // installed function belongs to the whole process and would otherwise still be there for the
  // tests that follow.
  install_search_capability(nullptr);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->status, "blocked");
  EXPECT_EQ(found->summary, "project/p1");
  // The outer brackets are needed: the preprocessor would otherwise split the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ(found->output, (bj::object{{"query", "q"}}));
  EXPECT_EQ(found->metadata, (bj::object{{"k", 1}}));
}

TEST(WebSearchRegistry, OrderAndAvailability) {
  std::vector<std::string> ids;
  for (const auto& b : web_search_backends()) ids.emplace_back(b.id);
  // The order is part of the contract checked here, since the test of the local backends reaches
  // Tavily by its position.
  EXPECT_EQ(ids, (std::vector<std::string>{"nuvra-search", "nuvra-managed", "tavily", "brave"}));
  const auto available = [](std::string_view id, const char* config) {
    return find_web_search_backend(id)->available(bj::parse(config));
  };
  EXPECT_TRUE(available("nuvra-search", "{}"));
  // The settings may sit directly under "brave" or under appConnections, and the key may be a
  // token, an apiKey or one inside credentials. Wherever it is found, a blank key makes the
  // backend unavailable.
  EXPECT_FALSE(available("brave", R"({"brave":{"token":"  "}})"));
  EXPECT_TRUE(available("brave", R"({"brave":{"credentials":{"apiKey":"k"}}})"));
  // Only the boolean false switches a backend off. The strings "no" and "false" in the next two
  // cases are not read as booleans, so the backend stays available.
  EXPECT_FALSE(
      available("brave", R"({"appConnections":{"brave":{"apiKey":"k","enabled":false}}})"));
  EXPECT_TRUE(available("brave", R"({"appConnections":{"brave":{"apiKey":"k","enabled":"no"}}})"));
  EXPECT_TRUE(
      available("brave", R"({"appConnections":{"brave":{"apiKey":"k","enabled":"false"}}})"));
  // The first object found is the Brave configuration, even when its key is blank.
  EXPECT_FALSE(
      available("brave", R"({"appConnections":{"brave":{"apiKey":" "}},"brave":{"apiKey":"k"}})"));
  EXPECT_EQ(find_web_search_backend("brave")->tags,
            (std::vector<std::string_view>{"web", "search", "brave", "privacy"}));
  EXPECT_TRUE(available("tavily", R"({"appConnections":{"tavily":{"apiKey":"t"}}})"));
  EXPECT_FALSE(
      available("tavily", R"({"appConnections":{"tavily":{"apiKey":"t","enabled":false}}})"));
  EXPECT_TRUE(find_web_search_backend("tavily")->search);
  // An id that is not registered gives an empty result that tests as false. "bing" is an engine
  // inside the built-in search and not a backend of its own, so it cannot be asked for by name.
  EXPECT_FALSE(find_web_search_backend("bing"));
}

// The local backends follow the two built-in ones in the registry, as they are listed.
TEST(WebSearchRegistry, LocalBackends) {
  const auto backends = local_web_search_backends();
  ASSERT_EQ(backends.size(), 1u);
  EXPECT_EQ(backends[0].id, "tavily");
  EXPECT_EQ(backends[0].credential_kind, "api-key");
  const auto registry = web_search_backends();
  ASSERT_EQ(registry.size(), 4u);
  // Index 2 is the first place after the two built-in backends. The registry entry must agree with
  // the local list on the id and also carry the label, description and tags, so nothing may be
  // lost when the local entries are added.
  const WebSearchBackend& tavily = registry[2];
  EXPECT_EQ(tavily.id, backends[0].id);
  EXPECT_EQ(tavily.label, "Tavily");
  EXPECT_EQ(tavily.description, "AI-tuned search results, default pick for agent grounding.");
  EXPECT_EQ(tavily.tags, (std::vector<std::string_view>{"web", "search", "ai", "tavily"}));
  EXPECT_EQ(tavily.kind, "api-key");
  EXPECT_TRUE(tavily.credential_required);
}

TEST(SiteFilterTermTest, FilterIsKeptAsGiven) {
  // The term is plain concatenation: blanks are kept, and an empty domain leaves a bare "site:".
  // Trimming and dropping empty entries therefore has to happen earlier, as the request parser
  // does for its domain lists.
  EXPECT_EQ(site_filter_term(" example.com "), "site: example.com ");
  EXPECT_EQ(site_filter_term(""), "site:");
}

}  // namespace
}  // namespace nuvra::domain::connectors::web_search
