// The key a connection resource is stored under.
#include "domain/connectors/auth/auth_records.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::auth {
namespace {

TEST(ConnectionResourceKey, LowerCasePlainCharactersAndSingleHyphens) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"  Team Drive#Main  ", "team-drive-main"},
      {"Q3 Report (v2).xlsx", "q3-report-v2-.xlsx"},
      {"a__b.c-d", "a__b.c-d"},
      {"---", "resource"},
      {"", "resource"},
      {"--Über--Plan--", "ber-plan"},
      {"日报 2026", "2026"},
      {"x日本y", "x-y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_connection_resource_key(c.name), c.key) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
