/*
 * Checks the three mapping helpers against small tables of matching and near-miss input: type
 * lookups on JSON values, counters read from one object, and field names compared after folding.
 */
#include "domain/shared_helpers/mapping_helpers.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {
namespace bj = boost::json;

TEST(MappingHelpersTest, JsonObjectTypeIs) {
  struct Case {
    const char* value;
    bool matches;
  };
  // The near misses cover a longer text with the same beginning, a type inside an array, another
  // key and a bare text.
  const Case cases[] = {
      {R"({"type":"knowledge.citation","x":1})", true},
      {R"({"type":"knowledge.citations"})", false},
      {R"({"type":["knowledge.citation"]})", false},
      {R"({"kind":"knowledge.citation"})", false},
      {R"("knowledge.citation")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_object_type_is(*json::parse(c.value), "knowledge.citation"), c.matches)
        << c.value;
  }
}

TEST(MappingHelpersTest, PositiveCounterEntry) {
  // "big" is the largest 64-bit unsigned value, too large for a signed integer, so it exercises
  // the unsigned branch. "two" is a whole number but stored as a float, so it is refused like
  // "half".
  const bj::object o =
      json::parse(R"({"big":18446744073709551615,"one":1,"zero":0,"neg":-3,"half":1.5,)"
                  R"("two":2.0,"text":"4","flag":true})")
          ->as_object();
  using Entry = std::optional<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(positive_counter_entry(o, "one"), Entry({"one", 1}));
  EXPECT_EQ(positive_counter_entry(o, "big"), Entry({"big", 18446744073709551615ull}));
  for (const char* key : {"zero", "neg", "half", "two", "text", "flag", "missing"}) {
    EXPECT_EQ(positive_counter_entry(o, key), std::nullopt) << key;
  }
}

TEST(MappingHelpersTest, SecretFieldNames) {
  for (const char* name : {"Api_Key", "refresh-token", "AUTHORIZATION", "token", "client_secret",
                           "Private-Key", "session__token", "password"}) {
    EXPECT_FALSE(is_not_secret_field_name(name)) << name;
  }
  // These contain or resemble a listed name without being equal to it; the empty name also passes
  // as not secret.
  for (const char* name : {"apikeys", "tokens", "tokenCount", "secretary", "", "name", "auth"}) {
    EXPECT_TRUE(is_not_secret_field_name(name)) << name;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
