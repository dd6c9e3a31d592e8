// The vault's stored records read as their files may hold them: absent keys with defaults,
// required keys refused by name, repeated keys refused, and the authenticated data written
// with every key-derivation key even when the key needs none.
#include "domain/connectors/secret_vault/vault_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

struct Case {
  std::string name;
  std::function<Result<std::string>(std::string_view)> read_and_write;
  std::string text;
  std::string expected;  // the compact text written back, or the read error
  bool reads = true;
};

template <class T>
std::function<Result<std::string>(std::string_view)> round_trip() {
  return [](std::string_view text) -> Result<std::string> {
    NUVRA_TRY_LET(T value, from_json_text<T>(text));
    return to_json_text(value);
  };
}

TEST(VaultRecordForms, AbsentRepeatedAndRequiredKeys) {
  const std::vector<Case> cases = {
      {"authenticated data without version and key id", round_trip<ConnectionSecretEnvelopeAad>(),
       R"({"instanceId":"app:x","generation":3,"secretRefId":"s1","later":true})",
       R"({"envelopeVersion":0,"keyId":"","kdfSalt":null,"kdfAlgorithm":null,)"
       R"("kdfMemoryKib":null,"kdfIterations":null,"kdfParallelism":null,"instanceId":"app:x",)"
       R"("generation":3,"secretRefId":"s1"})"},
      {"authenticated data without a generation", round_trip<ConnectionSecretEnvelopeAad>(),
       R"({"instanceId":"app:x","secretRefId":"s1"})", "missing field `generation`", false},
      {"authenticated data with a repeated key", round_trip<ConnectionSecretEnvelopeAad>(),
       R"({"instanceId":"a","instanceId":"b","generation":1,"secretRefId":"s"})",
       "duplicate field `instanceId`", false},
      {"rotation journal without its next index", round_trip<RotationJournal>(),
       R"({"version":1,"previousKeyId":"k1","nextKeyId":"k2","pendingSecretIds":[]})",
       "missing field `nextIndex`", false},
      {"rotation journal", round_trip<RotationJournal>(),
       R"({"version":1,"previousKeyId":"k1","nextKeyId":"k2","pendingSecretIds":["a"],)"
       R"("nextIndex":1})",
       R"({"version":1,"previousKeyId":"k1","nextKeyId":"k2","pendingSecretIds":["a"],)"
       R"("nextIndex":1})"},
  };
  for (const Case& c : cases) {
    auto out = c.read_and_write(c.text);
    if (c.reads) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().text();
      EXPECT_EQ(*out, c.expected) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name << ": " << *out;
      EXPECT_NE(out.error().text().find(c.expected), std::string::npos)
          << c.name << ": " << out.error().text();
    }
  }
  // The cipher's authenticated data is that compact text, byte for byte.
  ConnectionSecretEnvelopeAad aad;
  aad.instance_id = "app:x";
  aad.generation = 3;
  aad.secret_ref_id = "s1";
  EXPECT_EQ(envelope_aad_bytes(aad), to_json_text(aad));
}

}  // namespace
}  // namespace nuvra::domain::connectors::secret_vault
