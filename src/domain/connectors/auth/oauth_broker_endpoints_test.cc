// The broker endpoint lookup's fall-through order and the single slash of a joined address.
#include "domain/connectors/auth/oauth_broker_endpoints.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::connectors::auth {
namespace {

// Runs the lookup through six JSON inputs with one shared fallback, then once with an empty
// fallback, and checks joined addresses for extra and missing slashes. Expected texts carry no
// surrounding blanks although the inputs do, which covers the trimming on each route: own text,
// field and fallback.
TEST(OAuthBrokerEndpoints, FirstUsableTextWins) {
  const boost::json::value fallback = json::parse(R"({"brokerUrl":" https://fallback "})").value();
  struct Case {
    std::optional<std::string> value;  // JSON text, none for an absent value
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{
           {R"(" https://own ")", "https://own"},
           {R"("  ")", "https://fallback"},
           {R"({"url":" https://field "})", "https://field"},
           {R"({"url":""})", "https://fallback"},
           {R"(7)", "https://fallback"},
           {std::nullopt, "https://fallback"},
       }) {
    // The optional owns the parsed value while the lookup reads it through a pointer; left empty,
    // it becomes the null pointer of the absent case.
    std::optional<boost::json::value> v;
    if (c.value) v = json::parse(*c.value).value();
    EXPECT_EQ(json_string_or_lookup(v ? &*v : nullptr, fallback, "url", "brokerUrl"), c.out)
        << c.value.value_or("absent");
  }
  EXPECT_EQ(json_string_or_lookup(nullptr, boost::json::object{}, "url", "brokerUrl"),
            std::nullopt);
}

TEST(OAuthBrokerEndpoints, OneSlashBetween) {
  EXPECT_EQ(join_broker_url("https://b.test//", "/oauth/start"), "https://b.test/oauth/start");
  EXPECT_EQ(join_broker_url("https://b.test", "oauth/start"), "https://b.test/oauth/start");
  // An empty path still gets the slash.
  EXPECT_EQ(join_broker_url("https://b.test/", ""), "https://b.test/");
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
