// The two plaintext forms of a secret: the bare value, and the wrapped local API credential
// record, refused whenever it does not belong to the reference, instance and generation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/connectors/secret_vault/secret_vault.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

// Builds a wrapped record with generation 7 and reference "ref-1" fixed; the arguments vary the
// rest. `extra` lands after the secret inside the outer object, so it must bring its own leading
// comma. Doubled braces are how fmt writes a literal brace.
std::string wrapped(std::string_view extra = "", std::string_view kind = "local-api-credential",
                    int version = 1, std::string_view instance = "app:x",
                    std::string_view secret = R"({"accessToken":"at"})") {
  return fmt::format(
      R"({{"version":{},"kind":"{}","instanceId":"{}","generation":7,"secretRefId":"ref-1","secret":{}{}}})",
      version, kind, instance, secret, extra);
}

TEST(SecretPlaintext, FormsAndRefusals) {
  // No generation is given here, and the record's 7 is then accepted; the two generation cases set
  // one.
  const SecretPlaintextOwner owner{"app:x", "ref-1", std::nullopt};
  struct Case {
    std::string name;
    std::string text;
    SecretPlaintextOwner owner;
    bool accepted;
  };
  // A lone "secret" key is enough to count as the wrapped form, so that text is refused for its
  // missing keys and not read as a bare value. A repeated key is refused in both forms, even when
  // both values are equal.
  const std::vector<Case> cases = {
      {"wrapped", wrapped(), owner, true},
      {"bare", R"({"accessToken":"at"})", owner, true},
      {"only secret is wrapped and incomplete", R"({"secret":{"accessToken":"at"}})", owner, false},
      {"one key more", wrapped(R"(,"note":1)"), owner, false},
      {"version 2", wrapped("", "local-api-credential", 2), owner, false},
      {"kind case", wrapped("", "Local-API-Credential"), owner, false},
      {"another instance", wrapped("", "local-api-credential", 1, "app:y"), owner, false},
      {"empty secret",
       wrapped("", "local-api-credential", 1, "app:x", R"({"credentialValues":{}})"), owner, false},
      {"another reference", wrapped(), SecretPlaintextOwner{"app:x", "ref-2", std::nullopt}, false},
      {"generation 7 expected", wrapped(), SecretPlaintextOwner{"app:x", "ref-1", 7}, true},
      {"generation 8 expected", wrapped(), SecretPlaintextOwner{"app:x", "ref-1", 8}, false},
      {"bare key twice", R"({"accessToken":"at","accessToken":"at"})", owner, false},
      {"wrapped key twice", wrapped(R"(,"instanceId":"app:x")"), owner, false},
      {"wrapped secret key twice",
       wrapped("", "local-api-credential", 1, "app:x", R"({"accessToken":"at","accessToken":"x"})"),
       owner, false},
  };
  for (const Case& c : cases) {
    auto value = read_secret_plaintext(c.text, c.owner);
    EXPECT_EQ(value.has_value(), c.accepted) << c.name;
    // Both accepted forms must give the same token, so the wrapping leaves no trace in the result.
    if (value) {
      EXPECT_EQ(value->access_token, "at") << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::secret_vault
