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

// Writes the record to JSON and parses it again. Boost.JSON objects keep insertion order, so the
// keys come back in the order the writer emitted them and comparing two vectors checks order as
// well as names.
template <class T>
std::vector<std::string> written_keys(const T& record) {
  std::vector<std::string> keys;
  const boost::json::value written = *json::parse(to_json_text(record));
  for (const auto& m : written.as_object()) keys.emplace_back(m.key());
  return keys;
}

// Copies the table's key views into strings so they compare directly with written_keys. The name
// must be one the shared tables hold.
std::vector<std::string> table_keys(std::string_view name) {
  std::vector<std::string> keys;
  for (std::string_view k : shared_record_keys(name)->keys) keys.emplace_back(k);
  return keys;
}

TEST(RecordKeyTables, BuiltRecordsMatchTheirTables) {
  // Default-constructed records are enough here, because their keys are written even when the
  // values are empty.
  EXPECT_EQ(written_keys(domain::company::Project{}), table_keys("Project"));
  EXPECT_EQ(written_keys(domain::company::CompanyRole{}), table_keys("CompanyRole"));
  // "additionalCharacters" is left out when empty, so the full set is written with one.
  CharacterUsageSelection with_more;
  with_more.additional_characters.emplace_back();
  EXPECT_EQ(written_keys(with_more), table_keys("CharacterUsageSelection"));
  EXPECT_EQ(written_keys(CharacterSubmissionPreviewProof{}),
            table_keys("CharacterSubmissionPreviewProof"));
  // These two checks look at the refusal alone; the exact error texts are pinned in the tests
  // below.
  EXPECT_FALSE(from_json_text<CharacterSubmissionPreviewProof>(
      R"({"previewDigest":"a","semanticInputDigest":"b","capabilityDigest":"c","extra":1})"));
  EXPECT_FALSE(from_json_text<CharacterUsageSelection>(R"({"setId":"s","revision":1,"x":2})"));
  EXPECT_EQ(written_keys(CharacterPreviewOfferFacts{}), table_keys("CharacterPreviewOfferFacts"));
}

TEST(RecordKeyTables, PreviewProofCarriesItsOfferFacts) {
  // Holds sixteen of the twenty keys and leaves out the last four, from priceVersion to label, so
  // reading it also shows that those may be absent. The image limit is the largest u64 value,
  // which must be read without passing through a double.
  const std::string offer =
      R"({"offerId":"o","capabilityId":"c","profileId":"p","providerId":"v","modelId":"m",)"
      R"("routeId":"r","bindingId":"b","executionTargetId":"t","referenceImage":true,)"
      R"("characterReference":false,"firstFrame":false,"lastFrame":false,)"
      R"("maxReferenceImages":18446744073709551615,"pricingModel":"x","currency":"CNY","amount":3})";
  // Ends right after the "offer" key, so each case appends an offer and the closing brace.
  const std::string proof =
      R"({"previewDigest":"a","semanticInputDigest":"b","capabilityDigest":"c","offer":)";
  // Each case pairs an input with its expected error, and an empty text means the input must be
  // read. The second case cuts off the offer's closing brace to append an unknown key. The third
  // lacks many keys, and the error names the first absent one in declared order.
  testing::expect_record_cases<CharacterPreviewOfferFacts>({
      {offer, ""},
      {offer.substr(0, offer.size() - 1) + R"(,"note":1})",
       "unknown field `note`, expected one of `offerId`, `capabilityId`, `profileId`, "
       "`providerId`, `modelId`, `routeId`, `bindingId`, `executionTargetId`, `referenceImage`, "
       "`characterReference`, `firstFrame`, `lastFrame`, `maxReferenceImages`, `pricingModel`, "
       "`currency`, `amount`, `priceVersion`, `creditPolicyVersion`, `unitLabel`, `label`"},
      {R"({"offerId":"o"})", "missing field `capabilityId`"},
  });
  // The proof cannot be read without its offer, and an error inside the offer comes up with the
  // offer's own text.
  testing::expect_record_cases<CharacterSubmissionPreviewProof>({
      {proof + offer + "}", ""},
      {R"({"previewDigest":"a","semanticInputDigest":"b","capabilityDigest":"c"})",
       "missing field `offer`"},
      {proof + R"({"offerId":"o"}})", "missing field `capabilityId`"},
  });
  // The amount is written as the integer 3 and read into a floating point field.
  EXPECT_EQ(from_json_text<CharacterPreviewOfferFacts>(offer).value().amount, 3.0);
}

// The reading rules of the character records: lists that are not optional values, the first
// absent field, range and type texts, and the array form's lengths.
TEST(RecordKeyTables, CharacterRecordsReadByTheirRules) {
  const std::string evidence =
      R"({"referenceId":"r","purpose":"subject","inputRole":"reference_image"})";
  // Left without its closing brace so that cases can add keys or close it as it is. The same text
  // also serves as the nested selection inside additionalCharacters.
  const std::string selection =
      R"({"schemaVersion":1,"setId":"s","revision":2,"usage":"character_subject","evidence":[)" +
      evidence + "]";
  // The list of additional characters may be absent but not null. Revision is a u32, so
  // 4294967296, one above the largest, is refused, and 1.0 is refused for being a floating point
  // number although its value is whole. In the array form the fields go by position: five elements
  // are enough because the sixth may be left out, two are too few and seven too many.
  testing::expect_record_cases<CharacterUsageSelection>({
      {selection + "}", ""},
      {R"({"schemaVersion":1,"setId":"s","revision":2,"usage":"u","evidence":[]})", ""},
      {selection + R"(,"additionalCharacters":[)" + selection + "}]}", ""},
      {selection + R"(,"additionalCharacters":null})", "invalid type: null, expected a sequence"},
      {selection + R"(,"note":1})",
       "unknown field `note`, expected one of `schemaVersion`, `setId`, `revision`, `usage`, "
       "`evidence`, `additionalCharacters`"},
      {R"({"schemaVersion":1,"revision":2,"evidence":[]})", "missing field `setId`"},
      {R"({"schemaVersion":1,"setId":"s","revision":4294967296,"usage":"u","evidence":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":1.0,"setId":"s","revision":2,"usage":"u","evidence":[]})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"([1,"s",2,"u",[]])", ""},
      {R"([1,"s",2,"u",[],[],1])", "invalid length 7, expected fewer elements in array",
       "trailing characters"},
      {R"([1,"s"])", "invalid length 2, expected struct CharacterUsageSelection with 6 elements"},
      {R"("s")", "invalid type: string \"s\", expected struct CharacterUsageSelection"},
  });
  // All three fields are required, so null is refused as a string and an array of two elements is
  // too short.
  testing::expect_record_cases<CharacterUsageEvidence>({
      {evidence, ""},
      {R"({"referenceId":"r","purpose":"subject","inputRole":null})",
       "invalid type: null, expected a string"},
      {R"(["r","subject"])",
       "invalid length 2, expected struct CharacterUsageEvidence with 3 elements"},
  });
  // Leaves out maxReferenceImages and amount and ends with a comma, so each case supplies the
  // field it is testing.
  const std::string offer_head =
      R"({"offerId":"o","capabilityId":"c","profileId":"p","providerId":"v","modelId":"m",)"
      R"("routeId":"r","bindingId":"b","executionTargetId":"t","referenceImage":true,)"
      R"("characterReference":false,"firstFrame":false,"lastFrame":false,"pricingModel":"x",)"
      R"("currency":"CNY",)";
  // An amount may be null or absent but not a string. The image limit accepts 0 and the largest
  // u64; one more than that no longer fits an integer, is read as a floating point number and is
  // refused as such. The array form needs all twenty elements: nineteen are refused even though
  // the trailing ones are null.
  testing::expect_record_cases<CharacterPreviewOfferFacts>({
      {offer_head + R"("maxReferenceImages":0,"amount":null})", ""},
      {offer_head + R"("maxReferenceImages":1,"amount":"12"})",
       "invalid type: string \"12\", expected f64"},
      {offer_head + R"("maxReferenceImages":18446744073709551615})", ""},
      {offer_head + R"("maxReferenceImages":-1})", "invalid value: integer `-1`, expected u64"},
      {offer_head + R"("maxReferenceImages":2.0})",
       "invalid type: floating point `2.0`, expected u64"},
      {offer_head + R"("maxReferenceImages":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"(["o","c","p","v","m","r","b","t",true,false,false,false,1,"x","CNY",null,null,null,null])",
       "invalid length 19, expected struct CharacterPreviewOfferFacts with 20 elements"},
  });
  // Repeats the integer-to-double reading with the amount in the last position and the limit set
  // to 1.
  EXPECT_EQ(from_json_text<CharacterPreviewOfferFacts>(offer_head +
                                                       R"("maxReferenceImages":1,"amount":12})")
                .value()
                .amount,
            12.0);
  // The plain selection skips keys it does not know without looking at them.
  const auto plain = from_json_text<MaterialSelection>(
      R"({"setId":"s","revision":1,"referenceIds":["a"],"source":{"x":[]}})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->reference_ids, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace nuvra::commands::config
