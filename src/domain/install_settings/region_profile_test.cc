#include "domain/install_settings/region_profile.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace nuvra::domain::install_settings {
namespace {

TEST(RegionParsers, TraceAndJsonAnswers) {
  struct Case {
    bool trace;
    std::string body;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {true, "fl=1\nip=1.2.3.4\nloc=cn\nwarp=off\n", "CN"},
      {true, "loc= de \r\n", "DE"},
      {true, "loc=x\nloc=US\n", std::nullopt},  // later lines are not looked at
      {true, "ip=1.2.3.4\n", std::nullopt},
      {true, " loc=US\n", std::nullopt},
      {false, R"({"country":"de"})", "DE"},
      {false, R"({"country_code":7,"countryCode":"jp"})", "JP"},
      {false, R"({"country_code":"us","country":"cn"})", "US"},
      {false, R"({"country":"x","countryCode":"jp"})", std::nullopt},
      {false, R"(["CN"])", std::nullopt},
      {false, "not json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.trace ? parse_trace_country_code(c.body) : parse_json_country_code(c.body), c.code)
        << c.body;
  }
}

}  // namespace
}  // namespace nuvra::domain::install_settings
