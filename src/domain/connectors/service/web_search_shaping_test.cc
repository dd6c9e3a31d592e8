// The web search list passes: variant tags and the term filter.
#include "domain/connectors/service/web_search_shaping.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

// Runs both list passes on small hand-made hits that start with default metadata unless a test
// sets it. The tag test compares serialized metadata, and the filter tests check which titles
// survive and in what order.
web_search::WebSearchHit hit(std::string title, std::string snippet, std::string url) {
  web_search::WebSearchHit h;
  h.title = std::move(title);
  h.snippet = std::move(snippet);
  h.url = std::move(url);
  return h;
}

TEST(WebSearchShaping, VariantTagsReplaceOnlyTheirKeys) {
  WebSearchHits hits = {hit("a", "", "u1"), hit("b", "", "u2")};
  // This hit starts with both variant fields already set, so the test shows them overwritten while
  // the engine name stays.
  hits[1].metadata = {.engine = "bing-rss", .query_variant = "old", .research_variant = false};
  auto tagged = tag_research_variant_results(std::move(hits), "rust async");
  const auto text = [](const web_search::WebSearchHit& h) {
    return json::write(boost::json::value(web_search::web_search_hit_metadata_json(h.metadata)));
  };
  // The first hit had no engine, and its JSON has no engine key rather than an empty one.
  EXPECT_EQ(text(tagged[0]), R"({"queryVariant":"rust async","researchVariant":true})");
  EXPECT_EQ(text(tagged[1]),
            R"({"engine":"bing-rss","queryVariant":"rust async","researchVariant":true})");
}

TEST(WebSearchShaping, TermFilter) {
  const WebSearchHits hits = {hit("Asynchronous Rust", "", "https://x.example/1"),
                              hit("Go", "go go go", "https://x.example/2"),
                              hit("Rustacean news", "goroutines", "https://x.example/3"),
                              hit("Tokio", "async runtime for rust", "https://x.example/4")};
  // "async" begins "asynchronous"; the two-letter "go" matches only an equal token.
  auto one = filter_results_by_query_terms(hits, {"async", "go"}, 1);
  // "Rustacean news" drops out: "goroutines" merely begins with "go", and no word of it begins
  // with "async".
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0].title, "Asynchronous Rust");
  EXPECT_EQ(one[1].title, "Go");
  EXPECT_EQ(one[2].title, "Tokio");
  // A term mentioned twice counts once.
  EXPECT_TRUE(filter_results_by_query_terms(hits, {"go", "rust"}, 2).empty());
  auto rust = filter_results_by_query_terms(hits, {"rust", "async"}, 2);
  // "Rustacean news" reaches only 1 of 2, since "rust" begins "rustacean" but nothing matches
  // "async".
  ASSERT_EQ(rust.size(), 2u);
  EXPECT_EQ(rust[1].title, "Tokio");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
