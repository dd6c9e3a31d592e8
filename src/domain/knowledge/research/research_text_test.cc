// The research text helpers: candidate-key readers, slugs, excerpts, captions, stable source
// ids and the normalisation of one key finding.
#include "domain/knowledge/research/research_text.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

TEST(ResearchText, CandidateKeyReaders) {
  const bj::value entry = bj::parse(R"({"sourceName":"   ","publisher":"Acme","list":[" a ",3,"",
    "b"],"n":4294967296,"m":3,"neg":-1,"frac":3.0,"flag":false,"text":"6"})");
  // The spaces in sourceName end the search with none; publisher is not tried after it.
  EXPECT_EQ(json_first_string_field(entry, {"sourceName", "publisher"}), std::nullopt);
  // An absent key and an array both fail to decide, so the third name gives the text.
  EXPECT_EQ(json_first_string_field(entry, {"missing", "list", "publisher"}), "Acme");
  EXPECT_EQ(json_first_string_field(bj::parse("[1]"), {"a"}), std::nullopt);
  EXPECT_EQ(json_first_array_field(entry, {"publisher", "list"}), (std::vector<std::string>{"a", "b"}));
  // 4294967296 is 2^32, one above the largest 32-bit value. It is still an integer, so it ends the
  // search and the 3 under the second key is not used.
  EXPECT_EQ(json_first_u32_field(entry, "n", "m"), std::nullopt);
  // A negative number does not decide, so the second key is read.
  EXPECT_EQ(json_first_u32_field(entry, "neg", "m"), 3u);
  // 3.0 parses as a double and "6" is a string; neither is converted to an integer.
  EXPECT_EQ(json_first_u32_field(entry, "frac", "text"), std::nullopt);
  EXPECT_EQ(json_first_bool_field(entry, "text", "flag"), false);
  EXPECT_EQ(json_first_bool_field(entry, "text", "n"), std::nullopt);
}

TEST(ResearchText, SlugsEscapesAndTitles) {
  struct Case {
    std::string_view text, slug;
  };
  // The first text has nine words, so "buyers" falls away. In the last one Ü is not ASCII and
  // separates, but a separator at the start leaves no dash; a text with no ASCII letters or digits
  // gives an empty slug.
  const Case cases[] = {
      {"Solar panels: 2025 market & pricing outlook for EU buyers!",
       "solar-panels-2025-market-pricing-outlook-for-eu"},
      {"光伏面板", ""},
      {"A--B__C", "a-b-c"},
      {"Über 5G", "ber-5g"},
  };
  for (const Case& c : cases) EXPECT_EQ(research_slug(c.text), c.slug) << c.text;
  EXPECT_EQ(html_escape("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(research_topic_title(" 电动车，比较特斯拉"), "电动车");
  // The cut comes at the first comparison, which takes the second one with it.
  EXPECT_EQ(research_topic_title("EVs; compare brands, compare prices"), "EVs");
  // With no punctuation before it, "Compare" belongs to the topic and just the outer spaces go.
  EXPECT_EQ(research_topic_title("  EVs Compare "), "EVs Compare");
  // The default title is built on the shortened topic, so the comparison is gone before the suffix
  // is added.
  EXPECT_EQ(default_research_title(std::nullopt, "EVs, compare", false), "EVs Research");
  EXPECT_EQ(default_research_title(std::nullopt, "电动车", true), "电动车 研究报告");
  EXPECT_EQ(default_research_title(std::string("Mine"), "EVs", false), "Mine");
  EXPECT_EQ(default_research_dossier_id(std::nullopt, "Solar panels"), "research_dossier:solar-panels");
  EXPECT_EQ(default_research_locale(std::nullopt), "en");
}

TEST(ResearchText, Excerpts) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string excerpt;
  };
  // The limit counts characters and the ellipsis comes on top of it, while a text of exactly 160
  // stays uncut. The last case keeps three characters that take nine bytes in UTF-8. Several
  // markers in a row are stripped at its start.
  const Case cases[] = {
      {"# Heading\n\n- item   two", 100, "Heading - item two"},
      {std::string(200, 'x'), 160, std::string(160, 'x') + "\u2026"},
      {std::string(160, 'x'), 160, std::string(160, 'x')},
      {"> *- 光伏面板很好", 3, "光伏面\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(research_excerpt(c.text, c.max), c.excerpt) << c.text;
  // 160 characters and the ellipsis make 161; in UTF-8 bytes it would be 163.
  EXPECT_EQ(char_count(research_excerpt(std::string(200, 'x'), 160)), 161u);
}

TEST(ResearchText, CaptionsAndSourceIds) {
  // The timestamp is reduced to its day and the URL to its host.
  EXPECT_EQ(research_source_caption(bj::parse(R"({"publishedAt":"2024-05-06T10:00:00Z"})"),
                                    "https://news.example.org/a/b"),
            "news.example.org \u00B7 2024-05-06");
  EXPECT_EQ(research_source_caption(bj::parse(R"({"publisher":"Acme"})"), "https://x.org"), "Acme");
  EXPECT_EQ(research_source_caption(bj::parse("{}"), "no scheme"), "");

  const std::string id = research_source_id("Report 7 ", "K");
  // The prefix has 16 characters, and 16 hex digits follow.
  EXPECT_EQ(id.size(), 32u);
  // The hashed bytes are the kind, a zero byte, and the text trimmed and lower-cased. The length
  // 10 is given because the literal would otherwise end at the zero byte.
  EXPECT_EQ(id, "research_source:" + sha256_hex_of_bytes(std::string("K\0report 7", 10)).substr(0, 16));
  EXPECT_NE(id, research_source_id("Report 7", "other"));
  // A web URL is lower-cased and loses its trailing slashes before hashing, and the differing
  // kinds leave the id the same.
  EXPECT_EQ(research_source_id("HTTPS://Example.org/Path//", "a"),
            research_source_id("https://example.org/path", "b"));
}

TEST(ResearchText, EvidenceSets) {
  const bj::array entries = bj::parse(R"([
    {"url":"https://a.org","evidenceRef":"e1"},
    {"sourceRef":"http://b.org","evidenceRef":"e2"},
    {"url":"file:///c","evidenceRef":"e3"},
    {"url":"HTTPS://d.org","evidenceRef":"e4"},
    {"url":"https://e.org"}
  ])").as_array();
  // The scheme is matched in lower case here, so e4 is left out along with the file URL.
  EXPECT_EQ(web_evidence_ref_set(entries), (std::set<std::string>{"e1", "e2"}));
  EXPECT_EQ(find_entry_by_evidence_ref(entries, "e3")->at("url"), "file:///c");
  EXPECT_FALSE(find_entry_by_evidence_ref(entries, "E3"));
}

TEST(ResearchText, FindingsRebuiltOnTheirSources) {
  // The padded " s1 " and "s1" are one ref once trimmed, so a finding citing both a and b keeps a
  // single ref.
  const std::map<std::string, std::string> map{{"a", " s1 "}, {"b", "s1"}, {"c", "s2"}};
  const bj::array entries = bj::parse(R"([
    {"evidenceRef":"b","title":"Source B","summary":"Body of B"},
    {"evidenceRef":"c","title":"Source C","summary":"Copyright © 2024 page"}
  ])").as_array();
  // Refs outside the map leave nothing.
  EXPECT_FALSE(build_research_finding(bj::parse(R"({"claim":"x","evidenceRefs":["z"]})"), map,
                                      entries, false, "en"));
  auto kept = build_research_finding(
      bj::parse(R"({"claim":"Claim","description":"Longer","risk":"R","evidenceRefs":["a","b"]})"),
      map, entries, false, "en");
  ASSERT_TRUE(kept);
  // A missing impact becomes an empty text, a missing observation null.
  EXPECT_EQ(*kept, bj::parse(R"({"claim":"Claim","summary":"Longer","impact":"","risk":"R",
    "observation":null,"evidenceRefs":["s1"]})"));

  // The entry is found by the finding's own ref "b", not by the translated "s1", and its title
  // replaces the claim.
  auto sourced = build_research_finding(bj::parse(R"({"claim":"ignored","evidenceRefs":["b"]})"),
                                        map, entries, true, "en");
  ASSERT_TRUE(sourced);
  EXPECT_EQ(sourced->at("claim"), "Source B");
  EXPECT_EQ(sourced->at("summary"), "Body of B");
  auto lead = build_research_finding(bj::parse(R"({"evidenceRefs":["c"]})"), map, entries, true,
                                     "光伏");
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->at("summary"), "已保留\u201CSource C\u201D作为待复核来源线索；形成结论前请核对原文。");
  // A body of 361 characters is not taken over either, and "en" gives the English sentence.
  const bj::array long_body{bj::object{{"evidenceRef", "c"}, {"title", "T"}, {"summary", std::string(361, 'y')}}};
  EXPECT_EQ(build_research_finding(bj::parse(R"({"evidenceRefs":["c"]})"), map, long_body, true, "en")
                ->at("summary"),
            "T is retained as a source lead pending review; verify the original before drawing "
            "conclusions.");
  // Source-only without a titled source gives no finding.
  EXPECT_FALSE(build_research_finding(bj::parse(R"({"claim":"x","evidenceRefs":["a"]})"), map,
                                      bj::array{}, true, "en"));
}

}  // namespace
}  // namespace nuvra::domain::knowledge::research
