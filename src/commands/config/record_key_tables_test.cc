// The records this build already has are held to the shared key tables: the same keys in the
// same order, and refusing readers refuse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config/media_records.h"
#include "domain/company/records.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/shared_record_keys.h"

namespace nuvra::commands::config {
namespace {

template <class T>
std::vector<std::string> written_keys(const T& record) {
  std::vector<std::string> keys;
  const boost::json::value written = *json::parse(to_json_text(record));
  for (const auto& m : written.as_object()) keys.emplace_back(m.key());
  return keys;
}

std::vector<std::string> table_keys(std::string_view name) {
  std::vector<std::string> keys;
  for (std::string_view k : shared_record_keys(name)->keys) keys.emplace_back(k);
  return keys;
}

TEST(RecordKeyTables, BuiltRecordsMatchTheirTables) {
  EXPECT_EQ(written_keys(domain::company::Project{}), table_keys("Project"));
  EXPECT_EQ(written_keys(domain::company::CompanyRole{}), table_keys("CompanyRole"));
  // "additionalCharacters" is left out when empty, so the full set is written with one.
  CharacterUsageSelection with_more;
  with_more.additional_characters.emplace_back();
  EXPECT_EQ(written_keys(with_more), table_keys("CharacterUsageSelection"));
  EXPECT_EQ(written_keys(CharacterSubmissionPreviewProof{}),
            table_keys("CharacterSubmissionPreviewProof"));
  EXPECT_FALSE(from_json_text<CharacterSubmissionPreviewProof>(
      R"({"previewDigest":"a","semanticInputDigest":"b","capabilityDigest":"c","extra":1})"));
  EXPECT_FALSE(from_json_text<CharacterUsageSelection>(R"({"setId":"s","revision":1,"x":2})"));
  EXPECT_EQ(written_keys(CharacterPreviewOfferFacts{}), table_keys("CharacterPreviewOfferFacts"));
}

TEST(RecordKeyTables, PreviewProofCarriesItsOfferFacts) {
  const std::string offer =
      R"({"offerId":"o","capabilityId":"c","profileId":"p","providerId":"v","modelId":"m",)"
      R"("routeId":"r","bindingId":"b","executionTargetId":"t","referenceImage":true,)"
      R"("characterReference":false,"firstFrame":false,"lastFrame":false,)"
      R"("maxReferenceImages":18446744073709551615,"pricingModel":"x","currency":"CNY","amount":3})";
  const std::string proof =
      R"({"previewDigest":"a","semanticInputDigest":"b","capabilityDigest":"c","offer":)";
  testing::expect_record_cases<CharacterPreviewOfferFacts>({
      {offer, ""},
      {offer.substr(0, offer.size() - 1) + R"(,"note":1})",
       "unknown field `note`, expected one of `offerId`, `capabilityId`, `profileId`, "
       "`providerId`, `modelId`, `routeId`, `bindingId`, `executionTargetId`, `referenceImage`, "
       "`characterReference`, `firstFrame`, `lastFrame`, `maxReferenceImages`, `pricingModel`, "
       "`currency`, `amount`, `priceVersion`, `creditPolicyVersion`, `unitLabel`, `label`"},
      {R"({"offerId":"o"})", "missing field `capabilityId`"},
  });
  testing::expect_record_cases<CharacterSubmissionPreviewProof>({
      {proof + offer + "}", ""},
      {R"({"previewDigest":"a","semanticInputDigest":"b","capabilityDigest":"c"})",
       "missing field `offer`"},
      {proof + R"({"offerId":"o"}})", "missing field `capabilityId`"},
  });
  EXPECT_EQ(from_json_text<CharacterPreviewOfferFacts>(offer).value().amount, 3.0);
}

}  // namespace
}  // namespace nuvra::commands::config
