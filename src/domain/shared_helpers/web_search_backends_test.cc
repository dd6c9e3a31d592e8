// Built-in web search backends: their answers, the managed key check, and searches that do
// nothing until run.
#include "domain/shared_helpers/web_search_backends.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// Pins the fixed answers of both backends and the deferred nature of their searches. The first
// test feeds the availability check configurations with different key values; the second passes a
// recording runner to both backends, then runs the operations one at a time to see what each hands
// over.
TEST(WebSearchBackendsTest, TagsCredentialsAndAvailability) {
  const auto& search = BuiltinWebSearchBackend::nuvra_search();
  const auto& managed = BuiltinWebSearchBackend::nuvra_managed();
  EXPECT_EQ(search.tags(),
            (std::vector<std::string>{"web", "search", "nuvra", "default", "no-key"}));
  EXPECT_EQ(managed.tags(), (std::vector<std::string>{"web", "search", "nuvra", "managed"}));
  EXPECT_FALSE(search.needs_credential());
  EXPECT_TRUE(managed.needs_credential());
  EXPECT_EQ(managed.credential_kind(), "managed-cloud");

  // Nests the key at the path the managed backend looks up, so each case varies only the key's
  // value.
  auto config = [](bj::value key) {
    return bj::value(
        bj::object{{"appConnections", bj::object{{"nuvra-managed", bj::object{{"apiKey", key}}}}}});
  };
  EXPECT_TRUE(search.available(bj::object()));
  EXPECT_FALSE(managed.available(bj::object()));
  // Blank text and a number both fail, while "anything" passes: the check is for non-blank text
  // and does not judge whether the key works.
  EXPECT_FALSE(managed.available(config("  ")));
  EXPECT_FALSE(managed.available(config(42)));
  EXPECT_TRUE(managed.available(config("anything")));
}

TEST(WebSearchBackendsTest, ASearchRunsOnlyWhenRunAndKeepsWhatItNeeds) {
  int runs = 0;
  std::optional<bj::value> seen_context;
  BuiltinWebSearchRunner runner = [&](std::string_view id, const std::optional<bj::value>& context,
                                      const bj::value& request) -> Result<bj::value> {
    ++runs;
    seen_context = context;
    return bj::value(bj::object{{"backend", id}, {"q", request.at("q")}});
  };
  const bj::value context = bj::object{{"session", "s1"}};
  const bj::value request = bj::object{{"q", "weather"}};
  WebSearchOperation plain =
      BuiltinWebSearchBackend::nuvra_search().search(runner, context, request);
  WebSearchOperation cloud =
      BuiltinWebSearchBackend::nuvra_managed().search(runner, context, request);
  // Both operations exist by now, so a count of zero shows that building them did not call the
  // runner.
  EXPECT_EQ(runs, 0);
  auto a = plain();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("backend"), "nuvra-search");
  // The plain search has to run before the cloud one, because both write the same variable and the
  // later run stores a context in it.
  EXPECT_FALSE(seen_context.has_value());
  auto b = cloud();
  ASSERT_TRUE(b);
  EXPECT_EQ(seen_context, context);
  EXPECT_EQ(runs, 2);
  // The trailing call matters: with a null runner, creating the operation succeeds and only
  // running it gives the error.
  EXPECT_FALSE(BuiltinWebSearchBackend::nuvra_search().search(nullptr, context, request)());
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
