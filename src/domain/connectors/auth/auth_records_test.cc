// The key a connection resource is stored under.
#include "domain/connectors/auth/auth_records.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/record.h"

namespace nuvra::domain::connectors::auth {
namespace {

// Each row pins one rule of the key. In "Q3 Report (v2).xlsx" the space and bracket before "v2"
// collapse into one hyphen, while the closing bracket leaves a hyphen before the dot, since
// hyphens are trimmed at the ends alone. Underscores and dots pass through, even doubled. The
// bytes of a non-ASCII letter count as characters to replace, so "x日本y" gives "x-y", and a name
// with nothing left becomes "resource".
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

// Every key is written, in order, with null for a missing snapshot, as a value and as indented
// text inside a list.
TEST(ConnectionAuthStateWriters, EveryKeyInOrderWithANullSnapshot) {
  const struct {
    ConnectionLifecycleState state;
    const char* word;
  } states[] = {{ConnectionLifecycleState::kDisconnected, "disconnected"},
                {ConnectionLifecycleState::kExchanging, "exchanging"},
                {ConnectionLifecycleState::kTokenExpired, "token_expired"},
                {ConnectionLifecycleState::kError, "error"}};
  for (const auto& c : states) {
    // The initializer leaves out auth, so the snapshot is absent and the writer has to print null
    // instead of dropping the key.
    ConnectionAuthState state{.instance_id = "inst-1",
                              .connector_id = "gmail",
                              .auth_kind = "oauth",
                              .lifecycle_state = c.state,
                              .generation = 0,
                              .updated_at = "2026-01-01T00:00:00+00:00"};
    EXPECT_EQ(to_json_text(state),
              std::string(R"({"instanceId":"inst-1","connectorId":"gmail","authKind":"oauth",)") +
                  R"("lifecycleState":")" + c.word +
                  R"(","generation":0,"auth":null,"updatedAt":"2026-01-01T00:00:00+00:00"})");
    const boost::json::value value = to_json_value(state);
    // A boost::json object iterates in insertion order, so comparing the collected names checks
    // their order as well as their presence.
    std::vector<std::string> keys;
    for (const auto& member : value.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"instanceId", "connectorId", "authKind",
                                              "lifecycleState", "generation", "auth",
                                              "updatedAt"}));
    EXPECT_TRUE(value.at("auth").is_null());
  }
  // The generation here is the largest unsigned 64-bit value, which neither a signed integer nor a
  // double can hold exactly, so its digits show that the number is written unsigned. The snapshot
  // is present but empty.
  ConnectionAuthState connected{.instance_id = "i",
                                .connector_id = "c",
                                .auth_kind = "api-key",
                                .lifecycle_state = ConnectionLifecycleState::kConnected,
                                .generation = 18446744073709551615ull,
                                .auth = ConnectionAuthSnapshot{},
                                .updated_at = "t"};
  const std::string pretty =
      to_json_text(std::vector<ConnectionAuthState>{connected}, json::Style::kPretty);
  EXPECT_NE(pretty.find("[\n  {\n    \"instanceId\": \"i\",\n"), std::string::npos) << pretty;
  // An empty snapshot still opens an object, unlike the null of an absent one.
  EXPECT_NE(pretty.find("\"generation\": 18446744073709551615,\n    \"auth\": {\n      "),
            std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("},\n    \"updatedAt\": \"t\"\n  }\n]"), std::string::npos) << pretty;
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
