// The records this build already has are held to the shared key tables: the same keys in the
// same order, and refusing readers refuse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config/media_records.h"
#include "domain/company/records.h"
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
}

}  // namespace
}  // namespace nuvra::commands::config
