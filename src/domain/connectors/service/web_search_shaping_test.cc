// The web search list passes: variant tags, exact-URL de-duplication and the term filter.
#include "domain/connectors/service/web_search_shaping.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

bj::array results_of(std::string_view text) { return json::parse(text)->as_array(); }

TEST(WebSearchShaping, VariantTagsReplaceOnlyTheirKeys) {
  auto tagged = tag_research_variant_results(results_of(R"([{"url":"a","metadata":"plain"},
                     {"url":"b","metadata":{"k":1,"queryVariant":"old","researchVariant":false}},
                     {"url":"c"}])"),
                                             "rust async");
  EXPECT_EQ(json::write(tagged[0].at("metadata")),
            R"({"queryVariant":"rust async","researchVariant":true})");
  EXPECT_EQ(json::write(tagged[1].at("metadata")),
            R"({"k":1,"queryVariant":"rust async","researchVariant":true})");
  EXPECT_EQ(tagged[2].at("metadata").at("researchVariant"), true);
}

TEST(WebSearchShaping, DuplicatesAreExactURLs) {
  auto kept = dedupe_results_by_url(results_of(R"([{"url":"https://a.example/x","n":1},
      {"url":"https://A.example/x","n":2},{"url":"https://a.example/x/","n":3},
      {"url":"https://a.example/x","n":4}])"));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].at("n"), 1);
  EXPECT_EQ(kept[2].at("n"), 3);
}

TEST(WebSearchShaping, TermFilter) {
  const bj::array results = results_of(R"([
      {"title":"Asynchronous Rust","snippet":"","url":"https://x.example/1"},
      {"title":"Go","snippet":"go go go","url":"https://x.example/2"},
      {"title":"Rustacean news","snippet":"goroutines","url":"https://x.example/3"},
      {"title":"Tokio","snippet":"async runtime for rust","url":"https://x.example/4"}])");
  // "async" begins "asynchronous"; the two-letter "go" matches only an equal token.
  auto one = filter_results_by_query_terms(results, {"async", "go"}, 1);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0].at("title"), "Asynchronous Rust");
  EXPECT_EQ(one[1].at("title"), "Go");
  EXPECT_EQ(one[2].at("title"), "Tokio");
  // A term mentioned twice counts once.
  auto two = filter_results_by_query_terms(results, {"go", "rust"}, 2);
  EXPECT_TRUE(two.empty());
  auto rust = filter_results_by_query_terms(results, {"rust", "async"}, 2);
  ASSERT_EQ(rust.size(), 2u);
  EXPECT_EQ(rust[1].at("title"), "Tokio");
  EXPECT_EQ(web_search_tokens("Hello, W0rld-x_y"),
            (std::vector<std::string>{"hello", "w0rld", "x", "y"}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
