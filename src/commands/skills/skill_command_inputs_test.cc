// The skill commands' input records in their object and array forms: which fields may be left
// out, and the texts of what does not decode.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/skills/blocking_commands/git_installs.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_records.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::commands::skills {
namespace {

// Decodes JSON text into one of the commands' input records and turns the outcome into a string,
// so that success and failure can be compared in one table. The text must be valid JSON, because
// the parse result is dereferenced unchecked; only the step from value to record is under test.
template <class T>
std::string decode(std::string_view text) {
  auto v = from_json_value<T>(*json::parse(text));
  return v ? std::string("<decoded>") : v.error().text();
}

TEST(SkillInputDecoding, ObjectAndArrayForms) {
  using blocking_commands::SkillGitBatchInstallRequest;
  struct Case {
    std::string got, expected;
  };
  // An object may leave optional fields out, so {} decodes as a scope, while the array form counts
  // positions: one element of three fails, three nulls pass. An empty selections list is accepted,
  // a missing one is not. A fault inside a selection is reported with the inner field's name
  // alone.
  const Case cases[] = {
      {decode<SkillVisibilityScope>("{}"), "<decoded>"},
      {decode<SkillVisibilityScope>(R"([null,null,null])"), "<decoded>"},
      {decode<SkillVisibilityScope>(R"(["p"])"),
       "invalid length 1, expected struct SkillVisibilityScope with 3 elements"},
      {decode<SkillGitBatchInstallRequest>(R"({"repoUrl":"u","resolvedRevision":"r"})"),
       "missing field `selections`"},
      {decode<SkillGitBatchInstallRequest>(
           R"({"repoUrl":"u","resolvedRevision":"r","selections":[]})"),
       "<decoded>"},
      {decode<SkillGitBatchInstallRequest>(
           R"({"repoUrl":"u","resolvedRevision":"r","selections":[{"repoSubdir":"a"}]})"),
       "missing field `skillId`"},
      {decode<PublishSkillRevisionInput>(R"(["s"])"), "<decoded>"},
      {decode<PromoteOrganizationSkillRevisionInput>(R"(["s","p"])"),
       "invalid length 2, expected struct PromoteOrganizationSkillRevisionInput with 3 elements"},
      {decode<RevokeSkillRevisionInput>(R"(["s","r","u"])"), "<decoded>"},
      {decode<RevokeSkillRevisionInput>(R"({"skillId":"s","revisionRef":"r"})"),
       "missing field `reviewerRef`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace nuvra::commands::skills
